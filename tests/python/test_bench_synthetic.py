"""The synthetic decode benchmark on small configurations of both families: the lines it prints to standard error,
the configuration rules (defaults, text_config, the expert cap, warm-up bound), and its refusals."""

import json
import re

import pytest

import orvane

MLA = {"hidden_size": 256, "num_hidden_layers": 3, "vocab_size": 512, "num_attention_heads": 4,
       "kv_lora_rank": 64, "q_lora_rank": 128, "qk_nope_head_dim": 32, "qk_rope_head_dim": 16, "v_head_dim": 32,
       "first_k_dense_replace": 1, "intermediate_size": 200, "n_routed_experts": 16, "num_experts_per_tok": 4,
       "moe_intermediate_size": 128, "n_shared_experts": 1, "scoring_func": "sigmoid", "norm_topk_prob": True,
       "rms_norm_eps": 1e-6}
HYBRID = {"model_type": "qwen3_next", "hidden_size": 256, "num_hidden_layers": 4, "vocab_size": 300,
          "full_attention_interval": 2, "linear_num_key_heads": 2, "linear_num_value_heads": 4,
          "linear_key_head_dim": 32, "linear_value_head_dim": 32, "linear_conv_kernel_dim": 4,
          "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 64, "partial_rotary_factor": 0.25,
          "num_experts": 32, "num_experts_per_tok": 4, "moe_intermediate_size": 128,
          "shared_expert_intermediate_size": 256, "norm_topk_prob": True}

TIMING_LABELS = ["norm", "la_proj", "la_conv", "la_recur", "la_gate_norm", "la_out_proj", "gqa_proj", "gqa_rope",
                 "gqa_attn", "gqa_o_proj", "mla_proj", "mla_rope", "mla_attn", "mla_o_proj", "moe_route",
                 "moe_experts", "moe_shared", "dense_mlp", "lm_head", "overhead", "TOTAL"]


def bench(tmp_path, capfd, config, **kw):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config) if not isinstance(config, str) else config)
    kw.setdefault("num_steps", 3)
    kw.setdefault("warmup", 1)
    kw.setdefault("num_threads", 2)
    assert orvane.bench_decode_synthetic(str(path), **kw) is None
    out, err = capfd.readouterr()
    assert out == ""  # everything goes to standard error
    return err.splitlines()


def words(rows, cols, bits):
    return cols // 8 * rows if bits == 4 else -(-rows * cols // 4)


def expected_totals(rows_cols, bits):
    packed = sum(words(r, c, bits) for r, c in rows_cols) * 4
    scales = sum(r * (c // 128) for r, c in rows_cols) * 2
    return packed, scales


def mla_weights(c, alloc):
    h, nh = c["hidden_size"], c["num_attention_heads"]
    q_rank, dense_i = c["q_lora_rank"], -(-c["intermediate_size"] // 128) * 128
    out = [(c["vocab_size"], h)]
    for i in range(c["num_hidden_layers"]):
        out += [(q_rank, h), (nh * (c["qk_nope_head_dim"] + c["qk_rope_head_dim"]), q_rank),
                (c["kv_lora_rank"] + c["qk_rope_head_dim"], h), (h, nh * c["v_head_dim"])]
        if i < c["first_k_dense_replace"]:
            out += [(dense_i, h), (dense_i, h), (h, dense_i)]
        else:
            s = c["moe_intermediate_size"] * c["n_shared_experts"]
            out += [(2 * s, h), (h, s)] + [(2 * c["moe_intermediate_size"], h), (h, c["moe_intermediate_size"])] * alloc
    return out


def hybrid_weights(c, alloc):
    h, nk, nv, dk, dv = (c["hidden_size"], c["linear_num_key_heads"], c["linear_num_value_heads"],
                         c["linear_key_head_dim"], c["linear_value_head_dim"])
    q = c["num_attention_heads"] * c["head_dim"] * 2  # gated: partial_rotary_factor < 1
    kv = c["num_key_value_heads"] * c["head_dim"]
    s, i_ = c["shared_expert_intermediate_size"], c["moe_intermediate_size"]
    out = [(c["vocab_size"], h)]
    for i in range(c["num_hidden_layers"]):
        if (i + 1) % c["full_attention_interval"] == 0:
            out += [(q, h), (kv, h), (kv, h), (q + 2 * kv, h), (h, c["num_attention_heads"] * c["head_dim"])]
        else:
            out += [(2 * nk * dk + 2 * nv * dv, h), (2 * nv, h), (h, nv * dv)]
        out += [(2 * s, h), (h, s), (1, h)] + [(2 * i_, h), (h, i_)] * alloc
    return out


def check_common(lines, steps, warmup):
    text = "\n".join(lines)
    assert re.search(r"^=== Synthetic Decode Benchmark \(.+: 2 threads, NUMA: \d+ nodes\) ===$", text, re.M), text
    assert "Pre-generating random weight data..." in lines
    assert re.search(r"^Expert weights allocated: \d+\.\d GB in \d+\.\ds$", text, re.M), text
    assert re.search(r"^Non-MoE weights: \d+\.\d MB$", text, re.M), text
    assert re.search(r"^Total weight memory: \d+\.\d GB$", text, re.M), text
    assert re.search(r"^Data pre-generation: \d+\.\ds$", text, re.M), text
    i = lines.index(f"Running {warmup} warmup + {steps} timed steps...")
    assert lines[i - 1] == ""
    assert lines[i + 1:i + 6][0] == ""
    assert lines[i + 2] == f"=== RESULTS ({steps} steps) ==="
    assert re.fullmatch(r"Total: \d+\.\d\ds", lines[i + 3])
    assert re.fullmatch(r"Per token: \d+\.\d ms", lines[i + 4])
    assert re.fullmatch(r"Speed: \d+\.\d\d tok/s", lines[i + 5])
    return i + 6


@pytest.mark.parametrize("bits, tiled, max_experts", [(4, True, 0), (8, False, 0), (4, False, 6), (8, True, 6)])
def test_mla_family(tmp_path, capfd, bits, tiled, max_experts):
    lines = bench(tmp_path, capfd, MLA, num_bits=bits, tiled=tiled, max_experts=max_experts)
    alloc = max_experts or 16
    packed, scales = expected_totals(mla_weights(MLA, alloc), bits)
    start = lines.index("Model: hidden=256, layers=3, vocab=512, type=MLA")
    assert lines[start:start + 7] == [
        "Model: hidden=256, layers=3, vocab=512, type=MLA",
        "MLA: heads=4, kv_lora_rank=64, qk_nope=32, qk_rope=16, v_head=32",
        "MLA Q path: LoRA (rank=128)",
        "Dense layers: 0..1, MoE layers: 1..3",
        "Dense MLP: intermediate=200 (padded=256)",
        f"MoE: experts=16, topk=4, intermediate=128, shared=1 (alloc={alloc})",
        f"Quantization: INT{bits}, group_size=128, scoring_func=0",
    ]
    assert lines[start + 7] == f"Allocating contiguous mmap: {packed / 1e9:.1f} GB packed + {scales / 1e6:.1f} MB scales"
    assert "Layers: 3 MLA (1 dense + 2 MoE) = 3 total" in lines
    assert f"Allocating {2 * alloc} expert weights ({alloc} experts x 2 MoE layers)..." in lines
    assert ("Repacking to tiled layout (TILE_N=256)..." in lines) == (tiled and bits == 4)
    end = check_common(lines, 3, 1)
    assert end == len(lines)  # no per-component table without timing


def test_hybrid_family_with_timing(tmp_path, capfd):
    lines = bench(tmp_path, capfd, HYBRID, timing=True, num_steps=4, warmup=2)
    packed, scales = expected_totals(hybrid_weights(HYBRID, 32), 4)
    start = lines.index("Model: hidden=256, layers=4, vocab=300, type=QCN")
    assert lines[start:start + 6] == [
        "Model: hidden=256, layers=4, vocab=300, type=QCN",
        "LA: nk=2, nv=4, dk=32, dv=32, hr=2, conv_dim=256, qkvz_dim=384",
        "GQA: heads=4, kv_heads=2, head_dim=64, gated=true",
        "MoE: experts=32, topk=4, intermediate=128, shared=1 (alloc=32)",
        "Quantization: INT4, group_size=128, scoring_func=0",
        f"Allocating contiguous mmap: {packed / 1e9:.1f} GB packed + {scales / 1e6:.1f} MB scales",
    ]
    assert "Layers: 2 LA + 2 GQA = 4 total" in lines
    assert "Allocating 128 expert weights (32 experts x 4 MoE layers)..." in lines
    assert "Repacking to tiled layout (TILE_N=256)..." in lines
    assert re.fullmatch(r"Tiled repack done in \d+\.\ds", lines[lines.index("Repacking to tiled layout (TILE_N=256)...") + 1])
    end = check_common(lines, 4, 2)
    assert lines[end:end + 2] == ["", "Per-component average (ms):"]
    table = lines[end + 2:]
    assert len(table) == len(TIMING_LABELS)  # every row, whatever the architecture
    for label, line in zip(TIMING_LABELS, table):
        assert line[:16] == f"  {label}:".ljust(16), line
        assert re.fullmatch(r" *-?\d+\.\d", line[16:]) and len(line[16:]) >= 6, line
    values = {label: float(line[16:]) for label, line in zip(TIMING_LABELS, table)}
    assert values["moe_shared"] == 0.0 and values["mla_proj"] == 0.0 and values["dense_mlp"] == 0.0
    assert values["TOTAL"] > 0.0


@pytest.mark.parametrize("config, kw, expect", [
    # Only the three required keys: a hybrid model with every default (GQA every 4th layer, 512 experts, top-10).
    ({"hidden_size": 128, "num_hidden_layers": 4, "vocab_size": 256}, dict(num_steps=1, warmup=0),
     ["Model: hidden=128, layers=4, vocab=256, type=QCN",
      "LA: nk=16, nv=32, dk=128, dv=128, hr=2, conv_dim=8192, qkvz_dim=12288",
      "GQA: heads=16, kv_heads=2, head_dim=256, gated=false",
      "MoE: experts=512, topk=10, intermediate=512, shared=1 (alloc=512)",
      "Layers: 3 LA + 1 GQA = 4 total"]),
    # An expert cap: 8 of 512 allocated per layer; routing among those 8.
    ({"hidden_size": 128, "num_hidden_layers": 2, "vocab_size": 256, "num_experts_per_tok": 4},
     dict(max_experts=8, num_steps=2, warmup=1),
     ["MoE: experts=512, topk=4, intermediate=512, shared=1 (alloc=8)",
      "Allocating 16 expert weights (8 experts x 2 MoE layers)..."]),
    # The keys of a text_config object.
    ({"architectures": ["X"], "text_config": dict(HYBRID, num_hidden_layers=2)}, dict(num_steps=1, warmup=0),
     ["Model: hidden=256, layers=2, vocab=300, type=QCN"]),
    # At most 246 warm-up steps: positions stay inside the 256 cache rows.
    (dict(HYBRID, num_hidden_layers=2, num_experts=8), dict(num_steps=5, warmup=300),
     ["Running 300 warmup + 5 timed steps...", "=== RESULTS (5 steps) ==="]),
    # A direct query projection and no dense layers; softmax routing.
    (dict(MLA, q_lora_rank=None, first_k_dense_replace=0, scoring_func="softmax"), dict(num_steps=1, warmup=0),
     ["MLA Q path: direct (dim=256)", "Dense layers: 0..0, MoE layers: 0..3",
      "Quantization: INT4, group_size=128, scoring_func=1", "Layers: 3 MLA (0 dense + 3 MoE) = 3 total"]),
    (dict(MLA, swiglu_limit=7.0), dict(num_steps=1, warmup=0), ["Quantization: INT4, group_size=128, scoring_func=2"]),
])
def test_configuration_rules(tmp_path, capfd, config, kw, expect):
    lines = bench(tmp_path, capfd, config, **kw)
    for line in expect:
        assert line in lines, "\n".join(lines)


@pytest.mark.parametrize("config, kw, error, message", [
    (None, {}, OSError, r"^Failed to read .*missing\.json: No such file or directory$"),
    ("{not json", {}, ValueError, r"^Invalid JSON: "),
    (HYBRID, dict(num_bits=5), ValueError, r"^num_bits must be 4 or 8, got 5$"),
    (dict(HYBRID, full_attention_interval=0), {}, ValueError, r"^config: full_attention_interval must be positive$"),
    (dict(HYBRID, linear_num_key_heads=0), {}, ValueError, r"^config: linear_num_value_heads 4 is not a multiple"),
    (dict(HYBRID, linear_num_value_heads=5), {}, ValueError, r"^config: linear_num_value_heads 5 is not a multiple"),
    (dict(HYBRID, num_experts_per_tok=5), dict(max_experts=4), ValueError,
     r"^config: num_experts_per_tok 5 must be between 1 and the 4 allocated experts"),
    (dict(HYBRID, num_experts_per_tok=33, num_experts=64), {}, ValueError, r"^config: num_experts_per_tok 33"),
    (dict(HYBRID, hidden_size=200), {}, ValueError, r"^config: a \d+ x 200 weight has 200 inputs, not a multiple"),
    (dict(HYBRID, hidden_size=2 ** 40), {}, ValueError, r"^config: hidden_size = 1099511627776 is too large$"),
    (dict(HYBRID, head_dim=-1), {}, ValueError, r"^config: head_dim must be a non-negative integer, got -1$"),
    (dict(HYBRID, num_hidden_layers=0), {}, ValueError, r"^config: hidden_size 256, num_hidden_layers 0"),
    (dict(HYBRID, num_hidden_layers=100000), {}, ValueError, r"^config: num_hidden_layers 100000 exceeds 65536$"),
    # Weights beyond the machine's memory are refused before anything is mapped.
    (dict(HYBRID, hidden_size=65536, vocab_size=2 ** 22), {}, RuntimeError, r"^mmap failed for packed weights: the "),
    (HYBRID, dict(num_threads=100000), ValueError, r"^num_threads 100000 exceeds 4096$"),
])
def test_refusals(tmp_path, capfd, config, kw, error, message):
    path = tmp_path / ("missing.json" if config is None else "config.json")
    if config is not None:
        path.write_text(config if isinstance(config, str) else json.dumps(config))
    with pytest.raises(error, match=message):
        orvane.bench_decode_synthetic(str(path), **{"num_steps": 1, "warmup": 0, "num_threads": 2, **kw})


@pytest.mark.parametrize("config", [
    {"num_hidden_layers": 2, "vocab_size": 256},
    {"hidden_size": "256", "num_hidden_layers": 2, "vocab_size": 256},
    {"hidden_size": 256, "num_hidden_layers": 2.0, "vocab_size": 256},
])
def test_required_keys_missing_or_not_integers_are_internal_failures(tmp_path, config):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    with pytest.raises(orvane.InternalError):
        orvane.bench_decode_synthetic(str(path), num_steps=1, warmup=0, num_threads=2)


def test_a_long_run_stops_at_the_hosts_interrupt(tmp_path):
    import signal
    import subprocess
    import sys
    import time
    path = tmp_path / "config.json"
    path.write_text(json.dumps(dict(HYBRID, num_hidden_layers=2, num_experts=8)))
    code = f"import orvane; orvane.bench_decode_synthetic({str(path)!r}, num_steps=10**12, warmup=0, num_threads=2)"
    proc = subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.PIPE, text=True)
    seen = ""
    while "timed steps..." not in seen:  # the steps have started
        line = proc.stderr.readline()
        assert line, seen
        seen += line
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode != 0
    assert "KeyboardInterrupt" in err
