"""The decode step's timing report: switched on by ORVANE_CPU_DECODE_TIMING = "1" as configure_decode finds the
environment, written every ORVANE_TIMING_INTERVAL steps (20 when the value is not an unsigned number above 0)
to the log, one record per line. Each case runs in a fresh interpreter with the log shown at info level."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

SCRIPT = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {here!r})
    from test_decode_step import Builder, DeltaNet, Gqa, Mla, RefModel, rope_table
    from test_decode_tiling import native_logits
    kind, steps, change = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    b = Builder(seed=3, bits=4)
    layers = {{"gqa_la": lambda: [DeltaNet(2, 1, 16, 16, 4), Gqa(4, 1, 16, True, None, None, 8, 32)],
              "mla": lambda: [Mla(2, 32, 16, 8, 16, True, False, 32)]}}[kind]()
    if change == "set_after_configure":
        os.environ.pop("ORVANE_CPU_DECODE_TIMING", None)
    model = RefModel(b, layers, rope=rope_table(32, 8))
    if change == "set_after_configure":
        os.environ["ORVANE_CPU_DECODE_TIMING"] = "1"
    if change == "unset_after_configure":
        os.environ.pop("ORVANE_CPU_DECODE_TIMING", None)
        os.environ["ORVANE_TIMING_INTERVAL"] = "1"
    native_logits(model, b, max_seq=32, tokens=[i % 90 for i in range(steps)])
""")

LABELS = ["norm", "la_proj", "la_conv", "la_recur", "la_gate_norm", "la_out_proj", "gqa_proj", "gqa_rope", "gqa_attn",
          "gqa_o_proj", "mla_proj", "mla_rope", "mla_attn", "mla_o_proj", "moe_route", "moe_experts", "moe_shared",
          "dense_mlp", "lm_head", "overhead"]
MLA_LABELS = {"mla_proj", "mla_rope", "mla_attn", "mla_o_proj"}


def run(kind, steps, timing, interval, change="none"):
    env = {k: v for k, v in os.environ.items() if k not in ("ORVANE_CPU_DECODE_TIMING", "ORVANE_TIMING_INTERVAL")}
    env["SPDLOG_LEVEL"] = "orvane::decode=info"
    if timing is not None:
        env["ORVANE_CPU_DECODE_TIMING"] = timing
    if interval is not None:
        env["ORVANE_TIMING_INTERVAL"] = interval
    proc = subprocess.run([sys.executable, "-c", SCRIPT.format(here=HERE), kind, str(steps), change], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    # One record per line: the message follows the level.
    return [line.split("] ", 3)[-1] for line in proc.stderr.splitlines() if "[info]" in line]


def reports(messages):
    """The reports of a run: (steps, [message lines after the header])."""
    out = []
    for m in messages:
        head = re.fullmatch(r"=== CPU DECODE TIMING \((\d+) steps, avg (\d+\.\d) ms/tok, (\d+\.\d\d|inf) tok/s\) ===", m)
        if head:
            out.append((int(head.group(1)), []))
        elif out and m.startswith("  ") and len(out[-1][1]) < len(LABELS):
            out[-1][1].append(m)
    return out


@pytest.mark.parametrize("timing, interval, steps, reported", [
    ("1", "+5", 10, [5, 10]),
    ("1", "1", 3, [1, 2, 3]),
    ("1", None, 20, [20]),
    ("1", "", 20, [20]),
    ("1", "abc", 20, [20]),
    ("1", "-5", 20, [20]),
    ("1", "+", 20, [20]),
    ("1", "0", 20, [20]),          # an interval of 0 means the default
    ("1", "18446744073709551616", 20, [20]),  # beyond 64 bits
    ("true", "1", 3, []),
    ("01", "1", 3, []),
    ("0", "1", 3, []),
    (None, "1", 3, []),
])
def test_the_environment_chooses_whether_and_how_often_to_report(timing, interval, steps, reported):
    assert [r[0] for r in reports(run("gqa_la", steps, timing, interval))] == reported


@pytest.mark.parametrize("change, reported", [
    ("set_after_configure", []),        # the environment is read by configure_decode, not by the step
    ("unset_after_configure", [2, 4]),  # timing stays on with the interval read at configuration
])
def test_the_environment_is_read_when_the_graph_is_configured(change, reported):
    assert [r[0] for r in reports(run("gqa_la", 4, "1", "2", change))] == reported


@pytest.mark.parametrize("kind, labels", [
    ("gqa_la", [l for l in LABELS if l not in MLA_LABELS]),  # no MLA lines without MLA work
    ("mla", LABELS),
])
def test_report_lines(kind, labels):
    (steps, lines), = reports(run(kind, 3, "1", "3"))
    assert steps == 3
    assert [line[2:line.index(":")] for line in lines] == labels
    values = {}
    for label, line in zip(labels, lines):
        # The label padded to one column of 16, then "{:6.1} ms ({:4.1}%)".
        assert line[:16] == f"  {label}:".ljust(16), line
        m = re.fullmatch(r"( *-?\d+\.\d) ms \(( *-?\d+\.\d)%\)", line[16:])
        assert m and len(m.group(1)) >= 6 and len(m.group(2)) >= 4, line
        values[label] = (float(m.group(1)), float(m.group(2)))
    assert values["moe_shared"] == (0.0, 0.0)  # nothing is ever timed there
