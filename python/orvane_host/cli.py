"""The `orvane` command: `generate` runs a model directory, `bench` the synthetic decode benchmark, `check` the
start-up system check. Generated text is the only thing written to standard output; progress, speed and errors
go to standard error, every error as one line with a non-zero exit status."""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import tempfile

from .errors import HostError
from .model import _stderr_progress

EXIT_USAGE, EXIT_ERROR, EXIT_INTERNAL = 2, 1, 3


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write(f"orvane: error: {message} (see {self.prog} --help)\n")
        sys.exit(EXIT_USAGE)


def _positive(kind):
    def conv(s):
        try:
            v = kind(s)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid value {s!r}") from None
        if v < 0:
            raise argparse.ArgumentTypeError(f"{s} is negative")
        return v
    return conv


def parser() -> argparse.ArgumentParser:
    p = _Parser(prog="orvane", description="Run MoE language models on the CPU with the orvane module.")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    g = sub.add_parser("generate", help="generate text from a HuggingFace model directory",
                       description="Generate text from a HuggingFace model directory (DeepSeek-V2/V3, Qwen3-MoE, "
                                   "Qwen3-Next). The text goes to standard output, everything else to standard error.")
    g.add_argument("model_dir", metavar="MODEL_DIR")
    g.add_argument("--prompt", required=True, metavar="TEXT")
    g.add_argument("--max-tokens", type=_positive(int), default=128, metavar="N")
    g.add_argument("--temperature", type=_positive(float), default=0.7, metavar="T", help="0 is greedy")
    g.add_argument("--top-k", type=_positive(int), default=40, metavar="K", help="0: no limit")
    g.add_argument("--top-p", type=_positive(float), default=0.9, metavar="P", help="1: no nucleus truncation")
    g.add_argument("--threads", type=_positive(int), default=None, metavar="N", help="worker threads (default: all)")
    g.add_argument("--bits", type=int, choices=(4, 8), default=None,
                   help="width of the dense weights and the CPU experts (default: 8 dense, 4 experts)")
    g.add_argument("--context", type=_positive(int), default=None, metavar="N",
                   help="positions of the caches (default: the model's maximum, at most 4096)")
    g.add_argument("--no-chat-template", action="store_true", help="encode the prompt as it is")
    g.add_argument("--timing", action="store_true", help="per-component decode timing in the log")
    g.add_argument("--gguf", metavar="FILE", help="take the CPU experts from this GGUF file")
    b = sub.add_parser("bench", help="the synthetic decode benchmark of a config.json",
                       description="Decode speed of a model built from a config.json alone (random weights of the "
                                   "real shapes), with the machine's read bandwidth beside it.")
    b.add_argument("config", metavar="CONFIG_JSON")
    b.add_argument("--steps", type=_positive(int), default=100, metavar="N")
    b.add_argument("--warmup", type=_positive(int), default=5, metavar="N")
    b.add_argument("--bits", type=int, choices=(4, 8), default=4)
    b.add_argument("--max-experts", type=_positive(int), default=0, metavar="N", help="experts allocated per layer")
    b.add_argument("--threads", type=_positive(int), default=None, metavar="N")
    b.add_argument("--timing", action="store_true")
    b.add_argument("--no-tiled", action="store_true")
    sub.add_parser("check", help="the start-up system check", description="The start-up system check, printed.")
    return p


def _set_log_level(extra: str = ",orvane::syscheck=error"):
    """Warnings only unless SPDLOG_LEVEL says otherwise (read by the module at its first log record). The
    start-up check that every load runs is left to `orvane check`: on a machine with less than 32 GB of memory
    beside the model it warns at every load."""
    if "SPDLOG_LEVEL" not in os.environ:
        os.environ["SPDLOG_LEVEL"] = "warn" + extra


_progress = _stderr_progress


def _bound_line(tokens, seconds, weight_bytes):
    from .bandwidth import read_bandwidth

    gbps, threads = read_bandwidth()
    rate = tokens / seconds if seconds > 0 else 0.0
    bound = gbps * 1e9 / weight_bytes
    return (f"{tokens} tokens in {seconds:.2f} s: {rate:.2f} tok/s; bound {bound:.1f} tok/s "
            f"({weight_bytes / 1e6:.1f} MB of weights per token at {gbps:.1f} GB/s read by {threads} threads): "
            f"{100 * rate / bound:.0f}% of the bound")


def cmd_generate(args) -> int:
    # The cache build's per-layer records (orvane::weights, info) become progress lines; the decode timing report
    # (orvane::decode, info) is shown with --timing.
    _set_log_level(",orvane::syscheck=error,orvane::weights=info" + (",orvane::decode=info" if args.timing else ""))
    if args.timing:
        os.environ["ORVANE_CPU_DECODE_TIMING"] = "1"
    from .model import Model
    from .text import Text

    text = Text(args.model_dir)
    prompt = text.encode(args.prompt, chat=not args.no_chat_template)  # before the load: a bad template fails fast
    if not prompt:
        raise HostError("the prompt encodes to no token")
    dense_bits, expert_bits = (args.bits, args.bits) if args.bits else (8, 4)
    model = Model(args.model_dir, dense_bits=dense_bits, expert_bits=expert_bits, context=args.context,
                  threads=args.threads, gguf=args.gguf, progress=_progress,
                  build_progress="orvane::weights=info" in os.environ.get("SPDLOG_LEVEL", ""))
    stops = text.stop_ids(model.ckpt.config)
    _progress(f"prompt: {len(prompt)} tokens{' (chat template)' if text.template and not args.no_chat_template else ''}"
              f"; generating up to {args.max_tokens} tokens")
    out = sys.stdout

    def on_text(token_id, piece, finish_reason):
        out.write(piece)
        out.flush()

    ids = model.generate(prompt, args.max_tokens, args.temperature, args.top_k, args.top_p, stops, on_text)
    if out.isatty() and ids:
        out.write("\n")
        out.flush()
    if ids:
        _progress(_bound_line(len(ids), model.generate_seconds, model.weight_bytes_per_token()))
    return 0


def cmd_bench(args) -> int:
    _set_log_level()
    import orvane

    from .bandwidth import read_bandwidth

    if not os.path.isfile(args.config):
        raise HostError(f"config file not found: {args.config}")
    try:
        with open(args.config) as f:
            cfg = json.load(f)
    except (OSError, ValueError, UnicodeDecodeError) as e:
        raise HostError(f"cannot read {args.config}: {e}") from None
    cfg = cfg.get("text_config", cfg) if isinstance(cfg, dict) else cfg
    for key in ("hidden_size", "num_hidden_layers", "vocab_size"):
        v = cfg.get(key) if isinstance(cfg, dict) else None
        if isinstance(v, bool) or not isinstance(v, int) or v <= 0:
            raise HostError(f"{args.config}: {key} must be a positive integer, got {v!r}")
    threads = args.threads or os.cpu_count() or 1
    try:
        orvane.bench_decode_synthetic(args.config, num_steps=args.steps, warmup=args.warmup, timing=args.timing,
                                      num_bits=args.bits, max_experts=args.max_experts, num_threads=threads,
                                      tiled=not args.no_tiled)
    except (OSError, ValueError, RuntimeError) as e:
        raise HostError(f"bench: {e}") from None
    gbps, n = read_bandwidth()
    _progress(f"read bandwidth: {gbps:.1f} GB/s ({n} threads)")
    return 0


_LOG_LINE = re.compile(r"^\[[^\]]*\] \[[^\]]*\] \[(\w+)\] (.*)$")


def cmd_check(args) -> int:
    _set_log_level(",orvane::syscheck=info")
    import orvane

    from .bandwidth import read_bandwidth

    # The check reports through the module's log (standard error); its lines are collected and printed here.
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as captured:
        os.dup2(captured.fileno(), 2)
        try:
            orvane.system_check()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        captured.seek(0)
        lines = captured.read().decode(errors="replace").splitlines()
    for line in lines:
        m = _LOG_LINE.match(line)
        level, msg = (m.group(1), m.group(2)) if m else ("info", line)
        print(msg if level == "info" else f"{level}: {msg}")
    gbps, n = read_bandwidth()
    print(f"Read bandwidth: {gbps:.1f} GB/s ({n} threads)")
    return 0


def main(argv=None) -> int:
    args = parser().parse_args(argv)
    try:
        return {"generate": cmd_generate, "bench": cmd_bench, "check": cmd_check}[args.command](args)
    except HostError as e:
        sys.stderr.write(f"orvane: error: {e}\n")
        return EXIT_ERROR
    except KeyboardInterrupt:
        sys.stderr.write("orvane: interrupted\n")
        return 130
    except BrokenPipeError:
        # The reader of the text went away: nothing more can be written there, not even at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_ERROR
    except BaseException as e:  # noqa: BLE001 - the module's internal failures derive from BaseException
        if isinstance(e, SystemExit):
            raise
        first = str(e).splitlines()[0] if str(e) else ""
        sys.stderr.write(f"orvane: error: {type(e).__name__}: {first}\n")
        return EXIT_INTERNAL


if __name__ == "__main__":
    sys.exit(main())
