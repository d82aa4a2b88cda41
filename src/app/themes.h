#pragma once
// Material-style colour themes for the whole application.

#include <QString>

class QApplication;

// Styles the application with the named theme; a name that is no theme leaves the look as it is.
void apply_theme(QApplication& app, const QString& name);
