"""Runs every Sornex benchmark beside its peer in one go and writes the results.

Called by bench/run, which installs the packages and builds the benchmark programs first:

    bench/run [--runs N] [--out FOLDER] [--only crawl,extract,store,startup,export,idle,growth]

Writes FOLDER/bench-results.json, FOLDER/bench-results.csv, FOLDER/bench-crawl.png and
FOLDER/bench-growth.png and prints
the same table. Everything runs on this machine: the inputs are generated, the web site is served
by an nginx started here on 127.0.0.1, and no request leaves the loopback interface.
"""
import argparse
import csv
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
EMAIL = r"[a-z0-9\.\-+_]+@[a-z0-9\.\-+_]+\.[a-z]+"


def log(text):
    print(text, file=sys.stderr, flush=True)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_measured(argv, stdout=subprocess.DEVNULL, cwd=None, env=None):
    """Runs a program to its end; returns (exit status, wall s, cpu s, peak RSS KiB) of it."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.STDOUT if stdout is not subprocess.DEVNULL
                            else subprocess.DEVNULL, cwd=cwd, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    return proc.returncode, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


class Nginx:
    """nginx serving one folder on 127.0.0.1 from a configuration of its own."""

    def __init__(self, root, work):
        self.root = root
        self.work = work
        self.port = free_port()
        self.proc = None

    def start(self):
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            if os.geteuid() == 0:
                f.write("user root root;\n")
            f.write("daemon off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    % (self.work, self.work))
            f.write("events { worker_connections 1024; }\nhttp {\n  types { text/html html; }\n"
                    "  default_type text/plain;\n  access_log off;\n  sendfile on;\n"
                    "  keepalive_requests 100000;\n")
            for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                f.write("  %s_temp_path %s/%s_temp;\n" % (t, self.work, t))
            f.write("  server { listen 127.0.0.1:%d; root %s; }\n}\n" % (self.port, self.root))
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", self.work],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        for _ in range(100):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)


# --------------------------------------------------------------------------------------------
# Crawl


def run_scrapy(seed, out):
    """The Scrapy spider from seed; its figures as it wrote them to out, and the process's."""
    with tempfile.TemporaryDirectory() as cwd:
        rc, wall, cpu, rss = run_measured(
            [PYTHON, "-m", "scrapy", "runspider", os.path.join(HERE, "scrapy_spider.py"),
             "-a", "seed=" + seed, "-a", "out=" + out], cwd=cwd)
    if rc != 0:
        raise RuntimeError("scrapy failed")
    with open(out) as f:
        return json.load(f), wall, cpu, rss


def run_harvester(build, seed, folder, stdout):
    """Runs sornex-harvest on a fresh store in folder, sampling its processor time and the store
    file's changes every 10 ms. Its figures match bench_crawl's: the busy span ends with the last
    store write of a worker (the end-of-task write comes after the 10-second idle tail)."""
    store = os.path.join(folder, "mydata")
    log_file = os.path.join(folder, "harvest.log")
    ticks = os.sysconf("SC_CLK_TCK")
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(build, "bin", "sornex-harvest"), "-q", "-s", store, "--log", log_file,
                             seed], stdout=stdout, stderr=subprocess.DEVNULL)
    samples = []  # (seconds since start, processor seconds)
    changes = []  # seconds since start at which the store file was seen changed
    mtime = None
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        now = time.monotonic() - start
        if pid:
            break
        try:
            with open("/proc/%d/stat" % proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            samples.append((now, (int(fields[11]) + int(fields[12])) / ticks))
            m = os.stat(store).st_mtime_ns
            if m != mtime:
                mtime = m
                changes.append(now)
        except (OSError, IndexError, ValueError):
            pass
        time.sleep(0.01)
    wall = now
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("sornex-harvest failed with status %d, see %s" % (proc.returncode, log_file))
    busy_end = max([t for t in changes if t < wall - 5] or [wall])
    cpu_at = max([c for t, c in samples if t <= busy_end] or [0])
    urls = []
    with open(log_file, encoding="utf-8", errors="replace") as f:
        for line in f:
            if " extracting url: " in line:
                urls.append(line.rstrip("\n").split(" extracting url: ", 1)[1])
    cpu = usage.ru_utime + usage.ru_stime
    return {"pages": len(urls), "unique_pages": len(set(urls)), "busy_s": busy_end, "cpu_busy_s": cpu_at,
            "idle_wall_s": wall - busy_end, "idle_cpu_s": cpu - cpu_at}, wall, cpu, usage.ru_maxrss


def crawl(build, work, runs, pages, crawlers=("sornex", "harvest", "scrapy", "wget")):
    site = os.path.join(work, "site")
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(site)
    server = Nginx(site, work)
    base = "http://127.0.0.1:%d" % server.port
    subprocess.run([PYTHON, os.path.join(HERE, "gensite.py"), site, base, str(pages)], check=True,
                   stdout=subprocess.DEVNULL)
    seed = base + "/p/0.html"
    server.start()
    results = {"sornex": [], "harvest": [], "scrapy": [], "wget": []}
    try:
        for r in range(runs):
            # Alternate the order so that no crawler always runs right after another one.
            everyone = ["sornex", "harvest", "scrapy", "wget"]
            order = everyone[r % 4:] + everyone[:r % 4]
            for who in order:
                if who not in crawlers:
                    continue
                out = os.path.join(work, "%s-%d.json" % (who, r))
                if who == "sornex":
                    d = os.path.join(work, "store-%d" % r)
                    shutil.rmtree(d, ignore_errors=True)
                    os.makedirs(d)
                    with open(os.path.join(work, "sornex-%d.log" % r), "w") as console:
                        rc, wall, cpu, rss = run_measured(
                            [os.path.join(build, "bench", "bench_crawl"), "--seed", seed, "--dir", d, "--out", out],
                            stdout=console, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
                    if rc != 0:
                        raise RuntimeError("bench_crawl failed, see %s" % console.name)
                    with open(out) as f:
                        res = json.load(f)
                    shutil.rmtree(d, ignore_errors=True)
                elif who == "harvest":
                    d = os.path.join(work, "harvest-%d" % r)
                    shutil.rmtree(d, ignore_errors=True)
                    os.makedirs(d)
                    with open(out + ".tsv", "w") as found:
                        res, wall, cpu, rss = run_harvester(build, seed, d, found)
                    with open(out + ".tsv", encoding="utf-8", errors="replace") as found:
                        res["findings"] = sum(1 for _ in found)
                    os.remove(out + ".tsv")
                    shutil.rmtree(d, ignore_errors=True)
                elif who == "scrapy":
                    res, wall, cpu, rss = run_scrapy(seed, out)
                else:
                    target = os.path.join(work, "wget-site")
                    shutil.rmtree(target, ignore_errors=True)
                    rc, wall, cpu, rss = run_measured(
                        ["wget", "--recursive", "--level=4", "--no-parent", "-e", "robots=off", "--no-verbose",
                         "--no-host-directories", "-P", target, seed])
                    count = sum(len(files) for _, _, files in os.walk(target))
                    shutil.rmtree(target, ignore_errors=True)
                    res = {"pages": count, "busy_s": wall, "cpu_busy_s": cpu}
                res.update({"process_wall_s": wall, "process_cpu_s": cpu, "process_peak_rss_kib": rss})
                res["pages_per_s"] = res["pages"] / res["busy_s"] if res["busy_s"] else None
                res["cpu_ms_per_page"] = 1000 * res["cpu_busy_s"] / res["pages"] if res["pages"] else None
                if who == "sornex":
                    res["commit_share"] = res["write_s"] / res["busy_s"]
                    res["ceiling_pages_per_s"] = res["pages"] / res["write_s"]
                    res["ms_commits_per_page"] = 1000 * res["write_s"] / res["pages"]
                    res["cpu_ms_commits_per_page"] = 1000 * res.get("write_cpu_s", 0) / res["pages"]
                    res["ms_json_per_page"] = 1000 * (res["parse_s"] + res["dump_s"]) / res["pages"]
                    res["ms_reads_per_page"] = 1000 * res["read_s"] / res["pages"]
                    res["gui_cpu_ms_per_page"] = 1000 * res["gui_cpu_busy_s"] / res["pages"]
                results[who].append(res)
                log("  crawl run %d %-7s %5d pages  %7.1f pages/s  %6.2f ms CPU/page%s" % (
                    r + 1, who, res["pages"], res["pages_per_s"], res["cpu_ms_per_page"],
                    "  commits %.0f%% of wall, ceiling %.1f pages/s" % (100 * res["commit_share"],
                                                                        res["ceiling_pages_per_s"])
                    if who == "sornex" else ""))
    finally:
        server.stop()
    summary = {}
    for who, rows in results.items():
        if not rows:
            continue
        keys = rows[0].keys()
        summary[who] = {k: median([row[k] for row in rows]) for k in keys if isinstance(rows[0][k], (int, float))}
        summary[who]["runs"] = len(rows)
    return {"runs": results, "median": summary, "site_pages": pages}


# --------------------------------------------------------------------------------------------
# Growth: a long harvest resumed with many findings already stored


GROWTH_SIZES = (0, 10000, 50000, 100000)
GROWTH_SITES = ("bench", "footer")
CREATE_TABLE = "create table IF NOT EXISTS configuration (ID INT PRIMARY KEY, field TEXT, value TEXT)"


def store_json(value):
    """The data store's compact layout (ASCII values only, as generated here)."""
    return json.dumps(value, separators=(", ", ": "), ensure_ascii=True)


def findings_text(n):
    """n stored findings of earlier harvests, as the workers store them (none of them on the site)."""
    parts = []
    for i in range(n):
        page = "http://www.example-directory%d.com/listing/contact-%d.html" % (i % 97, i // 7)
        kwd = "" if i % 3 else "keyword%d" % (i % 300)
        parts.append("%s: %s" % (store_json("info.%d@mail-example%d.com" % (i, i % 991)),
                                 store_json({"url": page, "kwd": kwd, "depth": i % 5 + 1})))
    return "{" + ", ".join(parts) + "}"


def prepare_store(path, findings, seed):
    """A store as a harvest leaves it when the program is closed: the queue and the findings."""
    import sqlite3
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute(CREATE_TABLE)
    db.execute("insert into configuration (field, value) values (?, ?)",
               ("waitlist", store_json([{"url": seed, "source_kwd": "", "depth": 1}])))
    db.execute("insert into configuration (field, value) values (?, ?)", ("datalist", findings))
    db.commit()
    db.close()


def resume_sornex(build, folder, seed, seconds, out, log_path):
    """The desktop program resumes the stored task; bench_crawl measures it."""
    with open(log_path, "w") as console:
        rc, wall, cpu, rss = run_measured(
            [os.path.join(build, "bench", "bench_crawl"), "--resume", "--seconds", str(seconds), "--seed", seed,
             "--dir", folder, "--out", out], stdout=console, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    if rc != 0:
        raise RuntimeError("bench_crawl --resume failed, see %s" % log_path)
    with open(out) as f:
        res = json.load(f)
    res["process_peak_rss_kib"] = rss
    return res


def resume_harvest(build, folder, seed, seconds, out, log_path):
    """The command-line harvester resumes the stored task for `seconds`, then is interrupted as a
    user would with Ctrl+C (the workers finish the pages in hand). It has no probe of its store
    work: pages come from its console log, processor time from /proc."""
    ticks = os.sysconf("SC_CLK_TCK")
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(build, "bin", "sornex-harvest"), "-q", "-s",
                             os.path.join(folder, "mydata"), "--log", log_path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu_at_stop = 0.0
    while time.monotonic() - start < seconds and proc.poll() is None:
        time.sleep(0.05)
    busy = time.monotonic() - start
    try:
        with open("/proc/%d/stat" % proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu_at_stop = (int(fields[11]) + int(fields[12])) / ticks
    except (OSError, IndexError, ValueError):
        pass
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    pid, status, usage = os.wait4(proc.pid, 0)
    rc = os.waitstatus_to_exitcode(status)
    if rc not in (0, 130):
        raise RuntimeError("sornex-harvest failed with status %d, see %s" % (rc, log_path))
    pages = 0
    with open(log_path, encoding="utf-8", errors="replace") as f:
        pages = sum(1 for line in f if " extracting url: " in line)
    return {"pages": pages, "busy_s": busy, "cpu_busy_s": cpu_at_stop or usage.ru_utime + usage.ru_stime,
            "process_peak_rss_kib": usage.ru_maxrss}


# Crawlers of the growth workload. Each entry resumes the task stored in FOLDER/mydata for SECONDS
# and returns at least: pages, busy_s (the measured span) and cpu_busy_s. The desktop program's also
# has split_ms / new_split_ms / known_split_ms with the store's work per page by phase (read, decode,
# lookup, edit, encode, commit, store) plus new_pages / known_pages.
GROWTH_CRAWLERS = {"sornex": resume_sornex, "harvest": resume_harvest}


def growth(build, work, pages, seconds, crawlers):
    results = {"seconds": seconds, "sizes": list(GROWTH_SIZES), "sites": {}, "scrapy": {}, "floor": {},
               "load_at_start": os.getloadavg()[0]}
    for site_kind in GROWTH_SITES:
        site = os.path.join(work, "growth-site-" + site_kind)
        shutil.rmtree(site, ignore_errors=True)
        os.makedirs(site)
        server = Nginx(site, work)
        base = "http://127.0.0.1:%d" % server.port
        subprocess.run([PYTHON, os.path.join(HERE, "gensite.py"), site, base, str(pages)]
                       + (["--footer"] if site_kind == "footer" else []), check=True, stdout=subprocess.DEVNULL)
        seed = base + "/p/0.html"
        server.start()
        try:
            rows = results["sites"].setdefault(site_kind, {})
            for n in GROWTH_SIZES:
                text = findings_text(n)
                # The floor: SQLite's bare commit of a datalist of this size, right before and right
                # after the crawls of this size (the disk's speed drifts on a shared machine).
                floor_store = os.path.join(work, "growth-floor.db")
                prepare_store(floor_store, text, seed)
                floor_runs = program_json(build, "bench_store", ["--floor", floor_store, "5"], work)["commit_ms_runs"]
                for who in crawlers:
                    folder = os.path.join(work, "growth-store")
                    shutil.rmtree(folder, ignore_errors=True)
                    os.makedirs(folder)
                    prepare_store(os.path.join(folder, "mydata"), text, seed)
                    out = os.path.join(work, "growth-%s.json" % who)
                    res = GROWTH_CRAWLERS[who](build, folder, seed, seconds, out,
                                               os.path.join(work, "growth-%s-%s-%d.log" % (who, site_kind, n)))
                    shutil.rmtree(folder, ignore_errors=True)
                    res["stored_findings"] = n
                    res["value_bytes"] = len(text)
                    res["pages_per_s"] = res["pages"] / res["busy_s"] if res["busy_s"] else None
                    res["cpu_ms_per_page"] = 1000 * res["cpu_busy_s"] / res["pages"] if res["pages"] else None
                    rows.setdefault(who, {})[str(n)] = res
                    line = "  growth %-6s site, %6d findings stored, %-7s %5d pages  %6.1f pages/s" % (
                        site_kind, n, who, res["pages"], res["pages_per_s"] or 0)
                    if "split_ms" in res:
                        line += "  store ms/page %.1f, with a new finding %.1f (%d pages)" % (
                            res["split_ms"]["store"], res["new_split_ms"]["store"], res["new_pages"])
                    log(line)
                floor_runs += program_json(build, "bench_store", ["--floor", floor_store, "5"], work)["commit_ms_runs"]
                os.remove(floor_store)
                results["floor"].setdefault(site_kind, {})[str(n)] = {
                    "value_bytes": len(text), "commit_ms": statistics.median(floor_runs), "commit_ms_runs": floor_runs}
            out = os.path.join(work, "growth-scrapy.json")
            res, wall, cpu, rss = run_scrapy(seed, out)
            res["pages_per_s"] = res["pages"] / res["busy_s"] if res["busy_s"] else None
            results["scrapy"][site_kind] = res
            log("  growth %-6s site, Scrapy %5d pages  %6.1f pages/s" % (site_kind, res["pages"], res["pages_per_s"]))
        finally:
            server.stop()
    results["load_at_end"] = os.getloadavg()[0]
    return results


# --------------------------------------------------------------------------------------------
# The other workloads: each program writes its own JSON summary.


def program_json(build, name, args, work):
    out = os.path.join(work, name + ".json")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8")
    subprocess.run([os.path.join(build, "bench", name)] + args + ["--json", out], check=True, env=env,
                   stdout=sys.stderr)
    with open(out) as f:
        return json.load(f)


def startup(build, work, runs):
    exe = os.path.join(build, "bench", "bench_startup")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    full = os.path.join(work, "startup-full")
    empty = os.path.join(work, "startup-empty")
    for d in (full, empty):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    subprocess.run([exe, "--make", "100000", "--dir", full], check=True, env=env, stdout=subprocess.DEVNULL)
    samples = {"empty": [], "full": []}
    for r in range(runs):
        for kind in (("empty", "full") if r % 2 == 0 else ("full", "empty")):
            out = os.path.join(work, "startup-%s.json" % kind)
            rc, wall, cpu, rss = run_measured([exe, "--dir", full if kind == "full" else empty, "--json", out],
                                              env=env)
            if rc != 0:
                raise RuntimeError("bench_startup failed")
            with open(out) as f:
                res = json.load(f)
            res["process_peak_rss_kib"] = rss
            samples[kind].append(res)
    summary = {k: {m: median([s[m] for s in v]) for m in v[0]} for k, v in samples.items()}
    return {"runs": samples, "median": summary}


# --------------------------------------------------------------------------------------------
# Table, files, chart


def fmt(v, digits=1):
    if v is None:
        return "-"
    if isinstance(v, float):
        return ("%." + str(digits) + "f") % v
    return str(v)


def build_rows(results):
    """(workload, measure, ours, peer, peer value, ratio, goal, met) rows."""
    rows = []

    def add(workload, measure, ours, peer="", peer_value=None, ratio=None, goal="", met=None, unit=""):
        rows.append({"workload": workload, "measure": measure, "unit": unit, "sornex": ours, "peer": peer,
                     "peer_value": peer_value, "ratio": ratio, "goal": goal,
                     "met": "" if met is None else ("yes" if met else "NO")})

    c = results.get("crawl")
    if c and {"sornex", "harvest"} <= set(c["median"]):
        s, h = c["median"]["sornex"], c["median"]["harvest"]
        add("crawl", "pages/s, command-line harvester", h["pages_per_s"], "desktop program", s["pages_per_s"],
            h["pages_per_s"] / s["pages_per_s"], ">= desktop", h["pages_per_s"] >= s["pages_per_s"], "pages/s")
        add("crawl", "CPU per page, command-line harvester", h["cpu_ms_per_page"], "desktop program",
            s["cpu_ms_per_page"], h["cpu_ms_per_page"] / s["cpu_ms_per_page"], "<= desktop",
            h["cpu_ms_per_page"] <= s["cpu_ms_per_page"], "ms")
        add("crawl", "peak memory, command-line harvester", h["process_peak_rss_kib"] / 1024, "desktop program",
            s["process_peak_rss_kib"] / 1024, h["process_peak_rss_kib"] / s["process_peak_rss_kib"], "context",
            None, "MiB")
        add("crawl", "pages fetched (unique), findings, command-line harvester",
            "%d (%d), %d" % (h["pages"], h["unique_pages"], h["findings"]), "desktop program",
            "%d (%d), %d" % (s["pages"], s["unique_pages"], s["findings"]))
    if c and {"sornex", "scrapy", "wget"} <= set(c["median"]):
        s, sc, w = c["median"]["sornex"], c["median"]["scrapy"], c["median"]["wget"]
        add("crawl", "pages/s while the queue is not empty", s["pages_per_s"], "commit ceiling",
            s["ceiling_pages_per_s"], s["pages_per_s"] / s["ceiling_pages_per_s"], ">= 0.80 of ceiling",
            s["pages_per_s"] >= 0.8 * s["ceiling_pages_per_s"], "pages/s")
        add("crawl", "pages/s, beside Scrapy", s["pages_per_s"], "Scrapy", sc["pages_per_s"],
            s["pages_per_s"] / sc["pages_per_s"], "context", None, "pages/s")
        add("crawl", "pages/s, beside wget --recursive", s["pages_per_s"], "wget", w["pages_per_s"],
            s["pages_per_s"] / w["pages_per_s"], "context", None, "pages/s")
        add("crawl", "CPU per page", s["cpu_ms_per_page"], "Scrapy", sc["cpu_ms_per_page"],
            s["cpu_ms_per_page"] / sc["cpu_ms_per_page"], "<= 0.5 x Scrapy",
            s["cpu_ms_per_page"] <= 0.5 * sc["cpu_ms_per_page"], "ms")
        add("crawl", "CPU per page, beside wget", s["cpu_ms_per_page"], "wget", w["cpu_ms_per_page"],
            s["cpu_ms_per_page"] / w["cpu_ms_per_page"], "context", None, "ms")
        add("crawl", "peak memory", s["process_peak_rss_kib"] / 1024, "Scrapy",
            sc["process_peak_rss_kib"] / 1024, s["process_peak_rss_kib"] / sc["process_peak_rss_kib"], "context",
            None, "MiB")
        add("crawl", "share of wall time in store commits", s["commit_share"], unit="fraction")
        add("crawl", "store commits per page", s["ms_commits_per_page"], unit="ms")
        add("crawl", "processor time of those commits per page", s["cpu_ms_commits_per_page"], unit="ms")
        add("crawl", "store reads per page", s["ms_reads_per_page"], unit="ms")
        add("crawl", "GUI thread processor time per page", s["gui_cpu_ms_per_page"], unit="ms")
        add("crawl", "JSON work per page", s["ms_json_per_page"], unit="ms")
        add("crawl", "pages fetched (unique)", "%d (%d)" % (s["pages"], s["unique_pages"]), "Scrapy / wget",
            "%d / %d" % (sc["pages"], w["pages"]))
        add("crawl", "findings", s["findings"], "Scrapy", sc["findings"])
        add("idle tail", "CPU from last page to Completed (in the crawl)", s["idle_cpu_s"], unit="s")
    e = results.get("extract")
    if e:
        for size in ("1", "20"):
            x = e[size]
            add("extract %s MB" % size, "findings", x["findings_mb_s"], "grep -oP", x["grep_mb_s"],
                x["findings_mb_s"] / x["grep_mb_s"], ">= grep", x["findings_mb_s"] >= x["grep_mb_s"], "MB/s")
            add("extract %s MB" % size, "links", x["links_mb_s"], "findings step", x["findings_mb_s"],
                x["links_mb_s"] / x["findings_mb_s"], ">= findings", x["links_mb_s"] >= x["findings_mb_s"], "MB/s")
            add("extract %s MB" % size, "same matches as grep", x["grep_same"], "", None, None, "yes",
                x["grep_same"] == "yes")
    st = results.get("store")
    if st:
        for key, label in (("dequeue", "dequeue, waitlist 2,000"), ("merge", "merge, datalist 50,000")):
            x = st[key]
            add("store", label + ": total", x["total_us"], unit="us")
            add("store", label + ": JSON share", x["json_us"] / x["total_us"], "SQLite", x["sqlite_us"], None,
                "<= 1/3", x["json_us"] / x["total_us"] <= 1 / 3, "fraction")
        if "linearity" in st:
            add("store", "JSON us per KB, 4x value / 1x value", st["linearity"], "", None, None, "~1 (linear)",
                0.7 <= st["linearity"] <= 1.4)
    su = results.get("startup")
    if su:
        f, m = su["median"]["full"], su["median"]["empty"]
        add("start-up", "until shown and filled, 100,000 findings", f["shown_ms"], "empty start-up",
            m["shown_ms"], f["shown_ms"] / m["shown_ms"], "<= 3x", f["shown_ms"] <= 3 * m["shown_ms"], "ms")
        add("start-up", "peak memory, 100,000 findings", f["process_peak_rss_kib"] / 1024, "empty start-up",
            m["process_peak_rss_kib"] / 1024, f["process_peak_rss_kib"] / m["process_peak_rss_kib"], "context", None,
            "MiB")
    x = results.get("export")
    if x:
        add("export 65,535 rows", "time", x["xls"]["wall_ms"], "CSV", x["csv"]["wall_ms"],
            x["xls"]["wall_ms"] / x["csv"]["wall_ms"], "context", None, "ms")
        add("export 65,535 rows", "peak memory growth", x["xls"]["peak_mib"], "CSV", x["csv"]["peak_mib"],
            x["xls"]["peak_mib"] / x["csv"]["peak_mib"] if x["csv"]["peak_mib"] else None, "context", None, "MiB")
    g = results.get("growth")
    if g:
        for site_kind, crawlers in g["sites"].items():
            floor = g["floor"].get(site_kind, {})
            for who, cells in crawlers.items():
                empty = cells.get("0")
                for n, x in sorted(cells.items(), key=lambda kv: int(kv[0])):
                    label = "growth %s site, %s" % (site_kind, who)
                    what = "%s stored findings (%.1f MB)" % ("{:,}".format(int(n)), x["value_bytes"] / 1e6)
                    ratio = x["pages_per_s"] / empty["pages_per_s"] if empty and empty["pages_per_s"] else None
                    goal, met = "", None
                    if site_kind == "footer" and n == "100000":
                        goal, met = ">= 0.5 x empty store", ratio is not None and ratio >= 0.5
                    add(label, "pages/s, " + what, x["pages_per_s"], "empty store", empty["pages_per_s"], ratio, goal,
                        met, "pages/s")
                    if "split_ms" not in x:
                        continue
                    sp = x["split_ms"]
                    add(label, "store ms/page read/decode/lookup/edit/commit, " + what,
                        "%.2f/%.2f/%.2f/%.2f/%.2f" % (sp["read"], sp["decode"], sp["lookup"], sp["edit"],
                                                      sp["commit"]), "", None, None, "", None, "ms")
                    fl = floor.get(n, {}).get("commit_ms")
                    nw = x["new_split_ms"]["store"] if x["new_pages"] else None
                    goal, met = "", None
                    if site_kind == "bench" and n == "100000":
                        goal, met = "<= 1.25 x bare commit", nw is not None and fl and nw <= 1.25 * fl
                    add(label, "store ms per page with a new finding (%d pages), %s" % (x["new_pages"], what), nw,
                        "bare commit", fl, nw / fl if nw and fl else None, goal, met, "ms")
                if empty and who == "sornex" and site_kind in g["scrapy"]:
                    sc = g["scrapy"][site_kind]["pages_per_s"]
                    add("growth %s site, %s" % (site_kind, who), "pages/s, empty store, beside Scrapy",
                        empty["pages_per_s"], "Scrapy", sc, empty["pages_per_s"] / sc if sc else None, ">= Scrapy",
                        sc is not None and empty["pages_per_s"] >= sc, "pages/s")
    i = results.get("idle")
    if i:
        add("idle tail", "20 idle workers, window's 10 s: CPU", i["wait"]["cpu_s"], "", None, None, "context",
            None, "s")
        if "dry" in i:
            add("idle tail", "20 idle workers, harvester (ends when dry): wall", i["dry"]["wall_s"], "", None,
                None, "context", None, "s")
    return rows


def print_table(rows):
    head = ("workload", "measure", "unit", "Sornex", "peer", "peer value", "ratio", "goal", "met")
    cells = [head] + [(r["workload"], r["measure"], r["unit"], fmt(r["sornex"], 3 if r["unit"] == "fraction" else 1),
                       r["peer"], fmt(r["peer_value"]), fmt(r["ratio"], 2), r["goal"], r["met"]) for r in rows]
    widths = [max(len(str(row[k])) for row in cells) for k in range(len(head))]
    for n, row in enumerate(cells):
        print("  ".join(str(v).ljust(widths[k]) if k < 3 or k > 6 else str(v).rjust(widths[k])
                        for k, v in enumerate(row)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


def chart(results, path):
    c = results["crawl"]["median"]
    s, sc, w = c["sornex"], c["scrapy"], c["wget"]
    rate = path + ".rate.dat"
    cpu = path + ".cpu.dat"
    with open(rate, "w") as f:
        f.write('"Sornex" %f 1\n' % s["pages_per_s"])
        f.write('"Sornex\\ncommit ceiling" %f 2\n' % s["ceiling_pages_per_s"])
        f.write('"Scrapy" %f 3\n' % sc["pages_per_s"])
        f.write('"wget -r\\n(no extraction)" %f 4\n' % w["pages_per_s"])
    with open(cpu, "w") as f:
        f.write('"Sornex" %f 1\n' % s["cpu_ms_per_page"])
        f.write('"of which\\nstore commits" %f 2\n' % s["cpu_ms_commits_per_page"])
        f.write('"Scrapy" %f 3\n' % sc["cpu_ms_per_page"])
        f.write('"wget -r\\n(no extraction)" %f 4\n' % w["cpu_ms_per_page"])
    script = """
set terminal pngcairo size 1000,440 font "DejaVu Sans,10"
set output '%s'
set multiplot layout 1,2 title "Crawl of a generated %d-page site on 127.0.0.1 to depth 5, 20 workers / 20 concurrent requests (medians of %d runs)"
set style fill solid 0.85 border -1
set boxwidth 0.6
set bmargin 4
set grid ytics
unset key
set xrange [-0.6:3.6]
set xtics nomirror scale 0
set palette defined (1 "#3465a4", 2 "#729fcf", 3 "#73d216", 4 "#888a85")
unset colorbox
set cbrange [1:4]
set title "pages per second while the queue is not empty"
set logscale y
set yrange [10:*]
plot '%s' using 0:2:3:xtic(1) with boxes lc palette, '' using 0:2:(sprintf("%%.0f", $2)) with labels offset 0,0.8 notitle
unset logscale y
set title "processor milliseconds per page"
set yrange [0:*]
plot '%s' using 0:2:3:xtic(1) with boxes lc palette, '' using 0:2:(sprintf("%%.2f", $2)) with labels offset 0,0.8 notitle
unset multiplot
""" % (path, results["crawl"]["site_pages"], s["runs"], rate, cpu)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.remove(rate)
    os.remove(cpu)


def growth_chart(results, path):
    g = results["growth"]
    sizes = g["sizes"]
    cells = g["sites"]
    rate = path + ".rate.dat"
    split = path + ".split.dat"
    with open(rate, "w") as f:
        for n in sizes:
            row = [str(n // 1000)]
            for site_kind in GROWTH_SITES:
                x = cells.get(site_kind, {}).get("sornex", {}).get(str(n))
                row.append("%f" % x["pages_per_s"] if x else "NaN")
            for site_kind in GROWTH_SITES:
                sc = g["scrapy"].get(site_kind)
                row.append("%f" % sc["pages_per_s"] if sc and n == 0 else "NaN")
            f.write(" ".join(row) + "\n")
    with open(split, "w") as f:
        for site_kind in GROWTH_SITES:
            for n in sizes:
                x = cells.get(site_kind, {}).get("sornex", {}).get(str(n))
                if not x:
                    continue
                fl = g["floor"].get(site_kind, {}).get(str(n), {}).get("commit_ms")
                for key, label in (("split_ms", "all"), ("new_split_ms", "new")):
                    sp = x[key]
                    # "?" is gnuplot's missing value: the floor belongs to the pages with a new finding.
                    f.write('"%s %dk %s" %f %f %f %f %f %s\n' % (
                        site_kind, n // 1000, label, sp["read"], sp["decode"] + sp["encode"], sp["lookup"], sp["edit"],
                        sp["commit"], "%f" % fl if fl is not None and label == "new" else "?"))
    script = """
set terminal pngcairo size 1300,480 font "DejaVu Sans,10"
set output '%s'
set multiplot layout 1,2 title \\
  "Crawl resumed with findings already stored: generated %d-page sites on 127.0.0.1, 20 workers, %d s each"
set grid ytics
set key top right
set title "pages per second"
set xlabel "stored findings (thousands)"
set xrange [-5:105]
set yrange [0:*]
plot '%s' using 1:2 with linespoints lw 2 pt 7 title "bench site (every page a new address)", \
     '' using 1:3 with linespoints lw 2 pt 5 title "footer site (1 page in 10)", \
     '' using 1:4 with points pt 6 ps 2 title "Scrapy, bench site", \
     '' using 1:5 with points pt 4 ps 2 title "Scrapy, footer site"
set title "store milliseconds per page by phase (all pages / pages with a new finding)"
unset xlabel
set style data histograms
set style histogram rowstacked
set style fill solid 0.85 border -1
set boxwidth 0.7
set xtics rotate by -45 scale 0 font ",8"
set xrange [*:*]
set yrange [0:*]
set key top left reverse Left
plot '%s' using 2:xtic(1) title "read", '' using 3 title "decode", '' using 4 title "look-up", \
     '' using 5 title "text edit", '' using 6 title "commit", \
     '' using 0:7 with points pt 9 ps 1.5 lc rgb "black" title "bare commit of datalist"
unset multiplot
""" % (path, results.get("growth_pages", 2000), g["seconds"], rate, split)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.remove(rate)
    os.remove(split)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", default=None)
    ap.add_argument("--runs", type=int, default=3, help="crawl runs per crawler (default 3)")
    ap.add_argument("--pages", type=int, default=2000)
    ap.add_argument("--only", default="crawl,extract,store,startup,export,idle,growth")
    ap.add_argument("--growth-seconds", type=int, default=25, help="time box of each growth crawl (default 25)")
    ap.add_argument("--growth-crawlers", default="sornex,harvest",
                    help="which crawlers the growth workload resumes (default sornex,harvest)")
    ap.add_argument("--crawlers", default="sornex,harvest,scrapy,wget", help="which crawlers the crawl runs")
    ap.add_argument("--redraw", action="store_true", help="only print the table and draw the chart of --out")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "bench-results"))
    os.makedirs(out, exist_ok=True)
    work = os.path.join(build, "bench-work")
    os.makedirs(work, exist_ok=True)
    only = set(args.only.split(","))
    if args.redraw:
        with open(os.path.join(out, "bench-results.json")) as f:
            results = json.load(f)
        if "crawl" in results:
            chart(results, os.path.join(out, "bench-crawl.png"))
        if "growth" in results:
            growth_chart(results, os.path.join(out, "bench-growth.png"))
        print_table(build_rows(results))
        return
    results = {}
    previous = os.path.join(out, "bench-results.json")
    if only != {"crawl", "extract", "store", "startup", "export", "idle", "growth"} and os.path.exists(previous):
        # A partial run replaces only its own workloads in the results file.
        with open(previous) as f:
            results = json.load(f)
    results["machine"] = {"cores": os.cpu_count(), "load_at_start": os.getloadavg()[0]}
    started = time.monotonic()
    if "extract" in only:
        log("extraction ...")
        results["extract"] = program_json(build, "bench_urlextract", ["--repeat", "7"], work)
    if "store" in only:
        log("data store ...")
        results["store"] = program_json(build, "bench_store", ["15"], work)
    if "startup" in only:
        log("start-up ...")
        results["startup"] = startup(build, work, 5)
    if "export" in only:
        log("export ...")
        results["export"] = program_json(build, "bench_export", ["5"], work)
    if "idle" in only:
        log("idle tail ...")
        results["idle"] = program_json(build, "bench_idle", ["1"], work)
    if "crawl" in only:
        log("crawl (%d runs each) ..." % args.runs)
        results["crawl"] = crawl(build, work, args.runs, args.pages, args.crawlers.split(","))
    if "growth" in only:
        log("growth: crawls resumed with findings stored, %d s each ..." % args.growth_seconds)
        results["growth"] = growth(build, work, args.pages, args.growth_seconds, args.growth_crawlers.split(","))
        results["growth_pages"] = args.pages
    results["machine"]["load_at_end"] = os.getloadavg()[0]
    results["seconds"] = time.monotonic() - started

    rows = build_rows(results)
    results["table"] = rows
    with open(os.path.join(out, "bench-results.json"), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(out, "bench-results.csv"), "w", newline="") as f:
        wr = csv.DictWriter(f, fieldnames=list(rows[0].keys()) if rows else ["workload"])
        wr.writeheader()
        wr.writerows(rows)
    if "crawl" in results and {"sornex", "scrapy", "wget"} <= set(results["crawl"]["median"]):
        chart(results, os.path.join(out, "bench-crawl.png"))
    if "growth" in results:
        growth_chart(results, os.path.join(out, "bench-growth.png"))
    print_table(rows)
    print("\n%d s in all; results in %s" % (results["seconds"], out))


if __name__ == "__main__":
    main()
