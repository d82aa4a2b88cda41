#include "forms/ui_settings.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace settings {
namespace {

QString tr_dialog(const char* text)
{
    return QCoreApplication::translate("Dialog", text);
}

// A group box holding a word-wrapped help label above a plain-text editor.
QGroupBox* makeEditorGroup(QWidget* parent, const char* name, QVBoxLayout*& layout, const char* layoutName,
                           QLabel*& label, const char* labelName, QPlainTextEdit*& edit, const char* editName)
{
    auto* group = new QGroupBox(parent);
    group->setObjectName(QLatin1String(name));
    layout = new QVBoxLayout(group);
    layout->setObjectName(QLatin1String(layoutName));
    label = new QLabel(group);
    label->setObjectName(QLatin1String(labelName));
    label->setWordWrap(true);
    layout->addWidget(label);
    edit = new QPlainTextEdit(group);
    edit->setObjectName(QLatin1String(editName));
    layout->addWidget(edit);
    return group;
}

constexpr int depthItemCount = 15;
constexpr int themeItemCount = 9;

} // namespace

void Ui_Dialog::setupUi(QDialog* Dialog)
{
    if (Dialog->objectName().isEmpty())
        Dialog->setObjectName(QStringLiteral("Dialog"));
    Dialog->resize(1102, 708);
    Dialog->setWindowIcon(QIcon(QStringLiteral("settings.png")));

    gridLayout = new QGridLayout(Dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    groupBox = makeEditorGroup(Dialog, "groupBox", verticalLayout_4, "verticalLayout_4", label, "label", plainTextEdit,
                               "plainTextEdit");
    verticalLayout_2->addWidget(groupBox);
    groupBox_2 = makeEditorGroup(Dialog, "groupBox_2", verticalLayout_5, "verticalLayout_5", label_6, "label_6",
                                 plainTextEdit_proxies, "plainTextEdit_proxies");
    verticalLayout_2->addWidget(groupBox_2);
    horizontalLayout->addLayout(verticalLayout_2);

    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    groupBox_3 = makeEditorGroup(Dialog, "groupBox_3", verticalLayout_6, "verticalLayout_6", label_4, "label_4",
                                 plainTextEdit_black, "plainTextEdit_black");
    verticalLayout_3->addWidget(groupBox_3);
    groupBox_4 = makeEditorGroup(Dialog, "groupBox_4", verticalLayout_7, "verticalLayout_7", label_5, "label_5",
                                 plainTextEdit_white, "plainTextEdit_white");
    verticalLayout_3->addWidget(groupBox_4);
    label_3 = new QLabel(Dialog);
    label_3->setObjectName(QStringLiteral("label_3"));
    verticalLayout_3->addWidget(label_3);
    comboBox_3 = new QComboBox(Dialog);
    comboBox_3->setObjectName(QStringLiteral("comboBox_3"));
    comboBox_3->setEditable(true);
    for (int i = 0; i < depthItemCount; ++i)
        comboBox_3->addItem(QString());
    verticalLayout_3->addWidget(comboBox_3);
    label_2 = new QLabel(Dialog);
    label_2->setObjectName(QStringLiteral("label_2"));
    verticalLayout_3->addWidget(label_2);
    comboBox_2 = new QComboBox(Dialog);
    comboBox_2->setObjectName(QStringLiteral("comboBox_2"));
    comboBox_2->setEditable(true);
    for (int i = 0; i < themeItemCount; ++i)
        comboBox_2->addItem(QString());
    verticalLayout_3->addWidget(comboBox_2);
    horizontalLayout->addLayout(verticalLayout_3);

    horizontalLayout->setStretch(0, 1);
    horizontalLayout->setStretch(1, 1);
    verticalLayout->addLayout(horizontalLayout);

    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);

    buttonBox = new QDialogButtonBox(Dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    verticalLayout->addWidget(buttonBox);

    gridLayout->addLayout(verticalLayout, 0, 0, 1, 1);

    retranslateUi(Dialog);

    QObject::connect(buttonBox, &QDialogButtonBox::accepted, Dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, Dialog, &QDialog::reject);
}

void Ui_Dialog::retranslateUi(QDialog* Dialog)
{
    Dialog->setWindowTitle(tr_dialog("Settings"));
    groupBox->setTitle(tr_dialog("Search engines"));
    label->setText(tr_dialog("Format: One Url per line\n"
                             "For example: https://www.bing.com/search?q={keyword} means use the Microsoft Bing "
                             "search engine and replace the {keyword} with the actual keyword"));
    groupBox_2->setTitle(tr_dialog("Proxies"));
    label_6->setText(tr_dialog("The software will randomly select a proxy from the list below to connect to the "
                               "website.\nFormat: One proxy per line\nFor example: \n"
                               "http://192.0.2.10:80\n"
                               "https://192.0.2.10:800\n"
                               "socks5://192.0.2.10:1600\n"
                               "socks4://192.0.2.10:1800"));
    groupBox_3->setTitle(tr_dialog("Black list"));
    label_4->setText(tr_dialog("Format: One item per line\n"
                               "For example: *.jpg means that data will be ignored if it successfully matches *.jpg "
                               "with wildcards"));
    groupBox_4->setTitle(tr_dialog("White list"));
    label_5->setText(tr_dialog("Format: One item per line\n"
                               "For example: *example.com means that only data that successfully matches "
                               "*example.com is collected"));
    label_3->setText(tr_dialog("Search depth:"));
    static const char* const depths[depthItemCount] = {"1", "2",  "3",  "4",  "5",  "6",  "7",  "8",
                                                       "9", "10", "20", "30", "40", "50", "100"};
    for (int i = 0; i < depthItemCount; ++i)
        comboBox_3->setItemText(i, tr_dialog(depths[i]));
    label_2->setText(tr_dialog("Current skin in use:"));
    static const char* const themes[themeItemCount] = {"No skin (Restart program required)",
                                                       "dark_amber",
                                                       "dark_pink",
                                                       "dark_red",
                                                       "dark_teal",
                                                       "light_amber",
                                                       "light_blue",
                                                       "light_red",
                                                       "light_teal"};
    for (int i = 0; i < themeItemCount; ++i)
        comboBox_2->setItemText(i, tr_dialog(themes[i]));
}

} // namespace settings
