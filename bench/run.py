"""Runs every Sornex benchmark beside its peer in one go and writes the results.

Called by bench/run, which installs the packages and builds the benchmark programs first:

    bench/run [--runs N] [--out FOLDER] [--only WORKLOAD,...]

Workloads: crawl, extract, store, startup, export, idle and growth (the desktop program's task and
its data store), web, webgrowth, docsite and pg (the command-line harvester's web tasks on their
file store and in PostgreSQL). Writes FOLDER/bench-results.json, FOLDER/bench-results.csv,
FOLDER/bench-crawl.png, FOLDER/bench-growth.png and FOLDER/bench-web.png and prints the same table.
Everything runs on this machine: the inputs are generated (or installed by a Debian package), the
web sites are served by an nginx started here on 127.0.0.1, the PostgreSQL server is started here
too, and no request leaves the loopback interface.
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
WORKLOADS = ("crawl", "extract", "store", "startup", "export", "idle", "growth", "web", "webgrowth", "docsite", "pg")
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
    """nginx serving one folder on 127.0.0.1 from a configuration of its own. With log=True every
    request goes to an access log with its time to the millisecond, so that a crawl's fetches are
    counted and timed by the server rather than by the crawler; with mime=True files are served with
    nginx's own table of types (style sheets, scripts and images as such) instead of as plain text."""

    def __init__(self, root, work, log=False, mime=False):
        self.root = root
        self.work = work
        self.port = free_port()
        self.proc = None
        self.log = os.path.join(work, "access.log") if log else None
        self.mime = mime

    def start(self):
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            if os.geteuid() == 0:
                f.write("user root root;\n")
            f.write("daemon off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    % (self.work, self.work))
            f.write("events { worker_connections 1024; }\nhttp {\n")
            f.write("  include /etc/nginx/mime.types;\n" if self.mime else "  types { text/html html; }\n")
            f.write("  default_type text/plain;\n  sendfile on;\n  keepalive_requests 100000;\n")
            if self.log:
                f.write("  log_format bench '$msec $status $request_method $request_uri';\n"
                        "  access_log %s bench;\n" % self.log)
            else:
                f.write("  access_log off;\n")
            for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                f.write("  %s_temp_path %s/%s_temp;\n" % (t, self.work, t))
            f.write("  server { listen 127.0.0.1:%d; root %s; }\n}\n" % (self.port, self.root))
        if self.log and os.path.exists(self.log):
            os.remove(self.log)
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

    def mark(self):
        """Where the access log ends now: requests() from here on are those of what runs next."""
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def requests(self, mark):
        """(time, status, method, address) of each request logged since mark, in the log's order."""
        out = []
        with open(self.log, "rb") as f:
            f.seek(mark)
            for line in f.read().decode("utf-8", "replace").splitlines():
                parts = line.split(" ", 3)
                if len(parts) == 4:
                    out.append((float(parts[0]), int(parts[1]), parts[2], parts[3]))
        return out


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
# Web tasks: the harvester's --web on its own file store and on a PostgreSQL server shared by
# harvesters. Every fetch is counted and timed from nginx's access log, the same way for every
# crawler, and the processor time of each process group (the harvesters, postgres with all its
# backends, nginx) is read from /proc while the crawl runs.

TICKS = os.sysconf("SC_CLK_TCK")
# The stored task of the growth workloads: findings and fetched addresses of other sites, as a
# long-running task has them (the sites of bench_webfilestore).
WEB_BIG_ROWS = 1000000
WEB_SAMPLE_S = 0.2


def cpu_of(pid):
    """User and system seconds of a process, its threads and the children it has reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15]) / TICKS
    except (OSError, IndexError, ValueError):
        return None


def descendants(roots):
    """Every live process below the given ones (one pass over /proc)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    found, todo = set(), list(roots)
    while todo:
        for c in children.get(todo.pop(), ()):
            if c not in found:
                found.add(c)
                todo.append(c)
    return found


def machine_busy():
    """Busy processor seconds of the whole machine since boot, all cores added up."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    return (sum(v) - v[3] - v[4]) / TICKS


def run_watched(commands, servers):
    """Starts the commands at once and runs them to their end while sampling, every 0.2 s, the
    processor time of each of them, of each server's process tree (postgres: the postmaster and
    every backend; nginx: master and worker) and of the whole machine.

    commands: [(name, argv, stdout path or None, cwd or None)]; servers: {name: root pid}.
    Returns {"t0", "procs": {name: {"rc", "wall_s", "cpu_s", "peak_rss_kib", "end"}},
    "samples": [(time, {group: cpu s}, machine busy s)]} with wall-clock times (as nginx logs them)."""
    def sample(procs, tree):
        cpu = {}
        for name, proc in procs.items():
            c = cpu_of(proc.pid)
            if c is not None:
                cpu[name] = c
        for name, root in servers.items():
            cpu[name] = sum(c for c in (cpu_of(p) for p in [root] + sorted(tree.get(name, ()))) if c is not None)
        return (time.time(), cpu, machine_busy())

    tree = {name: descendants([root]) for name, root in servers.items()}
    samples = [sample({}, tree)]
    t0 = time.time()
    procs, files, started = {}, [], time.monotonic()
    try:
        for name, argv, out, cwd in commands:
            f = open(out, "w") if out else subprocess.DEVNULL
            if out:
                files.append(f)
            procs[name] = subprocess.Popen(argv, stdout=f, stderr=subprocess.DEVNULL, cwd=cwd)
        ends, last_tree = {}, time.monotonic()
        while len(ends) < len(procs):
            time.sleep(WEB_SAMPLE_S)
            if servers and time.monotonic() - last_tree > 1:
                tree = {name: descendants([root]) for name, root in servers.items()}
                last_tree = time.monotonic()
            samples.append(sample({n: p for n, p in procs.items() if n not in ends}, tree))
            for name, proc in procs.items():
                if name in ends:
                    continue
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    proc.returncode = os.waitstatus_to_exitcode(status)
                    ends[name] = {"rc": proc.returncode, "wall_s": time.monotonic() - started,
                                  "cpu_s": usage.ru_utime + usage.ru_stime, "peak_rss_kib": usage.ru_maxrss,
                                  "end": time.time()}
    finally:
        for proc in procs.values():
            if proc.returncode is None:
                proc.kill()
                proc.wait()
        for f in files:
            f.close()
    return {"t0": t0, "procs": ends, "samples": samples}


def crawl_figures(run, requests, crawlers):
    """Figures of one watched crawl: fetches and their pace from the access log, processor time of
    each group over the crawl (from the start to the sample right after the last request, so that
    the shared-task harvesters' idle wait at the end is left out), and the machine's load meanwhile.
    crawlers: names of the run's commands that make the crawl (their processor time is the
    crawl's)."""
    times = [r[0] for r in requests]
    pages = len(requests)
    first, last = (min(times), max(times)) if times else (run["t0"], run["t0"])
    samples = run["samples"]
    base = samples[0]
    after = next((s for s in samples if s[0] >= last + 0.05), samples[-1])
    span_cpu_s = after[0] - base[0]
    cpu = {}
    for group in base[1].keys() | after[1].keys():
        cpu[group] = max(0.0, after[1].get(group, 0.0) - base[1].get(group, 0.0))
    for name in crawlers:
        # A crawler that ended before the sample: its own total, as the system counted it.
        if run["procs"][name]["end"] <= after[0]:
            cpu[name] = run["procs"][name]["cpu_s"]
    machine = after[2] - base[2]
    ours = sum(cpu.values())
    res = {
        "pages": pages,
        "distinct": len({r[3] for r in requests}),
        "status_not_200": sum(1 for r in requests if r[1] != 200),
        "span_s": last - first,
        "from_start_s": last - run["t0"],
        "pages_per_s": pages / (last - first) if last > first else None,
        "pages_per_s_from_start": pages / (last - run["t0"]) if last > run["t0"] else None,
        "cpu_s": cpu,
        "cpu_span_s": span_cpu_s,
        "machine_busy_s": machine,
        "other_cpu_s": max(0.0, machine - ours),
        "machine_share": machine / (span_cpu_s * os.cpu_count()) if span_cpu_s > 0 else None,
        "crawler_cpu_s": sum(cpu.get(n, 0.0) for n in crawlers),
        "crawler_cpu_total_s": sum(run["procs"][n]["cpu_s"] for n in crawlers),
        "wall_s": max(run["procs"][n]["wall_s"] for n in crawlers),
        "peak_rss_kib": max(run["procs"][n]["peak_rss_kib"] for n in crawlers),
        "rc": {n: run["procs"][n]["rc"] for n in crawlers},
    }
    if pages:
        res["cpu_ms_per_page"] = 1000 * res["crawler_cpu_total_s"] / pages
        res["cpu_ms_per_page_in_crawl"] = 1000 * res["crawler_cpu_s"] / pages
        res["cpu_ms_per_page_by_group"] = {g: 1000 * v / pages for g, v in cpu.items()}
    return res


def harvest_argv(build, store, log_path, *args):
    return [os.path.join(build, "bin", "sornex-harvest"), "-q", "-s", store, "--log", log_path] + list(args)


def check_status(res, allowed=(0,)):
    for name, rc in res["rc"].items():
        if rc not in allowed:
            raise RuntimeError("%s ended with status %d" % (name, rc))


def web_summary(runs):
    """Medians of the numeric figures of several runs (nested dictionaries one level deep)."""
    keys = runs[0].keys()
    out = {"runs": len(runs)}
    for k in keys:
        v = runs[0][k]
        if isinstance(v, bool):
            continue
        if isinstance(v, (int, float)) or v is None:
            out[k] = median([r.get(k) for r in runs])
        elif isinstance(v, dict) and all(isinstance(x, (int, float)) for x in v.values()):
            out[k] = {g: median([r[k].get(g) for r in runs]) for g in set().union(*(r[k].keys() for r in runs))}
    return out


def bench_site(work, name, pages):
    """The generated bench site in work/name, served by an nginx that logs every request."""
    site = os.path.join(work, name)
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(site)
    server = Nginx(site, work, log=True)
    base = "http://127.0.0.1:%d" % server.port
    subprocess.run([PYTHON, os.path.join(HERE, "gensite.py"), site, base, str(pages)], check=True,
                   stdout=subprocess.DEVNULL)
    return server, base + "/p/0.html"


def scrapy_command(seed, out, cwd):
    return ("scrapy", [PYTHON, "-m", "scrapy", "runspider", os.path.join(HERE, "scrapy_spider.py"), "-a",
                       "seed=" + seed, "-a", "out=" + out], None, cwd)


def watched_scrapy(server, seed, work, servers):
    out = os.path.join(work, "scrapy.json")
    with tempfile.TemporaryDirectory() as cwd:
        mark = server.mark()
        run = run_watched([scrapy_command(seed, out, cwd)], servers)
    res = crawl_figures(run, server.requests(mark), ["scrapy"])
    check_status(res)
    with open(out) as f:
        own = json.load(f)
    res["findings"] = own["findings"]
    res["own_pages_per_s"] = own["pages"] / own["busy_s"] if own["busy_s"] else None
    res["own_cpu_ms_per_page"] = 1000 * own["cpu_busy_s"] / own["pages"] if own["pages"] else None
    return res


def count_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return sum(1 for _ in f)


def web_crawl(build, work, runs, pages):
    """The bench site crawled by a web task on its file store, by Scrapy and by wget -r."""
    server, seed = bench_site(work, "web-site", pages)
    server.start()
    servers = {"nginx": server.proc.pid}
    results = {"harvest": [], "scrapy": [], "wget": []}
    try:
        for r in range(runs):
            everyone = ["harvest", "scrapy", "wget"]
            for who in everyone[r % 3:] + everyone[:r % 3]:
                if who == "harvest":
                    d = os.path.join(work, "web-store")
                    shutil.rmtree(d, ignore_errors=True)
                    os.makedirs(d)
                    found = os.path.join(d, "found.tsv")
                    mark = server.mark()
                    run = run_watched([("harvest", harvest_argv(build, os.path.join(d, "web.mydata"),
                                                                os.path.join(d, "harvest.log"), "--web", "-d", "5",
                                                                seed), found, None)], servers)
                    res = crawl_figures(run, server.requests(mark), ["harvest"])
                    check_status(res)
                    res["findings"] = count_lines(found)
                    shutil.rmtree(d, ignore_errors=True)
                elif who == "scrapy":
                    res = watched_scrapy(server, seed, work, servers)
                else:
                    target = os.path.join(work, "wget-site")
                    shutil.rmtree(target, ignore_errors=True)
                    mark = server.mark()
                    run = run_watched([("wget", ["wget", "--recursive", "--level=4", "--no-parent", "-e",
                                                 "robots=off", "--no-verbose", "--no-host-directories", "-P", target,
                                                 seed], None, None)], servers)
                    res = crawl_figures(run, server.requests(mark), ["wget"])
                    shutil.rmtree(target, ignore_errors=True)
                results[who].append(res)
                log("  web run %d %-7s %5d fetches (%d distinct)  %7.1f pages/s  %6.2f ms CPU/page  load %.1f" % (
                    r + 1, who, res["pages"], res["distinct"], res["pages_per_s"] or 0, res.get("cpu_ms_per_page", 0),
                    os.getloadavg()[0]))
    finally:
        server.stop()
    return {"runs": results, "median": {k: web_summary(v) for k, v in results.items()}, "site_pages": pages}


# ---- Resumed web tasks with a large store


def source_key(*names):
    """A digest of the product's source files that decide a cached store's layout: a cache made by
    another version of them is made again."""
    import hashlib
    h = hashlib.sha256(b"rows %d, layout 2\n" % WEB_BIG_ROWS)
    for name in names:
        with open(os.path.join(HERE, "..", name), "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def big_address(i):
    return "https://www.site%d-example.com/archive/%d?ref=list&page=1" % (i % 1000, i)


def big_finding(i):
    return "old%d@site%d-example.com" % (i, i % 1000)


def big_file_store(build, work):
    """A web file store holding WEB_BIG_ROWS findings and fetched addresses and no task, kept in
    the build folder between runs. The harvester itself makes the file and its tables (a task of
    one page that fails, which leaves the tables behind); the rows then go straight into them."""
    path = os.path.join(work, "webgrowth-big.mydata")
    key = source_key("src/crawl/webfilestore.cpp")
    stamp = path + ".key"
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == key:
        return path
    log("  making the web file store with %d findings and fetched addresses (kept for later runs) ..." % WEB_BIG_ROWS)
    started = time.monotonic()
    # In a child process: SQLite's large cache would otherwise stay in this process, and the peak
    # memory that the system reports for the crawlers started later includes what they inherit.
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            fill_file_store(build, path)
            code = 0
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            os._exit(code)
    if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0:
        raise RuntimeError("the web file store %s could not be made" % path)
    with open(stamp, "w") as f:
        f.write(key)
    log("  ... %.0f MB in %.0f s" % (os.path.getsize(path) / 1e6, time.monotonic() - started))
    return path


def fill_file_store(build, path):
    import sqlite3
    for suffix in ("", "-wal", "-shm", ".key"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    subprocess.run(harvest_argv(build, path, os.devnull, "--web", "--max-pages", "1",
                                "http://127.0.0.1:%d/" % free_port()), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    db = sqlite3.connect(path)
    tables = {row[0] for row in db.execute("select name from sqlite_master where type = 'table'")}
    if not {"address", "finding", "tally"} <= tables:
        raise RuntimeError("the harvester made no web store tables in %s (%s)" % (path, sorted(tables)))
    db.execute("pragma cache_size = -262144")
    db.execute("begin")
    db.executemany("insert into address (url, depth, fetched, queued) values (?, 2, 1, null)",
                   ((big_address(i),) for i in range(WEB_BIG_ROWS)))
    db.executemany("insert into finding (data, url, kwd, depth) values (?, ?, '', 2)",
                   ((big_finding(i), "https://www.site%d-example.com/" % (i % 1000)) for i in range(WEB_BIG_ROWS)))
    db.execute("update tally set waiting = 0, fetched = ?, findings = ?", (WEB_BIG_ROWS, WEB_BIG_ROWS))
    db.commit()
    db.execute("pragma wal_checkpoint(truncate)")
    db.close()


def web_growth(build, work, runs, pages):
    """A web task of the bench site resumed on an empty store and on one with WEB_BIG_ROWS findings
    and fetched addresses. Both stores get the same task first: the seed page, fetched by a run
    limited to one page, whose links wait in the queue; the measured run resumes it."""
    big = big_file_store(build, work)
    server, seed = bench_site(work, "webgrowth-site", pages)
    server.start()
    servers = {"nginx": server.proc.pid}
    results = {"empty": [], "big": []}
    try:
        for r in range(runs):
            for kind in (("empty", "big") if r % 2 == 0 else ("big", "empty")):
                d = os.path.join(work, "webgrowth-store")
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
                store = os.path.join(d, "web.mydata")
                if kind == "big":
                    shutil.copyfile(big, store)
                log_path = os.path.join(d, "harvest.log")
                subprocess.run(harvest_argv(build, store, log_path, "--web", "-d", "5", "--max-pages", "1", seed),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
                mark = server.mark()
                found = os.path.join(d, "found.tsv")
                run = run_watched([("harvest", harvest_argv(build, store, log_path, "--web"), found, None)], servers)
                res = crawl_figures(run, server.requests(mark), ["harvest"])
                check_status(res)
                res["findings"] = count_lines(found)
                res["store_mb"] = os.path.getsize(store) / 1e6
                shutil.rmtree(d, ignore_errors=True)
                results[kind].append(res)
                log("  webgrowth run %d %-5s %5d fetches  %7.1f pages/s from the start (%.1f in the crawl)  "
                    "%5.2f ms CPU/page  load %.1f" % (r + 1, kind, res["pages"], res["pages_per_s_from_start"] or 0,
                                                      res["pages_per_s"] or 0, res.get("cpu_ms_per_page", 0),
                                                      os.getloadavg()[0]))
    finally:
        server.stop()
    return {"rows": WEB_BIG_ROWS, "runs": results, "median": {k: web_summary(v) for k, v in results.items()}}


# ---- A real documentation site

DOC_SITE = "/usr/share/doc/python3.11/html"


def doc_site(build, work, runs):
    """The Python documentation that Debian's python3.11-doc installs, crawled from its index by a
    web task to depth 3 and by wget -r -l 2 (the same reach: the task counts its lines as depth 1).
    Both crawls are read from the access log as sets of addresses."""
    if not os.path.isfile(os.path.join(DOC_SITE, "index.html")):
        raise RuntimeError("%s is missing: install python3.11-doc (scripts/setup does)" % DOC_SITE)
    server = Nginx(DOC_SITE, work, log=True, mime=True)
    seed = "http://127.0.0.1:%d/index.html" % server.port
    server.start()
    servers = {"nginx": server.proc.pid}
    results = {"harvest": [], "wget": []}
    sets = {}
    try:
        for r in range(runs):
            for who in (("harvest", "wget") if r % 2 == 0 else ("wget", "harvest")):
                d = os.path.join(work, "docsite-" + who)
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
                mark = server.mark()
                if who == "harvest":
                    # --same-site: the pages link to python.org and elsewhere, and no request may
                    # leave this machine (wget stays on the seed's host by default).
                    argv = harvest_argv(build, os.path.join(d, "web.mydata"), os.path.join(d, "harvest.log"),
                                        "--web", "-d", "3", "--same-site", seed)
                    out = os.path.join(d, "found.tsv")
                else:
                    argv = ["wget", "-r", "-l", "2", "-e", "robots=off", "--no-verbose", "-nH", "-P", d, seed]
                    out = None
                run = run_watched([(who, argv, out, None)], servers)
                requests = server.requests(mark)
                res = crawl_figures(run, requests, [who])
                check_status(res, (0, 8) if who == "wget" else (0,))
                paths = sorted({q[3] for q in requests})
                sets.setdefault(who, paths)
                res["same_set_as_first_run"] = paths == sets[who]
                shutil.rmtree(d, ignore_errors=True)
                results[who].append(res)
                log("  docsite run %d %-7s %5d fetches (%d distinct)  %6.2f s  %6.2f ms CPU/page  load %.1f" % (
                    r + 1, who, res["pages"], res["distinct"], res["wall_s"], res.get("cpu_ms_per_page", 0),
                    os.getloadavg()[0]))
    finally:
        server.stop()
    h, w = set(sets["harvest"]), set(sets["wget"])

    def kinds(paths):
        counts = {}
        for p in paths:
            ext = os.path.splitext(p.split("?", 1)[0].split("#", 1)[0])[1].lower() or "(none)"
            counts[ext] = counts.get(ext, 0) + 1
        return counts

    return {"runs": results, "median": {k: web_summary(v) for k, v in results.items()}, "root": DOC_SITE,
            "harvest_only": sorted(h - w), "wget_only": sorted(w - h), "both": len(h & w),
            "harvest_only_kinds": kinds(h - w), "wget_only_kinds": kinds(w - h),
            "html_wget_only": sorted(p for p in w - h if p.split("?", 1)[0].endswith((".html", "/")))}


# ---- PostgreSQL


class Postgres:
    """A PostgreSQL cluster of the benchmark in a folder of the build tree, kept between runs with
    its template databases. PostgreSQL refuses to run as root: then the server runs as the user
    postgres that Debian's package creates (through setpriv, as the tests' PostgresServer does).
    The server keeps PostgreSQL's default durability (fsync and synchronous commits on), as a
    shared task store would run; it listens on 127.0.0.1 and on a socket in its folder."""

    def __init__(self, folder):
        self.folder = folder
        self.data = os.path.join(folder, "data")
        versions = sorted((int(v) for v in os.listdir("/usr/lib/postgresql") if v.isdigit()), reverse=True)
        if not versions:
            raise RuntimeError("no PostgreSQL server in /usr/lib/postgresql (install postgresql)")
        self.bin = "/usr/lib/postgresql/%d/bin" % versions[0]
        self.port = None
        self.proc = None
        self.switch = []
        if os.geteuid() == 0:
            import pwd
            pw = pwd.getpwnam("postgres")
            self.uid, self.gid = pw.pw_uid, pw.pw_gid
            self.switch = ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--clear-groups", "--"]

    def key_matches(self, key):
        stamp = os.path.join(self.folder, "bench-key")
        return os.path.exists(stamp) and open(stamp).read() == key

    def set_key(self, key):
        with open(os.path.join(self.folder, "bench-key"), "w") as f:
            f.write(key)

    def init(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        if self.switch:
            os.chown(self.folder, self.uid, self.gid)
        subprocess.run(self.switch + [self.bin + "/initdb", "-D", self.data, "-U", "postgres", "-E", "UTF8",
                                      "--locale=C", "--auth=trust", "--no-sync", "--no-instructions"],
                       check=True, stdout=subprocess.DEVNULL, cwd=self.folder)
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("\ninclude 'bench.conf'\n")

    def start(self):
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                stale = int(f.readline())
            os.kill(stale, 0)
            raise RuntimeError("a server of an earlier run still runs on %s (pid %d): stop it with kill -INT %d"
                               % (self.data, stale, stale))
        except (OSError, ValueError):
            pass  # no server left behind
        self.port = free_port()
        conf = os.path.join(self.data, "bench.conf")
        with open(conf, "w") as f:
            f.write("listen_addresses = '127.0.0.1'\nport = %d\nunix_socket_directories = '%s'\n"
                    "max_connections = 100\nlogging_collector = off\nlog_destination = 'stderr'\n"
                    % (self.port, self.folder))
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write("local all all trust\nhost all all 127.0.0.1/32 trust\n")
        logfile = open(os.path.join(self.folder, "postgres.log"), "a")
        self.proc = subprocess.Popen(self.switch + [self.bin + "/postgres", "-D", self.data], stdout=logfile,
                                     stderr=logfile, start_new_session=True, cwd=self.folder)
        logfile.close()
        for _ in range(300):
            ready = subprocess.run([self.bin + "/pg_isready", "-q", "-h", "127.0.0.1", "-p", str(self.port)])
            if ready.returncode == 0:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("postgres did not start, see %s/postgres.log" % self.folder)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def sql(self, text, db="postgres"):
        out = subprocess.run([self.bin + "/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", self.folder,
                              "-p", str(self.port), "-U", "postgres", "-d", db, "-c", text],
                             check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return out.stdout.decode().strip()

    def uri(self, db):
        return "postgresql://postgres@127.0.0.1:%d/%s" % (self.port, db)


def pg_templates(pg, build, key):
    """The template databases: webtask_empty with the task's schema and nothing in it, webtask_big
    with WEB_BIG_ROWS findings and fetched addresses besides. The harvester makes the schema (a
    one-page task that fails); the rows are made by the server in the schema's own tables."""
    have = set(pg.sql("select datname from pg_database").split())
    if pg.key_matches(key) and {"webtask_empty", "webtask_big"} <= have:
        return
    log("  making the PostgreSQL templates with %d findings and fetched addresses (kept for later runs) ..."
        % WEB_BIG_ROWS)
    started = time.monotonic()
    for name in ("webtask_empty", "webtask_big"):
        if name in have:
            pg.sql("alter database %s is_template false" % name)
            pg.sql("drop database %s" % name)
    pg.sql("create database webtask_empty")
    subprocess.run(harvest_argv(build, pg.uri("webtask_empty"), os.devnull, "--max-pages", "1",
                                "http://127.0.0.1:%d/" % free_port()), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    if pg.sql("select count(*) from information_schema.tables where table_schema = 'sornex'", "webtask_empty") == "0":
        raise RuntimeError("the harvester made no task schema in webtask_empty")
    # Not vacuumed: a new task's tables have never been, and the planner counts on that (it takes a
    # vacuumed empty table to stay empty).
    pg.sql("create database webtask_big template webtask_empty strategy file_copy")
    n = WEB_BIG_ROWS
    pg.sql("insert into sornex.addresses (key, url, depth, queued, fetched) "
           "select sornex.text_key(u), u, 2, false, true from (select 'https://www.site' || (i %% 1000) || "
           "'-example.com/archive/' || i || '?ref=list&page=1' as u from generate_series(0, %d) i) s" % (n - 1),
           "webtask_big")
    pg.sql("insert into sornex.findings (key, data, url, kwd, depth) "
           "select sornex.text_key(d), d, 'https://www.site' || (i %% 1000) || '-example.com/', '', 2 "
           "from (select i, 'old' || i || '@site' || (i %% 1000) || '-example.com' as d "
           "from generate_series(0, %d) i) s order by i" % (n - 1), "webtask_big")
    pg.sql("update sornex.counts set fetched = fetched + %d, findings = findings + %d where slot = 0" % (n, n),
           "webtask_big")
    pg.sql("vacuum analyze", "webtask_big")
    for name in ("webtask_empty", "webtask_big"):
        pg.sql("alter database %s is_template true" % name)
    pg.sql("checkpoint")
    pg.set_key(key)
    log("  ... in %.0f s" % (time.monotonic() - started))


def pg_database(pg, template, n):
    name = "bench_%d" % n
    pg.sql("drop database if exists %s" % name)
    pg.sql("create database %s template %s strategy file_copy" % (name, template))
    return name


def pg_bench(build, work, runs, pages):
    """One harvester and two harvesters on one server beside Scrapy, and a task resumed on the
    empty template and on the large one."""
    pg = Postgres(os.path.join(work, "pg-cluster"))
    key = source_key("src/crawl/pgtaskstore.cpp")
    if not pg.key_matches(key) or not os.path.exists(os.path.join(pg.data, "PG_VERSION")):
        pg.init()
    pg.start()
    server, seed = bench_site(work, "pg-site", pages)
    server.start()
    servers = {"postgres": pg.proc.pid, "nginx": server.proc.pid}
    results = {"one": [], "two": [], "scrapy": [], "empty": [], "big": [], "one_w1": [], "two_w1": []}
    counter = [0]

    def harvesters(count, template, resume=False, workers=None):
        counter[0] += 1
        db = pg_database(pg, template, counter[0])
        d = os.path.join(work, "pg-run")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        if resume:
            subprocess.run(harvest_argv(build, pg.uri(db), os.path.join(d, "seed.log"), "-d", "5", "--max-pages", "1",
                                        seed), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        names = ["harvest %d" % (k + 1) for k in range(count)]
        options = ["-w", str(workers)] if workers else []
        commands = [(name, harvest_argv(build, pg.uri(db), os.path.join(d, "%s.log" % name.replace(" ", "-")),
                                        *(options + ([] if resume else ["-d", "5", seed]))),
                     os.path.join(d, "%s.tsv" % name.replace(" ", "-")), None) for name in names]
        mark = server.mark()
        run = run_watched(commands, servers)
        res = crawl_figures(run, server.requests(mark), names)
        check_status(res)
        res["findings"] = sum(count_lines(os.path.join(d, "%s.tsv" % n.replace(" ", "-"))) for n in names)
        res["stored_findings"] = int(pg.sql("select count(*) from sornex.findings", db))
        res["db_mb"] = int(pg.sql("select pg_database_size('%s')" % db)) / 1e6
        res["idle_tail_s"] = res["wall_s"] - res["from_start_s"]
        res["pages_by_harvester"] = {}
        for n in names:
            with open(os.path.join(d, "%s.log" % n.replace(" ", "-")), encoding="utf-8", errors="replace") as f:
                res["pages_by_harvester"][n] = sum(1 for line in f if " extracting url: " in line)
        pg.sql("drop database %s" % db)
        shutil.rmtree(d, ignore_errors=True)
        return res

    try:
        pg_templates(pg, build, key)
        for r in range(runs):
            # The two crawls of a comparison run next to each other, in turns first: the load of
            # other programs on the machine changes from minute to minute.
            units = [("one", "two"), ("scrapy",), ("one_w1", "two_w1"), ("empty", "big")]
            units = units[r % 4:] + units[:r % 4]
            for who in [w for unit in units for w in (unit if r % 2 == 0 else unit[::-1])]:
                if who == "scrapy":
                    res = watched_scrapy(server, seed, work, servers)
                elif who in ("one", "two"):
                    res = harvesters(1 if who == "one" else 2, "webtask_empty")
                elif who in ("one_w1", "two_w1"):
                    # One worker each: a harvester then waits on the network and the server more than
                    # on the processor, as one far from its server would, and the machine is not
                    # the limit.
                    res = harvesters(1 if who == "one_w1" else 2, "webtask_empty", workers=1)
                else:
                    res = harvesters(1, "webtask_" + who, resume=True)
                results[who].append(res)
                split = res.get("cpu_ms_per_page_by_group", {})
                log("  pg run %d %-6s %5d fetches (%d distinct)  %7.1f pages/s (%.1f from the start)  CPU ms/page %s"
                    "  machine %.0f%% busy, others %.1f s  load %.1f" % (
                        r + 1, who, res["pages"], res["distinct"], res["pages_per_s"] or 0,
                        res["pages_per_s_from_start"] or 0,
                        ", ".join("%s %.2f" % (g, v) for g, v in sorted(split.items())),
                        100 * (res["machine_share"] or 0), res["other_cpu_s"], os.getloadavg()[0]))
    finally:
        server.stop()
        pg.stop()
    rounds = {"%s/%s" % (a, b): [quotient(x["pages_per_s"], y["pages_per_s"]) for x, y in zip(results[a], results[b])]
              for a, b in (("two", "one"), ("two_w1", "one_w1"), ("big", "empty"), ("one", "scrapy"))}
    return {"rows": WEB_BIG_ROWS, "runs": results, "median": {k: web_summary(v) for k, v in results.items()},
            "ratios_by_round": rounds,
            "server": "PostgreSQL %s, default durability (fsync, synchronous_commit on), shared_buffers default"
                      % pg.bin.split("/")[-2]}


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


def quotient(a, b):
    return a / b if a is not None and b else None


def met_if(a, b, test):
    return a is not None and b is not None and test(a, b)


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
    wb = results.get("web")
    if wb:
        m = wb["median"]
        h, sc, w = m["harvest"], m["scrapy"], m["wget"]
        label = "web task, bench site"
        add(label, "pages/s, first to last request in the access log", h["pages_per_s"], "Scrapy", sc["pages_per_s"],
            quotient(h["pages_per_s"], sc["pages_per_s"]), ">= 3 x Scrapy",
            met_if(h["pages_per_s"], sc["pages_per_s"], lambda a, b: a >= 3 * b), "pages/s")
        add(label, "processor time per page, whole process", h["cpu_ms_per_page"], "Scrapy", sc["cpu_ms_per_page"],
            quotient(h["cpu_ms_per_page"], sc["cpu_ms_per_page"]), "<= Scrapy",
            met_if(h["cpu_ms_per_page"], sc["cpu_ms_per_page"], lambda a, b: a <= b), "ms")
        add(label, "processor time per page, Scrapy from its first request to its last page", h["cpu_ms_per_page"],
            "Scrapy", sc["own_cpu_ms_per_page"], quotient(h["cpu_ms_per_page"], sc["own_cpu_ms_per_page"]), "context",
            None, "ms")
        pages = wb["site_pages"]
        add(label, "fetches (distinct addresses) in the access log", "%d (%d)" % (h["pages"], h["distinct"]), "Scrapy",
            "%d (%d)" % (sc["pages"], sc["distinct"]), None, "%d, each once" % pages,
            h["pages"] == pages and h["distinct"] == pages)
        add(label, "findings", h["findings"], "Scrapy", sc["findings"])
        add(label, "pages/s, beside wget --recursive", h["pages_per_s"], "wget", w["pages_per_s"],
            quotient(h["pages_per_s"], w["pages_per_s"]), "context", None, "pages/s")
        add(label, "peak memory", h["peak_rss_kib"] / 1024, "Scrapy", sc["peak_rss_kib"] / 1024,
            quotient(h["peak_rss_kib"], sc["peak_rss_kib"]), "context", None, "MiB")
    wg = results.get("webgrowth")
    if wg:
        e, b = wg["median"]["empty"], wg["median"]["big"]
        label = "web task resumed, file store"
        what = "{:,} stored findings and fetched addresses".format(wg["rows"])
        add(label, "pages/s from the start to the last request, " + what, b["pages_per_s_from_start"], "empty store",
            e["pages_per_s_from_start"], quotient(b["pages_per_s_from_start"], e["pages_per_s_from_start"]),
            ">= 0.9 x empty", met_if(b["pages_per_s_from_start"], e["pages_per_s_from_start"],
                                     lambda x, y: x >= 0.9 * y), "pages/s")
        add(label, "pages/s, first to last request, " + what, b["pages_per_s"], "empty store", e["pages_per_s"],
            quotient(b["pages_per_s"], e["pages_per_s"]), "context", None, "pages/s")
        add(label, "processor time per page, " + what, b["cpu_ms_per_page"], "empty store", e["cpu_ms_per_page"],
            quotient(b["cpu_ms_per_page"], e["cpu_ms_per_page"]), "context", None, "ms")
        add(label, "end of the task after its last fetch, " + what, b["wall_s"] - b["from_start_s"], "empty store",
            e["wall_s"] - e["from_start_s"], None, "context", None, "s")
    ds = results.get("docsite")
    if ds:
        h, w = ds["median"]["harvest"], ds["median"]["wget"]
        label = "web task, Python documentation"
        kinds = ", ".join("%d %s" % (n, k) for k, n in sorted(ds["wget_only_kinds"].items(), key=lambda kv: -kv[1]))
        add(label, "addresses fetched, depth 3 (wget: -l 2)", h["distinct"], "wget -r -l 2", w["distinct"], None,
            "same pages", not ds["harvest_only"] and not ds["html_wget_only"])
        add(label, "fetched by one only: harvester / wget", "%d / %d" % (len(ds["harvest_only"]), len(ds["wget_only"])),
            "wget's own", kinds or "-", None, "explained", None)
        add(label, "wall time", h["wall_s"], "wget -r -l 2", w["wall_s"], quotient(h["wall_s"], w["wall_s"]),
            "<= 2 x wget", met_if(h["wall_s"], w["wall_s"], lambda a, b: a <= 2 * b), "s")
        add(label, "processor time per fetch", h["cpu_ms_per_page"], "wget -r -l 2", w["cpu_ms_per_page"],
            quotient(h["cpu_ms_per_page"], w["cpu_ms_per_page"]), "context", None, "ms")
    pgr = results.get("pg")
    if pgr:
        m = pgr["median"]
        one, two, sc = m["one"], m["two"], m["scrapy"]
        label = "web task, PostgreSQL"
        add(label, "pages/s, one harvester", one["pages_per_s"], "Scrapy", sc["pages_per_s"],
            quotient(one["pages_per_s"], sc["pages_per_s"]), ">= 2 x Scrapy",
            met_if(one["pages_per_s"], sc["pages_per_s"], lambda a, b: a >= 2 * b), "pages/s")
        add(label, "pages/s, two harvesters on one server", two["pages_per_s"], "one harvester", one["pages_per_s"],
            quotient(two["pages_per_s"], one["pages_per_s"]), ">= 1.5 x one",
            met_if(two["pages_per_s"], one["pages_per_s"], lambda a, b: a >= 1.5 * b), "pages/s")
        if "ratios_by_round" in pgr:
            add(label, "two harvesters / one, round by round", " ".join(
                "%.2f" % v for v in pgr["ratios_by_round"]["two/one"] if v is not None), "", None, None, "context")
        for key, name in (("one", "one harvester"), ("two", "two harvesters")):
            x = m[key]
            split = x["cpu_ms_per_page_by_group"]
            harvesters = sum(v for g, v in split.items() if g.startswith("harvest"))
            add(label, "processor ms per page, %s: harvesters / postgres / nginx" % name,
                "%.2f / %.2f / %.2f" % (harvesters, split.get("postgres", 0), split.get("nginx", 0)), "", None, None,
                "", None, "ms")
            span = x["cpu_span_s"]
            ours = sum(x["cpu_s"].values())
            add(label, "cores busy in the crawl, %s: ours / other programs / of %d" % (name, os.cpu_count()),
                "%.2f / %.2f" % (ours / span, x["other_cpu_s"] / span), "", None, None, "", None, "cores")
            per_page = harvesters + split.get("postgres", 0) + split.get("nginx", 0)
            add(label, "pages/s if the %d cores did only this crawl, %s" % (os.cpu_count(), name),
                1000 * os.cpu_count() / per_page if per_page else None, "", None, None, "ceiling", None, "pages/s")
        if "two_w1" in m:
            add(label, "pages/s, two harvesters of one worker each", m["two_w1"]["pages_per_s"], "one of one worker",
                m["one_w1"]["pages_per_s"], quotient(m["two_w1"]["pages_per_s"], m["one_w1"]["pages_per_s"]),
                "context", None, "pages/s")
            add(label, "two harvesters / one, one worker each, round by round", " ".join(
                "%.2f" % v for v in pgr["ratios_by_round"]["two_w1/one_w1"] if v is not None), "", None, None,
                "context")
        e, b = m["empty"], m["big"]
        what = "{:,} stored findings and fetched addresses".format(pgr["rows"])
        add(label, "pages/s resumed, from the start to the last request, " + what, b["pages_per_s_from_start"],
            "empty task", e["pages_per_s_from_start"],
            quotient(b["pages_per_s_from_start"], e["pages_per_s_from_start"]), ">= 0.9 x empty",
            met_if(b["pages_per_s_from_start"], e["pages_per_s_from_start"], lambda x, y: x >= 0.9 * y), "pages/s")
        add(label, "wait after the task is worked off (not in pages/s)", one["idle_tail_s"], "", None, None, "context",
            None, "s")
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


def web_chart(results, path):
    """The web tasks beside their peers: pages per second, processor time per page by process
    group, and the documentation site's wall time."""
    wb = results["web"]["median"]
    pgr = results.get("pg", {}).get("median")
    ds = results.get("docsite", {}).get("median")
    bars = [("file\\nstore", wb["harvest"])]
    if pgr:
        bars += [("PostgreSQL,\\n1 harvester", pgr["one"]), ("PostgreSQL,\\n2 harvesters", pgr["two"])]
    bars += [("Scrapy", wb["scrapy"]), ("wget -r\\n(no extraction)", wb["wget"])]
    rate = path + ".rate.dat"
    cpu = path + ".cpu.dat"
    doc = path + ".doc.dat"
    with open(rate, "w") as f:
        for k, (name, x) in enumerate(bars):
            f.write('"%s" %f %d\n' % (name, x["pages_per_s"], k + 1))
    with open(cpu, "w") as f:
        for name, x in bars:
            split = x["cpu_ms_per_page_by_group"]
            own = sum(v for g, v in split.items() if g not in ("postgres", "nginx"))
            f.write('"%s" %f %f %f\n' % (name, own, split.get("postgres", 0), split.get("nginx", 0)))
    with open(doc, "w") as f:
        if ds:
            f.write('"sornex-harvest\\n--web -d 3" %f 1\n' % ds["harvest"]["wall_s"])
            f.write('"wget -r -l 2" %f 5\n' % ds["wget"]["wall_s"])
    runs = results["web"]["median"]["harvest"]["runs"]
    script = """
set terminal pngcairo size 1500,500 font "DejaVu Sans,10"
set output '%s'
set multiplot layout 1,3 title "Web tasks of sornex-harvest (--web, on its file store or in PostgreSQL) beside Scrapy and wget on 127.0.0.1\\n\
a generated %d-page site to depth 5 with 20 workers / 20 concurrent requests, and the Python documentation (medians of %d runs)"
set style fill solid 0.85 border -1
set bmargin 5
set grid ytics
unset colorbox
set palette defined (1 "#3465a4", 2 "#729fcf", 3 "#204a87", 4 "#73d216", 5 "#888a85")
set cbrange [1:5]
set xtics nomirror scale 0 font ",9"
set title "pages per second (first to last request in nginx's log)"
unset key
set boxwidth 0.6
set xrange [-0.6:%f]
set yrange [0:*]
plot '%s' using 0:2:3:xtic(1) with boxes lc palette, '' using 0:2:(sprintf("%%.0f", $2)) with labels offset 0,0.8 notitle
set title "processor milliseconds per page, by process"
set style data histograms
set style histogram rowstacked
set boxwidth 0.6
set xtics font ",8"
set key top left
set xrange [*:*]
plot '%s' using 2:xtic(1) title "crawler" lc rgb "#3465a4", '' using 3 title "postgres" lc rgb "#f57900", \\
     '' using 4 title "nginx" lc rgb "#888a85"
set style data boxes
set xtics font ",9"
unset key
set title "Python documentation from its index:\\nseconds (%s fetches)"
set xrange [-0.6:1.6]
set yrange [0:*]
%s
unset multiplot
""" % (path, results["web"]["site_pages"], runs, len(bars) - 0.4, rate, cpu,
       "%d / %d" % (ds["harvest"]["distinct"], ds["wget"]["distinct"]) if ds else "not run",
       "plot '%s' using 0:2:3:xtic(1) with boxes lc palette, '' using 0:2:(sprintf(\"%%.2f\", $2)) with labels "
       "offset 0,0.8 notitle" % doc if ds else "plot 0 notitle")
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    for f in (rate, cpu, doc):
        os.remove(f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", default=None)
    ap.add_argument("--runs", type=int, default=3, help="crawl runs per crawler (default 3)")
    ap.add_argument("--pages", type=int, default=2000)
    ap.add_argument("--only", default=",".join(WORKLOADS), help="workloads to run (default: all of %s)"
                    % ",".join(WORKLOADS))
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
        if "web" in results:
            web_chart(results, os.path.join(out, "bench-web.png"))
        print_table(build_rows(results))
        return
    results = {}
    previous = os.path.join(out, "bench-results.json")
    unknown = only - set(WORKLOADS)
    if unknown:
        ap.error("unknown workload %s (known: %s)" % (", ".join(sorted(unknown)), ",".join(WORKLOADS)))
    if only != set(WORKLOADS) and os.path.exists(previous):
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
    # The web tasks' workloads, each with its own peers in the same run.
    for name, what, run in (
            ("web", "web task on the bench site beside Scrapy and wget (%d runs each)" % args.runs,
             lambda: web_crawl(build, work, args.runs, args.pages)),
            ("webgrowth", "web task resumed with %d stored findings and fetched addresses (%d runs each)"
             % (WEB_BIG_ROWS, args.runs), lambda: web_growth(build, work, args.runs, args.pages)),
            ("docsite", "web task on the Python documentation beside wget (%d runs each)" % args.runs,
             lambda: doc_site(build, work, args.runs)),
            ("pg", "web tasks in PostgreSQL beside Scrapy (%d runs each)" % args.runs,
             lambda: pg_bench(build, work, args.runs, args.pages))):
        if name not in only:
            continue
        log(what + " ...")
        load = os.getloadavg()[0]
        began = time.monotonic()
        results[name] = run()
        results[name].update({"load_at_start": load, "load_at_end": os.getloadavg()[0],
                              "seconds": time.monotonic() - began})
    results["machine"]["load_at_end"] = os.getloadavg()[0]
    results["seconds"] = time.monotonic() - started

    # The figures are kept before anything is made of them.
    with open(os.path.join(out, "bench-results.json"), "w") as f:
        json.dump(results, f, indent=1)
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
    if "web" in results:
        web_chart(results, os.path.join(out, "bench-web.png"))
    print_table(rows)
    print("\n%d s in all; results in %s" % (results["seconds"], out))


if __name__ == "__main__":
    main()
