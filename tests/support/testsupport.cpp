#include "support/testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace sornex_test {

QString sourceDir()
{
    return QStringLiteral(SORNEX_SOURCE_DIR);
}
QString binaryDir()
{
    return QStringLiteral(SORNEX_BINARY_DIR);
}
QString executablePath()
{
    return QStringLiteral(SORNEX_EXECUTABLE);
}
QString harvestPath()
{
    return QStringLiteral(SORNEX_HARVEST_EXECUTABLE);
}

QString installCopy(const QString& folder)
{
    const QString exe = folder + QStringLiteral("/Sornex");
    QFile::remove(exe);
    return QFile::copy(executablePath(), exe) ? exe : QString();
}

quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

QString systemPython()
{
    const QString system = QStringLiteral("/usr/bin/python3");
    return QFileInfo::exists(system) ? system : QStringLiteral("python3");
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < timeoutMs)
        QTest::qWait(10);
    return pred();
}

} // namespace sornex_test
