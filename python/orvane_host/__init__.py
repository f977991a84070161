"""orvane_host: the reference host of the orvane module. `Model(model_dir)` loads a HuggingFace MoE checkpoint
(DeepSeek-V2/V3, Qwen3-MoE, Qwen3-Next) for CPU decoding through the module's public surface; the `orvane`
command line (orvane_host.cli) runs it."""

from .errors import HostError
from .model import Model

__all__ = ["HostError", "Model"]
