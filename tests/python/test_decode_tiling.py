"""Preparing a decode store for decoding: repack_to_tiled and consolidate_weights_mmap leave every logit of the
step bit-identical, for dense and MoE MLPs and every attention kind; their refusals in the wrong state."""

import numpy as np
import pytest

import orvane
from test_decode_step import (F32, MOE_HIDDEN, Builder, DeltaNet, Gqa, Mla, MoeLayer, RefModel, addr, rope_table)

MAX_SEQ = 5
TOKENS = [3, 17, 60, 2, 41]


def native_logits(model, b, max_seq=MAX_SEQ, tokens=TOKENS):
    """The step's logits over `tokens` from fresh caches and states."""
    for layer in model.layers:
        for name in ("k_cache", "v_cache", "ckv_cache", "kpe_cache"):
            if hasattr(layer, name):
                getattr(layer, name).fill(np.nan)
        for name in ("conv_state", "state"):
            if hasattr(layer, name):
                getattr(layer, name).fill(0)
    ptrs = lambda attr: [addr(getattr(l, attr)) if hasattr(l, attr) else 0 for l in model.layers]
    b.store.set_decode_state(0, max_seq, ptrs("k_cache"), ptrs("v_cache"), ptrs("conv_state"), ptrs("state"),
                             ptrs("ckv_cache"), ptrs("kpe_cache"))
    out = []
    for position, token in enumerate(tokens):
        logits = np.full(model.head.shape[0], np.nan, F32)
        b.store.decode_step(token, position, addr(logits))
        out.append(logits)
    return np.stack(out)


MODELS = {
    "gqa": (lambda: [Gqa(4, 2, 32, True, "per_head", "shared", 8, MAX_SEQ),
                     Gqa(8, 2, 16, False, "shared", None, 8, MAX_SEQ)], True),
    "mla": (lambda: [Mla(4, 64, 32, 16, 32, True, True, MAX_SEQ), Mla(2, 32, 16, 8, 16, False, False, MAX_SEQ)],
            False),
    "deltanet": (lambda: [DeltaNet(2, 2, 16, 16, 4), DeltaNet(1, 4, 32, 8, 2)], False),
    "hybrid": (lambda: [DeltaNet(2, 1, 16, 16, 4), Gqa(4, 1, 16, True, "shared", "shared", 8, MAX_SEQ),
                        Mla(2, 32, 16, 8, 16, True, True, MAX_SEQ)], True),
}
PREPARATIONS = {
    "tiled": ["repack_to_tiled"],
    "consolidated": ["consolidate_weights_mmap"],
    "tiled, then consolidated": ["repack_to_tiled", "consolidate_weights_mmap"],
}


@pytest.mark.parametrize("kind", MODELS)
@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize("preparation", PREPARATIONS)
def test_preparation_leaves_every_logit_bit_identical(kind, bits, preparation):
    layers, rope = MODELS[kind]
    b = Builder(seed=len(kind) * 10 + bits, bits=bits)
    model = RefModel(b, layers(), rope=rope_table(MAX_SEQ, 8) if rope else None)
    before = native_logits(model, b)
    assert np.isfinite(before).all()
    for call in PREPARATIONS[preparation]:
        getattr(b.store, call)()
    after = native_logits(model, b)
    assert np.array_equal(before.view(np.uint32), after.view(np.uint32))


@pytest.mark.parametrize("preparation", PREPARATIONS)
def test_moe_layers_with_the_engines_experts_stay_bit_identical(tiny_moe, preparation):
    model_dir, tensors = tiny_moe
    engine = orvane.OrvaneEngine()
    engine.load(str(model_dir), group_size=64)
    b = Builder(seed=77, bits=4)
    layers = [MoeLayer(tensors, moe_layer, 0, 3, True, 2.5, True, True, True) for moe_layer in (1, 0)]
    model = RefModel(b, layers, hidden=MOE_HIDDEN, topk=3, scoring_func=0, norm_topk_prob=True,
                     routed_scaling_factor=2.5)
    b.store.set_moe_store(engine)
    for l in layers:
        l.conv_state, l.state = l.attn.conv_state, l.attn.state
    before = native_logits(model, b, tokens=[7, 70, 1])
    # The engine still holds its expert store: only the dense weights are repacked (with a warning).
    for call in PREPARATIONS[preparation]:
        getattr(b.store, call)()
    after = native_logits(model, b, tokens=[7, 70, 1])
    assert np.array_equal(before.view(np.uint32), after.view(np.uint32))
    assert engine.moe_forward(0, bytes(2 * MOE_HIDDEN), [0], [1.0])  # the engine's experts still work


def small_store(weights=1):
    store = orvane.CpuDecodeStore(group_size=32)
    w = np.random.default_rng(0).standard_normal((64, 64)).astype(F32)
    for _ in range(weights):
        store.store_weight_f32(addr(w), 64, 64, 4)
    return store, w


@pytest.mark.parametrize("calls, error, message", [
    (["consolidate_weights_mmap", "consolidate_weights_mmap"], RuntimeError,
     "^Weights already consolidated into mmap$"),
    (["consolidate_weights_mmap", "repack_to_tiled"], RuntimeError,
     "^Cannot repack to the tiled layout after consolidate_weights_mmap$"),
    (["repack_to_tiled", "consolidate_weights_mmap", "repack_to_tiled"], RuntimeError,
     "^Cannot repack to the tiled layout after consolidate_weights_mmap$"),
])
def test_calls_in_the_wrong_state_are_refused(calls, error, message):
    store, w = small_store(weights=2)
    x = np.arange(64, dtype=F32) / 64
    want = np.zeros(64, F32)
    store.matmul(1, addr(x), addr(want))
    for call in calls[:-1]:
        getattr(store, call)()
    with pytest.raises(error, match=message):
        getattr(store, calls[-1])()
    got = np.zeros(64, F32)
    store.matmul(1, addr(x), addr(got))  # the store stays usable, its weights unchanged
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("calls", [
    ["repack_to_tiled"], ["consolidate_weights_mmap"], ["repack_to_tiled", "repack_to_tiled"],
    ["consolidate_weights_mmap", "consolidate_weights_mmap"],  # nothing was consolidated: nothing to refuse
])
def test_a_store_without_weights_has_nothing_to_prepare(calls):
    store = orvane.CpuDecodeStore()
    for call in calls:
        assert getattr(store, call)() is None
    assert store.total_bytes() == 0


def test_tiled_weights_grow_to_whole_tiles_and_consolidation_keeps_their_sizes():
    store, w = small_store(weights=3)
    # 64 x 64 INT4, groups of 32: 8 words and 2 scales per output; tiled, the 64 outputs fill a tile of 256.
    assert [store.weight_bytes(i) for i in range(3)] == [64 * (8 * 4 + 2 * 2)] * 3
    store.repack_to_tiled()
    assert [store.weight_bytes(i) for i in range(3)] == [256 * (8 * 4 + 2 * 2)] * 3
    store.consolidate_weights_mmap()
    assert [store.weight_bytes(i) for i in range(3)] == [256 * (8 * 4 + 2 * 2)] * 3
    late = store.store_weight_f32(addr(w), 64, 64, 8)  # registered after consolidation: an ordinary weight
    x = np.ones(64, F32)
    y = np.zeros(64, F32)
    store.matmul(late, addr(x), addr(y))
    assert np.isfinite(y).all() and y.any()
