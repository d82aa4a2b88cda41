#pragma once
// Character encodings of web pages as browsers read them: the Encoding Standard's labels and
// decoders, and the HTML standard's choice of a page's encoding (byte-order mark, the charset of
// the Content-Type header, the <meta> prescan). Every page decodes: bytes that mean nothing in
// their encoding become U+FFFD. Used by the web fetcher (net/webfetch) for the harvester's web
// tasks; the desktop program's fetcher keeps requiring UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sornex::text {

// The encodings of the Encoding Standard, each with its decoder.
enum class Encoding
{
    Utf8,
    Ibm866,
    Iso8859_2,
    Iso8859_3,
    Iso8859_4,
    Iso8859_5,
    Iso8859_6,
    Iso8859_7,
    Iso8859_8,
    Iso8859_8I,
    Iso8859_10,
    Iso8859_13,
    Iso8859_14,
    Iso8859_15,
    Iso8859_16,
    Koi8R,
    Koi8U,
    Macintosh,
    Windows874,
    Windows1250,
    Windows1251,
    Windows1252,
    Windows1253,
    Windows1254,
    Windows1255,
    Windows1256,
    Windows1257,
    Windows1258,
    XMacCyrillic,
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    Replacement,
    Utf16Be,
    Utf16Le,
    XUserDefined,
};

// The encoding's name as the standard writes it: "UTF-8", "windows-1252", "Shift_JIS", ...
std::string_view encoding_name(Encoding encoding);

// The encoding a label names ("latin1", " UTF8 ", "x-sjis", ...): leading and trailing ASCII white
// space is ignored and letters are compared without case. Nothing for a label the standard does
// not know. Note that "iso-8859-1", "latin1" and "us-ascii" name windows-1252, and that a few
// labels of encodings browsers refuse to decode (ISO-2022-KR, HZ, ...) name the replacement one.
std::optional<Encoding> encoding_for_label(std::string_view label);

// The encoding of a UTF-8, UTF-16LE or UTF-16BE byte-order mark at the start of bytes, and the
// mark's length in *length (0 when there is none).
std::optional<Encoding> bom_encoding(std::string_view bytes, std::size_t* length = nullptr);

// The encoding that the charset parameter of a Content-Type value names, when it is a known label
// ("text/html; charset=ISO-8859-1" gives windows-1252).
std::optional<Encoding> content_type_charset(std::string_view content_type);

// The HTML standard's prescan of the first 1024 bytes of a page: a <meta charset> or a <meta
// http-equiv="Content-Type" content="...charset=..."> outside comments (a UTF-16 label there means
// UTF-8, x-user-defined means windows-1252), else an XML declaration's encoding at the very start.
std::optional<Encoding> prescan_meta_charset(std::string_view bytes);

// Decodes bytes in an encoding to valid UTF-8, as the standard's decoder does: every byte
// sequence that the encoding does not define becomes U+FFFD. A leading byte-order mark of the
// encoding itself (UTF-8, UTF-16LE, UTF-16BE) is dropped.
std::string decode_to_utf8(std::string_view bytes, Encoding encoding);

// The encoding that writes the query of an address found in a page of this encoding: UTF-8 for
// the UTF-16 encodings and the replacement one, the encoding itself otherwise.
Encoding output_encoding(Encoding encoding);

// Appends the bytes of one code point in an encoding as its encoder writes them (ISO-2022-JP:
// each character outside ASCII in its own escape sequences); false, with nothing appended, when
// the encoding has no bytes for it.
bool encode_code_point(Encoding encoding, char32_t code_point, std::string& out);

// Where a page's encoding came from.
enum class EncodingSource
{
    ByteOrderMark,
    ContentType,
    MetaPrescan,
    Default,
};

struct PageEncoding
{
    Encoding encoding = Encoding::Utf8;
    EncodingSource source = EncodingSource::Default;
};

// A page's encoding in the order browsers use: a byte-order mark wins (a page whose header and
// mark disagree reads as its author saved it), then the Content-Type's charset when it is a known
// label, then for HTML (text/html, or no Content-Type at all) the meta prescan, else UTF-8.
PageEncoding sniff_page_encoding(std::string_view bytes, std::string_view content_type);

struct DecodedPage
{
    std::string text; // valid UTF-8, without the byte-order mark
    PageEncoding encoding;
};

// sniff_page_encoding, then decode_to_utf8.
DecodedPage decode_page(std::string_view bytes, std::string_view content_type);

} // namespace sornex::text
