#pragma once
// SIGINT, SIGTERM and SIGHUP as an event of the harvester's event loop. The handler only writes the
// signal's number into a pipe (a second signal ends the process at once with 128 + its number);
// the read end is watched by a socket notifier on the thread that created the object.

#include <QObject>

class QSocketNotifier;

namespace harvest {

class InterruptSignals final : public QObject
{
    Q_OBJECT
public:
    // Installs the handlers; at most one object at a time. Throws sornex::Error when the pipe
    // cannot be made.
    explicit InterruptSignals(QObject* parent = nullptr);
    // Restores the default handling of the signals.
    ~InterruptSignals() override;
    Q_DISABLE_COPY_MOVE(InterruptSignals)

signals:
    // The first signal received (SIGINT, SIGTERM or SIGHUP).
    void interrupted(int signo);

private:
    void readPipe();

    int m_read = -1;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace harvest
