#pragma once
// Form builder of the settings dialog: setupUi builds the widgets and layouts on the dialog and
// wires the button box to the dialog's accept and reject; retranslateUi sets every user-visible
// text.

class QComboBox;
class QDialog;
class QDialogButtonBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QSpacerItem;
class QVBoxLayout;

namespace settings {

class Ui_Dialog
{
public:
    QGridLayout* gridLayout = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;

    // Left column.
    QVBoxLayout* verticalLayout_2 = nullptr;
    QGroupBox* groupBox = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QLabel* label = nullptr;
    QPlainTextEdit* plainTextEdit = nullptr;
    QGroupBox* groupBox_2 = nullptr;
    QVBoxLayout* verticalLayout_5 = nullptr;
    QLabel* label_6 = nullptr;
    QPlainTextEdit* plainTextEdit_proxies = nullptr;

    // Right column.
    QVBoxLayout* verticalLayout_3 = nullptr;
    QGroupBox* groupBox_3 = nullptr;
    QVBoxLayout* verticalLayout_6 = nullptr;
    QLabel* label_4 = nullptr;
    QPlainTextEdit* plainTextEdit_black = nullptr;
    QGroupBox* groupBox_4 = nullptr;
    QVBoxLayout* verticalLayout_7 = nullptr;
    QLabel* label_5 = nullptr;
    QPlainTextEdit* plainTextEdit_white = nullptr;
    QLabel* label_3 = nullptr;
    QComboBox* comboBox_3 = nullptr;
    QLabel* label_2 = nullptr;
    QComboBox* comboBox_2 = nullptr;

    QSpacerItem* verticalSpacer = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    void setupUi(QDialog* Dialog);
    void retranslateUi(QDialog* Dialog);
};

} // namespace settings
