"""The two standalone Gated DeltaNet methods of CpuDecodeStore, stepped over several tokens against a
step-by-step float64 torch implementation of the gated delta rule, and their refusals."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import orvane
from host_memory import buffer

F32 = np.float32


def addr(a):
    return a.ctypes.data


class Reference:
    """One Gated DeltaNet layer after its input projections, token by token, in float64."""

    def __init__(self, nk, hr, dk, dv, L, conv_weight, a_log, dt_bias, scale):
        self.nk, self.hr, self.dk, self.dv, self.L = nk, hr, dk, dv, L
        self.nv = nk * hr
        self.w = torch.tensor(conv_weight, dtype=torch.float64)
        self.a_log = torch.tensor(a_log, dtype=torch.float64)
        self.dt_bias = torch.tensor(dt_bias, dtype=torch.float64)
        self.scale = scale
        conv_dim = 2 * nk * dk + self.nv * dv
        self.conv_state = torch.zeros(conv_dim, L, dtype=torch.float64)
        self.S = torch.zeros(self.nv, dk, dv, dtype=torch.float64)

    def step(self, qkvz, ba):
        nk, hr, dk, dv = self.nk, self.hr, self.dk, self.dv
        groups = torch.tensor(qkvz, dtype=torch.float64).view(nk, 2 * dk + 2 * hr * dv)
        q, k, v, z = torch.split(groups, [dk, dk, hr * dv, hr * dv], dim=1)
        mixed = torch.cat([q.reshape(-1), k.reshape(-1), v.reshape(-1)])
        self.conv_state = torch.cat([self.conv_state[:, 1:], mixed[:, None]], dim=1)
        y = F.silu((self.conv_state * self.w).sum(dim=1))
        yq, yk, yv = torch.split(y, [nk * dk, nk * dk, self.nv * dv])
        q = F.normalize(yq.view(nk, dk), dim=-1, eps=0.0).nan_to_num(0.0).repeat_interleave(hr, 0) * self.scale
        k = F.normalize(yk.view(nk, dk), dim=-1, eps=0.0).nan_to_num(0.0).repeat_interleave(hr, 0)
        v = yv.view(self.nv, dv)
        b, a = torch.split(torch.tensor(ba, dtype=torch.float64).view(nk, 2 * hr), [hr, hr], dim=1)
        beta = torch.sigmoid(b.reshape(-1))
        g = -torch.exp(self.a_log) * F.softplus(a.reshape(-1) + self.dt_bias, threshold=20.0)
        # The delta rule: decay, read out the key's current value, write the corrected value, query.
        outs = []
        for h in range(self.nv):
            self.S[h] *= torch.exp(g[h])
            kv = k[h] @ self.S[h]
            delta = beta[h] * (v[h] - kv)
            self.S[h] += torch.outer(k[h], delta)
            outs.append(q[h] @ self.S[h])
        return dict(q=q, k=k, v=v, z=z.reshape(self.nv, dv), g=g, beta=beta, out=torch.stack(outs))


@pytest.mark.parametrize("nk, hr, dk, dv, L", [
    (2, 2, 16, 16, 4),
    (1, 3, 8, 12, 3),   # dv not a multiple of 8
    (2, 1, 32, 8, 1),   # the state holds only the newest input
    (4, 2, 64, 128, 4),
])
def test_conv_and_recurrent_follow_the_gated_delta_rule(nk, hr, dk, dv, L):
    rng = np.random.default_rng(nk * 100 + hr * 10 + dv + L)
    nv = nk * hr
    conv_dim = 2 * nk * dk + nv * dv
    conv_weight = rng.standard_normal((conv_dim, L)).astype(F32) * 0.5
    a_log = rng.standard_normal(nv).astype(F32) * 0.5
    dt_bias = rng.standard_normal(nv).astype(F32)
    scale = float(dk ** -0.5)
    ref = Reference(nk, hr, dk, dv, L, conv_weight, a_log, dt_bias, scale)

    store = orvane.CpuDecodeStore()
    conv_state = np.zeros((conv_dim, L), F32)
    state = np.zeros((nv, dk, dv), F32)
    outs = {name: np.full(shape, np.nan, F32) for name, shape in
            dict(q=(nv, dk), k=(nv, dk), v=(nv, dv), z=(nv, dv), g=nv, beta=nv, out=(nv, dv)).items()}
    for token in range(6):
        qkvz = rng.standard_normal(nk * (2 * dk + 2 * hr * dv)).astype(F32)
        ba = (rng.standard_normal(2 * nv) * 3).astype(F32)
        if token == 2:
            ba[hr:2 * hr] = 30.0 - dt_bias[:hr]   # x > 20 for the first key head's value heads
        store.linear_attention_conv(addr(qkvz), addr(ba), addr(conv_state), addr(conv_weight), addr(a_log),
                                    addr(dt_bias), scale, addr(outs["q"]), addr(outs["k"]), addr(outs["v"]),
                                    addr(outs["z"]), addr(outs["g"]), addr(outs["beta"]), nk, nv, dk, dv, hr, L)
        store.linear_attention_recurrent(addr(state), addr(outs["q"]), addr(outs["k"]), addr(outs["v"]),
                                         addr(outs["g"]), addr(outs["beta"]), addr(outs["out"]), nv, dk, dv)
        want = ref.step(qkvz, ba)
        for name, value in want.items():
            # f32 against f64: single-precision rounding through a few hundred operations.
            np.testing.assert_allclose(outs[name], value.numpy(), rtol=1e-4, atol=1e-5, err_msg=f"{name} @ {token}")
        np.testing.assert_allclose(conv_state, ref.conv_state.numpy(), rtol=0, atol=0)
        np.testing.assert_allclose(state, ref.S.numpy(), rtol=1e-4, atol=1e-5)


def test_zero_query_and_key_heads_give_zeros_not_nan():
    nk, hr, dk, dv, L = 2, 2, 8, 8, 1
    nv, conv_dim = nk * hr, 2 * nk * dk + nk * hr * dv
    qkvz = np.ones(nk * (2 * dk + 2 * hr * dv), F32)
    qkvz[:2 * dk] = 0.0   # q and k of key head 0
    buffers = [np.zeros(n, F32) for n in (2 * nv, conv_dim * L)] + [np.ones(conv_dim * L, F32)] + \
        [np.zeros(n, F32) for n in (nv, nv, nv * dk, nv * dk, nv * dv, nv * dv, nv, nv)]
    ba, cs, cw, al, dt, q, k, v, z, g, beta = buffers
    orvane.CpuDecodeStore().linear_attention_conv(addr(qkvz), addr(ba), addr(cs), addr(cw), addr(al), addr(dt), 1.0,
                                                  addr(q), addr(k), addr(v), addr(z), addr(g), addr(beta),
                                                  nk, nv, dk, dv, hr, L)
    assert not np.isnan(q).any() and not np.isnan(k).any()
    assert not q[:hr * dk].any() and not k[:hr * dk].any()   # value heads 0 and 1 share key head 0
    assert q[hr * dk:].all() and k[hr * dk:].all()


CONV_BUFFERS = ("qkvz", "ba", "conv_state", "conv_weight", "a_log", "dt_bias", "q", "k", "v", "z", "g", "beta")
RECURRENT_BUFFERS = ("state", "q", "k", "v", "g", "beta", "out")


def prepare(kind, nk=1, nv=2, dk=8, dv=8, hr=2, kernel_dim=4, null=None, size=4096):
    """A call of one method with every buffer `size` floats long and unmapped memory after it (the one named
    `null` passed as address 0); returns the call and the buffers."""
    names = CONV_BUFFERS if kind == "conv" else RECURRENT_BUFFERS
    bufs = {n: buffer(n, size, F32, 0.5) for n in names}
    p = {n: (0 if n == null else addr(b)) for n, b in bufs.items()}
    store = orvane.CpuDecodeStore()
    if kind == "conv":
        def call():
            store.linear_attention_conv(p["qkvz"], p["ba"], p["conv_state"], p["conv_weight"], p["a_log"],
                                        p["dt_bias"], 1.0, p["q"], p["k"], p["v"], p["z"], p["g"], p["beta"],
                                        nk, nv, dk, dv, hr, kernel_dim)
    else:
        def call():
            store.linear_attention_recurrent(p["state"], p["q"], p["k"], p["v"], p["g"], p["beta"], p["out"],
                                             nv, dk, dv)
    return call, bufs


@pytest.mark.parametrize("kind, kwargs, message", [
    ("conv", dict(hr=0), "hr must not be 0"),
    ("conv", dict(nv=3), r"nv 3 must equal nk 1 × hr 2"),
    ("conv", dict(kernel_dim=0), "kernel_dim must not be 0"),
    ("conv", dict(nk=2**62, hr=4, nv=0), r"nv 0 must equal nk 4611686018427387904 × hr 4"),
    ("conv", dict(dk=2**63), r"size 2 × 9223372036854775808 overflows 64 bits"),
    ("conv", dict(dv=2**62), r"size 9223372036854775808 × 2 overflows 64 bits"),
    ("conv", dict(dk=2**40), r"qkvz_ptr extent of \d+ bytes (is too large to exist|reaches unmapped memory)"),
    ("conv", dict(null="z"), "z_out_ptr is a null address"),
    ("conv", dict(kernel_dim=2**20), r"conv_state_ptr extent of \d+ bytes (is too large to exist|reaches unmapped memory)"),
    ("recurrent", dict(dk=2**32, dv=2**32), r"size 8589934592 × 4294967296 overflows 64 bits"),
    ("recurrent", dict(nv=2**63), r"size 9223372036854775808 × 8 overflows 64 bits"),
    ("recurrent", dict(dv=2**50), r"state_ptr extent of \d+ bytes is too large to exist"),
    ("recurrent", dict(null="beta"), "beta_ptr is a null address"),
])
def test_refusals_are_internal_failures_that_write_nothing(kind, kwargs, message):
    call, bufs = prepare(kind, **kwargs)
    before = {n: b.copy() for n, b in bufs.items()}
    with pytest.raises(orvane.InternalError, match=message):
        call()
    for n, b in bufs.items():
        np.testing.assert_array_equal(b, before[n], err_msg=n)


@pytest.mark.parametrize("kind, kwargs", [
    ("conv", dict(nk=0, nv=0)),
    ("conv", dict(dk=0, dv=0)),
    ("recurrent", dict(nv=0)),
    ("recurrent", dict(dk=0)),
])
def test_empty_shapes_are_accepted(kind, kwargs):
    call, _ = prepare(kind, **kwargs)
    call()


def test_negative_sizes_are_overflow_errors():
    call, _ = prepare("recurrent", nv=-1)
    with pytest.raises(OverflowError):
        call()
