"""Read-only access to a HuggingFace model directory: config.json, the safetensors shards (memory-mapped with
numpy, no copy until a tensor is converted) and the index that names the shard of every tensor."""

from __future__ import annotations

import json
import os
import struct
from pathlib import Path

import numpy as np

from .errors import HostError

_DTYPES = {"F32": np.float32, "F16": np.float16, "BF16": np.uint16, "F64": np.float64, "F8_E4M3": np.uint8}
INDEX = "model.safetensors.index.json"
FP8_BLOCK = 128  # FP8 checkpoints hold one f32 inverse scale per 128 × 128 block of a weight matrix


def _e4m3_table() -> np.ndarray:
    """The value of every float8 e4m3 code (the "fn" variant: no infinities, 0x7F and 0xFF are NaN): a sign, four
    exponent bits of bias 7 and three mantissa bits; exponent 0 is subnormal, m × 2^-9. Every value is exact in
    f32."""
    code = np.arange(256)
    sign = np.where(code & 0x80, -1.0, 1.0)
    e, m = (code >> 3) & 0xF, code & 0x7
    value = np.where(e == 0, m * 2.0 ** -9, (1.0 + m / 8.0) * 2.0 ** (e - 7.0))
    value = np.where((code & 0x7F) == 0x7F, np.nan, sign * value)
    return value.astype(np.float32)


E4M3 = _e4m3_table()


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
        if dtype.startswith("F8_") and dtype != "F8_E4M3":
            raise HostError(f"Unsupported FP8 variant {dtype} of tensor {name} (float8 e4m3 with block scales is "
                            f"read)")
        if dtype not in _DTYPES:
            raise HostError(f"tensor {name} has dtype {dtype}; only F32, F16, BF16, F64 and F8_E4M3 (with block "
                            f"scales) are read")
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
        """The tensor as an owned, contiguous float32 array, checked against `shape` when given. An FP8 weight is
        expanded with its block scales to the BF16 of the checkpoint's conversion."""
        a = self._shard(name).array(name)
        if self.dtype(name) == "F8_E4M3":
            a = self._expand_fp8(name, a)
        if shape is not None and tuple(a.shape) != tuple(shape):
            want = "×".join(str(d) for d in shape)
            got = "×".join(str(d) for d in a.shape) or "scalar"
            raise HostError(f"tensor {name} has shape {got}, expected {want}")
        # Always an owned array (a float32 tensor would otherwise be a view of the file mapping).
        return a if isinstance(a, np.ndarray) and not isinstance(a, np.memmap) and a.dtype == np.float32 \
            and a.flags.c_contiguous else np.array(a, dtype=np.float32)

    def check_fp8(self, name: str) -> str:
        """Checks that the FP8 tensor `name` is float8 e4m3 with one F32 inverse scale per 128 × 128 block beside
        it (`<name>_scale_inv`, [ceil(rows/128), ceil(cols/128)]); returns the name of the scales. Every other form
        is refused naming the tensor."""
        dtype, shape = self.dtype(name), self.shape(name)
        if dtype != "F8_E4M3":
            raise HostError(f"Unsupported FP8 variant {dtype} of tensor {name} (float8 e4m3 with block scales is "
                            f"read)")
        if len(shape) != 2:
            raise HostError(f"Unsupported FP8 variant of tensor {name}: {len(shape)} dimensions (block-scaled "
                            f"matrices are read)")
        scale_name = name + "_scale_inv"
        if scale_name not in self.weight_map:
            raise HostError(f"FP8 tensor {name} without its block scales {scale_name}")
        rows, cols = shape
        br, bc = -(-rows // FP8_BLOCK), -(-cols // FP8_BLOCK)
        got_shape, got_dtype = self.shape(scale_name), self.dtype(scale_name)
        if len(got_shape) < 2 or (got_shape == (1, 1) and (br, bc) != (1, 1)):
            raise HostError(f"Unsupported FP8 variant of tensor {name}: one scale per tensor in {scale_name} (block "
                            f"scales of {FP8_BLOCK} × {FP8_BLOCK} are read)")
        if got_shape != (br, bc) or got_dtype != "F32":
            raise HostError(f"FP8 block scales {scale_name} are {got_dtype} [{', '.join(map(str, got_shape))}], "
                            f"expected F32 [{br}, {bc}] for {name} [{rows}, {cols}] in blocks of "
                            f"{FP8_BLOCK} × {FP8_BLOCK}")
        return scale_name

    def _expand_fp8(self, name: str, codes: np.ndarray) -> np.ndarray:
        """Float8 e4m3 codes [rows, cols] with their inverse scales: each code decoded exactly, times its block's
        scale in f32 (partial edge blocks take their block's scale), rounded to BF16 (nearest even) — the values
        of the checkpoint's BF16 conversion, returned as f32."""
        scale_name = self.check_fp8(name)
        rows, cols = codes.shape
        br = -(-rows // FP8_BLOCK)
        scale = np.array(self._shard(scale_name).array(scale_name), dtype=np.float32)
        out = np.empty((rows, cols), dtype=np.float32)
        # One band of 128 rows at a time: no temporary of the whole matrix besides the result.
        for i in range(br):
            r0, r1 = i * FP8_BLOCK, min(rows, (i + 1) * FP8_BLOCK)
            band = E4M3[codes[r0:r1]]
            np.multiply(band, np.repeat(scale[i], FP8_BLOCK)[:cols], out=band)  # one f32 multiply
            out[r0:r1] = bf16_to_f32(f32_to_bf16(band))
        return out

    def close(self):
        self._shards.clear()
