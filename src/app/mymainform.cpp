#include "app/mymainform.h"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <tuple>
#include <type_traits>

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTableWidget>
#include <QUrl>

#include "app/aboutdlg.h"
#include "app/appstore.h"
#include "app/defaults.h"
#include "app/editortext.h"
#include "app/serviceurls.h"
#include "app/settingsdlg.h"
#include "app/siteinfocheckthread.h"
#include "app/siteinfoview.h"
#include "app/tableexport.h"
#include "crawl/checkthread.h"
#include "crawl/readypatterns.h"
#include "crawl/taskcontroller.h"
#include "crawl/taskopen.h"
#include "crawl/windowsettings.h"
#include "crawl/workerpool.h"
#include "forms/ui_main.h"
#include "utils/base/heaptuning.h"
#include "utils/base/trace.h"
#include "utils/export/findingsfile.h"

namespace {
// Twenty workers can send a few hundred notices a second; painting the table and the status line
// for each one cost more processor time than the rest of the page's work outside the store.
constexpr int kRepaintInterval = 100; // ms

// A results cell. QTableWidgetItem keeps every text in a list of role and variant pairs, one more
// allocation per cell than the text itself; a restored list of 100,000 findings makes 300,000
// cells. This item keeps its text in a member of its own. Edits in place still go through the base
// class, which tells the view; the member follows them.
class ResultItem : public QTableWidgetItem
{
public:
    explicit ResultItem(const QString& text) : QTableWidgetItem(QTableWidgetItem::UserType), m_text(text) {}

    QVariant data(int role) const override
    {
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return m_text;
        return QTableWidgetItem::data(role);
    }

    void setData(int role, const QVariant& value) override
    {
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            m_text = value.toString();
        QTableWidgetItem::setData(role, value);
    }

    QTableWidgetItem* clone() const override { return new ResultItem(*this); }

private:
    QString m_text;
};

// Fills rows of the results table with text cells. Each setItem() would report its cell to the
// view with a signal of its own; the model's signals are held while the cells are set and the
// whole block is reported once at the end.
class RowFiller
{
public:
    explicit RowFiller(QTableWidget* table) : m_table(table), m_blocker(table->model()) {}
    ~RowFiller()
    {
        m_blocker.unblock();
        if (m_first <= m_last) {
            QAbstractItemModel* model = m_table->model();
            emit model->dataChanged(model->index(m_first, 0), model->index(m_last, m_table->columnCount() - 1));
        }
    }
    RowFiller(const RowFiller&) = delete;
    RowFiller& operator=(const RowFiller&) = delete;

    void setRow(int row, const QString& data, const QString& url, const QString& kwd)
    {
        m_table->setItem(row, 0, new ResultItem(data));
        m_table->setItem(row, 1, new ResultItem(url));
        m_table->setItem(row, 2, new ResultItem(kwd));
        m_first = std::min(m_first, row);
        m_last = std::max(m_last, row);
    }

private:
    QTableWidget* m_table;
    QSignalBlocker m_blocker;
    int m_first = INT_MAX;
    int m_last = -1;
};

crawl::WindowSettings window_settings()
{
    return crawl::WindowSettings(sornex::l_cfg.toStdString());
}

QString from_utf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}
} // namespace

namespace {
std::unique_ptr<crawl::TaskController> window_controller()
{
    crawl::TaskOpening opening;
    opening.name = sornex::l_cfg.toStdString();
    opening.for_window = true;
    crawl::OpenedTask task = crawl::open_task(opening);
    return std::make_unique<crawl::TaskController>(std::move(task.store), std::move(task.rules), crawl::HostRules(),
                                                   crawl::WorkerPool::default_size);
}
} // namespace

MyMainForm::MyMainForm()
    : QMainWindow(nullptr), m_controller(window_controller()), lock(m_controller->lock()),
      checkthreads(m_controller->workers())
{
    register_notice_types();

    connect(m_controller.get(), &crawl::TaskController::finisedsign, this, &MyMainForm::finisedsign);
    connect(m_controller.get(), &crawl::TaskController::updateitemsign, this, &MyMainForm::updateitemsign);
    connect(m_controller.get(), &crawl::TaskController::processitemsign, this, &MyMainForm::processitemsign);

    m_repaintTimer.setSingleShot(true);
    m_repaintTimer.setInterval(kRepaintInterval);
    connect(&m_repaintTimer, &QTimer::timeout, this, &MyMainForm::releaseRepaint);

    initUI();

    siteinfocheckthread = new SiteInfoCheckThread(sornex::url_helpcategoryfeed, sornex::url_versioncheck, this);
    connect(siteinfocheckthread, &SiteInfoCheckThread::successsign, this, &MyMainForm::siteinfocheck_success);
    siteinfocheckthread->start();
}

MyMainForm::~MyMainForm()
{
    // The program itself never gets here while threads run (it ends the process instead); a
    // window torn down in the middle of a task (tests) brings its workers down first.
    m_controller->interrupt();
    for (CheckThread* worker : checkthreads)
        worker->wait();
    if (siteinfocheckthread && siteinfocheckthread->isRunning()) {
        // A check waiting on a silent server cannot be interrupted; let it finish on its own.
        siteinfocheckthread->setParent(nullptr);
        connect(siteinfocheckthread, &QThread::finished, siteinfocheckthread, &QObject::deleteLater);
    }
    delete ui;
}

void MyMainForm::initUI()
{
    ui = new Ui_MainWindow;
    ui->setupUi(this);
    // The pattern buttons, in the order of the ready patterns' table, show its labels; the results
    // table the titles every findings table and export has.
    const std::array<QRadioButton*, 4> buttons{ui->radioButton_email, ui->radioButton_phone, ui->radioButton_uszip,
                                               ui->radioButton_custom};
    static_assert(std::tuple_size_v<std::decay_t<decltype(crawl::ready_patterns())>> == 4);
    for (std::size_t i = 0; i < buttons.size(); ++i)
        buttons[i]->setText(crawl::ready_patterns()[i].label);
    for (std::size_t column = 0; column < sornex::exports::findings_titles.size(); ++column)
        ui->tableWidget_result->horizontalHeaderItem(int(column))
            ->setText(QString::fromLatin1(sornex::exports::findings_titles[column]));

    connect(ui->actionSettings, &QAction::triggered, this, &MyMainForm::settingsdialog);
    connect(ui->actionExit, &QAction::triggered, this, &QWidget::close);
    connect(ui->actionAbout, &QAction::triggered, this, &MyMainForm::aboutdialog);
    connect(ui->actionEnd_user_license_agreement, &QAction::triggered, this,
            &MyMainForm::actionEnd_user_license_agreement);
    connect(ui->actionSubscribe, &QAction::triggered, this, &MyMainForm::actionSubscribe);
    connect(ui->actionHelp_Documents, &QAction::triggered, this, &MyMainForm::actionHelp_Documents);
    connect(ui->pushButton_Extract, &QPushButton::clicked, this, &MyMainForm::pushButton_Extract);
    connect(ui->pushButton_upgradenow, &QPushButton::clicked, this, &MyMainForm::pushButton_upgradenow);
    connect(ui->pushButton_exporttoexcel, &QPushButton::clicked, this, &MyMainForm::table2xls);
    connect(ui->radioButton_email, &QRadioButton::clicked, this, &MyMainForm::radioButton_email);
    connect(ui->radioButton_phone, &QRadioButton::clicked, this, &MyMainForm::radioButton_phone);
    connect(ui->radioButton_uszip, &QRadioButton::clicked, this, &MyMainForm::radioButton_uszip);
    connect(ui->radioButton_custom, &QRadioButton::clicked, this, &MyMainForm::radioButton_custom);

    const crawl::WindowSettings settings = window_settings();
    ui->plainTextEdit_kwds->setPlainText(settings.kwds());
    ui->plainTextEdit_regularexpression->setPlainText(settings.regularexpression());

    ui->tableWidget_result->setColumnWidth(0, 120);
    ui->tableWidget_result->setColumnWidth(1, 240);
    ui->tableWidget_result->setColumnWidth(2, 120);

    // Fill the table in one go: the rows are created at once and the view repaints once.
    QTableWidget* table = ui->tableWidget_result;
    std::optional<HugeHeapGrowth> growth;
    std::optional<RowFiller> filler;
    int row = table->rowCount();
    m_controller->store().read_findings(
        [&](std::size_t count) {
            if (count == 0)
                return;
            // About 1 KB of fresh memory per row: an item and a string for each of the three cells.
            growth.emplace(count * 1024);
            table->setUpdatesEnabled(false);
            table->setRowCount(row + static_cast<int>(count));
            filler.emplace(table);
        },
        [&](const crawl::StoredFinding& f) {
            filler->setRow(row++, from_utf8(f.data), from_utf8(f.url), from_utf8(f.kwd));
        });
    if (filler) {
        filler.reset();
        table->setUpdatesEnabled(true);
    }

    if (m_controller->unfinished())
        pushButton_Extract();
}

int MyMainForm::runningWorkers() const
{
    return m_controller->running();
}

bool MyMainForm::workersAlive() const
{
    return m_controller->any_alive();
}

void MyMainForm::appendResultRow(const QString& data, const QString& url, const QString& kwd)
{
    QTableWidget* table = ui->tableWidget_result;
    const int row = table->rowCount();
    table->insertRow(row);
    RowFiller(table).setRow(row, data, url, kwd);
}

void MyMainForm::holdRepaint()
{
    if (m_repaintHeld || m_controller->running() == 0)
        return;
    m_repaintHeld = true;
    ui->tableWidget_result->setUpdatesEnabled(false);
    ui->statusbar->setUpdatesEnabled(false);
    m_repaintTimer.start();
}

void MyMainForm::flushRows()
{
    if (m_pendingRows.isEmpty())
        return;
    // One insertion of many rows: the view and its row header update their geometry once.
    QTableWidget* table = ui->tableWidget_result;
    int row = table->rowCount();
    table->setRowCount(row + m_pendingRows.size());
    RowFiller filler(table);
    for (const PendingRow& r : qAsConst(m_pendingRows))
        filler.setRow(row++, r.data, r.url, r.kwd);
    m_pendingRows.clear();
}

void MyMainForm::releaseRepaint()
{
    flushRows();
    if (!m_repaintHeld)
        return;
    m_repaintHeld = false;
    // Enabling updates again repaints each widget once, with everything that arrived meanwhile.
    ui->tableWidget_result->setUpdatesEnabled(true);
    ui->statusbar->setUpdatesEnabled(true);
}

void MyMainForm::closeEvent(QCloseEvent* event)
{
    const auto answer =
        QMessageBox::question(this, QStringLiteral("Confirmation"), QStringLiteral("Are you sure you want to exit?"),
                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    try {
        const crawl::WindowSettings settings = window_settings();
        settings.set_kwds(editor_text(ui->plainTextEdit_kwds));
        settings.set_regularexpression(editor_text(ui->plainTextEdit_regularexpression));
    } catch (const std::exception& e) {
        sornex::print_trace("MyMainForm.closeEvent", e);
    }
    event->accept();
}

// Task control.
void MyMainForm::setInputsEnabled(bool enabled)
{
    ui->plainTextEdit_kwds->setEnabled(enabled);
    ui->plainTextEdit_regularexpression->setEnabled(enabled);
    ui->radioButton_email->setEnabled(enabled);
    ui->radioButton_phone->setEnabled(enabled);
    ui->radioButton_uszip->setEnabled(enabled);
    ui->radioButton_custom->setEnabled(enabled);
}

void MyMainForm::pushButton_Extract()
{
    if (m_controller->running() == 0)
        startTask();
    else
        stopTask();
}

void MyMainForm::startTask()
{
    flushRows();
    setInputsEnabled(false);
    ui->pushButton_Extract->setText(QStringLiteral("Stop"));

    if (!m_controller->unfinished()) {
        try {
            m_controller->seed(editor_text(ui->plainTextEdit_kwds), window_settings().search_engines());
        } catch (const crawl::StoreError&) {
            // The store has traced why.
        } catch (const std::exception& e) {
            sornex::print_trace("MyMainForm.pushButton_Extract", e);
        }
        if (ui->tableWidget_result->rowCount() > 0) {
            const auto answer = QMessageBox::question(
                this, QStringLiteral("Confirmation"),
                QStringLiteral("The current list is not empty. Do you want to clear the current list?"),
                QMessageBox::Yes | QMessageBox::No);
            if (answer == QMessageBox::Yes) {
                ui->tableWidget_result->setRowCount(0);
                try {
                    m_controller->store().clear_findings();
                } catch (const crawl::StoreError&) {
                } catch (const std::exception& e) {
                    sornex::print_trace("MyMainForm.pushButton_Extract", e);
                }
            }
        }
    }

    m_controller->start(window_settings().worker_settings(editor_text(ui->plainTextEdit_regularexpression)));
}

void MyMainForm::stopTask()
{
    const auto answer =
        QMessageBox::question(this, QStringLiteral("Confirmation"),
                              QStringLiteral("The task is running. Are you sure you want to end the task?"),
                              QMessageBox::Yes | QMessageBox::No);
    // The task may have ended while the question was open.
    if (answer != QMessageBox::Yes || m_controller->running() == 0)
        return;
    m_controller->stop();
    ui->pushButton_Extract->setText(QStringLiteral("Stopping..."));
    ui->pushButton_Extract->setEnabled(false);
}

void MyMainForm::radioButton_email()
{
    ui->plainTextEdit_regularexpression->setPlainText(crawl::ready_pattern(crawl::ReadyPattern::Email).pattern);
}

void MyMainForm::radioButton_phone()
{
    ui->plainTextEdit_regularexpression->setPlainText(crawl::ready_pattern(crawl::ReadyPattern::Phone).pattern);
}

void MyMainForm::radioButton_uszip()
{
    ui->plainTextEdit_regularexpression->setPlainText(crawl::ready_pattern(crawl::ReadyPattern::Zip).pattern);
}

void MyMainForm::radioButton_custom()
{
    ui->plainTextEdit_regularexpression->setPlainText(crawl::ready_pattern(crawl::ReadyPattern::Custom).pattern);
}

void MyMainForm::processitemsign(const ProcessNotice& notice)
{
    notice_taken();
    holdRepaint();
    ui->statusbar->showMessage(QStringLiteral("Processing... | Queue:%1 | Thread:%2 | Depth:%3 | URL:%4")
                                   .arg(notice.waitlistcount)
                                   .arg(m_controller->running())
                                   .arg(notice.depth)
                                   .arg(notice.url));
}

void MyMainForm::updateitemsign(const FindingNotice& notice)
{
    notice_taken();
    holdRepaint();
    if (m_repaintHeld)
        m_pendingRows.push_back({notice.data, notice.url, notice.kwd});
    else
        appendResultRow(notice.data, notice.url, notice.kwd);
}

void MyMainForm::finisedsign(const QString& tid)
{
    notice_taken();
    // A worker's rows come before its end (the controller has written its end and marked it).
    (void)tid;
    flushRows();
    if (m_controller->running() > 0)
        return;
    setInputsEnabled(true);
    ui->pushButton_Extract->setText(QStringLiteral("Extract"));
    ui->pushButton_Extract->setEnabled(true);
    try {
        m_controller->end_task();
    } catch (const crawl::StoreError&) {
        // The store has traced why.
    } catch (const std::exception& e) {
        sornex::print_trace("MyMainForm.finisedsign", e);
    }
    ui->statusbar->showMessage(QStringLiteral("Completed"));
}

// Dialogs and export.
void MyMainForm::settingsdialog()
{
    SettingsDlg dialog(this);
    dialog.exec();
}

void MyMainForm::aboutdialog()
{
    AboutDlg dialog(this);
    dialog.exec();
}

void MyMainForm::table2xls()
{
    // Notices keep coming while the save dialog is open, and the newest rows may still be held
    // back when it closes: they are added once the name is chosen, before the table is read.
    export_table_dialog(this, *ui->tableWidget_result, [this] { flushRows(); });
}

// Version check and web links.
void MyMainForm::siteinfocheck_success(const SiteInfo& info)
{
    notice_taken();
    show_siteinfo(this, *ui, info);
}

namespace {
// Hands an address to the user's default browser; whether one could be started is not our concern.
void open_in_browser(const char* address)
{
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(address)));
}
} // namespace

void MyMainForm::actionHelp_Documents()
{
    open_in_browser(sornex::service::url_helpcategory);
}

void MyMainForm::actionSubscribe()
{
    open_in_browser(sornex::service::url_followus);
}

void MyMainForm::actionEnd_user_license_agreement()
{
    open_in_browser(sornex::service::url_eula);
}

void MyMainForm::pushButton_upgradenow()
{
    open_in_browser(sornex::service::url_download);
}
