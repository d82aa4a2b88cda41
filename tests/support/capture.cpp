#include "support/capture.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>

#include "support/testsupport.h"

namespace sornex_test {

FdCapture::FdCapture(int fd) : fd_(fd)
{
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/sornex-capture-XXXXXX";
    file_ = ::mkstemp(name);
    if (file_ < 0)
        return;
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
}

FdCapture::~FdCapture()
{
    finish();
}

QByteArray FdCapture::finish()
{
    if (saved_ < 0)
        return text_;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(file_, buf, sizeof buf);
        if (n <= 0)
            break;
        text_.append(buf, int(n));
    }
    ::close(file_);
    file_ = -1;
    return text_;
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
