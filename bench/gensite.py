"""Writes the crawl benchmark's site: pages p/0.html .. p/<n-1>.html of about 20 KB each.

Every page holds filler paragraphs, three e-mail addresses (one of its own, two drawn from shared
pools, so later pages repeat findings of earlier ones) and 20 links to other pages of the site:
first its "children" 20*i+1 .. 20*i+20 (so the whole site lies within four levels of page 0), the
rest to pages drawn at random. Links are written as absolute and scheme-relative addresses (the
forms every crawler here follows), plus one fragment and one mail link that none follows.

With --footer every page holds the same three addresses of the site instead (as in a page footer)
and only every tenth page an address of its own, so that nine pages in ten yield no new finding:
what most real sites look like to a harvester that has been running for a while.

    python3 gensite.py FOLDER BASE_URL [PAGES] [--footer]     BASE_URL like http://127.0.0.1:8080
"""
import os
import random
import sys

WORDS = ("data harvest contact the of and price information page service directory listing "
         "office opening hours support delivery catalogue review product quality").split()


FOOTER = ["info@footer-shop.example.com", "sales@footer-shop.example.com", "support@footer-shop.example.com"]


def page(i, n, base, rng, footer=False):
    host = base.split("://", 1)[1]
    links = [c for c in range(20 * i + 1, 20 * i + 21) if c < n]
    while len(links) < 20:
        links.append(rng.randrange(n))
    mails = ["contact%d@dept%d.example.com" % (i, i % 50),
             "sales%d@shop.example.org" % rng.randrange(300),
             "info%d@mail.example.net" % rng.randrange(1000)]
    if footer:
        mails = FOOTER + (["contact%d@dept%d.example.com" % (i, i % 50)] if i % 10 == 0 else [])
    out = ['<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Page %d</title></head>\n<body>\n' % i,
           '<a href="#top">top</a> <a href="mailto:%s">write</a>\n' % mails[0]]
    parts = []
    for k, target in enumerate(links):
        if k % 5 == 4:
            href = "//%s/p/%d.html" % (host, target)
        else:
            href = "%s/p/%d.html" % (base, target)
        parts.append('<li><a href="%s">Listing %d</a></li>\n' % (href, target))
    para = 0
    size = sum(len(s) for s in out) + sum(len(s) for s in parts) + 40
    body = []
    while size < 21800:
        words = " ".join(rng.choice(WORDS) for _ in range(24))
        if para < len(mails):
            words += " Write to %s for details." % mails[para]
        line = "<p>%s</p>\n" % words
        body.append(line)
        size += len(line)
        para += 1
        if para % 6 == 0 and parts:
            body.append("<ul>" + "".join(parts[:4]) + "</ul>\n")
            size += len(body[-1])
            parts = parts[4:]
    if parts:
        body.append("<ul>" + "".join(parts) + "</ul>\n")
    return "".join(out + body) + "</body></html>\n"


def main():
    footer = "--footer" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--footer"]
    folder, base = args[0], args[1].rstrip("/")
    n = int(args[2]) if len(args) > 2 else 2000
    rng = random.Random(2000)
    os.makedirs(os.path.join(folder, "p"), exist_ok=True)
    total = 0
    for i in range(n):
        text = page(i, n, base, rng, footer)
        total += len(text)
        with open(os.path.join(folder, "p", "%d.html" % i), "w", encoding="utf-8") as f:
            f.write(text)
    print("site: %d pages, %.1f KB on average" % (n, total / n / 1024))


if __name__ == "__main__":
    main()
