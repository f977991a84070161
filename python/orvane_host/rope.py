"""RoPE tables for the decode graph: cos and sin [positions, dim / 2] as f32, for the plain rotary embedding and
for YaRN (NTK-by-parts frequency blend, with its attention factor folded into both tables so that every
rotated product carries it)."""

from __future__ import annotations

import math

import numpy as np

from .arch import Rope, yarn_mscale


def inv_freq(r: Rope) -> tuple[np.ndarray, float]:
    """(inverse frequencies [dim / 2], factor applied to cos and sin)."""
    exponents = np.arange(0, r.dim, 2, dtype=np.float64) / r.dim
    base = r.theta ** exponents
    if r.kind == "default":
        return 1.0 / base, 1.0
    # YaRN: frequencies whose wavelength fits the original context many times are kept (extrapolation), slow
    # ones are divided by the factor (interpolation), with a linear ramp between the two correction dimensions.
    def correction_dim(rotations):
        return r.dim * math.log(r.original_max / (rotations * 2 * math.pi)) / (2 * math.log(r.theta))

    low, high = correction_dim(r.beta_fast), correction_dim(r.beta_slow)
    if r.truncate:
        low, high = math.floor(low), math.ceil(high)
    low, high = max(low, 0), min(high, r.dim - 1)
    if low == high:
        high += 0.001
    ramp = np.clip((np.arange(r.dim // 2, dtype=np.float64) - low) / (high - low), 0.0, 1.0)
    extrapolation = 1.0 - ramp
    freq = (1.0 / (r.factor * base)) * (1.0 - extrapolation) + (1.0 / base) * extrapolation
    if r.attention_factor is not None:
        attention = float(r.attention_factor)
    elif r.mscale and r.mscale_all_dim:
        attention = yarn_mscale(r.factor, r.mscale) / yarn_mscale(r.factor, r.mscale_all_dim)
    else:
        attention = yarn_mscale(r.factor)
    return freq, attention


def tables(r: Rope, positions: int) -> tuple[np.ndarray, np.ndarray]:
    freq, attention = inv_freq(r)
    # f32 frequencies, as the reference implementations keep them, then angles in double precision.
    freq = freq.astype(np.float32).astype(np.float64)
    angles = np.arange(positions, dtype=np.float64)[:, None] * freq[None, :]
    cos = np.ascontiguousarray((np.cos(angles) * attention).astype(np.float32))
    sin = np.ascontiguousarray((np.sin(angles) * attention).astype(np.float32))
    return cos, sin
