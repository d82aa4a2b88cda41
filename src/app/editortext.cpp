#include "app/editortext.h"

#include <QPlainTextEdit>
#include <QString>
#include <QTextDocument>

QString editor_text(const QPlainTextEdit* edit)
{
    // toPlainText() would also turn non-breaking spaces into plain ones, which changes a pattern,
    // a wildcard or a keyword that holds one. A document has two line breaks: the one between
    // blocks (Enter) and the line separator (Shift+Enter). The user sees both as a new line, and
    // the line lists split only at line feeds, so both become one.
    QString text = edit->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}
