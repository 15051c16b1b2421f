#!/usr/bin/env python3
"""The connection shapes of a video site, against one server on loopback.

  idle:      IDLE connections that send nothing and SLOW ones that send a
             request head a byte at a time, all open at once; then page
             requests while they are open, and again once they are closed.
  downloads: DOWNLOADS clients fetch the same media file at once, each
             reading it slowly through a small receive window; a page
             request is made while they run, and the server's RSS is taken.
  stalled:   STALLED clients ask for the media file with a valid token and
             never read; pages are asked for while they hang on.
  fdlimit:   against a server started with few descriptors, HELD idle
             connections more than it can take; the CPU time the serving
             processes spend meanwhile, and how long after they close a
             page takes (from the moment of closing).
  reloads:   RELOADS SIGHUPs, each sent once the server has said it handled
             the one before (a "SIGHUP:" line in a file of --said); its RSS
             before and after.

Prints one "shapes: NAME key=value ..." line per shape and "shapes: FAIL
..." for every response that is not the intended one or never comes.
Latencies, CPU and RSS are reported, not judged here: scripts/load prints
them beside their goals.
"""
import argparse
import asyncio
import os
import select
import signal
import socket
import sys
import time

PAGE = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
PLAYER = "NSPlayer/12.0.19041"
CONNECT_SECONDS = 10.0
failures = []


def fail(message):
    failures.append(message)
    print(f"shapes: FAIL {message}", flush=True)


def cpu_ticks(stat):
    """utime + stime, in clock ticks, of a /proc/PID/stat text."""
    # The name in parentheses may hold blanks and parentheses; utime and
    # stime are the 14th and 15th fields, the 12th and 13th after it.
    fields = stat.rpartition(")")[2].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as stat:
            total += cpu_ticks(stat.read())
    return total / os.sysconf("SC_CLK_TCK")


def said_count(text, marker="SIGHUP: "):
    """How many lines of a server's output report a handled signal."""
    return sum(1 for line in text.splitlines() if marker in line)


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


async def connect(port, receive_window=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    if receive_window:
        # Before connect, so that the window offered is this small from the
        # start and the server cannot park the file in our buffers.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_window)
    try:
        # A server that neither accepts nor has room in its backlog leaves
        # the handshake to be retried for minutes.
        await asyncio.wait_for(
            asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port)), CONNECT_SECONDS)
    except BaseException:
        sock.close()
        raise
    return sock


async def read_all(sock, limit=None):
    loop = asyncio.get_running_loop()
    data = bytearray()
    while True:
        chunk = await loop.sock_recv(sock, 65536)
        if not chunk:
            return bytes(data)
        data += chunk
        if limit and len(data) >= limit:
            return bytes(data)


async def timed_page(port, label, timeout=5.0, start=None, must_answer=True):
    """Milliseconds for one page request on a new connection, from `start`
    (now by default), or None when it gets no answer within the timeout.
    A wrong answer fails the run, and so does none at all when the page
    `must_answer`: one asked for among connections that hold the server
    busy may only be late, which its figure tells."""
    start = time.monotonic() if start is None else start

    async def ask():
        sock = await connect(port)
        try:
            await asyncio.get_running_loop().sock_sendall(sock, PAGE)
            return await read_all(sock)
        finally:
            sock.close()
    try:
        reply = await asyncio.wait_for(ask(), timeout)
    except (asyncio.TimeoutError, OSError) as error:
        if must_answer:
            fail(f"{label}: the page request got no answer ({error!r})")
        else:
            print(f"shapes: late {label}: no answer within {timeout:.0f} s ({error!r})", flush=True)
        return None
    if not reply.startswith(b"HTTP/1.1 200 "):
        fail(f"{label}: the page request got {reply[:40]!r}")
        return None
    return (time.monotonic() - start) * 1000


async def open_many(port, count, head_part=None):
    socks = []
    for start in range(0, count, 500):
        batch = await asyncio.gather(
            *(connect(port) for _ in range(min(500, count - start))), return_exceptions=True)
        for sock in batch:
            if isinstance(sock, BaseException):
                fail(f"opening connection {len(socks)}: {sock!r}")
                return socks
            socks.append(sock)
    if head_part:
        loop = asyncio.get_running_loop()
        for sock in socks:
            await loop.sock_sendall(sock, head_part)
    return socks


async def dribble(socks, stop):
    """A byte of a never-ending header on every slow connection, every
    second, the way a slowloris keeps its connections."""
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        for sock in socks:
            try:
                await loop.sock_sendall(sock, b"a")
            except OSError:
                pass
        try:
            await asyncio.wait_for(stop.wait(), 1.0)
        except asyncio.TimeoutError:
            pass


async def idle_shape(args):
    idle = await open_many(args.port, args.idle)
    slow = await open_many(args.port, args.slow,
                           b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
    print(f"shapes: idle open={len(idle)} slow open={len(slow)}", flush=True)
    stop = asyncio.Event()
    dribbler = asyncio.create_task(dribble(slow, stop))
    await asyncio.sleep(0.5)
    during = [await timed_page(args.port, "among idle and slow connections", must_answer=False)
              for _ in range(5)]
    rss = rss_kib(args.pid)
    stop.set()
    await dribbler
    for sock in idle + slow:
        sock.close()
    await asyncio.sleep(0.5)
    after = [await timed_page(args.port, "after the idle and slow connections closed")
             for _ in range(5)]
    print(f"shapes: idle page_ms_max={worst(during):.1f} after_ms_max={worst(after):.1f} "
          f"rss_kib={rss}", flush=True)


async def download(port, target, size, pace_bytes, pace_seconds, results):
    loop = asyncio.get_running_loop()
    try:
        sock = await connect(port, receive_window=64 * 1024)
        request = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: {PLAYER}\r\n"
                   "Connection: close\r\n\r\n").encode()
        await loop.sock_sendall(sock, request)
        data = bytearray()
        while True:
            chunk = await asyncio.wait_for(loop.sock_recv(sock, pace_bytes), 60)
            if not chunk:
                break
            data += chunk
            await asyncio.sleep(pace_seconds)
        sock.close()
    except (asyncio.TimeoutError, OSError) as error:
        results.append(f"failed: {error!r}")
        return
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 ") or len(body) != size:
        results.append(f"got {head[:30]!r} and {len(body)} bytes of {size}")
    else:
        results.append("ok")


async def media_target(args, seconds_needed):
    """The media file with a token of the current minute, or None; waits out
    a turn of the minute so that every request of the shape is made within
    the token's minute."""
    if time.localtime().tm_sec > 60 - seconds_needed:
        await asyncio.sleep(61 - time.localtime().tm_sec)
    minute = time.strftime("%Y-%m-%d %H:%M")
    token = None
    with open(args.tokens) as tokens:
        for line in tokens:
            if line.startswith(minute + " "):
                token = line.split()[-1]
    if token is None:
        fail(f"no token for {minute} in {args.tokens}")
        return None
    return f"{args.media}?kavro={token}"


async def downloads_shape(args):
    target = await media_target(args, 20)
    if target is None:
        return
    results = []
    start = time.monotonic()
    tasks = [asyncio.create_task(download(args.port, target, args.media_size, args.pace_bytes,
                                          args.pace_seconds, results))
             for _ in range(args.downloads)]
    await asyncio.sleep(2.0)
    page_ms = await timed_page(args.port, "during the downloads", must_answer=False)
    rss_peak = rss_kib(args.pid)
    await asyncio.gather(*tasks)
    seconds = time.monotonic() - start
    await timed_page(args.port, "after the downloads")
    bad = [r for r in results if r != "ok"]
    if bad:
        fail(f"{len(bad)} of {args.downloads} downloads did not complete; first: {bad[0]}")
    print(f"shapes: downloads complete={len(results) - len(bad)}/{args.downloads} "
          f"page_ms={page_ms if page_ms is not None else float('nan'):.1f} "
          f"rss_kib={rss_peak} seconds={seconds:.1f}", flush=True)


async def stalled_shape(args):
    """Readers that asked for a large file and stopped reading: their
    responses fill the send buffers and must not hold up anyone else."""
    target = await media_target(args, 10)
    if target is None:
        return
    request = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: {PLAYER}\r\n"
               "Connection: close\r\n\r\n").encode()
    loop = asyncio.get_running_loop()

    async def stall():
        sock = await connect(args.port, receive_window=4096)
        await loop.sock_sendall(sock, request)
        return sock
    socks = []
    for start in range(0, args.stalled, 100):
        batch = await asyncio.gather(*(stall() for _ in range(min(100, args.stalled - start))),
                                     return_exceptions=True)
        socks += [sock for sock in batch if not isinstance(sock, BaseException)]
        errors = [error for error in batch if isinstance(error, BaseException)]
        if errors:
            fail(f"stalled readers: {len(errors)} could not ask: {errors[0]!r}")
    await asyncio.sleep(1.0)
    pages = [await timed_page(args.port, "among stalled readers", must_answer=False)
             for _ in range(5)]
    rss = rss_kib(args.pid)
    # Whether they were stalled on the file itself, not on a refusal: the
    # first bytes of each, read only now.
    refused = 0
    deadline = time.monotonic() + 5.0
    for sock in socks:
        # Each has had its head for a while, unless the server is slow to
        # send it: then up to 5 s for all of them together.
        select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
        try:
            head = sock.recv(12, socket.MSG_PEEK)
        except OSError:
            head = b""
        refused += head != b"HTTP/1.1 200"
        sock.close()
    if refused:
        fail(f"{refused} of {len(socks)} stalled readers were not sent the file")
    after = await timed_page(args.port, "after the stalled readers closed")
    print(f"shapes: stalled readers={len(socks)} page_ms_max={worst(pages):.1f} "
          f"after_ms={after if after is not None else float('nan'):.1f} rss_kib={rss}", flush=True)


async def fdlimit_shape(args):
    """More idle connections than the server has descriptors: it must wait
    for one to free without spinning, and take up again once they close."""
    held = await open_many(args.port, args.held)
    await asyncio.sleep(0.5)
    before, start = cpu_seconds(args.pid), time.monotonic()
    await asyncio.sleep(args.cpu_seconds)
    cpu = 100 * (cpu_seconds(args.pid) - before) / (time.monotonic() - start)
    closed = time.monotonic()
    for sock in held:
        sock.close()
    after = await timed_page(args.port, "after the connections beyond the limit closed",
                             start=closed)
    print(f"shapes: fdlimit held={len(held)} cpu_percent={cpu:.1f} "
          f"after_ms={after if after is not None else float('nan'):.1f}", flush=True)


class Said:
    """What the server writes to its files, read as it grows."""

    def __init__(self, paths):
        self.files = [open(path, errors="replace") for path in paths]
        for file in self.files:
            file.seek(0, os.SEEK_END)
        self.partial = ["" for _ in self.files]

    def count(self):
        found = 0
        for index, file in enumerate(self.files):
            text = self.partial[index] + file.read()
            complete, _, self.partial[index] = text.rpartition("\n")
            found += said_count(complete)
        return found

    def close(self):
        for file in self.files:
            file.close()


async def reloads_shape(args):
    """SIGHUPs one after another, each once the one before is handled; the
    memory of the settings replaced must be given back."""
    said = Said(args.said)
    before = rss_kib(args.pid)
    start = time.monotonic()
    handled = 0
    for _ in range(args.reloads):
        os.kill(args.pid[0], signal.SIGHUP)
        deadline = time.monotonic() + 2.0
        seen = said.count()
        while not seen and time.monotonic() < deadline:
            await asyncio.sleep(0.0005)
            seen = said.count()
        if not seen:
            fail(f"SIGHUP {handled + 1} was not answered within 2 s")
            break
        handled += seen
    said.close()
    after = rss_kib(args.pid)
    page = await timed_page(args.port, "after the reloads")
    print(f"shapes: reloads handled={handled}/{args.reloads} rss_before_kib={before} "
          f"rss_after_kib={after} seconds={time.monotonic() - start:.1f} "
          f"page_ms={page if page is not None else float('nan'):.1f}", flush=True)


def worst(values):
    return max((value for value in values if value is not None), default=float("nan"))


SHAPES = {"idle": idle_shape, "downloads": downloads_shape, "stalled": stalled_shape,
          "fdlimit": fdlimit_shape, "reloads": reloads_shape}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, action="append", required=True,
                        help="a serving process, for RSS (repeatable)")
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--slow", type=int, default=1000)
    parser.add_argument("--downloads", type=int, default=1000)
    parser.add_argument("--tokens", required=True)
    parser.add_argument("--media", default="/media/clip.mp4")
    parser.add_argument("--media-size", type=int, required=True)
    parser.add_argument("--pace-bytes", type=int, default=64 * 1024)
    parser.add_argument("--pace-seconds", type=float, default=0.25)
    parser.add_argument("--stalled", type=int, default=300)
    parser.add_argument("--held", type=int, default=500)
    parser.add_argument("--cpu-seconds", type=float, default=3.0)
    parser.add_argument("--reloads", type=int, default=3000)
    parser.add_argument("--said", action="append", default=[],
                        help="a file the server writes its lines to (repeatable)")
    parser.add_argument("--shape", action="append", choices=sorted(SHAPES),
                        help="a shape to put, in order (repeatable; idle and downloads by default)")
    args = parser.parse_args()
    for name in args.shape or ["idle", "downloads"]:
        asyncio.run(SHAPES[name](args))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
