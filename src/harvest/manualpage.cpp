// sornex-harvest-manpage: writes the harvester's manual page (harvest/manual) to the file named by
// its one argument. The build runs it after every change of the option table or the help texts;
// it is not installed.

#include <cstdio>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "harvest/manual.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sornex-harvest-manpage FILE\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    const QByteArray text = harvest::manual_page().toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        std::fprintf(stderr, "sornex-harvest-manpage: %s: %s\n", argv[1], qPrintable(file.errorString()));
        return 1;
    }
    return 0;
}
