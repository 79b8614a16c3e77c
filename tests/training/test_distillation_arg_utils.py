"""The latent argument of denoiser calls: located once from the forward's signature, then read
from or replaced in each call's arguments by `functools.partial` callables."""

import functools
import logging
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest
import torch

from ostrel_kiv.algorithms.recovery.finetuners.diffusers import distillation_arg_utils as dau


class Denoiser(torch.nn.Module):
    def __init__(self, forward=None):
        super().__init__()
        self.lin = torch.nn.Linear(2, 2)
        if forward is not None:
            self.forward = forward

    def forward(self, sample, timestep=None, encoder_hidden_states=None):
        return (self.lin(sample),)


def _self_first(self, sample, timestep):
    pass


def _self_later(x, self, sample):
    pass


def _variadic(*args, sample, **kwargs):
    pass


def _peft_wrapped():
    from peft import LoraConfig, get_peft_model

    return get_peft_model(Denoiser(), LoraConfig(target_modules=["lin"], r=2))


@pytest.mark.parametrize(
    "attr, make, expected",
    [
        ("unet", Denoiser, ("sample", 0)),
        ("transformer", lambda: Denoiser(lambda hidden_states, timestep: None), ("hidden_states", 0)),
        ("unet", lambda: Denoiser(_self_first), ("sample", 0)),
        ("unet", lambda: Denoiser(_self_later), ("sample", 1)),
        ("unet", lambda: Denoiser(_variadic), ("sample", 1)),
        ("unet", lambda: Denoiser(lambda timestep, *, sample: None), ("sample", 1)),
        ("unet", _peft_wrapped, ("sample", 0)),
    ],
)
def test_descriptor_from_the_denoisers_forward(attr, make, expected):
    pipeline = SimpleNamespace(**{attr: make()})
    assert dau._get_expected_arg_name_and_idx(pipeline) == expected


def test_descriptor_of_a_real_unet_and_of_a_wrapped_forward(tiny_sd):
    denoiser = tiny_sd.pipe.unet
    assert dau._get_expected_arg_name_and_idx(tiny_sd.pipe) == ("sample", 0)
    denoiser.forward = functools.wraps(denoiser.forward)(lambda *a, **k: None)
    assert dau._get_expected_arg_name_and_idx(tiny_sd.pipe) == ("sample", 0)


def test_descriptor_failures(monkeypatch, caplog):
    with pytest.raises(ValueError, match="^No denoiser attribute found in pipeline$"):
        dau.get_latent_extractor_fn(SimpleNamespace())
    with caplog.at_level(logging.ERROR, logger="ostrel"):
        with pytest.raises(ValueError) as info:
            dau.get_latent_extractor_fn(SimpleNamespace(unet=Denoiser(lambda *a, **k: None)))
    assert str(info.value) == "Argument 'sample' not found in the denoiser's signature"
    assert [r.getMessage() for r in caplog.records] == [
        "Argument 'sample' not found in the denoiser's signature."
    ]
    # the helper is looked up at call time
    monkeypatch.setattr(dau, "get_denoiser_attr", lambda pipeline: (Denoiser(), "prior"))
    with pytest.raises(ValueError, match="^Unknown denoiser attribute: prior$"):
        dau.get_latent_replacement_fn(None)
    monkeypatch.setattr(dau, "get_denoiser_attr", lambda pipeline: (Denoiser(), "unet", 1))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        dau._get_expected_arg_name_and_idx(None)


def test_callables_are_partials_holding_index_and_name():
    pipeline = SimpleNamespace(unet=Denoiser(_self_later))
    extractor = dau.get_latent_extractor_fn(pipeline)
    replacer = dau.get_latent_replacement_fn(pipeline)
    for fn, target in ((extractor, dau._extract_latent), (replacer, dau._replace_latent)):
        assert type(fn) is functools.partial
        assert fn.func is target and fn.args == (1,) and fn.keywords == {"arg_name": "sample"}
    x, y = torch.zeros(1), torch.ones(1)
    assert extractor(("t", x), {}) is x
    new_args, kwargs = replacer(y, ("t", x), {})
    assert new_args == ("t", y) and kwargs == {}


def test_extraction_keyword_first_then_position():
    x, y, t = torch.zeros(1), torch.ones(1), torch.tensor(5)
    assert dau._extract_latent(0, (x, t), {}, arg_name="sample") is x
    assert dau._extract_latent(0, (), {"sample": x}, arg_name="sample") is x
    assert dau._extract_latent(0, (y, t), {"sample": x}, arg_name="sample") is x
    with pytest.raises(ValueError, match="^Expected a tensor, got <class 'list'>$"):
        dau._extract_latent(0, (y,), {"sample": [1]}, arg_name="sample")
    with pytest.raises(ValueError) as info:
        dau._extract_latent(0, (), {"timestep": t}, arg_name="sample")
    assert str(info.value) == (
        "Argument mismatch when extracting denoiser arguments: attempted to extract sample at "
        "position 0, but found 0 positional arguments, and keyword arguments ['timestep']"
    )
    with pytest.raises(ValueError, match="attempted to extract None at position 1, but found 1 "):
        dau._extract_latent(1, (x,), {"sample": x})


def test_replacement_by_keyword_in_place_and_by_position_in_a_new_tuple():
    x, y, new = torch.zeros(1), torch.ones(1), torch.full((1,), 2.0)
    args, kwargs = (y, "t"), {"sample": x}
    out_args, out_kwargs = dau._replace_latent(0, new, args, kwargs, arg_name="sample")
    assert out_args is args and out_kwargs is kwargs and kwargs["sample"] is new
    args, kwargs = (y, "t"), {}
    out_args, out_kwargs = dau._replace_latent(0, new, args, kwargs, "sample")
    assert out_args == (new, "t") and args == (y, "t") and out_kwargs is kwargs
    with pytest.raises(ValueError, match=r"^Argument mismatch when replacing denoiser arguments: "
                       r"attempted to replace sample at position 2, but found 2 positional "
                       r"arguments, and keyword arguments \[\]$"):
        dau._replace_latent(2, new, args, {}, "sample")


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: dau._extract_latent(True, (), {}), "arg_idx"),
        (lambda: dau._extract_latent(0, [], []), "args"),
        (lambda: dau._replace_latent(0, None, (), [], "sample"), "kwargs"),
        (lambda: dau._replace_latent(0, None, (), {}, b"sample"), "arg_name"),
    ],
)
def test_argument_types_are_checked_in_order(call, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        call()



def test_a_keyword_value_that_leaves_the_dict_while_it_is_tested_stays_alive():
    # Run under the debug allocator, which overwrites freed memory, so that a value used after
    # the dict dropped it cannot pass unnoticed; a light stand-in for peft keeps the start short.
    code = (
        "import sys, types\n"
        "peft = types.ModuleType('peft'); peft.PeftModel = type('PeftModel', (), {})\n"
        "sys.modules['peft'] = peft\n"
        "from ostrel_kiv.algorithms.recovery.finetuners.diffusers import distillation_arg_utils as dau\n"
        "kwargs = {}\n"
        "class Leaving:\n"
        "    @property\n"
        "    def __class__(self):  # read by the tensor test\n"
        "        kwargs.clear()\n"
        "        return Leaving\n"
        "kwargs['sample'] = Leaving()\n"
        "try:\n"
        "    dau._extract_latent(0, (), kwargs, arg_name='sample')\n"
        "except ValueError as error:\n"
        "    print(error)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PYTHONMALLOC="debug"))
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "Expected a tensor, got <class '__main__.Leaving'>"
