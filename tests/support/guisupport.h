#pragma once
// Helpers for window tests: answering modal message boxes and preparing a scratch data store.

#include <functional>
#include <memory>

#include <QMessageBox>
#include <QString>
#include <QTemporaryDir>

#include "support/testsupport.h" // waitUntil

namespace sornex_test {

struct SeenBox
{
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
};

// Watches for the next modal message box and answers it with `button`; QMessageBox::NoButton
// closes it without choosing (as the Escape key or the window's close button would). What the box
// showed is recorded in the returned object once it has been answered.
// onShown, when given, runs while the box is still open, before it is answered.
std::shared_ptr<SeenBox> answerNextMessageBox(QMessageBox::StandardButton button, std::function<void()> onShown = {});

// Points the program's data store and settings file at a fresh temporary folder for one test.
class ScratchFiles
{
public:
    ScratchFiles();
    ~ScratchFiles();
    QString dir() const { return m_dir.path(); }
    QString store() const;
    QString settings() const;

private:
    QTemporaryDir m_dir;
    QString m_savedStore;
    QString m_savedSettings;
};

} // namespace sornex_test
