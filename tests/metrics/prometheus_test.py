"""Debian's Prometheus scrapes both hosts of the filter, and the counts it
reads back are the requests sent.

qelmor-serve with --metrics-listen and nginx with the module and a
`qelmor_metrics` location (a server of its own) run over one site, each
with its own copy of the filter and KAVRO.ini (ReasonLog=1, so that an
expired token is named as one). A Prometheus of the test's own, on a free
port of 127.0.0.1 with its own storage, scrapes both every second. The
test sends a known set of requests to each host, half of them before a
reload (SIGHUP to qelmor-serve, `nginx -s reload`), waits for scrapes that
began after the last one, and asks Prometheus's HTTP API for
`sum by (result, reason) (qelmor_decisions_total{job="..."})`: every
reason's count must be the number of requests sent for it, and no other
series may be there. Both expositions must pass `promtool check metrics`.
The expositions and the query results are kept in the artifacts folder,
as docs/metrics.md shows them.

docs/metrics.md's examples run too: its scrape configuration passes
`promtool check config`, its alert rules `promtool check rules` and load
into the test's Prometheus, which evaluates them without an error, and
each of its PromQL queries is answered.

  prometheus_test.py --serve BIN --filter SO --tool BIN --nginx BIN|none
                     --module SO|none --docs docs/metrics.md --artifacts DIR

Exit status 0 when every count is right, 1 otherwise, 77 (a skip) when
prometheus, promtool, nginx or the module is missing: scripts/test
installs them.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

from driver import common, nginx, ports
from driver.processes import Processes, children, ended

SKIP = 77
HOST = ports.HOST
SCRAPE_SECONDS = 1
# How long the servers and Prometheus may take to come up, and a scrape to
# come after the last request: far above what they take, only a bound.
START_SECONDS = 30.0
SCRAPE_WAIT_SECONDS = 60.0

SETTINGS = """\
[KAVRO]
PubKey=metrics-test-7d1e
EncryptMode=2
TokenGrace=1
PassMode=1
FriendDomain=www.friend.test
PubFile=freebie.zip
OpenSecurity=1
UrlLength=512
BadChar=%27
CommonExt=.css.png
CommonAction=1
AdvancedExt=.zip
AdvancedAction=1
MediaExt=.mp4
Mediaaction=1
PlayOnline=0
SuperExt=.bak
SuperAction=1
ReasonLog=1
RedirectUrl=http://127.0.0.1/
"""

FILES = {"index.html": b"<!doctype html><title>site</title>\n",
         "about.txt": b"about the site\n",
         "css/site.css": b"body { color: #222; }\n",
         "img/logo.png": b"\x89PNG logo\n" * 40,
         "downloads/freebie.zip": b"PK free\n" * 30,
         "downloads/tool.zip": b"PK tool\n" * 50,
         "media/clip.mp4": b"\0\0\0\x18ftypmp42" * 200,
         "data/site.bak": b"backup\n"}

# Placeholders of a row's path and referer, filled per host and per batch.
OWN_PAGE = "{own}"        # http://ADDRESS:PORT of the host itself
TOKEN = "{token}"         # the token of this minute
EXPIRED = "{expired}"     # the token of ten minutes ago
WRONG = "0123456789abcdef" * 2


@dataclass(frozen=True)
class Row:
    """Requests of one kind: sent `times` times to each host; what the
    client gets (a pass is 200, a refusal 403) and what is counted."""
    name: str
    path: str
    referer: str | None
    times: int
    result: str
    reason: str


# Each row a different number of times, so that two reasons counted under
# each other's name, or a kind counted twice, show.
ROWS = (
    Row("style sheet of the site's own page", "/css/site.css", OWN_PAGE + "/index.html", 1,
        "pass", "same-host-referer"),
    Row("logo on a friend's page", "/img/logo.png", "http://www.friend.test/post", 2,
        "pass", "friendly-referer"),
    Row("hotlinked logo", "/img/logo.png", "http://elsewhere.example/gallery", 3,
        "refuse", "foreign-referer"),
    Row("public download, hotlinked", "/downloads/freebie.zip", "http://elsewhere.example/", 4,
        "pass", "public-file"),
    Row("download with this minute's token", "/downloads/tool.zip?kavro=" + TOKEN, None, 5,
        "pass", "token-valid"),
    Row("download without a token", "/downloads/tool.zip", None, 6, "refuse", "token-missing"),
    Row("clip with a token of ten minutes ago", "/media/clip.mp4?kavro=" + EXPIRED, None, 7,
        "refuse", "token-expired"),
    Row("clip with a token of no minute", "/media/clip.mp4?kavro=" + WRONG, None, 8,
        "refuse", "token-invalid"),
    Row("backup file", "/data/site.bak", None, 9, "refuse", "super-class"),
    Row("text file of no class", "/about.txt", None, 10, "pass", "no-class"),
    Row("query string over UrlLength", "/about.txt?q=" + "x" * 600, None, 11,
        "refuse", "query-too-long"),
    Row("query string with BadChar", "/index.html?q=it%27s", None, 12,
        "refuse", "query-bad-text"),
)

STATUS = {"pass": 200, "refuse": 403}


def expected_counts(rows):
    """(result, reason) -> requests sent."""
    counts = Counter()
    for row in rows:
        counts[(row.result, row.reason)] += row.times
    return counts


def halves(rows):
    """The rows' requests before the reload and after it: each row's first
    half (rounded up) before."""
    before = [(row, (row.times + 1) // 2) for row in rows]
    after = [(row, row.times // 2) for row in rows]
    return before, after


def counts_of(result):
    """(result, reason) -> value of a `sum by (result, reason)` vector from
    Prometheus's HTTP API."""
    found = {}
    for sample in result:
        labels = sample["metric"]
        found[(labels.get("result", ""), labels.get("reason", ""))] = int(float(sample["value"][1]))
    return found


def differences(expected, got):
    """Lines naming each (result, reason) whose count is not the one
    expected, series expected and missing, and series never sent."""
    lines = []
    for key in sorted(set(expected) | set(got)):
        want, have = expected.get(key, 0), got.get(key)
        if have is None:
            lines.append(f"{key[1]} ({key[0]}): sent {want}, no series")
        elif have != want:
            lines.append(f"{key[1]} ({key[0]}): sent {want}, counted {have}")
    return lines


class Failed(Exception):
    pass


# --- the site and the filter copies -----------------------------------------

def doc_blocks(text, language):
    """The fenced blocks of a Markdown text in `language`, in order."""
    return [found[1] for found in
            re.finditer(rf"^```{language}\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)]


def doc_examples(path):
    """(scrape configuration, alert rules, PromQL queries) of the page; a
    missing one fails the test, since the page is to have each."""
    text = Path(path).read_text()
    yaml = doc_blocks(text, "yaml")
    config = [block for block in yaml if block.startswith("scrape_configs:")]
    rules = [block for block in yaml if block.startswith("groups:")]
    queries = doc_blocks(text, "promql")
    if len(config) != 1 or len(rules) != 1 or not queries:
        raise Failed(f"{path}: wanted one scrape configuration, one rules file and queries; "
                     f"found {len(config)}, {len(rules)}, {len(queries)}")
    return config[0], rules[0], queries


def promtool(work, kind, name, text):
    """`promtool check KIND` of the text as a file; fails the test when it
    refuses it."""
    path = work / name
    path.write_text(text)
    checked = subprocess.run(["promtool", "check", kind, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    if checked.returncode != 0:
        raise Failed(f"promtool check {kind} refuses the docs' {name}:\n{checked.stdout}")
    return path


def make_site(work, library):
    site = work / "site"
    for name, body in FILES.items():
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_bytes(body)
    copies = {}
    for host in ("serve", "nginx"):
        folder = work / f"filter-{host}"
        folder.mkdir()
        shutil.copy(library, folder / "qelmor.so")
        (folder / "KAVRO.ini").write_text(SETTINGS)
        copies[host] = folder / "qelmor.so"
    return site, copies


# --- the hosts --------------------------------------------------------------

def wait_for_line(path, pattern, process, what):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        found = re.search(pattern, path.read_text(errors="replace"))
        if found:
            return found
        if ended(process):
            break
        time.sleep(0.05)
    raise Failed(f"{what}:\n" + path.read_text(errors="replace"))


def start_serve(work, processes, serve, site, library):
    out = work / "serve.out"
    with open(out, "wb") as said:
        process = processes.start([serve, "--root", str(site), "--filter", str(library),
                                   "--listen", f"{HOST}:0", "--metrics-listen", f"{HOST}:0"],
                                  stdout=said, stderr=subprocess.STDOUT)
    wait_for_line(out, r"metrics on http://[0-9.]+:[0-9]+/metrics\n", process,
                  "qelmor-serve did not start")
    text = out.read_text()
    port = int(re.search(rf"listening on http://{re.escape(HOST)}:([0-9]+)/", text)[1])
    metrics = re.search(r"metrics on (http://\S+)", text)[1]
    return process, port, metrics, out


def reload_serve(process, out):
    done = out.read_text(errors="replace").count("SIGHUP: the filter registered again")
    os.kill(process.pid, signal.SIGHUP)
    wait_for_line(out, "(SIGHUP: the filter registered again.*\n){%d}" % (done + 1), process,
                  "qelmor-serve did not register the filter again on SIGHUP")


def nginx_config(prefix, site, module, library, port, metrics_port):
    """Two servers: the site, judged by the filter, and the metrics page
    on a port of its own, as an operator keeps it from the public."""
    lines = [f"load_module {module};", f"qelmor_filter {library};"]
    if os.geteuid() == 0:
        lines.append("user root;")
    # Two workers: the counts of both must come back summed.
    lines += ["daemon off;", "master_process on;", "worker_processes 2;",
              f"pid {prefix}/nginx.pid;", f"error_log {prefix}/logs/error.log notice;",
              "events { worker_connections 256; }", "http {",
              "    default_type application/octet-stream;", "    access_log off;"]
    lines += [f"    {kind}_temp_path {prefix}/{kind};"
              for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")]
    lines += ["    server {", f"        listen {HOST}:{port};", f"        root {site};",
              "        qelmor on;", "    }",
              "    server {", f"        listen {HOST}:{metrics_port};",
              "        location = /metrics {", "            qelmor_metrics;",
              f"            allow {HOST};", "            deny all;", "        }", "    }", "}"]
    return "\n".join(lines) + "\n"


def start_nginx(work, processes, program, site, module, library):
    prefix = work / "nginx"
    (prefix / "logs").mkdir(parents=True)
    for _ in range(5):
        port, metrics_port = ports.free_port(), ports.free_port()
        if port == metrics_port:
            continue
        (prefix / "nginx.conf").write_text(
            nginx_config(prefix, site, module, library, port, metrics_port))
        with open(prefix / "stderr", "wb") as stderr:
            process = processes.start([program, "-p", f"{prefix}/", "-c",
                                       str(prefix / "nginx.conf")], stderr=stderr)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and not ended(process):
            if ports.is_listening(port) and ports.is_listening(metrics_port) \
                    and len(children(process.pid)) == 2:
                return process, port, f"http://{HOST}:{metrics_port}/metrics", prefix
            time.sleep(0.05)
        processes.stop(process)
        said = nginx.logs(nginx.NginxSite(prefix=prefix, root=site))
        if "Address already in use" not in said:
            raise Failed("nginx did not start:\n" + said)
    raise Failed("nginx found no free ports")


def reload_nginx(process):
    """SIGHUP, then the old workers gone and two new ones in their place."""
    old = set(children(process.pid))
    os.kill(process.pid, signal.SIGHUP)
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline and not ended(process):
        now = set(children(process.pid))
        if len(now) == 2 and not now & old:
            return
        time.sleep(0.05)
    raise Failed("nginx did not replace its workers on SIGHUP")


# --- Prometheus -------------------------------------------------------------

def prometheus_config(targets, rules):
    jobs = "".join(f"""  - job_name: {job}
    metrics_path: {urllib.parse.urlsplit(url).path}
    static_configs:
      - targets: ['{urllib.parse.urlsplit(url).netloc}']
""" for job, url in targets.items())
    return f"""global:
  scrape_interval: {SCRAPE_SECONDS}s
  scrape_timeout: {SCRAPE_SECONDS}s
  evaluation_interval: {SCRAPE_SECONDS}s
rule_files: ['{rules}']
scrape_configs:
{jobs}"""


def start_prometheus(work, processes, targets, rules):
    config = work / "prometheus.yml"
    config.write_text(prometheus_config(targets, rules))
    log = work / "prometheus.log"
    for _ in range(5):
        port = ports.free_port()
        storage = Path(tempfile.mkdtemp(prefix="tsdb.", dir=work))
        with open(log, "wb") as said:
            process = processes.start(["prometheus", f"--config.file={config}",
                                       f"--storage.tsdb.path={storage}",
                                       f"--web.listen-address={HOST}:{port}",
                                       "--log.level=warn"],
                                      stdout=said, stderr=subprocess.STDOUT)
        api = f"http://{HOST}:{port}"
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and not ended(process):
            try:
                with urllib.request.urlopen(api + "/-/ready", timeout=2) as ready:
                    if ready.status == 200:
                        return process, api
            except OSError:
                pass
            time.sleep(0.2)
        processes.stop(process)
        if "address already in use" not in log.read_text(errors="replace"):
            break
    raise Failed("prometheus did not start:\n" + log.read_text(errors="replace"))


def api_get(api, path, **query):
    return api_answer(api, path, **query)[0]


def api_answer(api, path, **query):
    """(data, the answer's text) of a successful call of the HTTP API."""
    url = f"{api}{path}" + ("?" + urllib.parse.urlencode(query) if query else "")
    with urllib.request.urlopen(url, timeout=10) as answer:
        text = answer.read().decode()
    body = json.loads(text)
    if body.get("status") != "success":
        raise Failed(f"{url}: {body}")
    return body["data"], text


def sample_lines(text):
    """An answer of the HTTP API with each sample of its vector on a line of
    its own, for reading; still the same JSON."""
    return re.sub(r',(?=\{"metric")', ",\n  ", text.replace('"result":[{', '"result":[\n  {', 1)) \
        + "\n"


def last_scrapes(api):
    """job -> (health, lastScrape, lastError) of each target."""
    return {target["labels"]["job"]: (target["health"], target["lastScrape"],
                                      target.get("lastError", ""))
            for target in api_get(api, "/api/v1/targets")["activeTargets"]}


def wait_for_scrapes_after(api, jobs):
    """Until each job's target has been scraped twice since now, each
    time up: the second of them began after anything sent before this
    call was answered, and the first is complete by then."""
    seen = {job: [last_scrapes(api).get(job, ("", "", ""))[1]] for job in jobs}
    deadline = time.monotonic() + SCRAPE_WAIT_SECONDS
    while time.monotonic() < deadline:
        now = last_scrapes(api)
        for job in jobs:
            health, when, error = now.get(job, ("unknown", "", ""))
            if health == "down":
                raise Failed(f"Prometheus could not scrape {job}: {error}")
            # "unknown": a scrape under way, not yet judged.
            if health == "up" and when != seen[job][-1]:
                seen[job].append(when)
        if all(len(times) >= 3 for times in seen.values()):
            return
        time.sleep(0.2)
    raise Failed("Prometheus did not scrape both hosts twice within "
                 f"{SCRAPE_WAIT_SECONDS:.0f} s: {seen}")


# --- the requests -----------------------------------------------------------

def send(port, row, count, tokens):
    """`count` requests of the row, each on a connection of its own; the
    status each must get."""
    own = f"http://{HOST}:{port}"
    path = row.path.replace(TOKEN, tokens["now"]).replace(EXPIRED, tokens["expired"])
    headers = {"User-Agent": "metrics-test"}
    if row.referer:
        headers["Referer"] = row.referer.replace(OWN_PAGE, own)
    for _ in range(count):
        connection = http.client.HTTPConnection(HOST, port, timeout=10)
        try:
            connection.request("GET", path, headers=headers)
            answer = connection.getresponse()
            answer.read()
        finally:
            connection.close()
        if answer.status != STATUS[row.result]:
            raise Failed(f"port {port}: {row.name}: {path} answered {answer.status}, "
                         f"wanted {STATUS[row.result]}")


def tokens_now(tool, ini):
    now = time.time()
    return {"now": common.issue_token(tool, ini, common.minute(now)),
            "expired": common.issue_token(tool, ini, common.minute(now - 600))}


def send_batch(hosts, batch, tool):
    for name, port, library in hosts:
        tokens = tokens_now(tool, library.parent / "KAVRO.ini")
        for row, count in batch:
            send(port, row, count, tokens)


# --- the checks -------------------------------------------------------------

def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.headers.get("Content-Type", ""), answer.read().decode()


def promtool_check(text, job):
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if checked.returncode != 0:
        raise Failed(f"promtool check metrics refuses {job}'s exposition "
                     f"(status {checked.returncode}):\n{checked.stdout}\n{text}")


def query(api, text):
    return api_get(api, "/api/v1/query", query=text)["result"]


def check_doc_examples(api, queries):
    """The docs' rules evaluated without an error, and their queries
    answered; the lines of what is wrong."""
    problems = []
    # A rule not yet evaluated is "unknown": the groups run every second.
    deadline = time.monotonic() + SCRAPE_WAIT_SECONDS
    while True:
        groups = api_get(api, "/api/v1/rules")["groups"]
        rules = [rule for group in groups for rule in group["rules"]]
        if time.monotonic() > deadline or all(rule.get("health") != "unknown" for rule in rules):
            break
        time.sleep(0.2)
    if not rules:
        problems.append("docs: Prometheus loaded none of the alert rules")
    for rule in rules:
        if rule.get("health") != "ok":
            problems.append(f"docs: rule {rule.get('name')}: {rule.get('health')} "
                            f"{rule.get('lastError', '')}")
    for text in queries:
        try:
            api_get(api, "/api/v1/query", query=text)
        except (OSError, Failed) as error:
            detail = error.read().decode(errors="replace") if hasattr(error, "read") else error
            problems.append(f"docs: the query {text.strip()!r} is not answered: {detail}")
    return problems


def check_job(api, job, library):
    """The job's counts as Prometheus has them against the requests sent;
    the lines of what differs, the counts, and Prometheus's answer."""
    problems = []
    data, answer = api_answer(api, "/api/v1/query", query=by_reason(job))
    got = counts_of(data["result"])
    for line in differences(expected_counts(ROWS), got):
        problems.append(f"{job}: {line}")
    filters = {sample["metric"].get("filter")
               for sample in query(api, f'qelmor_decisions_total{{job="{job}"}}')}
    if filters != {str(library)}:
        problems.append(f"{job}: filter labels {sorted(map(str, filters))}, wanted {library}")
    accepted = query(api, f'sum(qelmor_registrations_total{{job="{job}",result="accepted"}})')
    count = int(float(accepted[0]["value"][1])) if accepted else 0
    # One at the start, one at the reload.
    if count != 2:
        problems.append(f"{job}: {count} accepted registrations after a start and a reload")
    return problems, got, answer


def by_reason(job):
    return f'sum by (result, reason) (qelmor_decisions_total{{job="{job}"}})'


def table(got):
    return "".join(f"{reason:<20} {result:<7} {value}\n"
                   for (result, reason), value in sorted(got.items(), key=lambda i: i[0][::-1]))


def run(options, work, processes):
    scrape_config, rules, queries = doc_examples(options.docs)
    promtool(work, "config", "scrape-config.yml", scrape_config)
    rules_file = promtool(work, "rules", "qelmor.rules.yml", rules)
    site, copies = make_site(work, options.filter)
    serve, serve_port, serve_metrics, serve_out = start_serve(
        work, processes, options.serve, site, copies["serve"])
    module, nginx_port, nginx_metrics, _ = start_nginx(
        work, processes, options.nginx, site, options.module, copies["nginx"])
    targets = {"qelmor-serve": serve_metrics, "nginx": nginx_metrics}
    prometheus, api = start_prometheus(work, processes, targets, rules_file)
    print(f"qelmor-serve on {serve_port}, metrics {serve_metrics}; nginx on {nginx_port}, "
          f"metrics {nginx_metrics}; prometheus {api}", flush=True)

    hosts = [("qelmor-serve", serve_port, copies["serve"]),
             ("nginx", nginx_port, copies["nginx"])]
    before, after = halves(ROWS)
    send_batch(hosts, before, options.tool)
    # The counts belong to the server, not to the settings it reads anew.
    reload_serve(serve, serve_out)
    reload_nginx(module)
    send_batch(hosts, after, options.tool)
    wait_for_scrapes_after(api, targets)

    artifacts = Path(options.artifacts)
    artifacts.mkdir(parents=True, exist_ok=True)
    problems = []
    for job, url in targets.items():
        kind, text = fetch(url)
        (artifacts / f"{job}.prom").write_text(text)
        if not kind.startswith("text/plain; version=0.0.4"):
            problems.append(f"{job}: Content-Type {kind!r}")
        promtool_check(text, job)
    for job, _ in targets.items():
        library = copies["serve" if job == "qelmor-serve" else "nginx"]
        found, got, answer = check_job(api, job, library)
        problems += found
        (artifacts / f"{job}.query").write_text(
            f"$ curl -sG {api}/api/v1/query --data-urlencode 'query={by_reason(job)}'\n"
            + sample_lines(answer))
        print(f"{job}: {by_reason(job)}\n" + table(got), end="", flush=True)
    # Both hosts put each decision in the same class.
    by_class = {job: sorted(
        (tuple(sorted(sample["metric"].items())), sample["value"][1])
        for sample in query(api, f'sum by (class, result, reason) '
                                 f'(qelmor_decisions_total{{job="{job}"}})'))
        for job in targets}
    if by_class["qelmor-serve"] != by_class["nginx"]:
        problems.append(f"the hosts' classes differ: {by_class}")
    statuses = counts_of_status(query(
        api, 'sum by (status) (qelmor_serve_requests_total{job="qelmor-serve"})'))
    sent = expected_counts(ROWS)
    wanted = {"2xx": sum(n for (result, _), n in sent.items() if result == "pass"),
              "4xx": sum(n for (result, _), n in sent.items() if result == "refuse")}
    if statuses != wanted:
        problems.append(f"qelmor-serve: requests by status {statuses}, wanted {wanted}")

    problems += check_doc_examples(api, queries)
    if problems:
        raise Failed("\n".join(problems))
    print(f"{sum(sent.values())} requests to each host, every reason counted as sent, "
          "both expositions accepted by promtool, the docs' rules and queries run")
    processes.stop(prometheus)
    return 0


def counts_of_status(result):
    return {sample["metric"].get("status", ""): int(float(sample["value"][1]))
            for sample in result}


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("serve", "filter", "tool", "nginx", "module", "docs", "artifacts"):
        parser.add_argument("--" + name, required=True)
    options = parser.parse_args(arguments)
    missing = [name for name in ("prometheus", "promtool") if not shutil.which(name)]
    if options.nginx == "none" or not Path(options.nginx).exists():
        missing.append("nginx")
    if options.module == "none" or not Path(options.module).exists():
        missing.append("the nginx module (its build needs nginx-dev)")
    if missing:
        print(f"prometheus_test: skipped: {', '.join(missing)} missing "
              "(scripts/test installs them)", file=sys.stderr)
        return SKIP
    work = Path(tempfile.mkdtemp(prefix="qelmor-metrics."))
    status = 1
    try:
        with Processes() as processes:
            status = run(options, work, processes)
    except Failed as failed:
        print(f"prometheus_test: FAIL {failed}", file=sys.stderr)
        for log in sorted(work.glob("*.log")) + sorted(work.glob("*.out")):
            print(f"--- {log.name}\n{log.read_text(errors='replace')[-3000:]}", file=sys.stderr)
    finally:
        if status == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"prometheus_test: files kept in {work}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
