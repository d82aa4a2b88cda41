#pragma once
// The links of an HTML page as a browser reads them, for the harvester's web task: find_links
// gives the raw values with the page's <base href>, page_links the absolute http(s) addresses
// that the crawl follows.
//
// A scanner that follows the HTML standard's tokenizer wherever it decides what is markup: tag
// and attribute names in any case, quoted and unquoted values, the first of a repeated attribute,
// character references decoded as in an attribute, comments, and the elements whose content is
// text (script data with its escaped states; the RAWTEXT and RCDATA elements; plaintext). What
// needs the tree builder is modelled where it decides which links load: <template> contents are
// inert (no links, no base, no refresh); an <iframe> with srcdoc does not load its src; a <frame>
// loads only in a frameset document, which a <frameset> start tag makes while the tree builder's
// frameset-ok flag holds (no text and none of the tags that clear the flag before it), and whose
// body links are then gone. Not modelled: foreign content (svg, math: CDATA sections, breakout
// tags), tags that the tree builder ignores elsewhere (a <frame> in a table, tags in <select>),
// and that the flag counts only once the body has begun (text inside a <template> of the head
// clears it here; a <frameset> after that head still makes a frameset document in the tree).
// <noscript> content is markup, as with scripting off. The references the tests compare with:
// tests/support/treelinks.py (html5lib's tree builder) and tests/support/webmodel.py (Python's
// html.parser, for the tokenizer and the addresses).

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

// page_links of links found by find_links or by another reader of the page.
std::vector<std::string> resolve_links(const FoundLinks& found, std::string_view page_url,
                                       std::string_view encoding = "UTF-8");

} // namespace sornex::html
