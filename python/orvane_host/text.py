"""The tokenizer side of a model directory: tokenizer.json (read with the tokenizers package), the chat template
of tokenizer_config.json or chat_template.jinja (rendered with jinja2), and the stop ids."""

from __future__ import annotations

import json
from pathlib import Path

from .errors import HostError


def _read_json(path: Path) -> dict:
    if not path.is_file():
        return {}
    try:
        v = json.loads(path.read_text())
    except (OSError, ValueError, UnicodeDecodeError) as e:
        raise HostError(f"cannot read {path.name}: {e}") from None
    return v if isinstance(v, dict) else {}


def _token_text(v):
    """A special token as tokenizer_config.json writes it: a string or an object with its content."""
    if isinstance(v, dict):
        v = v.get("content")
    return v if isinstance(v, str) else None


class Text:
    def __init__(self, model_dir):
        self.dir = Path(model_dir)
        if not self.dir.is_dir():
            raise HostError(f"model directory not found: {self.dir}")
        path = self.dir / "tokenizer.json"
        if not path.is_file():
            raise HostError(f"tokenizer.json not found in {self.dir}")
        try:
            from tokenizers import Tokenizer
            self.tokenizer = Tokenizer.from_file(str(path))
        except Exception as e:  # the tokenizers package reports parse errors as plain Exceptions
            raise HostError(f"cannot load tokenizer.json: {str(e).splitlines()[0] if str(e) else type(e).__name__}") \
                from None
        self.config = _read_json(self.dir / "tokenizer_config.json")
        self.template = self._template()

    def _template(self):
        jinja = self.dir / "chat_template.jinja"
        if jinja.is_file():
            return jinja.read_text()
        t = self.config.get("chat_template")
        if isinstance(t, list):  # named templates: the default one
            named = {d.get("name"): d.get("template") for d in t if isinstance(d, dict)}
            t = named.get("default")
        return t if isinstance(t, str) and t.strip() else None

    def special(self, key):
        return _token_text(self.config.get(key))

    def chat(self, prompt: str) -> str:
        """The prompt as one user turn of the chat template, with the assistant's turn opened."""
        try:
            import jinja2
            from jinja2.sandbox import ImmutableSandboxedEnvironment
        except ImportError:
            raise HostError("the chat template needs jinja2 (or pass --no-chat-template)") from None

        def raise_exception(message):
            raise jinja2.exceptions.TemplateError(message)

        env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
        env.globals["raise_exception"] = raise_exception
        try:
            return env.from_string(self.template).render(
                messages=[{"role": "user", "content": prompt}], add_generation_prompt=True,
                bos_token=self.special("bos_token") or "", eos_token=self.special("eos_token") or "")
        except jinja2.exceptions.TemplateError as e:
            raise HostError(f"the chat template failed: {e}") from None

    def encode(self, prompt: str, chat: bool) -> list[int]:
        if chat and self.template:
            # The template writes the special tokens itself.
            return self.tokenizer.encode(self.chat(prompt), add_special_tokens=False).ids
        return self.tokenizer.encode(prompt).ids

    def stop_ids(self, model_config: dict) -> list[int]:
        """eos_token_id of config.json and generation_config.json, and the tokenizer's eos token."""
        ids = []
        for cfg in (model_config, _read_json(self.dir / "generation_config.json")):
            v = cfg.get("eos_token_id")
            for x in (v if isinstance(v, list) else [v]):
                if isinstance(x, int) and not isinstance(x, bool) and x >= 0:
                    ids.append(x)
        eos = self.special("eos_token")
        if eos is not None and self.tokenizer.token_to_id(eos) is not None:
            ids.append(self.tokenizer.token_to_id(eos))
        return sorted(set(ids))
