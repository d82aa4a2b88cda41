#pragma once
// The program's colour themes: which name is a theme, the theme file name handed to the
// stylesheet service and whether its secondary colours are inverted. Applied at start and after
// the settings dialog's OK, on the GUI thread.

#include <QString>

class QApplication;

// Styles the application with the named theme; a name that is no theme leaves the look as it is
// (the plain look at start, the theme applied earlier afterwards).
void apply_theme(QApplication& app, const QString& name);

// The file name under which the service knows a theme: the name followed by ".xml".
QString theme_file_name(const QString& name);

// Dark themes keep their secondary colours; every other name (the light themes, the no-skin
// names, anything typed, names shorter than four characters) has them inverted.
bool theme_inverts_secondary(const QString& name);
