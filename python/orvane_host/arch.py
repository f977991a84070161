"""What a model's config.json describes, in the terms of the decode graph: the attention kind and MLP kind of
every layer, their sizes, the routing, the RoPE and the norm convention. Anything the decode graph cannot run
exactly is refused here, before a weight is read, with a message naming it."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

from .checkpoint import FP8_BLOCK
from .errors import HostError

SUPPORTED = ("deepseek_v2", "deepseek_v3", "qwen3_moe", "qwen3_next")
SCORING_SIGMOID, SCORING_SOFTMAX = 0, 1


def _int(cfg, key, default=None, minimum=0):
    v = cfg.get(key)
    if v is None:  # absent, or written as null
        v = default
    if v is None:
        raise HostError(f"config.json lacks {key}")
    if isinstance(v, bool) or not isinstance(v, int) or v < minimum:
        raise HostError(f"config.json: {key} must be an integer ≥ {minimum}, got {v!r}")
    return v


def _float(cfg, key, default):
    v = cfg.get(key, default)
    if v is None:
        v = default
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        raise HostError(f"config.json: {key} must be a number, got {v!r}")
    return float(v)


@dataclass
class Rope:
    """The rotary embedding of one attention kind: `dim` rotated values per head (2 × the table's half width)."""
    dim: int
    theta: float
    kind: str = "default"           # "default" or "yarn"
    factor: float = 1.0
    original_max: int = 0
    beta_fast: float = 32.0
    beta_slow: float = 1.0
    mscale: float | None = None
    mscale_all_dim: float | None = None
    attention_factor: float | None = None
    truncate: bool = True


@dataclass
class Arch:
    model_type: str
    hidden: int
    layers: int
    vocab: int
    eps: float
    tie_embeddings: bool
    attention: list = field(default_factory=list)   # per layer: "gqa", "mla" or "la"
    mlp: list = field(default_factory=list)         # per layer: "dense" or "moe"
    norm_bias_one: bool = False                     # RMSNorm multiplies by (1 + weight)
    # MoE
    experts: int = 0
    topk: int = 0
    moe_inter: int = 0
    dense_inter: int = 0
    shared_inter: int = 0
    shared_gate: bool = False
    scoring: int = SCORING_SOFTMAX
    norm_topk_prob: bool = False
    routed_scaling_factor: float = 1.0
    score_correction: bool = False
    first_dense: int = 0
    # grouped-query attention
    heads: int = 0
    kv_heads: int = 0
    head_dim: int = 0
    gated_attention: bool = False
    qk_norm: bool = False
    # latent attention
    q_lora_rank: int = 0
    kv_lora_rank: int = 0
    qk_nope: int = 0
    qk_rope: int = 0
    v_head_dim: int = 0
    rope_interleaved: bool = True
    # Gated DeltaNet
    nk: int = 0
    nv: int = 0
    dk: int = 0
    dv: int = 0
    conv_kernel: int = 0
    rope: Rope | None = None
    max_positions: int = 0

    @property
    def attention_scale(self) -> float:
        """The score scale of the attention layers (with YaRN's correction for latent attention)."""
        if "mla" in self.attention:
            scale = (self.qk_nope + self.qk_rope) ** -0.5
            r = self.rope
            if r.kind == "yarn" and r.mscale_all_dim:
                m = yarn_mscale(r.factor, r.mscale_all_dim)
                scale *= m * m
            return scale
        return self.head_dim ** -0.5


def yarn_mscale(scale: float, mscale: float = 1.0) -> float:
    return 1.0 if scale <= 1 else 0.1 * mscale * math.log(scale) + 1.0


def _rope(cfg, dim, partial=True) -> Rope:
    params = cfg.get("rope_parameters")
    if params is None:
        params = cfg.get("rope_scaling")
    if params is None:
        params = {}
    if not isinstance(params, dict):
        raise HostError("config.json: rope_parameters must be an object")
    if params and all(isinstance(v, dict) for v in params.values()):
        raise HostError("unsupported feature: per-layer-type RoPE parameters")
    theta = params.get("rope_theta", cfg.get("rope_theta", 10000.0))
    kind = params.get("rope_type", params.get("type", "default")) or "default"
    prf = params.get("partial_rotary_factor", cfg.get("partial_rotary_factor", 1.0)) if partial else 1.0
    if not isinstance(prf, (int, float)) or not 0 < prf <= 1:
        raise HostError(f"config.json: partial_rotary_factor must be in (0, 1], got {prf!r}")
    rot = int(dim * prf)
    if rot % 2 or rot == 0:
        raise HostError(f"unsupported RoPE: {rot} rotated values per head (must be even and non-zero)")
    if not isinstance(theta, (int, float)) or theta <= 1:
        raise HostError(f"config.json: rope_theta must be a number above 1, got {theta!r}")
    r = Rope(dim=rot, theta=float(theta), kind=kind)
    if kind == "default":
        return r
    if kind != "yarn":
        raise HostError(f"unsupported RoPE type '{kind}' (supported: default, yarn)")
    max_pos = cfg.get("max_position_embeddings")
    r.original_max = params.get("original_max_position_embeddings", cfg.get("original_max_position_embeddings",
                                                                            max_pos))
    if not isinstance(r.original_max, int) or r.original_max <= 0:
        raise HostError("config.json: YaRN needs original_max_position_embeddings")
    factor = params.get("factor")
    if factor is None:
        if not isinstance(max_pos, int):
            raise HostError("config.json: YaRN needs a factor")
        factor = max_pos / r.original_max
    r.factor = float(factor)
    r.attention_factor = params.get("attention_factor")
    r.mscale, r.mscale_all_dim = params.get("mscale"), params.get("mscale_all_dim")
    r.beta_fast = float(params.get("beta_fast") or 32)
    r.beta_slow = float(params.get("beta_slow") or 1)
    r.truncate = bool(params.get("truncate", True))
    return r


def parse(cfg: dict, tensor_names=()) -> Arch:
    """The architecture of a config.json, or a HostError naming what is not supported."""
    mt = cfg.get("model_type")
    if mt not in SUPPORTED:
        raise HostError(f"unsupported model_type {mt!r} (supported: {', '.join(SUPPORTED)})")
    quant = cfg.get("quantization_config")
    if quant:
        method = quant.get("quant_method", "?") if isinstance(quant, dict) else quant
        if method != "fp8":
            raise HostError(f"unsupported checkpoint: quantized weights (quantization_config {method!r}); the host "
                            f"reads BF16, F16 or F32 weights, or FP8 (e4m3) with 128 × 128 block scales")
        # FP8 weights are expanded tensor by tensor to the BF16 of their conversion (checkpoint.py), which refuses
        # every form but float8 e4m3 with one scale per 128 × 128 block, naming the tensor.
        block = quant.get("weight_block_size")
        if block is not None and block != [FP8_BLOCK, FP8_BLOCK]:
            raise HostError(f"unsupported checkpoint: FP8 weights in blocks of {block} (weight_block_size); the host "
                            f"reads blocks of {FP8_BLOCK} × {FP8_BLOCK}")
    act = cfg.get("hidden_act", "silu")
    if act != "silu":
        raise HostError(f"unsupported feature: hidden_act {act!r} (the decode graph's MLPs use SiLU)")
    if cfg.get("attention_bias"):
        raise HostError("unsupported feature: attention biases (attention_bias = true)")
    if any(".sinks" in n or n.endswith("sinks") for n in tensor_names):
        raise HostError("unsupported feature: attention sinks")
    if cfg.get("use_sliding_window") or "sliding_attention" in (cfg.get("layer_types") or []):
        raise HostError("unsupported feature: sliding-window attention")
    if cfg.get("swiglu_limit"):
        raise HostError("unsupported feature: clamped SwiGLU (swiglu_limit)")
    if cfg.get("mlp_only_layers"):
        raise HostError("unsupported feature: dense MLP layers between MoE layers (mlp_only_layers)")
    for key in ("decoder_sparse_step", "moe_layer_freq"):
        step = cfg.get(key, 1)
        if step not in (None, 0, 1):
            raise HostError(f"unsupported feature: MoE every {step} layers ({key})")

    a = Arch(model_type=mt, hidden=_int(cfg, "hidden_size", minimum=1), layers=_int(cfg, "num_hidden_layers", minimum=1),
             vocab=_int(cfg, "vocab_size", minimum=1), eps=_float(cfg, "rms_norm_eps", 1e-6),
             tie_embeddings=bool(cfg.get("tie_word_embeddings", False)))
    a.max_positions = _int(cfg, "max_position_embeddings", 4096, minimum=1)
    key = next((k for k in ("n_routed_experts", "num_experts", "num_local_experts") if k in cfg), "num_experts")
    a.experts = _int(cfg, key, minimum=1)
    a.topk = _int(cfg, "num_experts_per_tok", minimum=1)
    if a.topk > a.experts or a.topk > 32:
        raise HostError(f"unsupported routing: {a.topk} experts per token of {a.experts} (at most 32)")
    a.moe_inter = _int(cfg, "moe_intermediate_size", minimum=1)
    a.norm_topk_prob = bool(cfg.get("norm_topk_prob", False))
    a.routed_scaling_factor = _float(cfg, "routed_scaling_factor", 1.0)

    if mt.startswith("deepseek"):
        _deepseek(cfg, a)
    elif mt == "qwen3_moe":
        a.attention = ["gqa"] * a.layers
        a.mlp = ["moe"] * a.layers
        _gqa(cfg, a, gated=False)
        a.routed_scaling_factor = 1.0  # not part of Qwen3-MoE's block
    else:
        _qwen3_next(cfg, a)
    _check_shapes(a)
    return a


def _gqa(cfg, a, gated):
    a.heads = _int(cfg, "num_attention_heads", minimum=1)
    a.kv_heads = _int(cfg, "num_key_value_heads", a.heads, minimum=1)
    a.head_dim = _int(cfg, "head_dim", a.hidden // a.heads if a.hidden % a.heads == 0 else None, minimum=1)
    if a.heads % a.kv_heads:
        raise HostError(f"unsupported attention: {a.heads} heads over {a.kv_heads} key/value heads")
    if a.head_dim % 8:
        raise HostError(f"unsupported attention: head_dim {a.head_dim} (must be a multiple of 8)")
    a.gated_attention = gated
    a.qk_norm = True
    a.rope = _rope(cfg, a.head_dim)


def _deepseek(cfg, a):
    a.attention = ["mla"] * a.layers
    a.first_dense = _int(cfg, "first_k_dense_replace", 0)
    if a.first_dense > a.layers:
        raise HostError(f"config.json: first_k_dense_replace {a.first_dense} exceeds the {a.layers} layers")
    if a.first_dense == a.layers:
        raise HostError("unsupported model: no MoE layer (first_k_dense_replace = num_hidden_layers)")
    a.mlp = ["dense"] * a.first_dense + ["moe"] * (a.layers - a.first_dense)
    a.dense_inter = _int(cfg, "intermediate_size", minimum=1)
    a.shared_inter = a.moe_inter * _int(cfg, "n_shared_experts", 0)
    a.heads = _int(cfg, "num_attention_heads", minimum=1)
    q_lora = cfg.get("q_lora_rank")
    a.q_lora_rank = 0 if q_lora is None else _int(cfg, "q_lora_rank", minimum=1)
    a.kv_lora_rank = _int(cfg, "kv_lora_rank", minimum=1)
    a.qk_nope = _int(cfg, "qk_nope_head_dim", minimum=1)
    a.qk_rope = _int(cfg, "qk_rope_head_dim", minimum=2)
    a.v_head_dim = _int(cfg, "v_head_dim", minimum=1)
    if a.kv_lora_rank % 8:
        raise HostError(f"unsupported attention: kv_lora_rank {a.kv_lora_rank} (must be a multiple of 8)")
    if a.qk_rope % 2 or a.qk_rope > 256:
        raise HostError(f"unsupported attention: qk_rope_head_dim {a.qk_rope} (even, at most 256)")
    # DeepSeek-V2 rotates interleaved pairs (complex form); V3 says so with rope_interleave (default true).
    a.rope_interleaved = True if a.model_type == "deepseek_v2" else bool(cfg.get("rope_interleave", True))
    a.rope = _rope(cfg, a.qk_rope, partial=False)
    n_group, topk_group = cfg.get("n_group") or 1, cfg.get("topk_group") or 1
    method = cfg.get("topk_method", "noaux_tc" if a.model_type == "deepseek_v3" else "greedy")
    if a.model_type == "deepseek_v3":
        sf = cfg.get("scoring_func", "sigmoid")
        a.scoring = SCORING_SIGMOID if sf == "sigmoid" else SCORING_SOFTMAX
        if sf not in ("sigmoid", "softmax"):
            raise HostError(f"unsupported routing: scoring_func {sf!r}")
        a.score_correction = method == "noaux_tc"
        grouped = method in ("noaux_tc", "group_limited_greedy")
    else:
        a.scoring = SCORING_SOFTMAX
        grouped = method == "group_limited_greedy"
        if method not in ("greedy", "group_limited_greedy"):
            raise HostError(f"unsupported routing: topk_method {method!r}")
    if grouped and n_group > 1 and topk_group < n_group:
        raise HostError(f"unsupported feature: group-limited expert routing (n_group {n_group}, topk_group "
                        f"{topk_group}); the decode graph chooses among all experts")


def _qwen3_next(cfg, a):
    types = cfg.get("layer_types")
    if types is None:
        interval = _int(cfg, "full_attention_interval", 4, minimum=1)
        types = ["full_attention" if (i + 1) % interval == 0 else "linear_attention" for i in range(a.layers)]
    if not isinstance(types, list) or len(types) != a.layers:
        raise HostError("config.json: layer_types must list one type per layer")
    kinds = {"full_attention": "gqa", "linear_attention": "la"}
    for t in types:
        if t not in kinds:
            raise HostError(f"unsupported layer type {t!r}")
    a.attention = [kinds[t] for t in types]
    a.mlp = ["moe"] * a.layers
    a.norm_bias_one = True
    a.shared_inter = _int(cfg, "shared_expert_intermediate_size", 0)
    a.shared_gate = a.shared_inter > 0
    a.routed_scaling_factor = 1.0
    _gqa(cfg, a, gated=True)
    a.nk = _int(cfg, "linear_num_key_heads", minimum=1)
    a.nv = _int(cfg, "linear_num_value_heads", minimum=1)
    a.dk = _int(cfg, "linear_key_head_dim", minimum=1)
    a.dv = _int(cfg, "linear_value_head_dim", minimum=1)
    a.conv_kernel = _int(cfg, "linear_conv_kernel_dim", 4, minimum=1)
    if a.nv % a.nk:
        raise HostError(f"unsupported linear attention: {a.nv} value heads over {a.nk} key heads")
    if a.dv % 8:
        raise HostError(f"unsupported linear attention: value head size {a.dv} (must be a multiple of 8)")


def _check_shapes(a):
    if a.hidden % 8:
        raise HostError(f"unsupported model: hidden_size {a.hidden} (must be a multiple of 8)")


def group_size(a: Arch) -> int:
    """The quantization group size: the largest of 128, 64, 32 and 16 that divides every input width of a
    quantized product (dense MLP and shared-expert widths are padded, so they never decide)."""
    widths = [a.hidden, a.moe_inter]
    if "gqa" in a.attention:
        widths.append(a.heads * a.head_dim)
    if "mla" in a.attention:
        widths.append(a.heads * a.v_head_dim)
        if a.q_lora_rank:
            widths.append(a.q_lora_rank)
    if "la" in a.attention:
        widths.append(a.nv * a.dv)
    for g in (128, 64, 32, 16):
        if all(w % g == 0 for w in widths):
            return g
    raise HostError("unsupported model: the widths " + ", ".join(map(str, widths)) +
                    " have no common quantization group size (a multiple of 16)")
