"""The decode store's norms, activations, shared-expert MLP and router, called by address on numpy arrays and
compared with numpy/torch computed independently (in float64 where the native code works in float32)."""

import numpy as np
import pytest
import torch

import orvane
from reference import quantize_activation, quantize_weight

F32 = np.float32


def addr(a):
    return a.ctypes.data


def f32(a):
    return np.ascontiguousarray(a, dtype=F32)


def ref_rmsnorm(x, w, eps, bias_one):
    x = x.astype(np.float64)
    inv = 1.0 / np.sqrt(np.mean(x * x) + eps)
    return x * inv * ((1.0 + w) if bias_one else w)


def ref_silu(x):
    return torch.nn.functional.silu(torch.from_numpy(np.asarray(x, np.float64))).numpy()


def assert_close(got, want, rtol=1e-5):
    """float32 results against a float64 reference: a few float32 roundings of the largest magnitude."""
    want = np.asarray(want, np.float64)
    scale = np.abs(want).max() if want.size else 0.0
    np.testing.assert_allclose(got.astype(np.float64), want, rtol=rtol, atol=rtol * scale)


# --- RMSNorm ----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("bias_one", [False, True])
@pytest.mark.parametrize("size", [1, 7, 8, 12, 100, 4096])
def test_rmsnorm(size, bias_one):
    rng = np.random.default_rng(size)
    x, w = f32(rng.standard_normal(size) * 3), f32(rng.standard_normal(size))
    out = np.full(size, np.nan, F32)
    store = orvane.CpuDecodeStore(norm_bias_one=bias_one)
    store.rmsnorm(addr(x), addr(w), 1e-6, addr(out), size)
    assert_close(out, ref_rmsnorm(x, w, 1e-6, bias_one))


@pytest.mark.parametrize("bias_one, expected", [(True, "scaled input"), (False, "zeros")])
def test_rmsnorm_zero_weight(bias_one, expected):
    x, w = f32([3.0, -4.0, 0.0, 5.0]), np.zeros(4, F32)
    out = np.full(4, np.nan, F32)
    orvane.CpuDecodeStore(norm_bias_one=bias_one).rmsnorm(addr(x), addr(w), 0.0, addr(out), 4)
    want = x / np.sqrt(np.mean(x.astype(np.float64) ** 2)) if expected == "scaled input" else np.zeros(4)
    assert_close(out, want)


def fused(store, hidden, residual, size, first_call, eps, weight=None, norm_id=None):
    if norm_id is None:
        store.fused_add_rmsnorm(addr(hidden), addr(residual), addr(weight), eps, size, first_call)
    else:
        store.fused_add_rmsnorm_id(addr(hidden), addr(residual), norm_id, eps, size, first_call)


@pytest.mark.parametrize("by_id", [False, True])
@pytest.mark.parametrize("bias_one", [False, True])
@pytest.mark.parametrize("first_call", [True, False])
@pytest.mark.parametrize("size", [5, 8, 12, 64, 2049])
def test_fused_add_rmsnorm(size, first_call, bias_one, by_id):
    rng = np.random.default_rng(size + 10 * first_call + 100 * bias_one)
    h0, r0, w = f32(rng.standard_normal(size) * 2), f32(rng.standard_normal(size)), f32(rng.standard_normal(size))
    store = orvane.CpuDecodeStore(norm_bias_one=bias_one)
    hidden, residual = h0.copy(), r0.copy()
    if by_id:
        longer = f32(np.concatenate([w, [7.0, 7.0]]))  # a registered norm may be longer than size
        zeros = np.zeros(3, F32)
        store.store_norm_weight(addr(zeros), 3)
        nid = store.store_norm_weight(addr(longer), size + 2)
        fused(store, hidden, residual, size, first_call, 1e-5, norm_id=nid)
    else:
        fused(store, hidden, residual, size, first_call, 1e-5, weight=w)
    # The residual keeps the un-normalized sum, exactly as float32 adds it.
    want_res = h0 if first_call else r0 + h0
    np.testing.assert_array_equal(residual, want_res)
    assert_close(hidden, ref_rmsnorm(want_res, w, 1e-5, bias_one))


def test_fused_add_rmsnorm_id_errors():
    store = orvane.CpuDecodeStore()
    h, r = np.ones(8, F32), np.ones(8, F32)
    with pytest.raises(ValueError, match=r"^norm_id 0 out of range \(0\)$"):
        store.fused_add_rmsnorm_id(addr(h), addr(r), 0, 1e-6, 8, True)
    six = np.ones(6, F32)
    store.store_norm_weight(addr(six), 6)
    with pytest.raises(ValueError, match=r"^norm_id 1 out of range \(1\)$"):
        store.fused_add_rmsnorm_id(addr(h), addr(r), 1, 1e-6, 8, True)
    with pytest.raises(orvane.InternalError, match="norm 0 holds 6 values, fewer than size 8"):
        store.fused_add_rmsnorm_id(addr(h), addr(r), 0, 1e-6, 8, True)
    np.testing.assert_array_equal(h, np.ones(8))  # nothing touched
    np.testing.assert_array_equal(r, np.ones(8))


# --- activations -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("size", [1, 8, 13, 1000])
def test_silu_mul(size):
    rng = np.random.default_rng(size)
    g, u = f32(rng.uniform(-25, 25, size)), f32(rng.standard_normal(size))
    out = np.full(size, np.nan, F32)
    orvane.CpuDecodeStore().silu_mul(addr(g), addr(u), addr(out), size)
    np.testing.assert_allclose(out, ref_silu(g) * u, rtol=3e-7 * 4, atol=1e-30)


@pytest.mark.parametrize("nv, dv", [(1, 8), (2, 12), (3, 5), (4, 128)])
def test_gated_rmsnorm_silu_per_head(nv, dv):
    rng = np.random.default_rng(nv * 100 + dv)
    x = f32(rng.standard_normal(nv * dv) * np.repeat(10.0 ** np.arange(nv), dv))  # heads of different scales
    z, w = f32(rng.uniform(-8, 8, nv * dv)), f32(rng.standard_normal(nv * dv))
    out = np.full(nv * dv, np.nan, F32)
    orvane.CpuDecodeStore().gated_rmsnorm_silu(addr(x), addr(z), addr(w), addr(out), 1e-6, nv, dv)
    want = np.concatenate([ref_silu(z[h * dv:(h + 1) * dv]) *
                           ref_rmsnorm(x[h * dv:(h + 1) * dv], w[h * dv:(h + 1) * dv], 1e-6, False)
                           for h in range(nv)])
    np.testing.assert_allclose(out, want, rtol=4e-6, atol=1e-30)


def test_gated_rmsnorm_silu_uses_each_heads_own_weight():
    x, z = f32([1.0] * 4 + [2.0] * 4), f32([30.0] * 8)  # SiLU(30) is 30 to float precision
    w = f32([1.0] * 4 + [0.5] * 4)
    out = np.zeros(8, F32)
    orvane.CpuDecodeStore().gated_rmsnorm_silu(addr(x), addr(z), addr(w), addr(out), 0.0, 2, 4)
    # Each head normalizes to ones; the second head's weight halves it.
    np.testing.assert_allclose(out, [30.0] * 4 + [15.0] * 4, rtol=1e-6)


# --- shared expert -----------------------------------------------------------------------------------------------


def dequantized(w, group_size, num_bits):
    q, s = quantize_weight(w, group_size, num_bits)
    return q.astype(np.float64) * np.repeat(s.astype(np.float64), group_size, axis=1)


def dequantized_activation(x, group_size):
    """x as the INT16 activation quantizer represents it."""
    q, s = quantize_activation(f32(x), group_size)
    return q.astype(np.float64) * np.repeat(s.astype(np.float64), group_size)


def activation_step(x, group_size):
    """Half the INT16 quantization step of each element of x: the largest error of its quantized value."""
    _, s = quantize_activation(f32(x), group_size)
    return np.repeat(s.astype(np.float64), group_size) / 2


@pytest.mark.parametrize("num_bits", [4, 8])
@pytest.mark.parametrize("hidden, inter, group_size", [(256, 128, 64), (128, 192, 32), (512, 64, 64)])
def test_fused_shared_expert_against_torch(hidden, inter, group_size, num_bits):
    rng = np.random.default_rng(hidden + inter + num_bits)
    gate_up = f32(rng.standard_normal((2 * inter, hidden)) * 0.1)
    down = f32(rng.standard_normal((hidden, inter)) * 0.1)
    x = f32(rng.standard_normal(hidden))
    store = orvane.CpuDecodeStore(group_size=group_size)
    gu_id = store.store_weight_f32(addr(gate_up), 2 * inter, hidden, num_bits)
    d_id = store.store_weight_f32(addr(down), hidden, inter, num_bits)
    out = np.full(hidden, np.nan, F32)
    store.fused_shared_expert(gu_id, d_id, addr(x), addr(out))

    # The MLP in torch over the dequantized weights (the weight quantization is part of the reference).
    wgu = torch.from_numpy(dequantized(gate_up, group_size, num_bits))
    wd = torch.from_numpy(dequantized(down, group_size, num_bits))
    abs_gu, abs_d = np.abs(wgu.numpy()), np.abs(wd.numpy())

    def mlp(x_in, quantize_act):
        t = wgu @ torch.from_numpy(x_in)
        g, u = t[:inter], t[inter:]
        act = (torch.nn.functional.silu(g) * u).numpy()
        a_in = dequantized_activation(act, group_size) if quantize_act else act
        return (wd @ torch.from_numpy(a_in)).numpy(), g.numpy(), u.numpy(), act

    # 1. Float activations. Tolerance from the two INT16 activation quantizations, to first order: half a step
    # of the input through |gate_up|, through SiLU' ≤ 1.1 and the up factor, plus half a step of the activation,
    # through |down|; and float32 rounding of the group sums.
    want, g, u, act = mlp(x.astype(np.float64), False)
    e_t = abs_gu @ activation_step(x, group_size) + 1e-5 * (abs_gu @ np.abs(x))
    e_g, e_u = e_t[:inter], e_t[inter:]
    e_act = 1.1 * e_g * np.abs(u) + np.abs(ref_silu(g)) * e_u + e_g * e_u
    e_out = abs_d @ (e_act + activation_step(act, group_size)) + 1e-5 * (abs_d @ np.abs(act))
    assert e_out.max() < 1e-2 * np.abs(want).max(), "the tolerance would not catch a wrong result"
    assert np.all(np.abs(out - want) <= 1.05 * e_out), np.max(np.abs(out - want) / e_out)

    # 2. Both activations quantized as the products quantize them: what remains is float32 rounding of the sums,
    # which may also move an element or two of the activation by one quantization level.
    want_q, _, _, act_q = mlp(dequantized_activation(x, group_size), True)
    level = 2 * activation_step(act_q, group_size).max()
    e_q = 1e-5 * (abs_d @ np.abs(act_q)) + 2 * level * abs_d.max(axis=1)
    assert e_q.max() < 1e-4 * np.abs(want_q).max()
    assert np.all(np.abs(out - want_q) <= e_q), np.max(np.abs(out - want_q) / e_q)


def test_fused_shared_expert_bad_ids_and_widths():
    store = orvane.CpuDecodeStore(group_size=32)
    square, half = np.ones((64, 64), F32), np.ones((64, 32), F32)
    gu = store.store_weight_f32(addr(square), 64, 64, 8)   # I = 32
    d_ok = store.store_weight_f32(addr(half), 64, 32, 8)
    d_bad = store.store_weight_f32(addr(square), 64, 64, 8)
    x, out = np.ones(64, F32), np.zeros(64, F32)
    store.fused_shared_expert(gu, d_ok, addr(x), addr(out))
    for args, message in [((gu, 9), "index out of bounds: the len is 3 but the index is 9"),
                          ((9, d_ok), "index out of bounds: the len is 3 but the index is 9"),
                          ((gu, d_bad), r"down weight has 64 cols, the gate_up weight 64 rows \(expected cols = 32\)")]:
        with pytest.raises(orvane.InternalError, match=message):
            store.fused_shared_expert(*args, addr(x), addr(out))


# --- routing -----------------------------------------------------------------------------------------------------


def register_gate(store, gate, bias=None, corr=None):
    gate = f32(gate)
    e, h = gate.shape
    bias = None if bias is None else f32(bias)
    corr = None if corr is None else f32(corr)
    rid = store.store_route_weight(addr(gate), e, h, None if bias is None else addr(bias),
                                   0 if bias is None else len(bias), None if corr is None else addr(corr),
                                   0 if corr is None else len(corr))
    return rid


def route(store, rid, hidden, topk, scoring_func, norm_topk_prob):
    ids = np.full(max(topk, 1), -7, np.int32)
    weights = np.full(max(topk, 1), -7.0, F32)
    hidden = f32(hidden)  # held while the call reads it
    store.moe_route(rid, addr(hidden), addr(ids), addr(weights), topk, scoring_func, norm_topk_prob)
    return ids[:topk], weights[:topk]


def torch_route(gate, hidden, topk, scoring_func, norm_topk_prob, bias=None, corr=None):
    logits = torch.from_numpy(gate.astype(np.float64)) @ torch.from_numpy(hidden.astype(np.float64))
    if bias is not None:
        logits = logits + torch.from_numpy(bias.astype(np.float64))
    if scoring_func == 2:
        vals, ids = torch.topk(logits, topk)
        return ids.numpy(), torch.softmax(vals, 0).numpy(), logits.numpy()
    scores = torch.sigmoid(logits) if scoring_func == 0 else torch.softmax(logits, 0)
    select = scores + torch.from_numpy(corr.astype(np.float64)) if corr is not None else scores
    _, ids = torch.topk(select, topk)
    w = scores[ids]
    if norm_topk_prob:
        w = w / w.sum()
    return ids.numpy(), w.numpy(), select.numpy()


ROUTE_CASES = [
    # scoring_func, bias, correction, norm_topk_prob, topk, experts, hidden_dim
    (0, False, True, True, 8, 64, 256),
    (0, False, False, False, 4, 16, 64),
    (0, True, True, False, 3, 24, 40),
    (1, False, False, False, 4, 32, 128),
    (1, True, False, True, 6, 32, 128),
    (1, False, True, False, 5, 20, 24),
    (1, False, False, False, 16, 16, 64),
    (2, False, False, False, 4, 32, 128),
    (2, True, True, True, 2, 8, 64),
    # widths that are not a multiple of 8
    (1, False, False, False, 3, 16, 13),
    (0, False, True, True, 4, 16, 5),
    (2, False, False, False, 3, 12, 21),
    (1, True, False, True, 2, 6, 3),
    (0, False, False, True, 2, 5, 0),
]


@pytest.mark.parametrize("scoring_func, with_bias, with_corr, norm, topk, experts, hidden_dim", ROUTE_CASES)
def test_moe_route_against_torch(scoring_func, with_bias, with_corr, norm, topk, experts, hidden_dim):
    rng = np.random.default_rng(experts * 1000 + hidden_dim * 10 + scoring_func)
    gate = f32(rng.standard_normal((experts, hidden_dim)) / np.sqrt(max(hidden_dim, 1)))
    hidden = f32(rng.standard_normal(hidden_dim))
    bias = f32(rng.standard_normal(experts) * 0.5) if with_bias or hidden_dim == 0 else None
    corr = f32(rng.uniform(-0.3, 0.3, experts)) if with_corr else None
    store = orvane.CpuDecodeStore()
    earlier = np.ones(8, F32)
    store.store_route_weight(addr(earlier), 2, 4)  # an earlier, smaller gate
    rid = register_gate(store, gate, bias, corr)
    want_ids, want_w, select = torch_route(gate, hidden, topk, scoring_func, norm, bias, corr)
    # The case is well posed: the selection values around the cut are far apart compared with float32 rounding.
    ranked = np.sort(select)[::-1]
    assert np.all(np.abs(np.diff(ranked[:topk + 1])) > 1e-5)
    ids, w = route(store, rid, hidden, topk, scoring_func, norm)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_allclose(w, want_w, rtol=1e-5, atol=1e-6)
    if scoring_func == 0 and norm or scoring_func == 2 or (scoring_func == 1 and topk == experts):
        assert w.astype(np.float64).sum() == pytest.approx(1.0, abs=1e-6)
    elif scoring_func == 1 and not norm:
        assert w.astype(np.float64).sum() < 1.0
    if with_corr and scoring_func != 2 and topk == 8:
        # The correction changed the choice; the weights are still the uncorrected scores.
        assert set(ids) != set(np.argsort(-torch_route(gate, hidden, experts, scoring_func, False, bias)[2])[:topk])


# Gates whose rows make chosen experts tie exactly (identical rows give identical logits).
TIE_CASES = [
    # row scales (logit = scale × the same dot product), topk, expected ids
    ([1.0, 3.0, 2.0, 2.0], 2, [1, 2]),        # two tie for the last place: the one seen first stays
    ([0.0, 5.0, 5.0], 2, [2, 1]),             # a later equal value entered the heap first: heap order kept
    ([1.0, 1.0, 1.0, 1.0], 3, [0, 1, 2]),     # all equal: no later value is strictly greater
    ([4.0, 4.0, 4.0, 1.0, 5.0], 3, [4, 1, 2]),
]


@pytest.mark.parametrize("scoring_func", [0, 1, 2])
@pytest.mark.parametrize("scales, topk, expected", TIE_CASES)
def test_moe_route_ties(scales, topk, expected, scoring_func):
    base = f32(np.linspace(0.1, 0.8, 16))
    hidden = f32(np.ones(16) * 0.25)
    gate = f32(np.outer(scales, base))
    store = orvane.CpuDecodeStore()
    rid = register_gate(store, gate)
    ids, w = route(store, rid, hidden, topk, scoring_func, False)
    np.testing.assert_array_equal(ids, expected)


def test_moe_route_swiglu_single_expert_weighs_one_and_topk_zero_writes_nothing():
    rng = np.random.default_rng(1)
    store = orvane.CpuDecodeStore()
    rid = register_gate(store, rng.standard_normal((8, 16)))
    hidden = f32(rng.standard_normal(16))
    ids, w = route(store, rid, hidden, 1, 2, False)
    assert w.tolist() == [1.0]
    for sf in (0, 1, 2):
        out_ids, out_w = np.full(2, -7, np.int32), np.full(2, -7.0, F32)
        store.moe_route(rid, addr(hidden), addr(out_ids), addr(out_w), 0, sf, True)
        assert out_ids.tolist() == [-7, -7] and out_w.tolist() == [-7.0, -7.0]
        store.moe_route(rid, addr(hidden), 0, 0, 0, sf, True)  # no outputs at all: null addresses are fine


def test_moe_route_errors():
    rng = np.random.default_rng(2)
    store = orvane.CpuDecodeStore()
    rid = register_gate(store, rng.standard_normal((4, 8)))
    short_bias = f32([0.1, 0.2])
    short_corr = f32([0.1])
    rid_bias = register_gate(store, rng.standard_normal((4, 8)), bias=short_bias)
    rid_corr = register_gate(store, rng.standard_normal((4, 8)), corr=short_corr)
    h = f32(rng.standard_normal(8))
    ids, w = np.full(8, -7, np.int32), np.full(8, -7.0, F32)

    def call(route_id=rid, topk=2, sf=0, hidden_ptr=None, ids_ptr=None):
        store.moe_route(route_id, addr(h) if hidden_ptr is None else hidden_ptr,
                        addr(ids) if ids_ptr is None else ids_ptr, addr(w), topk, sf, False)

    cases = [
        (dict(route_id=3), ValueError, r"^route_id 3 out of range \(3\)$"),
        (dict(sf=3), ValueError, r"^Unknown scoring_func: 3$"),
        (dict(sf=255, topk=9), ValueError, r"^Unknown scoring_func: 255$"),  # tested before topk
        (dict(topk=5), orvane.InternalError, r"^assertion failed: k <= n$"),
        (dict(sf=256), OverflowError, None),
        (dict(hidden_ptr=0), ValueError, r"^hidden_ptr is a null address$"),
        (dict(ids_ptr=0), ValueError, r"^topk_ids_out_ptr is a null address$"),
        (dict(route_id=rid_bias), orvane.InternalError, r"^route bias of 2 values for 4 experts$"),
        (dict(route_id=rid_corr), orvane.InternalError, r"^score correction of 1 values for 4 experts$"),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            call(**kwargs)
        assert ids.tolist() == [-7] * 8 and w.tolist() == [-7.0] * 8, kwargs
    call(route_id=rid_corr, sf=2)  # the top-k-then-softmax path does not use the correction


# --- host buffers ------------------------------------------------------------------------------------------------


def test_zero_sizes_read_nothing():
    store = orvane.CpuDecodeStore()
    store.rmsnorm(0, 0, 1e-6, 0, 0)
    store.fused_add_rmsnorm(0, 0, 0, 1e-6, 0, True)
    store.silu_mul(0, 0, 0, 0)
    store.gated_rmsnorm_silu(0, 0, 0, 0, 1e-6, 0, 64)
    store.gated_rmsnorm_silu(0, 0, 0, 0, 1e-6, 64, 0)


@pytest.mark.parametrize("call, message", [
    (lambda s, a: s.rmsnorm(a, 0, 1e-6, a, 4), "weight_ptr is a null address"),
    (lambda s, a: s.fused_add_rmsnorm(a, a, a, 1e-6, 2**62, True), "hidden_ptr extent of 18446744073709551616 bytes is too large to exist"),
    (lambda s, a: s.silu_mul(a, a, 0, 4), "output_ptr is a null address"),
    (lambda s, a: s.gated_rmsnorm_silu(a, a, a, a, 1e-6, 2**40, 2**40), "x_ptr extent of 4835703278458516698824704 bytes is too large to exist"),
])
def test_host_extents_are_checked_before_use(call, message):
    buf = np.ones(4, F32)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(orvane.CpuDecodeStore(), addr(buf))
    np.testing.assert_array_equal(buf, np.ones(4))
