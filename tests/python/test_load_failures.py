"""OrvaneEngine.load on model directories it cannot use as they are: configurations the checkpoint cannot
satisfy, index entries naming files outside the model, caches that cannot be read and a cache that another
process publishes unreadable. Every failure must reach the host as RuntimeError with the loader's text, and an
unreadable cache that can be replaced must be rebuilt. Each load runs in a child process with a timeout, so that
a load that hangs or crashes fails its own case only. Checkpoints are written with the safetensors library
(conftest.write_tiny_moe)."""

import fcntl
import json
import os
import re
import subprocess
import sys

import pytest

import orvane
from conftest import TINY_MOE, write_tiny_moe

GS = 64
TIMEOUT = 120

# Loads the model directory argv[1] at group size argv[2] and prints the outcome as one JSON line.
LOADER = r"""
import json, sys
import orvane
engine = orvane.OrvaneEngine()
try:
    engine.load(sys.argv[1], group_size=int(sys.argv[2]))
except BaseException as e:
    print(json.dumps({"type": type(e).__name__, "message": str(e)}))
else:
    print(json.dumps({"type": None, "layers": engine.num_moe_layers(), "group_size": engine.group_size()}))
"""


def start_load(model_dir, log_level=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(orvane.__file__), env.get("PYTHONPATH", "")])
    if log_level is not None:
        env["SPDLOG_LEVEL"] = log_level
    return subprocess.Popen([sys.executable, "-c", LOADER, str(model_dir), str(GS)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace", env=env)


def finish_load(proc):
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"load did not finish within {TIMEOUT}s")
    assert proc.returncode == 0, f"loader exited with {proc.returncode}\n{err}"
    return json.loads(out.strip().splitlines()[-1])


def cache(model_dir, kind):
    name = f"experts_marlin_g{GS}.bin" if kind == "marlin" else f"experts_cpu_int4_g{GS}.bin"
    return model_dir / ".orvane_cache" / name


# --- how each case spoils the model ----------------------------------------------------------------------------


def set_config(**values):
    def edit(model_dir):
        config = json.loads((model_dir / "config.json").read_text())
        config.update(values)
        (model_dir / "config.json").write_text(json.dumps(config))
    return edit


def set_shard(tensor, shard):
    def edit(model_dir):
        index = json.loads((model_dir / "model.safetensors.index.json").read_text())
        index["weight_map"][tensor] = shard
        (model_dir / "model.safetensors.index.json").write_text(json.dumps(index))
    return edit


def symlink_loops(model_dir):
    for kind in ("marlin", "cpu"):
        path = cache(model_dir, kind)
        path.parent.mkdir(exist_ok=True)
        os.symlink(path.name, path)


def cpu_cache_directory(with_file):
    def edit(model_dir):
        path = cache(model_dir, "cpu")
        path.mkdir(parents=True)
        if with_file:
            (path / "notes.txt").write_text("not a cache")
    return edit


def published_unreadable(model_dir):
    """Both caches are built by a first load; the CPU cache is then gone and a lock of a process that died
    stands in its place. While this load cleans up that lock (under its hold of the cache folder, which the
    test holds first), another process publishes a CPU cache that is not one: the load takes it as the result
    of that process's build, and cannot read it."""
    assert finish_load(start_load(model_dir))["type"] is None
    path = cache(model_dir, "cpu")
    path.unlink()
    (path.parent / (path.name + ".lock")).write_text("4294967294")  # beyond any PID: its holder is dead
    folder = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(folder, fcntl.LOCK_EX)

    def during(proc):
        try:
            for line in proc.stderr:
                if "Stale CPU cache lock detected" in line:
                    break
            path.write_bytes(b"not a cache")
        finally:
            fcntl.flock(folder, fcntl.LOCK_UN)
            os.close(folder)
    return during


# --- the cases -------------------------------------------------------------------------------------------------

E = TINY_MOE["experts"]
MISSING = r"Tensor not found in index: model\.layers\.{}\.mlp\.experts\.{}\.gate_proj\.weight"
def invalid_utf8_in_config(model_dir):
    """config.json with a byte that is not UTF-8 inside a string."""
    text = (model_dir / "config.json").read_bytes()
    (model_dir / "config.json").write_bytes(text[:-1] + b', "model_type": "moe\xff"}')


def invalid_utf8_in_shard_header(model_dir):
    """The shard's header names a tensor with a byte that is not UTF-8 (same length: the offsets stay valid)."""
    shard = model_dir / "model.safetensors"
    data = bytearray(shard.read_bytes())
    name = TENSOR.encode()
    at = data.index(b'"' + name + b'"', 8)
    data[at + 1] = 0xFF
    shard.write_bytes(bytes(data))


OUTSIDE = (r'Failed to parse safetensors index: shard "{}" of tensor model\.layers\.1\.mlp\.experts\.3\.up_proj\.weight'
           r" is not a file name inside the model directory")
TENSOR = "model.layers.1.mlp.experts.3.up_proj.weight"

CASES = {
    # Configurations the checkpoint cannot satisfy fail before any build work (and never loop over the count).
    "routed experts 2^40": (set_config(n_routed_experts=2**40), "error",
                            r"Invalid MoE config: 2 MoE layers of 1099511627776 routed and 1 shared experts with "
                            r"hidden_size=256 and moe_intermediate_size=128 need more memory than any machine has"),
    "routed experts 2^30": (set_config(n_routed_experts=2**30), "error", MISSING.format(0, E)),
    "9 routed experts on 8": (set_config(n_routed_experts=E + 1), "error", MISSING.format(0, E)),
    "more layers than the checkpoint": (set_config(num_hidden_layers=2**30), "error",
                                        MISSING.format(TINY_MOE["layers"], 0)),
    "experts per token 2^64-1": (set_config(num_experts_per_tok=2**64 - 1), "error",
                                 rf"Invalid MoE config: num_experts_per_tok=18446744073709551615 exceeds "
                                 rf"n_routed_experts={E}"),
    # Shard names: one with a NUL byte is refused like one that leaves the model directory.
    "NUL in a shard name": (set_shard(TENSOR, "model.safetensors\0.evil"), "error",
                            OUTSIDE.format(r"model\.safetensors\\x00\.evil")),
    "shard name leaving the model": (set_shard(TENSOR, "../model.safetensors"), "error",
                                     OUTSIDE.format(r"\.\./model\.safetensors")),
    # Texts quoting bytes that are not UTF-8 still reach the host as RuntimeError, the bytes escaped.
    "invalid UTF-8 in config.json": (invalid_utf8_in_config, "error",
                                     r"Failed to parse config\.json: .*ill-formed UTF-8 byte.*\\xff.*"),
    "invalid UTF-8 in a shard header": (invalid_utf8_in_shard_header, "error", r".*\\xff.*"),
    # Caches that cannot be read are rebuilt; one that cannot be replaced fails the load.
    "symbolic link loops as caches": (symlink_loops, "ok", None),
    "empty directory as CPU cache": (cpu_cache_directory(with_file=False), "ok", None),
    "directory with files as CPU cache": (cpu_cache_directory(with_file=True), "error",
                                          r"Failed to remove invalid CPU cache .*/\.orvane_cache/"
                                          rf"experts_cpu_int4_g{GS}\.bin: Directory not empty"),
    # A CPU cache that cannot be read after its build: the load fails naming it, not an engine without experts.
    "CPU cache unreadable after its build": (published_unreadable, "error",
                                             r"Failed to load built CPU cache .*/\.orvane_cache/"
                                             rf"experts_cpu_int4_g{GS}\.bin: CPU cache too small for header"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_load_failures_are_runtime_errors_with_the_loaders_text(tmp_path, case):
    spoil, outcome, message = CASES[case]
    model_dir = tmp_path / "model"
    write_tiny_moe(model_dir)
    during = spoil(model_dir)
    proc = start_load(model_dir, log_level="warn" if during else None)
    if during:
        during(proc)
    result = finish_load(proc)
    if outcome == "error":
        assert result["type"] == "RuntimeError", result
        assert re.fullmatch(message, result["message"]), result["message"]
    else:
        assert result == {"type": None, "layers": TINY_MOE["layers"], "group_size": GS}
        for kind in ("marlin", "cpu"):
            assert cache(model_dir, kind).is_file() and not cache(model_dir, kind).is_symlink()
