"""An engine loaded from a GGUF file written here by the gguf library (its GGUFWriter, Q4_0/Q8_0 tensors
quantized by gguf.quants, K-quant tensors from random valid blocks), in both modes: GGUF-native (raw blocks,
computed by the GGUF kernels) against numpy on the weights gguf.quants.dequantize gives back, and converted
(the GGUF-derived CPU cache) against the same model loaded from safetensors. Both tensor-name forms and a
shared expert; the cache file, its reuse, and the load's refusals."""

import os
import shutil
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "fixtures"))
gguf = pytest.importorskip("gguf")
from gguf import GGMLQuantizationType as T  # noqa: E402

import orvane  # noqa: E402
from conftest import TINY_MOE, write_tiny_moe  # noqa: E402
from quant_reference import narrow_rne, widen  # noqa: E402

H, I, E, TOPK = TINY_MOE["hidden"], TINY_MOE["inter"], TINY_MOE["experts"], TINY_MOE["top_k"]
LAYERS, RSF, GS = TINY_MOE["layers"], TINY_MOE["routed_scaling_factor"], 64
SI = I * TINY_MOE["shared"]


# --- writing GGUF files ---------------------------------------------------------------------------------------


def f32(t):
    return t.float().numpy().astype(np.float32)


def random_kquant(qtype, rows, cols, rng, scale=2e-3):
    """Random valid blocks of a K-quant type for a [rows, cols] matrix: random codes, finite f16 scales."""
    epb, size = gguf.GGML_QUANT_SIZES[qtype]
    n = rows * cols // epb
    data = rng.integers(0, 256, size=(n, size), dtype=np.uint8)
    halves = lambda: (rng.standard_normal(n) * scale).astype(np.float16).view(np.uint8).reshape(n, 2)
    if qtype == T.Q4_K:
        data[:, 0:2] = halves()
        data[:, 2:4] = halves()
    elif qtype == T.Q6_K:
        data[:, 208:210] = halves()
    return data.reshape(rows, cols // epb * size)


def encode(qtype, x, rng):
    """x [..., rows, cols] f32 → the GGUF bytes of qtype (quantized by gguf.quants, or random K-quant blocks)."""
    if qtype in (T.Q4_K, T.Q6_K):
        lead = x.shape[:-2]
        rows, cols = x.shape[-2:]
        blocks = random_kquant(qtype, int(np.prod(lead, dtype=np.int64)) * rows, cols, rng)
        return blocks.reshape(*lead, rows, -1)
    return gguf.quants.quantize(np.ascontiguousarray(x, np.float32), qtype)


def write_gguf(path, tensors, form, gate_up_type, down_type, seed=0, skip=()):
    """A GGUF file of the tiny model's routed and shared experts; returns {name: (type, bytes)} as written."""
    rng = np.random.default_rng(seed)
    w = gguf.GGUFWriter(str(path), arch="orvane-test")
    written = {}

    def add(name, qtype, x):
        data = encode(qtype, x, rng)
        written[name] = (qtype, data)
        if name not in skip:
            w.add_tensor(name, data, raw_dtype=qtype)

    for layer in range(LAYERS):
        p = f"model.layers.{layer}.mlp"
        proj = {k: np.stack([f32(tensors[f"{p}.experts.{e}.{k}_proj.weight"]) for e in range(E)])
                for k in ("gate", "up", "down")}
        types = {"gate": gate_up_type, "up": gate_up_type, "down": down_type}
        if form == "merged":
            for k in ("gate", "up", "down"):
                add(f"blk.{layer}.ffn_{k}_exps.weight", types[k], proj[k])
        else:
            for e in range(E):
                for k in ("gate", "up", "down"):
                    add(f"blk.{layer}.ffn_{k}.{e}.weight", types[k], proj[k][e])
        for k in ("gate", "up", "down"):
            add(f"blk.{layer}.ffn_{k}_shexp.weight", types[k], f32(tensors[f"{p}.shared_experts.{k}_proj.weight"]))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return written


def dequant(written, name):
    qtype, data = written[name]
    return gguf.quants.dequantize(data, qtype).astype(np.float64)


def expert_matrices(written, form, layer, e):
    if form == "merged":
        return [dequant(written, f"blk.{layer}.ffn_{k}_exps.weight")[e] for k in ("gate", "up", "down")]
    return [dequant(written, f"blk.{layer}.ffn_{k}.{e}.weight") for k in ("gate", "up", "down")]


def ffn(g, u, d, x):
    gx, ux = g @ x, u @ x
    return d @ (gx / (1.0 + np.exp(-gx)) * ux)


def layer_ref(written, form, layer, x_words, ids, weights, shared=True):
    """numpy on the dequantized GGUF weights, in float64."""
    x = widen(x_words).astype(np.float64)
    routed = np.zeros(H)
    for e, wt in zip(ids, weights):
        routed += float(np.float32(wt)) * ffn(*expert_matrices(written, form, layer, e), x)
    if not shared:
        return routed
    sh = [dequant(written, f"blk.{layer}.ffn_{k}_shexp.weight") for k in ("gate", "up", "down")]
    return routed * RSF + ffn(*sh, x)


def token(rng):
    return narrow_rne((rng.standard_normal(H) * 0.5).astype(np.float32))


def forward(eng, layer, x, ids, weights):
    return np.frombuffer(eng.moe_forward(layer, x.tobytes(), list(ids), list(weights)), np.float32)


# --- models -------------------------------------------------------------------------------------------------

# (case id, form, gate/up type, down type): the widths the converted cache derives, the path native compute takes.
CASES = [
    ("merged_q8_0", "merged", T.Q8_0, T.Q8_0),
    ("per_expert_q4_0", "per-expert", T.Q4_0, T.Q4_0),
    ("merged_q4k_q8_0", "merged", T.Q4_K, T.Q8_0),  # K-quant gate/up; mixed INT4/INT8 when converted
    ("per_expert_q6k_q4_0", "per-expert", T.Q6_K, T.Q4_0),  # f32 path for gate/up, integer down
    ("per_expert_q5_0_q8_0", "per-expert", T.Q5_0, T.Q8_0),
]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """{case: (model dir, gguf path, written tensors, form)}: one copy of the tiny checkpoint per case (each
    keeps its own caches) with its GGUF file beside it."""
    base = tmp_path_factory.mktemp("gguf_models")
    tensors = write_tiny_moe(base / "source")
    out = {}
    for case, form, gu, dn in CASES:
        d = base / case
        shutil.copytree(base / "source", d)
        path = base / f"{case}.gguf"
        out[case] = (d, path, write_gguf(path, tensors, form, gu, dn), form)
    return out, tensors


def engine(model_dir, **kw):
    eng = orvane.OrvaneEngine(**{k: kw.pop(k) for k in ("parallel", "skip_shared_experts") if k in kw})
    eng.load(str(model_dir), group_size=GS, **kw)
    return eng


# --- native mode ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("case", [c[0] for c in CASES])
@pytest.mark.parametrize("parallel", [True, False])
def test_native_layer_matches_numpy_on_dequantized_weights(models, case, parallel):
    d, path, written, form = models[0][case]
    eng = engine(d, gguf_path=str(path), gguf_native=True, parallel=parallel)
    assert eng.has_gguf()
    assert eng.num_moe_layers() == LAYERS
    rng = np.random.default_rng(7)
    for layer in range(LAYERS):
        x = token(rng)
        ids = rng.choice(E, TOPK, replace=False)
        weights = rng.random(TOPK).astype(np.float32)
        got = forward(eng, layer, x, ids, weights)
        ref = layer_ref(written, form, layer, x, ids, weights)
        # The integer paths quantize the activation and the intermediate vector to INT16 per block of 32
        # (relative error ≤ 2^-15 per value); sums in f32. 1e-3 of the output's scale covers both.
        tol = 1e-3 * np.abs(ref).max() + 1e-6
        np.testing.assert_allclose(got, ref, rtol=0, atol=tol)


def test_native_schedules_and_call_forms_agree(models):
    d, path, written, form = models[0]["merged_q4k_q8_0"]
    par = engine(d, gguf_path=str(path), gguf_native=True, parallel=True)
    seq = engine(d, gguf_path=str(path), gguf_native=True, parallel=False)
    rng = np.random.default_rng(3)
    xs = np.stack([token(rng) for _ in range(3)])
    ids = np.array([[0, 3, -1, 5], [-1, -1, -1, -1], [7, 1, 2, 4]], np.int32)
    weights = rng.random((3, TOPK)).astype(np.float32)
    out = np.zeros((3, H), np.uint16)
    par.forward_moe_direct(1, xs.ctypes.data, ids.ctypes.data, weights.ctypes.data, out.ctypes.data, 3, TOPK)
    par.submit_forward(1, xs.tobytes(), ids.tobytes(), weights.tobytes(), 3)
    worker = np.frombuffer(par.sync_forward(), np.uint16).reshape(3, H)
    for t in range(3):
        keep = ids[t] >= 0
        if not keep.any():
            assert not out[t].any() and not worker[t].any()
            continue
        a = forward(par, 1, xs[t], ids[t][keep], weights[t][keep])
        b = forward(seq, 1, xs[t], ids[t][keep], weights[t][keep])
        np.testing.assert_array_equal(a, b)  # same accumulation order in both schedules
        expected = narrow_rne(a)
        np.testing.assert_array_equal(out[t], expected)
        np.testing.assert_array_equal(worker[t], expected)


def test_native_skip_shared_experts_leaves_routed_sum_unscaled(models):
    d, path, written, form = models[0]["merged_q8_0"]
    eng = engine(d, gguf_path=str(path), gguf_native=True, skip_shared_experts=True)
    rng = np.random.default_rng(9)
    x = token(rng)
    got = forward(eng, 0, x, [2, 6], [0.25, 0.75])
    ref = layer_ref(written, form, 0, x, [2, 6], [0.25, 0.75], shared=False)
    np.testing.assert_allclose(got, ref, rtol=0, atol=1e-3 * np.abs(ref).max())


# --- converted mode -------------------------------------------------------------------------------------------

# (case, w13 width, w2 width) written into bytes 62 and 63 of the cache header.
WIDTHS = [("merged_q8_0", 8, 8), ("per_expert_q4_0", 4, 4), ("merged_q4k_q8_0", 4, 8),
          ("per_expert_q6k_q4_0", 8, 4), ("per_expert_q5_0_q8_0", 4, 8)]


@pytest.mark.parametrize("case,w13,w2", WIDTHS)
def test_converted_cache_is_built_once_with_the_derived_widths(models, case, w13, w2):
    d, path, written, form = models[0][case]
    eng = engine(d, gguf_path=str(path))
    assert not eng.has_gguf() and eng.has_unified()
    assert eng.num_moe_layers() == LAYERS
    cache = d / ".orvane_cache" / f"experts_gguf_avx2_g{GS}.bin"
    head = cache.read_bytes()[:64]
    assert head[:4] == b"ORVA" and int.from_bytes(head[4:8], "little") == 5
    assert int.from_bytes(head[56:58], "little") == TINY_MOE["shared"]
    assert head[58:62] == bytes(4)
    assert (head[62], head[63]) == (w13, w2)
    stamp = cache.stat().st_mtime_ns
    rng = np.random.default_rng(1)
    x = token(rng)
    first = forward(eng, 1, x, [1, 4, 5, 0], [0.1, 0.2, 0.3, 0.4])
    again = engine(d, gguf_path=str(path))  # reads the cache, builds nothing
    assert cache.stat().st_mtime_ns == stamp
    np.testing.assert_array_equal(forward(again, 1, x, [1, 4, 5, 0], [0.1, 0.2, 0.3, 0.4]), first)
    # Against numpy on the GGUF's own dequantized weights: the requantization to INT4 / INT8 per group of 64.
    ref = layer_ref(written, form, 1, x, [1, 4, 5, 0], [0.1, 0.2, 0.3, 0.4])
    rel = np.linalg.norm(first - ref) / np.linalg.norm(ref)
    assert rel < (0.2 if 4 in (w13, w2) else 0.03), rel


def test_converted_q8_0_engine_agrees_with_safetensors_engine(models):
    """Q8_0 keeps the BF16 weights to about 2^-8; converted to INT8 the engine must agree with the same model
    loaded from safetensors at INT8 within the two quantizations' error."""
    d, path, written, form = models[0]["merged_q8_0"]
    from_gguf = engine(d, gguf_path=str(path))
    st_dir = d.parent / "st_only"
    if not st_dir.exists():
        shutil.copytree(d.parent / "source", st_dir)
    from_st = engine(st_dir, cpu_num_bits=8)
    rng = np.random.default_rng(5)
    for layer in range(LAYERS):
        for _ in range(3):
            x = token(rng)
            ids = rng.choice(E, TOPK, replace=False)
            weights = rng.random(TOPK).astype(np.float32)
            a = forward(from_gguf, layer, x, ids, weights)
            b = forward(from_st, layer, x, ids, weights)
            assert np.linalg.norm(a - b) / np.linalg.norm(b) < 0.02


# --- refusals -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("start", [LAYERS, LAYERS + 3])
def test_start_layer_beyond_the_moe_layers_is_refused_before_the_gguf_file_is_read(models, tmp_path, start):
    d = models[0]["merged_q8_0"][0]
    missing = tmp_path / "no_such.gguf"  # never opened: the window is refused first
    eng = orvane.OrvaneEngine()
    with pytest.raises(RuntimeError) as err:
        eng.load(str(d), gguf_path=str(missing), gguf_native=True, start_layer=start)
    assert str(err.value) == f"start_layer={start} >= total MoE layers={LAYERS}"


def test_missing_per_expert_tensor_fails_native_load_with_its_name(models, tmp_path):
    _, tensors = models
    d = models[0]["per_expert_q4_0"][0]
    path = tmp_path / "missing.gguf"
    write_gguf(path, tensors, "per-expert", T.Q4_0, T.Q4_0, skip={"blk.1.ffn_up.3.weight"})
    with pytest.raises(RuntimeError, match=r"^Missing tensor: blk\.1\.ffn_up\.3\.weight$"):
        engine(d, gguf_path=str(path), gguf_native=True)


def test_missing_shared_tensor_fails_native_load(models, tmp_path):
    _, tensors = models
    d = models[0]["merged_q8_0"][0]
    path = tmp_path / "no_shared_down.gguf"
    write_gguf(path, tensors, "merged", T.Q8_0, T.Q8_0, skip={"blk.0.ffn_down_shexp.weight"})
    with pytest.raises(RuntimeError, match=r"^Missing shared tensor: blk\.0\.ffn_down_shexp\.weight$"):
        engine(d, gguf_path=str(path), gguf_native=True)


def test_unreadable_gguf_file_fails_the_load_with_the_readers_message(models, tmp_path):
    d = models[0]["merged_q8_0"][0]
    bad = tmp_path / "bad.gguf"
    bad.write_bytes(b"GGML" + bytes(20))
    with pytest.raises(RuntimeError, match=r"^Bad GGUF magic: 0x4c4d4747 \(expected 0x46554747\)$"):
        engine(d, gguf_path=str(bad), gguf_native=True)


def test_native_expert_type_without_a_kernel_fails_at_first_compute(models, tmp_path):
    """Q5_K gate/up (the down rows, 128 values, cannot be Q5_K blocks): copied by the load, refused by the first
    computation."""
    _, tensors = models
    d = models[0]["merged_q8_0"][0]
    path = tmp_path / "q5k.gguf"
    rng = np.random.default_rng(0)
    epb, size = gguf.GGML_QUANT_SIZES[T.Q5_K]
    w = gguf.GGUFWriter(str(path), arch="orvane-test")
    for layer in range(LAYERS):
        for name, rows in ((f"blk.{layer}.ffn_gate_exps.weight", E * I), (f"blk.{layer}.ffn_up_exps.weight", E * I),
                           (f"blk.{layer}.ffn_gate_shexp.weight", SI), (f"blk.{layer}.ffn_up_shexp.weight", SI)):
            data = rng.integers(0, 256, size=(rows, H // epb * size), dtype=np.uint8)
            data[:, 0:4] = 0
            if name.endswith("exps.weight"):
                data = data.reshape(E, I, -1)
            w.add_tensor(name, data, raw_dtype=T.Q5_K)
        w.add_tensor(f"blk.{layer}.ffn_down_exps.weight",
                     gguf.quants.quantize(rng.standard_normal((E, H, I)).astype(np.float32), T.Q8_0), raw_dtype=T.Q8_0)
        w.add_tensor(f"blk.{layer}.ffn_down_shexp.weight",
                     gguf.quants.quantize(rng.standard_normal((H, SI)).astype(np.float32), T.Q8_0), raw_dtype=T.Q8_0)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    eng = engine(d, gguf_path=str(path), gguf_native=True)
    assert eng.has_gguf()
    with pytest.raises(orvane.InternalError, match="^GGUF matvec not implemented for Q5_K$"):
        forward(eng, 0, token(np.random.default_rng(1)), [0], [1.0])


def test_native_mode_refuses_models_with_a_swiglu_limit(tiny_swiglu, tmp_path):
    """The GGML-block compute has no expert biases and no clamped activation: such a model is refused before the
    GGUF file is read, instead of being computed wrongly."""
    d, _ = tiny_swiglu
    with pytest.raises(RuntimeError, match=r"^GGUF native mode cannot compute models with swiglu_limit \(7\): load "
                                           r"without gguf_native$"):
        orvane.OrvaneEngine().load(str(d), gguf_path=str(tmp_path / "never_opened.gguf"), gguf_native=True)
