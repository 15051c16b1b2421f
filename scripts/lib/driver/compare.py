"""scripts/compare-nginx: throughput of nginx with the qelmor module beside
nginx's own access checks, on one core, and what counting decisions costs.

Plain nginx, nginx + `qelmor on` with a valid EncryptMode 2 token, the same
with a module built with QELMOR_COUNTING=OFF (counting compiled out),
nginx's secure_link over "$secure_link_expires$uri$remote_addr secret",
and valid_referers. One worker pinned to the first CPU, `wrk -t1 -c16`
pinned to the second, a 1 KiB media file; the hosts take turns in rounds,
each round in another order, and the medians are compared. Reported, not
checked; any response that is not 200 fails the run. A token is valid for
its minute only (TokenGrace 0), so no run crosses a minute's turn: one
that would waits for the turn.

The module without counting comes from UNCOUNTED_DIR, a build folder
configured with -DQELMOR_COUNTING=OFF; by default BUILD_DIR-uncounted,
configured (Release) and its module built first.

  scripts/compare-nginx [BUILD_DIR] [ROUNDS] [SECONDS] [UNCOUNTED_DIR]   (build/release, 5, 4)
"""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from subprocess import Popen

from . import common, nginx, wrk
from .common import Fatal

NAME = "compare-nginx"
NEEDED = ("qelmor.so", "qelmor", "ngx_http_qelmor_module.so")
MODULE = "ngx_http_qelmor_module.so"
COMPARE_LUA = common.REPO / "tests/load/compare.lua"
MEDIA = "/media/clip.mp4"
NGINX_CPU, WRK_CPU = "01", {1}
# The goals are set for a token of one minute (TokenGrace 0): a request made
# with the token of 10:41:59.999 that reaches nginx at 10:42 is refused,
# which is why no run may cross a minute's turn (MARGIN).
SETTINGS = """\
[KAVRO]
PubKey=compare-key
EncryptMode=2
TokenGrace=0
PassMode=1
MediaExt=.mp4
Mediaaction=1
PlayOnline=0
"""
SECRET = "secret"
# A wrk run ends at least this long before the minute turns: wrk's own
# start and stop, and a busy machine.
MARGIN = 1.0
# The longest run that fits in a minute with its margin.
MAX_SECONDS = 55


@dataclass
class Host:
    """An nginx under test: its check, the request that passes it, and the
    requests per second of each round."""
    name: str
    target: str                # "%s" stands for the minute's token
    check: str = ""            # lines of `location /`
    module: bool = False
    build: Path | None = None  # where its module is, when not the build's own
    process: Popen | None = None
    port: int = 0
    results: list = field(default_factory=list)


def secure_link_target(expires, client=common.CLIENT):
    """The request nginx's secure_link takes: the MD5 of
    "$secure_link_expires$uri$remote_addr secret" in unpadded base64url."""
    digest = hashlib.md5(f"{expires}{MEDIA}{client} {SECRET}".encode()).digest()
    md5 = base64.urlsafe_b64encode(digest).decode().rstrip("=")
    return f"{MEDIA}?md5={md5}&expires={expires}"


def hosts_under_test(expires, uncounted=None):
    """`uncounted`: the build folder of a module without counting, to set
    beside the one with it."""
    return [
        Host("plain", MEDIA),
        Host("module", MEDIA + "?kavro=%s", "qelmor on;", module=True),
        *([Host("module_uncounted", MEDIA + "?kavro=%s", "qelmor on;", module=True,
                build=uncounted)] if uncounted else []),
        Host("secure_link", secure_link_target(expires),
             "secure_link $arg_md5,$arg_expires;\n"
             f'secure_link_md5 "$secure_link_expires$uri$remote_addr {SECRET}";\n'
             'if ($secure_link = "") { return 403; }\n'
             'if ($secure_link = "0") { return 410; }'),
        Host("referers", MEDIA,
             "valid_referers none blocked server_names;\n"
             "if ($invalid_referer) { return 403; }"),
    ]


def median(values):
    """The middle value, the lower of the two middle ones for an even count."""
    ordered = sorted(values, key=float)
    return ordered[(len(ordered) + 1) // 2 - 1]


def paired_ratio(ones, others):
    """The median of the rounds' ratios one / other: two hosts measured in
    the same round share what else the machine did then, which the ratio
    of their medians does not take out."""
    return median(["%.4f" % (float(one) / float(other)) for one, other in zip(ones, others)])


def round_order(hosts, round_number):
    return hosts if round_number % 2 else hosts[::-1]


def location(check):
    return "location / {\n" + "".join(f"    {line}\n" for line in check.splitlines()) + "}"


def prepare(work, build):
    """The site with its media file, and the filter beside its settings;
    the settings' path, for the tokens."""
    (work / "site/media").mkdir(parents=True)
    (work / "filter").mkdir()
    (work / f"site{MEDIA}").write_bytes(os.urandom(1024))
    shutil.copy(build / "qelmor.so", work / "filter")
    ini = work / "filter/KAVRO.ini"
    ini.write_text(SETTINGS)
    return ini


def start(work, processes, build, host, name=NAME, master_process=True, wrapper=(),
          seconds=nginx.START_SECONDS):
    """Starts the host's nginx, configured as this comparison has it; the
    other arguments as nginx.start takes them, for scripts/count-nginx."""
    site = nginx.NginxSite(
        prefix=work / host.name, root=work / "site",
        module=(host.build or build) / MODULE if host.module else None,
        filter=work / "filter/qelmor.so" if host.module else None,
        server=location(host.check), error_level="warn", worker_cpu_affinity=NGINX_CPU,
        master_process=master_process)
    try:
        host.process, host.port = nginx.start(site, processes, wrapper=wrapper, seconds=seconds)
    except nginx.StartFailed as failed:
        raise Fatal(1, f"{name}: nginx ({host.name}) did not start:\n{failed}") from failed
    return site


def machine(title, load_average):
    """The heading of a report: what was measured, when, and on what."""
    return (f"### {title} {common.utc_minute()}: {common.cpus()} CPUs,"
            f" load average {load_average} at the start")


def measure(work, processes, host, seconds):
    """One wrk run; its requests per second as printed."""
    time.sleep(common.pause_before(time.time(), seconds, MARGIN))
    result = wrk.run(processes, work / f"{host.name}.wrk", f"http://127.0.0.1:{host.port}/",
                     COMPARE_LUA, [host.target, work / "tokens"], threads=1, connections=16,
                     seconds=seconds, cpus=WRK_CPU)
    report = result.report
    if report is None or report["errors"] or report["refused"]:
        raise Fatal(1, f"{NAME}: {host.name} answered with errors or other statuses:\n"
                    + result.output)
    return "%.2f" % wrk.per_second(report)


def counting_of(build):
    """QELMOR_COUNTING as the build folder was configured: True (also when
    the cache does not name it: on is the default), False, or None when
    the folder has no CMake cache."""
    try:
        cache = (build / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return None
    found = re.search(r"^QELMOR_COUNTING:BOOL=(\S*)$", cache, re.MULTILINE)
    if not found:
        return True
    return found[1].upper() not in ("OFF", "0", "FALSE", "NO", "N", "")


def build_uncounted(folder):
    """Configures `folder` with QELMOR_COUNTING=OFF, when it is not, and
    builds its nginx module."""
    if counting_of(folder) is None:
        print(f"==> configuring {folder} with QELMOR_COUNTING=OFF", flush=True)
        subprocess.run(["cmake", "-S", str(common.REPO), "-B", str(folder),
                        "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_COMPILER=g++",
                        "-DQELMOR_COUNTING=OFF", "-DQELMOR_BUILD_TESTS=OFF"],
                       stdout=subprocess.DEVNULL, check=True)
    print(f"==> building the module without counting in {folder}", flush=True)
    subprocess.run(["cmake", "--build", str(folder), "--target", "ngx_http_qelmor_module"],
                   stdout=subprocess.DEVNULL, check=True)


def compare(work, processes, build, rounds, seconds, uncounted):
    ini = prepare(work, build)
    now = time.time()
    hosts = hosts_under_test(int(now) + 86400, uncounted)
    # Tokens for every minute the run can reach: its runs, each of which may
    # wait for a minute to turn, twice over.
    runs = (rounds + 1) * len(hosts)
    common.write_tokens(build / "qelmor", ini, work / "tokens",
                        2 * runs * (seconds + 1) // 60 + 3, now)
    for host in hosts:
        start(work, processes, build, host)

    load_average = common.load_average()
    for host in hosts:
        measure(work, processes, host, seconds)  # the warm-up
    for round_number in range(1, rounds + 1):
        for host in round_order(hosts, round_number):
            host.results.append(measure(work, processes, host, seconds))

    middle = {host.name: float(median(host.results)) for host in hosts}
    plain = middle["plain"]
    print(f"""
{machine("nginx comparison", load_average)}
One worker on CPU 0, `wrk -t1 -c16` on CPU 1, 1 KiB file, {rounds} alternating rounds of {seconds} s, medians.

| nginx with            |      req/s | × plain | µs a request over plain | rounds (req/s) |
|-----------------------|-----------:|--------:|------------------------:|----------------|""")
    for host in hosts:
        rate = middle[host.name]
        print("| %-21s | %10.0f | %7.3f | %23.2f | %s|"
              % (host.name, rate, rate / plain, 1e6 / rate - 1e6 / plain,
                 "".join(f"{result} " for result in host.results)))
    print()
    print("module / secure_link: %.3f (goal: at least 1)" % (middle["module"] / middle["secure_link"]))
    print("module / plain: %.3f (goal: at least 0.95)" % (middle["module"] / plain))
    off = middle["module_uncounted"]
    counting = next(host for host in hosts if host.name == "module")
    uncounted = next(host for host in hosts if host.name == "module_uncounted")
    print("module counting / counting compiled out: %.3f, %+.2f µs a request; median of the"
          " rounds' ratios %.3f (goal: within 1%%)"
          % (middle["module"] / off, 1e6 / middle["module"] - 1e6 / off,
             float(paired_ratio(counting.results, uncounted.results))))
    return 0


def main(arguments):
    os.chdir(common.REPO)
    try:
        if len(arguments) > 4 or not all(a.isdigit() for a in arguments[1:3]):
            raise Fatal(2, "usage: " + __doc__.rstrip().rpartition("\n")[2].strip() + "\n")
        build = common.build_folder(NAME, arguments[0] if arguments else None, NEEDED)
        rounds = int(arguments[1]) if len(arguments) > 1 else 5
        seconds = int(arguments[2]) if len(arguments) > 2 else 4
        if not 1 <= seconds <= MAX_SECONDS:
            raise Fatal(2, f"{NAME}: SECONDS from 1 to {MAX_SECONDS}: a run must fit in a minute,"
                        " whose token it uses\n")
        if common.cpus() < 2:
            raise Fatal(2, f"{NAME}: needs two CPUs, one for nginx and one for wrk\n")
        if not counting_of(build):
            raise Fatal(2, f"{NAME}: {build} was configured with QELMOR_COUNTING=OFF; give a"
                        " build with counting, and the one without as UNCOUNTED_DIR\n")
        if len(arguments) > 3:
            uncounted = common.build_folder(NAME, arguments[3], (MODULE,))
        else:
            uncounted = build.with_name(build.name + "-uncounted")
            build_uncounted(uncounted)
        if counting_of(uncounted) is not False:
            raise Fatal(2, f"{NAME}: {uncounted} is not configured with QELMOR_COUNTING=OFF\n")
    except subprocess.CalledProcessError as error:
        sys.stderr.write(f"{NAME}: {' '.join(error.cmd)}: exit status {error.returncode}\n")
        return 1
    except Fatal as fatal:
        sys.stderr.write(fatal.message)
        return fatal.status
    return common.drive(NAME, lambda work, processes: compare(work, processes, build, rounds,
                                                               seconds, uncounted),
                        keep_logs=False)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
