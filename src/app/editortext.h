#pragma once
// The text of a plain-text editor as its user sees it, read wherever an editor's text is stored or
// handed to a task.

class QPlainTextEdit;
class QString;

// Character for character, except that every visible line break is a line feed.
QString editor_text(const QPlainTextEdit* edit);
