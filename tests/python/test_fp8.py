"""FP8 checkpoints (float8 e4m3 weights with one f32 inverse scale per 128 × 128 block, "<name>.weight" beside
"<name>.weight_scale_inv"): the experts are expanded block by block to the BF16 that a conversion of the checkpoint
holds, so the caches built from an FP8 directory equal, byte for byte, the caches built from its BF16 conversion
computed here with torch. Sides that are not multiples of 128 take partial edge blocks. Unsupported forms are refused
naming the tensor."""

import json
import os

import numpy as np
import pytest
import torch
from safetensors.torch import save_file

import orvane

H, I, E, TOPK, LAYERS, BLOCK = 256, 192, 4, 2, 2, 128  # I = 192: partial blocks on the inter side
GS = 64
FINGERPRINT = slice(48, 56)  # the cache header's configuration fingerprint (a hash of config.json's text)


def fp8_quantize(w):
    """Block-scaled float8 e4m3 of an f32 matrix: (codes, inverse scales [ceil(r/128), ceil(c/128)])."""
    rows, cols = w.shape
    br, bc = -(-rows // BLOCK), -(-cols // BLOCK)
    scale = torch.empty(br, bc, dtype=torch.float32)
    codes = torch.empty(rows, cols, dtype=torch.float8_e4m3fn)
    for i in range(br):
        for j in range(bc):
            blk = w[i * BLOCK:(i + 1) * BLOCK, j * BLOCK:(j + 1) * BLOCK]
            s = blk.abs().max().clamp(min=1e-8) / 448.0
            scale[i, j] = s
            codes[i * BLOCK:(i + 1) * BLOCK, j * BLOCK:(j + 1) * BLOCK] = (blk / s).to(torch.float8_e4m3fn)
    return codes, scale


def to_bf16(codes, scale):
    """The BF16 conversion: each code decoded, times its block's scale in f32, rounded to BF16."""
    expanded = scale.repeat_interleave(BLOCK, 0).repeat_interleave(BLOCK, 1)[:codes.shape[0], :codes.shape[1]]
    return (codes.to(torch.float32) * expanded).to(torch.bfloat16)


FP8_CONFIG = {"quant_method": "fp8", "fmt": "e4m3", "weight_block_size": [BLOCK, BLOCK]}


def write_pair(root, mutate=None, fp8_config=FP8_CONFIG):
    """An FP8 checkpoint and its BF16 conversion (same config.json apart from quantization_config)."""
    gen = torch.Generator().manual_seed(3)
    fp8, bf16 = {}, {}

    def add(name, rows, cols):
        w = torch.randn(rows, cols, generator=gen) * 0.05
        codes, scale = fp8_quantize(w)
        fp8[f"{name}.weight"] = codes
        fp8[f"{name}.weight_scale_inv"] = scale
        bf16[f"{name}.weight"] = to_bf16(codes, scale)

    for layer in range(LAYERS):
        for x in range(E):
            p = f"model.layers.{layer}.mlp.experts.{x}"
            add(f"{p}.gate_proj", I, H)
            add(f"{p}.up_proj", I, H)
            add(f"{p}.down_proj", H, I)
        p = f"model.layers.{layer}.mlp.shared_experts"
        add(f"{p}.gate_proj", I, H)
        add(f"{p}.up_proj", I, H)
        add(f"{p}.down_proj", H, I)
    if mutate:
        mutate(fp8)
    config = {"hidden_size": H, "moe_intermediate_size": I, "n_routed_experts": E, "num_experts_per_tok": TOPK,
              "num_hidden_layers": LAYERS, "first_k_dense_replace": 0, "n_shared_experts": 1,
              "routed_scaling_factor": 2.5}
    dirs = []
    for name, tensors, extra in (("fp8", fp8, {"quantization_config": fp8_config} if fp8_config else {}),
                                 ("bf16", bf16, {})):
        folder = root / name
        folder.mkdir(parents=True)
        save_file(tensors, str(folder / "model.safetensors"), metadata={"format": "pt"})
        index = {"metadata": {}, "weight_map": {n: "model.safetensors" for n in sorted(tensors)}}
        (folder / "model.safetensors.index.json").write_text(json.dumps(index))
        (folder / "config.json").write_text(json.dumps({**config, **extra}))
        dirs.append(folder)
    return dirs


def load(folder, bits):
    eng = orvane.OrvaneEngine()
    eng.load(str(folder), group_size=GS, num_bits=bits)
    return eng


def cache_files(folder):
    d = folder / ".orvane_cache"
    return {p: (d / p).read_bytes() for p in sorted(os.listdir(d)) if p.endswith(".bin")}


@pytest.mark.parametrize("bits", [4, 8])
def test_fp8_caches_equal_the_caches_of_the_bf16_conversion(tmp_path, bits):
    fp8_dir, bf16_dir = write_pair(tmp_path)
    a, b = load(fp8_dir, bits), load(bf16_dir, bits)
    fa, fb = cache_files(fp8_dir), cache_files(bf16_dir)
    assert fa.keys() == fb.keys() and len(fa) >= 2  # the CPU cache and the Marlin cache
    for name in fa:
        x, y = bytearray(fa[name]), bytearray(fb[name])
        assert len(x) == len(y), name
        x[FINGERPRINT] = y[FINGERPRINT] = b"\0" * 8  # config.json differs by quantization_config only
        assert x == y, name
    # And the experts compute the same bits.
    act = np.random.default_rng(1).standard_normal(H).astype(np.float32)
    act = (act.view(np.uint32) >> 16).astype(np.uint16).tobytes()
    for layer in range(LAYERS):
        assert a.moe_forward(layer, act, [1, 3], [0.25, 0.75]) == b.moe_forward(layer, act, [1, 3], [0.25, 0.75])


def _drop_scale(t):
    del t["model.layers.1.mlp.experts.2.up_proj.weight_scale_inv"]


def _wrong_scale_shape(t):
    t["model.layers.0.mlp.experts.1.down_proj.weight_scale_inv"] = torch.ones(2, 1)


def _per_tensor_scale(t):
    t["model.layers.0.mlp.experts.0.gate_proj.weight_scale_inv"] = torch.ones(1, 1)


def _e5m2(t):
    name = "model.layers.0.mlp.experts.3.gate_proj.weight"
    t[name] = t[name].to(torch.float32).to(torch.float8_e5m2)


@pytest.mark.parametrize("mutate, message", [
    (_drop_scale, "model.layers.1.mlp.experts.2.up_proj.weight_scale_inv"),
    (_wrong_scale_shape, "FP8 block scales model.layers.0.mlp.experts.1.down_proj.weight_scale_inv are F32 [2, 1], "
                         "expected F32 [2, 2]"),
    (_per_tensor_scale, "Unsupported FP8 variant of tensor model.layers.0.mlp.experts.0.gate_proj.weight: one scale "
                        "per tensor"),
    (_e5m2, "Unsupported FP8 variant F8_E5M2 of tensor model.layers.0.mlp.experts.3.gate_proj.weight"),
])
def test_unsupported_fp8_forms_are_refused_naming_the_tensor(tmp_path, mutate, message):
    fp8_dir, _ = write_pair(tmp_path, mutate)
    with pytest.raises(RuntimeError) as info:
        load(fp8_dir, 4)
    assert message in str(info.value)
    # Nothing half-written is left behind.
    cache = fp8_dir / ".orvane_cache"
    assert not cache.exists() or not [p for p in os.listdir(cache) if p.endswith(".bin")]


@pytest.mark.parametrize("folder, fp8_config, message", [
    ("fp8", dict(FP8_CONFIG, weight_block_size=[64, 64]),
     "Unsupported FP8 variant in config.json quantization_config: fmt \"e4m3\", weight_block_size [64, 64]"),
    ("fp8", dict(FP8_CONFIG, fmt="e5m2"), "Unsupported FP8 variant in config.json quantization_config: fmt \"e5m2\""),
    # A config that declares FP8 over BF16 tensors.
    ("bf16", FP8_CONFIG, "config.json declares FP8 weights"),
])
def test_quantization_config_must_match_the_tensors(tmp_path, folder, fp8_config, message):
    fp8_dir, bf16_dir = write_pair(tmp_path, fp8_config=fp8_config)
    target = fp8_dir if folder == "fp8" else bf16_dir
    if folder == "bf16":
        config = json.loads((bf16_dir / "config.json").read_text())
        (bf16_dir / "config.json").write_text(json.dumps({**config, "quantization_config": fp8_config}))
    with pytest.raises(RuntimeError) as info:
        load(target, 4)
    assert message in str(info.value)


def test_fp8_without_quantization_config_is_read_from_its_tensors(tmp_path):
    fp8_dir, bf16_dir = write_pair(tmp_path, fp8_config=None)
    load(fp8_dir, 4), load(bf16_dir, 4)
    fa, fb = cache_files(fp8_dir), cache_files(bf16_dir)
    assert fa == fb  # identical config.json texts: identical files, fingerprint included
