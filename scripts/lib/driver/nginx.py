"""nginx under test: one master and one worker in a prefix folder of their
own, on a free port of 127.0.0.1, with or without the qelmor module."""
import os
import shutil
import time
from dataclasses import dataclass
from pathlib import Path

from . import ports
from .processes import children, ended

START_ATTEMPTS = 5
START_SECONDS = 10.0


class StartFailed(Exception):
    """The server did not come up; the message holds what it said."""


@dataclass
class NginxSite:
    prefix: Path                  # nginx.conf, the pid file, logs and temporary folders
    root: Path
    module: Path | None = None    # ngx_http_qelmor_module.so, to run with the filter
    filter: Path | None = None    # qelmor.so for qelmor_filter
    server: str = ""              # lines inside server { }, after root
    error_level: str = "notice"
    worker_connections: int = 1024
    worker_rlimit_nofile: int | None = None
    worker_cpu_affinity: str | None = None
    mime_types: bool = False
    # Off: one process that both listens and answers, as a profiler wants it.
    master_process: bool = True


def program():
    return shutil.which("nginx") or "/usr/sbin/nginx"


def config(site, port):
    lines = []
    if site.module:
        lines += [f"load_module {site.module};", f"qelmor_filter {site.filter};"]
    # As root nginx would hand the site to "nobody", which cannot read the
    # private temporary folder.
    if os.geteuid() == 0:
        lines.append("user root;")
    lines += ["daemon off;", f"master_process {'on' if site.master_process else 'off'};",
              "worker_processes 1;"]
    if site.worker_cpu_affinity:
        lines.append(f"worker_cpu_affinity {site.worker_cpu_affinity};")
    if site.worker_rlimit_nofile:
        lines.append(f"worker_rlimit_nofile {site.worker_rlimit_nofile};")
    prefix = site.prefix
    lines += [f"pid {prefix}/nginx.pid;",
              f"error_log {prefix}/logs/error.log {site.error_level};",
              f"events {{ worker_connections {site.worker_connections}; }}",
              "http {"]
    if site.mime_types:
        lines.append("    include /etc/nginx/mime.types;")
    lines += ["    default_type application/octet-stream;",
              "    sendfile on;",
              "    access_log off;"]
    lines += [f"    {kind}_temp_path {prefix}/{name};"
              for kind, name in (("client_body", "body"), ("proxy", "proxy"), ("fastcgi", "fastcgi"),
                                 ("uwsgi", "uwsgi"), ("scgi", "scgi"))]
    lines += ["    server {",
              f"        listen {ports.HOST}:{port};",
              f"        root {site.root};"]
    lines += [f"        {line}" for line in site.server.splitlines()]
    lines += ["    }", "}"]
    return "\n".join(lines) + "\n"


def logs(site):
    """What nginx wrote on its standard error and in its error log."""
    text = ""
    for path in (site.prefix / "stderr", site.prefix / "logs/error.log"):
        try:
            text += path.read_text(errors="replace")
        except OSError:
            pass
    return text


def start(site, processes, nofile=None, wrapper=(), seconds=START_SECONDS):
    """Starts nginx on a free port; (process, port) once its worker runs.
    Another program may take the port first: a few tries on new ports.
    `nofile`: the descriptor limit of its processes, when not the driver's;
    `wrapper`: a command nginx runs under (valgrind), which keeps its pid;
    `seconds`: what each try may take to come up."""
    (site.prefix / "logs").mkdir(parents=True, exist_ok=True)
    pid_file = site.prefix / "nginx.pid"
    for _ in range(START_ATTEMPTS):
        port = ports.free_port()
        (site.prefix / "nginx.conf").write_text(config(site, port))
        pid_file.unlink(missing_ok=True)
        with open(site.prefix / "stderr", "wb") as stderr:
            process = processes.start([*wrapper, program(), "-p", f"{site.prefix}/",
                                       "-c", str(site.prefix / "nginx.conf")], stderr=stderr,
                                      nofile=nofile)

        def ready(candidate):
            # The pid file is written once the master has bound its sockets.
            return pid_file.exists() and pid_file.read_text().strip() == str(process.pid) \
                and ports.is_listening(candidate)
        if ports.wait_for_port(port, process.pid, seconds, ready):
            # The worker up, so that a first RSS counts it.
            deadline = time.monotonic() + seconds
            while site.master_process and not children(process.pid) and time.monotonic() < deadline and not ended(process):
                time.sleep(0.05)
            return process, port
        processes.stop(process)
        if "Address already in use" not in logs(site):
            break
    raise StartFailed(logs(site))
