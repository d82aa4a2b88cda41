#pragma once
// The main window: input, results table, version and documents, menus and tool bar. It owns the
// pool of twenty extraction workers and the version check thread.

#include <memory>
#include <mutex>
#include <vector>

#include <QMainWindow>
#include <QTimer>
#include <QVector>

#include "app/notices.h"

class CheckThread;
class SiteInfoCheckThread;
class Ui_MainWindow;
namespace crawl {
class TaskController;
} // namespace crawl

class MyMainForm final : public QMainWindow
{
    Q_OBJECT
    // The task's controller with its store and workers; declared before the members that refer
    // into it.
    std::unique_ptr<crawl::TaskController> m_controller;

public:
    MyMainForm();
    ~MyMainForm() override;
    Q_DISABLE_COPY_MOVE(MyMainForm)

    Ui_MainWindow* ui = nullptr;
    // The workers and their mutex, under the names the rest of the program knows them by.
    std::mutex& lock;
    const std::vector<CheckThread*>& checkthreads;
    SiteInfoCheckThread* siteinfocheckthread = nullptr;

    // Workers that count as running: started and whose end has not been handled yet.
    int runningWorkers() const;
    // Whether a worker thread is still alive (its end may not be handled yet).
    bool workersAlive() const;

public slots:
    // Task control.
    void pushButton_Extract();
    void radioButton_email();
    void radioButton_phone();
    void radioButton_uszip();
    void radioButton_custom();
    void processitemsign(const ProcessNotice& notice);
    void updateitemsign(const FindingNotice& notice);
    void finisedsign(const QString& tid);

    // Dialogs and export.
    void settingsdialog();
    void aboutdialog();
    void table2xls();

    // Version check and web links.
    void siteinfocheck_success(const SiteInfo& info);
    void actionHelp_Documents();
    void actionSubscribe();
    void actionEnd_user_license_agreement();
    void pushButton_upgradenow();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void initUI();
    void startTask();
    void stopTask();
    void setInputsEnabled(bool enabled);
    void appendResultRow(const QString& data, const QString& url, const QString& kwd);
    // While a task runs, the status line takes every notice at once and new result rows are
    // collected; both widgets are repainted, and the collected rows added in one go, at most once
    // per kRepaintInterval while notices keep coming. flushRows() adds the collected rows at once.
    void holdRepaint();
    void releaseRepaint();
    void flushRows();

    struct PendingRow
    {
        QString data, url, kwd;
    };
    QTimer m_repaintTimer;
    bool m_repaintHeld = false;
    QVector<PendingRow> m_pendingRows;
};
