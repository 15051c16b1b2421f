"""The processes a run starts, each the leader of a process group of its own.

A group holds what the process starts in turn (nginx's workers), so that
stopping the group leaves nothing behind; and a Ctrl-C at the terminal
reaches only the driver, whose way out stops every group it started. Each
child also gets SIGTERM from the kernel should the driver itself be killed.
"""
import ctypes
import os
import resource
import signal
import subprocess
import sys
import time

PR_SET_PDEATHSIG = 1
# What a graceful stop may take before the group is killed.
STOP_SECONDS = 5.0


def shell_status(returncode):
    """The status as the shell's `wait` gives it: 128 + N for signal N."""
    return 128 - returncode if returncode < 0 else returncode


def exit_on_signals():
    """SIGTERM and SIGHUP end the driver as SystemExit, whose unwinding
    stops the processes; SIGINT does so already as KeyboardInterrupt."""
    def leave(number, _frame):
        sys.exit(128 + number)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, leave)


def children(pid):
    """The pids whose parent is `pid`, in increasing order."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The name in parentheses may hold blanks and parentheses.
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return sorted(found)


def rss_kib(pids):
    """The resident memory of the processes together; 0 when any of them is
    gone, since a sum without it would be a figure of something else."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                kib = [int(line.split()[1]) for line in status if line.startswith("VmRSS:")]
        except OSError:
            return 0
        if not kib:
            return 0
        total += kib[0]
    return total


def _child_setup(driver, cpus, nofile):
    libc = ctypes.CDLL(None, use_errno=True)

    def setup():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        # The driver may have died before the line above took effect.
        if os.getppid() != driver:
            os._exit(1)
        if cpus:
            os.sched_setaffinity(0, cpus)
        if nofile:
            # Soft and hard alike, so that the program cannot raise it.
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    return setup


class Processes:
    """The process groups started and not yet stopped; a context manager
    that stops them all on leaving, however it leaves."""

    def __init__(self):
        self.running = []

    def start(self, argv, *, stdout=None, stderr=None, cpus=None, cwd=None, nofile=None):
        """`nofile`: the descriptor limit of the process, when not the driver's."""
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                   cwd=cwd, process_group=0,
                                   preexec_fn=_child_setup(os.getpid(), cpus, nofile))
        self.running.append(process)
        return process

    def run(self, argv, **options):
        """Starts the process and waits for its end; its shell status."""
        process = self.start(argv, **options)
        while not ended(process):
            time.sleep(0.05)
        return self.stop(process, signal.SIGKILL, 0)

    def stop(self, process, number=signal.SIGTERM, seconds=STOP_SECONDS):
        """Signals the leader (nginx's master passes a stop to its workers),
        kills the group if it has not ended within the seconds, and returns
        the leader's shell status."""
        if not ended(process):
            _signal(process.pid, number, os.kill)
        deadline = time.monotonic() + seconds
        while not ended(process) and time.monotonic() < deadline:
            time.sleep(0.05)
        # While the leader is unreaped its pid is still the group's, and
        # cannot have gone to another process.
        _signal(process.pid, signal.SIGKILL, os.killpg)
        returncode = process.wait()
        self.running.remove(process)
        return shell_status(returncode)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        # A second Ctrl-C would cut the stopping short and leave processes.
        kept = {number: signal.signal(number, signal.SIG_IGN)
                for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
        try:
            for process in self.running:
                _signal(process.pid, signal.SIGTERM, os.killpg)
            for process in list(self.running):
                self.stop(process, signal.SIGTERM)
        finally:
            for number, handler in kept.items():
                signal.signal(number, handler)
        return False


def ended(process):
    """Whether the process has ended, without reaping it."""
    try:
        return os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def _signal(pid, number, send):
    try:
        send(pid, number)
    except ProcessLookupError:
        pass
