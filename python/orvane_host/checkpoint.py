"""Read-only access to a HuggingFace model directory: config.json, the safetensors shards (memory-mapped with
numpy, no copy until a tensor is converted) and the index that names the shard of every tensor."""

from __future__ import annotations

import json
import os
import struct
from pathlib import Path

import numpy as np

from .errors import HostError

_DTYPES = {"F32": np.float32, "F16": np.float16, "BF16": np.uint16, "F64": np.float64}
INDEX = "model.safetensors.index.json"


def bf16_to_f32(words: np.ndarray) -> np.ndarray:
    # One ufunc pass into the widened type (an astype followed by a shift is an order of magnitude slower).
    return np.left_shift(words, 16, dtype=np.uint32).view(np.float32)


def f32_to_bf16(x: np.ndarray) -> np.ndarray:
    """Round to nearest even on the bit pattern (the module's BF16 narrowing)."""
    b = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((b + 0x7FFF + ((b >> 16) & 1)) >> 16).astype(np.uint16)


class _Shard:
    def __init__(self, path: Path):
        self.path = path
        try:
            size = path.stat().st_size
            with open(path, "rb") as f:
                head = f.read(8)
                if len(head) < 8:
                    raise HostError(f"{path.name}: not a safetensors file (too small)")
                (n,) = struct.unpack("<Q", head)
                if 8 + n > size:
                    raise HostError(f"{path.name}: not a safetensors file (header length past the end)")
                header = json.loads(f.read(n))
        except OSError as e:
            raise HostError(f"cannot read {path}: {e.strerror or e}") from None
        except (ValueError, UnicodeDecodeError) as e:
            raise HostError(f"{path.name}: invalid safetensors header ({e})") from None
        if not isinstance(header, dict):
            raise HostError(f"{path.name}: invalid safetensors header")
        header.pop("__metadata__", None)
        self.header = header
        self.data_start = 8 + n
        self.size = size

    def array(self, name: str) -> np.ndarray:
        entry = self.header[name]
        try:
            dtype, shape, (begin, end) = entry["dtype"], [int(d) for d in entry["shape"]], entry["data_offsets"]
        except (KeyError, TypeError, ValueError):
            raise HostError(f"{self.path.name}: invalid header entry for {name}") from None
        if dtype not in _DTYPES:
            raise HostError(f"tensor {name} has dtype {dtype}; only F32, F16, BF16 and F64 are read")
        np_type = np.dtype(_DTYPES[dtype])
        count = int(np.prod(shape)) if shape else 1
        if begin > end or self.data_start + end > self.size or end - begin != count * np_type.itemsize:
            raise HostError(f"tensor {name} in {self.path.name}: data offsets do not match its shape {shape}")
        # One mapping per tensor, released with the caller's converted copy: a whole model streams through
        # without keeping its file pages mapped.
        a = np.memmap(self.path, dtype=np_type, mode="r", offset=self.data_start + begin, shape=tuple(shape))
        return bf16_to_f32(a) if dtype == "BF16" else a


class Checkpoint:
    """A model directory. `config` is the parsed config.json (the `text_config` object when the file nests one)."""

    def __init__(self, model_dir):
        self.dir = Path(model_dir)
        if not self.dir.is_dir():
            raise HostError(f"model directory not found: {self.dir}")
        cfg_path = self.dir / "config.json"
        try:
            raw = json.loads(cfg_path.read_text())
        except FileNotFoundError:
            raise HostError(f"config.json not found in {self.dir}") from None
        except (OSError, ValueError, UnicodeDecodeError) as e:
            raise HostError(f"cannot read config.json: {e}") from None
        if not isinstance(raw, dict):
            raise HostError("config.json is not a JSON object")
        self.raw_config = raw
        self.config = raw["text_config"] if isinstance(raw.get("text_config"), dict) else raw
        self.weight_map = self._read_index()
        self._shards: dict[str, _Shard] = {}

    def _read_index(self) -> dict[str, str]:
        path = self.dir / INDEX
        if path.is_file():
            try:
                index = json.loads(path.read_text())
                weight_map = index["weight_map"]
                if not isinstance(weight_map, dict):
                    raise TypeError
            except (OSError, ValueError, KeyError, TypeError, UnicodeDecodeError):
                raise HostError(f"{INDEX} is not a valid safetensors index") from None
            return {str(k): str(v) for k, v in weight_map.items()}
        single = self.dir / "model.safetensors"
        if single.is_file():
            return {name: single.name for name in _Shard(single).header}
        raise HostError(f"no safetensors weights in {self.dir} (neither {INDEX} nor model.safetensors)")

    def ensure_index(self) -> bool:
        """The expert loader needs the index file; a single-shard checkpoint (what save_pretrained writes for
        small models) gets one written beside its shard. Returns True when a file was written."""
        path = self.dir / INDEX
        if path.is_file():
            return False
        index = {"metadata": {"total_size": 0}, "weight_map": dict(sorted(self.weight_map.items()))}
        tmp = path.with_name(path.name + ".tmp")
        try:
            tmp.write_text(json.dumps(index, indent=1) + "\n")
            os.replace(tmp, path)
        except OSError as e:
            raise HostError(f"cannot write {path}: {e.strerror or e}") from None
        return True

    def __contains__(self, name: str) -> bool:
        return name in self.weight_map

    def names(self):
        return self.weight_map.keys()

    def _shard(self, name: str) -> _Shard:
        file = self.weight_map.get(name)
        if file is None:
            raise HostError(f"missing tensor {name} in {self.dir}")
        shard = self._shards.get(file)
        if shard is None:
            path = self.dir / file
            if not path.is_file():
                raise HostError(f"shard {file} (holding {name}) not found in {self.dir}")
            shard = self._shards[file] = _Shard(path)
        if name not in shard.header:
            raise HostError(f"tensor {name} is not in its shard {file}")
        return shard

    def dtype(self, name: str) -> str:
        return str(self._shard(name).header[name].get("dtype"))

    def shape(self, name: str) -> tuple[int, ...]:
        return tuple(int(d) for d in self._shard(name).header[name]["shape"])

    def tensor(self, name: str, shape=None) -> np.ndarray:
        """The tensor as an owned, contiguous float32 array, checked against `shape` when given."""
        a = self._shard(name).array(name)
        if shape is not None and tuple(a.shape) != tuple(shape):
            want = "×".join(str(d) for d in shape)
            got = "×".join(str(d) for d in a.shape) or "scalar"
            raise HostError(f"tensor {name} has shape {got}, expected {want}")
        # Always an owned array (a float32 tensor would otherwise be a view of the file mapping).
        return a if isinstance(a, np.ndarray) and not isinstance(a, np.memmap) and a.dtype == np.float32 \
            and a.flags.c_contiguous else np.array(a, dtype=np.float32)

    def close(self):
        self._shards.clear()
