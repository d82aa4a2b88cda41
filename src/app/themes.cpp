#include "app/themes.h"

#include <QApplication>

#include "app/materialtheme.h"

QString theme_file_name(const QString& name)
{
    return name + QStringLiteral(".xml");
}

bool theme_inverts_secondary(const QString& name)
{
    return name.left(4).toLower() != QStringLiteral("dark");
}

void apply_theme(QApplication& app, const QString& name)
{
    // A name the service does not know is not a failure: the look simply stays as it is.
    materialtheme::apply(app, theme_file_name(name), theme_inverts_secondary(name));
}
