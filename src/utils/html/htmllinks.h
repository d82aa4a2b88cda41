#pragma once
// The links of an HTML page as a browser reads them, for the harvester's web task: find_links
// gives the raw values with the page's <base href>, page_links the absolute http(s) addresses
// that the crawl follows.
//
// A scanner that follows the HTML standard's tokenizer wherever it decides what is markup: tag
// and attribute names in any case, quoted and unquoted values, the first of a repeated attribute,
// character references decoded as in an attribute, comments, and the elements whose content is
// text (script data with its escaped states; the RAWTEXT and RCDATA elements; plaintext). What
// needs the tree builder is not modelled: foreign content (svg, math), template contents, tags
// that the tree builder would ignore. <noscript> content is markup, as with scripting off.
// tests/support/webmodel.py is the independent reference that the tests compare with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sornex::html {

enum class LinkKind
{
    A,      // href of <a>
    Area,   // href of <area>
    Frame,  // src of <frame>
    IFrame, // src of <iframe>
    Refresh // the address of <meta http-equiv="refresh" content="5; url=...">
};

// "a", "area", "frame", "iframe", "refresh".
const char* kind_name(LinkKind kind);

struct RawLink
{
    LinkKind kind;
    std::string value; // character references decoded, otherwise as written
};

struct FoundLinks
{
    // The href of the first <base> that has one, raw: the page's frozen base URL before
    // resolution.
    std::optional<std::string> base;
    std::vector<RawLink> links; // in document order
};

// The links of a page of UTF-8 text. Bytes that are not UTF-8 become U+FFFD inside the values,
// as a browser's decoder makes them. Only the first refresh that parses counts, as in a browser;
// its address is reported whether or not it is a valid one.
FoundLinks find_links(std::string_view utf8_html);

// The links a crawl of the page follows: find_links resolved against the page's base (its
// <base href> resolved against page_url, or page_url itself when there is none, when it does not
// resolve, or when it is a data: or javascript: address; with a base of another scheme only
// absolute links resolve), as sornex::net::resolve makes them: http(s) only, in normal form,
// each once, in order of first occurrence. encoding: the label of the encoding the page was
// decoded from, which writes the queries of its links (see net::Base).
std::vector<std::string> page_links(std::string_view utf8_html, std::string_view page_url,
                                    std::string_view encoding = "UTF-8");

} // namespace sornex::html
