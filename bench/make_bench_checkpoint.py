"""A synthetic BF16 MoE checkpoint for the cache benchmarks, written with the safetensors library.

Usage: python make_bench_checkpoint.py OUTDIR [GB] [--fp8]

Writes OUTDIR/config.json, OUTDIR/model.safetensors.index.json and one shard per layer: a dense layer 0,
then MoE layers of routed experts [I, H] (gate, up) and [H, I] (down) plus one shared expert, with about GB
gigabytes (default 3.5) of BF16 expert weights in all. The folder is written under a temporary name and
renamed when complete, so an interrupted run never leaves a partial checkpoint behind.

With --fp8 the expert weights are written as released FP8 checkpoints hold them: float8 e4m3 with one f32 inverse
scale per 128 × 128 block ("<name>.weight_scale_inv"), and config.json carries the matching quantization_config.
"""

import json
import shutil
import sys
from pathlib import Path

import torch
from safetensors.torch import save_file

H, I, E, S = 2048, 768, 32, 1


BLOCK = 128


def fp8_blocks(w: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """float8 e4m3 codes and inverse block scales of a matrix whose sides are multiples of 128."""
    rows, cols = w.shape
    blocks = w.reshape(rows // BLOCK, BLOCK, cols // BLOCK, BLOCK)
    scale = blocks.abs().amax(dim=(1, 3)).clamp(min=1e-8) / 448.0
    codes = (blocks / scale[:, None, :, None]).reshape(rows, cols).to(torch.float8_e4m3fn)
    return codes, scale.float()


def main(out: Path, gb: float, fp8: bool = False) -> None:
    per_layer = (E + S) * 3 * H * I * 2
    layers = max(2, round(gb * 1e9 / per_layer))
    tmp = out.with_name(out.name + ".partial")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    config = {"hidden_size": H, "moe_intermediate_size": I, "n_routed_experts": E, "num_experts_per_tok": 4,
              "num_hidden_layers": layers + 1, "first_k_dense_replace": 1, "n_shared_experts": S}
    if fp8:
        config["quantization_config"] = {"quant_method": "fp8", "fmt": "e4m3", "weight_block_size": [BLOCK, BLOCK]}
    (tmp / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    gen = torch.Generator().manual_seed(7)
    weight_map = {}
    total = layers + 1
    for layer in range(total):
        shard = f"model-{layer + 1:05d}-of-{total:05d}.safetensors"
        tensors = {}
        if layer == 0:
            for p, shape in (("gate_proj", (4 * I, H)), ("up_proj", (4 * I, H)), ("down_proj", (H, 4 * I))):
                tensors[f"model.layers.0.mlp.{p}.weight"] = (torch.randn(*shape, generator=gen) * 0.02).bfloat16()
        else:
            prefixes = [f"model.layers.{layer}.mlp.experts.{e}" for e in range(E)]
            prefixes.append(f"model.layers.{layer}.mlp.shared_experts")
            for prefix in prefixes:
                inter = I * S if prefix.endswith("shared_experts") else I
                for p, shape in (("gate_proj", (inter, H)), ("up_proj", (inter, H)), ("down_proj", (H, inter))):
                    w = torch.randn(*shape, generator=gen) * 0.02
                    if fp8:
                        codes, scale = fp8_blocks(w)
                        tensors[f"{prefix}.{p}.weight"] = codes
                        tensors[f"{prefix}.{p}.weight_scale_inv"] = scale
                    else:
                        tensors[f"{prefix}.{p}.weight"] = w.bfloat16()
        save_file(tensors, str(tmp / shard), metadata={"format": "pt"})
        weight_map.update({name: shard for name in tensors})
        print(f"  wrote {shard}", flush=True)
    index = {"metadata": {"total_size": 0}, "weight_map": dict(sorted(weight_map.items()))}
    (tmp / "model.safetensors.index.json").write_text(json.dumps(index) + "\n")
    shutil.rmtree(out, ignore_errors=True)
    tmp.rename(out)


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--fp8"]
    if len(args) not in (1, 2):
        sys.exit("usage: make_bench_checkpoint.py OUTDIR [GB] [--fp8]")
    main(Path(args[0]), float(args[1]) if len(args) == 2 else 3.5, "--fp8" in sys.argv[1:])
