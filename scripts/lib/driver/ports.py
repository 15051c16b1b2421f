"""Ports of 127.0.0.1: a free one to listen on, and waiting until one is."""
import errno
import os
import random
import socket
import time

HOST = "127.0.0.1"
# Below the kernel's range of ephemeral ports (32768 and up), so that the
# clients' own connections, wrk's thousands among them, do not take the
# port between the moment it is chosen and the server's bind.
FIRST, LAST = 20000, 31999


def is_listening(port):
    try:
        with socket.create_connection((HOST, port), timeout=1.0):
            return True
    except OSError:
        return False


def can_bind(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind((HOST, port))
        except OSError as error:
            if error.errno in (errno.EADDRINUSE, errno.EACCES):
                return False
            raise
    return True


def free_port(choose=random.randint):
    """A port nothing listens on or is bound to now. The caller may still
    lose it to another program before binding it: servers started on it
    retry on "Address already in use"."""
    for _ in range(1000):
        candidate = choose(FIRST, LAST)
        if can_bind(candidate) and not is_listening(candidate):
            return candidate
    raise OSError(errno.EADDRINUSE, f"no free port of {HOST} in {FIRST}-{LAST}")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie has ended; it only waits for its parent.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def wait_for_port(port, pid=None, seconds=30.0, ready=is_listening):
    """True once something accepts on the port; False after the seconds, or
    as soon as process `pid`, which is to listen there, has ended."""
    deadline = time.monotonic() + seconds
    while True:
        if pid is not None and not alive(pid):
            return False
        if ready(port):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
