"""OrvaneEngine through the Python surface: load, accessors, the three forward forms against a numpy
reference of the dequantized weights, the worker's submit/sync protocol, Marlin export consistency, the BF16
reduction and argument errors. Checkpoints are written by the tests (conftest.tiny_moe)."""

import inspect
import os
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "fixtures"))

import orvane  # noqa: E402
from conftest import TINY_MOE, write_tiny_moe  # noqa: E402
from quant_reference import bf16_words, narrow_rne, quantize, widen  # noqa: E402

H, I, E, TOPK = TINY_MOE["hidden"], TINY_MOE["inter"], TINY_MOE["experts"], TINY_MOE["top_k"]
RSF = TINY_MOE["routed_scaling_factor"]
GS = 64


# --- helpers -----------------------------------------------------------------------------------------------


def dequantize(t, bits):
    words = bf16_words(t)
    level, stored = quantize(words, GS, bits)
    rows, cols = words.shape
    s = widen(stored).astype(np.float64)
    return (level.reshape(rows, cols // GS, GS) * s[:, :, None]).reshape(rows, cols)


def expert_ref(tensors, prefix, x, bits):
    g = dequantize(tensors[f"{prefix}.gate_proj.weight"], bits) @ x
    u = dequantize(tensors[f"{prefix}.up_proj.weight"], bits) @ x
    h = g / (1.0 + np.exp(-g)) * u
    return dequantize(tensors[f"{prefix}.down_proj.weight"], bits) @ h


def layer_ref(tensors, layer, x_words, ids, weights, bits, shared=True):
    x = widen(x_words).astype(np.float64)
    routed = np.zeros(H)
    for e, w in zip(ids, weights):
        routed += float(np.float32(w)) * expert_ref(tensors, f"model.layers.{layer}.mlp.experts.{e}", x, bits)
    if not shared:
        return routed  # the routed scaling factor goes with the shared expert's addition
    return routed * RSF + expert_ref(tensors, f"model.layers.{layer}.mlp.shared_experts", x, bits)


def token(rng):
    return narrow_rne((rng.standard_normal(H) * 0.5).astype(np.float32))


def bf16_to_f32(words):
    return widen(np.asarray(words, np.uint16))


def loaded(model_dir, **kw):
    eng = orvane.OrvaneEngine(**{k: kw.pop(k) for k in ("parallel", "skip_shared_experts") if k in kw})
    eng.load(str(model_dir), group_size=GS, **kw)
    return eng


@pytest.fixture(scope="module")
def engine(tiny_moe):
    return loaded(tiny_moe[0])


def direct(eng, layer, acts, ids, weights):
    """forward_moe_direct on numpy buffers; returns the BF16 output words [batch, H]."""
    acts = np.ascontiguousarray(acts, np.uint16)
    ids = np.ascontiguousarray(ids, np.int32)
    weights = np.ascontiguousarray(weights, np.float32)
    out = np.full((acts.shape[0], H), 0xFFFF, np.uint16)
    eng.forward_moe_direct(layer, acts.ctypes.data, ids.ctypes.data, weights.ctypes.data, out.ctypes.data,
                           acts.shape[0], ids.shape[1])
    return out


def submit(eng, layer, acts, ids, weights):
    acts = np.ascontiguousarray(acts, np.uint16)
    ids = np.ascontiguousarray(ids, np.int32)
    eng.submit_forward(layer, acts.tobytes(), ids.tobytes(), np.asarray(weights, np.float32).tobytes(),
                       acts.shape[0])


def sync(eng):
    return np.frombuffer(eng.sync_forward(), np.uint16).reshape(-1, H)


def worker_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names.count("orvane-moe-work")


# --- construction, load and accessors ------------------------------------------------------------------------


def test_text_signature_and_is_parallel_before_load():
    assert str(inspect.signature(orvane.OrvaneEngine)) == "(parallel=True, num_threads=None, skip_shared_experts=False)"
    assert orvane.OrvaneEngine().is_parallel() is True
    assert orvane.OrvaneEngine(parallel=False).is_parallel() is False


ACCESSORS = ["num_moe_layers", "cpu_num_bits", "gpu_num_bits", "hidden_size", "num_experts", "top_k",
             "group_size", "intermediate_size", "has_unified", "has_gguf", "is_marlin_format",
             "marlin_w2_padded_n"]


def test_calls_before_load_raise():
    eng = orvane.OrvaneEngine()
    for name in ACCESSORS:
        with pytest.raises(RuntimeError, match="^Model not loaded$"):
            getattr(eng, name)()
    with pytest.raises(RuntimeError, match="^No weight store loaded$"):
        eng.repack_experts_to_tiled()
    not_loaded = "^Model not loaded — call load\\(\\) first$"
    with pytest.raises(RuntimeError, match=not_loaded):
        eng.moe_forward(0, bytes(2 * H), [0], [1.0])
    with pytest.raises(RuntimeError, match=not_loaded):
        eng.submit_forward(0, bytes(2 * H), bytes(4), bytes(4), 1)
    with pytest.raises(RuntimeError, match="^Worker not started$"):
        eng.sync_forward()
    out = np.full(H, 7, np.uint16)
    a = np.zeros(H, np.uint16)
    ids = np.zeros(1, np.int32)
    w = np.ones(1, np.float32)
    with pytest.raises(RuntimeError, match=not_loaded):
        eng.forward_moe_direct(0, a.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 1, 1)


@pytest.mark.parametrize("kwargs, cpu_bits, gpu_bits", [
    ({}, 4, 4),
    ({"num_bits": 8}, 8, 4),
    ({"num_bits": 8, "cpu_num_bits": 4}, 4, 4),
    ({"cpu_num_bits": 8, "gpu_num_bits": 8}, 8, 8),
])
def test_load_widths_and_accessors(tiny_moe, kwargs, cpu_bits, gpu_bits):
    eng = loaded(tiny_moe[0], **kwargs)
    assert (eng.cpu_num_bits(), eng.gpu_num_bits()) == (cpu_bits, gpu_bits)
    assert (eng.num_moe_layers(), eng.hidden_size(), eng.num_experts(), eng.top_k(), eng.group_size(),
            eng.intermediate_size()) == (2, H, E, TOPK, GS, I)
    assert eng.has_unified() is True and eng.has_gguf() is False and eng.is_marlin_format() is True
    assert eng.marlin_w2_padded_n() == H
    with pytest.raises(RuntimeError, match="multiple owners"):
        eng.repack_experts_to_tiled()


@pytest.mark.parametrize("kwargs, message", [
    ({"cpu_num_bits": 5}, "cpu_num_bits must be 4 or 8, got 5"),
    ({"num_bits": 2}, "cpu_num_bits must be 4 or 8, got 2"),
    ({"gpu_num_bits": 16}, "gpu_num_bits must be 4 or 8 (Marlin), got 16"),
])
def test_load_width_errors_come_before_any_file(tmp_path, kwargs, message):
    with pytest.raises(ValueError) as info:
        orvane.OrvaneEngine().load(str(tmp_path / "missing"), **kwargs)
    assert str(info.value) == message


def test_failed_load_leaves_engine_unchanged(tiny_moe, tmp_path):
    eng = loaded(tiny_moe[0])
    with pytest.raises(RuntimeError):
        eng.load(str(tmp_path / "missing"))
    with pytest.raises(RuntimeError, match=r"^Failed to open GGUF file: No such file or directory \(os error 2\)$"):
        eng.load(str(tiny_moe[0]), gguf_path=str(tmp_path / "m.gguf"))
    assert eng.hidden_size() == H
    submit(eng, 0, token(np.random.default_rng(1))[None], [[0, 1]], [[0.5, 0.5]])
    assert sync(eng).shape == (1, H)


# --- forward calls --------------------------------------------------------------------------------------------


ROUTINGS = [(0, [0], [1.0]), (0, [1, 3, 5, 7], [0.4, 0.3, 0.2, 0.1]), (1, [6, 2], [0.75, 0.5]),
            (1, [4, 0, 2, 7], [0.25, 0.25, 0.25, 0.25])]


@pytest.mark.parametrize("bits", [4, 8])
def test_moe_forward_matches_dequantized_reference(tiny_moe, bits):
    model_dir, tensors = tiny_moe
    eng = loaded(model_dir, cpu_num_bits=bits)
    rng = np.random.default_rng(bits)
    for layer, ids, weights in ROUTINGS:
        x = token(rng)
        got = np.frombuffer(eng.moe_forward(layer, x.tobytes(), ids, weights), np.float32)
        ref = layer_ref(tensors, layer, x, ids, weights, bits)
        # INT16 activations (twice: the token and the intermediate) bound the relative error.
        assert np.max(np.abs(got - ref)) <= 2e-3 * np.max(np.abs(ref)), (layer, ids)


@pytest.mark.parametrize("parallel", [True, False])
def test_three_forward_forms_agree(tiny_moe, parallel):
    eng = loaded(tiny_moe[0], parallel=parallel)
    rng = np.random.default_rng(7)
    acts = np.stack([token(rng) for _ in range(3)])
    ids = np.array([[3, -1, 5, 0], [7, 6, 5, 4], [-1, -1, -1, 2]], np.int32)
    weights = np.array([[0.5, 0.2, 0.3, 0.1], [0.1, 0.2, 0.3, 0.4], [0.9, 0.9, 0.9, 1.0]], np.float32)
    expected = []
    for t in range(3):
        keep = ids[t] >= 0
        f32 = np.frombuffer(eng.moe_forward(1, acts[t].tobytes(), ids[t][keep].tolist(),
                                            weights[t][keep].tolist()), np.float32)
        expected.append(narrow_rne(f32))
    expected = np.stack(expected)
    np.testing.assert_array_equal(direct(eng, 1, acts, ids, weights), expected)
    submit(eng, 1, acts, ids, weights)
    np.testing.assert_array_equal(sync(eng), expected)


@pytest.mark.parametrize("cpu_bits", [4, 8])
def test_batches_run_expert_major_with_each_tokens_own_bits(tiny_moe, cpu_bits):
    # 16 tokens with random routing (experts repeat across tokens, some slots skipped, one token with none):
    # the batch forms stream each chosen expert once for the batch, and every token still gets the bits of its
    # own moe_forward.
    eng = loaded(tiny_moe[0], cpu_num_bits=cpu_bits)
    rng = np.random.default_rng(cpu_bits)
    acts = np.stack([token(rng) for _ in range(16)])
    ids = np.stack([rng.permutation(E)[:TOPK] for _ in range(16)]).astype(np.int32)
    ids[rng.random(ids.shape) < 0.2] = -1
    ids[5] = -1
    weights = rng.random(ids.shape).astype(np.float32)
    expected = np.zeros((16, H), np.uint16)
    for t in range(16):
        keep = ids[t] >= 0
        if keep.any():
            f32 = np.frombuffer(eng.moe_forward(0, acts[t].tobytes(), ids[t][keep].tolist(),
                                                weights[t][keep].tolist()), np.float32)
            expected[t] = narrow_rne(f32)
    np.testing.assert_array_equal(direct(eng, 0, acts, ids, weights), expected)
    submit(eng, 0, acts, ids, weights)
    np.testing.assert_array_equal(sync(eng), expected)


def test_all_skipped_slots_give_zeros(engine):
    acts = np.stack([token(np.random.default_rng(3))] * 2)
    ids = np.full((2, 3), -1, np.int32)
    w = np.ones((2, 3), np.float32)
    assert not direct(engine, 0, acts, ids, w).any()
    submit(engine, 0, acts, ids, w)
    assert not sync(engine).any()


def test_skip_shared_experts(tiny_moe):
    model_dir, tensors = tiny_moe
    skip = loaded(model_dir, skip_shared_experts=True)
    full = loaded(model_dir)
    x = token(np.random.default_rng(11))
    ids, w = [2, 5], [0.6, 0.4]
    got = np.frombuffer(skip.moe_forward(0, x.tobytes(), ids, w), np.float32)
    ref = layer_ref(tensors, 0, x, ids, w, 4, shared=False)
    assert np.max(np.abs(got - ref)) <= 2e-3 * np.max(np.abs(ref))
    # The worker skips the shared expert too; the direct path always computes it.
    submit(skip, 0, x[None], [ids], [w])
    np.testing.assert_array_equal(sync(skip)[0], narrow_rne(got))
    np.testing.assert_array_equal(direct(skip, 0, x[None], [ids], [w]), direct(full, 0, x[None], [ids], [w]))


def test_direct_topk_above_limit_is_internal_fault_with_zeroed_output(engine):
    acts = token(np.random.default_rng(5))[None]
    ids = np.zeros((1, 33), np.int32)
    w = np.ones((1, 33), np.float32)
    out = np.full((1, H), 0x3F80, np.uint16)
    with pytest.raises(orvane.InternalError, match="topk 33 exceeds MAX_TOPK 32"):
        engine.forward_moe_direct(0, acts.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 1, 33)
    assert not out.any()


def test_moe_forward_value_errors(engine):
    with pytest.raises(ValueError) as info:
        engine.moe_forward(0, bytes(10), [0], [1.0])
    assert str(info.value) == f"Expected {2 * H} bytes (hidden_size={H} × 2), got 10"
    with pytest.raises(ValueError) as info:
        engine.moe_forward(0, bytes(2 * H), [0, 1], [1.0])
    assert str(info.value) == "expert_indices len (2) != expert_weights len (1)"


@pytest.mark.parametrize("act_len, ids, weights, batch, message", [
    (2 * H - 2, bytes(8), bytes(8), 1, f"Expected {2 * H} activation bytes, got {2 * H - 2}"),
    (2 * H, bytes(6), bytes(8), 1,
     "topk_ids must be i32 bytes (multiple of 4), topk_weights must be f32 bytes (multiple of 4)"),
    (2 * H, bytes(8), bytes(7), 1,
     "topk_ids must be i32 bytes (multiple of 4), topk_weights must be f32 bytes (multiple of 4)"),
    (2 * H, bytes(8), bytes(12), 1, "topk_ids (2) and topk_weights (3) count mismatch"),
    (0, bytes(8), bytes(8), 0, "topk_ids len (2) not divisible by batch_size (0)"),
    (4 * H, bytes(12), bytes(12), 2, "topk_ids len (3) not divisible by batch_size (2)"),
])
def test_submit_forward_value_errors(engine, act_len, ids, weights, batch, message):
    with pytest.raises(ValueError) as info:
        engine.submit_forward(0, bytes(act_len), ids, weights, batch)
    assert str(info.value) == message
    with pytest.raises(RuntimeError, match="No batch outstanding"):
        engine.sync_forward()


def test_submit_sync_order_and_outstanding_limit(tiny_moe):
    eng = loaded(tiny_moe[0])
    rng = np.random.default_rng(21)
    batches = []
    for b in range(3):
        acts = np.stack([token(rng) for _ in range(b + 1)])
        ids = rng.integers(0, E, size=(b + 1, TOPK)).astype(np.int32)
        w = rng.random((b + 1, TOPK)).astype(np.float32)
        batches.append((b % 2, acts, ids, w))
    with pytest.raises(RuntimeError, match="No batch outstanding"):
        eng.sync_forward()
    for layer, acts, ids, w in batches:
        submit(eng, layer, acts, ids, w)
    # A fourth outstanding batch is refused at once instead of blocking.
    with pytest.raises(RuntimeError, match="outstanding"):
        submit(eng, *batches[0])
    for layer, acts, ids, w in batches:
        np.testing.assert_array_equal(sync(eng), direct(eng, layer, acts, ids, w))
    with pytest.raises(RuntimeError, match="No batch outstanding"):
        eng.sync_forward()
    submit(eng, *batches[1])
    np.testing.assert_array_equal(sync(eng), direct(eng, *batches[1]))


def test_worker_fault_reports_dead_worker(tiny_moe):
    eng = loaded(tiny_moe[0])
    x = token(np.random.default_rng(2))[None]
    submit(eng, 0, x, [[E + 5]], [[1.0]])  # an expert beyond the layer ends the worker
    with pytest.raises(RuntimeError, match="^Worker thread died$"):
        eng.sync_forward()
    with pytest.raises(RuntimeError, match="^Worker thread died$"):
        submit(eng, 0, x, [[0]], [[1.0]])
    eng.load(str(tiny_moe[0]), group_size=GS)
    submit(eng, 0, x, [[0]], [[1.0]])
    np.testing.assert_array_equal(sync(eng), direct(eng, 0, x, [[0]], [[1.0]]))


def test_second_load_replaces_worker_even_with_uncollected_results(tiny_moe, tmp_path):
    before = worker_threads()
    eng = loaded(tiny_moe[0])
    assert worker_threads() == before + 1
    x = token(np.random.default_rng(4))[None]
    for _ in range(3):
        submit(eng, 0, x, [[1, 2]], [[0.5, 0.5]])
    # The uncollected results are dropped with the old worker; the load must not hang.
    other = tmp_path / "other"
    other_tensors = write_tiny_moe(other, seed=99)
    eng.load(str(other), group_size=GS)
    assert worker_threads() == before + 1
    with pytest.raises(RuntimeError, match="No batch outstanding"):
        eng.sync_forward()
    submit(eng, 0, x, [[1, 2]], [[0.5, 0.5]])
    got = sync(eng)[0]
    np.testing.assert_array_equal(got, direct(eng, 0, x, [[1, 2]], [[0.5, 0.5]])[0])
    ref = layer_ref(other_tensors, 0, x[0], [1, 2], [0.5, 0.5], 4)
    assert np.max(np.abs(bf16_to_f32(got) - ref)) <= 1e-2 * np.max(np.abs(ref))
    del eng
    assert worker_threads() == before


# --- export of Marlin weights ---------------------------------------------------------------------------------

KINDS = ["w13_packed", "w13_scales", "w2_packed", "w2_scales"]
GETTERS = ["get_expert_w13_packed", "get_expert_w13_scales", "get_expert_w2_packed", "get_expert_w2_scales"]


@pytest.mark.parametrize("layer, start, end", [(0, 0, E), (1, 2, 5), (1, 7, 8)])
def test_exported_marlin_bytes_agree_across_forms(engine, layer, start, end):
    ids = list(range(start, end))
    per_kind = [getattr(engine, g)(layer, start, end) for g in GETTERS]
    assert all(len(b) > 0 for b in per_kind)
    assert list(engine.get_experts_all_batch(layer, ids)) == per_kind
    assert [engine.get_experts_batch(layer, ids, k) for k in KINDS] == per_kind

    bufs = [bytearray(len(b)) for b in per_kind]
    engine.write_experts_range_into(layer, start, end, *bufs)
    assert [bytes(b) for b in bufs] == per_kind

    pinned = [np.zeros(len(b) + 16, np.uint8) for b in per_kind]
    args = []
    for p in pinned:
        args += [p.ctypes.data, p.size]
    engine.write_experts_range_into_pinned(layer, start, end, *args)
    assert [p[:len(b)].tobytes() for p, b in zip(pinned, per_kind)] == per_kind
    assert not any(p[len(b):].any() for p, b in zip(pinned, per_kind))

    whole = [getattr(engine, g)(layer) for g in GETTERS]
    all_bufs = [bytearray(len(b) + 3) for b in whole]
    engine.write_experts_all_into(layer, *all_bufs)
    for buf, w, part in zip(all_bufs, whole, per_kind):
        size = len(part) // (end - start)
        assert bytes(buf[:len(w)]) == w and buf[len(w):] == bytearray(3)
        assert bytes(buf[start * size:end * size]) == part


def test_shared_expert_export_agrees(engine):
    for layer in range(2):
        parts = engine.get_shared_expert_weights(layer)
        assert isinstance(parts, tuple) and len(parts) == 4 and all(len(p) > 0 for p in parts)
        bufs = [bytearray(len(p)) for p in parts]
        engine.write_shared_expert_into(layer, *bufs)
        assert tuple(bytes(b) for b in bufs) == parts
        pinned = [np.zeros(len(p), np.uint8) for p in parts]
        args = []
        for p in pinned:
            args += [p.ctypes.data, p.size]
        engine.write_shared_expert_into_pinned(layer, *args)
        assert tuple(p.tobytes() for p in pinned) == parts


def test_export_errors(engine):
    ids = [0, 1]
    with pytest.raises(ValueError, match="Unknown weight_type: 'w3_packed'"):
        engine.get_experts_batch(0, ids, "w3_packed")
    small = [bytearray(1) for _ in range(4)]
    with pytest.raises(ValueError, match="w13p_buf too small"):
        engine.write_experts_range_into(0, 0, 2, *small)
    with pytest.raises(ValueError, match=r"Invalid range \[3, 3\), layer has 8 experts"):
        engine.write_experts_range_into(0, 3, 3, *small)
    with pytest.raises(ValueError, match="Shared expert buffer too small"):
        engine.write_shared_expert_into(0, *small)


# --- BF16 reduction -------------------------------------------------------------------------------------------


def reduce_ref(inputs):
    s = np.zeros(inputs[0].shape, np.float32)
    for x in inputs:
        s = (s + bf16_to_f32(x)).astype(np.float32)
    return narrow_rne(s)


@pytest.mark.parametrize("count, n", [(2, 13), (3, 13), (4, 64), (5, 1), (3, 1000)])
def test_reduce_sum_bf16_matches_sequential_f32_sums(engine, count, n):
    rng = np.random.default_rng(count * 1000 + n)
    inputs = [narrow_rne((rng.standard_normal(n) * 10.0 ** rng.integers(-3, 3)).astype(np.float32))
              for _ in range(count)]
    out = np.full(n + 4, 0xABCD, np.uint16)
    engine.reduce_sum_bf16([x.ctypes.data for x in inputs], out.ctypes.data, n)
    np.testing.assert_array_equal(out[:n], reduce_ref(inputs))
    assert (out[n:] == 0xABCD).all()


@pytest.mark.parametrize("inputs, expected", [
    ([[0x3F80], [0x3B80]], 0x3F80),          # 1.0 + 2^-8: halfway, ties to even (down)
    ([[0x3F80], [0x3C40]], 0x3F82),          # 1.0 + 3 × 2^-8: rounds up to 1.015625
    ([[0x7FC1]], 0x7FC1),                    # one input: copied bit for bit, NaN payload kept
])
def test_reduce_sum_bf16_rounding_cases(inputs, expected):
    eng = orvane.OrvaneEngine()  # needs no model
    arrays = [np.array(x, np.uint16) for x in inputs]
    out = np.zeros(1, np.uint16)
    eng.reduce_sum_bf16([a.ctypes.data for a in arrays], out.ctypes.data, 1)
    assert out[0] == expected


def test_reduce_sum_bf16_without_inputs_writes_nothing():
    out = np.full(4, 0x1234, np.uint16)
    orvane.OrvaneEngine().reduce_sum_bf16([], out.ctypes.data, 4)
    assert (out == 0x1234).all()


# --- argument conversion --------------------------------------------------------------------------------------


def test_argument_errors(engine):
    with pytest.raises(TypeError) as info:
        engine.moe_forward(0, bytearray(2 * H), [0], [1.0])
    assert str(info.value).startswith("argument 'activation_bf16':")
    with pytest.raises(OverflowError):
        engine.moe_forward(-1, bytes(2 * H), [0], [1.0])
    with pytest.raises(TypeError):
        engine.get_experts_batch(0, "01", "w13_packed")
    with pytest.raises(TypeError):
        engine.get_experts_all_batch(0, "01")
    with pytest.raises(TypeError):
        engine.write_experts_all_into(0, bytes(4), bytearray(4), bytearray(4), bytearray(4))
    with pytest.raises(TypeError):
        engine.sync_forward(1)
    with pytest.raises(TypeError):
        engine.load()
    with pytest.raises(OverflowError):
        orvane.OrvaneEngine().load("x", cpu_num_bits=256)
    # Keywords are accepted everywhere.
    got = engine.moe_forward(moe_layer_idx=0, activation_bf16=bytes(2 * H), expert_indices=[0],
                             expert_weights=[1.0])
    assert got == bytes(4 * H)


def test_shared_calls_overlap_while_exclusive_is_refused(engine):
    """While another thread is inside a copy method (interpreter lock released), exclusive calls on the same
    engine are refused and shared ones proceed."""
    start, end = 0, E
    sizes = [len(getattr(engine, g)(0, start, end)) for g in GETTERS]
    results = {"borrowed": 0, "shared_ok": 0, "tries": 0}
    stop = threading.Event()
    acts = np.zeros((1, H), np.uint16)
    ids = np.zeros((1, 1), np.int32)
    w = np.ones((1, 1), np.float32)
    out = np.zeros((1, H), np.uint16)

    def copier():
        bufs = [bytearray(s) for s in sizes]
        while not stop.is_set():
            engine.write_experts_range_into(0, start, end, *bufs)

    t = threading.Thread(target=copier)
    t.start()
    try:
        for _ in range(20000):
            results["tries"] += 1
            try:
                engine.forward_moe_direct(0, acts.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 1, 1)
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                results["borrowed"] += 1
                engine.get_experts_batch(0, [0], "w2_scales")
                results["shared_ok"] += 1
                break
    finally:
        stop.set()
        t.join()
    # Conflicts depend on thread scheduling; when one happened it must have the documented form.
    assert results["borrowed"] == results["shared_ok"]
