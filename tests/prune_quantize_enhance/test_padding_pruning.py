"""Padding pruner: the padded length, the prompt scan, the wrapper's life cycle, and a Flux run."""

import inspect

import pytest
import torch

from ostrel.config.krell_config import KrellConfig
from ostrel.engine.save import SAVE_FUNCTIONS
from ostrel_kiv.algorithms.pruning.padding_pruning import PaddingPruner, PaddingPruningHelper
from ostrel_kiv.krell import krell


class WordTokenizer:
    """One token per whitespace-separated word; records every text it encodes."""

    def __init__(self):
        self.texts = []

    def encode(self, text):
        self.texts.append(text)
        return str(text).split()


class RecordingPipe:
    """A pipeline stand-in whose call records what it receives."""

    def __init__(self):
        self.calls = []

    def __call__(self, prompt=None, negative_prompt=None, max_sequence_length: int = 512, **kwargs):
        """Run the fake pipeline."""
        self.calls.append((prompt, negative_prompt, max_sequence_length, kwargs))
        return "output"


class RecordingArgsPipe:
    """Records the raw positional and keyword arguments of each call."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, max_sequence_length: int = 512, **kwargs):
        self.calls.append((args, dict(kwargs, max_sequence_length=max_sequence_length)))


def words(n):
    return " ".join(["w"] * n)


def enabled_helper(pipe, min_tokens=64, tokenizer=None):
    helper = PaddingPruningHelper(pipe, min_tokens, tokenizer or WordTokenizer())
    helper.enable()
    return helper


@pytest.mark.parametrize(
    "min_tokens, tokens, given, expected",
    [
        (64, 64, None, 64),  # exactly min_tokens: no doubling
        (64, 65, None, 128),
        (64, 129, None, 256),
        (64, 600, None, 512),  # doubling reaches 1024, capped at the signature's default
        (128, 10, 77, 77),  # the caller's smaller cap wins
        (64, 100, 300, 128),  # the caller's larger value is replaced
        (1, 5, None, 8),
    ],
)
def test_padded_length(min_tokens, tokens, given, expected):
    pipe = RecordingPipe()
    enabled_helper(pipe, min_tokens)
    kwargs = {} if given is None else {"max_sequence_length": given}
    assert pipe.__call__(words(tokens), negative_prompt=words(3), **kwargs) == "output"
    assert pipe.calls[-1][2] == expected


class MyStr(str):
    pass


class MyList(list):
    pass


@pytest.mark.parametrize(
    "args, kwargs, encoded",
    [
        (("s1", ["s2", "s3"], 5, "s4"), {}, ["s1", "s2", "s3"]),  # a number ends the scan
        (([], [1, "x"], "s"), {}, ["s"]),  # lists without a leading string are skipped
        (
            (),
            {
                "prompt": "p",
                "prompt_2": ["q", "r"],
                "negative_prompt": None,
                "prompt_embeds": torch.zeros(1, 2),
            },
            ["p", "q", "r"],
        ),
        ((), {"negative_prompt_2": "n2", "prompt": "p", "negative_prompt": "n"}, ["n2", "p", "n"]),
        ((), {"prompt": [1, 2]}, [1, 2]),  # keyword lists are taken whole
        ((MyStr("a"), MyList(["b", "c"])), {"prompt_3": MyList(["d"])}, ["a", "b", "c", "d"]),
        (("pos",), {"prompt": "kw"}, ["pos", "kw"]),  # positional finds come first
        ((("t",), "s"), {"guidance": "x", "prompt": "p"}, ["p"]),  # a tuple ends the scan
    ],
)
def test_prompt_scan_tokenizes_each_prompt_once(args, kwargs, encoded):
    pipe, tokenizer = RecordingArgsPipe(), WordTokenizer()
    helper = enabled_helper(pipe, 8, tokenizer)
    assert helper._extract_prompts(args, kwargs) == encoded
    pipe.__call__(*args, **kwargs)
    assert tokenizer.texts == encoded
    # Arguments reach the pipeline unchanged, in the caller's order, with the length added.
    received_args, received_kwargs = pipe.calls[0]
    assert received_args == args
    assert list(received_kwargs)[: len(kwargs)] == list(kwargs)


def test_no_prompt_text_raises_before_the_pipeline_runs():
    pipe = RecordingPipe()
    enabled_helper(pipe)
    with pytest.raises(ValueError, match="empty"):
        pipe.__call__(prompt_embeds=torch.zeros(1, 4, 8))
    assert pipe.calls == []


def test_helper_state_is_read_at_every_call():
    pipe = RecordingPipe()
    helper = enabled_helper(pipe, 64)
    pipe.__call__(words(10))
    assert pipe.calls[-1][2] == 64
    helper.min_tokens = 4
    helper.tokenizer = WordTokenizer()
    pipe.__call__(words(10))
    assert pipe.calls[-1][2] == 16
    assert helper.tokenizer.texts == [words(10)]
    helper._extract_prompts = lambda args, kwargs: ["one two three four five"]
    pipe.__call__(words(100))
    assert pipe.calls[-1][2] == 8
    helper.min_tokens = 0  # set after construction: refused instead of doubling forever
    with pytest.raises(ValueError, match="min_tokens"):
        pipe.__call__(words(10))


def test_wrapper_carries_the_wrapped_call_and_disable_restores_it():
    pipe = RecordingPipe()
    own_call = pipe.__call__
    helper = PaddingPruningHelper(pipe, 64, WordTokenizer())
    helper.disable()  # never wrapped: nothing changes
    assert "__call__" not in vars(pipe)
    helper.enable()
    wrapper = pipe.__call__
    assert wrapper is not own_call and helper.pipe_call == own_call
    assert wrapper.__wrapped__ == own_call
    assert (wrapper.__name__, wrapper.__doc__) == ("__call__", "Run the fake pipeline.")
    assert wrapper.__qualname__ == "RecordingPipe.__call__"
    assert "max_sequence_length" in inspect.signature(wrapper).parameters
    assert list(inspect.signature(wrapper).parameters) == list(inspect.signature(own_call).parameters)
    assert type(pipe).__call__ is RecordingPipe.__call__  # the class is untouched
    helper.enable()  # already installed: no second wrapper
    assert pipe.__call__ is wrapper
    helper.disable()
    assert pipe.__call__ == own_call
    pipe.__call__("a b", max_sequence_length=7)
    assert pipe.calls[-1][2] == 7  # passed through unchanged
    helper.disable()
    assert pipe.__call__ == own_call
    helper.enable()  # a later enable wraps again
    pipe.__call__("a b")
    assert pipe.calls[-1][2] == 64


def test_wrap_pipe_without_the_keyword_raises_key_error():
    class NoLengthPipe:
        def __call__(self, prompt):
            return prompt

    pipe = NoLengthPipe()
    helper = PaddingPruningHelper(pipe, 64, WordTokenizer())
    with pytest.raises(KeyError, match="max_sequence_length"):
        helper.enable()
    assert helper.pipe_call == pipe.__call__
    assert "__call__" not in vars(pipe)
    assert helper.enabled is False


@pytest.mark.parametrize(
    "min_tokens, error",
    [(True, TypeError), (64.0, TypeError), (None, TypeError), (0, ValueError), (-64, ValueError)],
)
def test_min_tokens_is_checked_at_construction(min_tokens, error):
    with pytest.raises(error, match="min_tokens"):
        PaddingPruningHelper(RecordingPipe(), min_tokens, WordTokenizer())


class View(dict):
    """A configuration view: items by bare name, the tokenizer as an attribute."""

    tokenizer = WordTokenizer()


def test_apply_attaches_an_enabled_helper_only_when_it_can_be_built():
    pipe = RecordingPipe()
    assert PaddingPruner()._apply(pipe, View(min_sequence_length=32)) is pipe
    helper = pipe.padding_pruning_helper
    assert (helper.pipe, helper.min_tokens, helper.tokenizer) == (pipe, 32, View.tokenizer)
    pipe.__call__(words(40))
    assert pipe.calls[-1][2] == 64
    other = RecordingPipe()
    with pytest.raises(TypeError, match="min_tokens"):
        PaddingPruner()._apply(other, View(min_sequence_length=True))
    assert not hasattr(other, "padding_pruning_helper") and "__call__" not in vars(other)


def test_declarations():
    pruner = PaddingPruner()
    assert pruner.algorithm_group == "pruner" and pruner.algorithm_name == "padding_pruning"
    assert pruner.tokenizer_required is True and pruner.save_fn is SAVE_FUNCTIONS.reapply
    assert list(pruner.compatible_algorithms) == [
        "factorizer", "distiller", "cacher", "compiler", "quantizer"
    ]
    (hp,) = pruner.get_hyperparameters()
    assert (hp.name, list(hp.sequence), hp.default_value) == ("min_sequence_length", [32, 64, 128, 256], 64)
    assert pruner.import_algorithm_packages() == {}
    assert pruner.import_algorithm_packages() is not pruner.import_algorithm_packages()
    assert pruner.model_check_fn(RecordingPipe()) is False  # not a diffusers pipeline


@pytest.fixture(scope="module")
def flux_text_pipe():
    from fixtures.tiny_text_encoders import build_flux_text_pipeline

    return build_flux_text_pipeline()


def run_flux(pipe, prompt, **kwargs):
    generator = torch.Generator("cpu").manual_seed(0)
    return pipe.__call__(
        prompt=prompt, num_inference_steps=1, height=32, width=32, output_type="pt",
        generator=generator, **kwargs,
    ).images


def test_flux_t5_encoder_sees_the_pruned_length(flux_text_pipe, tiny_sd_pipe):
    from fixtures.tiny_pipelines import fresh_copy
    from fixtures.tiny_text_encoders import SequenceLengths

    pipe = fresh_copy(flux_text_pipe)
    pruner = PaddingPruner()
    assert pruner.model_check_fn(pipe) is True
    assert pruner.model_check_fn(tiny_sd_pipe) is False  # its call takes no max_sequence_length
    lengths = SequenceLengths(pipe.text_encoder_2)
    config = KrellConfig()
    config["pruner"] = "padding_pruning"
    config["padding_pruning_min_sequence_length"] = 32
    config.tokenizer = pipe.tokenizer_2
    krell(pipe, config)
    assert pruner.model_check_fn(pipe) is True  # the wrapper shows the pipeline's signature

    short = run_flux(pipe, "a photo of a cat")
    long = run_flux(pipe, " ".join(["word"] * 40))  # 41 tokens with the end token
    run_flux(pipe, " ".join(["word"] * 40), max_sequence_length=48)
    assert lengths.lengths == [32, 64, 48]
    pipe.padding_pruning_helper.disable()
    full = run_flux(pipe, "a photo of a cat")
    assert lengths.lengths[-1] == 512
    assert short.shape == full.shape == long.shape
    # Pruning only chooses the length: the pipeline's own call at that length gives the same image,
    # and the padding it leaves out does change the prompt's embedding.
    assert torch.equal(short, run_flux(pipe, "a photo of a cat", max_sequence_length=32))
    assert torch.equal(long, run_flux(pipe, " ".join(["word"] * 40), max_sequence_length=64))
    assert not torch.equal(short, full)
