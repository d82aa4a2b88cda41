#include "crawl/seeding.h"

#include <QUrl>

#include "crawl/isurl.h"

namespace crawl {
namespace {
bool strippable(QChar c)
{
    return c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('"') || c == QLatin1Char(' ');
}

} // namespace

QStringList line_list(const QString& text)
{
    QStringList out;
    const auto pieces = text.splitRef(QLatin1Char('\n'));
    for (const QStringRef& piece : pieces) {
        int begin = 0;
        int end = piece.size();
        while (begin < end && strippable(piece.at(begin)))
            ++begin;
        while (end > begin && strippable(piece.at(end - 1)))
            --end;
        if (end > begin)
            out.append(piece.mid(begin, end - begin).toString());
    }
    return out;
}

QString percent_encode_keyword(const QString& keyword)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(keyword, QByteArrayLiteral("/~")));
}

std::vector<QueueEntry> make_seeds(const QString& keywords, const QString& search_engines)
{
    std::vector<QueueEntry> seeds;
    const QStringList templates = line_list(search_engines);
    for (const QString& line : line_list(keywords)) {
        if (is_url(line.toStdString())) {
            seeds.push_back(QueueEntry{line.toStdString(), std::string(), 1});
            continue;
        }
        const QString encoded = percent_encode_keyword(line);
        for (const QString& tmpl : templates) {
            QString url = tmpl.toLower();
            url.replace(QLatin1String("{keyword}"), encoded);
            seeds.push_back(QueueEntry{url.toStdString(), line.toStdString(), 1});
        }
    }
    return seeds;
}

} // namespace crawl
