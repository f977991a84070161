"""Extreme counts and lengths against every method that takes them.

Each count argument is tried with 0, 1, 2^31, 2^53, 2^63 and 2^64 − 1, and buffer lengths one off, while the
other arguments stay valid. Every case must end with the documented exception class and message, or succeed;
none may crash, hang or allocate without limit. The cases of one method run in a child process (a crash there
would otherwise end the whole run): the child reports each case as one JSON line, and the parent compares.
"""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import TINY_MOE
from host_memory import buffer

H, I, E, TOPK = TINY_MOE["hidden"], TINY_MOE["inter"], TINY_MOE["experts"], TINY_MOE["top_k"]
COUNTS = [0, 1, 2**31, 2**53, 2**63, 2**64 - 1]
HERE = os.path.dirname(os.path.abspath(__file__))

OK = ("ok", None)


def internal(pattern):
    return ("InternalError", pattern)


def value(pattern):
    return ("ValueError", pattern)


def runtime(pattern):
    return ("RuntimeError", pattern)


def extent(name, nbytes):
    """A host extent of `nbytes` bytes that no buffer of the test has: refused before it is touched. Whether
    it passes the end of the address space or reaches unmapped pages depends on where the buffer lies."""
    return value(rf"{re.escape(name)} extent of {nbytes} bytes (is too large to exist|reaches unmapped memory)")


def too_large(name, nbytes):
    """An extent beyond the address space on every x86-64 machine (2^56 bytes or more)."""
    return value(rf"{re.escape(name)} extent of {nbytes} bytes is too large to exist")


def host_extent(name, nbytes):
    return too_large(name, nbytes) if nbytes >= 2**56 else extent(name, nbytes)


LAYER_OOB = r"index out of bounds: the len is 2 but the index is \d+ \(MoE layer\)"


# --- the cases, run in the child -------------------------------------------------------------------------------


class Ctx:
    """A loaded engine and host buffers sized for two tokens."""

    def __init__(self, model_dir):
        import orvane

        self.orvane = orvane
        self.engine = orvane.OrvaneEngine()
        self.engine.load(model_dir)
        rng = np.random.default_rng(0)
        self.x = buffer("x", 2 * H, np.uint16, rng.standard_normal(2 * H).astype(np.float32).view(np.uint32) >> 16)
        self.ids = buffer("ids", 2 * TOPK, np.int32, np.tile(np.arange(TOPK, dtype=np.int32), 2))
        self.w = buffer("w", 2 * TOPK, np.float32, 0.25)
        self.out = buffer("out", 2 * H, np.uint16)

    def direct(self, layer=0, batch=1, topk=TOPK):
        self.engine.forward_moe_direct(layer, self.x.ctypes.data, self.ids.ctypes.data, self.w.ctypes.data,
                                       self.out.ctypes.data, batch, topk)


def cases_forward_moe_direct():
    for b in COUNTS:
        want = OK if b <= 1 else host_extent("output_ptr", b * H * 2)
        yield f"batch={b}", lambda c, b=b: c.direct(batch=b), want
    for k in COUNTS:
        want = OK if k <= 1 else host_extent("topk_ids_ptr", k * 4)
        yield f"topk={k}", lambda c, k=k: c.direct(topk=k), want
    # Within the buffers, more slots than the direct path holds: the internal fault, output zeroed.
    def topk_33(c):
        c.ids = np.zeros(33, np.int32)
        c.w = np.zeros(33, np.float32)
        c.out[:] = 0x1234
        try:
            c.direct(topk=33)
        finally:
            assert not c.out[:H].any()

    yield "topk=33", topk_33, internal(r"topk 33 exceeds MAX_TOPK 32")
    for layer in COUNTS:
        yield f"layer={layer}", lambda c, l=layer: c.direct(layer=l), OK if layer <= 1 else internal(LAYER_OOB)
    yield "null output", lambda c: c.engine.forward_moe_direct(0, c.x.ctypes.data, c.ids.ctypes.data,
                                                               c.w.ctypes.data, 0, 1, TOPK), \
        value(r"output_ptr is a null address")


def cases_submit_forward():
    def submit(c, b, act=None, ids=None, w=None, layer=0, collect=True):
        c.engine.submit_forward(layer, bytes(H * 2) if act is None else act, bytes(4 * TOPK) if ids is None else ids,
                                bytes(4 * TOPK) if w is None else w, b)
        if collect:
            c.engine.sync_forward()

    for b in COUNTS:
        if b == 1:
            want = OK
        else:
            want = value(rf"Expected {b * H * 2} activation bytes, got {H * 2}")
        yield f"batch={b}", lambda c, b=b: submit(c, b), want
    # The empty batch of a huge size: the exact product is compared, never a wrapped one.
    yield "empty buffers, batch=2^63", lambda c: submit(c, 2**63, b"", b"", b""), \
        value(rf"Expected {2**63 * H * 2} activation bytes, got 0")
    yield "empty buffers, batch=2^64-1", lambda c: submit(c, 2**64 - 1, b"", b"", b""), \
        value(rf"Expected {(2**64 - 1) * H * 2} activation bytes, got 0")
    for n in (H * 2 - 1, H * 2 + 1):
        yield f"activation {n} bytes", lambda c, n=n: submit(c, 1, act=bytes(n)), \
            value(rf"Expected {H * 2} activation bytes, got {n}")
    yield "ids 4k-1 bytes", lambda c: submit(c, 1, ids=bytes(4 * TOPK - 1)), \
        value(r"topk_ids must be i32 bytes \(multiple of 4\), topk_weights must be f32 bytes \(multiple of 4\)")
    yield "weights one short", lambda c: submit(c, 1, w=bytes(4 * TOPK - 4)), \
        value(rf"topk_ids \({TOPK}\) and topk_weights \({TOPK - 1}\) count mismatch")
    # A batch without any slot (empty id and weight buffers): every token's result is zero.
    def no_slots(c):
        c.engine.submit_forward(0, bytes(H * 2), b"", b"", 1)
        assert c.engine.sync_forward() == bytes(H * 2)

    yield "no slots", no_slots, OK
    yield "sync with none outstanding", lambda c: c.engine.sync_forward(), \
        runtime(r"No batch outstanding — call submit_forward\(\) first")
    # A layer beyond the model is not checked at submission; the worker's layer routine fails and ends it.
    yield "layer=2^64-1", lambda c: submit(c, 1, layer=2**64 - 1), runtime(r"Worker thread died")


def cases_moe_forward():
    def call(c, layer=0, ids=(0, 1), act=None):
        c.engine.moe_forward(layer, c.x[:H].tobytes() if act is None else act, list(ids), [0.5] * len(ids))

    for layer in COUNTS:
        yield f"layer={layer}", lambda c, l=layer: call(c, layer=l), OK if layer <= 1 else internal(LAYER_OOB)
    for e in COUNTS:
        want = OK if e < E else internal(rf"index out of bounds: the len is {E} but the index is {e} \(layer 0, slot 0\)")
        yield f"expert id={e}", lambda c, e=e: call(c, ids=(e,)), want
    for n in (H * 2 - 1, H * 2 + 1, 0):
        yield f"activation {n} bytes", lambda c, n=n: call(c, act=bytes(n)), \
            value(rf"Expected {H * 2} bytes \(hidden_size={H} × 2\), got {n}")
    # A sequence claiming an enormous length is not trusted for an allocation.

    class Liar:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            raise IndexError(i)

    yield "sequence with a false length", lambda c: c.engine.moe_forward(0, c.x[:H].tobytes(), Liar(), [0.5]), \
        ("IndexError", r".*")


def cases_routing():
    def configure(c, topk=TOPK, experts=E, hidden=H, layers=2):
        c.engine.set_routing_config("softmax", True, topk, experts, hidden, layers)

    def gate_too_large(experts, hidden):
        return value(rf"Gate of {experts} × {hidden} BF16 values \({experts * hidden * 2} bytes\) is too large to exist")

    end = 2**47  # the smallest address-space end of x86-64; larger gates are refused everywhere
    for k in COUNTS:
        want = OK if k <= E else value(rf"topk {k} > n_experts {E}")
        yield f"topk={k}", lambda c, k=k: configure(c, topk=k), want
    for e in COUNTS:
        if e * H * 2 >= 2**56:
            want = gate_too_large(e, H)
        elif e * H * 2 >= end:
            want = ("ValueError|ok", r"Gate of .*|")  # refused only where the address space ends at 2^47
        else:
            want = OK if TOPK <= e else value(rf"topk {TOPK} > n_experts {e}")
        yield f"n_experts={e}", lambda c, e=e: configure(c, experts=e), want
    for h in COUNTS:
        if h == 0:
            want = value(r"hidden_size must be at least 1")
        elif E * h * 2 >= 2**56:
            want = gate_too_large(E, h)
        elif E * h * 2 >= end:
            want = ("ValueError|ok", r"Gate of .*|")
        else:
            want = OK
        yield f"hidden_size={h}", lambda c, h=h: configure(c, hidden=h), want
    for n in COUNTS:
        yield f"num_moe_layers={n}", lambda c, n=n: configure(c, layers=n), OK

    # Gate sizes are the configured ones, exactly; a layer beyond the count is refused.
    def weights(c, layer=0, gate_len=E * H * 2, bias_len=None, layers=2):
        configure(c, layers=layers)
        c.engine.set_routing_weights(layer, bytes(gate_len), None if bias_len is None else bytes(bias_len))

    for n in (E * H * 2 - 1, E * H * 2 + 1, 0):
        yield f"gate {n} bytes", lambda c, n=n: weights(c, gate_len=n), value(rf"Expected {E * H * 2} gate bytes, got {n}")
    yield "bias one short", lambda c: weights(c, bias_len=4 * E - 1), value(rf"Expected {4 * E} bias bytes, got {4 * E - 1}")
    for layer in COUNTS:
        want = OK if layer < 2 else value(rf"moe_layer_idx {layer} >= num_moe_layers 2")
        yield f"weights layer={layer}", lambda c, l=layer: weights(c, layer=l), want
    yield "weights layer=2^64-2 of 2^64-1", lambda c: weights(c, layer=2**64 - 2, layers=2**64 - 1), OK

    def routed(c, layer=0):
        out = np.zeros(H, np.uint16)
        c.engine.forward_moe_routed(layer, c.x.ctypes.data, out.ctypes.data)

    for layer in COUNTS:
        want = OK if layer == 0 else runtime(rf"Routing weights not set for layer {layer}")
        yield f"routed layer={layer}", lambda c, l=layer: (weights(c), routed(c, l)), want
    # A configured hidden size larger than the host's buffers is refused before they are read or written.
    def beyond(c):
        configure(c, hidden=4096, experts=1, topk=1)
        c.engine.set_routing_weights(0, bytes(2 * 4096))
        edge = buffer("edge", 4096, np.uint8).ctypes.data
        c.engine.forward_moe_routed(0, edge, edge)

    yield "routed with a hidden size beyond the buffers", beyond, \
        value(r"activation_ptr extent of 8192 bytes reaches unmapped memory")


def cases_export():
    g = lambda c: c.engine  # noqa: E731
    for layer in COUNTS:
        want = OK if layer <= 1 else internal(LAYER_OOB)
        yield f"w13_packed layer={layer}", lambda c, l=layer: g(c).get_expert_w13_packed(l), want
        yield f"shared layer={layer}", lambda c, l=layer: g(c).get_shared_expert_weights(l), want
    for s in COUNTS:
        want = OK if s <= E else internal(rf"expert range \[{s}, {E}\) outside the layer's {E} experts")
        yield f"w2_scales start={s}", lambda c, s=s: g(c).get_expert_w2_scales(0, s), want
    for e in COUNTS:
        want = OK if e <= E else internal(rf"expert range \[0, {e}\) outside the layer's {E} experts")
        yield f"w13_scales end={e}", lambda c, e=e: g(c).get_expert_w13_scales(0, None, e), want
    for i in COUNTS:
        want = OK if i < E else internal(rf"index out of bounds: the len is {E} but the index is {i} \(expert\)")
        yield f"batch id={i}", lambda c, i=i: g(c).get_experts_batch(0, [i], "w2_packed"), want
        yield f"all batch id={i}", lambda c, i=i: g(c).get_experts_all_batch(0, [0, i]), want

    def sizes(c):
        return [len(b) // E for b in (g(c).get_expert_w13_packed(0), g(c).get_expert_w13_scales(0),
                                      g(c).get_expert_w2_packed(0), g(c).get_expert_w2_scales(0))]

    def into_range(c, start, end, short=None):
        per = sizes(c)
        n = max(0, min(end, E) - start) if start < end else 0
        bufs = [bytearray(p * max(n, 1) - (1 if k == short else 0)) for k, p in enumerate(per)]
        g(c).write_experts_range_into(0, start, end, *bufs)

    for s in COUNTS:
        want = OK if s < E else value(rf"Invalid range \[{s}, {E}\), layer has {E} experts")
        yield f"range into start={s}", lambda c, s=s: into_range(c, s, E), want
    for e in COUNTS:
        want = OK if 0 < e <= E else value(rf"Invalid range \[0, {e}\), layer has {E} experts")
        yield f"range into end={e}", lambda c, e=e: into_range(c, 0, e), want
    for k, name in enumerate(("w13p", "w13s", "w2p", "w2s")):
        yield f"range into {name} one short", lambda c, k=k: into_range(c, 0, 1, short=k), value(rf"{name}_buf too small")

    def all_into(c, short):
        per = sizes(c)
        g(c).write_experts_all_into(0, *[bytearray(p * E - (1 if k == short else 0)) for k, p in enumerate(per)])

    for k, name in enumerate(("w13p", "w13s", "w2p", "w2s")):
        yield f"all into {name} one short", lambda c, k=k: all_into(c, k), value(rf"{name}_buf too small: \d+ < \d+")

    def pinned(c, lens):
        per = sizes(c)
        arrays = [np.zeros(p, np.uint8) for p in per]
        args = []
        for a, ln in zip(arrays, lens):
            args += [a.ctypes.data, ln]
        g(c).write_experts_range_into_pinned(0, 0, 1, *args)

    for ln in COUNTS:
        # A capacity claimed beyond the real buffer is the host's own statement; only what is needed is written.
        want = value(r"w13p buffer too small") if ln <= 1 else OK
        yield f"pinned w13p_len={ln}", lambda c, ln=ln: pinned(c, [ln, 2**64 - 1, 2**64 - 1, 2**64 - 1]), want


def cases_reduce():
    def reduce(c, n, inputs=2):
        bufs = [buffer(f"reduce input {i}", 8, np.uint16, 1) for i in range(inputs)]
        out = buffer("reduce output", 8, np.uint16)
        c.engine.reduce_sum_bf16([b.ctypes.data for b in bufs], out.ctypes.data, n)

    for n in COUNTS:
        yield f"num_elements={n}", lambda c, n=n: reduce(c, n), OK if n <= 1 else host_extent("output_ptr", n * 2)
    yield "no inputs, num_elements=2^63", lambda c: reduce(c, 2**63, inputs=0), too_large("output_ptr", 2**64)


def cases_construction():
    import orvane

    for n in COUNTS:
        want = OK if n <= 1 else value(rf"num_threads must be at most 4096, got {n}")
        yield f"num_threads={n}", lambda c, n=n: orvane.OrvaneEngine(num_threads=n), want


def cases_decode_store():
    import orvane

    data = buffer("data", 2 * 256, np.float32, 1)

    def weight(rows, cols, bits=4, gs=128):
        s = orvane.CpuDecodeStore(group_size=gs)
        return s.store_weight_f32(data.ctypes.data, rows, cols, bits)

    for r in COUNTS:
        want = OK if r <= 1 else host_extent("data_ptr", r * 128 * 4)
        yield f"store_weight_f32 rows={r}", lambda c, r=r: weight(r, 128), want
    for k in COUNTS:
        if k % 128 != 0:
            want = value(rf"cols {k} must be divisible by group_size 128")
        elif k <= 256:
            want = OK
        else:
            want = host_extent("data_ptr", k * 4)
        yield f"store_weight_f32 cols={k}", lambda c, k=k: weight(1, k), want
    for gs in COUNTS:
        if gs == 0:
            want = internal(r"assertion failed: group_size != 0")
        elif 128 % gs != 0 if gs <= 128 else True:
            want = value(rf"cols 128 must be divisible by group_size {gs}")
        else:
            want = internal(r"assertion failed: group_size % 8 == 0")
        yield f"group_size={gs}", lambda c, gs=gs: weight(1, 128, gs=gs), want

    def norm(n):
        return orvane.CpuDecodeStore().store_norm_weight(data.ctypes.data, n)

    for n in COUNTS:
        yield f"store_norm_weight size={n}", lambda c, n=n: norm(n), OK if n <= 512 else host_extent("data_ptr", n * 4)

    def route(e, h, bias_len=0):
        s = orvane.CpuDecodeStore()
        return s.store_route_weight(data.ctypes.data, e, h, data.ctypes.data if bias_len else None, bias_len)

    for e in COUNTS:
        want = OK if e <= 1 else host_extent("data_ptr", e * 64 * 4)
        yield f"store_route_weight num_experts={e}", lambda c, e=e: route(e, 64), want
    for h in COUNTS:
        want = OK if h <= 512 else host_extent("data_ptr", h * 4)
        yield f"store_route_weight hidden_dim={h}", lambda c, h=h: route(1, h), want
    for n in COUNTS:
        want = OK if n <= 512 else host_extent("bias_ptr", n * 4)
        yield f"store_route_weight bias_len={n}", lambda c, n=n: route(1, 64, bias_len=n), want

    def by_id(method, wid):
        s = orvane.CpuDecodeStore()
        s.store_weight_f32(data.ctypes.data, 2, 128, 8)
        out = np.zeros(2, np.float32)
        if method == "matmul":
            s.matmul(wid, data.ctypes.data, out.ctypes.data)
        else:
            s.weight_bytes(wid)

    for wid in COUNTS:
        yield f"matmul weight_id={wid}", lambda c, w=wid: by_id("matmul", w), \
            OK if wid == 0 else value(rf"weight_id {wid} out of range \(1\)")
        yield f"weight_bytes weight_id={wid}", lambda c, w=wid: by_id("weight_bytes", w), \
            OK if wid == 0 else internal(r"index out of bounds: the len is 1 but the index is \d+")


def cases_decode_ops():
    import orvane

    a = buffer("data", 512, np.float32, 1).ctypes.data

    def store():
        s = orvane.CpuDecodeStore(group_size=8)
        s.store_norm_weight(a, 512)
        s.store_route_weight(a, 8, 16)
        s.store_weight_f32(a, 16, 32, 8)  # gate_up: I = 8
        s.store_weight_f32(a, 32, 8, 8)   # down: 8 inputs
        return s

    def fits(n, name, per=1):
        return OK if n * per <= 512 else host_extent(name, n * per * 4)

    for n in COUNTS:
        yield f"rmsnorm size={n}", lambda c, n=n: store().rmsnorm(a, a, 1e-6, a, n), fits(n, "input_ptr")
        yield f"fused_add_rmsnorm size={n}", lambda c, n=n: store().fused_add_rmsnorm(a, a, a, 1e-6, n, False), \
            fits(n, "hidden_ptr")
        yield f"fused_add_rmsnorm_id size={n}", lambda c, n=n: store().fused_add_rmsnorm_id(a, a, 0, 1e-6, n, True), \
            OK if n <= 512 else internal(rf"norm 0 holds 512 values, fewer than size {n}")
        yield f"fused_add_rmsnorm_id norm_id={n}", lambda c, n=n: store().fused_add_rmsnorm_id(a, a, n, 1e-6, 8, True), \
            OK if n == 0 else value(rf"norm_id {n} out of range \(1\)")
        yield f"silu_mul size={n}", lambda c, n=n: store().silu_mul(a, a, a, n), fits(n, "gate_ptr")
        yield f"gated_rmsnorm_silu nv={n}", lambda c, n=n: store().gated_rmsnorm_silu(a, a, a, a, 1e-6, n, 8), \
            fits(n, "x_ptr", 8)
        yield f"gated_rmsnorm_silu dv={n}", lambda c, n=n: store().gated_rmsnorm_silu(a, a, a, a, 1e-6, 2, n), \
            fits(n, "x_ptr", 2)
        yield f"moe_route topk={n}", lambda c, n=n: store().moe_route(0, a, a, a, n, 1, True), \
            OK if n <= 8 else internal(r"assertion failed: k <= n")
        yield f"moe_route route_id={n}", lambda c, n=n: store().moe_route(n, a, a, a, 2, 0, False), \
            OK if n == 0 else value(rf"route_id {n} out of range \(1\)")
        yield f"fused_shared_expert down_wid={n}", lambda c, n=n: store().fused_shared_expert(0, n, a, a), \
            OK if n == 1 else internal(r"(index out of bounds: the len is 2 but the index is \d+|down weight has .*)")


GROUPS = {
    "forward_moe_direct": cases_forward_moe_direct,
    "submit_forward": cases_submit_forward,
    "moe_forward": cases_moe_forward,
    "routing": cases_routing,
    "export": cases_export,
    "reduce": cases_reduce,
    "construction": cases_construction,
    "decode_store": cases_decode_store,
    "decode_ops": cases_decode_ops,
}


def child_main(group, model_dir):
    """Runs one group's cases on a fresh engine per case, one JSON line per case."""
    for name, fn, _ in GROUPS[group]():
        print(json.dumps({"start": name}), flush=True)
        ctx = Ctx(model_dir) if group not in ("construction", "decode_store", "decode_ops") else None
        try:
            fn(ctx)
            result = {"case": name, "type": "ok", "message": ""}
        except BaseException as e:  # noqa: BLE001 - the class is what the case checks
            result = {"case": name, "type": type(e).__name__, "message": str(e)}
        print(json.dumps(result), flush=True)


# --- the parent --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("group", sorted(GROUPS))
def test_extreme_arguments(group, tiny_moe):
    model_dir = str(tiny_moe[0])
    code = f"import sys; sys.path.insert(0, {HERE!r}); import test_extreme_arguments as t; t.child_main({group!r}, {model_dir!r})"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, SPDLOG_LEVEL="off"))
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    results = {r["case"]: r for r in lines if "case" in r}
    started = [r["start"] for r in lines if "start" in r]
    assert proc.returncode == 0, (f"child ended with {proc.returncode} during case {started[-1] if started else None}:"
                                  f"\n{proc.stderr[-3000:]}")
    failures = []
    for name, _, (want_type, pattern) in GROUPS[group]():
        got = results.get(name)
        if got is None:
            failures.append(f"{name}: no result")
            continue
        types = want_type.split("|")
        if got["type"] not in types or (pattern is not None and got["type"] != "ok"
                                         and not re.fullmatch(pattern, got["message"], re.S)):
            failures.append(f"{name}: got {got['type']} {got['message']!r}, want {want_type} {pattern!r}")
    assert not failures, "\n".join(failures)
