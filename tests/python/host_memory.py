"""Host buffers with nothing mapped after them, for the refusals of extents that run past a buffer.

The engine can tell that an extent runs past the host's buffer only when the extent's last page is unmapped.
Where a small numpy array lies is up to the allocator: a sanitizer's heap, for one, reserves terabytes around
it, which count as mapped, so an extent of a few GiB past such an array would end in "mapped" memory and the
call would read it. A buffer from `buffer` lies on pages of its own followed by a hole of 2 TiB that nothing
else is given: every extent from the buffer's start that ends past the buffer, up to 2 TiB on, ends in
unmapped memory. One buffer per name and process, kept for the process's life and filled anew at each call.
"""

import ctypes
import mmap
import os

import numpy as np

HOLE = 2 << 40

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_PROT_NONE = 0
_MAP_NORESERVE = 0x4000
_MAP_FAILED = ctypes.c_void_p(-1).value
_buffers = {}


def _check(ok, what):
    if not ok:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _isolated(size):
    """`size` bytes (a whole number of pages), readable and writable, followed by HOLE unmapped bytes."""
    # Reserved as one range so that the hole is address space nothing else holds, then cut.
    base = _libc.mmap(None, size + HOLE, _PROT_NONE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | _MAP_NORESERVE, -1, 0)
    _check(base not in (None, _MAP_FAILED), "reserving address space")
    _check(_libc.munmap(base + size, HOLE) == 0, "unmapping the hole")
    _check(_libc.mprotect(base, size, mmap.PROT_READ | mmap.PROT_WRITE) == 0, "making the buffer writable")
    return base


def buffer(name, count, dtype=np.float32, fill=0):
    """The process's buffer `name`: `count` elements of `dtype`, all set to `fill`, the hole right after it."""
    dtype = np.dtype(dtype)
    size = max(1, -(-count * dtype.itemsize // mmap.PAGESIZE)) * mmap.PAGESIZE
    if name not in _buffers or _buffers[name][1] < size:
        _buffers[name] = (_isolated(size), size)
    base, have = _buffers[name]
    # The elements end at most 63 bytes before the hole (their start 64-byte aligned), so that an extent a
    # page past them is already in it.
    offset = (have - count * dtype.itemsize) // 64 * 64
    array = np.frombuffer((ctypes.c_byte * have).from_address(base), dtype=dtype, count=count, offset=offset)
    array[:] = fill
    return array
