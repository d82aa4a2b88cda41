#pragma once
// Form builder of the main window: setupUi builds every widget, layout, menu, the tool bar and
// the status bar on the window; retranslateUi sets every user-visible text.

class QAction;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpacerItem;
class QStatusBar;
class QTableWidget;
class QToolBar;
class QVBoxLayout;
class QWidget;

class Ui_MainWindow
{
public:
    QAction* actionExit = nullptr;
    QAction* actionSettings = nullptr;
    QAction* actionAbout = nullptr;
    QAction* actionEnd_user_license_agreement = nullptr;
    QAction* actionSubscribe = nullptr;
    QAction* actionHelp_Documents = nullptr;

    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;

    QVBoxLayout* verticalLayout = nullptr;
    QGroupBox* groupBox_4 = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QLabel* label = nullptr;
    QPlainTextEdit* plainTextEdit_kwds = nullptr;
    QLabel* label_3 = nullptr;
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QRadioButton* radioButton_email = nullptr;
    QRadioButton* radioButton_phone = nullptr;
    QRadioButton* radioButton_uszip = nullptr;
    QRadioButton* radioButton_custom = nullptr;
    QPlainTextEdit* plainTextEdit_regularexpression = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QPushButton* pushButton_Extract = nullptr;

    QVBoxLayout* verticalLayout_2 = nullptr;
    QGroupBox* groupBox_2 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QTableWidget* tableWidget_result = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QSpacerItem* horizontalSpacer_2 = nullptr;
    QPushButton* pushButton_exporttoexcel = nullptr;

    QVBoxLayout* verticalLayout_3 = nullptr;
    QGroupBox* groupBox = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QLabel* label_upgradetip = nullptr;
    QHBoxLayout* horizontalLayout_5 = nullptr;
    QPushButton* pushButton_upgradenow = nullptr;
    QSpacerItem* horizontalSpacer_3 = nullptr;
    QGroupBox* groupBox_docs = nullptr;
    QVBoxLayout* verticalLayout_5 = nullptr;
    QSpacerItem* verticalSpacer = nullptr;

    QMenuBar* menubar = nullptr;
    QMenu* menuFile = nullptr;
    QMenu* menuEdit = nullptr;
    QMenu* menuHelp = nullptr;
    QToolBar* toolBar = nullptr;
    QStatusBar* statusbar = nullptr;

    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);
};
