"""What both drivers do around their runs: the build folder, a temporary
folder of their own, the processes, the minutes' tokens, the exit status."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from .processes import Processes, exit_on_signals

REPO = Path(__file__).resolve().parents[3]
CLIENT = "127.0.0.1"


class Fatal(Exception):
    """Ends the run at once with `status`; `message` goes to standard error
    as it is."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def build_folder(name, argument, needed, hint=""):
    """The build folder, from the repository's root as the scripts have
    always taken it, once every file the run needs is in it."""
    build = (REPO / (argument or "build/release")).resolve()
    if not build.is_dir():
        raise Fatal(1, f"{name}: {argument}: no such build folder\n")
    for file in needed:
        if not (build / file).exists():
            raise Fatal(2, f"{name}: {build}/{file} is missing{hint}\n")
    return build


def drive(name, body, keep_logs):
    """Runs body(work, processes) in a new folder /tmp/qelmor-NAME.*, which
    goes once the processes have stopped, unless the run failed and its logs
    are to be kept. The exit status: body's, or 130 on Ctrl-C, 128 + N on
    signal N, a Fatal's own."""
    sys.stdout.reconfigure(line_buffering=True)
    exit_on_signals()
    work = Path(tempfile.mkdtemp(prefix=f"qelmor-{name}.", dir="/tmp"))
    status = 1
    try:
        with Processes() as processes:
            status = body(work, processes)
    except KeyboardInterrupt:
        status = 130
    except SystemExit as leaving:
        status = leaving.code
    except Fatal as fatal:
        sys.stderr.write(fatal.message)
        status = fatal.status
    finally:
        if status == 0 or not keep_logs:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"{name}: logs kept in {work}", file=sys.stderr)
    return status


def minute(seconds):
    """The minute a token is issued for, in local time as the filter reads
    its clock."""
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(seconds))


# Where a run starts when it waits for a minute to turn: a little after it,
# so that the filter's clock has turned too.
AFTER_TURN = 0.05


def pause_before(now, seconds, margin):
    """The seconds to sleep before a run of `seconds` that is to end at least
    `margin` before a minute turns, as a token is valid for its minute
    only: 0 when it does so from `now`, else until just after the turn."""
    into = now % 60
    if into + seconds + margin <= 60:
        return 0.0
    return 60 - into + AFTER_TURN


def write_tokens(qelmor, ini, path, minutes, now=None):
    """Lines "YYYY-MM-DD HH:MM TOKEN" for this minute and the `minutes` after
    it, from which the wrk scripts take the token of the minute they are in."""
    now = time.time() if now is None else now
    lines = [f"{minute(now + 60 * offset)} {issue_token(qelmor, ini, minute(now + 60 * offset))}"
             for offset in range(minutes + 1)]
    path.write_text("".join(line + "\n" for line in lines))


def issue_token(qelmor, ini, at):
    try:
        return subprocess.run([str(qelmor), "token", "--ini", str(ini), "--client", CLIENT,
                               "--at", at], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              text=True, check=True).stdout.rstrip("\n")
    except subprocess.CalledProcessError as error:
        raise Fatal(1, f"{qelmor} token --at {at}: exit status {error.returncode}\n") from error


def cpus():
    return len(os.sched_getaffinity(0))


def load_average():
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()[0]


def utc_minute():
    return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
