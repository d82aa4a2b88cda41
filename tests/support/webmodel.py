"""The reference model of a page's links, written independently of the C++ code with Python's
standard library: html.parser finds the tags, urllib.parse joins and splits the addresses.

It answers what sornex::html::find_links / page_links and sornex::net::resolve / normalise /
host_of / same_site should give, for the tests of those modules and for the end-to-end tests
that predict which pages a crawl fetches.

Usage (/usr/bin/python3, nothing outside the standard library):
    webmodel.py links FILE PAGE_URL     the page's links, one a line (page_links)
    webmodel.py raw FILE                {"base": ..., "links": [[kind, value], ...]} as JSON
    webmodel.py corpus FOLDER SITE_URL  every *.html below FOLDER as the page SITE_URL + its
                                        relative path: {path: {"base", "links", "resolved"}}
    webmodel.py batch                   requests on standard input, answers on standard output,
                                        both JSON lists (see answer())

Where html.parser and urljoin differ from the HTML standard's tokenizer and RFC 3986, the model
is adjusted (each place says why):
  - html.parser treats only script and style as raw text: textarea, title, xmp, noembed,
    noframes and iframe are added, plaintext ends all markup, and a raw-text element written as
    "<script/>" still starts raw text (html.parser takes it for an empty element);
  - script data follows the tokenizer's escaped states ("<!--" inside a script, and a
    "<script" inside those, keep a "</script>" from closing it);
  - comments end at "-->" or "--!>" ("<!-->" and "<!--->" are whole comments), not at
    html.parser's "--" + spaces + ">";
  - "<![CDATA[" is a bogus comment that ends at the first ">" (HTML content; svg and math
    content, where it is a CDATA section, is not modelled by either side);
  - character references in attribute values are decoded by the attribute rules (html.unescape
    applies the rules of text and drops control characters); the raw values are read with
    html.parser's own attribute pattern from the start tag's text;
  - a quoted value without its closing quote runs to the end of the input, where the tokenizer
    drops the tag and nothing follows; html.parser reads the quote as a name and goes on;
  - the input stream is preprocessed first (CR LF and CR to LF, NUL to U+FFFD);
  - urljoin still splits RFC 1808 parameters off the last segment and loses an empty one (a
    final ";"): the model joins without them;
  - urljoin drops empty segments when it merges a relative path with the base's path and keeps
    the base's query for a reference "?": the model merges relative paths itself and takes a
    query that the reference defines, even an empty one;
  - urljoin leaves dot segments of an absolute reference alone: normalise removes them;
  - urljoin reads "//" (an empty authority) as no authority: a reference with an authority is
    completed with the base's scheme alone, as RFC 3986 5.2.2 says;
  - urljoin reads a merged path that begins with "//" as an authority, and lets ".." climb over
    the root when empty segments follow: a path with an empty segment is resolved by the model's
    own remove_dot_segments.
Of the tree builder's decisions (tests/support/treelinks.py asks html5lib's for all of them), the
model takes those that decide which links load, each by its plainest reading:
  - nothing inside <template> counts (links, base, refresh): its contents are inert;
  - an <iframe> with a srcdoc attribute does not load its src;
  - a <frame> loads only inside a <frameset> that comes before any text and any start tag other
    than html, head and the elements of a head (a frameset document), and then nothing of a
    body counts. The tree builder also accepts a <frameset> after body elements that leave its
    frameset-ok flag alone (<div>, <a>, ...): such pages are compared with treelinks.py only.
Not modelled (treelinks.py only): foreign content, elements that the tree builder ignores (a tag
inside <select>, ...).
Host names outside ASCII go through Python's "idna" codec (IDNA 2003), the C++ code through
libidn2 (UTS 46, non-transitional): only names on which both agree are compared.
"""

import html.entities
import html.parser
import ipaddress
import json
import os
import re
import sys
import urllib.parse
from urllib.parse import urljoin, urlsplit

# ---------------------------------------------------------------------------------------------
# The page: links and base.

RAW_TEXT = ("script", "style", "textarea", "title", "xmp", "noembed", "noframes", "iframe")
LINK_ATTRIBUTE = {"a": "href", "area": "href", "frame": "src", "iframe": "src"}
# The start tags that may come before a frameset document's <frameset>.
HEAD_TAGS = ("html", "head", "base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style",
             "template", "title", "noscript")
WHITESPACE = "\t\n\f\r "
_COMMENT_END = re.compile(r"--!?>")
_SCRIPT_END_TAG = re.compile(r"</script(?=[\t\n\f\r />])", re.I | re.A)
_NAMED = html.entities.html5  # the standard's table: "amp;" and the legacy "amp"


def ascii_lower(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def _numeric_reference(n):
    """The character of a numeric reference, by the tokenizer's "numeric character reference end"."""
    if n == 0 or n > 0x10FFFF or 0xD800 <= n <= 0xDFFF:
        return "\ufffd"
    if 0x80 <= n <= 0x9F:
        # The standard's replacements are windows-1252's characters for those bytes; the five
        # bytes that code page leaves undefined stay as they are.
        try:
            return bytes([n]).decode("cp1252")
        except UnicodeDecodeError:
            return chr(n)
    return chr(n)


def decode_attribute(raw):
    """An attribute value with its character references decoded as the tokenizer does in an
    attribute (a legacy name without ";" stays as written before "=" or a letter or digit)."""
    out = []
    i, n = 0, len(raw)
    while i < n:
        c = raw[i]
        if c != "&":
            out.append(c)
            i += 1
            continue
        if raw.startswith("#", i + 1):
            hexa = raw[i + 2:i + 3] in ("x", "X")
            start = i + 3 if hexa else i + 2
            digits = re.match(r"[0-9a-fA-F]*" if hexa else r"[0-9]*", raw[start:]).group()
            if not digits:
                out.append(raw[i:start])
                i = start
                continue
            end = start + len(digits)
            if raw.startswith(";", end):
                end += 1
            out.append(_numeric_reference(min(int(digits, 16 if hexa else 10), 0x110000)))
            i = end
            continue
        word = re.match(r"[0-9A-Za-z]*", raw[i + 1:]).group()
        if word and raw.startswith(";", i + 1 + len(word)) and word + ";" in _NAMED:
            out.append(_NAMED[word + ";"])
            i += 2 + len(word)
            continue
        # The longest legacy name (one without ";") that the word begins with.
        length = next((k for k in range(len(word), 0, -1) if word[:k] in _NAMED), 0)
        after = raw[i + 1 + length:i + 2 + length]
        if length and after != "=" and not (after.isascii() and after.isalnum()):
            out.append(_NAMED[word[:length]])
            i += 1 + length
            continue
        out.append("&")
        i += 1
    return "".join(out)


def _script_end(text, i):
    """Where the "</script" that ends the script data starting at i is, or -1. The tokenizer's
    script data states: "<!--" enters the escaped state, "<script" there the double-escaped one,
    in which "</script" only returns to the escaped state; "-->" leaves both."""
    n = len(text)
    state = "data"
    while i < n:
        c = text[i]
        if state == "data":
            if text.startswith("<!--", i):
                state, i = "escaped--", i + 4
            elif _SCRIPT_END_TAG.match(text, i):
                return i
            else:
                i += 1
        elif state in ("escaped", "escaped-", "escaped--"):
            if c == "-":
                state = "escaped-" if state == "escaped" else "escaped--"
                i += 1
            elif c == ">" and state == "escaped--":
                state, i = "data", i + 1
            elif c == "<":
                if _SCRIPT_END_TAG.match(text, i):
                    return i
                m = re.compile(r"<([A-Za-z]+)").match(text, i)
                if m:
                    state, i = "escaped", m.end()
                    if ascii_lower(m.group(1)) == "script" and text[i:i + 1] and text[i] in WHITESPACE + "/>":
                        state, i = "double", i + 1
                elif text.startswith("</", i):
                    state, i = "escaped", i + 2
                else:
                    state, i = "escaped", i + 1
            else:
                state, i = "escaped", i + 1
        else:  # double-escaped
            if c == "-":
                state = "double-" if state == "double" else "double--"
                i += 1
            elif c == ">" and state == "double--":
                state, i = "data", i + 1
            elif c == "<":
                m = re.compile(r"</([A-Za-z]+)").match(text, i)
                if m:
                    state, i = "double", m.end()
                    if ascii_lower(m.group(1)) == "script" and text[i:i + 1] and text[i] in WHITESPACE + "/>":
                        state, i = "escaped", i + 1
                else:
                    state, i = "double", i + 1
            else:
                state, i = "double", i + 1
    return -1


class _ScriptEnd:
    """Stands in for html.parser's pattern of the end of raw text while in a script."""

    def search(self, text, pos):
        end = _script_end(text, pos)
        return _SCRIPT_END_TAG.match(text, end) if end >= 0 else None


def parse_refresh(content):
    """The HTML standard's "shared declarative refresh steps" on a content value: None when they
    fail, otherwise (seconds, url), url None when the value names none."""
    s, i, n = content, 0, len(content)

    def skip_space(i):
        while i < n and s[i] in WHITESPACE:
            i += 1
        return i

    i = skip_space(i)
    digits = re.match(r"[0-9]*", s[i:]).group()
    if not digits and not s.startswith(".", i):
        return None
    seconds = int(digits) if digits else 0
    i += len(re.match(r"[0-9.]*", s[i:]).group())
    if i < n:
        if s[i] not in ";," + WHITESPACE:
            return None
        i = skip_space(i)
        if i < n and s[i] in ";,":
            i += 1
        i = skip_space(i)
    if i >= n:
        return (seconds, None)
    url = s[i:]
    if s[i] in "uU":
        if not (s[i + 1:i + 2] in ("r", "R") and s[i + 2:i + 3] in ("l", "L")):
            return (seconds, url)
        i = skip_space(i + 3)
        if not s.startswith("=", i):
            return (seconds, url)
        i = skip_space(i + 1)
    quote = s[i] if i < n and s[i] in "'\"" else ""
    url = s[i + len(quote):]
    if quote and quote in url:
        url = url[:url.index(quote)]
    return (seconds, url)


class LinkParser(html.parser.HTMLParser):
    CDATA_CONTENT_ELEMENTS = RAW_TEXT

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.base = None
        self.links = []  # (kind, raw value)
        self.refreshed = False
        self.stopped = False
        self.templates = 0  # open <template> elements
        self.framesets = 0  # open <frameset> elements
        self.body = False  # text or a body's start tag came: no frameset document any more
        self.frameset_document = False

    @staticmethod
    def _attributes(text):
        """The attributes of a tag's text, the first of each name, values decoded by
        decode_attribute; None when a quoted value has no closing quote (html.parser then reads
        the quote as the start of a name, where the tokenizer reaches the end of the input inside
        the tag and drops it)."""
        k = html.parser.tagfind_tolerant.match(text, 1 + text.startswith("</")).end()
        attributes = {}
        while k < len(text):
            m = html.parser.attrfind_tolerant.match(text, k)
            if not m:
                break
            name, rest, value = m.group(1, 2, 3)
            if rest and value[:1] in ("'", '"'):
                value = value[1:-1]
            else:
                after = text[m.end(1):].lstrip(WHITESPACE)
                if after.startswith("=") and after[1:].lstrip(WHITESPACE)[:1] in ("'", '"'):
                    return None
                value = value or ""
            attributes.setdefault(ascii_lower(name), decode_attribute(value))
            k = m.end()
        return attributes

    def handle_starttag(self, tag, attrs):
        if self.stopped:
            return
        if tag == "plaintext":
            self.stopped = True
            return
        attributes = self._attributes(self.get_starttag_text())
        if attributes is None:
            self.stopped = True
            return
        if tag == "template":
            self.templates += not self.frameset_document
            return
        if tag == "frameset" and not self.templates:
            if self.framesets or not (self.body or self.frameset_document):
                self.frameset_document = True
                self.framesets += 1
            return
        if tag not in HEAD_TAGS:
            self.body = True
        if self.templates:
            return
        if tag in LINK_ATTRIBUTE:
            loaded = {"frame": self.framesets > 0, "iframe": not self.frameset_document and "srcdoc" not in attributes}
            if LINK_ATTRIBUTE[tag] in attributes and loaded.get(tag, not self.frameset_document):
                self.links.append((tag, attributes[LINK_ATTRIBUTE[tag]]))
        elif tag == "base":
            if self.base is None and "href" in attributes:
                self.base = attributes["href"]
        elif tag == "meta" and not self.refreshed and ascii_lower(attributes.get("http-equiv", "")) == "refresh":
            # Only the first refresh that the steps accept counts, as in a browser.
            content = attributes.get("content", "")
            parsed = parse_refresh(content) if content else None
            if parsed is not None:
                self.refreshed = True
                if parsed[1] is not None:
                    self.links.append(("refresh", parsed[1]))

    def handle_endtag(self, tag):
        if tag == "template" and self.templates:
            self.templates -= 1
        elif tag == "frameset" and self.framesets:
            self.framesets -= 1

    def handle_data(self, data):
        if data.strip(WHITESPACE + "\0") and not self.cdata_elem:
            self.body = True

    def parse_endtag(self, i):
        k = super().parse_endtag(i)
        if k > 0 and html.parser.endtagopen.match(self.rawdata, i):
            if self._attributes(self.rawdata[i:k]) is None:
                self.stopped = True
        return k

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag in RAW_TEXT:
            self.set_cdata_mode(tag)

    def set_cdata_mode(self, elem):
        super().set_cdata_mode(elem)
        if self.cdata_elem == "script":
            self.interesting = _ScriptEnd()

    def parse_comment(self, i, report=1):
        rawdata = self.rawdata
        j = i + 4
        if rawdata.startswith(">", j):
            return j + 1
        if rawdata.startswith("->", j):
            return j + 2
        m = _COMMENT_END.search(rawdata, j)
        return m.end() if m else -1

    def parse_html_declaration(self, i):
        if self.rawdata.startswith("<![CDATA[", i):
            return self.parse_bogus_comment(i)
        return super().parse_html_declaration(i)


def find_links(text):
    """{"base": raw base href or None, "links": [(kind, raw value), ...]} of a page's text."""
    text = text.replace("\r\n", "\n").replace("\r", "\n").replace("\0", "\ufffd")
    parser = LinkParser()
    parser.feed(text)
    parser.close()
    return {"base": parser.base, "links": parser.links}


# ---------------------------------------------------------------------------------------------
# Addresses.

NOT_IN_URL = set(' "<>`{}|^\\')
# The URL Standard's percent-encode sets of a path and of a special query (browsers keep '|' in a
# path and '`{}|^' in a query, and encode "'" in a query).
NOT_IN_PATH = set(' "<>`{}^')
NOT_IN_QUERY = set(' "<>\'')
SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:")


def _preprocess(s):
    """What browsers do to an address before parsing it."""
    s = s.strip("".join(chr(c) for c in range(0x21)))
    return s.replace("\t", "").replace("\n", "").replace("\r", "")


def _encode(s, also="", chars=NOT_IN_URL):
    return "".join("".join("%%%02X" % b for b in c.encode("utf-8"))
                   if c in chars or c in also or ord(c) <= 0x20 or ord(c) >= 0x7F else c for c in s)


def _slashes(s):
    """Backslashes before the query read as slashes, as browsers read an http(s) address."""
    head, mark, tail = s.partition("?")
    return head.replace("\\", "/") + mark + tail


def remove_dot_segments(path):
    """RFC 3986 section 5.2.4, segment by segment."""
    out = []
    segments = path.split("/")
    for k, seg in enumerate(segments):
        last = k == len(segments) - 1
        if seg == ".":
            if last:
                out.append("")
        elif seg == "..":
            if len(out) > 1:
                out.pop()
            if last:
                out.append("")
        else:
            out.append(seg)
    return "/".join(out)


def _host(host):
    """The host in normal form, or None when it is malformed."""
    if host.startswith("["):
        inner = host[1:-1]
        if not host.endswith("]") or "%" in inner or not inner or inner[0] in "vV":
            return None
        try:
            return "[" + ipaddress.IPv6Address(inner).compressed + "]"
        except ValueError:
            return None
    if not host.isascii():
        try:
            host = host.encode("idna").decode("ascii")
        except UnicodeError:
            return None
    host = ascii_lower(host)
    name = host[:-1] if host.endswith(".") else host
    labels = name.split(".")
    if not name or len(name) > 253 or any(not re.fullmatch(r"[a-z0-9_-]{1,63}", label) for label in labels):
        return None
    if re.fullmatch(r"[0-9]+|0x[0-9a-f]*", labels[-1]):
        if host != name or len(labels) != 4 or any(not re.fullmatch(r"0|[1-9][0-9]{0,2}", label) or int(label) > 255
                                                   for label in labels):
            return None
    return host


def normalise(url):
    """An absolute http(s) address in the harvester's normal form, or None."""
    url = _preprocess(url)
    if re.match(r"(?i)https?:", url):
        url = _slashes(url)
    try:
        parts = urlsplit(url)
    except ValueError:
        return None
    if parts.scheme not in ("http", "https"):
        return None
    head = url.split("#", 1)[0]
    if not re.match(r"[A-Za-z]+://", head):
        return None  # no authority
    userinfo, at, hostport = parts.netloc.rpartition("@")
    if hostport.startswith("["):
        close = hostport.find("]")
        host, rest = hostport[:close + 1], hostport[close + 1:]
        if close < 0 or (rest and not rest.startswith(":")):
            return None
        port = rest[1:] if rest else None
    else:
        host, colon, port = hostport.partition(":")
        port = port if colon else None
    host = _host(host)
    if host is None:
        return None
    authority = host
    if port:
        if not re.fullmatch(r"[0-9]+", port) or int(port) > 65535:
            return None
        if int(port) != {"http": 80, "https": 443}[parts.scheme]:
            authority += ":%d" % int(port)
    if at:
        if "[" in userinfo or "]" in userinfo:
            return None  # urlsplit refuses some of these; refused alike
        user, colon, password = userinfo.partition(":")
        credentials = _encode(user, "@") + (":" + _encode(password, "@") if password else "")
        if credentials:
            authority = credentials + "@" + authority
    path = remove_dot_segments(parts.path) if parts.path else "/"
    query = "?" + _encode(parts.query, chars=NOT_IN_QUERY) if "?" in head else ""
    return parts.scheme + "://" + authority + _encode(path, chars=NOT_IN_PATH) + query


def _urljoin(base, reference):
    """urljoin, without the parameters of RFC 1808: it splits them off the last segment and
    drops an empty one (a final ";"), which RFC 3986 does not know."""
    saved = list(urllib.parse.uses_params)
    urllib.parse.uses_params[:] = [s for s in saved if s not in ("http", "https")]
    try:
        return urljoin(base, reference)
    finally:
        urllib.parse.uses_params[:] = saved


def resolve(base, reference):
    """The reference resolved against base (RFC 3986 section 5) in normal form, or None."""
    base = normalise(base) if base else None
    ref = _preprocess(reference)
    m = SCHEME.match(ref)
    if base is not None and (not m or ascii_lower(m.group()[:-1]) in ("http", "https")):
        ref = _slashes(ref)
    scheme = ascii_lower(m.group()[:-1]) if m else ""
    if base is None:
        return normalise(ref) if scheme else None
    bparts = urlsplit(base)
    rest = ref
    if scheme == bparts.scheme and not ref[m.end():].startswith("//"):
        rest = ref[m.end():]  # "http:g" against an http base: relative (RFC 3986 5.2.2, not strict)
    elif scheme:
        return normalise(ref)
    if rest.startswith("//"):
        return normalise(bparts.scheme + ":" + rest)  # urljoin takes an empty authority for none
    path = re.match(r"[^?#]*", rest).group()
    if path and not rest.startswith("/"):
        rest = bparts.path[:bparts.path.rfind("/") + 1] + rest  # merged here: see the top
        path = re.match(r"[^?#]*", rest).group()
    if "//" in path:  # see the top
        return normalise(bparts.scheme + "://" + bparts.netloc + remove_dot_segments(path) + rest[len(path):])
    try:
        joined = _urljoin(base, rest)
    except ValueError:  # urlsplit's checks of the authority ("Invalid IPv6 URL", ...)
        return None
    head = rest.split("#", 1)[0]
    if "?" in head:
        joined = joined.split("#", 1)[0].split("?", 1)[0] + "?" + head.split("?", 1)[1]
    return normalise(joined)


def host_of(url):
    n = normalise(url)
    if n is None:
        return ""
    return re.sub(r":[0-9]+$", "", urlsplit(n).netloc.rpartition("@")[2])


def same_site(host, site):
    host, site = ascii_lower(host), ascii_lower(site)
    host = host[:-1] if host.endswith(".") else host
    site = site[:-1] if site.endswith(".") else site
    if not host or not site:
        return False
    if host == site:
        return True
    is_ip = lambda h: h.startswith("[") or re.fullmatch(r"[0-9.]+", h)
    return not is_ip(host) and not is_ip(site) and host.endswith("." + site)


def base_of(found, page_url):
    """The address relative links of a page are resolved against: the frozen base URL."""
    page = normalise(page_url)
    href = found["base"]
    if href is None:
        return page
    resolved = resolve(page or "", href)
    if resolved is not None:
        return resolved
    m = SCHEME.match(_preprocess(href))
    scheme = ascii_lower(m.group()[:-1]) if m else ""
    if scheme and scheme not in ("http", "https", "data", "javascript"):
        return None  # a base of another scheme: only absolute links stay
    return page


def page_links(html_text, page_url):
    """The page's links as the harvester follows them: resolved against the base, http(s) only,
    in normal form, each once, in order of first occurrence."""
    found = find_links(html_text)
    base = base_of(found, page_url)
    out, seen = [], set()
    for _kind, value in found["links"]:
        link = resolve(base or "", value)
        if link is not None and link not in seen:
            seen.add(link)
            out.append(link)
    return out


# ---------------------------------------------------------------------------------------------
# Command line.

def read_page(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def answer(request):
    """One request of batch mode: {"op": "find_links", "html"} | {"op": "page_links", "html",
    "page"} | {"op": "resolve", "base", "ref"} | {"op": "normalise", "url"} | {"op": "host_of",
    "url"} | {"op": "same_site", "host", "site"}."""
    op = request["op"]
    if op == "find_links":
        found = find_links(request["html"])
        return {"base": found["base"], "links": [list(link) for link in found["links"]]}
    if op == "page_links":
        return page_links(request["html"], request["page"])
    if op == "resolve":
        return resolve(request["base"], request["ref"])
    if op == "normalise":
        return normalise(request["url"])
    if op == "host_of":
        return host_of(request["url"])
    if op == "same_site":
        return same_site(request["host"], request["site"])
    raise ValueError("unknown op " + op)


def main(argv):
    if len(argv) == 4 and argv[1] == "links":
        for link in page_links(read_page(argv[2]), argv[3]):
            print(link)
    elif len(argv) == 3 and argv[1] == "raw":
        print(json.dumps(answer({"op": "find_links", "html": read_page(argv[2])})))
    elif len(argv) == 4 and argv[1] == "corpus":
        folder, site = argv[2], argv[3].rstrip("/")
        result = {}
        for root, _dirs, files in os.walk(folder):
            for name in files:
                if name.endswith(".html"):
                    path = os.path.join(root, name)
                    rel = os.path.relpath(path, folder).replace(os.sep, "/")
                    text = read_page(path)
                    found = find_links(text)
                    result[rel] = {"base": found["base"], "links": [list(link) for link in found["links"]],
                                   "resolved": page_links(text, site + "/" + rel)}
        json.dump(result, sys.stdout)
    elif len(argv) == 2 and argv[1] == "batch":
        json.dump([answer(r) for r in json.load(sys.stdin)], sys.stdout)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
