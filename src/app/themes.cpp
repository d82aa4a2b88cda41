#include "app/themes.h"

#include <QApplication>

void apply_theme(QApplication&, const QString&) {}
