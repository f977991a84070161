"""FP8 checkpoints on the host side: float8 e4m3 dense weights with one f32 inverse scale per 128 × 128 block
("<name>.weight" beside "<name>.weight_scale_inv") are expanded to the BF16 of the checkpoint's conversion and then
read as BF16. The e4m3 table is checked against torch's float8 type; a tiny DeepSeek-V3 model is converted to FP8
the way the released checkpoints are (every linear projection, not the norms, embeddings, LM head or router) and
its BF16 conversion computed with torch from the FP8 one: the host reads the conversion's values exactly, and the
`orvane` command generates the same text from both directories. Unsupported FP8 forms are refused in one line naming
the tensor."""

import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
import torch
from safetensors.torch import load_file, save_file

import host_models
from orvane_host import HostError, Model
from orvane_host.checkpoint import E4M3, Checkpoint

BLOCK = 128
FP8_CONFIG = {"quant_method": "fp8", "fmt": "e4m3", "activation_scheme": "dynamic", "weight_block_size": [BLOCK, BLOCK]}
# What the released FP8 checkpoints quantize: the linear projections of attention, the dense MLPs, the routed and
# the shared experts. Not the norms (kv_a_layernorm, q_a_layernorm), the router (mlp.gate.weight), the embeddings
# or the LM head.
QUANTIZED = re.compile(r"^model\.layers\.\d+\.(self_attn\.(q_a|q_b|q|kv_a|kv_b|o)_proj(_with_mqa)?"
                       r"|mlp\.(experts\.\d+\.|shared_experts\.)?(gate|up|down)_proj)\.weight$")


def test_the_e4m3_table_equals_torchs_float8():
    want = torch.arange(256, dtype=torch.uint8).view(torch.float8_e4m3fn).to(torch.float32).numpy()
    assert E4M3.dtype == np.float32 and E4M3.shape == (256,)
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(E4M3), nan) and nan.sum() == 2  # 0x7F and 0xFF
    # Bit for bit (the signed zero included).
    assert np.array_equal(E4M3[~nan].view(np.uint32), want[~nan].view(np.uint32))


def fp8_quantize(w):
    """Block-scaled float8 e4m3 of an f32 matrix: (codes, inverse scales [ceil(r/128), ceil(c/128)])."""
    rows, cols = w.shape
    br, bc = -(-rows // BLOCK), -(-cols // BLOCK)
    padded = torch.zeros(br * BLOCK, bc * BLOCK)
    padded[:rows, :cols] = w
    blocks = padded.view(br, BLOCK, bc, BLOCK)
    scale = (blocks.abs().amax(dim=(1, 3)).clamp(min=1e-8) / 448.0).float()
    codes = (blocks / scale[:, None, :, None]).view(br * BLOCK, bc * BLOCK)[:rows, :cols]
    return codes.contiguous().to(torch.float8_e4m3fn), scale


def to_bf16(codes, scale):
    """The BF16 conversion: each code decoded, times its block's scale in f32, rounded to BF16."""
    expanded = scale.repeat_interleave(BLOCK, 0).repeat_interleave(BLOCK, 1)[:codes.shape[0], :codes.shape[1]]
    return (codes.to(torch.float32) * expanded).to(torch.bfloat16)


def read_all(folder):
    index = json.loads((folder / "model.safetensors.index.json").read_text())["weight_map"]
    tensors = {}
    for shard in sorted(set(index.values())):
        tensors.update(load_file(str(folder / shard)))
    return tensors


def write_dir(src, dst, tensors, quantization=None):
    dst.mkdir(parents=True)
    save_file(tensors, str(dst / "model.safetensors"), metadata={"format": "pt"})
    index = {"metadata": {}, "weight_map": {n: "model.safetensors" for n in sorted(tensors)}}
    (dst / "model.safetensors.index.json").write_text(json.dumps(index))
    cfg = json.loads((src / "config.json").read_text())
    if quantization is not None:
        cfg["quantization_config"] = quantization
    (dst / "config.json").write_text(json.dumps(cfg))
    for f in ("tokenizer.json", "tokenizer_config.json", "generation_config.json"):
        if (src / f).is_file():
            shutil.copy(src / f, dst / f)
    return dst


@pytest.fixture(scope="module")
def fp8_model(tmp_path_factory):
    """(BF16 source directory, FP8 tensors): a tiny DeepSeek-V3 model with its projections in FP8."""
    base = tmp_path_factory.mktemp("host_fp8")
    src = host_models.build("deepseek_v3", base / "src", seed=5)
    fp8 = {}
    for name, t in read_all(src).items():
        if QUANTIZED.match(name):
            assert t.dim() == 2, name
            fp8[name], fp8[name + "_scale_inv"] = fp8_quantize(t.float())
        else:
            fp8[name] = t
    return src, fp8


def orvane(*args):
    env = dict(os.environ)
    env.pop("SPDLOG_LEVEL", None)
    return subprocess.run([sys.executable, "-m", "orvane_host", *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=env)


def test_fp8_weights_read_as_their_bf16_conversion_and_generate_the_same_text(fp8_model, tmp_path):
    src, fp8 = fp8_model
    quantized = sorted(n for n in fp8 if n.endswith("_scale_inv"))
    weights = [n[:-len("_scale_inv")] for n in quantized]
    # The conversion covers every kind of projection, some with partial edge blocks on either side.
    for part in ("q_a_proj", "q_b_proj", "kv_a_proj_with_mqa", "kv_b_proj", "o_proj", "mlp.down_proj",
                 "shared_experts.up_proj", "experts.7.gate_proj"):
        assert any(part in n for n in weights), part
    shapes = [tuple(fp8[n].shape) for n in weights]
    assert any(r % BLOCK for r, _ in shapes) and any(c % BLOCK for _, c in shapes)
    assert not any(n.startswith("lm_head") or "embed" in n or "norm" in n or n.endswith("mlp.gate.weight")
                   for n in weights)
    bf16 = {n: (to_bf16(t, fp8[n + "_scale_inv"]) if n + "_scale_inv" in fp8 else t)
            for n, t in fp8.items() if not n.endswith("_scale_inv")}
    fp8_dir = write_dir(src, tmp_path / "fp8", fp8, FP8_CONFIG)
    bf16_dir = write_dir(src, tmp_path / "bf16", bf16)

    # The host's reading of every FP8 matrix is the torch conversion, bit for bit.
    ckpt = Checkpoint(fp8_dir)
    for name in weights:
        got = ckpt.tensor(name, tuple(fp8[name].shape))
        want = bf16[name].float().numpy()
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32)), name

    outputs = []
    for folder in (fp8_dir, bf16_dir):
        r = orvane("generate", folder, "--prompt", "hello experts", "--max-tokens", 12, "--temperature", 0,
                   "--bits", 8, "--context", 64, "--threads", 2, "--no-chat-template")
        assert r.returncode == 0, r.stderr
        outputs.append(r.stdout)
    assert outputs[0] == outputs[1] and outputs[0].strip()


def _e5m2(t, name):
    t[name] = t[name].to(torch.float32).to(torch.float8_e5m2)


def _per_tensor(t, name):
    t[name + "_scale_inv"] = torch.ones(1, 1)


def _scalar_scale(t, name):
    t[name + "_scale_inv"] = torch.tensor(1.0)


def _drop_scale(t, name):
    del t[name + "_scale_inv"]


def _wrong_shape(t, name):
    t[name + "_scale_inv"] = torch.ones(1, 2)


def _f16_scale(t, name):
    t[name + "_scale_inv"] = t[name + "_scale_inv"].half()


def _config(block):
    return {**FP8_CONFIG, "weight_block_size": block}


@pytest.mark.parametrize("tensor, mutate, quantization, message", [
    ("model.layers.0.mlp.down_proj.weight", _e5m2, FP8_CONFIG,
     r"^Unsupported FP8 variant F8_E5M2 of tensor model\.layers\.0\.mlp\.down_proj\.weight "),
    ("model.layers.1.self_attn.kv_b_proj.weight", _per_tensor, FP8_CONFIG,
     r"^Unsupported FP8 variant of tensor model\.layers\.1\.self_attn\.kv_b_proj\.weight: one scale per tensor"),
    ("model.layers.2.self_attn.o_proj.weight", _scalar_scale, FP8_CONFIG,
     r"^Unsupported FP8 variant of tensor model\.layers\.2\.self_attn\.o_proj\.weight: one scale per tensor"),
    ("model.layers.0.self_attn.q_b_proj.weight", _drop_scale, FP8_CONFIG,
     r"^FP8 tensor model\.layers\.0\.self_attn\.q_b_proj\.weight without its block scales "
     r"model\.layers\.0\.self_attn\.q_b_proj\.weight_scale_inv$"),
    # q_b_proj is 192 × 128: two blocks of rows (the second partial), one of columns.
    ("model.layers.2.self_attn.q_b_proj.weight", _wrong_shape, FP8_CONFIG,
     r"^FP8 block scales model\.layers\.2\.self_attn\.q_b_proj\.weight_scale_inv are F32 \[1, 2\], expected F32 "
     r"\[2, 1\] for model\.layers\.2\.self_attn\.q_b_proj\.weight \[192, 128\]"),
    ("model.layers.1.mlp.shared_experts.down_proj.weight", _f16_scale, FP8_CONFIG,
     r"^FP8 block scales model\.layers\.1\.mlp\.shared_experts\.down_proj\.weight_scale_inv are F16 \[2, 1\], "
     r"expected F32 \[2, 1\]"),
    # The routed experts are read by the engine's loader, which names the tensor in its own words.
    ("model.layers.1.mlp.experts.0.gate_proj.weight", _e5m2, FP8_CONFIG,
     r"Unsupported FP8 variant F8_E5M2 of tensor model\.layers\.1\.mlp\.experts\.0\.gate_proj\.weight"),
    ("model.layers.2.mlp.experts.6.up_proj.weight", _drop_scale, FP8_CONFIG,
     r"^loading the experts failed: .*model\.layers\.2\.mlp\.experts\.6\.up_proj\.weight_scale_inv"),
    (None, None, _config([64, 64]),
     r"^unsupported checkpoint: FP8 weights in blocks of \[64, 64\] \(weight_block_size\)"),
    (None, None, {"quant_method": "gptq", "bits": 4},
     r"^unsupported checkpoint: quantized weights \(quantization_config 'gptq'\)"),
])
def test_unsupported_fp8_forms_are_refused_in_one_line_naming_the_tensor(fp8_model, tmp_path, tensor, mutate,
                                                                          quantization, message):
    src, fp8 = fp8_model
    tensors = dict(fp8)
    if mutate:
        mutate(tensors, tensor)
    folder = write_dir(src, tmp_path / "m", tensors, quantization)
    with pytest.raises(HostError, match=message) as info:
        Model(folder, dense_bits=8, expert_bits=8, context=8, progress=None)
    assert "\n" not in str(info.value)
