"""The reference model of a web task's crawl, written independently of the C++ code with Python's
standard library: what `sornex-harvest --web` must request from a site and what it must find
there, predicted from the site's files on disk and a small table of how the server sends them
(tests/fixtures/websites/rules.json), never over HTTP.

A breadth-first crawl by the rules of the web task:
  - each address is fetched once; the seeds are at depth 1 and a page's links one deeper, while
    the page's depth is below the limit, so that a page's depth is its shortest link distance;
  - a redirect is followed hop by hop, every hop counts as fetched, and a hop to an address
    already fetched is not followed (the page then gives nothing); a page's links are resolved
    against its final address and its <base href> (tests/support/webmodel.py, html.parser and
    urllib.parse); its findings are stored under the address that was queued;
  - what the server sends: the redirects, Content-Type (by extension, or the table's type and
    charset), the .gz file alone where the table says gzip_only (nginx's gzip_static always), an
    index.html for a path ending in "/", 403 for a folder without one, 404 for anything missing;
  - HTML (text/html, application/xhtml+xml) gives links and findings, other text (text/*, XML,
    JSON, JavaScript) findings only, anything else is dropped after its headers and never read;
  - a page is decoded by its byte-order mark, the Content-Type's charset, the meta prescan (HTML
    only), else UTF-8, with the Encoding Standard's labels and decoders for the encodings the
    site uses (anything else stops the model rather than guess);
  - findings are the pattern's matches (the whole match, or the one group when the pattern has
    exactly one) in the decoded text, by Python's re: keep to patterns on which it and PCRE2
    agree (letters, digits, classes, no look-around, no combining marks after \\w);
  - --robots: /robots.txt is requested once per origin before the origin's first request, and an
    address it disallows for "*" (urllib.robotparser) is not requested, a redirect hop included
    (the page then counts as kept out, not as a page); --same-site: links to hosts outside the
    seeds' sites are not followed.

Usage (/usr/bin/python3):
    sitemodel.py crawl --table T.json --root DIR --origin URL... --depth N --pattern P
                       [--robots] [--same-site] SEED...
prints {"requests": [address, ...] in the order made, "pages": {address: {"depth", "outcome",
"final", "findings"}} for every queue entry taken, "findings": {text: {"depth", "pages"}} the
depth a finding is stored with and the pages it may be stored with (see Crawl.run), "dropped":
the number of pages that were not text, "kept": the number kept out by robots.txt}. The origins (scheme://host:port) are the ones the server
answers; an address of another origin is never requested.
"""

import argparse
import collections
import gzip
import html.parser
import json
import os
import re
import sys
import urllib.parse
import urllib.robotparser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webmodel  # noqa: E402

# ---------------------------------------------------------------------------------------------
# Encodings: the Encoding Standard's labels of the encodings the site uses, and its decoders.

LABELS = {
    "UTF-8": ["unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"],
    "windows-1252": ["ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                     "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                     "us-ascii", "windows-1252", "x-cp1252"],
    "Shift_JIS": ["csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"],
    "UTF-16LE": ["csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"],
    "UTF-16BE": ["unicodefffe", "utf-16be"],
}
ENCODING_OF_LABEL = {label: name for name, labels in LABELS.items() for label in labels}


def encoding_for_label(label):
    """The encoding a label names. The model knows the labels of the encodings the site uses and
    stops at any other, rather than take a label the standard knows for one it does not."""
    name = ENCODING_OF_LABEL.get(label.strip("\t\n\f\r ").lower())
    if name is None:
        raise SystemExit("sitemodel.py: the site names the encoding %r, which the model does not know" % label)
    return name


def _windows_1252(data):
    # Python's cp1252 leaves five bytes undefined, which the standard's index maps to the C1
    # control of the same number.
    return "".join(chr(b) if b < 0x80 else _cp1252_byte(b) for b in data)


def _cp1252_byte(b):
    try:
        return bytes([b]).decode("cp1252")
    except UnicodeDecodeError:
        return chr(b)


def decode(data, encoding):
    if encoding == "windows-1252":
        return _windows_1252(data)
    # Python's shift_jis agrees with the standard's Shift_JIS on JIS X 0208 (the characters the
    # site uses); it lacks the vendor rows that the standard's index adds.
    codec = {"UTF-8": "utf-8", "Shift_JIS": "shift_jis", "UTF-16LE": "utf-16-le", "UTF-16BE": "utf-16-be"}[encoding]
    return data.decode(codec, "replace")


class _MetaPrescan(html.parser.HTMLParser):
    """The charset of the first <meta> that declares one, by charset= or by http-equiv
    Content-Type with a content that names a charset."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = None

    def handle_starttag(self, tag, attrs):
        if tag != "meta" or self.found is not None:
            return
        a = {}
        for name, value in attrs:
            a.setdefault(name, value or "")
        label = None
        if "charset" in a:
            label = a["charset"]
        elif a.get("http-equiv", "").lower() == "content-type":
            m = re.search(r"charset\s*=\s*[\"']?([^\"';\s]+)", a.get("content", ""), re.I)
            label = m.group(1) if m else None
        if label is not None:
            encoding = encoding_for_label(label)
            if encoding in ("UTF-16LE", "UTF-16BE"):
                encoding = "UTF-8"
            self.found = encoding


def page_encoding(data, content_type):
    """(encoding, the bytes without a byte-order mark) by the HTML standard's order."""
    for bom, encoding in ((b"\xef\xbb\xbf", "UTF-8"), (b"\xfe\xff", "UTF-16BE"), (b"\xff\xfe", "UTF-16LE")):
        if data.startswith(bom):
            return encoding, data[len(bom):]
    m = re.search(r";\s*charset\s*=\s*\"?([^\";\s]+)", content_type, re.I)
    if m:
        return encoding_for_label(m.group(1)), data
    if essence(content_type) in ("text/html", ""):
        prescan = _MetaPrescan()
        prescan.feed(data[:1024].decode("latin-1"))
        if prescan.found:
            return prescan.found, data
    return "UTF-8", data


def essence(content_type):
    return content_type.split(";", 1)[0].strip().lower()


def is_html(content_type):
    return essence(content_type) in ("text/html", "application/xhtml+xml")


def is_text(content_type):
    e = essence(content_type)
    return (e.startswith("text/") or e.endswith("+xml") or e.endswith("+json") or
            e in ("application/xml", "application/json", "application/javascript", "application/ecmascript",
                  "application/x-javascript"))


# ---------------------------------------------------------------------------------------------
# The server: the site's files and the table.

Response = collections.namedtuple("Response", "status location content_type file gzipped")
TYPES = {"html": "text/html", "htm": "text/html", "txt": "text/plain"}  # the test's nginx's types


class Site:
    def __init__(self, table, root, origins):
        self.redirects = table.get("redirect", {})
        self.charsets = table.get("charset", {})
        self.types = table.get("type", {})
        self.gzip_only = table.get("gzip_only", [])
        self.root = root
        self.origins = {origin_of(o) for o in origins}

    def serves(self, url):
        return origin_of(url) in self.origins

    def respond(self, url):
        path = urllib.parse.unquote(urllib.parse.urlsplit(url).path)
        if path in self.redirects:
            status, location = self.redirects[path]
            return Response(status, location, "", None, False)
        name = path + "index.html" if path.endswith("/") else path
        file = os.path.join(self.root, name.lstrip("/"))
        gzipped = any(path.startswith(prefix) for prefix in self.gzip_only) and os.path.isfile(file + ".gz")
        if gzipped:
            file += ".gz"
        if not os.path.isfile(file):
            forbidden = path.endswith("/") and os.path.isdir(os.path.join(self.root, path.lstrip("/")))
            return Response(403 if forbidden else 404, None, "", None, False)
        extension = os.path.splitext(name)[1][1:]
        content_type = self.types.get(path) or TYPES.get(extension, "application/octet-stream")
        if path in self.charsets:
            content_type += "; charset=" + self.charsets[path]
        return Response(200, None, content_type, file, gzipped)

    @staticmethod
    def body(response):
        with open(response.file, "rb") as f:
            data = f.read()
        return gzip.decompress(data) if response.gzipped else data


def origin_of(url):
    parts = urllib.parse.urlsplit(url)
    port = parts.port or {"http": 80, "https": 443}[parts.scheme]
    return "%s://%s:%d" % (parts.scheme, parts.hostname, port)


# ---------------------------------------------------------------------------------------------
# The crawl.

class Crawl:
    def __init__(self, site, pattern, depth_limit, robots=False, same_site=False):
        self.site = site
        self.pattern = re.compile(pattern)
        self.depth_limit = depth_limit
        self.robots = robots
        self.same_site = same_site
        self.requests = []
        self.fetched = set()
        self.pages = {}
        self.findings = {}
        self.dropped = 0
        self.kept = 0
        self.rules = {}  # origin: RobotFileParser

    def request(self, url):
        self.requests.append(url)
        self.fetched.add(url)
        return self.site.respond(url)

    def allowed(self, url):
        if not self.robots:
            return True
        origin = origin_of(url)
        if origin not in self.rules:
            parser = urllib.robotparser.RobotFileParser()
            response = self.request(origin + "/robots.txt")
            lines = Site.body(response).decode("utf-8", "replace").splitlines() if response.status == 200 else []
            parser.parse(lines)
            self.rules[origin] = parser
        return self.rules[origin].can_fetch("*", url)

    def find(self, text):
        out = []
        for m in self.pattern.finditer(text):
            found = m.group(1) if self.pattern.groups == 1 else m.group(0)
            if found and found not in out:
                out.append(found)
        return out

    def run(self, seeds):
        depth_of = {}
        queue = collections.deque()
        sites = set()
        for seed in seeds:
            url = webmodel.normalise(seed)
            sites.add(webmodel.host_of(url))
            if url not in depth_of:
                depth_of[url] = 1
                queue.append(url)
        while queue:
            url = queue.popleft()
            depth = depth_of[url]
            if url in self.fetched or not self.site.serves(url):
                continue
            if not self.allowed(url):
                self.kept += 1
                continue
            page = {"depth": depth, "outcome": None, "final": url, "findings": []}
            self.pages[url] = page
            current, response = url, self.request(url)
            while response.status in (301, 302, 303, 307, 308):
                target = webmodel.resolve(current, response.location)
                if target in self.fetched:
                    page["outcome"] = "hop to an address already fetched"
                    break
                if target is None or not self.site.serves(target):
                    raise SystemExit("sitemodel.py: the site's redirect %s -> %r is not modelled" % (current, target))
                if not self.allowed(target):
                    page["outcome"] = "kept out by robots.txt"
                    break
                depth_of[target] = min(depth_of.get(target, depth), depth)
                current, response = target, self.request(target)
            page["final"] = current
            if page["outcome"] == "kept out by robots.txt":
                del self.pages[url]
                self.kept += 1
                continue
            if page["outcome"]:
                continue
            if response.status != 200:
                page["outcome"] = "HTTP status %d" % response.status
                continue
            if not is_text(response.content_type):
                page["outcome"] = "not text"
                self.dropped += 1
                continue
            encoding, data = page_encoding(Site.body(response), response.content_type)
            text = decode(data, encoding)
            page["outcome"] = "html" if is_html(response.content_type) else "text"
            page["findings"] = self.find(text)
            for found in page["findings"]:
                self.findings.setdefault(found, []).append([url, depth])
            if not is_html(response.content_type) or depth >= self.depth_limit:
                continue
            for link in webmodel.page_links(text, current):
                if self.same_site and not any(webmodel.same_site(webmodel.host_of(link), s) for s in sites):
                    continue
                if link not in depth_of:
                    depth_of[link] = depth + 1
                    queue.append(link)
        # A finding on several pages is stored with the one that was done first. Which that is
        # depends on the workers' timing, except that a page is done before the pages it leads
        # to are even queued: on a site where every page that repeats a finding at a greater
        # depth is reached only through the shallower one, the stored depth is the least, and the
        # page one of those at that depth.
        findings = {}
        for found, places in self.findings.items():
            depth = min(d for _page, d in places)
            findings[found] = {"depth": depth, "pages": [page for page, d in places if d == depth]}
        return {"requests": self.requests, "pages": self.pages, "findings": findings, "dropped": self.dropped,
                "kept": self.kept}


def main(argv):
    parser = argparse.ArgumentParser(prog="sitemodel.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    crawl = sub.add_parser("crawl")
    crawl.add_argument("--table", required=True)
    crawl.add_argument("--root", required=True)
    crawl.add_argument("--origin", action="append", required=True)
    crawl.add_argument("--depth", type=int, required=True)
    crawl.add_argument("--pattern", required=True)
    crawl.add_argument("--robots", action="store_true")
    crawl.add_argument("--same-site", action="store_true")
    crawl.add_argument("seeds", nargs="+")
    args = parser.parse_args(argv[1:])
    with open(args.table, encoding="utf-8") as f:
        table = json.load(f)
    site = Site(table, args.root, args.origin)
    result = Crawl(site, args.pattern, args.depth, args.robots, args.same_site).run(args.seeds)
    json.dump(result, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
