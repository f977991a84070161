"""orvane demo: the reference host end to end.

1. Fabricates a tiny random model of each supported architecture with transformers (save_pretrained, BF16
   shards) and a byte-level BPE tokenizer trained with tokenizers.
2. Loads each with the host (orvane_host: experts through OrvaneEngine, the rest in a CpuDecodeStore), runs a
   prompt token by token and shows the logits agreeing with transformers' own forward on the same (dequantized
   INT8) weights, then 16 greedy tokens agreeing.
3. Streams a generation with the `orvane` command line from a larger DeepSeek-V3-shaped model and prints its
   tokens/s next to the bound: weight bytes per token over the all-thread read bandwidth.

Logs stay at warning level (set SPDLOG_LEVEL, e.g. info, to see the module's own lines)."""

import os
import subprocess
import sys
import time
from pathlib import Path

USER_LOG_LEVEL = os.environ.get("SPDLOG_LEVEL")
os.environ.setdefault("SPDLOG_LEVEL", "warn,orvane::syscheck=error")

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "tests" / "fixtures"))

import numpy as np  # noqa: E402

import host_models  # noqa: E402
import host_reference  # noqa: E402
from orvane_host import Model  # noqa: E402

PROMPT = [5, 17, 33, 2, 100, 250, 7, 90, 41]
RTOL = 1e-2  # the host tests' tolerance (tests/python/test_host.py says where it comes from)
NAMES = {"qwen3_moe": "Qwen3-MoE", "deepseek_v3": "DeepSeek-V3", "deepseek_v2": "DeepSeek-V2",
         "qwen3_next": "Qwen3-Next"}

# The streamed model: DeepSeek-V3's layout at a width where the weights per token no longer fit in the caches.
MEDIUM_HIDDEN = 1024
MEDIUM = dict(num_hidden_layers=4, num_attention_heads=8,
              num_key_value_heads=8, intermediate_size=2816, moe_intermediate_size=512, n_routed_experts=32,
              num_experts_per_tok=4, q_lora_rank=384, kv_lora_rank=256, qk_nope_head_dim=64, qk_rope_head_dim=32,
              v_head_dim=64)


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "orvane" / "host-demo"


def quiet(fn, *args, **kw):
    """Runs fn with transformers' and torch's console chatter (progress bars, fallback notices) silenced."""
    import contextlib
    import io

    with contextlib.redirect_stderr(io.StringIO()):
        return fn(*args, **kw)


def agreement(kind, folder):
    t0 = time.perf_counter()
    model = Model(folder, dense_bits=8, expert_bits=8, context=64, progress=None)
    got = np.stack([model.step(t) for t in PROMPT])
    reference = quiet(host_reference.reference, folder, model.group_size, 8, model.engine.group_size(), 8)
    want = quiet(host_reference.logits, reference, PROMPT)
    err = max(np.abs(g - w).max() / np.abs(w).max() for g, w in zip(got, want))
    ids = model.generate(PROMPT[:5], 16, temperature=0.0)
    same = ids == quiet(host_reference.greedy, reference, PROMPT[:5], 16)
    a = model.arch
    kinds = "+".join(sorted(set(a.attention)))
    print(f"  {NAMES[kind]:12} {a.layers} layers ({kinds}), {a.experts} experts top-{a.topk}: logits over "
          f"{len(PROMPT)} steps within {err:.1e} of the largest (tolerance {RTOL:.0e}); 16 greedy tokens "
          f"{'identical' if same else 'DIFFERENT'}  [{time.perf_counter() - t0:.1f} s]")
    return err < RTOL and same


def medium_model(folder):
    marker = folder / ".complete"
    if marker.is_file():
        return folder, "reused"
    t0 = time.perf_counter()
    quiet(host_models.build, "deepseek_v3", folder, std=0.03, hidden=MEDIUM_HIDDEN, overrides=MEDIUM)
    marker.write_text("")
    return folder, f"written in {time.perf_counter() - t0:.1f} s"


def main():
    print("orvane demo — the reference host against transformers\n")
    base = cache_dir()
    print(f"== tiny models (hidden {host_models.HIDDEN}, vocab {host_models.VOCAB}) written by transformers to {base}")
    ok = True
    for kind in NAMES:
        folder = quiet(host_models.build, kind, base / kind)
        ok &= agreement(kind, folder)
    if not ok:
        raise SystemExit("FAILED: the host and transformers disagree")

    folder, how = medium_model(base / "deepseek_v3-medium")
    print(f"\n== streaming with the command line: a DeepSeek-V3-shaped model (hidden {MEDIUM_HIDDEN}, "
          f"{MEDIUM['n_routed_experts']} experts of width {MEDIUM['moe_intermediate_size']}, "
          f"{MEDIUM['num_hidden_layers']} layers; {how})")
    cmd = [sys.executable, "-m", "orvane_host", "generate", str(folder), "--prompt",
           "a mixture of experts routes every token", "--max-tokens", "48", "--temperature", "0.8"]
    print("$ orvane " + " ".join(cmd[3:]))
    sys.stdout.flush()
    env = dict(os.environ)
    if USER_LOG_LEVEL is None:  # the command line chooses its own levels (its cache-build progress among them)
        env.pop("SPDLOG_LEVEL")
    r = subprocess.run(cmd, env=env)
    if r.returncode:
        raise SystemExit("FAILED: orvane generate")
    print("\n(random weights, so the text is noise; the speed is measured against the machine's read bandwidth)")


if __name__ == "__main__":
    main()
