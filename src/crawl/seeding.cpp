#include "crawl/seeding.h"

#include <QUrl>

#include "crawl/isurl.h"
#include "utils/text/jsoncodec.h"

namespace {
bool strippable(QChar c)
{
    return c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('"') || c == QLatin1Char(' ');
}

void add_seed(rapidjson::Document& list, const QString& url, const QString& kwd)
{
    auto& alloc = list.GetAllocator();
    const QByteArray u = url.toUtf8();
    const QByteArray k = kwd.toUtf8();
    list.PushBack(queue_record(std::string_view(u.constData(), static_cast<std::size_t>(u.size())),
                               std::string_view(k.constData(), static_cast<std::size_t>(k.size())), 1, alloc),
                  alloc);
}
} // namespace

rapidjson::Value queue_record(std::string_view url, std::string_view source_kwd, int64_t depth,
                              rapidjson::Document::AllocatorType& alloc)
{
    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember("url", sornex::json::string_value(url, alloc), alloc);
    entry.AddMember("source_kwd", sornex::json::string_value(source_kwd, alloc), alloc);
    entry.AddMember("depth", rapidjson::Value(depth), alloc);
    return entry;
}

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

rapidjson::Document make_seeds(const QString& keywords, const QString& search_engines)
{
    rapidjson::Document seeds(rapidjson::kArrayType);
    const QStringList templates = line_list(search_engines);
    for (const QString& line : line_list(keywords)) {
        if (crawl::is_url(line.toStdString())) {
            add_seed(seeds, line, QString());
            continue;
        }
        const QString encoded = percent_encode_keyword(line);
        for (const QString& tmpl : templates) {
            QString url = tmpl.toLower();
            url.replace(QLatin1String("{keyword}"), encoded);
            add_seed(seeds, url, line);
        }
    }
    return seeds;
}
