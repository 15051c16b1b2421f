"""scripts/compare-nginx: throughput of nginx with the qelmor module beside
nginx's own access checks, on one core.

Plain nginx, nginx + `qelmor on` with a valid EncryptMode 2 token, nginx's
secure_link over "$secure_link_expires$uri$remote_addr secret", and
valid_referers. One worker pinned to the first CPU, `wrk -t1 -c16` pinned
to the second, a 1 KiB media file; the hosts take turns in rounds, each
round in another order, and the medians are compared. Reported, not
checked; any response that is not 200 fails the run.

  scripts/compare-nginx [BUILD_DIR] [ROUNDS] [SECONDS]   (build/release, 5, 4)
"""
import base64
import hashlib
import os
import shutil
import sys
import time
from dataclasses import dataclass, field
from subprocess import Popen

from . import common, nginx, wrk
from .common import Fatal

NAME = "compare-nginx"
NEEDED = ("qelmor.so", "qelmor", "ngx_http_qelmor_module.so")
COMPARE_LUA = common.REPO / "tests/load/compare.lua"
MEDIA = "/media/clip.mp4"
NGINX_CPU, WRK_CPU = "01", {1}
# A request made with the token of 10:41:59.999 reaches nginx at 10:42: a
# minute of grace takes it, as it would take a player's.
SETTINGS = """\
[KAVRO]
PubKey=compare-key
EncryptMode=2
TokenGrace=1
PassMode=1
MediaExt=.mp4
Mediaaction=1
PlayOnline=0
"""
SECRET = "secret"


@dataclass
class Host:
    """An nginx under test: its check, the request that passes it, and the
    requests per second of each round."""
    name: str
    target: str                # "%s" stands for the minute's token
    check: str = ""            # lines of `location /`
    module: bool = False
    process: Popen | None = None
    port: int = 0
    results: list = field(default_factory=list)


def secure_link_target(expires, client=common.CLIENT):
    """The request nginx's secure_link takes: the MD5 of
    "$secure_link_expires$uri$remote_addr secret" in unpadded base64url."""
    digest = hashlib.md5(f"{expires}{MEDIA}{client} {SECRET}".encode()).digest()
    md5 = base64.urlsafe_b64encode(digest).decode().rstrip("=")
    return f"{MEDIA}?md5={md5}&expires={expires}"


def hosts_under_test(expires):
    return [
        Host("plain", MEDIA),
        Host("module", MEDIA + "?kavro=%s", "qelmor on;", module=True),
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


def round_order(hosts, round_number):
    return hosts if round_number % 2 else hosts[::-1]


def location(check):
    return "location / {\n" + "".join(f"    {line}\n" for line in check.splitlines()) + "}"


def start(work, processes, build, host):
    site = nginx.NginxSite(
        prefix=work / host.name, root=work / "site",
        module=build / "ngx_http_qelmor_module.so" if host.module else None,
        filter=work / "filter/qelmor.so" if host.module else None,
        server=location(host.check), error_level="warn", worker_cpu_affinity=NGINX_CPU)
    try:
        host.process, host.port = nginx.start(site, processes)
    except nginx.StartFailed as failed:
        raise Fatal(1, f"{NAME}: nginx ({host.name}) did not start:\n{failed}") from failed


def measure(work, processes, host, seconds):
    """One wrk run; its requests per second as printed."""
    result = wrk.run(processes, work / f"{host.name}.wrk", f"http://127.0.0.1:{host.port}/",
                     COMPARE_LUA, [host.target, work / "tokens"], threads=1, connections=16,
                     seconds=seconds, cpus=WRK_CPU)
    report = result.report
    if report is None or report["errors"] or report["refused"]:
        raise Fatal(1, f"{NAME}: {host.name} answered with errors or other statuses:\n"
                    + result.output)
    return "%.2f" % wrk.per_second(report)


def compare(work, processes, build, rounds, seconds):
    (work / "site/media").mkdir(parents=True)
    (work / "filter").mkdir()
    (work / f"site{MEDIA}").write_bytes(os.urandom(1024))
    shutil.copy(build / "qelmor.so", work / "filter")
    ini = work / "filter/KAVRO.ini"
    ini.write_text(SETTINGS)
    # Tokens for every minute the run can reach.
    now = time.time()
    common.write_tokens(build / "qelmor", ini, work / "tokens",
                        (rounds * 4 * seconds) // 60 + 3, now)
    hosts = hosts_under_test(int(now) + 86400)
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
### nginx comparison {common.utc_minute()}: {common.cpus()} CPUs, load average {load_average} at the start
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
    print("module / plain: %.3f (goal: at least 0.98)" % (middle["module"] / plain))
    return 0


def main(arguments):
    os.chdir(common.REPO)
    try:
        if len(arguments) > 3 or not all(a.isdigit() for a in arguments[1:]):
            raise Fatal(2, "usage: " + __doc__.rstrip().rpartition("\n")[2].strip() + "\n")
        build = common.build_folder(NAME, arguments[0] if arguments else None, NEEDED)
        rounds = int(arguments[1]) if len(arguments) > 1 else 5
        seconds = int(arguments[2]) if len(arguments) > 2 else 4
        if common.cpus() < 2:
            raise Fatal(2, f"{NAME}: needs two CPUs, one for nginx and one for wrk\n")
    except Fatal as fatal:
        sys.stderr.write(fatal.message)
        return fatal.status
    return common.drive(NAME, lambda work, processes: compare(work, processes, build, rounds,
                                                               seconds), keep_logs=False)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
