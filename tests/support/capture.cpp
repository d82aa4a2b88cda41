#include "support/capture.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>

#include "support/testsupport.h"

namespace sornex_test {

FdCapture::FdCapture(int fd) : m_fd(fd)
{
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/sornex-capture-XXXXXX";
    m_file = ::mkstemp(name);
    if (m_file < 0)
        return;
    ::unlink(name);
    m_saved = ::dup(m_fd);
    ::dup2(m_file, m_fd);
}

FdCapture::~FdCapture()
{
    finish();
}

QByteArray FdCapture::finish()
{
    if (m_saved < 0)
        return m_text;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(m_saved, m_fd);
    ::close(m_saved);
    m_saved = -1;
    ::lseek(m_file, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_file, buf, sizeof buf);
        if (n <= 0)
            break;
        m_text.append(buf, int(n));
    }
    ::close(m_file);
    m_file = -1;
    return m_text;
}

QByteArray runPython(const QString& code, const QByteArray& input, bool* ok)
{
    QProcess p;
    p.start(systemPython(), {QStringLiteral("-c"), code});
    if (!p.waitForStarted(10000)) {
        *ok = false;
        return QByteArrayLiteral("python3 did not start");
    }
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *ok = false;
        return p.readAllStandardError();
    }
    *ok = true;
    return p.readAllStandardOutput();
}

bool havePython()
{
    bool ok = false;
    runPython(QStringLiteral("print(1)"), QByteArray(), &ok);
    return ok;
}

} // namespace sornex_test
