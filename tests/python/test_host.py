"""The reference host (orvane_host) end to end against transformers: tiny random models of every supported
architecture are written by transformers itself (host_models), loaded by the host through the module's public
surface, and compared with transformers' own forward on the same weights (host_reference: the weights the engine
quantizes replaced by their dequantized values, the routed experts' input rounded to BF16). Then the refusals
(missing tensors, wrong shapes, unsupported architectures and features), and the `orvane` command through a
subprocess."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import host_models
import host_reference
from orvane_host import HostError, Model
from orvane_host.text import Text

KINDS = list(host_models.CONFIGS)
PROMPT = [5, 17, 33, 2, 100, 250, 7, 90, 41]
CONTEXT = 64

# Tolerance of the logits, relative to the step's largest logit. With the weights equal on both sides, what remains
# is the engine's arithmetic: every product quantizes its input to INT16 (an error up to 2^-16 of each group's
# largest value, relatively far more for the group's small entries), the norms, SiLU and gates use the fast
# single-precision exponential, and everything accumulates in f32 against transformers' float64, through two to
# four layers. Measured: 1e-4 to 1.5e-3 for the attention-only kinds, up to 3.6e-3 with Gated DeltaNet; 1e-2
# leaves room for that and is still an order below what a wrong index, norm or scale produces.
RTOL = 1e-2


@pytest.fixture(scope="session")
def model_dirs(tmp_path_factory):
    base = tmp_path_factory.mktemp("host_models")
    return {kind: host_models.build(kind, base / kind) for kind in KINDS}


_loaded = {}


def loaded(model_dirs, kind, bits=8):
    """The host's model of `kind` with dense weights and experts of `bits`, loaded once per session."""
    key = (kind, bits)
    if key not in _loaded:
        _loaded[key] = Model(model_dirs[kind], dense_bits=bits, expert_bits=bits, context=CONTEXT, progress=None)
    return _loaded[key]


def reference_of(model_dirs, kind, model, bits):
    return host_reference.reference(model_dirs[kind], model.group_size, bits, model.engine.group_size(), bits)


@pytest.mark.parametrize("kind, bits", [(k, 8) for k in KINDS] + [("qwen3_moe", 4), ("deepseek_v3", 4)])
def test_every_decode_step_matches_the_transformers_forward(model_dirs, kind, bits):
    model = loaded(model_dirs, kind, bits)
    model.reset()
    got = np.stack([model.step(t) for t in PROMPT])
    want = host_reference.logits(reference_of(model_dirs, kind, model, bits), PROMPT)
    for position, (g, w) in enumerate(zip(got, want)):
        scale = np.abs(w).max()
        err = np.abs(g - w).max() / scale
        assert err < RTOL, f"{kind} INT{bits}, position {position}: error {err:.2e} of the largest logit {scale:.2f}"


@pytest.mark.parametrize("kind", KINDS)
def test_greedy_generation_gives_the_tokens_of_transformers(model_dirs, kind):
    model = loaded(model_dirs, kind)
    streamed = []
    ids = model.generate(PROMPT[:5], 20, temperature=0.0, on_text=lambda t, text, reason: streamed.append((t, reason)))
    reference = reference_of(model_dirs, kind, model, 8)
    want = host_reference.greedy(reference, PROMPT[:5], 20)
    # Routing is discrete: where two experts are nearly tied in the reference, the engine's rounding may choose the
    # other one. The fixtures' seeds have no such tie that flips; the margin is reported to tell the two apart.
    margin = host_reference.routing_margins(reference, PROMPT[:5] + want).min()
    assert ids == want, f"smallest routing margin of the reference: {margin:.1e}"
    assert [t for t, _ in streamed] == ids and streamed[-1][1] == "length"
    assert model.position == 4 + 20
    # A second request starts from a fresh state: the same prompt gives the same tokens (recurrent states reset).
    assert model.generate(PROMPT[:5], 20, temperature=0.0) == ids


def test_generation_stops_at_a_stop_id_and_refuses_what_does_not_fit(model_dirs):
    model = loaded(model_dirs, "qwen3_moe")
    ids = model.generate(PROMPT[:3], 12, temperature=0.0)
    stop = ids[5]
    assert model.generate(PROMPT[:3], 12, temperature=0.0, stop_ids=[stop]) == ids[:ids.index(stop) + 1]
    with pytest.raises(HostError, match=f"^the prompt of 3 tokens and {CONTEXT} new tokens exceed the context of "
                                        f"{CONTEXT} positions$"):
        model.generate(PROMPT[:3], CONTEXT, temperature=0.0)
    with pytest.raises(HostError, match="^token id 320 outside the vocabulary of 320$"):
        model.generate([1, 320], 4)


# --- refusals --------------------------------------------------------------------------------------------------

def variant(src: Path, dst: Path, config=None, drop=(), add=()):
    """A copy of a model directory (shards linked, not copied) with config.json updated by `config` and the index
    without the tensors `drop` (and naming the extra tensors `add`)."""
    dst.mkdir(parents=True)
    for f in src.iterdir():
        if f.suffix == ".safetensors":
            os.symlink(f, dst / f.name)
        elif f.is_file():
            shutil.copy(f, dst / f.name)
    cfg = json.loads((dst / "config.json").read_text())
    cfg.update(config or {})
    (dst / "config.json").write_text(json.dumps(cfg))
    index = json.loads((dst / "model.safetensors.index.json").read_text())
    for name in drop:
        del index["weight_map"][name]
    for name in add:
        index["weight_map"][name] = next(iter(index["weight_map"].values()))
    (dst / "model.safetensors.index.json").write_text(json.dumps(index))
    return dst


@pytest.mark.parametrize("kind, change, message", [
    ("qwen3_moe", dict(drop=["model.layers.1.self_attn.q_proj.weight"]),
     r"^missing tensor model\.layers\.1\.self_attn\.q_proj\.weight in "),
    ("deepseek_v3", dict(drop=["model.layers.2.mlp.gate.e_score_correction_bias"]),
     r"^missing tensor model\.layers\.2\.mlp\.gate\.e_score_correction_bias in "),
    ("qwen3_next", dict(drop=["model.layers.0.linear_attn.A_log"]), r"^missing tensor model\.layers\.0\.linear_attn\.A_log"),
    # An expert tensor is read by the engine's loader; its error is passed on as one line.
    ("qwen3_moe", dict(drop=["model.layers.1.mlp.experts.5.up_proj.weight"]),
     r"^loading the experts failed: .*model\.layers\.1\.mlp\.experts\.5\.up_proj\.weight"),
    ("qwen3_moe", dict(config={"num_attention_heads": 8}),
     r"^tensor model\.layers\.0\.self_attn\.q_proj\.weight has shape 256×256, expected 512×256$"),
    ("qwen3_moe", dict(config={"model_type": "llama"}),
     r"^unsupported model_type 'llama' \(supported: deepseek_v2, deepseek_v3, qwen3_moe, qwen3_next\)$"),
    ("qwen3_moe", dict(config={"use_sliding_window": True, "sliding_window": 16}),
     r"^unsupported feature: sliding-window attention$"),
    ("qwen3_moe", dict(add=["model.layers.0.self_attn.sinks"]), r"^unsupported feature: attention sinks$"),
    ("qwen3_moe", dict(config={"attention_bias": True}), r"^unsupported feature: attention biases"),
    ("deepseek_v3", dict(config={"quantization_config": {"quant_method": "awq", "bits": 4}}),
     r"^unsupported checkpoint: quantized weights \(quantization_config 'awq'\)"),
    ("deepseek_v3", dict(config={"n_group": 4, "topk_group": 2}),
     r"^unsupported feature: group-limited expert routing \(n_group 4, topk_group 2\)"),
    ("qwen3_moe", dict(config={"rope_parameters": {"rope_type": "dynamic", "rope_theta": 1e4, "factor": 2.0}}),
     r"^unsupported RoPE type 'dynamic' \(supported: default, yarn\)$"),
])
def test_refusals_name_what_is_missing_or_unsupported(model_dirs, tmp_path, kind, change, message):
    folder = variant(model_dirs[kind], tmp_path / "m", **change)
    with pytest.raises(HostError, match=message) as info:
        Model(folder, dense_bits=8, expert_bits=8, context=8, progress=None)
    assert "\n" not in str(info.value)


def test_a_single_shard_checkpoint_gets_its_index(model_dirs, tmp_path):
    """save_pretrained writes small models as one model.safetensors without an index; the expert loader needs the
    index, so the host writes it, and the model runs as the sharded one does."""
    from safetensors.torch import load_file, save_file

    src = model_dirs["deepseek_v2"]
    index = json.loads((src / "model.safetensors.index.json").read_text())["weight_map"]
    tensors = {}
    for shard in sorted(set(index.values())):
        tensors.update(load_file(str(src / shard)))
    dst = tmp_path / "single"
    dst.mkdir()
    save_file(tensors, str(dst / "model.safetensors"))
    for f in ("config.json", "tokenizer.json", "tokenizer_config.json"):
        shutil.copy(src / f, dst / f)
    model = Model(dst, dense_bits=8, expert_bits=8, context=CONTEXT, progress=None)
    assert (dst / "model.safetensors.index.json").is_file()
    assert model.generate(PROMPT[:4], 8, 0.0) == loaded(model_dirs, "deepseek_v2").generate(PROMPT[:4], 8, 0.0)


# --- the command line ------------------------------------------------------------------------------------------

def orvane(*args, timeout=300):
    env = dict(os.environ)
    env.pop("SPDLOG_LEVEL", None)
    return subprocess.run([sys.executable, "-m", "orvane_host", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_generate_streams_only_the_text_to_stdout(model_dirs):
    folder = model_dirs["deepseek_v3"]
    r = orvane("generate", folder, "--prompt", "hello experts", "--max-tokens", 16, "--temperature", 0,
               "--bits", 8, "--context", CONTEXT, "--threads", 2)
    assert r.returncode == 0, r.stderr
    # The same request in process: the chat template applied, greedy, stopping at the model's stop ids.
    text = Text(folder)
    prompt = text.encode("hello experts", chat=True)
    assert prompt[0] == text.tokenizer.token_to_id("<|im_start|>")
    assert text.tokenizer.decode(prompt, skip_special_tokens=False) == \
        "<|im_start|>user\nhello experts<|im_end|>\n<|im_start|>assistant\n"
    ids = loaded(model_dirs, "deepseek_v3").generate(prompt, 16, 0.0, stop_ids=text.stop_ids(
        json.loads((folder / "config.json").read_text())))
    assert r.stdout == text.tokenizer.decode(ids)
    assert "tok/s" in r.stderr and "of the bound" in r.stderr and "GB/s read" in r.stderr
    assert "prompt: " in r.stderr


def test_generate_with_the_default_widths_and_no_chat_template(model_dirs):
    r = orvane("generate", model_dirs["qwen3_next"], "--prompt", "the quick brown fox", "--max-tokens", 8,
               "--no-chat-template", "--top-k", 5, "--context", CONTEXT, "--timing")
    assert r.returncode == 0, r.stderr
    assert "experts: 4 MoE layers × 8 experts, INT4, building the caches (first use)" in r.stderr
    # The build's progress, not the module's log records.
    assert "  built the CPU INT4 cache: " in r.stderr and "[orvane::weights]" not in r.stderr
    assert "matrices INT8" in r.stderr
    assert "tokens; generating up to 8 tokens" in r.stderr and "chat template" not in r.stderr


@pytest.mark.parametrize("args, status, message", [
    (["generate", "/nonexistent/model", "--prompt", "x"], 1, "orvane: error: model directory not found: "),
    (["generate", "{qwen3_moe}", "--prompt", "x", "--context", "100000000000"], 1, "orvane: error: a context of "),
    (["generate", "{qwen3_moe}", "--prompt", "x", "--bits", "5"], 2, "orvane: error: argument --bits: invalid choice"),
    (["generate", "{qwen3_moe}", "--prompt", "x", "--max-tokens", "-3"], 2, "orvane: error: argument --max-tokens"),
    (["generate", "{llama}", "--prompt", "x"], 1, "orvane: error: unsupported model_type 'llama'"),
    (["generate", "{qwen3_moe}", "--prompt", "x", "--gguf", "/nonexistent.gguf"], 1,
     "orvane: error: GGUF file not found: /nonexistent.gguf"),
    (["bench", "/nonexistent/config.json"], 1, "orvane: error: config file not found"),
    (["bench", "{bad_config}"], 1, "orvane: error: {bad_config}: vocab_size must be a positive integer, got None"),
    (["frobnicate"], 2, "orvane: error: argument command: invalid choice"),
])
def test_command_line_errors_are_one_line(model_dirs, tmp_path, args, status, message):
    llama = variant(model_dirs["qwen3_moe"], tmp_path / "llama", config={"model_type": "llama"})
    bad_config = tmp_path / "bad.json"
    bad_config.write_text(json.dumps({"hidden_size": 256, "num_hidden_layers": 2}))
    names = dict(llama=llama, bad_config=bad_config, **model_dirs)
    args = [a.format(**names) for a in args]
    message = message.format(**names)
    r = orvane(*args)
    assert r.returncode == status
    assert r.stdout == ""
    assert r.stderr.startswith(message) and r.stderr.count("\n") == 1, r.stderr


def test_check_and_bench(tmp_path):
    r = orvane("check")
    assert r.returncode == 0, r.stderr
    assert "Read bandwidth: " in r.stdout and "GB/s" in r.stdout
    config = dict(host_models.CONFIGS["deepseek_v3"], model_type="deepseek_v3", hidden_size=256, vocab_size=320,
                  max_position_embeddings=512)
    (tmp_path / "config.json").write_text(json.dumps(config))
    r = orvane("bench", tmp_path / "config.json", "--steps", 3, "--warmup", 1, "--threads", 2)
    assert r.returncode == 0, r.stderr
    assert "tok/s" in r.stderr and "read bandwidth" in r.stderr


def test_generate_takes_the_experts_from_a_gguf_file(model_dirs, tmp_path):
    """--gguf: the experts come from a GGUF file (Q8_0, written by the gguf library from the checkpoint's own
    experts), the rest from the safetensors shards; greedy decoding gives the text of the INT8 safetensors experts."""
    import gguf
    import torch
    from safetensors.torch import load_file

    folder = variant(model_dirs["qwen3_moe"], tmp_path / "m")
    index = json.loads((folder / "model.safetensors.index.json").read_text())["weight_map"]
    w = gguf.GGUFWriter(str(tmp_path / "experts.gguf"), arch="qwen3moe")
    tensors = {}
    for shard in sorted(set(index.values())):
        tensors.update(load_file(str(folder / shard)))
    for layer in range(host_models.CONFIGS["qwen3_moe"]["num_hidden_layers"]):
        for k in ("gate", "up", "down"):
            x = torch.stack([tensors[f"model.layers.{layer}.mlp.experts.{e}.{k}_proj.weight"] for e in range(8)])
            data = gguf.quants.quantize(x.float().numpy(), gguf.GGMLQuantizationType.Q8_0)
            w.add_tensor(f"blk.{layer}.ffn_{k}_exps.weight", data, raw_dtype=gguf.GGMLQuantizationType.Q8_0)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    r = orvane("generate", folder, "--prompt", "hello world", "--max-tokens", 12, "--temperature", 0, "--bits", 8,
               "--context", CONTEXT, "--gguf", tmp_path / "experts.gguf")
    assert r.returncode == 0, r.stderr
    assert any("gguf" in f.name for f in (folder / ".orvane_cache").iterdir())  # the GGUF-derived expert cache
    plain = orvane("generate", folder, "--prompt", "hello world", "--max-tokens", 12, "--temperature", 0, "--bits", 8,
                   "--context", CONTEXT)
    assert r.stdout == plain.stdout != ""


# --- configurations as released checkpoints write them ------------------------------------------------------------

DEEPSEEK_V3 = {"model_type": "deepseek_v3", "hidden_size": 7168, "num_hidden_layers": 61, "vocab_size": 129280,
               "moe_intermediate_size": 2048, "intermediate_size": 18432, "n_routed_experts": 256,
               "num_experts_per_tok": 8, "n_shared_experts": 1, "first_k_dense_replace": 3,
               "num_attention_heads": 128, "num_key_value_heads": 128, "q_lora_rank": 1536, "kv_lora_rank": 512,
               "qk_nope_head_dim": 128, "qk_rope_head_dim": 64, "v_head_dim": 128, "n_group": 1, "topk_group": 1,
               "max_position_embeddings": 163840, "rope_theta": 10000,
               "rope_scaling": {"beta_fast": 32, "beta_slow": 1, "factor": 40, "mscale": 1.0, "mscale_all_dim": 1.0,
                                "original_max_position_embeddings": 4096, "type": "yarn"}}
DEEPSEEK_V2_LITE = {**DEEPSEEK_V3, "model_type": "deepseek_v2", "hidden_size": 2048, "num_hidden_layers": 27,
                    "intermediate_size": 10944, "moe_intermediate_size": 1408, "n_routed_experts": 64,
                    "num_experts_per_tok": 6, "n_shared_experts": 2, "first_k_dense_replace": 1,
                    "num_attention_heads": 16, "num_key_value_heads": 16, "q_lora_rank": None,
                    "topk_method": "greedy", "scoring_func": "softmax",
                    "rope_scaling": {"beta_fast": 32, "beta_slow": 1, "factor": 40, "mscale": 0.707,
                                     "mscale_all_dim": 0.707, "original_max_position_embeddings": 4096,
                                     "type": "yarn"}}
QWEN3_NEXT = {"model_type": "qwen3_next", "hidden_size": 2048, "num_hidden_layers": 48, "vocab_size": 151936,
              "moe_intermediate_size": 512, "shared_expert_intermediate_size": 512, "num_experts": 512,
              "num_experts_per_tok": 10, "num_attention_heads": 16, "num_key_value_heads": 2, "head_dim": 256,
              "linear_num_key_heads": 16, "linear_num_value_heads": 32, "linear_key_head_dim": 128,
              "linear_value_head_dim": 128, "linear_conv_kernel_dim": 4, "full_attention_interval": 4,
              "partial_rotary_factor": 0.25, "rope_theta": 10000000, "max_position_embeddings": 262144,
              "decoder_sparse_step": 1, "mlp_only_layers": [], "norm_topk_prob": True}


@pytest.mark.parametrize("config", [DEEPSEEK_V3, DEEPSEEK_V2_LITE, QWEN3_NEXT], ids=["v3", "v2-lite", "next"])
def test_rope_and_attention_scale_match_transformers(config):
    """The frequencies, the factor on cos and sin, and the score scale against transformers' RoPE initialisation
    of the same configuration (the older rope_scaling / rope_theta keys of released checkpoints)."""
    import transformers
    from transformers.modeling_rope_utils import ROPE_INIT_FUNCTIONS, yarn_apply_mscale

    from orvane_host import arch
    from orvane_host.rope import inv_freq

    cls = {"deepseek_v3": transformers.DeepseekV3Config, "deepseek_v2": transformers.DeepseekV2Config,
           "qwen3_next": transformers.Qwen3NextConfig}[config["model_type"]]
    tc = cls(**{k: v for k, v in config.items() if k != "model_type"})
    a = arch.parse(config)
    kind = tc.rope_parameters["rope_type"]
    if kind == "default":  # transformers' plain frequencies over the rotated part of the head
        dim = int(tc.head_dim * tc.rope_parameters["partial_rotary_factor"])
        want, factor = 1.0 / (tc.rope_parameters["rope_theta"] ** (np.arange(0, dim, 2) / dim)), 1.0
    else:
        want, factor = ROPE_INIT_FUNCTIONS[kind](tc)
        want = want.numpy()
    got, got_factor = inv_freq(a.rope)
    np.testing.assert_allclose(got, want, rtol=1e-6)
    assert got_factor == pytest.approx(factor, rel=1e-12)
    if "mla" in a.attention:
        assert a.attention_scale == pytest.approx(
            yarn_apply_mscale(tc.rope_parameters, (tc.qk_nope_head_dim + tc.qk_rope_head_dim) ** -0.5), rel=1e-12)
        assert a.rope.dim == tc.qk_rope_head_dim
    else:
        assert a.attention.count("gqa") == 12 and a.attention[3] == "gqa" and a.rope.dim == 64


def test_released_deepseek_v3_routing_is_refused_until_the_graph_groups_experts():
    from orvane_host import arch

    with pytest.raises(HostError, match=r"^unsupported feature: group-limited expert routing \(n_group 8, "
                                        r"topk_group 4\)"):
        arch.parse({**DEEPSEEK_V3, "n_group": 8, "topk_group": 4})
    a = arch.parse(DEEPSEEK_V2_LITE)
    assert (a.q_lora_rank, a.scoring, a.score_correction, arch.group_size(a)) == (0, arch.SCORING_SOFTMAX, False, 128)
