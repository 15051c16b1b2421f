"""The load drivers' own parts: the judgments they make of wrk's and
shapes.py's figures, the helpers for ports and process groups, and nginx's
configurations under `nginx -t`.

  PYTHONPATH=scripts/lib python3 -m unittest discover -s tests/load
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from driver import common, compare, count, load, nginx, ports, processes, wrk

# tests/load/shapes.py, which unittest's discovery puts on the path.
import shapes

CLEAN = {"requests": 1000, "duration_us": 2_000_000, "bytes": 5_000_000,
         "latency_us": {"mean": 250.5, "p99": 3000, "max": 9000},
         "errors": {"connect": 0, "read": 0, "write": 0, "timeout": 0, "status": 0},
         "wrong": 0, "lost": 0, "unexpected": 0, "missing_token": 0,
         "samples": [], "unanswered": []}


def report(**changes):
    found = json.loads(json.dumps(CLEAN))
    for key, value in changes.items():
        if key in found["errors"]:
            found["errors"][key] = value
        else:
            found[key] = value
    return found


def gone(pid, seconds=10.0):
    """Waits until no process has the pid (a zombie counts as gone)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not ports.alive(pid):
            return True
        time.sleep(0.05)
    return False


def has_children(pid, count, seconds=10.0):
    deadline = time.monotonic() + seconds
    while len(processes.children(pid)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return len(processes.children(pid)) >= count


class Judgments(unittest.TestCase):
    def test_wrk_problems(self):
        rows = [
            ("a clean run", report(), []),
            # The mix's refusals are 403s, which wrk counts as status errors.
            ("status errors are the intended refusals", report(status=40), []),
            ("socket errors", report(read=2, timeout=1),
             ["socket errors: connect 0, read 2, write 0, timeout 1"]),
            ("wrong responses out of all", report(wrong=3),
             ["3 of 1000 responses had another status or size than intended"]),
            ("lost, unexpected and tokenless in that order",
             report(missing_token=1, unexpected=2, lost=3),
             ["3 requests got no response", "2 responses came to no request",
              "1 requests found no token issued for their minute"]),
            ("kinds of request never answered", report(unanswered=["super", "query-bad-char"]),
             ["no response at all for super, query-bad-char"]),
        ]
        for name, given, expected in rows:
            with self.subTest(name):
                self.assertEqual(load.wrk_problems(given), expected)

    def test_wrk_summary(self):
        self.assertEqual(
            load.wrk_summary(report(requests=26703, duration_us=2_095_920, bytes=387_123_456,
                                    latency_us={"mean": 850.4, "p99": 6404, "max": 9751})),
            "  26703 in  2.10 s:  12740.5/s,    387 MB; latency mean 0.85, p99 6.40, max 9.75 ms")

    def test_rss_verdict(self):
        rows = [
            ("steady", 8896, 8916, ("+0.2", True)),
            ("no change", 11376, 11376, ("+0.0", True)),
            ("grown by the tolerance exactly", 1000, 1100, ("+10.0", True)),
            ("grown past it", 1000, 1101, ("+10.1", False)),
            ("shrunk past it", 1000, 890, ("-11.0", False)),
            ("no figure after the warm-up", 0, 1000, ("n/a", False)),
            ("a serving process gone at the end", 1000, 0, ("-100.0", False)),
        ]
        for name, start, end, expected in rows:
            with self.subTest(name):
                self.assertEqual(load.rss_verdict(start, end, 10), expected)

    def test_wait_before_passes(self):
        rows = [
            ("the turn of the minute itself", 0, 2, 1),
            ("well inside the minute", 10, 2, 0),
            ("ends two seconds before the turn", 55, 2, 0),
            ("would reach the last second", 56, 2, 5),
            ("the last second", 59, 2, 2),
            ("a longer stretch starts earlier", 50, 8, 11),
        ]
        for name, second, seconds, expected in rows:
            with self.subTest(name):
                self.assertEqual(load.wait_before_passes(second, seconds), expected)

    def test_passes_order(self):
        hosts = ["serve", "module", "plain"]
        rows = [(1, ["serve", "module", "plain"]), (2, ["plain", "serve", "module"]),
                (3, ["module", "plain", "serve"]), (4, ["serve", "module", "plain"])]
        for round_number, expected in rows:
            with self.subTest(round=round_number):
                self.assertEqual(load.passes_order(hosts, round_number), expected)

    def test_shape_figures(self):
        output = ("shapes: idle open=10000 slow open=1000\n"
                  "shapes: FAIL among idle and slow connections: the page request got b''\n"
                  "shapes: idle page_ms_max=0.9 after_ms_max=nan rss_kib=24212\n"
                  "shapes: downloads complete=999/1000 page_ms=248.2 rss_kib=51348 seconds=20.9\n"
                  "shapes: FAIL stalled readers: 3 could not=ask\n"
                  "shapes: stalled readers=300 page_ms_max=4.1 rss_kib=30000\n"
                  "shapes: fdlimit held=500 cpu_percent=99.7 after_ms=nan\n"
                  "shapes: reloads handled=3000/3000 rss_before_kib=20000 rss_after_kib=23000\n")
        figures = load.shape_figures(output)
        rows = [("idle", "page_ms_max", "0.9"), ("idle", "after_ms_max", "nan"),
                ("idle", "rss_kib", "24212"), ("downloads", "complete", "999/1000"),
                ("downloads", "rss_kib", "51348"), ("downloads", "missing", None),
                ("stalled", "page_ms_max", "4.1"), ("fdlimit", "cpu_percent", "99.7"),
                ("fdlimit", "after_ms", "nan"), ("reloads", "rss_after_kib", "23000"),
                # A failure's words are no figures.
                ("stalled", "could", None), ("FAIL", "could", None)]
        for line, key, expected in rows:
            with self.subTest(f"{line} {key}"):
                self.assertEqual(figures.get((line, key)), expected)

    def test_unfinished(self):
        rows = [
            ("every shape's figures", "shapes: idle open=1 slow open=1\n"
             "shapes: idle page_ms_max=1.0\nshapes: stalled readers=300\n",
             ["idle", "stalled"], []),
            ("stopped in the middle", "shapes: idle open=1 slow open=1\n", ["idle", "downloads"],
             ["downloads"]),
            # The line of a failure names no shape it finished.
            ("only failures", "shapes: FAIL fdlimit: the page request got b''\n", ["fdlimit"],
             ["fdlimit"]),
            ("a traceback", "Traceback (most recent call last):\n", ["reloads"], ["reloads"]),
        ]
        for name, output, names, expected in rows:
            with self.subTest(name):
                self.assertEqual(load.unfinished(output, names), expected)

    def test_goal_verdict(self):
        rows = [
            ("under", "4.1", 100, 0, "goal met"),
            ("at the goal is not under it", "100.0", 100, 0, "goal NOT met"),
            ("over", "212.9", 20, 0, "goal NOT met"),
            ("no answer", "nan", 1000, 0, "goal NOT met"),
            ("not run", None, 10, 0, "n/a"),
            ("exactly one line", "1", 2, 1, "goal met"),
            ("no line at all", "0", 2, 1, "goal NOT met"),
            ("a line per attempt", "3021", 2, 1, "goal NOT met"),
        ]
        for name, figure, below, at_least, expected in rows:
            with self.subTest(name):
                self.assertEqual(load.goal_verdict(figure, below, at_least), expected)

    def test_rss_goal(self):
        rows = [
            ("steady", "20000", "21000", ("20000 -> 21000 (+5.0%)", "goal met")),
            ("grown", "20000", "30000", ("20000 -> 30000 (+50.0%)", "goal NOT met")),
            ("the reloads never ran", None, None, ("n/a", "n/a")),
            ("the server gone", "20000", "0", ("20000 -> 0 (-100.0%)", "goal NOT met")),
        ]
        for name, before, after, expected in rows:
            with self.subTest(name):
                self.assertEqual(load.rss_goal(before, after, 10), expected)

    def test_fault_rows_take_the_limited_hosts_for_the_limit(self):
        hosts = [load.Host(name, name, "serve", "filtered") for name in
                 ("serve", "module", "serve-fdlimit", "plain-fdlimit")]
        serve, module, limited_serve, limited_nginx = hosts
        serve.shapes = {("stalled", "page_ms_max"): "3.0", ("downloads", "page_ms"): "25.0",
                        ("reloads", "rss_before_kib"): "100", ("reloads", "rss_after_kib"): "105",
                        ("fdlimit", "cpu_percent"): "0.0"}
        module.shapes = {("stalled", "page_ms_max"): "2.0", ("downloads", "page_ms"): "1.0"}
        limited_serve.shapes = {("fdlimit", "cpu_percent"): "98.0", ("fdlimit", "log_lines"): "1",
                                ("fdlimit", "after_ms"): "12.0"}
        limited_nginx.shapes = {("fdlimit", "cpu_percent"): "0.3"}
        self.assertEqual([row[1:] for row in load.fault_rows(*hosts)], [
            ("98.0", "0.3", "under 10", "goal NOT met"),
            ("1", "n/a", "2", "goal met"),
            ("12.0", "n/a", "under 1000", "goal met"),
            ("3.0", "2.0", "under 100", "goal met"),
            ("25.0", "1.0", "under 20", "goal NOT met"),
            ("100 -> 105 (+5.0%)", "not run", "within 10%", "goal met")])

    def test_decisions_counted(self):
        exposition = "\n".join([
            "# HELP qelmor_decisions_total Decisions of the filter.",
            "# TYPE qelmor_decisions_total counter",
            'qelmor_decisions_total{filter="/srv/a/qelmor.so",class="common",result="pass",'
            'reason="same-host-referer"} 1200',
            # A path with a blank, a brace and an escaped quote in it.
            'qelmor_decisions_total{filter="/srv/my site}/\\"q\\".so",class="media",'
            'result="refuse",reason="token-expired"} 34',
            'qelmor_decisions_total{filter="/srv/a/qelmor.so",class="none",result="pass",'
            'reason="no-class"} 5 1700000000000',
            "# HELP qelmor_decisions_total_other Not the family.",
            'qelmor_decisions_total_other{filter="x"} 1000000',
            'qelmor_registrations_total{filter="/srv/a/qelmor.so",result="accepted"} 3',
            "qelmor_serve_requests_total 99999", ""])
        self.assertEqual(load.decisions_counted(exposition), 1239)
        self.assertEqual(load.decisions_counted("# HELP qelmor_decisions_total x\n"), 0)

    def test_counted_problem(self):
        rows = [
            ("each answered request once", 1000, 1000, 0, None),
            ("and the one in flight judged", 1001, 1000, 1, None),
            ("the ones in flight not judged", 1000, 1000, 4, None),
            ("one answered request not counted", 999, 1000, 0,
             "counted 999 decisions for wrk's 1000 requests (-1)"),
            ("counted beyond those in flight", 1003, 1000, 2,
             "counted 1003 decisions for wrk's 1000 requests and 2 in flight (+3)"),
            ("a kind counted twice", 1500, 1000, 1,
             "counted 1500 decisions for wrk's 1000 requests and 1 in flight (+500)"),
        ]
        for name, counted, answered, in_flight, expected in rows:
            with self.subTest(name):
                self.assertEqual(load.counted_problem(counted, answered, in_flight), expected)

    def test_ratio(self):
        rows = [("both", "29393.3", "29871.4", "0.984"), ("no divisor", "12.0", None, "n/a"),
                ("no dividend", None, "12.0", "0.000")]
        for name, a, b, expected in rows:
            with self.subTest(name):
                self.assertEqual(load.ratio(a, b), expected)


class ShapeReadings(unittest.TestCase):
    def test_cpu_ticks(self):
        tail = "S 1 2 3 0 -1 4194560 100 0 0 0 %d %d 0 0 20 0 2 0 500 1000 200"
        rows = [
            ("a plain name", "812 (qelmor-serve) " + tail % (250, 31), 281),
            ("a name with blanks and parentheses", "9 (a) b (c) " + tail % (7, 0), 7),
            ("idle", "1 (nginx) " + tail % (0, 0), 0),
        ]
        for name, stat, expected in rows:
            with self.subTest(name):
                self.assertEqual(shapes.cpu_ticks(stat), expected)

    def test_cpu_ticks_of_this_process(self):
        with open(f"/proc/{os.getpid()}/stat") as stat:
            self.assertGreaterEqual(shapes.cpu_ticks(stat.read()), 0)

    def test_said_count(self):
        rows = [
            ("answered", "qelmor-serve: SIGHUP: the filter registered again and read x\n", 1),
            ("refused settings count as answered",
             "qelmor-serve: SIGHUP: x: missing; the settings in force stay\n", 1),
            ("other lines", "qelmor-serve: listening on http://127.0.0.1:1/\n"
             "qelmor-serve: SIGUSR1: access log reopened\n", 0),
            ("several", "qelmor-serve: SIGHUP: a\nqelmor-serve: SIGHUP: b\n", 2),
        ]
        for name, text, expected in rows:
            with self.subTest(name):
                self.assertEqual(shapes.said_count(text), expected)

    def test_said_reads_what_comes_after_it_began(self):
        with tempfile.TemporaryDirectory() as folder:
            out, err = Path(folder) / "out", Path(folder) / "err"
            out.write_text("qelmor-serve: SIGHUP: before the start\n")
            err.write_text("")
            said = shapes.Said([out, err])
            self.assertEqual(said.count(), 0)
            with open(out, "a") as file:
                # Half a line is counted once it is whole, and only once.
                file.write("qelmor-serve: SIGH")
                file.flush()
                self.assertEqual(said.count(), 0)
                file.write("UP: read\n")
            with open(err, "a") as file:
                file.write("qelmor-serve: SIGHUP: refused\n")
            self.assertEqual(said.count(), 2)
            self.assertEqual(said.count(), 0)
            said.close()


class Comparison(unittest.TestCase):
    def test_median(self):
        rows = [("odd count", ["3.00", "1.00", "2.00"], "2.00"),
                ("even count takes the lower", ["4.00", "1.00", "3.00", "2.00"], "2.00"),
                ("by value, not by text", ["9.50", "10.10", "100.00"], "10.10"),
                ("one round", ["7.25"], "7.25")]
        for name, values, expected in rows:
            with self.subTest(name):
                self.assertEqual(compare.median(values), expected)

    def test_secure_link_target(self):
        # Digests made with `openssl md5 -binary | openssl base64`, the way
        # nginx's documentation makes them, then made URL-safe.
        rows = [("a '+' in the digest", 1700000001, "jBk-JcoKevn4reO8Y61SvQ"),
                ("a '/' in the digest", 1700000005, "W7iVDRoE_L_o0pz0U2ow1g")]
        for name, expires, md5 in rows:
            with self.subTest(name):
                self.assertEqual(compare.secure_link_target(expires),
                                 f"/media/clip.mp4?md5={md5}&expires={expires}")

    def test_paired_ratio(self):
        rows = [
            ("steady", ["100", "200", "300"], ["100", "200", "300"], "1.0000"),
            # The medians, 80 and 95, come from different rounds: their
            # ratio would be 0.84 where one is faster in two rounds of three.
            ("the medians of other rounds", ["100", "60", "80"], ["95", "55", "100"], "1.0526"),
            ("one round far off", ["99", "98", "10"], ["100", "100", "100"], "0.9800"),
        ]
        for name, ones, others, expected in rows:
            with self.subTest(name):
                self.assertEqual(compare.paired_ratio(ones, others), expected)

    def test_counting_of(self):
        rows = [
            ("turned off", "QELMOR_COUNTING:BOOL=OFF\n", False),
            ("turned off as 0", "CMAKE_BUILD_TYPE:STRING=Release\nQELMOR_COUNTING:BOOL=0\n", False),
            ("on", "QELMOR_COUNTING:BOOL=ON\n", True),
            ("a cache from before the option: on", "CMAKE_BUILD_TYPE:STRING=Release\n", True),
            ("another option of a like name", "QELMOR_COUNTING_X:BOOL=OFF\n", True),
            ("no cache: not configured", None, None),
        ]
        for name, cache, expected in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                if cache is not None:
                    (Path(folder) / "CMakeCache.txt").write_text(cache)
                self.assertEqual(compare.counting_of(Path(folder)), expected)

    def test_round_order(self):
        hosts = ["plain", "module", "secure_link", "referers"]
        self.assertEqual(compare.round_order(hosts, 1), hosts)
        self.assertEqual(compare.round_order(hosts, 2), hosts[::-1])

    def test_pause_before(self):
        # 1800 s is a minute's turn; a token is valid for its minute only.
        rows = [
            ("fits with its margin", 1800 + 10, 4, 1.0, 0.0),
            ("ends exactly at the margin", 1800 + 55, 4, 1.0, 0.0),
            ("would end inside the margin", 1800 + 55.5, 4, 1.0, 4.5 + common.AFTER_TURN),
            ("would cross the turn", 1800 + 58, 4, 1.0, 2 + common.AFTER_TURN),
            ("a single request in the last second", 1800 + 59.25, 0, 1.0,
             0.75 + common.AFTER_TURN),
            ("a single request before it", 1800 + 58.75, 0, 1.0, 0.0),
            ("just after the turn", 1800 + 0.01, 55, 1.0, 0.0),
        ]
        for name, now, seconds, margin, expected in rows:
            with self.subTest(name):
                self.assertAlmostEqual(common.pause_before(now, seconds, margin), expected)


ANNOTATED = """\
--------------------------------------------------------------------------------
Ir                   file:function
--------------------------------------------------------------------------------
33,036,238 (100.0%)  PROGRAM TOTALS
33,036,238 (100.0%)  ???:0x000000000001ab70 [/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2]
 1,234,567 ( 3.74%)  ???:ngx_http_core_run_phases_of_another [/usr/lib/nginx/modules/m.so]
25,219,222 (76.34%)  ???:ngx_process_events_and_timers [/usr/sbin/nginx]
15,328,248 (46.40%)  ???:ngx_http_core_run_phases [/usr/sbin/nginx]
       913 ( 0.00%)  ./src/core/ngx_cycle.c:ngx_init_cycle [/usr/sbin/nginx]
       512  ???:qelmor_decide [/tmp/filter/qelmor.so]
"""


class CallgrindFigures(unittest.TestCase):
    def test_totals_of(self):
        rows = [
            ("totals, not summary", "events: Ir\nsummary: 33036238\n\ntotals: 33038427\n",
             33038427),
            ("summary only", "events: Ir\nsummary: 120\n", 120),
            ("several events: the first, Ir", "events: Ir Dr\ntotals: 500 200\n", 500),
            ("a function of a like name", "fn=(1) totals\n5 5\nsummary: 9\n", 9),
            ("a run cut short", "events: Ir\nfn=(1) main\n", None),
        ]
        for name, profile, expected in rows:
            with self.subTest(name):
                self.assertEqual(count.totals_of(profile), expected)

    def test_inclusive_of(self):
        rows = [
            ("a longer name that begins alike is another", count.PHASES, 15328248),
            ("the event loop", count.EVENT_LOOP, 25219222),
            ("a source path before the name", "ngx_init_cycle", 913),
            ("without a percentage", "qelmor_decide", 512),
            ("not listed", "ngx_http_secure_link_variable", None),
            ("the program's totals are no function", "TOTALS", None),
        ]
        for name, function, expected in rows:
            with self.subTest(name):
                self.assertEqual(count.inclusive_of(ANNOTATED, function), expected)


class WrkReport(unittest.TestCase):
    def test_report_of(self):
        wrk_text = "Running 2s test @ http://127.0.0.1:1/\n  Requests/sec: 10.00\n"
        rows = [
            ("after wrk's report", wrk_text + '{"requests": 20}\n', {"requests": 20}),
            ("the last of two", '{"requests": 1}\n' + wrk_text + '{"requests": 2}\n',
             {"requests": 2}),
            ("a broken line is passed over", wrk_text + '{"requests": 3}\n{"requ\n',
             {"requests": 3}),
            ("wrk stopped before done()", wrk_text, None),
            ("a list is no report", wrk_text + "[1, 2]\n", None),
        ]
        for name, output, expected in rows:
            with self.subTest(name):
                self.assertEqual(wrk.report_of(output), expected)


class Ports(unittest.TestCase):
    def test_free_port_passes_over_a_taken_one(self):
        with socket.socket() as taken:
            taken.bind((ports.HOST, 0))
            taken.listen()
            busy = taken.getsockname()[1]
            with socket.socket() as probe:
                probe.bind((ports.HOST, 0))
                free = probe.getsockname()[1]
            offered = iter([busy, free])
            self.assertEqual(ports.free_port(lambda first, last: next(offered)), free)

    def test_free_port_below_the_ephemeral_range(self):
        port = ports.free_port()
        self.assertTrue(ports.FIRST <= port <= ports.LAST)
        with socket.socket() as server:
            server.bind((ports.HOST, port))

    def test_wait_for_port(self):
        with socket.socket() as server:
            server.bind((ports.HOST, 0))
            server.listen()
            port = server.getsockname()[1]
            self.assertTrue(ports.wait_for_port(port, seconds=5))
        ended = subprocess.Popen(["true"])
        self.assertTrue(gone(ended.pid))
        # Nothing listens, and the process that was to listen has ended:
        # no waiting out the seconds.
        start = time.monotonic()
        self.assertFalse(ports.wait_for_port(port, ended.pid, seconds=60))
        self.assertLess(time.monotonic() - start, 30)
        ended.wait()


class ProcessGroups(unittest.TestCase):
    def test_stop_statuses(self):
        # What to wait for before the stop: the end, or the shell's child,
        # which it starts after setting its trap.
        rows = [
            ("ended on its own before", ["sh", "-c", "exit 3"], "end", 3),
            ("stopped by the signal", ["sleep", "300"], None, 128 + signal.SIGTERM),
            ("ignores it, killed after the grace",
             ["sh", "-c", "trap '' TERM; sleep 300"], "child", 128 + signal.SIGKILL),
        ]
        for name, argv, wait, expected in rows:
            with self.subTest(name), processes.Processes() as running:
                process = running.start(argv)
                if wait == "end":
                    self.assertTrue(gone(process.pid))
                if wait == "child":
                    self.assertTrue(has_children(process.pid, 1))
                self.assertEqual(running.stop(process, signal.SIGTERM, seconds=0.5), expected)
                self.assertEqual(running.running, [])

    def test_leaving_stops_every_group_with_its_children(self):
        class Failure(Exception):
            pass
        with self.assertRaises(Failure), processes.Processes() as running:
            leader = running.start(["sh", "-c", "sleep 300 & sleep 300 & wait"])
            self.assertTrue(has_children(leader.pid, 2))
            members = processes.children(leader.pid)
            self.assertEqual(len(members), 2)
            raise Failure()
        for pid in [leader.pid, *members]:
            self.assertTrue(gone(pid), f"process {pid} outlived the run")

    def test_children_end_with_a_killed_driver(self):
        driver = subprocess.run(
            [sys.executable, "-c",
             "import os; from driver import processes\n"
             "child = processes.Processes().start(['sleep', '300'])\n"
             "print(child.pid, flush=True)\n"
             "os.kill(os.getpid(), 9)"],
            stdout=subprocess.PIPE, text=True, env=os.environ)
        self.assertEqual(driver.returncode, -signal.SIGKILL)
        self.assertTrue(gone(int(driver.stdout)))

    def test_rss_of_a_process_gone_is_no_figure(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        rows = [("this process", [os.getpid()], True), ("none", [], False),
                ("one of them gone", [os.getpid(), ended.pid], False)]
        for name, pids, positive in rows:
            with self.subTest(name):
                self.assertEqual(processes.rss_kib(pids) > 0, positive)


@unittest.skipUnless(shutil.which(nginx.program()) or os.path.exists(nginx.program()),
                     "no nginx")
class NginxConfigurations(unittest.TestCase):
    def test_nginx_takes_them(self):
        rows = [("the load test's", dict(server="index index.html;", mime_types=True,
                                         worker_connections=16384, worker_rlimit_nofile=4096))]
        for host in compare.hosts_under_test(1700000000):
            if not host.module:
                rows.append((f"compare-nginx's {host.name}",
                             dict(server=compare.location(host.check), error_level="warn",
                                  worker_cpu_affinity="01")))
        rows.append(("count-nginx's, one process", dict(
            server=compare.location(compare.hosts_under_test(1700000000)[-1].check),
            error_level="warn", worker_cpu_affinity="01", master_process=False)))
        for name, options in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                prefix = Path(folder)
                (prefix / "logs").mkdir()
                site = nginx.NginxSite(prefix=prefix, root=prefix, **options)
                (prefix / "nginx.conf").write_text(nginx.config(site, ports.free_port()))
                checked = subprocess.run([nginx.program(), "-t", "-p", f"{prefix}/", "-c",
                                          str(prefix / "nginx.conf")],
                                         stderr=subprocess.PIPE, text=True)
                self.assertEqual(checked.returncode, 0, checked.stderr)


if __name__ == "__main__":
    unittest.main()
