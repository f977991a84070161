"""Progress lines for the expert-cache build. The engine reports its build through the module's log (per layer:
"Layer 3: 256 experts in 1.2s ... [4/58]"), on the Python thread, holding the interpreter lock for the whole
load. While it loads, standard error is sent through a pipe to a forked filter process, which turns those
records into one progress line per cache and passes warnings and errors on unchanged."""

from __future__ import annotations

import contextlib
import os
import re
import sys

_LAYER = re.compile(rb"\] \[info\]\s+Layer \d+: .*\[(\d+)/(\d+)\]")
_START = re.compile(rb"\] \[info\] Streaming build (MARLIN|CPU INT\d+) cache")
_BUILT = re.compile(rb"\] \[info\] (Marlin|CPU INT\d+) cache built: ([\d.]+ GB in [\d.]+s)")
_LEVEL = re.compile(rb"^\[[^\]]*\] \[[^\]]*\] \[(\w+)\]")


def _filter(read_fd: int, out_fd: int, tty: bool):
    kind = b"expert"
    pending = b""
    with os.fdopen(read_fd, "rb", buffering=0) as f:
        while True:
            chunk = f.read(65536)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                m = _START.search(line)
                if m:
                    kind = b"Marlin" if m.group(1) == b"MARLIN" else m.group(1)
                    continue
                m = _BUILT.search(line)
                if m:  # one line per cache, replacing the layer counter on a terminal
                    os.write(out_fd, (b"\r\033[K" if tty else b"") + b"  built the %s cache: %s\n" % m.groups())
                    continue
                m = _LAYER.search(line)
                if m:
                    if tty:
                        os.write(out_fd, b"\r\033[K  building the %s cache: layer %s/%s" % (kind, m.group(1), m.group(2)))
                    continue
                level = _LEVEL.match(line)
                if level is None or level.group(1) not in (b"info", b"debug", b"trace"):
                    os.write(out_fd, line + b"\n")
    if pending:
        os.write(out_fd, pending)


@contextlib.contextmanager
def cache_build_progress():
    """Around the engine's load: the build's per-layer log records become progress lines. Needs the
    orvane::weights log target at info level (set before the module is imported)."""
    sys.stderr.flush()
    read_fd, write_fd = os.pipe()
    tty = sys.stderr.isatty()
    pid = os.fork()
    if pid == 0:  # the filter: reads until every writer has closed the pipe
        try:
            os.close(write_fd)
            _filter(read_fd, 2, tty)
        finally:
            os._exit(0)
    os.close(read_fd)
    saved = os.dup(2)
    os.dup2(write_fd, 2)
    os.close(write_fd)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.waitpid(pid, 0)
