"""wrk runs whose Lua script reports its figures as one line of JSON at
done(), after wrk's own report."""
import json
import subprocess
from dataclasses import dataclass


@dataclass
class WrkRun:
    output: str          # everything wrk wrote, its errors included
    report: dict | None  # the script's JSON; None when wrk did not finish


def report_of(output):
    """The last line of the output that is a JSON object, or None."""
    for line in reversed(output.splitlines()):
        if line.startswith("{"):
            try:
                found = json.loads(line)
            except ValueError:
                continue
            if isinstance(found, dict):
                return found
    return None


def run(processes, out_path, url, script, arguments, *, threads, connections, seconds,
        timeout=None, cpus=None):
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s"]
    if timeout:
        argv += ["--timeout", timeout]
    argv += ["-s", str(script), url, "--", *map(str, arguments)]
    with open(out_path, "wb") as out:
        processes.run(argv, stdout=out, stderr=subprocess.STDOUT, cpus=cpus)
    output = out_path.read_text(errors="replace")
    return WrkRun(output, report_of(output))


def per_second(report):
    return report["requests"] / (report["duration_us"] / 1e6)
