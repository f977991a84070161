"""The generation loops: generate_batch and generate_loop against decode_step stepped by hand with the argmax
taken here; stop ids and the token budget; the text streamed to the callback, checked against a byte-level BPE
tokenizer.json trained in the test by the tokenizers package (multi-byte characters split over several tokens
arrive whole, and the pieces concatenate to the tokenizer's decoding of all ids); callbacks that raise; the
sampler's guarantees at temperature > 0; the refusals; and a second Python thread that keeps running while a
generation runs.

Two kinds of model: random models of test_decode_step (grouped-query attention, Gated DeltaNet), and a model
without layers whose embedding is one-hot and whose LM head maps each token to a chosen successor, so that
greedy generation follows a scripted sequence of ids."""

import sys
import threading
import time

import numpy as np
import pytest

import orvane
from test_decode_step import Builder, DeltaNet, Gqa, RefModel, addr, rope_table, run

tokenizers = pytest.importorskip("tokenizers")

F32 = np.float32
GS = 32
CORPUS = [
    "the quick brown fox jumps over the lazy dog",
    "a cafe is not a café, and naïve is not naive; résumé",
    "日本語のテキストと中文文本",
    "emoji 🙂 and 🎉 and 🙂🙂",
    "plain words, plain words, more plain words",
] * 4
EOS = "<eos>"


def byte_chars():
    """The byte-level alphabet: byte value → the character that stands for it in the vocabulary."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


@pytest.fixture(scope="module")
def tok(tmp_path_factory):
    """(path of tokenizer.json, tokenizers.Tokenizer): byte-level BPE trained on CORPUS, with a special <eos>."""
    from tokenizers import decoders, models, pre_tokenizers, trainers

    t = tokenizers.Tokenizer(models.BPE())
    t.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    t.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=300, special_tokens=[EOS], show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    t.train_from_iterator(CORPUS, trainer)
    path = str(tmp_path_factory.mktemp("tokenizer") / "tokenizer.json")
    t.save(path)
    loaded = tokenizers.Tokenizer.from_file(path)
    assert all(loaded.token_to_id(c) is not None for c in byte_chars().values())
    return path, loaded


def byte_id(t, b):
    return t.token_to_id(byte_chars()[b])


def byte_ids(t, text):
    """The ids of the single-byte tokens of text's UTF-8 bytes."""
    return [byte_id(t, b) for b in text.encode()]


# ---- models ---------------------------------------------------------------------------------------------------

class Successor:
    """A model without layers: logits = head · RMSNorm(one-hot(token)); head[j, t] = 1 where j = next_of[t]."""

    def __init__(self, vocab, next_of, default):
        self.vocab = vocab
        self.hidden = -(-vocab // GS) * GS
        self.store = orvane.CpuDecodeStore(group_size=GS, parallel=True)
        self.embedding = np.eye(vocab, self.hidden, dtype=F32)
        head = np.zeros((vocab, self.hidden), F32)
        for t in range(vocab):
            head[next_of.get(t, default), t] = 1.0
        norm = np.ones(self.hidden, F32)
        head_id = self.store.store_weight_f32(addr(head), vocab, self.hidden, 8)
        norm_id = self.store.store_norm_weight(addr(norm), self.hidden)
        self.store.configure_decode(self.hidden, 0, 1e-5, norm_id, head_id, vocab, 1, 1, True, 1.0,
                                    addr(self.embedding))
        self.store.finalize_decode()
        self.store.set_decode_state(0, 0, [], [], [], [])


def scripted(t, ids):
    """A Successor model that, started from ids[0], generates ids[1:] and then <eos> forever."""
    assert len(set(ids)) == len(ids)
    eos = t.token_to_id(EOS)
    return Successor(t.get_vocab_size(), dict(zip(ids, ids[1:])), eos)


class Random:
    """A random model of test_decode_step with the tokenizer's vocabulary; `reset` restores the request state."""

    def __init__(self, kind, vocab, max_seq=48, seed=3):
        self.b = Builder(seed=seed)
        self.max_seq = max_seq
        if kind == "gqa":
            layers = [Gqa(4, 2, 32, True, "per_head", "shared", 8, max_seq), Gqa(2, 1, 32, False, None, None, 16, max_seq)]
            self.model = RefModel(self.b, layers, vocab=vocab, rope=rope_table(max_seq, 16))
        else:
            layers = [DeltaNet(2, 2, 16, 16, 4), DeltaNet(1, 2, 16, 16, 2)]
            self.model = RefModel(self.b, layers, vocab=vocab)
        self.store = self.b.store
        self.vocab = vocab
        run(self.model, self.b, [], max_seq)  # installs caches and states

    def reset(self):
        for layer in self.model.layers:
            for name in ("k_cache", "v_cache"):
                if hasattr(layer, name):
                    getattr(layer, name)[...] = np.nan
            for name in ("conv_state", "state"):
                if hasattr(layer, name):
                    getattr(layer, name)[...] = 0

    def replay(self, first, ids, start=0):
        """The logits of stepping first, ids[:-1] by hand from position start."""
        out = []
        for p, token in enumerate([first] + list(ids[:-1])):
            logits = np.full(self.vocab, np.nan, F32)
            self.store.decode_step(token, start + p, addr(logits))
            out.append(logits)
        return out


def greedy_by_hand(m, first, count, start=0):
    ids, token = [], first
    for p in range(count):
        logits = np.full(m.vocab, np.nan, F32)
        m.store.decode_step(token, start + p, addr(logits))
        token = int(np.argmax(logits))
        ids.append(token)
    return ids


class Recorder:
    def __init__(self, raise_at=None, exc=None):
        self.calls = []
        self.raise_at, self.exc = raise_at, exc

    def __call__(self, token_id, text, finish_reason):
        assert type(token_id) is int and type(text) is str
        self.calls.append((token_id, text, finish_reason))
        if self.raise_at is not None and len(self.calls) == self.raise_at:
            raise self.exc

    @property
    def ids(self):
        return [c[0] for c in self.calls]

    @property
    def text(self):
        return "".join(c[1] for c in self.calls)

    @property
    def reasons(self):
        return [c[2] for c in self.calls]


def loop(m, tok, first, start, max_tokens, stop=(), temperature=0.0, top_k=0, top_p=1.0, callback=None):
    cb = callback or Recorder()
    n = m.store.generate_loop(first, start, max_tokens, temperature, top_k, top_p, list(stop), tok[0], cb)
    return n, cb


# ---- greedy generation ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, first, start, max_tokens", [
    ("gqa", 5, 0, 12),
    ("gqa", 77, 3, 9),     # three positions prefilled by hand first
    ("deltanet", 250, 0, 12),
])
@pytest.mark.parametrize("method", ["generate_batch", "generate_loop"])
def test_greedy_generation_equals_stepping_and_taking_the_argmax(tok, kind, first, start, max_tokens, method):
    m = Random(kind, tok[1].get_vocab_size())
    prefix = [9, 8, 7][:start]
    logits = np.zeros(m.vocab, F32)

    def prefill():
        m.reset()
        for p, token in enumerate(prefix):
            m.store.decode_step(token, p, addr(logits))

    prefill()
    want = greedy_by_hand(m, first, max_tokens, start)
    prefill()
    if method == "generate_batch":
        got = m.store.generate_batch(first, start, max_tokens, 0.0, 0, 1.0, [])
        assert got == want
    else:
        n, cb = loop(m, tok, first, start, max_tokens)
        assert n == max_tokens
        assert cb.ids == want
        assert cb.reasons == [None] * (max_tokens - 1) + ["length"]
        assert cb.text == tok[1].decode(want, skip_special_tokens=True)


# ---- stop ids and the budget ----------------------------------------------------------------------------------

def test_stop_ids_and_the_token_budget(tok):
    t = tok[1]
    script = [t.token_to_id(c) for c in "abcdefghijklm"]  # a → b → c → … → m → <eos> → <eos> …
    m = scripted(t, script)
    eos = t.token_to_id(EOS)
    x = script
    cases = [
        # first, max_tokens, stop ids, expected ids, finish reasons
        (x[0], 10, [x[3]], x[1:4], [None, None, "stop"]),                      # stop at step 3 of 10
        (x[0], 10, [x[5], x[3]], x[1:4], [None, None, "stop"]),                # the first one sampled ends it
        (x[0], 3, [x[3]], x[1:4], [None, None, "stop"]),                       # stop beats the budget
        (x[0], 1, [], x[1:2], ["length"]),
        (x[0], 1, [x[1]], x[1:2], ["stop"]),
        (x[0], 4, [x[0]], x[1:5], [None, None, None, "length"]),               # first_token never tested
        (x[0], 0, [x[1]], [], []),                                             # no step at all
        (x[10], 5, [], [x[11], x[12], eos, eos, eos], [None] * 4 + ["length"]),
        (x[10], 5, [eos, eos], [x[11], x[12], eos], [None, None, "stop"]),
    ]
    for first, max_tokens, stop, ids, reasons in cases:
        assert m.store.generate_batch(first, 0, max_tokens, 0.0, 0, 1.0, stop) == ids
        n, cb = loop(m, tok, first, 0, max_tokens, stop)
        assert (n, cb.ids, cb.reasons) == (len(ids), ids, reasons)
        assert cb.text == t.decode(ids, skip_special_tokens=True)


# ---- text ---------------------------------------------------------------------------------------------------

def test_multi_byte_characters_arrive_whole(tok):
    t = tok[1]
    a, b, space = t.token_to_id("a"), t.token_to_id("b"), byte_id(t, ord(" "))
    eos = t.token_to_id(EOS)
    cases = [
        # script after the first token, expected text per callback
        (byte_ids(t, "日") + [b], ["", "", "日", "b"]),
        (byte_ids(t, "é") + byte_ids(t, "🙂") + [b], ["", "é", "", "", "", "🙂", "b"]),
        # a run of three-byte characters, each split over three tokens (distinct bytes: 日 E6 97 A5, 中 E4 B8 AD)
        (byte_ids(t, "日中") + [space], ["", "", "日", "", "", "中", " "]),
        # the run ends inside a character: the last token delivers what the tokenizer makes of the bytes
        (byte_ids(t, "🙂")[:2], ["", "\ufffd"]),
        (byte_ids(t, "日")[:2] + [eos], ["", "", "\ufffd"]),
    ]
    for script, pieces in cases:
        m = scripted(t, [a] + script)
        stop = [eos] if script[-1] == eos else []
        n, cb = loop(m, tok, a, 0, len(script), stop)
        assert [c[1] for c in cb.calls] == pieces
        assert cb.ids == script
        assert cb.text == t.decode(script, skip_special_tokens=True)


def test_the_texts_concatenate_to_the_decoding_of_random_sequences(tok):
    # Random models sample all sorts of ids: lone continuation bytes, truncated characters, merged tokens.
    t = tok[1]
    m = Random("deltanet", t.get_vocab_size(), seed=8)
    for temperature, seed_token in [(0.0, 3), (3.0, 200), (3.0, 260)]:
        m.reset()
        n, cb = loop(m, tok, seed_token, 0, 40, temperature=temperature)
        assert n == 40
        assert cb.text == t.decode(cb.ids, skip_special_tokens=True)


# ---- callbacks that raise -------------------------------------------------------------------------------------

class Stop(Exception):
    pass


@pytest.mark.parametrize("exc", [Stop("enough"), KeyboardInterrupt(), ValueError("bad")])
def test_a_raising_callback_ends_the_run_and_leaves_the_state_consistent(tok, exc):
    m = Random("gqa", tok[1].get_vocab_size())
    full = m.store.generate_batch(5, 0, 6, 0.0, 0, 1.0, [])
    m.reset()
    cb = Recorder(raise_at=2, exc=exc)
    with pytest.raises(type(exc)) as raised:
        loop(m, tok, 5, 0, 6, callback=cb)
    assert raised.value is exc
    assert cb.ids == full[:2]
    # Two steps ran: rows 0 and 1 of the caches are written, the rest not; the store is free again and the run
    # continues where it stopped as if it had never been interrupted.
    k_cache = m.model.layers[0].k_cache
    assert not np.isnan(k_cache[:2]).any() and np.isnan(k_cache[2:]).all()
    assert m.store.generate_batch(full[1], 2, 4, 0.0, 0, 1.0, []) == full[2:]


@pytest.mark.parametrize("call, message", [
    (lambda s: s.num_weights(), "Already mutably borrowed"),
    (lambda s: s.generate_batch(1, 0, 1, 0.0, 0, 1.0, []), "Already borrowed"),
])
def test_a_callback_that_calls_the_same_store_is_refused(tok, call, message):
    m = Random("gqa", tok[1].get_vocab_size())

    def callback(token_id, text, finish_reason):
        call(m.store)

    with pytest.raises(RuntimeError, match=f"^{message}$"):
        loop(m, tok, 5, 0, 3, callback=callback)
    assert m.store.num_weights() > 0  # released afterwards


# ---- sampling -------------------------------------------------------------------------------------------------

def ranks(logits, temperature):
    """Token ids by decreasing probability and their probabilities (float64)."""
    z = logits.astype(np.float64) / temperature
    order = np.argsort(-z, kind="stable")
    p = np.exp(z[order] - z[order[0]])
    return order, p / p.sum()


@pytest.mark.parametrize("temperature, top_k, top_p, rule", [
    (1.0, 1, 1.0, "greedy"),       # one candidate: the argmax, whatever the draw
    (5.0, 1, 0.3, "greedy"),
    (1.0, 0, 0.0, "greedy"),       # top_p 0 keeps the most probable candidate only
    (2.0, 3, 1.0, "top_k"),        # every draw among the three largest logits
    (1.5, 0, 0.6, "top_p"),        # every draw inside the nucleus of probability 0.6
    (1.5, 4, 0.9, "top_p"),
    (1e3, 2, 1.0, "spread"),       # two nearly equal candidates: the draws use both
])
def test_sampling_draws_follow_the_cuts(tok, temperature, top_k, top_p, rule):
    m = Random("gqa", tok[1].get_vocab_size(), seed=17)
    n = 40
    ids = m.store.generate_batch(11, 0, n, temperature, top_k, top_p, [])
    assert len(ids) == n
    m.reset()
    logits = m.replay(11, ids)
    if rule == "greedy":
        assert ids == [int(np.argmax(l)) for l in logits]
    for token, l in zip(ids, logits):
        order, p = ranks(l, temperature)
        rank = int(np.where(order == token)[0][0])
        if rule == "top_k":
            assert rank < top_k
        elif rule == "top_p":
            k = top_k or len(order)
            pk = p[:k] / p[:k].sum()  # the softmax over the top-k candidates
            kept = int(np.searchsorted(np.cumsum(pk), top_p - 1e-5)) + 1  # the first prefix reaching top_p
            assert rank < min(kept + 1, k)  # (one more for a prefix sum within rounding of top_p)
        elif rule == "spread":
            assert rank < 2
    if rule == "spread":
        top = [int(np.argmax(l)) for l in logits]
        differ = sum(a != b for a, b in zip(ids, top))
        assert 0 < differ < n  # each draw picks either with probability ≈ 1/2: all-equal has chance 2^-40


# ---- errors ---------------------------------------------------------------------------------------------------

def tokenizer_error(path):
    with pytest.raises(Exception) as e:
        tokenizers.Tokenizer.from_file(path)
    return str(e.value)


@pytest.mark.parametrize("what", ["missing", "not json", "not a tokenizer", "directory"])
def test_an_unloadable_tokenizer_raises_before_any_step(tok, tmp_path, what):
    path = tmp_path / "tokenizer.json"
    if what == "not json":
        path.write_text("{ not json")
    elif what == "not a tokenizer":
        path.write_text('{"version": "1.0"}')
    elif what == "directory":
        path.mkdir()
    m = Random("gqa", tok[1].get_vocab_size())
    cb = Recorder()
    expected = f"Failed to load tokenizer {path}: {tokenizer_error(str(path))}"
    with pytest.raises(RuntimeError) as e:
        m.store.generate_loop(5, 0, 4, 0.0, 0, 1.0, [], str(path), cb)
    assert str(e.value) == expected
    assert cb.calls == []
    assert np.isnan(m.model.layers[0].k_cache).all()


def test_refusals(tok):
    vocab = tok[1].get_vocab_size()
    bare = orvane.CpuDecodeStore()
    m = Random("gqa", vocab, max_seq=4)
    cases = [
        (lambda: bare.generate_batch(0, 0, 3, 0.0, 0, 1.0, []), RuntimeError, "Call configure_decode first"),
        (lambda: bare.generate_loop(0, 0, 3, 0.0, 0, 1.0, [], tok[0], Recorder()), RuntimeError,
         "Call configure_decode first"),
        (lambda: bare.generate_loop(0, 0, 0, 0.0, 0, 1.0, [], tok[0], Recorder()), RuntimeError,
         "Call configure_decode first"),
        (lambda: m.store.generate_loop(0, 0, 3, 0.0, 0, 1.0, [], tok[0], 7), TypeError,
         "argument 'callback': 'int' object is not callable"),
        (lambda: m.store.generate_batch(0, 0, 3, 0.0, 0, 1.0, "12"), TypeError, None),
        (lambda: m.store.generate_batch(0, 0, 3, 0.0, 0, 1.0, [-1]), OverflowError, None),
        (lambda: m.store.generate_batch(vocab, 0, 3, 0.0, 0, 1.0, []), ValueError,
         f"token_id {vocab} out of range (vocab_size {vocab})"),
        (lambda: m.store.generate_loop(vocab, 0, 3, 0.0, 0, 1.0, [], tok[0], Recorder()), ValueError,
         f"token_id {vocab} out of range (vocab_size {vocab})"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as e:
            call()
        if message is not None:
            assert str(e.value) == message
    # A budget of 0 runs nothing, whatever the first token.
    assert m.store.generate_batch(vocab, 0, 0, 0.0, 0, 1.0, []) == []
    assert loop(m, tok, vocab, 0, 0)[0] == 0


def test_a_step_error_ends_the_run_and_tokens_already_delivered_stay_delivered(tok):
    m = Random("gqa", tok[1].get_vocab_size(), max_seq=4)
    cb = Recorder()
    with pytest.raises(ValueError, match=r"^position 4 beyond the caches of 4 rows$"):
        loop(m, tok, 5, 1, 10, callback=cb)
    # positions 1, 2, 3 ran; the step at 4 failed
    assert len(cb.calls) == 3 and cb.reasons == [None] * 3
    with pytest.raises(ValueError, match=r"^position 4 beyond the caches of 4 rows$"):
        m.store.generate_batch(5, 2, 10, 0.0, 0, 1.0, [])


# ---- the interpreter lock ------------------------------------------------------------------------------------

class Wide:
    """A model without layers and with a wide LM head [16384, 1024]: steps long enough for another thread to be
    scheduled while one runs."""

    def __init__(self, vocab=16384, hidden=1024):
        rng = np.random.default_rng(0)
        self.vocab = vocab
        self.store = orvane.CpuDecodeStore(group_size=GS)
        self.embedding = rng.standard_normal((vocab, hidden), dtype=F32)
        head = rng.standard_normal((vocab, hidden), dtype=F32)
        norm = np.ones(hidden, F32)
        head_id = self.store.store_weight_f32(addr(head), vocab, hidden, 8)
        norm_id = self.store.store_norm_weight(addr(norm), hidden)
        self.store.configure_decode(hidden, 0, 1e-5, norm_id, head_id, vocab, 1, 1, True, 1.0, addr(self.embedding))
        self.store.finalize_decode()


@pytest.mark.parametrize("method", ["decode_step", "generate_batch", "generate_loop"])
def test_another_python_thread_runs_during_the_native_steps(tok, method):
    m = Wide()
    logits = np.zeros(m.vocab, F32)
    calls = {
        "decode_step": lambda: [m.store.decode_step(5, p, addr(logits)) for p in range(40)],
        "generate_batch": lambda: m.store.generate_batch(5, 0, 40, 0.0, 0, 1.0, []),
        "generate_loop": lambda: loop(m, tok, 5, 0, 40),
    }
    counter = [0]
    started, stop = threading.Event(), threading.Event()

    def count():
        started.set()
        while not stop.is_set():
            counter[0] += 1
            time.sleep(1e-4)  # gives the lock back

    worker = threading.Thread(target=count)
    interval = sys.getswitchinterval()
    worker.start()
    started.wait()
    # The interpreter no longer takes the lock away from this thread: only a call that releases it lets the
    # counter move between the two readings.
    sys.setswitchinterval(1e3)
    try:
        before = counter[0]
        calls[method]()
        after = counter[0]
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        worker.join()
    assert after > before


def test_an_interrupt_ends_a_long_generate_batch_between_two_tokens(tok):
    import _thread

    t = tok[1]
    m = scripted(t, [t.token_to_id("a"), t.token_to_id("b")])  # no layers: no position limit
    go = threading.Event()

    def interrupt():
        go.wait()
        _thread.interrupt_main()  # runs only once the call has released the lock (see below)

    worker = threading.Thread(target=interrupt)
    worker.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e3)
    try:
        go.set()
        with pytest.raises(KeyboardInterrupt):
            m.store.generate_batch(t.token_to_id("a"), 0, 10 ** 6, 0.0, 0, 1.0, [])
    finally:
        sys.setswitchinterval(interval)
        worker.join()
    # The store is free again.
    assert m.store.generate_batch(t.token_to_id("a"), 0, 2, 0.0, 0, 1.0, []) == [t.token_to_id("b"), t.token_to_id(EOS)]
