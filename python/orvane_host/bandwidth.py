"""The machine's read bandwidth, the limit of weight-streaming decode: a streaming read by every CPU at once over
a buffer far larger than the last-level cache (numpy's reductions release the interpreter lock, so the threads
read in parallel). GB/s with GB = 10^9 bytes; best of several passes, since a shared memory bus swings."""

from __future__ import annotations

import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np


def read_bandwidth(megabytes: int = 512, passes: int = 4, threads: int | None = None) -> tuple[float, int]:
    """(GB/s, threads used)."""
    threads = threads or os.cpu_count() or 1
    buf = np.ones(megabytes * (1 << 20) // 8, dtype=np.float64)  # written once: every page is present
    chunks = np.array_split(buf, threads)
    best = 0.0
    with ThreadPoolExecutor(threads) as pool:
        for _ in range(passes):
            t0 = time.perf_counter()
            total = sum(pool.map(np.add.reduce, chunks))
            dt = time.perf_counter() - t0
            assert total == buf.size  # the reads were really done
            best = max(best, buf.nbytes / dt / 1e9)
    return best, threads
