"""Tiny random checkpoints of every architecture the host runs, written by transformers itself
(`save_pretrained`), with a byte-level BPE tokenizer trained by the tokenizers package and a ChatML-style chat
template. Used by the host tests and by `make demo`.

Released checkpoints of these models store BF16 weights in several shards named by an index; the fabricated ones
are saved the same way (BF16, `max_shard_size` small enough to give several shards). transformers 5 writes the
routed experts under per-expert names (`mlp.experts.N.gate_proj.weight`), as released checkpoints do and as the
engine's expert loader expects."""

from __future__ import annotations

import json
import shutil
from pathlib import Path

HIDDEN = 256
VOCAB = 320
CORPUS = [
    "the quick brown fox jumps over the lazy dog",
    "a mixture of experts routes every token to a few of its feed-forward blocks",
    "latent attention caches one compressed vector per token instead of keys and values",
    "a gated delta rule keeps a recurrent state and decays it at every step",
    "hello world, hello experts, hello attention",
] * 4
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
CHAT_TEMPLATE = ("{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
                 "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}")

# Shapes: hidden 256, a few layers and experts. Each exercises what its family has: Qwen3-MoE GQA with q/k norms;
# DeepSeek-V3 latent attention with the low-rank query, YaRN with its attention-scale correction, a dense first
# layer whose width (320) is not a multiple of the group size, a shared expert, sigmoid routing with a score
# correction; DeepSeek-V2 the direct query and softmax routing; Qwen3-Next Gated DeltaNet layers and a gated,
# partially rotary GQA layer, with the shared expert's sigmoid gate.
CONFIGS = {
    "qwen3_moe": dict(num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2, head_dim=64,
                      intermediate_size=512, moe_intermediate_size=128, num_experts=8, num_experts_per_tok=2,
                      norm_topk_prob=True),
    "deepseek_v3": dict(num_hidden_layers=3, first_k_dense_replace=1, num_attention_heads=4, num_key_value_heads=4, intermediate_size=320,
                        moe_intermediate_size=128, n_routed_experts=8, num_experts_per_tok=2, n_shared_experts=1,
                        routed_scaling_factor=2.5, q_lora_rank=128, kv_lora_rank=64, qk_nope_head_dim=32,
                        qk_rope_head_dim=16, v_head_dim=32, n_group=1, topk_group=1,
                        rope_parameters={"rope_type": "yarn", "rope_theta": 10000.0, "factor": 4.0,
                                         "original_max_position_embeddings": 128, "beta_fast": 32, "beta_slow": 1,
                                         "mscale": 1.0, "mscale_all_dim": 1.0}),
    "deepseek_v2": dict(num_hidden_layers=2, first_k_dense_replace=1, num_attention_heads=4, num_key_value_heads=4, intermediate_size=512,
                        moe_intermediate_size=128, n_routed_experts=8, num_experts_per_tok=3, n_shared_experts=2,
                        routed_scaling_factor=1.0, q_lora_rank=None, kv_lora_rank=64, qk_nope_head_dim=32,
                        qk_rope_head_dim=16, v_head_dim=32, topk_method="greedy"),
    "qwen3_next": dict(num_hidden_layers=4, num_attention_heads=4, num_key_value_heads=2, head_dim=64,
                       intermediate_size=512, moe_intermediate_size=128, shared_expert_intermediate_size=128,
                       num_experts=8, num_experts_per_tok=2, norm_topk_prob=True, linear_num_key_heads=2,
                       linear_num_value_heads=4, linear_key_head_dim=32, linear_value_head_dim=32,
                       linear_conv_kernel_dim=4, partial_rotary_factor=0.25),
}


def train_tokenizer(folder: Path):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

    t = Tokenizer(models.BPE())
    t.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    t.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=VOCAB - 8, special_tokens=SPECIALS, show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    t.train_from_iterator(CORPUS, trainer)
    t.save(str(folder / "tokenizer.json"))
    (folder / "tokenizer_config.json").write_text(json.dumps(
        {"eos_token": "<|im_end|>", "bos_token": None, "chat_template": CHAT_TEMPLATE,
         "tokenizer_class": "PreTrainedTokenizerFast"}, indent=1))
    return t


def build(kind: str, folder: Path, seed: int = 0, std: float = 0.06, hidden: int = HIDDEN, overrides=None):
    """Writes a random model of `kind` (a key of CONFIGS, whose shapes `overrides` may change) and its tokenizer
    into `folder`; returns the folder."""
    import torch
    import transformers

    classes = {"qwen3_moe": ("Qwen3MoeConfig", "Qwen3MoeForCausalLM"),
               "deepseek_v3": ("DeepseekV3Config", "DeepseekV3ForCausalLM"),
               "deepseek_v2": ("DeepseekV2Config", "DeepseekV2ForCausalLM"),
               "qwen3_next": ("Qwen3NextConfig", "Qwen3NextForCausalLM")}
    config_cls, model_cls = (getattr(transformers, n) for n in classes[kind])
    kw = dict(CONFIGS[kind], **(overrides or {}))
    if "partial_rotary_factor" in kw:  # transformers 5 keeps it among the RoPE parameters
        kw["rope_parameters"] = {"rope_type": "default", "rope_theta": 10000.0,
                                 "partial_rotary_factor": kw.pop("partial_rotary_factor")}
    config = config_cls(vocab_size=VOCAB, hidden_size=hidden, max_position_embeddings=512, initializer_range=std,
                        tie_word_embeddings=False, eos_token_id=2, bos_token_id=None, pad_token_id=None, **kw)
    torch.manual_seed(seed)
    model = model_cls(config)
    with torch.no_grad():
        # Norm weights, the score correction and the gates are initialised to constants; random values make the
        # comparison see a wrong index or a missing (1 + w).
        for name, p in model.named_parameters():
            if "norm" in name:
                p.copy_((0.0 if kind == "qwen3_next" and "linear_attn" not in name else 1.0)
                        + 0.2 * torch.randn_like(p))
        for name, b in model.named_buffers():
            if name.endswith("e_score_correction_bias"):
                b.copy_(0.05 * torch.randn_like(b))
    folder = Path(folder)
    # A fresh directory: the expert caches are keyed by config.json alone, so caches left by other weights of the
    # same configuration would be taken for these.
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    model.to(torch.bfloat16).save_pretrained(str(folder), max_shard_size="600KB")
    train_tokenizer(folder)
    return folder
