"""scripts/load: a bounded load test on 127.0.0.1.

wrk drives a mixed set of requests (passes, refusals, tokens, byte ranges)
at qelmor-serve with the filter, at nginx with ngx_http_qelmor_module, and
at the same nginx without the module. The run fails when any response
differs from the one intended for its request, on socket errors or
timeouts, when a serving process died, or when the serving processes' RSS
grew or shrank by more than 10% between the end of the warm-up and the end
of the run, or when the decisions the filter's hosts counted during a wrk
run (their metrics, read before and after it) are not the requests wrk
made. Requests per second and the ratio nginx with the module / plain
nginx are reported, never asserted. The connection shapes and the faults
(tests/load/shapes.py) fail it only on a wrong answer or none at all; their
latencies, CPU and RSS are printed beside their goals.

  scripts/load [BUILD_DIR]     (default build/release, already built)
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from subprocess import Popen

from . import common, nginx, wrk
from .common import Fatal
from .processes import children, ended, rss_kib

NAME = "load"
# wrk time per host: a warm-up, the whole mix, then only the requests that
# every server answers alike, which is the fair ground for comparing
# throughput with and without the filter (a refusal serves far fewer bytes
# than the file plain nginx sends).
# The hosts take turns at the passes, in rounds, so that a change in what
# else the machine is doing falls on all of them.
WARMUP_SECONDS = 2
MIXED_SECONDS = 11
PASSES_ROUNDS = 3
PASSES_ROUND_SECONDS = 2
# One connection per wrk thread: the check pairs each response with the
# request made before it on the same connection.
CLIENTS = 4
WARMUP_CLIENTS = CLIENTS
# One event loop for qelmor-serve and one worker for each nginx, so that
# the throughputs compare like with like.
SERVE_THREADS = 1
RSS_TOLERANCE_PERCENT = 10
# The connection shapes of tests/load/shapes.py, after the wrk runs: idle
# and slowloris connections open at once, then slow downloads of the 3 MiB
# clip, each against qelmor-serve and nginx with the module.
SHAPE_IDLE = 10000
SHAPE_SLOW = 1000
SHAPE_DOWNLOADS = 1000
# The shapes of faults, after those: readers that stopped reading, on the
# same hosts; idle connections beyond a descriptor limit, on a qelmor-serve
# and a plain nginx started under it; SIGHUPs, one after another, on
# qelmor-serve. Their goals are reported beside the figures, never checked:
# only a wrong answer, or none within 5 s of the connections closing, fails.
SHAPE_STALLED = 300
SHAPE_HELD = 500
FDLIMIT = 128
# The connections the qelmor-serve that takes the connection shapes accepts.
SERVE_CONNECTIONS = 16000
SHAPE_RELOADS = 3000
# How long a graceful stop may take at the end before it counts as a failure.
STOP_SECONDS = 30.0
# Where nginx with the module answers with its counters; qelmor-serve's are
# on a listener of their own.
METRICS_PATH = "/qelmor-metrics"

MIXED_LUA = common.REPO / "tests/load/mixed.lua"
SHAPES_PY = common.REPO / "tests/load/shapes.py"
NEEDED = ("qelmor.so", "qelmor-serve", "qelmor", "ngx_http_qelmor_module.so")
MEDIA = "/media/clip.mp4"
# Big enough for ranges well inside it.
MEDIA_SIZE = 3145728

# Every class is active. Common and advanced refusals get the block page,
# media refusals are diverted to the notice clips, so both kinds of refusal
# are under load.
#
# EncryptMode 2 (key + address + date + hour + minute): the tokens expire
# with their minute, which puts the filter's clock and date code under load
# too. The driver issues the tokens of the minutes the run can reach before
# wrk starts, and the wrk script takes the one of the current minute; near
# the turn of a minute it sends no minute token (tests/load/mixed.lua).
SETTINGS = """\
[KAVRO]
DomainName=
FriendDomain=www.friend.test
PubFile=freebie.zip
OpenSecurity=1
UrlLength=512
BadChar=%27
PubKey=load-4f1c-9a2e-77b0d3
PassMode=1
EncryptMode=2
SuperExt=.bak
SuperAction=1
CommonExt=.css.png.jpg
CommonAction=1
AdvancedExt=.zip.exe
AdvancedAction=1
MediaExt=.mp4.wmv
Mediaaction=0
PlayOnline=1
Title=Not here
Alert=<h1>This file is served only to the pages of this site.</h1>
PauseTime=3
RedirectUrl=http://127.0.0.1/
"""
# The run ends well within two minutes of now; five minutes of tokens cover it.
TOKEN_MINUTES = 4


@dataclass
class Host:
    """A server under test and its figures."""
    name: str
    label: str
    kind: str                  # "serve" or "nginx"
    mode: str                  # what mixed.lua expects of it: "filtered" or "plain"
    process: Popen | None = None
    port: int = 0
    log: Path | None = None    # where it reports trouble
    out: Path | None = None    # qelmor-serve's standard output
    serving: list = field(default_factory=list)    # pids after the warm-up
    rss_start: int | None = None
    rss_end: int | None = None
    rss_change: str | None = None
    rps: str | None = None     # of the mixed set
    metrics: str | None = None  # the URL of its counters, where it counts
    passes_runs: int = 0
    passes_count: int = 0
    passes_us: int = 0
    shapes: dict = field(default_factory=dict)     # (line, key) -> figure

    def serving_pids(self):
        """The processes that serve: qelmor-serve itself, nginx's workers."""
        if self.kind == "serve":
            return [self.process.pid]
        return children(self.process.pid)

    def passes_rps(self):
        if self.passes_us <= 0:
            return None
        return "%.1f" % (self.passes_count / (self.passes_us / 1e6))


@dataclass
class Run:
    build: Path
    work: Path
    processes: object
    failures: list = field(default_factory=list)

    @property
    def site(self):
        return self.work / "site"

    @property
    def filter(self):
        return self.work / "filter/qelmor.so"

    @property
    def tokens(self):
        return self.work / "tokens"

    def fail(self, message):
        print(f"{NAME}: FAIL {message}", file=sys.stderr, flush=True)
        self.failures.append(message)


# --- what a run reads -------------------------------------------------------

def wrk_problems(report):
    """The failed checks of one run of tests/load/mixed.lua."""
    errors = report["errors"]
    found = []
    if errors["connect"] + errors["read"] + errors["write"] + errors["timeout"] > 0:
        found.append("socket errors: connect %d, read %d, write %d, timeout %d"
                     % (errors["connect"], errors["read"], errors["write"], errors["timeout"]))
    if report["wrong"] > 0:
        found.append("%d of %d responses had another status or size than intended"
                     % (report["wrong"], report["requests"]))
    for key, words in (("lost", "requests got no response"),
                       ("unexpected", "responses came to no request"),
                       ("missing_token", "requests found no token issued for their minute")):
        if report[key] > 0:
            found.append(f"{report[key]} {words}")
    # Each kind of request must have been made, or the run proves nothing
    # about it.
    if report["unanswered"]:
        found.append("no response at all for " + ", ".join(report["unanswered"]))
    return found


def wrk_summary(report):
    seconds = report["duration_us"] / 1e6
    latency = report["latency_us"]
    return ("%7d in %5.2f s: %8.1f/s, %6.0f MB; latency mean %.2f, p99 %.2f, max %.2f ms"
            % (report["requests"], seconds, report["requests"] / seconds, report["bytes"] / 1e6,
               latency["mean"] / 1000, latency["p99"] / 1000, latency["max"] / 1000))


def rss_verdict(start, end, tolerance):
    """(the change in percent as printed, whether it is within the tolerance)."""
    change = "%+.1f" % (100 * (end - start) / start) if start > 0 else "n/a"
    return change, start > 0 and end > 0 and 100 * abs(end - start) <= tolerance * start


def wait_before_passes(second, seconds):
    """Seconds to wait, at `second` of the minute, so that a stretch of
    `seconds` ends before the last second of the minute: near its turn the
    wrk script holds back the requests with minute tokens, which changes the
    mix, and the passes of the hosts are to be compared on one mix."""
    if second == 0 or second + seconds + 1 >= 59:
        return (61 - second) % 60
    return 0


def passes_order(hosts, round_number):
    """Each round another host goes first, so that what else the machine
    does falls on all of them alike."""
    turn = (round_number - 1) % len(hosts)
    return hosts[len(hosts) - turn:] + hosts[:len(hosts) - turn]


def shape_figures(output):
    """The key=value figures of the "shapes: NAME ..." lines of
    tests/load/shapes.py, by (NAME, key)."""
    figures = {}
    for line in output.splitlines():
        found = re.match(r"shapes: (?!FAIL )(\w+) (.*)", line)
        if found:
            for word in found[2].split():
                key, equals, value = word.partition("=")
                if equals:
                    figures[(found[1], key)] = value
    return figures


def unfinished(output, names):
    """The shapes asked for whose figures never came: the script stopped
    before their end."""
    done = {line.split()[1] for line in output.splitlines()
            if line.startswith("shapes: ") and len(line.split()) > 2
            and "=" in line.split()[2]}
    return [name for name in names if name not in done]


def goal_verdict(figure, below, at_least=0):
    """Whether a figure as printed is within its goal, at least `at_least`
    and under `below`; a figure that is not a number (nan: no answer)
    misses it."""
    if figure is None or figure == "":
        return "n/a"
    try:
        met = at_least <= float(figure) < below
    except ValueError:
        met = False
    return "goal met" if met else "goal NOT met"


def rss_goal(before, after, tolerance):
    """(RSS before -> after (change%), verdict) of the reloads."""
    try:
        start, end = int(before), int(after)
    except (TypeError, ValueError):
        return "n/a", "n/a"
    change, steady = rss_verdict(start, end, tolerance)
    return (f"{start} -> {end} ({change}%)", "goal met" if steady else "goal NOT met")


def log_lines(host):
    try:
        return len(host.log.read_bytes().splitlines())
    except OSError:
        return 0


def log_problems(host):
    """The first lines of the host's log that speak of trouble."""
    try:
        lines = host.log.read_text(errors="replace").splitlines()
    except OSError:
        lines = []
    if host.kind == "serve":
        # The filter's line of what it guards is no problem.
        found = [line for line in lines if not line.startswith("qelmor: guarding ")]
    else:
        found = [line for line in lines
                 if re.search(r"\[(error|alert|crit|emerg)\]|exited on signal", line)]
    return "\n".join(found[:5]).rstrip("\n")


def decisions_counted(exposition):
    """The sum of the qelmor_decisions_total samples of a Prometheus text
    exposition: every decision the host's filters made."""
    total = 0
    for line in exposition.splitlines():
        name = re.match(r"[a-zA-Z_:][a-zA-Z0-9_:]*", line)
        if not name or name[0] != "qelmor_decisions_total":
            continue
        # After the labels, whose values may hold blanks and braces: the
        # value, then maybe a timestamp.
        rest = line.rpartition("}")[2] if "{" in line else line[len(name[0]):]
        total += int(float(rest.split()[0]))
    return total


def counted_problem(counted, answered, in_flight):
    """What is wrong when a host counted `counted` decisions over a wrk run
    whose requests the filter judges once each: the `answered` ones must
    all be counted, and those `in_flight` when wrk stopped may be; None
    when nothing is."""
    if answered <= counted <= answered + in_flight:
        return None
    made = f"{answered} requests" + (f" and {in_flight} in flight" if in_flight else "")
    return f"counted {counted} decisions for wrk's {made} ({counted - answered:+d})"


# --- the site ---------------------------------------------------------------

def make_site(run):
    site = run.site
    for folder in ("img", "css", "downloads", "media", "data"):
        (site / folder).mkdir(parents=True)
    (run.work / "filter").mkdir()
    page = ["<!doctype html><html><head><title>Load site</title>",
            '<link rel="stylesheet" href="/css/site.css"></head><body>',
            '<img src="/img/logo.png" alt="logo"><p>',
            *["A page of the load site, with a logo and a style sheet."] * 40,
            "</p></body></html>"]
    (site / "index.html").write_text("".join(line + "\n" for line in page))
    (site / "about.txt").write_text("About the load site: nothing here is checked.\n" * 20)
    (site / "css/site.css").write_text(
        "body { margin: 0 auto; max-width: 60em; color: #222; }\n" * 60)
    for path, size in (("img/logo.png", 6144), ("img/photo.jpg", 40960),
                       ("downloads/freebie.zip", 20480), ("downloads/tool.zip", 24576),
                       ("downloads/setup.exe", 30720), (MEDIA.lstrip("/"), MEDIA_SIZE),
                       ("media/talk.wmv", 49152), ("media/short.mp4", 32768),
                       ("data/site.bak", 2048),
                       # The notice clips a refused media request is diverted
                       # to; their sizes differ from every real file's, so that
                       # the check tells them apart.
                       ("KAVRO.wmv", 5000), ("KAVRO.mp4", 7000)):
        (site / path).write_bytes(os.urandom(size))
    # The filter reads KAVRO.ini from the folder of the library it was
    # loaded from, so the library gets a folder of its own.
    shutil.copy(run.build / "qelmor.so", run.filter)
    ini = run.work / "filter/KAVRO.ini"
    ini.write_text(SETTINGS)
    now = time.time()
    common.write_tokens(run.build / "qelmor", ini, run.tokens, TOKEN_MINUTES, now)
    # A token of the same minute a day earlier is one that has expired.
    stale = common.issue_token(run.build / "qelmor", ini, common.minute(now - 86400))
    with open(run.tokens, "a") as tokens:
        tokens.write(f"stale {stale}\n")


# --- the hosts --------------------------------------------------------------

def start_serve(run, host, threads=SERVE_THREADS, nofile=None, max_connections=None,
                metrics=False):
    """`threads` None: the server's own default number of loops. `metrics`:
    with its counters on a listener of their own."""
    folder = run.work / host.name
    folder.mkdir()
    host.log = folder / "err"
    host.out = folder / "out"
    loops = ["--threads", str(threads)] if threads else []
    if max_connections:
        loops += ["--max-connections", str(max_connections)]
    if metrics:
        loops += ["--metrics-listen", "127.0.0.1:0"]
    with open(folder / "out", "wb") as out, open(host.log, "wb") as err:
        host.process = run.processes.start(
            [str(run.build / "qelmor-serve"), "--root", str(run.site), "--filter", str(run.filter),
             "--listen", "127.0.0.1:0", *loops, "--quiet"],
            stdout=out, stderr=err, nofile=nofile)
    for _ in range(100):
        said = (folder / "out").read_text(errors="replace")
        found = re.search(r"listening on http://127\.0\.0\.1:([0-9]*)/", said)
        counters = re.search(r"metrics on (http://\S+)\n", said)
        if found and found[1] and (counters or not metrics):
            host.port = int(found[1])
            host.metrics = counters[1] if counters else None
            return
        if ended(host.process):
            break
        time.sleep(0.1)
    raise Fatal(1, f"{NAME}: qelmor-serve did not start:\n"
                + (folder / "out").read_text(errors="replace") + host.log.read_text(errors="replace"))


def start_nginx(run, host, with_module, nofile=None):
    site = nginx.NginxSite(
        prefix=run.work / host.name, root=run.site,
        module=run.build / "ngx_http_qelmor_module.so" if with_module else None,
        filter=run.filter if with_module else None,
        server="index index.html;" + (
            f"\nqelmor on;\nlocation = {METRICS_PATH} "
            "{ qelmor_metrics; allow 127.0.0.1; deny all; }" if with_module else ""),
        worker_connections=16384, mime_types=True,
        worker_rlimit_nofile=nofile or resource.getrlimit(resource.RLIMIT_NOFILE)[0])
    host.log = site.prefix / "logs/error.log"
    try:
        host.process, host.port = nginx.start(site, run.processes, nofile)
    except nginx.StartFailed as failed:
        raise Fatal(1, f"{NAME}: nginx ({host.label}) did not start:\n{failed}") from failed
    if with_module:
        host.metrics = f"http://127.0.0.1:{host.port}{METRICS_PATH}"


def read_decisions(run, host):
    """The decisions the host has counted so far; None, a failure, when its
    counters cannot be read."""
    try:
        with urllib.request.urlopen(host.metrics, timeout=10) as answer:
            return decisions_counted(answer.read().decode())
    except (OSError, ValueError, IndexError) as error:
        run.fail(f"{host.label}: its counters at {host.metrics}: {error}")
        return None


# --- the runs ---------------------------------------------------------------

def run_wrk(run, host, phase, mode, seconds, connections=CLIENTS):
    """One wrk run of tests/load/mixed.lua; its report, or None when wrk did
    not finish. Its failed checks become the run's, and so do decisions the
    host counted meanwhile that are not wrk's requests."""
    before = read_decisions(run, host) if host.metrics else None
    result = wrk.run(run.processes, run.work / f"{host.name}.{phase}",
                     f"http://127.0.0.1:{host.port}/", MIXED_LUA, [mode, run.site, run.tokens],
                     threads=connections, connections=connections, seconds=seconds, timeout="2s")
    where = f"{host.label} ({phase})"
    report = result.report
    if report is None:
        run.fail(f"{where}: wrk did not finish its run:")
        sys.stderr.write("".join(f"    {line}\n" for line in result.output.splitlines()))
        return None
    for problem in wrk_problems(report):
        run.fail(f"{where}: {problem}")
    sys.stderr.write("".join(f"      {sample}\n" for sample in report["samples"]))
    print("  %-32s %s" % (f"{host.label}, {phase}:", wrk_summary(report)))
    after = read_decisions(run, host) if before is not None else None
    if after is not None:
        counted = after - before
        in_flight = report.get("in_flight", 0)
        print("  %-32s %7d decisions counted: %d requests answered, %d in flight at the end"
              % ("", counted, report["requests"], in_flight))
        problem = counted_problem(counted, report["requests"], in_flight)
        if problem:
            run.fail(f"{where}: {problem}")
    return report


def warm_up(run, host):
    run_wrk(run, host, "warm-up", host.mode, WARMUP_SECONDS, WARMUP_CLIENTS)
    host.serving = host.serving_pids()
    host.rss_start = rss_kib(host.serving)


def mixed(run, host):
    report = run_wrk(run, host, "mixed", host.mode, MIXED_SECONDS)
    if report:
        host.rps = "%.1f" % wrk.per_second(report)


def passes(run, host, seconds):
    """Another stretch of the passes, added to the ones before."""
    time.sleep(wait_before_passes(time.localtime().tm_sec, seconds))
    host.passes_runs += 1
    report = run_wrk(run, host, f"passes-{host.passes_runs}", "passes", seconds)
    if report:
        host.passes_count += report["requests"]
        host.passes_us += report["duration_us"]


def check_end(run, host):
    """Alive, the same serving processes as after the warm-up (nginx's master
    replaces a crashed worker with a new pid), nothing alarming in the logs,
    and RSS within the tolerance."""
    now_serving = host.serving_pids()
    if ended(host.process):
        run.fail(f"{host.label}: the server process {host.process.pid} is gone")
    elif host.serving != now_serving:
        run.fail(f"{host.label}: the serving processes changed from"
                 f" [{' '.join(map(str, host.serving))}] to [{' '.join(map(str, now_serving))}]")
    host.rss_end = rss_kib(now_serving)
    start = host.rss_start or 0
    host.rss_change, steady = rss_verdict(start, host.rss_end, RSS_TOLERANCE_PERCENT)
    if not steady:
        run.fail(f"{host.label}: RSS went from {start} KiB after the warm-up to {host.rss_end} KiB"
                 f" at the end ({host.rss_change}%, at most {RSS_TOLERANCE_PERCENT}% allowed)")
    problems = log_problems(host)
    if problems:
        run.fail(f"{host.label}: its log says: {problems}")


def shapes(run, host, names, phase="shapes"):
    """tests/load/shapes.py's shapes `names` against a host; its failures
    become the run's, its figures the host's."""
    out = run.work / f"{host.name}.{phase}"
    argv = [sys.executable, str(SHAPES_PY), "--port", str(host.port)]
    for pid in host.serving_pids():
        argv += ["--pid", str(pid)]
    argv += ["--tokens", str(run.tokens), "--media", MEDIA, "--media-size", str(MEDIA_SIZE),
             "--idle", str(SHAPE_IDLE), "--slow", str(SHAPE_SLOW),
             "--downloads", str(SHAPE_DOWNLOADS), "--stalled", str(SHAPE_STALLED),
             "--held", str(SHAPE_HELD), "--reloads", str(SHAPE_RELOADS)]
    for said in (host.out, host.log):
        if host.kind == "serve" and said:
            argv += ["--said", str(said)]
    for name in names:
        argv += ["--shape", name]
    logged = log_lines(host)
    with open(out, "wb") as output:
        run.processes.run(argv, stdout=output, stderr=subprocess.STDOUT)
    host.shapes[(phase, "log_lines")] = str(log_lines(host) - logged)
    text = out.read_text(errors="replace")
    lines = text.splitlines()
    for line in lines:
        if line.startswith("shapes: FAIL "):
            run.fail(f"{host.label} ({phase}): {line[len('shapes: FAIL '):]}")
    missing = unfinished(text, names)
    if missing:
        run.fail(f"{host.label} ({phase}): did not finish {', '.join(missing)}:")
        sys.stderr.write("".join(f"    {line}\n" for line in lines))
    host.shapes.update(shape_figures(text))
    print("  %-32s %s" % (f"{host.label}, {phase}:",
                          "".join(f"{line} " for line in lines
                                  if line.startswith("shapes: ") and "=" in line
                                  and not line.startswith("shapes: FAIL "))))


def stop(run, host):
    """A graceful stop, whose exit status must be 0."""
    # SIGQUIT is nginx's graceful shutdown.
    number = signal.SIGTERM if host.kind == "serve" else signal.SIGQUIT
    status = run.processes.stop(host.process, number, STOP_SECONDS)
    if status != 0:
        run.fail(f"{host.label}: exited with status {status} when stopped")


# --- the summary ------------------------------------------------------------

def shown(value):
    return "n/a" if value is None or value == "" else str(value)


def ratio(a, b):
    a, b = float(a or 0), float(b or 0)
    return "%.3f" % (a / b) if b > 0 else "n/a"


def print_summary(hosts, load_average, elapsed):
    serve, module, plain = hosts
    print(f"""
### Load run {common.utc_minute()}: {common.cpus()} CPUs, load average {load_average} at the start, wrk -t{CLIENTS} -c{CLIENTS} on loopback

Requests per second over {MIXED_SECONDS} s of the mixed set (passes, block-page and
diverted refusals, minute tokens, byte ranges), then over {PASSES_ROUNDS * PASSES_ROUND_SECONDS} s of its passes
only (the three hosts in turns of {PASSES_ROUND_SECONDS} s), after a {WARMUP_SECONDS} s warm-up on {WARMUP_CLIENTS} connections. RSS in KiB of
qelmor-serve / the nginx workers, after the warm-up and at the end.

| host                  | mixed req/s  | passes req/s | RSS start |   RSS end |  change |
|-----------------------|-------------:|-------------:|----------:|----------:|--------:|""")
    for host in hosts:
        print("| %-21s | %12s | %12s | %9s | %9s | %7s |"
              % (host.label, shown(host.rps), shown(host.passes_rps()), shown(host.rss_start),
                 shown(host.rss_end), shown(host.rss_change) + "%"))
    print(f"""
nginx + module / plain nginx, passes only: {ratio(module.passes_rps(), plain.passes_rps())} (goal: at least 0.95; reported, not checked)
nginx + module / plain nginx, mixed set:   {ratio(module.rps, plain.rps)} (its refusals send a page, not the file)
qelmor-serve / nginx + module, passes only: {ratio(serve.passes_rps(), module.passes_rps())} (goal: at least 0.8; one loop against one worker; reported, not checked)
wall time of the hosts' runs: {elapsed} s

Connection shapes: {SHAPE_IDLE} idle and {SHAPE_SLOW} slowloris connections open at once, the
slowest of five page requests among them and after they closed; then
{SHAPE_DOWNLOADS} downloads of the 3 MiB clip at once through 64 KiB receive windows, read
slowly, with one page request while they run. RSS in KiB of the serving
processes with the connections open. Goals: pages under 100 ms among the idle
and slow connections, under 20 ms during the downloads (below, with the faults).

| host                  | page ms, idle+slow | page ms, after | RSS, idle+slow | downloads done | page ms, downloads | RSS, downloads |
|-----------------------|-------:|-------:|-------:|----------:|-------:|-------:|""")
    for host in (serve, module):
        figures = [host.shapes.get(key) for key in (
            ("idle", "page_ms_max"), ("idle", "after_ms_max"), ("idle", "rss_kib"),
            ("downloads", "complete"), ("downloads", "page_ms"), ("downloads", "rss_kib"))]
        print("| %-21s | %6s | %6s | %6s | %9s | %6s | %6s |"
              % (host.label, *map(shown, figures)))


# Each figure of the faults beside its goal: (what, shape, key, goal as
# printed, the figure must be at least, and below).
FAULT_GOALS = (
    (f"CPU % of a core, {SHAPE_HELD} idle over {FDLIMIT} descriptors", "fdlimit", "cpu_percent",
     "under 10", 0, 10),
    ("lines in its log meanwhile (paused, resumed)", "fdlimit", "log_lines", "2", 1, 3),
    ("page ms after they closed", "fdlimit", "after_ms", "under 1000", 0, 1000),
    (f"page ms among {SHAPE_STALLED} stalled readers", "stalled", "page_ms_max", "under 100",
     0, 100),
    (f"page ms during {SHAPE_DOWNLOADS} slow downloads", "downloads", "page_ms", "under 20", 0, 20),
)


def fault_rows(serve, nginx_host, limited_serve, limited_nginx):
    """The rows of the faults table: (what, qelmor-serve, nginx, goal,
    verdict of qelmor-serve's figure)."""
    rows = []
    for what, shape, key, goal, at_least, below in FAULT_GOALS:
        ours, theirs = (limited_serve, limited_nginx) if shape == "fdlimit" else (serve, nginx_host)
        figure = ours.shapes.get((shape, key))
        rows.append((what, shown(figure), shown(theirs.shapes.get((shape, key))), goal,
                     goal_verdict(figure, below, at_least)))
    rss, verdict = rss_goal(serve.shapes.get(("reloads", "rss_before_kib")),
                            serve.shapes.get(("reloads", "rss_after_kib")), RSS_TOLERANCE_PERCENT)
    rows.append((f"RSS KiB over {SHAPE_RELOADS} SIGHUPs", rss, "not run",
                 f"within {RSS_TOLERANCE_PERCENT}%", verdict))
    return rows


def print_faults(rows):
    print(f"""
Faults: {SHAPE_HELD} idle connections held open at qelmor-serve (its default loops) and at
plain nginx, each started with RLIMIT_NOFILE {FDLIMIT}, CPU over 3 s, then a page from the
moment they close; {SHAPE_STALLED} readers that ask for the 3 MiB clip with a valid token
and never read, the slowest of five pages among them; {SHAPE_RELOADS} SIGHUPs to qelmor-serve,
each after the one before was answered. The nginx column: with the module, and
plain under the descriptor limit. Goals are reported, not checked; "nan" is a page
that got no answer within 5 s while the connections were open.

| figure                                         | qelmor-serve             | nginx    | goal       | qelmor-serve |
|------------------------------------------------|-------------------------:|---------:|------------|--------------|""")
    for row in rows:
        print("| %-46s | %24s | %8s | %-10s | %-12s |" % row)


def load(work, processes, build):
    run = Run(build, work, processes)
    make_site(run)
    started = int(time.time())
    load_average = common.load_average()
    hosts = [Host("serve", "qelmor-serve + filter", "serve", "filtered"),
             Host("module", "nginx + module", "nginx", "filtered"),
             Host("plain", "nginx, no module", "nginx", "plain")]
    serve, module, plain = hosts
    # Room for the 11,000 connections of the idle shape: the server's own
    # cap keeps two descriptors for each (a download's file), and this
    # machine's limit may not be raised.
    start_serve(run, serve, max_connections=SERVE_CONNECTIONS, metrics=True)
    start_nginx(run, module, with_module=True)
    start_nginx(run, plain, with_module=False)
    print("==> " + ", ".join(f"{host.label} on 127.0.0.1:{host.port}" for host in hosts))
    for host in hosts:
        warm_up(run, host)
    for host in hosts:
        mixed(run, host)
    for round_number in range(1, PASSES_ROUNDS + 1):
        for host in passes_order(hosts, round_number):
            passes(run, host, PASSES_ROUND_SECONDS)
    for host in hosts:
        check_end(run, host)
    # One host at a time, the others idle.
    shapes(run, serve, ["idle", "downloads", "stalled"])
    shapes(run, module, ["idle", "downloads", "stalled"])
    shapes(run, serve, ["reloads"], "reloads")
    limited = [Host("serve-fdlimit", f"qelmor-serve, {FDLIMIT} fds", "serve", "filtered"),
               Host("plain-fdlimit", f"nginx, {FDLIMIT} fds", "nginx", "plain")]
    start_serve(run, limited[0], threads=None, nofile=FDLIMIT)
    start_nginx(run, limited[1], with_module=False, nofile=FDLIMIT)
    for host in limited:
        shapes(run, host, ["fdlimit"], "fdlimit")
    for host in hosts + limited:
        stop(run, host)
    print_summary(hosts, load_average, int(time.time()) - started)
    print_faults(fault_rows(serve, module, *limited))

    if run.failures:
        print(file=sys.stderr)
        print(f"{NAME}: {len(run.failures)} check(s) failed:", file=sys.stderr)
        sys.stderr.write("".join(f"  - {failure}\n" for failure in run.failures))
        return 1
    print(f"{NAME}: every response as intended, no socket errors, hosts alive, RSS steady,"
          " every request counted")
    return 0


def main(arguments):
    os.chdir(common.REPO)
    try:
        build = common.build_folder(
            NAME, arguments[0] if arguments else None, NEEDED,
            "; build with cmake --preset release && cmake --build --preset release")
    except Fatal as fatal:
        sys.stderr.write(fatal.message)
        return fatal.status
    # Eleven thousand connections at once need as many descriptors, here and
    # in the servers, which inherit the limit.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    return common.drive(NAME, lambda work, processes: load(work, processes, build), keep_logs=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
