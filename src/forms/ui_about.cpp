/*
 * Builds the About dialog in code: an icon beside three text labels, a spacer, a wrapping label,
 * two rich-text browsers and a right-aligned Close button, all stacked in one vertical layout
 * inside a grid layout on the dialog. setupUi creates and nests the widgets, wires the button box
 * to the dialog, and calls retranslateUi last, because retranslateUi writes into the widgets that
 * setupUi created. Every text goes through the Qt translator under the "Dialog" context.
 */
#include "forms/ui_about.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace about {
namespace {

QString tr_about(const char* text)
{
    // With no translator installed, or no entry for the text, the text comes back unchanged.
    return QCoreApplication::translate("Dialog", text);
}

// The one rich-text form of the dialog's boxes and tool tip: an HTML 4.0 document with the body in
// SimSun 9 pt, white space kept, and a single paragraph without margins or indent.
QString rich_paragraph(const QString& inner)
{
    // The inner text is joined in without escaping, so markup in it, such as the tool tip's bold
    // span, is kept as markup.
    return QStringLiteral(
               "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
               "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\n"
               "p, li { white-space: pre-wrap; }\n"
               "</style></head><body style=\" font-family:'SimSun'; font-size:9pt; font-weight:400; "
               "font-style:normal;\">\n"
               "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; "
               "-qt-block-indent:0; text-indent:0px;\">") +
           inner + QStringLiteral("</p></body></html>");
}

} // namespace

void Ui_Dialog::setupUi(QDialog* Dialog)
{
    // A name the caller has already given the dialog is kept.
    if (Dialog->objectName().isEmpty())
        Dialog->setObjectName(QStringLiteral("Dialog"));
    Dialog->resize(612, 605);

    gridLayout = new QGridLayout(Dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    label = new QLabel(Dialog);
    label->setObjectName(QStringLiteral("label"));
    label->setMinimumSize(QSize(0, 0));
    // With scaled contents the pixmap is drawn at the label's size, at most 60 by 60 pixels; a
    // missing icon.png gives a null pixmap and an empty label.
    label->setMaximumSize(QSize(60, 60));
    label->setPixmap(QPixmap(QStringLiteral("icon.png")));
    label->setScaledContents(true);
    horizontalLayout_2->addWidget(label);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    label_4 = new QLabel(Dialog);
    label_4->setObjectName(QStringLiteral("label_4"));
    verticalLayout_2->addWidget(label_4);
    label_3 = new QLabel(Dialog);
    label_3->setObjectName(QStringLiteral("label_3"));
    verticalLayout_2->addWidget(label_3);
    label_2 = new QLabel(Dialog);
    label_2->setObjectName(QStringLiteral("label_2"));
    verticalLayout_2->addWidget(label_2);
    horizontalLayout_2->addLayout(verticalLayout_2);
    verticalLayout->addLayout(horizontalLayout_2);

    // Its vertical policy is Minimum, so in this column it keeps a gap of at least 17 pixels below
    // the header row.
    verticalSpacer = new QSpacerItem(37, 17, QSizePolicy::Expanding, QSizePolicy::Minimum);
    verticalLayout->addItem(verticalSpacer);

    label_5 = new QLabel(Dialog);
    label_5->setObjectName(QStringLiteral("label_5"));
    label_5->setWordWrap(true);
    verticalLayout->addWidget(label_5);

    textBrowser = new QTextBrowser(Dialog);
    textBrowser->setObjectName(QStringLiteral("textBrowser"));
    textBrowser->setEnabled(true);
    verticalLayout->addWidget(textBrowser);

    textBrowser_2 = new QTextBrowser(Dialog);
    textBrowser_2->setObjectName(QStringLiteral("textBrowser_2"));
    textBrowser_2->setEnabled(true);
    // Capped at 100 pixels tall, so extra height goes to the first browser; longer text scrolls.
    textBrowser_2->setMaximumSize(QSize(QWIDGETSIZE_MAX, 100));
    verticalLayout->addWidget(textBrowser_2);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    // The expanding spacer takes the free width and pushes the button box to the right edge.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    buttonBox = new QDialogButtonBox(Dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    QSizePolicy buttonPolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    buttonPolicy.setHorizontalStretch(0);
    buttonPolicy.setVerticalStretch(0);
    // The box's own height-for-width flag is kept; only the stretch and the horizontal and
    // vertical policies change.
    buttonPolicy.setHeightForWidth(buttonBox->sizePolicy().hasHeightForWidth());
    buttonBox->setSizePolicy(buttonPolicy);
    buttonBox->setOrientation(Qt::Horizontal);
    // Close has the reject role, so clicking it emits rejected and closes the dialog through
    // reject.
    buttonBox->setStandardButtons(QDialogButtonBox::Close);
    horizontalLayout->addWidget(buttonBox);
    verticalLayout->addLayout(horizontalLayout);

    gridLayout->addLayout(verticalLayout, 0, 0, 1, 1);

    retranslateUi(Dialog);

    // No button in this box has the accept role, so only the rejected connection fires here.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, Dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, Dialog, &QDialog::reject);
}

void Ui_Dialog::retranslateUi(QDialog* Dialog)
{
    Dialog->setWindowTitle(tr_about("About"));
    label_4->setText(tr_about("Copyright \xc2\xa9 {}. All rights reserved."));
    label_3->setText(tr_about("Version: {}"));
    label_2->setText(tr_about("Product: Sornex"));
    label_5->setText(tr_about("Thanks to the following people for their contribution in improving this product:"));
    // The whole list is one paragraph; pre-wrap keeps its spaces, and the browser wraps it to its
    // width.
    textBrowser->setHtml(rich_paragraph(
        tr_about("Alma Reyes, Bruno Keller, Chen Wei, Dana Okafor, Emil Novak, Farah Haddad, Greta Lindqvist, "
                 "Hugo Ferreira, Ines Moreau, Jonas Brandt")));
    textBrowser_2->setHtml(rich_paragraph(
        tr_about("Warning: this program is protected by copyright law and international treaties. It must not be "
                 "changed, decompiled or reverse-engineered without the written authorisation of its owner; doing "
                 "so may result in civil and criminal proceedings.")));
    // The tool tip shows as rich text, so the span renders the dialog's name in bold.
    buttonBox->setToolTip(rich_paragraph(tr_about("Close the <span style=\" font-weight:600;\">About</span> dialog")));
}

} // namespace about
