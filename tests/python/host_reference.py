"""transformers as the reference of the host: the model of a checkpoint directory in float64, with every weight
that the engine quantizes replaced by its dequantized value (the dense weights as the decode store quantizes
them, the routed experts as the expert loader does), and the routed experts' input rounded to BF16 as the engine
receives it. What is left between the two is the engine's own arithmetic: INT16 activations, f32 accumulation."""

from __future__ import annotations

import numpy as np
import torch

from quant_reference import narrow_rne, quantize, widen
from reference import quantize_weight

# Parameters that the decode store keeps as they are (f32 copies or BF16): everything else 2-D is quantized.
UNQUANTIZED = ("embed_tokens", "mlp.gate.weight", "kv_b_proj", "norm", "conv1d", "A_log", "dt_bias")


def store_dequantized(w: np.ndarray, group_size: int, bits: int) -> np.ndarray:
    """A dense weight as the decode store holds it (input widths padded to the group size with zeros, as the
    host pads its MLP widths)."""
    rows, cols = w.shape
    padded = -(-cols // group_size) * group_size
    x = np.zeros((rows, padded), np.float32)
    x[:, :cols] = w
    q, s = quantize_weight(x, group_size, bits)
    d = q.reshape(rows, -1, group_size) * s.reshape(rows, -1, 1).astype(np.float64)
    return d.reshape(rows, padded)[:, :cols]


def expert_dequantized(w: np.ndarray, group_size: int, bits: int) -> np.ndarray:
    """One expert projection [rows, cols] as the expert loader quantizes its BF16 words."""
    rows, cols = w.shape
    level, stored = quantize(narrow_rne(w.astype(np.float32)), group_size, bits)
    s = widen(stored).astype(np.float64)
    return (level.reshape(rows, cols // group_size, group_size) * s[:, :, None]).reshape(rows, cols)


def reference(folder, dense_group: int, dense_bits: int, expert_group: int, expert_bits: int):
    import transformers

    # The eager experts loop (the grouped kernels take no float64) and eager attention.
    model = transformers.AutoModelForCausalLM.from_pretrained(str(folder), dtype=torch.float64,
                                                              experts_implementation="eager",
                                                              attn_implementation="eager")
    model.eval()
    with torch.no_grad():
        for name, p in model.named_parameters():
            w = p.detach().numpy()
            if name.endswith("experts.gate_up_proj") or name.endswith("experts.down_proj"):
                p.copy_(torch.from_numpy(np.stack([expert_dequantized(e, expert_group, expert_bits) for e in w])))
            elif p.dim() == 2 and not any(u in name for u in UNQUANTIZED):
                p.copy_(torch.from_numpy(store_dequantized(w.astype(np.float32), dense_group, dense_bits)))
    for name, module in model.named_modules():
        if name.endswith("mlp.experts"):
            module.register_forward_pre_hook(_bf16_input)
    return model


def _bf16_input(module, args):
    x = args[0]
    return (x.to(torch.float32).to(torch.bfloat16).to(x.dtype),) + tuple(args[1:])


def logits(model, tokens) -> np.ndarray:
    """The reference's logits at every position of `tokens` (one forward over the whole sequence)."""
    with torch.no_grad():
        return model(torch.tensor([tokens])).logits[0].numpy()


def greedy(model, tokens, n) -> list[int]:
    with torch.no_grad():
        out = model.generate(torch.tensor([tokens]), max_new_tokens=n, min_new_tokens=n, do_sample=False,
                             eos_token_id=None, pad_token_id=0)
    return out[0, len(tokens):].tolist()


def routing_margins(model, tokens) -> np.ndarray:
    """[layers, positions]: how far the last chosen expert's selection value lies above the first expert left
    out, in transformers' routing of `tokens` (softmax probabilities, or sigmoid scores plus the correction)."""
    recorded = []

    def hook(module, args, out):
        logits = out[0].detach().to(torch.float64)
        if hasattr(module, "e_score_correction_bias"):
            select = torch.sigmoid(logits) + module.e_score_correction_bias.to(torch.float64)
        else:
            select = torch.softmax(logits, dim=-1)
        top = torch.sort(select, dim=-1, descending=True).values
        recorded.append((top[:, module.top_k - 1] - top[:, module.top_k]).numpy())

    handles = [m.register_forward_hook(hook) for n, m in model.named_modules() if n.endswith("mlp.gate")]
    try:
        logits(model, tokens)
    finally:
        for h in handles:
            h.remove()
    return np.stack(recorded)
