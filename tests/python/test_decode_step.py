"""The decode step over small models of every attention kind, against a float64 torch model of the same
(quantized) weights: grouped-query attention with gating, q/k norms, partial rotary and grouping checked with
torch's scaled_dot_product_attention over the cache rows; latent attention in the absorbed form checked against
the plain computation that expands every cached latent into keys and values; Gated DeltaNet over several
tokens against a step-by-step gated delta rule; dense MLPs; the cache rows and states the host owns."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import orvane
from reference import from_bf16_bits, quantize_weight, to_bf16_bits
from conftest import TINY_MOE
from test_engine import expert_ref
from test_linear_attention import Reference as DeltaRule

F32 = np.float32
D = torch.float64
HIDDEN = 128
GS = 32
EPS = 1e-5
VOCAB = 96
MOE_HIDDEN = TINY_MOE["hidden"]


def addr(a):
    return a.ctypes.data


def t64(a):
    return torch.tensor(np.asarray(a), dtype=D)


class Builder:
    """Registers random weights in a CpuDecodeStore and keeps their dequantized values for the reference."""

    def __init__(self, seed, bits=8):
        self.store = orvane.CpuDecodeStore(group_size=GS, parallel=True)
        self.rng = np.random.default_rng(seed)
        self.bits = bits
        self.keep = []

    def weight(self, rows, cols, scale=None):
        w = (self.rng.standard_normal((rows, cols)) * (scale or cols ** -0.5)).astype(F32)
        wid = self.store.store_weight_f32(addr(w), rows, cols, self.bits)
        q, s = quantize_weight(w, GS, self.bits)
        deq = q.reshape(rows, cols // GS, GS) * s.reshape(rows, cols // GS, 1)
        return wid, torch.tensor(deq.reshape(rows, cols), dtype=D)

    def norm(self, n=HIDDEN):
        w = (1.0 + 0.2 * self.rng.standard_normal(n)).astype(F32)
        return self.store.store_norm_weight(addr(w), n), t64(w)

    def array(self, *shape, scale=1.0, dtype=F32):
        a = (self.rng.standard_normal(shape) * scale).astype(dtype)
        self.keep.append(a)
        return a


def rmsnorm(x, w, eps=EPS):
    return x * torch.rsqrt((x * x).mean() + eps) * w


def rope_halves(v, cos, sin):
    """Rotate-half RoPE on the first 2 × len(cos) values of each row of v."""
    half = cos.numel()
    x1, x2 = v[..., :half], v[..., half:2 * half]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos, v[..., 2 * half:]], dim=-1)


class RefModel:
    """The float64 model: embedding → layers (attention + MLP) → final norm → LM head."""

    def __init__(self, b, layers, vocab=VOCAB, rope=None, hidden=HIDDEN, topk=2, scoring_func=1, norm_topk_prob=True,
                 routed_scaling_factor=1.0):
        self.b = b
        self.embedding = b.array(vocab, hidden)
        self.head_id, self.head = b.weight(vocab, hidden)
        self.final_id, self.final = b.norm(hidden)
        self.layers = layers
        b.store.configure_decode(hidden, len(layers), EPS, self.final_id, self.head_id, vocab, topk, scoring_func,
                                 norm_topk_prob, routed_scaling_factor, addr(self.embedding))
        for i, layer in enumerate(layers):
            layer.register(b, i)
        if rope is not None:  # (cos, sin) tables [max_seq, half] of the GQA layers
            cos, sin = rope
            b.keep += [cos, sin]
            b.store.set_decode_rope(addr(cos), addr(sin), cos.shape[1], cos.shape[0])
            for layer in layers:
                layer.rope_cos, layer.rope_sin = cos, sin
        b.store.finalize_decode()

    def step(self, token, position):
        residual = t64(self.embedding[token])
        hidden = None
        for layer in self.layers:
            if hidden is not None:
                residual = residual + hidden
            hidden = rmsnorm(residual, layer.input_norm)
            residual = residual + layer.attention(hidden, position)
            hidden = rmsnorm(residual, layer.post_norm)
            hidden = layer.mlp(hidden)
        residual = residual + hidden
        return self.head @ rmsnorm(residual, self.final)


class Layer:
    def register(self, b, i):
        self.input_id, self.input_norm = b.norm()
        self.post_id, self.post_norm = b.norm()
        self.add(b, i)
        inter = 64
        self.gate_id, self.gate = b.weight(inter, HIDDEN)
        self.up_id, self.up = b.weight(inter, HIDDEN)
        self.down_id, self.down = b.weight(HIDDEN, inter)
        b.store.set_decode_layer_dense(i, self.gate_id, self.up_id, self.down_id)

    def mlp(self, x):
        return self.down @ (F.silu(self.gate @ x) * (self.up @ x))


class Gqa(Layer):
    def __init__(self, heads, kv_heads, hd, gated, q_norm, k_norm, half, max_seq):
        self.heads, self.kv_heads, self.hd, self.gated = heads, kv_heads, hd, gated
        self.q_norm_kind, self.k_norm_kind = q_norm, k_norm  # None, "shared" or "per_head"
        self.half, self.max_seq = half, max_seq
        self.sm_scale = hd ** -0.5

    def add(self, b, i):
        h, kv, hd = self.heads, self.kv_heads, self.hd
        self.q_id, self.wq = b.weight(h * hd * (2 if self.gated else 1), HIDDEN)
        self.k_id, self.wk = b.weight(kv * hd, HIDDEN)
        self.v_id, self.wv = b.weight(kv * hd, HIDDEN)
        self.o_id, self.wo = b.weight(HIDDEN, h * hd)
        norms = {}
        for name, kind, n in (("q", self.q_norm_kind, h), ("k", self.k_norm_kind, kv)):
            if kind is None:
                norms[name] = (0, 0, None)
            else:
                w = b.array(hd if kind == "shared" else n * hd, scale=0.3) + F32(1.0)
                norms[name] = (addr(w), w.size, t64(w))
        self.q_norm, self.k_norm = norms["q"][2], norms["k"][2]
        b.store.add_decode_gqa_layer(self.input_id, self.post_id, self.q_id, self.k_id, self.v_id, self.o_id,
                                     norms["q"][0], norms["q"][1], norms["k"][0], norms["k"][1], self.gated, h, kv,
                                     hd, self.sm_scale)
        self.k_cache = np.full((self.max_seq, kv * hd), np.nan, F32)
        self.v_cache = np.full((self.max_seq, kv * hd), np.nan, F32)
        self.ref_k, self.ref_v = [], []

    def head_norm(self, x, w, heads):
        x = x.view(heads, self.hd)
        w = w.view(-1, self.hd)  # one row shared, or one per head
        return (x * torch.rsqrt((x * x).mean(dim=1, keepdim=True) + EPS) * w).reshape(-1)

    def attention(self, x, p):
        h, kv, hd = self.heads, self.kv_heads, self.hd
        q = (self.wq @ x).view(h, -1)
        gate = None
        if self.gated:
            q, gate = q[:, :hd], q[:, hd:]
        q = q.reshape(-1)
        k, v = self.wk @ x, self.wv @ x
        if self.q_norm is not None:
            q = self.head_norm(q, self.q_norm, h)
        if self.k_norm is not None:
            k = self.head_norm(k, self.k_norm, kv)
        cos, sin = t64(self.rope_cos[p]), t64(self.rope_sin[p])
        q = rope_halves(q.view(h, hd), cos, sin)
        k = rope_halves(k.view(kv, hd), cos, sin)
        self.ref_k.append(k)
        self.ref_v.append(v.view(kv, hd))
        keys = torch.stack(self.ref_k, dim=1)    # [kv, seq, hd]
        values = torch.stack(self.ref_v, dim=1)
        out = F.scaled_dot_product_attention(q[:, None, :], keys.repeat_interleave(h // kv, 0),
                                             values.repeat_interleave(h // kv, 0), scale=self.sm_scale)
        out = out[:, 0, :]
        if gate is not None:
            out = out * torch.sigmoid(gate)
        return self.wo @ out.reshape(-1)


class Mla(Layer):
    def __init__(self, heads, r, dn, dr, dv, low_rank, q_a_norm, max_seq):
        self.heads, self.r, self.dn, self.dr, self.dv = heads, r, dn, dr, dv
        self.low_rank, self.q_a_norm_on, self.max_seq = low_rank, q_a_norm, max_seq
        self.sm_scale = (dn + dr) ** -0.5

    def add(self, b, i):
        h, r, dn, dr, dv = self.heads, self.r, self.dn, self.dr, self.dv
        self.kv_a_id, self.w_kv_a = b.weight(r + dr, HIDDEN)
        self.o_id, self.wo = b.weight(HIDDEN, h * dv)
        q_ids = dict(q_proj_wid=None, q_a_proj_wid=None, q_b_proj_wid=None)
        self.q_a_norm = None
        q_a_norm = (0, 0)
        if self.low_rank:
            q_ids["q_a_proj_wid"], self.w_q_a = b.weight(64, HIDDEN)
            q_ids["q_b_proj_wid"], self.w_q_b = b.weight(h * (dn + dr), 64)
            if self.q_a_norm_on:
                w = b.array(64, scale=0.3) + F32(1.0)
                q_a_norm, self.q_a_norm = (addr(w), 64), t64(w)
        else:
            q_ids["q_proj_wid"], self.w_q = b.weight(h * (dn + dr), HIDDEN)
        w_kc = to_bf16_bits(b.array(h, dn, r, scale=r ** -0.5))
        w_vc = to_bf16_bits(b.array(h, dv, r, scale=r ** -0.5))
        b.keep += [w_kc, w_vc]
        self.w_kc, self.w_vc = t64(from_bf16_bits(w_kc)), t64(from_bf16_bits(w_vc))
        kv_norm = b.array(r, scale=0.3) + F32(1.0)
        self.kv_norm = t64(kv_norm)
        angles = np.arange(self.max_seq)[:, None] * (0.5 ** np.arange(dr // 2))[None, :]
        self.cos = np.cos(angles).astype(F32)
        self.sin = np.sin(angles).astype(F32)
        b.keep += [self.cos, self.sin]
        b.store.add_decode_mla_layer(self.input_id, self.post_id, self.kv_a_id, self.o_id, w_kc_ptr=addr(w_kc),
                                     w_kc_len=w_kc.size, w_vc_ptr=addr(w_vc), w_vc_len=w_vc.size,
                                     kv_a_norm_ptr=addr(kv_norm), kv_a_norm_len=r, q_a_norm_ptr=q_a_norm[0],
                                     q_a_norm_len=q_a_norm[1], rope_cos_ptr=addr(self.cos),
                                     rope_sin_ptr=addr(self.sin), rope_len=self.cos.size, rope_max_seq=self.max_seq,
                                     num_heads=h, kv_lora_rank=r, qk_nope_dim=dn, qk_rope_dim=dr, v_head_dim=dv,
                                     sm_scale=self.sm_scale, **q_ids)
        self.ckv_cache = np.full((self.max_seq, r), np.nan, F32)
        self.kpe_cache = np.full((self.max_seq, dr), np.nan, F32)
        self.latents, self.k_pes = [], []

    def rotate_interleaved(self, x, p):
        """Pairs (x[2j], x[2j+1]) rearranged to halves, then rotated with the layer's row p."""
        t = torch.cat([x[..., 0::2], x[..., 1::2]], dim=-1)
        return rope_halves(t, t64(self.cos[p]), t64(self.sin[p]))

    def attention(self, x, p):
        h, r, dn, dr = self.heads, self.r, self.dn, self.dr
        kv_a = self.w_kv_a @ x
        latent = rmsnorm(kv_a[:r], self.kv_norm)
        k_pe = self.rotate_interleaved(kv_a[r:], p)
        if self.low_rank:
            q_a = self.w_q_a @ x
            if self.q_a_norm is not None:
                q_a = rmsnorm(q_a, self.q_a_norm)
            q = self.w_q_b @ q_a
        else:
            q = self.w_q @ x
        q = q.view(h, dn + dr)
        q_nope, q_pe = q[:, :dn], self.rotate_interleaved(q[:, dn:], p)
        self.latents.append(latent)
        self.k_pes.append(k_pe)
        c = torch.stack(self.latents)                       # [seq, r]
        k_nope = torch.einsum("hir,tr->hti", self.w_kc, c)  # keys expanded from every cached latent
        values = torch.einsum("hir,tr->hti", self.w_vc, c)
        scores = (torch.einsum("hi,hti->ht", q_nope, k_nope) + q_pe @ torch.stack(self.k_pes).T) * self.sm_scale
        out = torch.einsum("ht,hti->hi", torch.softmax(scores, dim=-1), values)
        return self.wo @ out.reshape(-1)


class DeltaNet(Layer):
    def __init__(self, nk, hr, dk, dv, kernel):
        self.nk, self.hr, self.dk, self.dv, self.kernel = nk, hr, dk, dv, kernel
        self.nv = nk * hr

    def add(self, b, i):
        self.add_hidden(b, HIDDEN)

    def add_hidden(self, b, hidden):
        nk, hr, dk, dv, nv = self.nk, self.hr, self.dk, self.dv, self.nv
        self.qkvz_id, self.w_qkvz = b.weight(nk * (2 * dk + 2 * hr * dv), hidden)
        self.ba_id, self.w_ba = b.weight(nk * 2 * hr, hidden, scale=0.3)
        self.out_id, self.w_out = b.weight(hidden, nv * dv)
        conv_dim = 2 * nk * dk + nv * dv
        conv_weight = b.array(conv_dim, self.kernel, scale=0.5)
        a_log = b.array(nv, scale=0.5)
        dt_bias = b.array(nv)
        norm = b.array(nv * dv, scale=0.3) + F32(1.0)
        self.norm = t64(norm).view(nv, dv)
        self.scale = dk ** -0.5
        b.store.add_decode_la_layer(self.input_id, self.post_id, self.qkvz_id, self.ba_id, self.out_id,
                                    addr(conv_weight), addr(a_log), addr(dt_bias), addr(norm), nk, nv, dk, dv, hr,
                                    self.kernel, self.scale)
        self.rule = DeltaRule(nk, hr, dk, dv, self.kernel, conv_weight, a_log, dt_bias, self.scale)
        self.conv_state = np.zeros((conv_dim, self.kernel), F32)
        self.state = np.zeros((nv, dk, dv), F32)

    def attention(self, x, p):
        got = self.rule.step((self.w_qkvz @ x).numpy(), (self.w_ba @ x).numpy())
        o = got["out"]
        o = o * torch.rsqrt((o * o).mean(dim=1, keepdim=True) + EPS) * self.norm * F.silu(got["z"])
        return self.w_out @ o.reshape(-1)


class MoeLayer(Layer):
    """Gated DeltaNet attention, then a MoE MLP: routed experts from an engine's store, an optional shared expert
    registered in the decode store (with an optional sigmoid gate)."""

    def __init__(self, tensors, moe_layer, scoring_func, topk, norm_topk_prob, rsf, correction, shared, shared_gate):
        self.tensors, self.moe_layer = tensors, moe_layer
        self.scoring_func, self.topk, self.norm_topk_prob, self.rsf = scoring_func, topk, norm_topk_prob, rsf
        self.correction_on, self.shared_on, self.shared_gate_on = correction, shared, shared_gate

    def register(self, b, i):
        h = MOE_HIDDEN
        self.input_id, self.input_norm = b.norm(h)
        self.post_id, self.post_norm = b.norm(h)
        self.attn = DeltaNet(2, 1, 16, 16, 4)
        self.attn.input_id, self.attn.post_id = self.input_id, self.post_id
        self.attn.add_hidden(b, h)
        experts = TINY_MOE["experts"]
        gate = b.array(experts, h, scale=h ** -0.5 * 4)
        corr = b.array(experts, scale=0.3) if self.correction_on else None
        self.gate, self.corr = t64(gate), (t64(corr) if corr is not None else None)
        route = b.store.store_route_weight(addr(gate), experts, h, e_score_corr_ptr=addr(corr) if corr is not None else None,
                                           e_score_corr_len=experts if corr is not None else 0)
        ids = dict(shared_gate_up_wid=None, shared_down_wid=None, shared_gate_wid=None)
        if self.shared_on:
            ids["shared_gate_up_wid"], self.shared_gate_up = b.weight(2 * 64, h)
            ids["shared_down_wid"], self.shared_down = b.weight(h, 64)
            if self.shared_gate_on:
                ids["shared_gate_wid"], self.shared_gate = b.weight(1, h, scale=0.05)
        b.store.set_decode_layer_moe(i, route, self.moe_layer, **ids)

    def attention(self, x, p):
        return self.attn.attention(x, p)

    def mlp(self, x):
        logits = self.gate @ x
        scores = torch.softmax(logits, 0) if self.scoring_func == 1 else torch.sigmoid(logits)
        select = scores + self.corr if self.corr is not None else scores
        ids = torch.topk(select, self.topk).indices
        weights = scores[ids]
        if self.norm_topk_prob:
            weights = weights / weights.sum()
        x_bf16 = to_bf16_bits(x.numpy().astype(F32))
        routed = sum(float(np.float32(w)) * expert_ref(self.tensors, f"model.layers.{self.moe_layer}.mlp.experts.{e}",
                                                       from_bf16_bits(x_bf16).astype(np.float64), 4)
                     for e, w in zip(ids.tolist(), weights.tolist()))
        out = torch.tensor(routed, dtype=D) * self.rsf
        if self.shared_on:
            gu = self.shared_gate_up @ x
            shared = self.shared_down @ (F.silu(gu[:64]) * gu[64:])
            if self.shared_gate_on:
                shared = shared * torch.sigmoid(self.shared_gate @ x)
            out = out + shared
        return out


def run(model, b, tokens, max_seq):
    """Steps the native graph and the reference over `tokens`; returns (native logits, reference logits) per step."""
    ptrs = lambda attr: [addr(getattr(l, attr)) if hasattr(l, attr) else 0 for l in model.layers]
    b.store.set_decode_state(0, max_seq, ptrs("k_cache"), ptrs("v_cache"), ptrs("conv_state"), ptrs("state"),
                             ptrs("ckv_cache"), ptrs("kpe_cache"))
    results = []
    for position, token in enumerate(tokens):
        logits = np.full(model.head.shape[0], np.nan, F32)
        b.store.decode_step(token, position, addr(logits))
        results.append((logits, model.step(token, position).numpy()))
    return results


def rope_table(max_seq, half):
    angles = np.arange(max_seq)[:, None] * (0.7 ** np.arange(half))[None, :]
    return np.cos(angles).astype(F32), np.sin(angles).astype(F32)


def close(got, want):
    # INT16 activations (one level in 2^15 of each group's largest value) through a few products, f32 against f64.
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-3 * np.abs(want).max())


@pytest.mark.parametrize("heads, kv_heads, hd, gated, q_norm, k_norm, half", [
    (4, 2, 32, True, "per_head", "shared", 8),    # gated, grouped, partial rotary (16 of 32 values)
    (8, 2, 16, False, "shared", None, 8),          # heads 0-3 read kv head 0, 4-7 kv head 1; full rotary
    (2, 2, 64, True, None, "per_head", 32),
])
def test_gqa_layers_match_torch_attention_over_the_cache(heads, kv_heads, hd, gated, q_norm, k_norm, half):
    max_seq = 6
    b = Builder(seed=heads * 7 + hd)
    layers = [Gqa(heads, kv_heads, hd, gated, q_norm, k_norm, half, max_seq) for _ in range(2)]
    model = RefModel(b, layers, rope=rope_table(max_seq, half))
    for logits, want in run(model, b, [5, 17, 3, 60], max_seq):
        close(logits, want)
    # Row p of each K cache holds the normalized, rotated key of position p; rows not reached stay untouched.
    k = torch.stack(layers[0].ref_k[:4]).reshape(4, -1).numpy()
    np.testing.assert_allclose(layers[0].k_cache[:4], k, rtol=0, atol=3e-3 * np.abs(k).max())
    assert np.isnan(layers[0].k_cache[4:]).all()


@pytest.mark.parametrize("low_rank, q_a_norm", [(False, False), (True, False), (True, True)])
def test_mla_layers_in_the_absorbed_form_match_the_plain_computation(low_rank, q_a_norm):
    max_seq = 5
    b = Builder(seed=11 + low_rank + 2 * q_a_norm)
    layers = [Mla(4, 64, 32, 16, 32, low_rank, q_a_norm, max_seq), Mla(2, 32, 16, 8, 16, low_rank, q_a_norm, max_seq)]
    model = RefModel(b, layers)
    for logits, want in run(model, b, [1, 2, 90, 2, 7], max_seq):
        close(logits, want)


def test_gated_deltanet_layers_follow_the_delta_rule_over_several_tokens():
    b = Builder(seed=5)
    layers = [DeltaNet(2, 2, 16, 16, 4), DeltaNet(1, 4, 32, 8, 2)]
    model = RefModel(b, layers)
    for logits, want in run(model, b, [4, 8, 15, 16, 23, 42], 6):
        close(logits, want)
    np.testing.assert_allclose(layers[0].state, layers[0].rule.S.numpy(), rtol=0,
                               atol=3e-3 * np.abs(layers[0].rule.S.numpy()).max())


def test_a_hybrid_model_of_every_kind():
    max_seq = 4
    b = Builder(seed=99, bits=4)
    layers = [DeltaNet(2, 1, 16, 16, 4), Gqa(4, 1, 16, True, "shared", "shared", 8, max_seq),
              Mla(2, 32, 16, 8, 16, True, True, max_seq)]
    model = RefModel(b, layers, rope=rope_table(max_seq, 8))
    for logits, want in run(model, b, [3, 1, 4, 1], max_seq):
        close(logits, want)


@pytest.mark.parametrize("scoring_func, correction, norm_topk_prob, rsf, shared, shared_gate", [
    (1, False, False, 1.0, True, False),   # softmax, weights not renormalized, shared expert
    (0, True, True, 2.5, True, True),      # sigmoid with score correction; 2.5 scales the routed part only
    (0, False, True, 1.0, False, False),   # no shared expert
])
def test_moe_layers_use_the_engines_experts(tiny_moe, scoring_func, correction, norm_topk_prob, rsf, shared,
                                            shared_gate):
    model_dir, tensors = tiny_moe
    engine = orvane.OrvaneEngine()
    engine.load(str(model_dir), group_size=64)
    b = Builder(seed=21 + scoring_func)
    layers = [MoeLayer(tensors, moe_layer, scoring_func, 3, norm_topk_prob, rsf, correction, shared, shared_gate)
              for moe_layer in (1, 0)]
    model = RefModel(b, layers, hidden=MOE_HIDDEN, topk=3, scoring_func=scoring_func, norm_topk_prob=norm_topk_prob,
                     routed_scaling_factor=rsf)
    b.store.set_moe_store(engine)
    for l in layers:
        l.conv_state, l.state = l.attn.conv_state, l.attn.state
    for logits, want in run(model, b, [7, 70, 1], 4):
        # The experts quantize the token to INT16 twice more (and to BF16 once).
        np.testing.assert_allclose(logits, want, rtol=0, atol=3e-3 * np.abs(want).max())


def step_errors_model():
    b = Builder(seed=1)
    layers = [Gqa(2, 1, 32, False, None, None, 8, 4)]
    model = RefModel(b, layers, rope=rope_table(4, 8))
    run(model, b, [], 4)  # installs the caches
    return b, model


@pytest.mark.parametrize("call, error, message", [
    (lambda s, out: s.decode_step(VOCAB, 0, addr(out)), ValueError, f"^token_id {VOCAB} out of range \\(vocab_size {VOCAB}\\)$"),
    (lambda s, out: s.decode_step(0, 4, addr(out)), ValueError, "^position 4 beyond the caches of 4 rows$"),
    (lambda s, out: s.decode_step(0, 0, 0), ValueError, "^output_ptr is a null address$"),
])
def test_step_refuses_what_it_cannot_read_before_writing(call, error, message):
    b, model = step_errors_model()
    out = np.zeros(VOCAB, F32)
    with pytest.raises(error, match=message):
        call(b.store, out)
    assert np.isnan(model.layers[0].k_cache).all()  # nothing written


def test_step_refuses_layers_without_mlp_or_expert_store():
    b = Builder(seed=2)
    b.store.configure_decode(HIDDEN, 1, EPS, b.norm()[0], b.weight(VOCAB, HIDDEN)[0], VOCAB, 1, 0, True, 1.0,
                             addr(b.array(VOCAB, HIDDEN)))
    out = np.zeros(VOCAB, F32)
    with pytest.raises(RuntimeError, match="^Call finalize_decode first$"):
        b.store.decode_step(0, 0, addr(out))
    dn = DeltaNet(2, 1, 16, 16, 4)
    dn.input_id, dn.input_norm = b.norm()
    dn.post_id, dn.post_norm = b.norm()
    dn.add(b, 0)
    b.store.finalize_decode()
    b.store.set_decode_state(0, 1, [0], [0], [addr(dn.conv_state)], [addr(dn.state)])
    with pytest.raises(RuntimeError, match="^Decode layer 0 has no MLP"):
        b.store.decode_step(0, 0, addr(out))
    gate = b.array(4, HIDDEN)
    b.store.set_decode_layer_moe(0, b.store.store_route_weight(addr(gate), 4, HIDDEN), 0)
    b.store.finalize_decode()
    with pytest.raises(RuntimeError, match="^Decode layer 0 is a MoE layer and no expert store is set"):
        b.store.decode_step(0, 0, addr(out))
    assert not dn.state.any()  # nothing stepped
