"""The peer crawler of the crawl benchmark: a minimal Scrapy spider doing what one Sornex task
does with the same settings: the e-mail pattern over each page's text, the same href pattern and
link rule (absolute and scheme-relative links followed; root-relative ones made absolute on the
page's host), depth limit 5 counted from the seed as depth 1, 20 requests at a time, no
robots.txt, no throttling and no delays. New findings are yielded as items, as a harvester would.

    /usr/bin/python3 -m scrapy runspider scrapy_spider.py -a seed=URL -a out=FILE.json

FILE.json receives the pages parsed, the findings, and the wall and processor seconds from the
first request to the last page parsed.
"""
import json
import re
import resource
import time
from urllib.parse import urlsplit

import scrapy

EMAIL = re.compile(r"[a-z0-9\.\-+_]+@[a-z0-9\.\-+_]+\.[a-z]+")
HREF = re.compile(r"""(?<=href=").+?(?=")|(?<=href=').+?(?=')""")


class BenchSpider(scrapy.Spider):
    name = "bench"
    custom_settings = {
        "CONCURRENT_REQUESTS": 20,
        "CONCURRENT_REQUESTS_PER_DOMAIN": 20,
        "CONCURRENT_REQUESTS_PER_IP": 20,
        "DEPTH_LIMIT": 4,  # the seed has depth 0 here
        "ROBOTSTXT_OBEY": False,
        "AUTOTHROTTLE_ENABLED": False,
        "DOWNLOAD_DELAY": 0,
        "RANDOMIZE_DOWNLOAD_DELAY": False,
        "TELNETCONSOLE_ENABLED": False,
        "LOG_LEVEL": "ERROR",
        "USER_AGENT": "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_9_3) AppleWebKit/537.36 "
                      "(KHTML, like Gecko) Chrome/35.0.1916.47 Safari/537.36",
    }

    def __init__(self, seed, out, **kwargs):
        super().__init__(**kwargs)
        self.seed = seed
        self.out = out
        self.seen = set()
        self.pages = 0
        self.first = None
        self.last = None

    def start_requests(self):
        self.first = (time.monotonic(), time.process_time())
        yield scrapy.Request(self.seed, callback=self.parse)

    def parse(self, response):
        self.pages += 1
        text = response.text
        host = (urlsplit(response.request.url).hostname or "").lower()
        page_seen = set()
        for m in EMAIL.findall(text):
            m = m.strip(" \r\n")
            if m and m not in page_seen:
                page_seen.add(m)
                if m not in self.seen:
                    self.seen.add(m)
                    yield {"data": m, "url": response.request.url}
        for value in HREF.findall(text):
            v = value.lower().strip(" \r\n\t")
            if v.startswith("http://") or v.startswith("https://"):
                link = v
            elif v.startswith("//"):
                link = "http://" + v.strip("/")
            elif v.startswith("/"):
                link = "http://" + host + "/" + v.strip("/")
            else:
                continue
            yield scrapy.Request(link.strip(" \r\n"), callback=self.parse)
        self.last = (time.monotonic(), time.process_time())

    def closed(self, reason):
        result = {
            "pages": self.pages,
            "findings": len(self.seen),
            "busy_s": self.last[0] - self.first[0] if self.last else 0.0,
            "cpu_busy_s": self.last[1] - self.first[1] if self.last else 0.0,
            "peak_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
        }
        with open(self.out, "w") as f:
            json.dump(result, f)
