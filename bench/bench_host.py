"""The host on a DeepSeek-V3 shape with the real widths: `orvane generate` tokens/s against the bound (weight
bytes per token over the all-thread read bandwidth), and the load time without and with the expert caches.

The model keeps every width of DeepSeek-V3 (hidden 7168, 128 heads of latent attention with q_lora_rank 1536 and
kv_lora_rank 512, a dense MLP of 18432, experts of 2048, one shared expert, YaRN) and trims what only multiplies
memory: 3 layers (one dense, two MoE), 16 routed experts per layer (top-8, as in the real model) instead of 256,
a vocabulary of 32768 instead of 129280 (the f32 embedding table alone would take 3.7 GB). Routing is ungrouped
(n_group 1): the decode graph chooses among all experts. The checkpoint (random BF16 weights, about 5.5 GB) is
written once to ~/.cache/orvane/bench-host-dsv3; the process stays under about 5 GB of memory.

Every speed round is bracketed by two bandwidth probes and its ratio taken against the larger; the median of
the rounds is reported with the probes' range, since a shared memory bus swings from one second to the next."""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
os.environ.setdefault("SPDLOG_LEVEL", "warn,orvane::syscheck=error")

H, VOCAB, LAYERS, DENSE, EXPERTS, TOPK = 7168, 32768, 3, 1, 16, 8
HEADS, Q_LORA, KV_LORA, NOPE, ROPE, V_HEAD = 128, 1536, 512, 128, 64, 128
INTER, MOE_INTER = 18432, 2048
CONFIG = {
    "architectures": ["DeepseekV3ForCausalLM"], "model_type": "deepseek_v3", "hidden_size": H, "vocab_size": VOCAB,
    "num_hidden_layers": LAYERS, "first_k_dense_replace": DENSE, "intermediate_size": INTER,
    "moe_intermediate_size": MOE_INTER, "n_routed_experts": EXPERTS, "num_experts_per_tok": TOPK,
    "n_shared_experts": 1, "routed_scaling_factor": 2.5, "n_group": 1, "topk_group": 1, "topk_method": "noaux_tc",
    "scoring_func": "sigmoid", "norm_topk_prob": True, "num_attention_heads": HEADS, "num_key_value_heads": HEADS,
    "q_lora_rank": Q_LORA, "kv_lora_rank": KV_LORA, "qk_nope_head_dim": NOPE, "qk_rope_head_dim": ROPE,
    "v_head_dim": V_HEAD, "hidden_act": "silu", "rms_norm_eps": 1e-6, "max_position_embeddings": 163840,
    "rope_theta": 10000, "rope_scaling": {"type": "yarn", "factor": 40, "original_max_position_embeddings": 4096,
                                          "beta_fast": 32, "beta_slow": 1, "mscale": 1.0, "mscale_all_dim": 1.0},
    "tie_word_embeddings": False, "bos_token_id": 0, "eos_token_id": 1, "attention_bias": False,
}


def write_checkpoint(folder: Path):
    import torch
    from safetensors.torch import save_file

    import host_models

    tmp = folder.with_name(folder.name + ".partial")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    gen = torch.Generator().manual_seed(7)
    weight_map = {}

    def rnd(*shape):
        return (torch.randn(*shape, generator=gen) * shape[-1] ** -0.5).to(torch.bfloat16)

    def ones(n):
        return torch.ones(n, dtype=torch.bfloat16)

    shards = [{"model.embed_tokens.weight": rnd(VOCAB, H), "lm_head.weight": rnd(VOCAB, H),
               "model.norm.weight": ones(H)}]
    for layer in range(LAYERS):
        p = f"model.layers.{layer}"
        t = {f"{p}.input_layernorm.weight": ones(H), f"{p}.post_attention_layernorm.weight": ones(H),
             f"{p}.self_attn.q_a_proj.weight": rnd(Q_LORA, H), f"{p}.self_attn.q_a_layernorm.weight": ones(Q_LORA),
             f"{p}.self_attn.q_b_proj.weight": rnd(HEADS * (NOPE + ROPE), Q_LORA),
             f"{p}.self_attn.kv_a_proj_with_mqa.weight": rnd(KV_LORA + ROPE, H),
             f"{p}.self_attn.kv_a_layernorm.weight": ones(KV_LORA),
             f"{p}.self_attn.kv_b_proj.weight": rnd(HEADS * (NOPE + V_HEAD), KV_LORA),
             f"{p}.self_attn.o_proj.weight": rnd(H, HEADS * V_HEAD)}
        if layer < DENSE:
            t.update({f"{p}.mlp.gate_proj.weight": rnd(INTER, H), f"{p}.mlp.up_proj.weight": rnd(INTER, H),
                      f"{p}.mlp.down_proj.weight": rnd(H, INTER)})
        else:
            t[f"{p}.mlp.gate.weight"] = rnd(EXPERTS, H).float() * 8
            t[f"{p}.mlp.gate.e_score_correction_bias"] = torch.zeros(EXPERTS)
            for e in [f"experts.{i}" for i in range(EXPERTS)] + ["shared_experts"]:
                t.update({f"{p}.mlp.{e}.gate_proj.weight": rnd(MOE_INTER, H),
                          f"{p}.mlp.{e}.up_proj.weight": rnd(MOE_INTER, H),
                          f"{p}.mlp.{e}.down_proj.weight": rnd(H, MOE_INTER)})
        shards.append(t)
    for i, tensors in enumerate(shards):
        name = f"model-{i + 1:05d}-of-{len(shards):05d}.safetensors"
        save_file(tensors, str(tmp / name), metadata={"format": "pt"})
        weight_map.update({n: name for n in tensors})
        print(f"  shard {i + 1}/{len(shards)} written", file=sys.stderr, flush=True)
    (tmp / "model.safetensors.index.json").write_text(json.dumps({"metadata": {}, "weight_map": weight_map}))
    (tmp / "config.json").write_text(json.dumps(CONFIG, indent=1))
    host_models.train_tokenizer(tmp)
    shutil.rmtree(folder, ignore_errors=True)
    tmp.rename(folder)


def cli_run(folder, bits, tokens):
    """One `orvane generate` in a fresh process: (load seconds, experts seconds, tok/s, bound tok/s, stderr)."""
    cmd = [sys.executable, "-m", "orvane_host", "generate", str(folder), "--prompt", "the quick brown fox",
           "--max-tokens", str(tokens), "--temperature", "0", "--no-chat-template", "--context", "512"]
    if bits:
        cmd += ["--bits", str(bits)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode:
        raise SystemExit(f"orvane generate failed: {r.stderr.strip()}")
    load = float(re.search(r"model loaded in ([\d.]+) s", r.stderr).group(1))
    experts = float(re.search(r"experts loaded in ([\d.]+) s", r.stderr).group(1))
    m = re.search(r"([\d.]+) tok/s; bound ([\d.]+) tok/s", r.stderr)
    return load, experts, float(m.group(1)), float(m.group(2)), r.stderr


def rounds(folder, bits, tokens, count):
    """In one process: `count` rounds of `tokens` greedy tokens, each between two bandwidth probes."""
    from orvane_host import Model
    from orvane_host.bandwidth import read_bandwidth

    dense, experts = (bits, bits) if bits else (8, 4)
    model = Model(folder, dense_bits=dense, expert_bits=experts, context=512, progress=None)
    per_token = model.weight_bytes_per_token()
    model.generate([3, 4, 5], 4, 0.0)  # warm-up
    ratios, rates, probes = [], [], []
    for _ in range(count):
        before, threads = read_bandwidth()
        t0 = time.perf_counter()
        out = model.generate([3, 4, 5], tokens, 0.0)
        dt = time.perf_counter() - t0
        after, _ = read_bandwidth()
        rate = len(out) / dt
        ratios.append(rate / (max(before, after) * 1e9 / per_token))
        rates.append(rate)
        probes += [before, after]
    return per_token, statistics.median(rates), statistics.median(ratios), min(probes), max(probes), threads


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", type=Path, default=Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
                    / "orvane" / "bench-host-dsv3")
    ap.add_argument("--tokens", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if not (args.dir / "config.json").is_file():
        print(f"writing the checkpoint to {args.dir} ...", file=sys.stderr, flush=True)
        t0 = time.perf_counter()
        write_checkpoint(args.dir)
        print(f"checkpoint written in {time.perf_counter() - t0:.0f} s", file=sys.stderr)
    size = sum(f.stat().st_size for f in args.dir.glob("*.safetensors")) / 1e9
    print(f"DeepSeek-V3 widths, {LAYERS} layers ({DENSE} dense), {EXPERTS} experts top-{TOPK}, vocab {VOCAB}: "
          f"{size:.1f} GB of BF16 weights")

    shutil.rmtree(args.dir / ".orvane_cache", ignore_errors=True)
    cold = cli_run(args.dir, None, args.tokens)
    warm = cli_run(args.dir, None, args.tokens)
    print(f"load without caches: {cold[0]:.1f} s (experts {cold[1]:.1f} s, building the INT4 CPU and Marlin caches)")
    print(f"load with caches:    {warm[0]:.1f} s (experts {warm[1]:.1f} s)")
    print(f"orvane generate: {warm[2]:.2f} tok/s, bound {warm[3]:.2f} tok/s ({100 * warm[2] / warm[3]:.0f}%)")
    for bits in (None, 4):
        per_token, rate, ratio, lo, hi, threads = rounds(args.dir, bits, args.tokens, args.rounds)
        label = "INT8 dense + INT4 experts" if bits is None else "INT4 dense + INT4 experts"
        print(f"{label}: {per_token / 1e9:.2f} GB of weights per token, median {rate:.2f} tok/s over "
              f"{args.rounds} rounds of {args.tokens} tokens = {100 * ratio:.0f}% of the bound "
              f"(read bandwidth {lo:.1f}–{hi:.1f} GB/s, {threads} threads)")


if __name__ == "__main__":
    main()
