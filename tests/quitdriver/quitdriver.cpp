// A Qt generic plugin that lets a test drive the unmodified Sornex executable from inside its own
// event loop. The test loads it with QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=sornexquitdriver.
//
// Protocol on the standard streams of the program:
//   out "driver: window shown"        once the main window is visible
//   in  "quit"                        close the main window as the user would
//   out "driver: answering <text>"    the exit question appeared and is answered Yes

#include <cstdio>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

namespace {

void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QWidget* mainWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("MainWindow"))
            return w;
    }
    return nullptr;
}

} // namespace

class QuitDriver final : public QObject
{
    Q_OBJECT
public:
    QuitDriver()
    {
        m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_input, &QSocketNotifier::activated, this, &QuitDriver::readCommand);

        auto* watch = new QTimer(this);
        watch->setInterval(20);
        connect(watch, &QTimer::timeout, this, [watch] {
            QWidget* window = mainWindow();
            if (window && window->isVisible()) {
                watch->stop();
                say("driver: window shown");
            }
        });
        watch->start();
    }

private:
    void readCommand()
    {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            m_input->setEnabled(false);
            return;
        }
        m_pending.append(buffer, static_cast<int>(got));
        if (m_pending.contains("quit\n")) {
            m_pending.clear();
            QTimer::singleShot(0, this, &QuitDriver::closeMainWindow);
        }
    }

    void closeMainWindow()
    {
        auto* answer = new QTimer(this);
        answer->setInterval(20);
        connect(answer, &QTimer::timeout, this, [answer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            answer->stop();
            say("driver: answering " + box->text().toUtf8());
            if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                yes->click();
        });
        answer->start();
        if (QWidget* window = mainWindow())
            window->close();
    }

    QSocketNotifier* m_input = nullptr;
    QByteArray m_pending;
};

class QuitDriverPlugin final : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "quitdriver.json")
public:
    QObject* create(const QString& key, const QString&) override
    {
        if (key.compare(QLatin1String("sornexquitdriver"), Qt::CaseInsensitive) != 0)
            return nullptr;
        return new QuitDriver;
    }
};

#include "quitdriver.moc"
