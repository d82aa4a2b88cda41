// SIGINT, SIGTERM and SIGHUP for the harvester: the task is interrupted on the first, the process
// ends on the second.

#include "harvest/interruptsignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "utils/base/trace.h"

namespace harvest {
namespace {

std::atomic<int> g_write_fd{-1};
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Runs on whichever thread the signal lands on: only async-signal-safe calls.
extern "C" void on_signal(int signo)
{
    if (g_received.exchange(signo) != 0)
        _exit(128 + signo);
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    const int fd = g_write_fd.load();
    if (fd >= 0) {
        const ssize_t written = write(fd, &byte, 1);
        (void)written;
    }
    errno = saved;
}

void set_handler(int signo, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signo, &action, nullptr);
}

} // namespace

InterruptSignals::InterruptSignals(QObject* parent) : QObject(parent)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw sornex::Error(std::string("cannot make a pipe for the signals: ") + std::strerror(errno));
    m_read = fds[0];
    g_write_fd = fds[1];
    g_received = 0;
    m_notifier = new QSocketNotifier(m_read, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InterruptSignals::readPipe);
    set_handler(SIGINT, on_signal);
    set_handler(SIGTERM, on_signal);
    // A closed terminal ends the task as SIGTERM does: the pages in hand are finished and stored.
    set_handler(SIGHUP, on_signal);
}

InterruptSignals::~InterruptSignals()
{
    set_handler(SIGINT, SIG_DFL);
    set_handler(SIGTERM, SIG_DFL);
    set_handler(SIGHUP, SIG_DFL);
    // The notifier goes before the descriptor it watches.
    delete m_notifier;
    const int write_fd = g_write_fd.exchange(-1);
    close(write_fd);
    close(m_read);
}

void InterruptSignals::readPipe()
{
    unsigned char byte = 0;
    // One byte at most ever arrives: a second signal ends the process in the handler.
    if (read(m_read, &byte, 1) == 1) {
        m_notifier->setEnabled(false);
        emit interrupted(byte);
    }
}

} // namespace harvest
