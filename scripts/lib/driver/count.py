"""scripts/count-nginx: the instructions nginx spends on a request, with the
qelmor module and beside nginx's own access checks, as callgrind counts
them.

The hosts of scripts/compare-nginx, configured as it configures them but
each as one process (`master_process off`) under `valgrind
--tool=callgrind`, one after the other: REQUESTS requests of the 1 KiB
media file on one keep-alive connection, every answer 200, then nginx
stopped and callgrind's figures read: the whole program, the event loop
(`ngx_process_events_and_timers`, inclusive: every request, without
startup and stop) and the request's phases (`ngx_http_core_run_phases`,
inclusive). A token is valid for its minute only (TokenGrace 0): no
request is sent in the last second of a minute, and each carries the token
of the minute it is sent in. A host with an answer that is not 200 is
counted again once, at the next minute; a second such answer fails the
run. Instruction counts do not depend on what else the machine does.

The module without counting is counted only when UNCOUNTED_DIR, a build
folder configured with -DQELMOR_COUNTING=OFF, is given.

  scripts/count-nginx [BUILD_DIR] [REQUESTS] [UNCOUNTED_DIR]   (build/release, 20000)

With QELMOR_COUNT_PROFILES=DIR each host's callgrind file is kept there as
HOST.callgrind.
"""
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

from . import common, compare, nginx, ports
from .processes import ended
from .common import Fatal

NAME = "count-nginx"
EVENT_LOOP = "ngx_process_events_and_timers"
PHASES = "ngx_http_core_run_phases"
# No request in the last second of a minute: under callgrind a request
# takes a millisecond or so, far less on the way to nginx.
GUARD = 1.0
# valgrind's start and the write of its figures take seconds, more on a
# busy machine.
START_SECONDS = 120.0
STOP_SECONDS = 120.0
# How often a stop is asked again of an nginx that has not ended.
STOP_AGAIN_SECONDS = 2.0
# Each answer is one connection's 1 KiB: a minute is far more than enough.
READ_SECONDS = 60.0


@dataclass
class Count:
    """callgrind's figures of one host's run, in instructions."""
    whole: int
    loop: int
    phases: int


def totals_of(profile):
    """The instructions of the whole program from a callgrind.out file's
    text: its "totals:" line (what valgrind prints as "Collected"), else
    its "summary:" line; None when it has neither."""
    found = {}
    for line in profile.splitlines():
        key, _, value = line.partition(":")
        if key in ("totals", "summary") and value.split() and value.split()[0].isdigit():
            found.setdefault(key, int(value.split()[0]))
    return found.get("totals", found.get("summary"))


# "15,328,248 (46.40%)  FILE:FUNCTION [OBJECT]"; the percentage is not
# there with --show-percs=no, the default of older versions.
ANNOTATED = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?\S*?:(\S+)(?:\s|$)")


def inclusive_of(annotated, function):
    """The inclusive instructions of `function` in the output of
    `callgrind_annotate --inclusive=yes`, or None when it is not listed.
    The function must not call itself, directly or not, or its calls would
    be counted in its callers' figure and again in its own."""
    for line in annotated.splitlines():
        found = ANNOTATED.match(line)
        if found and found[2] == function:
            return int(found[1].replace(",", ""))
    return None


def send(port, target, token, requests):
    """The requests on one keep-alive connection, each with the token of the
    minute it is sent in; the statuses that were not 200, counted."""
    refused = Counter()
    connection = http.client.HTTPConnection(ports.HOST, port, timeout=READ_SECONDS)
    try:
        for _ in range(requests):
            time.sleep(common.pause_before(time.time(), 0, GUARD))
            connection.request("GET", target.replace("%s", token(common.minute(time.time()))))
            response = connection.getresponse()
            response.read()
            if response.status != 200:
                refused[response.status] += 1
    except (OSError, http.client.HTTPException) as error:
        refused[f"{type(error).__name__}: {error}"] += 1
    finally:
        connection.close()
    return refused


def stop(processes, process):
    """Stops one nginx process, its shell status. nginx without a master
    looks at the flag its handler sets only after each wait for events; a
    signal that comes between the look and the next wait, with no
    connection and no timer left, leaves it waiting for good (valgrind's
    slowness widens the gap): the signal again interrupts the wait."""
    deadline = time.monotonic() + STOP_SECONDS
    while not ended(process) and time.monotonic() < deadline:
        try:
            os.kill(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            break
        again = time.monotonic() + STOP_AGAIN_SECONDS
        while not ended(process) and time.monotonic() < again:
            time.sleep(0.05)
    return processes.stop(process, signal.SIGTERM, 0)


def run(work, processes, build, host, requests, token, attempt):
    """One host's count; None when an answer was not 200."""
    out = work / f"{host.name}.{attempt}.callgrind"
    site = compare.start(work, processes, build, host, name=NAME, master_process=False,
                         wrapper=("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"),
                         seconds=START_SECONDS)
    refused = send(host.port, host.target, token, requests)
    status = stop(processes, host.process)
    if refused:
        print(f"{NAME}: {host.name}: answers that were not 200: "
              + ", ".join(f"{what} ×{times}" for what, times in refused.items()), file=sys.stderr)
        return None
    if status != 0 or not out.exists():
        raise Fatal(1, f"{NAME}: nginx ({host.name}) under callgrind ended with status {status}:\n"
                    + nginx.logs(site))
    # Every function (threshold 100), without the sources' annotation.
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                                "--auto=no", str(out)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True, check=True).stdout
    if os.environ.get("QELMOR_COUNT_PROFILES"):
        # For reading with callgrind_annotate where the instructions go.
        shutil.copy(out, Path(os.environ["QELMOR_COUNT_PROFILES"]) / f"{host.name}.callgrind")
    figures = (totals_of(out.read_text(errors="replace")),
               inclusive_of(annotated, EVENT_LOOP), inclusive_of(annotated, PHASES))
    if None in figures:
        raise Fatal(1, f"{NAME}: {out}: no totals, or no {EVENT_LOOP} or {PHASES} in"
                    " callgrind_annotate's output\n")
    return Count(*figures)


def count(work, processes, build, requests, uncounted):
    ini = compare.prepare(work, build)
    hosts = compare.hosts_under_test(int(time.time()) + 86400, uncounted)
    tokens = {}

    def token(minute):
        if minute not in tokens:
            tokens[minute] = common.issue_token(build / "qelmor", ini, minute)
        return tokens[minute]

    load_average = common.load_average()
    counts = {}
    for host in hosts:
        print(f"==> {host.name}: {requests} requests under callgrind", flush=True)
        counts[host.name] = run(work, processes, build, host, requests, token, 1)
        if counts[host.name] is None:
            print(f"==> {host.name}: once more, at the next minute", flush=True)
            time.sleep(common.pause_before(time.time(), 60, 0))
            counts[host.name] = run(work, processes, build, host, requests, token, 2)
            if counts[host.name] is None:
                raise Fatal(1, f"{NAME}: {host.name} refused requests twice\n")
    print("\n" + "\n".join(report(counts, requests, load_average)))
    return 0


def report(counts, requests, load_average):
    """The table of the counts, the plain host's first; lines of Markdown."""
    plain = counts["plain"]

    def each(figure, sign=""):
        return f"{figure / requests:{sign},.0f}"
    lines = [
        compare.machine("nginx instruction counts", load_average),
        f"callgrind over one nginx process (`master_process off`, the compare-nginx"
        f" configurations otherwise), {requests} requests of a 1 KiB file on one keep-alive"
        " connection, every answer 200; `EncryptMode` 2, `TokenGrace` 0, one key.",
        "",
        "| nginx with       | a request, whole program | over plain | event loop | over plain"
        " | phases | over plain | startup and stop, once |",
        "|------------------|-------:|-------:|-------:|-------:|-------:|-------:|-------:|"]
    for name, found in counts.items():
        lines.append("| %-16s | %6s | %6s | %6s | %6s | %6s | %6s | %10s |" % (
            name, each(found.whole), each(found.whole - plain.whole, "+"), each(found.loop),
            each(found.loop - plain.loop, "+"), each(found.phases),
            each(found.phases - plain.phases, "+"), f"{found.whole - found.loop:,}"))
    module, secure_link = counts["module"], counts["secure_link"]
    lines += [
        "",
        "Whole program: all callgrind counted over the run, divided by the requests; it holds"
        " startup and stop once, the last column (the whole program less the event loop,"
        " `ngx_process_events_and_timers` inclusive), the same for the hosts without the module"
        " and more by the module's loading for those with it. Phases:"
        " `ngx_http_core_run_phases` inclusive.",
        "",
        f"instructions a request added over plain nginx, whole program: module"
        f" {each(module.whole - plain.whole, '+')}, secure_link"
        f" {each(secure_link.whole - plain.whole, '+')} (goal: the module's at most"
        f" secure_link's); event loop only: {each(module.loop - plain.loop, '+')} and"
        f" {each(secure_link.loop - plain.loop, '+')}"]
    return lines


def main(arguments):
    try:
        if len(arguments) > 3 or (len(arguments) > 1 and not arguments[1].isdigit()):
            raise Fatal(2, "usage: " + __doc__.rstrip().rpartition("\n")[2].strip() + "\n")
        build = common.build_folder(NAME, arguments[0] if arguments else None, compare.NEEDED)
        requests = int(arguments[1]) if len(arguments) > 1 else 20000
        if requests < 1:
            raise Fatal(2, f"{NAME}: REQUESTS: at least 1\n")
        if not compare.counting_of(build):
            raise Fatal(2, f"{NAME}: {build} was configured with QELMOR_COUNTING=OFF; give a"
                        " build with counting, and the one without as UNCOUNTED_DIR\n")
        uncounted = None
        if len(arguments) > 2:
            uncounted = common.build_folder(NAME, arguments[2], (compare.MODULE,))
            if compare.counting_of(uncounted) is not False:
                raise Fatal(2, f"{NAME}: {uncounted} is not configured with QELMOR_COUNTING=OFF\n")
    except Fatal as fatal:
        sys.stderr.write(fatal.message)
        return fatal.status
    return common.drive(NAME, lambda work, processes: count(work, processes, build, requests,
                                                             uncounted),
                        keep_logs=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
