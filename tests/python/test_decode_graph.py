"""The decode graph through the module: the call order's errors, optional arguments, and the checks of
finalize as the host sees them (exception types and texts)."""

import numpy as np
import pytest

import orvane

F32 = np.float32
HIDDEN = 64


def addr(a):
    return a.ctypes.data


class Model:
    """A CpuDecodeStore with random weights registered by shape."""

    def __init__(self, group_size=32):
        self.store = orvane.CpuDecodeStore(group_size=group_size, parallel=False)
        self.rng = np.random.default_rng(3)
        self.keep = []  # host arrays whose addresses the graph may hold

    def weight(self, rows, cols, bits=8):
        w = self.rng.standard_normal((rows, cols)).astype(F32)
        return self.store.store_weight_f32(addr(w), rows, cols, bits)

    def norm(self, n=HIDDEN):
        w = np.ones(n, F32)
        return self.store.store_norm_weight(addr(w), n)

    def configure(self, layers=1, scoring_func=0, vocab=100):
        emb = self.rng.standard_normal((vocab, HIDDEN)).astype(F32)
        self.keep.append(emb)
        self.store.configure_decode(HIDDEN, layers, 1e-6, self.norm(), self.weight(vocab, HIDDEN), vocab, 2,
                                    scoring_func, True, 1.0, addr(emb))

    def add_gqa(self, heads=2, kv_heads=1, hd=32, gated=False, o_rows=HIDDEN):
        n = self.norm()
        q_norm = np.ones(hd, F32)
        self.store.add_decode_gqa_layer(
            input_norm_id=n, post_attn_norm_id=n, q_proj_wid=self.weight(heads * hd * (2 if gated else 1), HIDDEN),
            k_proj_wid=self.weight(kv_heads * hd, HIDDEN), v_proj_wid=self.weight(kv_heads * hd, HIDDEN),
            o_proj_wid=self.weight(o_rows, heads * hd), q_norm_ptr=addr(q_norm), q_norm_len=hd, k_norm_ptr=0,
            k_norm_len=0, gated=gated, num_heads=heads, num_kv_heads=kv_heads, head_dim=hd, sm_scale=0.125)

    def add_mla(self, direct_q, heads=2, r=32, dn=32, dr=32, dv=32, max_seq=8):
        w_kc = np.full(heads * dn * r, 0x3F80, np.uint16)
        w_vc = np.full(heads * dv * r, 0x3F80, np.uint16)
        kv_norm = np.ones(r, F32)
        table = np.ones(max_seq * dr // 2, F32)
        if direct_q:
            q = dict(q_proj_wid=self.weight(heads * (dn + dr), HIDDEN), q_a_proj_wid=None, q_b_proj_wid=None)
        else:  # the three query ids are required arguments that accept None
            q = dict(q_proj_wid=None, q_a_proj_wid=self.weight(32, HIDDEN),
                     q_b_proj_wid=self.weight(heads * (dn + dr), 32))
        n = self.norm()
        self.store.add_decode_mla_layer(
            input_norm_id=n, post_attn_norm_id=n, kv_a_proj_wid=self.weight(r + dr, HIDDEN),
            o_proj_wid=self.weight(HIDDEN, heads * dv), w_kc_ptr=addr(w_kc), w_kc_len=w_kc.size, w_vc_ptr=addr(w_vc),
            w_vc_len=w_vc.size, kv_a_norm_ptr=addr(kv_norm), kv_a_norm_len=r, q_a_norm_ptr=0, q_a_norm_len=0,
            rope_cos_ptr=addr(table), rope_sin_ptr=addr(table), rope_len=table.size, rope_max_seq=max_seq,
            num_heads=heads, kv_lora_rank=r, qk_nope_dim=dn, qk_rope_dim=dr, v_head_dim=dv, sm_scale=0.1, **q)


GRAPH_CALLS = [
    ("add_decode_gqa_layer", (0,) * 10 + (False, 1, 1, 8, 1.0)),
    ("add_decode_la_layer", (0,) * 15 + (1.0,)),
    ("set_decode_layer_moe", (0, 0, 0)),
    ("set_decode_layer_dense", (0, 0, 0, 0)),
    ("set_decode_rope", (0, 0, 0, 0)),
    ("finalize_decode", ()),
    ("set_decode_state", (0, 0, [], [], [], [])),
]


@pytest.mark.parametrize("name, args", GRAPH_CALLS)
def test_graph_calls_before_configure_raise_runtime_error(name, args):
    store = orvane.CpuDecodeStore()
    with pytest.raises(RuntimeError, match="^Call configure_decode first$"):
        getattr(store, name)(*args)


def test_a_model_of_every_layer_kind_finalizes():
    m = Model()
    m.configure(layers=3)
    m.add_gqa(gated=True)
    m.add_mla(direct_q=True)
    m.add_mla(direct_q=False)
    m.store.set_decode_layer_dense(0, m.weight(96, HIDDEN), m.weight(96, HIDDEN), m.weight(HIDDEN, 96))
    cos = np.ones((16, 8), F32)
    m.store.set_decode_rope(addr(cos), addr(cos), 8, 16)
    m.store.finalize_decode()
    m.store.set_decode_state(seq_len=0, kv_max_seq=16, kv_k_ptrs=[1, 0, 0], kv_v_ptrs=[2, 0, 0],
                             conv_state_ptrs=(0, 0, 0), recur_state_ptrs=[0, 0, 0], mla_ckv_ptrs=[0, 3, 4])


def test_finalize_errors_as_the_host_sees_them():
    m = Model()
    m.configure()
    m.add_gqa(o_rows=HIDDEN // 2)  # an output projection narrower than the hidden state
    with pytest.raises(ValueError, match=r"^decode layer 0: o projection \(weight \d+\) is 32 x 64, expected 64 x 64$"):
        m.store.finalize_decode()

    m = Model()
    m.configure()
    n = m.norm()
    m.store.add_decode_gqa_layer(n, n, 10**6, 10**6, 10**6, 10**6, 0, 0, 0, 0, False, 1, 1, 32, 1.0)
    with pytest.raises(orvane.InternalError):
        m.store.finalize_decode()
    with pytest.raises(orvane.InternalError):
        m.store.set_decode_layer_dense(5, 0, 0, 0)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.store.set_decode_rope(0, 0, 8, 16), "cos_ptr is a null address"),
    (lambda m: m.store.add_decode_gqa_layer(0, 0, 0, 0, 0, 0, 0, 4, 0, 0, False, 1, 1, 8, 1.0),
     "q_norm_ptr is a null address"),
    (lambda m: m.store.add_decode_la_layer(0, 0, 0, 0, 0, 8, 8, 8, 8, 2**40, 1, 2**40, 1, 1, 4, 1.0),
     "too large to exist"),
])
def test_host_arrays_that_cannot_exist_are_value_errors(call, message):
    m = Model()
    m.configure()
    with pytest.raises(ValueError, match=message):
        call(m)


def test_unknown_scoring_func_is_refused_at_configure():
    store = orvane.CpuDecodeStore()
    with pytest.raises(ValueError, match="^Unknown scoring_func: 3$"):
        store.configure_decode(64, 1, 1e-6, 0, 0, 10, 1, 3, False, 1.0, 0)


def test_set_moe_store_checks_its_engine_first(tiny_moe):
    store = orvane.CpuDecodeStore()
    with pytest.raises(TypeError, match="^argument 'engine': expected OrvaneEngine, got orvane.CpuDecodeStore$"):
        store.set_moe_store(store)
    # An engine without a loaded store is refused even before any graph exists.
    with pytest.raises(RuntimeError, match="^Engine has no weight store$"):
        store.set_moe_store(orvane.OrvaneEngine())

    engine = orvane.OrvaneEngine(parallel=False)
    engine.load(str(tiny_moe[0]), group_size=64)
    with pytest.raises(RuntimeError, match="^Call configure_decode first$"):
        store.set_moe_store(engine=engine)
    m = Model(group_size=64)
    m.configure()  # hidden 64: not the experts' 256
    with pytest.raises(ValueError, match="^The expert store's hidden_size 256 differs from the graph's 64$"):
        m.store.set_moe_store(engine)
    m.store.configure_decode(256, 1, 1e-6, 0, 0, 10, 2, 0, True, 1.0, 0)
    m.store.set_moe_store(engine)
    del engine  # the graph keeps the expert store alive on its own
