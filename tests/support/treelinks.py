"""Which links a page holds as a browser's tree builder builds it: the reference that
test_htmllinks compares sornex::html::find_links with, independent of the C++ scanner and of
webmodel.py's html.parser model.

The tree is html5lib's (Debian's python3-html5lib, 1.1 on Debian 12: the HTML standard's tokenizer
and tree construction, scripting off). Its links are those a browser loads or follows:
  - a[href] (HTML and SVG <a>), area[href], iframe[src] unless it has srcdoc, frame[src] when the
    document is a frameset document (its root holds a <frameset> instead of a <body>);
  - the first <meta http-equiv=refresh> whose content parses (webmodel.parse_refresh: the shared
    declarative refresh steps), with its address when it names one;
  - the base: the href of the first <base> that has one;
nothing inside a <template> (its contents are an inert document), all in tree order. The links
are reported raw (character references decoded by the parser): the test resolves them with the
C++ resolution, so that only which links a page holds is compared.

Usage (/usr/bin/python3 with python3-html5lib):
    treelinks.py FOLDER     every *.html below FOLDER, read as UTF-8:
                            {path: {"base": ..., "links": [[kind, value], ...]}} as JSON
    treelinks.py batch      a JSON list of page texts on standard input, a JSON list of
                            {"base", "links"} on standard output
"""

import json
import os
import sys

import html5lib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webmodel import parse_refresh  # noqa: E402

HTML = "{http://www.w3.org/1999/xhtml}"
SVG = "{http://www.w3.org/2000/svg}"


def ascii_lower(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def tree_links(text):
    root = html5lib.parse(text, treebuilder="etree", namespaceHTMLElements=True)
    frameset = any(child.tag == HTML + "frameset" for child in root)
    found = {"base": None, "links": []}
    refreshed = False

    def walk(element):
        nonlocal refreshed
        tag = element.tag if isinstance(element.tag, str) else ""
        if tag == HTML + "template":
            return
        attrs = element.attrib
        if tag in (HTML + "a", SVG + "a") and "href" in attrs:
            found["links"].append(["a", attrs["href"]])
        elif tag == HTML + "area" and "href" in attrs:
            found["links"].append(["area", attrs["href"]])
        elif tag == HTML + "iframe" and "src" in attrs and "srcdoc" not in attrs:
            found["links"].append(["iframe", attrs["src"]])
        elif tag == HTML + "frame" and "src" in attrs and frameset:
            found["links"].append(["frame", attrs["src"]])
        elif tag == HTML + "base" and "href" in attrs and found["base"] is None:
            found["base"] = attrs["href"]
        elif (tag == HTML + "meta" and not refreshed and ascii_lower(attrs.get("http-equiv", "")) == "refresh"
              and attrs.get("content")):
            parsed = parse_refresh(attrs["content"])
            if parsed is not None:
                refreshed = True
                url = parsed[1]
                if url is not None:
                    found["links"].append(["refresh", url])
        for child in element:
            walk(child)

    walk(root)
    return found


def main(argv):
    if len(argv) == 2 and argv[1] != "batch":
        folder = argv[1]
        out = {}
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                if name.endswith(".html"):
                    path = os.path.join(dirpath, name)
                    with open(path, "rb") as f:
                        out[os.path.relpath(path, folder)] = tree_links(f.read().decode("utf-8", "replace"))
        json.dump(out, sys.stdout)
    elif len(argv) == 2 and argv[1] == "batch":
        json.dump([tree_links(t) for t in json.load(sys.stdin)], sys.stdout)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
