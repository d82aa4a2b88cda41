#pragma once
// Form builder of the About dialog: setupUi builds the widgets and layouts on the dialog and wires
// the button box; retranslateUi sets every user-visible text.

class QDialog;
class QDialogButtonBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QSpacerItem;
class QTextBrowser;
class QVBoxLayout;

namespace about {

class Ui_Dialog
{
public:
    QGridLayout* gridLayout = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QLabel* label = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* label_4 = nullptr;
    QLabel* label_3 = nullptr;
    QLabel* label_2 = nullptr;
    QSpacerItem* verticalSpacer = nullptr;
    QLabel* label_5 = nullptr;
    QTextBrowser* textBrowser = nullptr;
    QTextBrowser* textBrowser_2 = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    void setupUi(QDialog* Dialog);
    void retranslateUi(QDialog* Dialog);
};

} // namespace about
