#include "support/guisupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include "app/defaults.h"

namespace sornex_test {

std::shared_ptr<SeenBox> answerNextMessageBox(QMessageBox::StandardButton button, std::function<void()> onShown)
{
    auto seen = std::make_shared<SeenBox>();
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, seen, button, onShown] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        seen->parent = box->parentWidget();
        if (onShown)
            onShown();
        if (button == QMessageBox::NoButton) {
            box->reject();
        } else if (QAbstractButton* b = box->button(button)) {
            b->click();
        } else {
            box->reject();
        }
    });
    timer->start();
    return seen;
}

ScratchFiles::ScratchFiles() : m_savedStore(sornex::l_cfg), m_savedSettings(sornex::g_cfg)
{
    sornex::l_cfg = store();
    sornex::g_cfg = settings();
}

ScratchFiles::~ScratchFiles()
{
    sornex::l_cfg = m_savedStore;
    sornex::g_cfg = m_savedSettings;
}

QString ScratchFiles::store() const
{
    return m_dir.filePath(QStringLiteral("mydata"));
}

QString ScratchFiles::settings() const
{
    return m_dir.filePath(QStringLiteral("Sornex_config.json"));
}

} // namespace sornex_test
