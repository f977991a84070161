"""A model directory made runnable on the CPU: the experts through OrvaneEngine (caches built on first use),
everything else registered in a CpuDecodeStore (dense weights quantized to INT8 or INT4, norms, routers, the
embedding table), the decode graph described layer by layer, the RoPE tables, and the request state (KV caches,
latent caches, convolution and recurrent states) for the requested context."""

from __future__ import annotations

import contextlib
import sys
import time
from pathlib import Path

import numpy as np

from . import arch as arch_mod
from .arch import Arch
from .buildlog import cache_build_progress
from .checkpoint import Checkpoint, f32_to_bf16
from .errors import HostError
from .rope import tables

F32 = np.float32
DEFAULT_CONTEXT = 4096


def _stderr_progress(line: str, final: bool = True):
    """Progress on standard error: intermediate lines overwrite each other on a terminal and are left out
    elsewhere."""
    tty = sys.stderr.isatty()
    if not final and not tty:
        return
    sys.stderr.write(("\r\033[K" if tty else "") + line + ("\n" if final else ""))
    sys.stderr.flush()


def _addr(a: np.ndarray) -> int:
    return a.ctypes.data


def _pad_rows(w: np.ndarray, rows: int) -> np.ndarray:
    if w.shape[0] == rows:
        return w
    out = np.zeros((rows, w.shape[1]), F32)
    out[:w.shape[0]] = w
    return out


def _pad_cols(w: np.ndarray, cols: int) -> np.ndarray:
    if w.shape[1] == cols:
        return w
    out = np.zeros((w.shape[0], cols), F32)
    out[:, :w.shape[1]] = w
    return out


def _round_up(n: int, g: int) -> int:
    return -(-n // g) * g


def _rope_pairs_from_halves(rows: np.ndarray, dr: int) -> np.ndarray:
    """Row order that presents a rotate-half layout as interleaved pairs: the latent attention reads pair j from
    rows 2j and 2j + 1, so row 2j takes value j and row 2j + 1 value dr / 2 + j."""
    half = dr // 2
    order = np.empty(dr, np.int64)
    order[0::2] = np.arange(half)
    order[1::2] = np.arange(half) + half
    return rows[order]


class Model:
    """One loaded model: `step` and `feed` run tokens through the decode graph, `generate` runs a whole request.

    dense_bits: width of the dense weights in the decode store (4 or 8); expert_bits: width of the CPU experts;
    context: positions of the caches; threads: size of the process-wide worker pool (default: one per CPU);
    gguf: a GGUF file supplying the experts instead of the safetensors shards; build_progress: show the expert
    caches' build layer by layer (the command line's choice: it needs the module's orvane::weights log at info
    level)."""

    def __init__(self, model_dir, *, dense_bits: int = 8, expert_bits: int = 4, context: int | None = None,
                 threads: int | None = None, gguf: str | None = None, progress=_stderr_progress,
                 build_progress: bool = False):
        for name, bits in (("dense_bits", dense_bits), ("expert_bits", expert_bits)):
            if bits not in (4, 8):
                raise HostError(f"{name} must be 4 or 8, got {bits}")
        if threads is not None and threads < 1:
            raise HostError(f"threads must be at least 1, got {threads}")
        if gguf is not None and not Path(gguf).is_file():
            raise HostError(f"GGUF file not found: {gguf}")
        self.progress = progress or (lambda line, final=True: None)
        t0 = time.perf_counter()
        self.ckpt = Checkpoint(model_dir)
        self.arch: Arch = arch_mod.parse(self.ckpt.config, self.ckpt.names())
        self.dir = self.ckpt.dir
        a = self.arch
        self.context = min(a.max_positions, DEFAULT_CONTEXT) if context is None else int(context)
        if self.context < 1:
            raise HostError(f"context must be at least 1, got {self.context}")
        self.group_size = arch_mod.group_size(a)
        self.dense_bits, self.expert_bits = dense_bits, expert_bits
        self.build_progress = build_progress
        self._check_tensors()

        import orvane  # imported here so that a command line can set the log level first

        self.engine = orvane.OrvaneEngine(num_threads=threads, skip_shared_experts=True)
        self._load_experts(gguf)
        t1 = time.perf_counter()
        self.store = orvane.CpuDecodeStore(group_size=self.group_size, parallel=True, norm_bias_one=a.norm_bias_one)
        self._register()
        self.load_seconds = time.perf_counter() - t0
        self.progress(f"dense weights: {self.store.num_weights()} matrices INT{dense_bits}, "
                      f"{self.store.total_bytes() / 1e6:.1f} MB, in {time.perf_counter() - t1:.1f} s; "
                      f"context {self.context} positions")
        self.progress(f"model loaded in {self.load_seconds:.1f} s")
        self.ckpt.close()
        self.tokenizer_path = self.dir / "tokenizer.json"
        self.position = 0

    # --- loading -------------------------------------------------------------------------------------------

    def _names(self):
        """Every dense tensor the model needs, with its expected shape (None: checked when read)."""
        a = self.arch
        h = a.hidden
        need = {"model.embed_tokens.weight": (a.vocab, h), "model.norm.weight": (h,)}
        if not a.tie_embeddings:
            need["lm_head.weight"] = (a.vocab, h)
        for i in range(a.layers):
            p = f"model.layers.{i}"
            need[f"{p}.input_layernorm.weight"] = (h,)
            need[f"{p}.post_attention_layernorm.weight"] = (h,)
            kind = a.attention[i]
            if kind == "gqa":
                s = f"{p}.self_attn"
                need[f"{s}.q_proj.weight"] = (a.heads * a.head_dim * (2 if a.gated_attention else 1), h)
                need[f"{s}.k_proj.weight"] = (a.kv_heads * a.head_dim, h)
                need[f"{s}.v_proj.weight"] = (a.kv_heads * a.head_dim, h)
                need[f"{s}.o_proj.weight"] = (h, a.heads * a.head_dim)
                need[f"{s}.q_norm.weight"] = (a.head_dim,)
                need[f"{s}.k_norm.weight"] = (a.head_dim,)
            elif kind == "mla":
                s = f"{p}.self_attn"
                qk = a.qk_nope + a.qk_rope
                if a.q_lora_rank:
                    need[f"{s}.q_a_proj.weight"] = (a.q_lora_rank, h)
                    need[f"{s}.q_a_layernorm.weight"] = (a.q_lora_rank,)
                    need[f"{s}.q_b_proj.weight"] = (a.heads * qk, a.q_lora_rank)
                else:
                    need[f"{s}.q_proj.weight"] = (a.heads * qk, h)
                need[f"{s}.kv_a_proj_with_mqa.weight"] = (a.kv_lora_rank + a.qk_rope, h)
                need[f"{s}.kv_a_layernorm.weight"] = (a.kv_lora_rank,)
                need[f"{s}.kv_b_proj.weight"] = (a.heads * (a.qk_nope + a.v_head_dim), a.kv_lora_rank)
                need[f"{s}.o_proj.weight"] = (h, a.heads * a.v_head_dim)
            else:
                s = f"{p}.linear_attn"
                hr = a.nv // a.nk
                conv_dim = 2 * a.nk * a.dk + a.nv * a.dv
                need[f"{s}.in_proj_qkvz.weight"] = (a.nk * (2 * a.dk + 2 * hr * a.dv), h)
                need[f"{s}.in_proj_ba.weight"] = (a.nk * 2 * hr, h)
                need[f"{s}.out_proj.weight"] = (h, a.nv * a.dv)
                need[f"{s}.conv1d.weight"] = (conv_dim, 1, a.conv_kernel)
                need[f"{s}.A_log"] = (a.nv,)
                need[f"{s}.dt_bias"] = (a.nv,)
                need[f"{s}.norm.weight"] = (a.dv,)
            m = f"{p}.mlp"
            if a.mlp[i] == "dense":
                need[f"{m}.gate_proj.weight"] = (a.dense_inter, h)
                need[f"{m}.up_proj.weight"] = (a.dense_inter, h)
                need[f"{m}.down_proj.weight"] = (h, a.dense_inter)
            else:
                need[f"{m}.gate.weight"] = (a.experts, h)
                if a.score_correction:
                    need[f"{m}.gate.e_score_correction_bias"] = (a.experts,)
                if a.shared_inter:
                    sp = f"{m}.shared_expert" if a.shared_gate else f"{m}.shared_experts"
                    need[f"{sp}.gate_proj.weight"] = (a.shared_inter, h)
                    need[f"{sp}.up_proj.weight"] = (a.shared_inter, h)
                    need[f"{sp}.down_proj.weight"] = (h, a.shared_inter)
                    if a.shared_gate:
                        need[f"{m}.shared_expert_gate.weight"] = (1, h)
                # The experts themselves are read by the engine; their first projection is checked here so that a
                # missing expert is reported before any cache is built.
                need[f"{m}.experts.0.gate_proj.weight"] = (a.moe_inter, h)
        return need

    def _check_tensors(self):
        self.need = self._names()
        for name, shape in self.need.items():
            if name not in self.ckpt:
                raise HostError(f"missing tensor {name} in {self.ckpt.dir}")
            got = self.ckpt.shape(name)
            if got != shape:
                raise HostError(f"tensor {name} has shape {'×'.join(map(str, got)) or 'scalar'}, "
                                f"expected {'×'.join(map(str, shape))}")
            dtype = self.ckpt.dtype(name)
            if dtype.startswith("F8_"):
                # Before any cache is built: only e4m3 with its 128 × 128 block scales is read.
                self.ckpt.check_fp8(name)
            elif ".experts.0." in name and dtype != "BF16":
                raise HostError(f"the expert loader reads BF16 or FP8 (e4m3) experts; {name} is {dtype}")
        self._check_memory()

    def _state_bytes(self) -> int:
        """Bytes of the request state and the attention scores for the context."""
        a, ctx = self.arch, self.context
        per_position = 0
        for kind in a.attention:
            if kind == "gqa":
                per_position += 2 * a.kv_heads * a.head_dim
            elif kind == "mla":
                per_position += a.kv_lora_rank + a.qk_rope
        per_position += 2 * a.heads + a.rope.dim  # two score arrays of every head, the RoPE tables
        recurrent = a.attention.count("la") * a.nv * a.dk * a.dv
        return 4 * (ctx * per_position + recurrent)

    def _check_memory(self):
        try:
            with open("/proc/meminfo") as f:
                info = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f if line.strip()}
            available = info.get("MemAvailable")
        except (OSError, ValueError, IndexError):
            return
        need = self._state_bytes()
        if available is not None and need > available:
            raise HostError(f"a context of {self.context} positions needs {need / 1e9:.1f} GB of caches, "
                            f"{available / 1e9:.1f} GB of memory are available")

    def _load_experts(self, gguf):
        a = self.arch
        if self.ckpt.ensure_index():
            self.progress("wrote model.safetensors.index.json beside the single shard (the expert loader reads it)")
        g = self.group_size
        cache = self.dir / ".orvane_cache" / f"experts_cpu_int{self.expert_bits}_g{g}.bin"
        moe_layers = a.mlp.count("moe")
        how = "from the cache" if cache.is_file() and gguf is None else "building the caches (first use)"
        self.progress(f"experts: {moe_layers} MoE layers × {a.experts} experts, INT{self.expert_bits}, {how}...")
        t0 = time.perf_counter()
        watch = cache_build_progress() if self.build_progress else contextlib.nullcontext()
        try:
            with watch:
                    self.engine.load(str(self.dir), group_size=g, cpu_num_bits=self.expert_bits, gpu_num_bits=4,
                                 gguf_path=gguf)
        except (RuntimeError, ValueError, OSError) as e:
            raise HostError(f"loading the experts failed: {e}") from None
        self.expert_load_seconds = time.perf_counter() - t0
        if self.engine.num_moe_layers() != moe_layers or self.engine.hidden_size() != a.hidden:
            raise HostError(f"the expert store holds {self.engine.num_moe_layers()} MoE layers of width "
                            f"{self.engine.hidden_size()}, the configuration {moe_layers} of width {a.hidden}")
        self.progress(f"experts loaded in {self.expert_load_seconds:.1f} s (group size {self.engine.group_size()})")

    def _weight(self, w: np.ndarray) -> int:
        w = np.ascontiguousarray(w, dtype=F32)
        return self.store.store_weight_f32(_addr(w), w.shape[0], w.shape[1], self.dense_bits)

    def _tensor(self, name):
        return self.ckpt.tensor(name, self.need.get(name))

    def _norm(self, name, plus_one=False):
        w = self._tensor(name)
        if plus_one:
            w = (w + F32(1.0)).astype(F32)
        return self.store.store_norm_weight(_addr(w), w.size)

    def _register(self):
        a, st, ctx = self.arch, self.store, self.context
        self.embedding = self._tensor("model.embed_tokens.weight")  # kept by address by the decode graph
        head = self.embedding if a.tie_embeddings else self._tensor("lm_head.weight")
        head_id = self._weight(head)
        final_id = self._norm("model.norm.weight")
        st.configure_decode(a.hidden, a.layers, a.eps, final_id, head_id, a.vocab, a.topk, a.scoring,
                            a.norm_topk_prob, a.routed_scaling_factor, _addr(self.embedding))
        if "gqa" in a.attention:
            self.rope_cos, self.rope_sin = tables(a.rope, ctx)
            st.set_decode_rope(_addr(self.rope_cos), _addr(self.rope_sin), a.rope.dim // 2, ctx)
        if "mla" in a.attention:
            self.mla_cos, self.mla_sin = tables(a.rope, ctx)
        self.k_cache, self.v_cache, self.ckv, self.kpe, self.conv, self.recurrent = ({} for _ in range(6))
        for i in range(a.layers):
            self.progress(f"registering layer {i + 1}/{a.layers}", final=False)
            p = f"model.layers.{i}"
            in_id = self._norm(f"{p}.input_layernorm.weight")
            post_id = self._norm(f"{p}.post_attention_layernorm.weight")
            {"gqa": self._gqa, "mla": self._mla, "la": self._la}[a.attention[i]](i, p, in_id, post_id)
            if a.mlp[i] == "dense":
                self._dense(i, p)
            else:
                self._moe(i, p)
        st.finalize_decode()
        st.repack_to_tiled()  # the dense weights; the engine tiled its experts when it loaded them
        st.consolidate_weights_mmap()
        st.set_moe_store(self.engine)
        n = a.layers
        st.set_decode_state(0, ctx, [_addr(self.k_cache[i]) if i in self.k_cache else 0 for i in range(n)],
                            [_addr(self.v_cache[i]) if i in self.v_cache else 0 for i in range(n)],
                            [_addr(self.conv[i]) if i in self.conv else 0 for i in range(n)],
                            [_addr(self.recurrent[i]) if i in self.recurrent else 0 for i in range(n)],
                            [_addr(self.ckv[i]) if i in self.ckv else 0 for i in range(n)],
                            [_addr(self.kpe[i]) if i in self.kpe else 0 for i in range(n)])

    def _gqa(self, i, p, in_id, post_id):
        a, s = self.arch, f"{p}.self_attn"
        ids = [self._weight(self._tensor(f"{s}.{n}_proj.weight")) for n in ("q", "k", "v", "o")]
        # The decode graph multiplies the q/k norm weights as given; Qwen3-Next stores them centred on 0.
        qn = self._tensor(f"{s}.q_norm.weight") + F32(a.norm_bias_one)
        kn = self._tensor(f"{s}.k_norm.weight") + F32(a.norm_bias_one)
        self.store.add_decode_gqa_layer(in_id, post_id, *ids, _addr(qn), qn.size, _addr(kn), kn.size,
                                        a.gated_attention, a.heads, a.kv_heads, a.head_dim, a.attention_scale)
        width = a.kv_heads * a.head_dim
        self.k_cache[i] = np.zeros((self.context, width), F32)
        self.v_cache[i] = np.zeros((self.context, width), F32)

    def _mla(self, i, p, in_id, post_id):
        a, s = self.arch, f"{p}.self_attn"
        qk, r, dr = a.qk_nope + a.qk_rope, a.kv_lora_rank, a.qk_rope

        def q_rows(w):  # each head's positional rows in the pair order the latent attention reads
            if a.rope_interleaved:
                return w
            w = w.reshape(a.heads, qk, -1).copy()
            w[:, a.qk_nope:] = np.stack([_rope_pairs_from_halves(h[a.qk_nope:], dr) for h in w])
            return w.reshape(a.heads * qk, -1)

        q = dict(q_proj_wid=None, q_a_proj_wid=None, q_b_proj_wid=None)
        q_a_norm = np.zeros(0, F32)
        if a.q_lora_rank:
            q["q_a_proj_wid"] = self._weight(self._tensor(f"{s}.q_a_proj.weight"))
            q["q_b_proj_wid"] = self._weight(q_rows(self._tensor(f"{s}.q_b_proj.weight")))
            q_a_norm = self._tensor(f"{s}.q_a_layernorm.weight")
        else:
            q["q_proj_wid"] = self._weight(q_rows(self._tensor(f"{s}.q_proj.weight")))
        kv_a = self._tensor(f"{s}.kv_a_proj_with_mqa.weight")
        if not a.rope_interleaved:
            kv_a = np.concatenate([kv_a[:r], _rope_pairs_from_halves(kv_a[r:], dr)])
        kv_a_id = self._weight(kv_a)
        o_id = self._weight(self._tensor(f"{s}.o_proj.weight"))
        kv_norm = self._tensor(f"{s}.kv_a_layernorm.weight")
        kv_b = self._tensor(f"{s}.kv_b_proj.weight").reshape(a.heads, a.qk_nope + a.v_head_dim, r)
        w_kc = f32_to_bf16(kv_b[:, :a.qk_nope])   # [heads, nope, rank]
        w_vc = f32_to_bf16(kv_b[:, a.qk_nope:])   # [heads, v_head_dim, rank]
        self.store.add_decode_mla_layer(
            in_id, post_id, kv_a_id, o_id, w_kc_ptr=_addr(w_kc), w_kc_len=w_kc.size, w_vc_ptr=_addr(w_vc),
            w_vc_len=w_vc.size, kv_a_norm_ptr=_addr(kv_norm), kv_a_norm_len=kv_norm.size,
            q_a_norm_ptr=_addr(q_a_norm) if q_a_norm.size else 0, q_a_norm_len=q_a_norm.size,
            rope_cos_ptr=_addr(self.mla_cos), rope_sin_ptr=_addr(self.mla_sin), rope_len=self.mla_cos.size,
            rope_max_seq=self.context, num_heads=a.heads, kv_lora_rank=r, qk_nope_dim=a.qk_nope, qk_rope_dim=dr,
            v_head_dim=a.v_head_dim, sm_scale=a.attention_scale, **q)
        self.ckv[i] = np.zeros((self.context, r), F32)
        self.kpe[i] = np.zeros((self.context, dr), F32)

    def _la(self, i, p, in_id, post_id):
        a, s = self.arch, f"{p}.linear_attn"
        hr = a.nv // a.nk
        qkvz = self._weight(self._tensor(f"{s}.in_proj_qkvz.weight"))
        ba = self._weight(self._tensor(f"{s}.in_proj_ba.weight"))
        out = self._weight(self._tensor(f"{s}.out_proj.weight"))
        conv = np.ascontiguousarray(self._tensor(f"{s}.conv1d.weight")[:, 0, :])
        a_log = self._tensor(f"{s}.A_log")
        dt_bias = self._tensor(f"{s}.dt_bias")
        norm = np.ascontiguousarray(np.tile(self._tensor(f"{s}.norm.weight"), a.nv))  # one copy per value head
        self.store.add_decode_la_layer(in_id, post_id, qkvz, ba, out, _addr(conv), _addr(a_log), _addr(dt_bias),
                                       _addr(norm), a.nk, a.nv, a.dk, a.dv, hr, a.conv_kernel, a.dk ** -0.5)
        self.conv[i] = np.zeros((conv.shape[0], a.conv_kernel), F32)
        self.recurrent[i] = np.zeros((a.nv, a.dk, a.dv), F32)

    def _gate_up_down(self, prefix, inter):
        """gate, up and down of a SiLU MLP with the intermediate width padded to a multiple of the group size
        (zero rows of gate and up give SiLU(0) · 0 = 0, met by zero columns of down: the product is unchanged)."""
        padded = _round_up(inter, self.group_size)
        gate = _pad_rows(self._tensor(f"{prefix}.gate_proj.weight"), padded)
        up = _pad_rows(self._tensor(f"{prefix}.up_proj.weight"), padded)
        down = _pad_cols(self._tensor(f"{prefix}.down_proj.weight"), padded)
        return gate, up, down

    def _dense(self, i, p):
        gate, up, down = self._gate_up_down(f"{p}.mlp", self.arch.dense_inter)
        self.store.set_decode_layer_dense(i, self._weight(gate), self._weight(up), self._weight(down))

    def _moe(self, i, p):
        a, m = self.arch, f"{p}.mlp"
        router = self._tensor(f"{m}.gate.weight")
        corr = self._tensor(f"{m}.gate.e_score_correction_bias") if a.score_correction else None
        rid = self.store.store_route_weight(_addr(router), a.experts, a.hidden,
                                            e_score_corr_ptr=_addr(corr) if corr is not None else None,
                                            e_score_corr_len=a.experts if corr is not None else 0)
        shared = dict(shared_gate_up_wid=None, shared_down_wid=None, shared_gate_wid=None)
        if a.shared_inter:
            gate, up, down = self._gate_up_down(f"{m}.shared_expert" if a.shared_gate else f"{m}.shared_experts",
                                                a.shared_inter)
            shared["shared_gate_up_wid"] = self._weight(np.concatenate([gate, up]))
            shared["shared_down_wid"] = self._weight(down)
            if a.shared_gate:
                shared["shared_gate_wid"] = self._weight(self._tensor(f"{m}.shared_expert_gate.weight"))
        self.store.set_decode_layer_moe(i, rid, i - a.first_dense, **shared)

    # --- running -------------------------------------------------------------------------------------------

    def reset(self):
        """Start a new sequence: the recurrent states return to zero (attention caches are overwritten row by
        row from position 0, and rows beyond the current position are never read)."""
        for s in list(self.conv.values()) + list(self.recurrent.values()):
            s.fill(0)
        self.position = 0

    def _check_token(self, token):
        if not 0 <= int(token) < self.arch.vocab:
            raise HostError(f"token id {token} outside the vocabulary of {self.arch.vocab}")

    def step(self, token: int) -> np.ndarray:
        """Runs one token at the next position; returns its logits [vocab] (f32)."""
        self._check_token(token)
        if self.position >= self.context:
            raise HostError(f"the context of {self.context} positions is full")
        logits = np.empty(self.arch.vocab, F32)
        self.store.decode_step(int(token), self.position, _addr(logits))
        self.position += 1
        return logits

    def feed(self, tokens, label="prompt") -> np.ndarray | None:
        """Runs tokens one by one, with a progress line; returns the logits after the last one."""
        logits = None
        n = len(tokens)
        t0 = time.perf_counter()
        for k, t in enumerate(tokens):
            logits = self.step(t)
            if k % 16 == 15 and k + 1 < n:
                self.progress(f"{label}: {k + 1}/{n} tokens", final=False)
        self.feed_seconds = time.perf_counter() - t0
        if n:
            self.progress(f"{label}: {n} tokens in {self.feed_seconds:.2f} s ({n / self.feed_seconds:.1f} tok/s)")
        return logits

    def generate(self, prompt, max_tokens: int, temperature: float = 0.0, top_k: int = 0, top_p: float = 1.0,
                 stop_ids=(), on_text=None) -> list[int]:
        """A whole request from a fresh state: the prompt's tokens but the last go through `feed`, then the
        module's generation loop runs from the last one. `on_text(token_id, text, finish_reason)` receives each
        token as it is produced (streamed through the tokenizer.json of the model directory); without it the ids
        are returned at the end only."""
        prompt = [int(t) for t in prompt]
        if not prompt:
            raise HostError("the prompt is empty")
        for t in prompt:
            self._check_token(t)
        if max_tokens < 0:
            raise HostError(f"max tokens must be ≥ 0, got {max_tokens}")
        if temperature < 0 or not 0 <= top_p <= 1 or top_k < 0:
            raise HostError("sampling needs temperature ≥ 0, top-k ≥ 0 and top-p in [0, 1]")
        if len(prompt) - 1 + max_tokens > self.context:
            raise HostError(f"the prompt of {len(prompt)} tokens and {max_tokens} new tokens exceed the context of "
                            f"{self.context} positions")
        self.reset()
        self.feed(prompt[:-1], label="prefill")
        start = self.position
        t0 = time.perf_counter()
        if on_text is not None:
            if not self.tokenizer_path.is_file():
                raise HostError(f"tokenizer.json not found in {self.dir}")
            out = []

            def callback(token_id, text, finish_reason):
                out.append(token_id)
                on_text(token_id, text, finish_reason)

            self.store.generate_loop(prompt[-1], start, max_tokens, float(temperature), int(top_k), float(top_p),
                                     [int(s) for s in stop_ids], str(self.tokenizer_path), callback)
        else:
            out = list(self.store.generate_batch(prompt[-1], start, max_tokens, float(temperature), int(top_k),
                                                 float(top_p), [int(s) for s in stop_ids]))
        self.generate_seconds = time.perf_counter() - t0
        self.position = start + len(out)
        return out

    def weight_bytes_per_token(self) -> int:
        """Weight bytes one decode step reads: every registered dense weight and router, the absorbed key and
        value up-projections of the latent attention layers (f32 copies held by the graph), and the chosen routed
        experts of every MoE layer. The caches and recurrent states are not counted."""
        a, e = self.arch, self.engine
        hid, inter, g, bits = a.hidden, e.intermediate_size(), e.group_size(), e.cpu_num_bits()
        expert = 3 * hid * inter * bits // 8 + 2 * (2 * inter * (hid // g) + hid * (inter // g))
        absorbed = a.attention.count("mla") * 4 * a.heads * (a.qk_nope + a.v_head_dim) * a.kv_lora_rank
        return self.store.total_bytes() + absorbed + a.mlp.count("moe") * a.topk * expert
