#pragma once
// Test helpers around other processes' and our own output: capturing what the code under test
// writes to standard output or the error stream, and asking the system's python3 for an
// independent answer.

#include <string>

#include <QByteArray>
#include <QString>

namespace sornex_test {

// Redirects a file descriptor (1 or 2) into a temporary file from construction until finish()
// (or destruction), which restores it and returns what was written meanwhile. C stdio buffers are
// flushed at both ends.
class FdCapture final
{
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    QByteArray finish();

private:
    int m_fd;
    int m_saved = -1;
    int m_file = -1;
    QByteArray m_text;
};

// The error stream captured, as the traces of the code under test.
class TraceCapture final
{
public:
    TraceCapture() : m_capture(2) {}
    std::string finish() { return m_capture.finish().toStdString(); }
    bool traced() { return !finish().empty(); }

private:
    FdCapture m_capture;
};

// Runs code with the system's python3 (see systemPython()), feeding input on its standard input.
// Returns its standard output; *ok is false (and the output holds the error stream) when python3
// is missing or the script failed.
QByteArray runPython(const QString& code, const QByteArray& input, bool* ok);

// True when the system's python3 can be run (tests that use it as an oracle skip otherwise).
bool havePython();

} // namespace sornex_test
