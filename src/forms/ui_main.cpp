/*
 * Builds the main window in code: six actions, a central widget with three columns side by side
 * (the input group, the results group, and the version and documents groups), a menu bar, a tool
 * bar and a status bar. setupUi parents each widget to the window or to a group so that Qt deletes
 * them with it, nests the layouts, sets only the middle column to stretch, then places the actions
 * in the menus and tool bar. retranslateUi runs last and sets the texts, through the translator
 * under the "MainWindow" context, on widgets that must already exist.
 */
#include "forms/ui_main.h"

#include <QAction>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace {
QString tr_main(const char* text)
{
    // With no matching translation the source text is shown as written.
    return QCoreApplication::translate("MainWindow", text);
}

QAction* makeAction(QMainWindow* window, const char* name, const char* icon)
{
    // Parented to the window, so it is deleted with it and needs no owner of its own.
    auto* action = new QAction(window);
    action->setObjectName(QLatin1String(name));
    // A null icon name leaves the action with no icon, as for the license agreement.
    if (icon)
        action->setIcon(QIcon(QLatin1String(icon)));
    return action;
}
} // namespace

void Ui_MainWindow::setupUi(QMainWindow* MainWindow)
{
    if (MainWindow->objectName().isEmpty())
        MainWindow->setObjectName(QStringLiteral("MainWindow"));
    MainWindow->resize(1508, 896);
    MainWindow->setWindowIcon(QIcon(QStringLiteral("icon.png")));

    actionExit = makeAction(MainWindow, "actionExit", "exit.png");
    actionSettings = makeAction(MainWindow, "actionSettings", "settings.png");
    actionAbout = makeAction(MainWindow, "actionAbout", "about.png");
    actionEnd_user_license_agreement = makeAction(MainWindow, "actionEnd_user_license_agreement", nullptr);
    actionSubscribe = makeAction(MainWindow, "actionSubscribe", "rss.png");
    actionHelp_Documents = makeAction(MainWindow, "actionHelp_Documents", "document.png");

    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    // The top grid holds one cell, the row of three columns.
    gridLayout_3 = new QGridLayout(centralwidget);
    gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));

    // Left column: the input group.
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    groupBox_4 = new QGroupBox(centralwidget);
    groupBox_4->setObjectName(QStringLiteral("groupBox_4"));
    gridLayout_2 = new QGridLayout(groupBox_4);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    label = new QLabel(groupBox_4);
    label->setObjectName(QStringLiteral("label"));
    label->setWordWrap(true);
    // Word-wrapped labels may shrink very narrow; the minimum keeps the input column at least 300
    // pixels wide.
    label->setMinimumWidth(300);
    // The group's grid stacks its rows top to bottom: label, keyword box, pattern label, pattern
    // buttons, pattern box, Extract row.
    gridLayout_2->addWidget(label, 0, 0, 1, 1);
    plainTextEdit_kwds = new QPlainTextEdit(groupBox_4);
    plainTextEdit_kwds->setObjectName(QStringLiteral("plainTextEdit_kwds"));
    gridLayout_2->addWidget(plainTextEdit_kwds, 1, 0, 1, 1);
    label_3 = new QLabel(groupBox_4);
    label_3->setObjectName(QStringLiteral("label_3"));
    label_3->setWordWrap(true);
    gridLayout_2->addWidget(label_3, 2, 0, 1, 1);
    horizontalLayout_4 = new QHBoxLayout();
    horizontalLayout_4->setObjectName(QStringLiteral("horizontalLayout_4"));
    // The four radio buttons share groupBox_4 as parent, so Qt keeps them exclusive: checking one
    // unchecks the others; none is checked here.
    radioButton_email = new QRadioButton(groupBox_4);
    radioButton_email->setObjectName(QStringLiteral("radioButton_email"));
    horizontalLayout_4->addWidget(radioButton_email);
    radioButton_phone = new QRadioButton(groupBox_4);
    radioButton_phone->setObjectName(QStringLiteral("radioButton_phone"));
    horizontalLayout_4->addWidget(radioButton_phone);
    radioButton_uszip = new QRadioButton(groupBox_4);
    radioButton_uszip->setObjectName(QStringLiteral("radioButton_uszip"));
    horizontalLayout_4->addWidget(radioButton_uszip);
    radioButton_custom = new QRadioButton(groupBox_4);
    radioButton_custom->setObjectName(QStringLiteral("radioButton_custom"));
    horizontalLayout_4->addWidget(radioButton_custom);
    gridLayout_2->addLayout(horizontalLayout_4, 3, 0, 1, 1);
    plainTextEdit_regularexpression = new QPlainTextEdit(groupBox_4);
    plainTextEdit_regularexpression->setObjectName(QStringLiteral("plainTextEdit_regularexpression"));
    gridLayout_2->addWidget(plainTextEdit_regularexpression, 4, 0, 1, 1);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    // Takes the free width so that Extract sits at the right edge of its row.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    pushButton_Extract = new QPushButton(groupBox_4);
    pushButton_Extract->setObjectName(QStringLiteral("pushButton_Extract"));
    horizontalLayout->addWidget(pushButton_Extract);
    gridLayout_2->addLayout(horizontalLayout, 5, 0, 1, 1);
    verticalLayout->addWidget(groupBox_4);
    horizontalLayout_3->addLayout(verticalLayout);

    // Middle column: the results group.
    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    groupBox_2 = new QGroupBox(centralwidget);
    groupBox_2->setObjectName(QStringLiteral("groupBox_2"));
    gridLayout = new QGridLayout(groupBox_2);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    tableWidget_result = new QTableWidget(groupBox_2);
    tableWidget_result->setObjectName(QStringLiteral("tableWidget_result"));
    tableWidget_result->setColumnCount(3);
    tableWidget_result->setRowCount(0);
    for (int c = 0; c < 3; ++c)
        tableWidget_result->setHorizontalHeaderItem(c, new QTableWidgetItem());
    // The table asks for the size of its contents, so the middle column's preferred width follows
    // the columns shown.
    tableWidget_result->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    gridLayout->addWidget(tableWidget_result, 0, 0, 1, 1);
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    // Pushes the export button to the right, as in the input group.
    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer_2);
    pushButton_exporttoexcel = new QPushButton(groupBox_2);
    pushButton_exporttoexcel->setObjectName(QStringLiteral("pushButton_exporttoexcel"));
    horizontalLayout_2->addWidget(pushButton_exporttoexcel);
    gridLayout->addLayout(horizontalLayout_2, 1, 0, 1, 1);
    verticalLayout_2->addWidget(groupBox_2);
    horizontalLayout_3->addLayout(verticalLayout_2);

    // Right column: version and documents.
    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    groupBox = new QGroupBox(centralwidget);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    verticalLayout_4 = new QVBoxLayout(groupBox);
    verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
    label_upgradetip = new QLabel(groupBox);
    label_upgradetip->setObjectName(QStringLiteral("label_upgradetip"));
    label_upgradetip->setWordWrap(true);
    // Keeps the right column at least as wide as the input column's label.
    label_upgradetip->setMinimumWidth(300);
    verticalLayout_4->addWidget(label_upgradetip);
    horizontalLayout_5 = new QHBoxLayout();
    horizontalLayout_5->setObjectName(QStringLiteral("horizontalLayout_5"));
    pushButton_upgradenow = new QPushButton(groupBox);
    pushButton_upgradenow->setObjectName(QStringLiteral("pushButton_upgradenow"));
    // Starts disabled; nothing in this form enables it.
    pushButton_upgradenow->setEnabled(false);
    horizontalLayout_5->addWidget(pushButton_upgradenow);
    horizontalSpacer_3 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_5->addItem(horizontalSpacer_3);
    verticalLayout_4->addLayout(horizontalLayout_5);
    verticalLayout_3->addWidget(groupBox);
    groupBox_docs = new QGroupBox(centralwidget);
    groupBox_docs->setObjectName(QStringLiteral("groupBox_docs"));
    // The documents group gets an empty layout here; its contents are added to this layout
    // elsewhere.
    verticalLayout_5 = new QVBoxLayout(groupBox_docs);
    verticalLayout_5->setObjectName(QStringLiteral("verticalLayout_5"));
    verticalLayout_3->addWidget(groupBox_docs);
    // Takes the spare height so both groups stay at the top of the right column.
    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_3->addItem(verticalSpacer);
    horizontalLayout_3->addLayout(verticalLayout_3);

    // Only the middle column has stretch: widening the window by 200 pixels gives all 200 to the
    // results, and the outer columns keep their preferred widths.
    horizontalLayout_3->setStretch(0, 0);
    horizontalLayout_3->setStretch(1, 1);
    horizontalLayout_3->setStretch(2, 0);
    gridLayout_3->addLayout(horizontalLayout_3, 0, 0, 1, 1);
    MainWindow->setCentralWidget(centralwidget);

    menubar = new QMenuBar(MainWindow);
    menubar->setObjectName(QStringLiteral("menubar"));
    menuFile = new QMenu(menubar);
    menuFile->setObjectName(QStringLiteral("menuFile"));
    menuEdit = new QMenu(menubar);
    menuEdit->setObjectName(QStringLiteral("menuEdit"));
    menuHelp = new QMenu(menubar);
    menuHelp->setObjectName(QStringLiteral("menuHelp"));
    MainWindow->setMenuBar(menubar);

    toolBar = new QToolBar(MainWindow);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    // Tool bar icons are drawn at 32 by 32 pixels.
    toolBar->setIconSize(QSize(32, 32));
    MainWindow->addToolBar(Qt::TopToolBarArea, toolBar);

    statusbar = new QStatusBar(MainWindow);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    MainWindow->setStatusBar(statusbar);

    // Menus appear in the order they are added: File, Edit, Help.
    menubar->addAction(menuFile->menuAction());
    menubar->addAction(menuEdit->menuAction());
    menubar->addAction(menuHelp->menuAction());
    menuFile->addAction(actionExit);
    menuEdit->addAction(actionSettings);
    // Help lists documents, news subscription, license and About in this order.
    menuHelp->addAction(actionHelp_Documents);
    menuHelp->addAction(actionSubscribe);
    menuHelp->addAction(actionEnd_user_license_agreement);
    menuHelp->addAction(actionAbout);
    // The tool bar carries only Settings, then a separator, About and Exit; the other actions are
    // reached through the menus.
    toolBar->addAction(actionSettings);
    toolBar->addSeparator();
    toolBar->addAction(actionAbout);
    toolBar->addAction(actionExit);

    // Texts are set after every widget and action they name has been created.
    retranslateUi(MainWindow);
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow)
{
    MainWindow->setWindowTitle(tr_main("Sornex"));
    actionExit->setText(tr_main("Exit"));
    actionSettings->setText(tr_main("Settings"));
    actionAbout->setText(tr_main("About"));
    actionEnd_user_license_agreement->setText(tr_main("End-User License Agreement"));
    actionSubscribe->setText(tr_main("Subscribe To Product News"));
    actionHelp_Documents->setText(tr_main("Help Documents"));
    groupBox_4->setTitle(tr_main("Input"));
    // The newline in the text breaks the label into two lines before the note.
    label->setText(tr_main("Please enter your keyword(s) or Url(s):\nNote: Each line contains a keyword or Url. "
                           "The Url must start with https:// or http://"));
    label_3->setText(tr_main("What type of data do you want to extract? Define a regular expression:"));
    // The pattern buttons' labels and the results table's column titles come from their tables
    // (crawl/readypatterns, utils/export/findingsfile): the window sets them.
    pushButton_Extract->setText(tr_main("Extract"));
    groupBox_2->setTitle(tr_main("Results"));
    pushButton_exporttoexcel->setText(tr_main("Export to Excel"));
    groupBox->setTitle(tr_main("App Version"));
    label_upgradetip->setText(tr_main("Checking latest version..."));
    pushButton_upgradenow->setToolTip(tr_main("Upgrade Now: Download the latest version for free"));
    pushButton_upgradenow->setText(tr_main("Upgrade Now"));
    groupBox_docs->setTitle(tr_main("Documents"));
    menuFile->setTitle(tr_main("File"));
    menuEdit->setTitle(tr_main("Edit"));
    menuHelp->setTitle(tr_main("Help"));
    // A tool bar's window title names it in the main window's menu for showing and hiding tool
    // bars.
    toolBar->setWindowTitle(tr_main("toolBar"));
}
