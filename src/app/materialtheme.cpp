#include "app/materialtheme.h"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace materialtheme {
namespace {

using Ramp = std::array<const char*, 5>; // dark end first

// Neutral ramps of the two bases. The dark ramp is meant to be read from its dark end, the light
// ramp from its light end (see the header).
constexpr Ramp dark_ramp = {"#1b1f23", "#262b30", "#353c43", "#4f5a64", "#e6e9ec"};
constexpr Ramp light_ramp = {"#1f2429", "#b9c0c7", "#dfe3e7", "#f1f3f5", "#ffffff"};

struct ThemePalette
{
    const char* file;
    const Ramp* ramp;
    const char* accent;      // fills: the default button, indicators, focus frames, the header rule
    const char* accent_text; // text and outlines in the accent colour, readable on the base
};

// Accents are Material accent shades; on light bases the text shade is a darker tone of the same
// hue, since the bright accents alone are too faint on white.
const std::array<ThemePalette, 8> palettes = {{
    {"dark_amber.xml", &dark_ramp, "#ffd740", "#ffd740"},
    {"dark_pink.xml", &dark_ramp, "#ff4081", "#ff80ab"},
    {"dark_red.xml", &dark_ramp, "#ff1744", "#ff8a80"},
    {"dark_teal.xml", &dark_ramp, "#1de9b6", "#1de9b6"},
    {"light_amber.xml", &light_ramp, "#ffc400", "#a15c00"},
    {"light_blue.xml", &light_ramp, "#2979ff", "#1565c0"},
    {"light_red.xml", &light_ramp, "#ff1744", "#c62828"},
    {"light_teal.xml", &light_ramp, "#00bfa5", "#00796b"},
}};

const ThemePalette* find_palette(const QString& theme_file)
{
    for (const ThemePalette& p : palettes)
        if (theme_file.compare(QLatin1String(p.file), Qt::CaseInsensitive) == 0)
            return &p;
    return nullptr;
}

QColor mix(const QColor& a, const QColor& b, double t)
{
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

double luminance(const QColor& c)
{
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return la > lb ? (la + 0.05) / (lb + 0.05) : (lb + 0.05) / (la + 0.05);
}

// Every colour the template and the palette use, worked out from one theme and the reading of its
// secondary ramp.
struct Roles
{
    QString file;
    bool inverted = false;
    QColor field, window, control, line, text;
    QColor accent, accent_text, on_accent;
    QColor muted, alternate, hover, pressed, selection, default_hover;
};

Roles make_roles(const ThemePalette& p, bool invert_secondary)
{
    Roles r;
    r.file = QLatin1String(p.file);
    r.inverted = invert_secondary;
    const Ramp& ramp = *p.ramp;
    const auto tone = [&](std::size_t i) { return QColor(QLatin1String(ramp[invert_secondary ? 4 - i : i])); };
    r.field = tone(0);
    r.window = tone(1);
    r.control = tone(2);
    r.line = tone(3);
    r.text = tone(4);
    r.accent = QColor(QLatin1String(p.accent));
    r.accent_text = QColor(QLatin1String(p.accent_text));
    r.on_accent =
        contrast(r.accent, Qt::black) >= contrast(r.accent, Qt::white) ? QColor(Qt::black) : QColor(Qt::white);
    r.muted = mix(r.text, r.window, 0.5);
    r.alternate = mix(r.field, r.window, 0.5);
    r.hover = mix(r.control, r.accent, 0.18);
    r.pressed = mix(r.control, r.accent, 0.35);
    r.selection = mix(r.field, r.accent, 0.35);
    r.default_hover = mix(r.accent, r.on_accent, 0.15);
    return r;
}

// The one template of all themes. @role@ marks are replaced by the colours of Roles.
const char* const stylesheet_template =
    R"qss(/* Sornex material theme @theme@: accent @accent@; secondary colours @reading@: field @field@, window @window@, control @control@, line @line@, text @text@ */

QWidget {
    color: @text@;
    background-color: @window@;
    selection-color: @text@;
    selection-background-color: @selection@;
}
QWidget:disabled {
    color: @muted@;
}
QMainWindow, QDialog, QMessageBox {
    background-color: @window@;
}
QMainWindow::separator {
    background-color: @line@;
    width: 1px;
    height: 1px;
}
QLabel, QRadioButton, QCheckBox {
    background-color: transparent;
}

QGroupBox {
    background-color: transparent;
    border: 1px solid @line@;
    border-radius: 6px;
    margin-top: 14px;
    padding: 10px 6px 6px 6px;
    font-weight: bold;
}
QGroupBox::title {
    subcontrol-origin: margin;
    subcontrol-position: top left;
    left: 10px;
    padding: 0px 4px;
    color: @accent_text@;
}

QPushButton {
    color: @accent_text@;
    background-color: @control@;
    border: 1px solid @accent_text@;
    border-radius: 4px;
    padding: 5px 16px;
    min-width: 64px;
}
QPushButton:hover {
    background-color: @hover@;
}
QPushButton:pressed {
    background-color: @pressed@;
}
QPushButton:default {
    color: @on_accent@;
    background-color: @accent@;
    border-color: @accent@;
}
QPushButton:default:hover {
    background-color: @default_hover@;
}
QPushButton:disabled {
    color: @muted@;
    background-color: @window@;
    border-color: @line@;
}

QRadioButton, QCheckBox {
    spacing: 6px;
}
QRadioButton::indicator, QCheckBox::indicator {
    width: 12px;
    height: 12px;
    border: 2px solid @muted@;
    background-color: @field@;
}
QRadioButton::indicator {
    border-radius: 8px;
}
QCheckBox::indicator {
    border-radius: 3px;
}
QRadioButton::indicator:hover, QCheckBox::indicator:hover {
    border-color: @accent@;
}
QRadioButton::indicator:checked {
    border-color: @accent@;
    background-color: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,
                                      stop: 0 @accent@, stop: 0.55 @accent@, stop: 0.7 @field@, stop: 1 @field@);
}
QCheckBox::indicator:checked {
    border-color: @accent@;
    background-color: @accent@;
}
QRadioButton::indicator:disabled, QCheckBox::indicator:disabled {
    border-color: @line@;
}
QRadioButton::indicator:checked:disabled {
    border-color: @muted@;
    background-color: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,
                                      stop: 0 @muted@, stop: 0.55 @muted@, stop: 0.7 @field@, stop: 1 @field@);
}
QCheckBox::indicator:checked:disabled {
    border-color: @muted@;
    background-color: @muted@;
}

QPlainTextEdit, QTextEdit, QTextBrowser, QLineEdit, QAbstractSpinBox {
    background-color: @field@;
    border: 1px solid @line@;
    border-radius: 4px;
    padding: 2px;
}
QPlainTextEdit:focus, QTextEdit:focus, QTextBrowser:focus, QLineEdit:focus, QAbstractSpinBox:focus {
    border-color: @accent@;
}
QPlainTextEdit:disabled, QTextEdit:disabled, QTextBrowser:disabled, QLineEdit:disabled {
    background-color: @window@;
}

QComboBox {
    background-color: @field@;
}
QComboBox QLineEdit {
    background-color: transparent;
    border: none;
    padding: 0px;
}
QComboBox QAbstractItemView {
    background-color: @field@;
    border: 1px solid @line@;
    outline: 0px;
    selection-color: @text@;
    selection-background-color: @selection@;
}

QAbstractItemView {
    background-color: @field@;
    alternate-background-color: @alternate@;
    selection-color: @text@;
    selection-background-color: @selection@;
}
QTableView, QTableWidget, QListView, QTreeView {
    border: 1px solid @line@;
    gridline-color: @line@;
}
QTableView:focus, QListView:focus, QTreeView:focus {
    border-color: @accent@;
}
QHeaderView {
    background-color: @control@;
    border: none;
}
QHeaderView::section {
    color: @text@;
    background-color: @control@;
    border: none;
    border-right: 1px solid @line@;
    border-bottom: 1px solid @line@;
    padding: 4px 8px;
}
QHeaderView::section:horizontal {
    border-bottom: 2px solid @accent@;
    font-weight: bold;
}
QTableCornerButton::section {
    background-color: @control@;
    border: none;
    border-right: 1px solid @line@;
    border-bottom: 2px solid @accent@;
}

QMenuBar {
    background-color: @window@;
    border-bottom: 1px solid @line@;
}
QMenuBar::item {
    background-color: transparent;
    padding: 4px 10px;
    border-radius: 4px;
}
QMenuBar::item:selected {
    background-color: @hover@;
}
QMenuBar::item:pressed {
    background-color: @pressed@;
}
QMenu {
    background-color: @field@;
    border: 1px solid @line@;
    padding: 4px 0px;
}
QMenu::item {
    background-color: transparent;
    padding: 6px 24px 6px 8px;
}
QMenu::icon {
    padding-left: 8px;
}
QMenu::item:selected {
    background-color: @selection@;
}
QMenu::separator {
    height: 1px;
    background-color: @line@;
    margin: 4px 8px;
}

QToolBar {
    background-color: @control@;
    border: none;
    border-bottom: 1px solid @line@;
    spacing: 4px;
    padding: 3px;
}
QToolBar::separator {
    background-color: @line@;
    width: 1px;
    margin: 4px 6px;
}
QToolButton {
    background-color: transparent;
    border: 1px solid transparent;
    border-radius: 4px;
    padding: 3px;
}
QToolButton:hover {
    background-color: @hover@;
    border-color: @line@;
}
QToolButton:pressed {
    background-color: @pressed@;
}

QStatusBar {
    color: @text@;
    background-color: @control@;
    border-top: 1px solid @line@;
}
QStatusBar::item {
    border: none;
}
QSizeGrip {
    background-color: transparent;
}

QScrollBar:vertical {
    background-color: @field@;
    width: 12px;
    margin: 0px;
    border: none;
}
QScrollBar:horizontal {
    background-color: @field@;
    height: 12px;
    margin: 0px;
    border: none;
}
QScrollBar::handle:vertical {
    background-color: @line@;
    min-height: 28px;
    border-radius: 4px;
    margin: 2px;
}
QScrollBar::handle:horizontal {
    background-color: @line@;
    min-width: 28px;
    border-radius: 4px;
    margin: 2px;
}
QScrollBar::handle:hover {
    background-color: @accent@;
}
QScrollBar::add-line, QScrollBar::sub-line {
    width: 0px;
    height: 0px;
    border: none;
    background: none;
}
QScrollBar::add-page, QScrollBar::sub-page {
    background: none;
}
QAbstractScrollArea::corner {
    background-color: @window@;
}

QToolTip {
    color: @text@;
    background-color: @control@;
    border: 1px solid @accent@;
    padding: 4px;
}
)qss";

QString fill_template(const Roles& r)
{
    const std::vector<std::pair<const char*, QString>> values = {
        {"theme", r.file},
        {"reading", r.inverted ? QStringLiteral("inverted (ramp read from its light end)")
                               : QStringLiteral("not inverted (ramp read from its dark end)")},
        {"field", r.field.name()},
        {"window", r.window.name()},
        {"control", r.control.name()},
        {"line", r.line.name()},
        {"text", r.text.name()},
        {"accent_text", r.accent_text.name()},
        {"accent", r.accent.name()},
        {"on_accent", r.on_accent.name()},
        {"muted", r.muted.name()},
        {"alternate", r.alternate.name()},
        {"hover", r.hover.name()},
        {"pressed", r.pressed.name()},
        {"selection", r.selection.name()},
        {"default_hover", r.default_hover.name()},
    };
    QString qss = QString::fromUtf8(stylesheet_template);
    for (const auto& [key, value] : values)
        qss.replace(QLatin1Char('@') + QLatin1String(key) + QLatin1Char('@'), value);
    return qss;
}

// The palette matters where a stylesheet cannot reach: link colours in rich-text labels,
// placeholder text, and what the base style paints from palette roles.
QPalette make_palette(const Roles& r)
{
    QPalette pal;
    pal.setColor(QPalette::Window, r.window);
    pal.setColor(QPalette::WindowText, r.text);
    pal.setColor(QPalette::Base, r.field);
    pal.setColor(QPalette::AlternateBase, r.alternate);
    pal.setColor(QPalette::Text, r.text);
    pal.setColor(QPalette::Button, r.control);
    pal.setColor(QPalette::ButtonText, r.text);
    pal.setColor(QPalette::BrightText, r.accent);
    pal.setColor(QPalette::Highlight, r.selection);
    pal.setColor(QPalette::HighlightedText, r.text);
    pal.setColor(QPalette::Link, r.accent_text);
    pal.setColor(QPalette::LinkVisited, r.accent_text);
    pal.setColor(QPalette::ToolTipBase, r.control);
    pal.setColor(QPalette::ToolTipText, r.text);
    pal.setColor(QPalette::PlaceholderText, r.muted);
    pal.setColor(QPalette::Light, mix(r.control, r.text, 0.25));
    pal.setColor(QPalette::Midlight, mix(r.control, r.text, 0.12));
    pal.setColor(QPalette::Mid, r.line);
    pal.setColor(QPalette::Dark, mix(r.line, r.field, 0.5));
    pal.setColor(QPalette::Shadow, r.field);
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, r.muted);
    return pal;
}

} // namespace

QStringList theme_files()
{
    QStringList files;
    for (const ThemePalette& p : palettes)
        files << QLatin1String(p.file);
    return files;
}

std::optional<QString> stylesheet(const QString& theme_file, bool invert_secondary)
{
    const ThemePalette* p = find_palette(theme_file);
    if (!p)
        return std::nullopt;
    return fill_template(make_roles(*p, invert_secondary));
}

bool apply(QApplication& app, const QString& theme_file, bool invert_secondary)
{
    const ThemePalette* p = find_palette(theme_file);
    if (!p)
        return false;
    const Roles roles = make_roles(*p, invert_secondary);
    // The stylesheet is drawn on top of Fusion so that a theme looks the same on every system.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QApplication::setPalette(make_palette(roles));
    app.setStyleSheet(fill_template(roles));
    return true;
}

} // namespace materialtheme
