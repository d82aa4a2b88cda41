#pragma once
// Workbooks read back by an independent reader: python3-xlrd for the content, plus checks of the
// compound file and of the BIFF8 bookkeeping records that xlrd skips (tests/support/xlsreadback.py).

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

namespace sornex_test {

struct XlsSheet
{
    QString name;
    QJsonArray rows; // one array per row: a string for a text cell, null for an empty one
};

struct XlsReadback
{
    QString failure;       // why the file could not be read at all; empty on success
    QStringList problems;  // inconsistencies found in a file that could be read
    QJsonObject container; // fat_sectors, difat_sectors, sectors, mini_stream, stream_size, file_size
    QVector<XlsSheet> sheets;

    bool ok() const { return failure.isEmpty() && problems.isEmpty(); }
    QString report() const { return failure.isEmpty() ? problems.join(QStringLiteral("; ")) : failure; }
};

// containerOnly: check the compound file alone, leaving sheets empty (faster for big files).
XlsReadback readXls(const QString& path, bool containerOnly = false);

// Compares what was read with the expected sheets (objects with "name" and "rows"); describes
// the first difference, or returns an empty text when they are equal.
QString sheetsDiffer(const XlsReadback& read, const QJsonArray& expected);

// A row of text cells as the reader reports it.
QJsonArray textRow(const QStringList& cells);

} // namespace sornex_test
