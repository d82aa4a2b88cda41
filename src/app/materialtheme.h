#pragma once
// The theme-stylesheet service: Material-style colour themes for every widget of the application.
// Themes are known by their file names ("dark_teal.xml"); each is one palette, and the stylesheet
// is the one shared template filled from it. apply_theme (themes.h) is the program's only caller.
//
// The secondary colours. Every theme carries one ramp of five neutral tones ordered from the dark
// end to the light end. The template's five secondary roles are field (editors, lists, table
// cells, menus), window (backgrounds), control (buttons, headers, tool and status bars), line
// (borders, grid, scroll handles) and text. Not inverted, the roles take the ramp from its dark
// end: the darkest tone for the fields, the lightest for the text, so raised things get lighter
// (a dark look). Inverted, they take it from the light end: white fields, dark text, raised
// things get darker (a light look). Each theme's ramp is tuned for the reading its base calls for
// (dark themes are meant to be read as they are, light ones inverted); read the other way a theme
// still keeps its contrast, only the base turns over. The first line of every stylesheet says
// which reading was used and which tone went to which role.

#include <optional>

#include <QString>
#include <QStringList>

class QApplication;

namespace materialtheme {

// The theme file names the service offers, in a fixed order.
QStringList theme_files();

// The stylesheet of the theme with this file name (letter case ignored), or nothing when the
// service has no such theme.
std::optional<QString> stylesheet(const QString& theme_file, bool invert_secondary);

// Restyles the whole application (stylesheet, palette and the Fusion base style) with the theme
// and returns true; for a file name that is no theme it changes nothing and returns false.
bool apply(QApplication& app, const QString& theme_file, bool invert_secondary);

} // namespace materialtheme
