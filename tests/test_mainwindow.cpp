// The main window built under the offscreen platform: its initial state, what it restores from the
// data store, the pattern buttons, the exit confirmation and the task states that need no network.

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextDocument>
#include <QToolBar>
#include <QVBoxLayout>
#include <QtTest>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "crawl/checkthread.h"
#include "crawl/readypatterns.h"
#include "forms/ui_main.h"
#include "support/guisupport.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

Q_DECLARE_METATYPE(QTableWidgetItem*)

using sornex_test::answerNextMessageBox;
using sornex_test::ScratchFiles;

namespace {
void store_json(const QString& key, const char* json)
{
    sornex::storage::set_value(sornex::l_cfg.toStdString(), key.toStdString(), sornex::text::json::loads(json));
}

QString stored(const QString& key)
{
    return QString::fromStdString(sornex::text::json::dumps(sornex::storage::get_value(
        sornex::l_cfg.toStdString(), key.toStdString(), rapidjson::Value(rapidjson::kNullType))));
}

QStringList row(const QTableWidget* t, int r)
{
    return {t->item(r, 0)->text(), t->item(r, 1)->text(), t->item(r, 2)->text()};
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void firstStartShowsDefaults()
    {
        ScratchFiles files;
        MyMainForm w;
        Ui_MainWindow& ui = *w.ui;
        QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(w.windowTitle(), QStringLiteral("Sornex"));
        QCOMPARE(w.size(), QSize(1508, 896));
        QCOMPARE(ui.plainTextEdit_kwds->toPlainText(), crawl::default_keywords);
        QCOMPARE(ui.plainTextEdit_kwds->toPlainText().split('\n').size(), 4);
        QCOMPARE(ui.plainTextEdit_regularexpression->toPlainText(),
                 crawl::ready_pattern(crawl::ReadyPattern::Email).pattern);
        QCOMPARE(ui.tableWidget_result->rowCount(), 0);
        QCOMPARE(ui.tableWidget_result->columnCount(), 3);
        QCOMPARE(ui.tableWidget_result->horizontalHeaderItem(0)->text(), QStringLiteral("Data"));
        QCOMPARE(ui.tableWidget_result->horizontalHeaderItem(1)->text(), QStringLiteral("Url"));
        QCOMPARE(ui.tableWidget_result->horizontalHeaderItem(2)->text(), QStringLiteral("Keyword"));
        QCOMPARE(ui.tableWidget_result->columnWidth(0), 120);
        QCOMPARE(ui.tableWidget_result->columnWidth(1), 240);
        QCOMPARE(ui.tableWidget_result->columnWidth(2), 120);
        for (QRadioButton* b :
             {ui.radioButton_email, ui.radioButton_phone, ui.radioButton_uszip, ui.radioButton_custom})
            QVERIFY(!b->isChecked());
        QVERIFY(ui.statusbar->currentMessage().isEmpty());
        QCOMPARE(ui.label_upgradetip->text(), QStringLiteral("Checking latest version..."));
        QVERIFY(!ui.pushButton_upgradenow->isEnabled());
        QCOMPARE(ui.pushButton_upgradenow->toolTip(),
                 QStringLiteral("Upgrade Now: Download the latest version for free"));
        QCOMPARE(ui.verticalLayout_5->count(), 0);
        QCOMPARE(ui.pushButton_Extract->text(), QStringLiteral("Extract"));
        QVERIFY(ui.pushButton_Extract->isEnabled());
        QCOMPARE(w.checkthreads.size(), size_t(20));
        for (CheckThread* t : w.checkthreads) {
            QVERIFY(!t->isRunning());
            QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(t->tid).hasMatch());
            QCOMPARE(t->lock, &w.lock);
        }
        // A first start reads but writes nothing: the store stays an empty file.
        QCOMPARE(QFileInfo(files.store()).size(), 0);
    }

    void menusAndToolBar()
    {
        ScratchFiles files;
        MyMainForm w;
        Ui_MainWindow& ui = *w.ui;
        auto texts = [](const QList<QAction*>& actions) {
            QStringList out;
            for (QAction* a : actions)
                out << (a->isSeparator() ? QStringLiteral("|") : a->text());
            return out;
        };
        QCOMPARE(texts(ui.menubar->actions()), (QStringList{"File", "Edit", "Help"}));
        QCOMPARE(texts(ui.menuFile->actions()), QStringList{"Exit"});
        QCOMPARE(texts(ui.menuEdit->actions()), QStringList{"Settings"});
        QCOMPARE(texts(ui.menuHelp->actions()),
                 (QStringList{"Help Documents", "Subscribe To Product News", "End-User License Agreement", "About"}));
        QCOMPARE(texts(ui.toolBar->actions()), (QStringList{"Settings", "|", "About", "Exit"}));
        QCOMPARE(ui.toolBar->iconSize(), QSize(32, 32));
        QCOMPARE(w.toolBarArea(ui.toolBar), Qt::TopToolBarArea);
        QCOMPARE(ui.groupBox_4->title(), QStringLiteral("Input"));
        QCOMPARE(ui.groupBox_2->title(), QStringLiteral("Results"));
        QCOMPARE(ui.groupBox->title(), QStringLiteral("App Version"));
        QCOMPARE(ui.groupBox_docs->title(), QStringLiteral("Documents"));
    }

    void restoresTextsAndFindingsInStoredOrder()
    {
        ScratchFiles files;
        store_json(QStringLiteral("kwds"), "\"one\\ntwo \\u00fc\"");
        store_json(QStringLiteral("regularexpression"), "\"\\\\d+\"");
        store_json(QStringLiteral("datalist"),
                   "{\"zeta@x.test\": {\"url\": \"http://p1.test/\", \"kwd\": \"k1\", \"depth\": 1},"
                   " \"alpha@x.test\": {\"url\": \"http://p2.test/\", \"kwd\": \"\", \"depth\": 2}}");
        MyMainForm w;
        QCOMPARE(w.ui->plainTextEdit_kwds->toPlainText(), QString::fromUtf8("one\ntwo ü"));
        QCOMPARE(w.ui->plainTextEdit_regularexpression->toPlainText(), QStringLiteral("\\d+"));
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 2);
        QCOMPARE(row(w.ui->tableWidget_result, 0), (QStringList{"zeta@x.test", "http://p1.test/", "k1"}));
        QCOMPARE(row(w.ui->tableWidget_result, 1), (QStringList{"alpha@x.test", "http://p2.test/", ""}));
    }

    // Cells keep the default item flags: a restored row and a row added by a notice can both be
    // edited in place, the view and the table's itemChanged hear of it, and the stored findings
    // stay as they were.
    void resultCellsAreEditedInPlace()
    {
        ScratchFiles files;
        store_json(QStringLiteral("datalist"),
                   "{\"first@x.test\": {\"url\": \"http://p1.test/\", \"kwd\": \"k1\", \"depth\": 1}}");
        const QString storedBefore = stored(QStringLiteral("datalist"));
        MyMainForm w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTableWidget* table = w.ui->tableWidget_result;
        w.updateitemsign(
            FindingNotice{QStringLiteral("live@x.test"), QStringLiteral("http://p2.test/"), QStringLiteral("k2"), 2});
        QCOMPARE(table->rowCount(), 2);
        QCOMPARE(row(table, 1), (QStringList{"live@x.test", "http://p2.test/", "k2"}));

        qRegisterMetaType<QTableWidgetItem*>();
        QSignalSpy changed(table, &QTableWidget::itemChanged);
        const struct
        {
            int row, column;
            QString text;
        } edits[] = {{0, 0, QStringLiteral("edited@x.test")}, {1, 2, QString::fromUtf8("ключ ✓")}};
        for (const auto& e : edits) {
            QTableWidgetItem* cell = table->item(e.row, e.column);
            QVERIFY(cell->flags() & Qt::ItemIsEditable);
            table->setCurrentItem(cell);
            table->editItem(cell);
            auto* editor = table->viewport()->findChild<QLineEdit*>();
            QVERIFY(editor);
            QCOMPARE(editor->text(), cell->text());
            editor->setText(e.text);
            QTest::keyClick(editor, Qt::Key_Return); // the delegate commits from the event loop
            QTRY_COMPARE(cell->text(), e.text);
            QCOMPARE(table->model()->data(table->model()->index(e.row, e.column)).toString(), e.text);
            QCOMPARE(changed.count(), int(&e - edits) + 1);
            QCOMPARE(changed.last().at(0).value<QTableWidgetItem*>(), cell);
        }
        QCOMPARE(row(table, 0), (QStringList{"edited@x.test", "http://p1.test/", "k1"}));
        QCOMPARE(row(table, 1), (QStringList{"live@x.test", "http://p2.test/", QString::fromUtf8("ключ ✓")}));
        QCOMPARE(stored(QStringLiteral("datalist")), storedBefore);
    }

    void damagedStoreShowsDefaults()
    {
        ScratchFiles files;
        QFile f(files.store());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("this is not a database, just some text that is long enough to be read as a header");
        f.close();
        MyMainForm w;
        QCOMPARE(w.ui->plainTextEdit_kwds->toPlainText(), crawl::default_keywords);
        QCOMPARE(w.ui->plainTextEdit_regularexpression->toPlainText(), crawl::default_email_regex);
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 0);
        QVERIFY(w.runningWorkers() == 0);
    }

    // Each button shows its label of the ready-pattern table and fills in its pattern.
    void patternButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("pattern");
        const char* const buttons[] = {"radioButton_email", "radioButton_phone", "radioButton_uszip",
                                       "radioButton_custom"};
        for (const crawl::ReadyPattern::Id id : {crawl::ReadyPattern::Email, crawl::ReadyPattern::Phone,
                                                 crawl::ReadyPattern::Zip, crawl::ReadyPattern::Custom}) {
            const crawl::ReadyPattern& p = crawl::ready_pattern(id);
            QTest::newRow(qPrintable(p.name)) << buttons[id] << p.label << p.pattern;
        }
    }
    void patternButtons()
    {
        QFETCH(QString, button);
        QFETCH(QString, label);
        QFETCH(QString, pattern);
        ScratchFiles files;
        MyMainForm w;
        auto* b = w.findChild<QRadioButton*>(button);
        QVERIFY(b);
        QCOMPARE(b->text(), label);
        w.ui->plainTextEdit_regularexpression->setPlainText(QStringLiteral("edited"));
        b->click();
        QCOMPARE(w.ui->plainTextEdit_regularexpression->toPlainText(), pattern);
        // A second click on the selected button puts the pattern back again.
        w.ui->plainTextEdit_regularexpression->setPlainText(QStringLiteral("edited again"));
        b->click();
        QVERIFY(b->isChecked());
        QCOMPARE(w.ui->plainTextEdit_regularexpression->toPlainText(), pattern);
    }

    void exitConfirmation_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::newRow("yes") << int(QMessageBox::Yes) << true;
        QTest::newRow("no") << int(QMessageBox::No) << false;
        QTest::newRow("box closed") << int(QMessageBox::NoButton) << false;
    }
    void exitConfirmation()
    {
        QFETCH(int, answer);
        QFETCH(bool, closes);
        ScratchFiles files;
        {
            MyMainForm w;
            w.show();
            w.ui->plainTextEdit_kwds->setPlainText(QStringLiteral("edited keywords"));
            w.ui->plainTextEdit_regularexpression->setPlainText(QStringLiteral("[0-9]+"));
            auto seen = answerNextMessageBox(QMessageBox::StandardButton(answer));
            w.ui->actionExit->trigger();
            QVERIFY(seen->shown);
            QCOMPARE(seen->title, QStringLiteral("Confirmation"));
            QCOMPARE(seen->text, QStringLiteral("Are you sure you want to exit?"));
            QCOMPARE(w.isVisible(), !closes);
        }
        if (closes) {
            QCOMPARE(stored(QStringLiteral("kwds")), QStringLiteral("\"edited keywords\""));
            QCOMPARE(stored(QStringLiteral("regularexpression")), QStringLiteral("\"[0-9]+\""));
            MyMainForm again;
            QCOMPARE(again.ui->plainTextEdit_kwds->toPlainText(), QStringLiteral("edited keywords"));
        } else {
            QCOMPARE(stored(QStringLiteral("kwds")), QStringLiteral("null"));
        }
    }

    // The boxes are stored as they are shown: a non-breaking space stays one, and a line break made
    // with Shift+Enter (a line separator in the editor) is a line feed.
    void exitStoresTheBoxesAsShown()
    {
        ScratchFiles files;
        {
            MyMainForm w;
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            for (QPlainTextEdit* box : {w.ui->plainTextEdit_kwds, w.ui->plainTextEdit_regularexpression}) {
                box->setFocus();
                box->selectAll();
                QTest::keyClick(box, Qt::Key_Delete);
            }
            // The non-breaking spaces are pasted: QTest types ASCII only.
            const QString nbsp(QChar::Nbsp);
            QTest::keyClicks(w.ui->plainTextEdit_kwds, QStringLiteral("new"));
            w.ui->plainTextEdit_kwds->insertPlainText(nbsp);
            QTest::keyClicks(w.ui->plainTextEdit_kwds, QStringLiteral("york"));
            QTest::keyClick(w.ui->plainTextEdit_kwds, Qt::Key_Return, Qt::ShiftModifier);
            QTest::keyClicks(w.ui->plainTextEdit_kwds, QStringLiteral("boston"));
            QTest::keyClicks(w.ui->plainTextEdit_regularexpression, QStringLiteral("[0-9]+"));
            w.ui->plainTextEdit_regularexpression->insertPlainText(nbsp);
            QTest::keyClicks(w.ui->plainTextEdit_regularexpression, QStringLiteral("EUR"));
            QCOMPARE(w.ui->plainTextEdit_kwds->document()->toRawText(), QStringLiteral("new\u00a0york\u2028boston"));
            auto seen = answerNextMessageBox(QMessageBox::Yes);
            w.ui->actionExit->trigger();
            QVERIFY(seen->shown);
        }
        QCOMPARE(stored(QStringLiteral("kwds")), QStringLiteral(R"("new\u00a0york\nboston")"));
        QCOMPARE(stored(QStringLiteral("regularexpression")), QStringLiteral(R"("[0-9]+\u00a0EUR")"));
        MyMainForm again;
        QCOMPARE(again.ui->plainTextEdit_regularexpression->document()->toRawText(), QStringLiteral("[0-9]+\u00a0EUR"));
    }

    void exitWithUnopenableStoreStillCloses()
    {
        ScratchFiles files;
        // A data store path whose parent is a regular file cannot be opened, even by root.
        QFile blocker(files.dir() + QStringLiteral("/file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        sornex::l_cfg = files.dir() + QStringLiteral("/file/mydata");
        MyMainForm w;
        w.show();
        auto seen = answerNextMessageBox(QMessageBox::Yes);
        QVERIFY(w.close());
        QVERIFY(seen->shown);
        QVERIFY(!w.isVisible());
    }

    // An empty keyword box seeds nothing: the workers start, find no entry, end after their idle
    // time and the task reads "Completed" with the inputs enabled again.
    void emptyTaskRunsThroughItsStates()
    {
        ScratchFiles files;
        MyMainForm w;
        Ui_MainWindow& ui = *w.ui;
        ui.plainTextEdit_kwds->setPlainText(QStringLiteral("  \n\"\"\n"));
        QTest::mouseClick(ui.pushButton_Extract, Qt::LeftButton);
        QCOMPARE(ui.pushButton_Extract->text(), QStringLiteral("Stop"));
        QVERIFY(ui.pushButton_Extract->isEnabled());
        for (QWidget* input : std::initializer_list<QWidget*>{ui.plainTextEdit_kwds, ui.plainTextEdit_regularexpression,
                                                              ui.radioButton_email, ui.radioButton_phone,
                                                              ui.radioButton_uszip, ui.radioButton_custom})
            QVERIFY(!input->isEnabled());
        QCOMPARE(w.runningWorkers(), 20);
        QCOMPARE(stored(QStringLiteral("waitlist")), QStringLiteral("[]"));
        // Settings, About, Help and export stay usable during a task.
        QVERIFY(ui.actionSettings->isEnabled());
        QVERIFY(ui.pushButton_exporttoexcel->isEnabled());

        QVERIFY(sornex_test::waitUntil([&] { return w.runningWorkers() == 0; }, 30000));
        QCOMPARE(ui.statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(ui.pushButton_Extract->text(), QStringLiteral("Extract"));
        QVERIFY(ui.pushButton_Extract->isEnabled());
        QVERIFY(ui.plainTextEdit_kwds->isEnabled());
        QVERIFY(ui.radioButton_custom->isEnabled());
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
