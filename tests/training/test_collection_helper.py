"""The collection helper records every denoiser call's latent and output through a wrapper
installed as the denoiser's `forward`."""

import inspect
from types import SimpleNamespace

import pytest
import torch

from ostrel_kiv.algorithms.recovery.finetuners.diffusers.distillation_arg_utils import (
    _get_expected_arg_name_and_idx,
)
from ostrel_kiv.data.diffuser_distillation_data_module import InternalStateCollectionHelper


class StubUNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fail_at = None
        self.calls = 0

    def forward(self, sample, timestep=None, return_dict=False):
        """Doubles the latent."""
        self.calls += 1
        if self.calls == self.fail_at:
            raise RuntimeError("denoiser failed")
        out = sample * 2
        return {"sample": out} if return_dict else (out,)


StubUNet.forward.marker = "kept"


class TwoCallPipeline:
    """Calls its denoiser twice per step: positionally, then by keyword with return_dict=True."""

    def __init__(self):
        self.unet = StubUNet()
        self.seen = []

    def __call__(self, steps=3):
        x = torch.zeros(1, 2)
        for step in range(steps):
            first = self.unet(x + step, step)
            second = self.unet(sample=x - step, timestep=step, return_dict=True)
            self.seen += [first, second]


@pytest.fixture
def pipe():
    return TwoCallPipeline()


def test_records_every_call_in_order_and_hands_results_through(pipe):
    helper = InternalStateCollectionHelper(pipe)
    original = pipe.unet.forward
    assert helper.denoiser is pipe.unet and helper.original_forward == original
    helper.enable()
    helper.new_sample()
    pipe(steps=3)
    inputs, outputs = helper.get_sample()
    assert inputs.shape == outputs.shape == (6, 1, 2)
    assert [row[0, 0].item() for row in inputs] == [0, 0, 1, -1, 2, -2]
    assert torch.equal(outputs, inputs * 2)
    # the very objects: results reach the pipeline unchanged, recorded outputs are theirs
    assert pipe.seen[0][0] is helper.outputs[0] and pipe.seen[1]["sample"] is helper.outputs[1]
    again_in, again_out = helper.get_sample()
    assert torch.equal(again_in, inputs) and torch.equal(again_out, outputs)
    helper.new_sample()
    with pytest.raises(RuntimeError):  # torch.stack of nothing
        helper.get_sample()
    helper.disable()
    assert pipe.unet.__dict__["forward"] == original
    pipe(steps=1)
    assert helper.inputs == [] and helper.outputs == []


def test_wrapper_carries_the_wrapped_forwards_metadata(pipe):
    helper = InternalStateCollectionHelper(pipe)
    before = _get_expected_arg_name_and_idx(pipe)
    bound = pipe.unet.forward
    helper.enable()
    wrapper = pipe.unet.__dict__["forward"]
    assert wrapper.__name__ == "forward" and wrapper.__qualname__ == "StubUNet.forward"
    assert wrapper.__doc__ == "Doubles the latent." and wrapper.marker == "kept"
    assert wrapper.__wrapped__ == bound
    assert inspect.signature(wrapper) == inspect.signature(bound)
    assert _get_expected_arg_name_and_idx(pipe) == before == ("sample", 0)


def test_enable_twice_records_once_and_disable_restores_the_constructed_forward(pipe):
    helper = InternalStateCollectionHelper(pipe)
    original = helper.original_forward
    helper.enable()
    first_wrapper = pipe.unet.forward
    helper.enable()
    assert pipe.unet.forward.__wrapped__ is first_wrapper
    pipe(steps=2)
    assert len(helper.inputs) == len(helper.outputs) == 4
    helper.disable()
    assert pipe.unet.forward == original

    other = InternalStateCollectionHelper(TwoCallPipeline())
    other.disable()  # without enable: writes the saved forward, records nothing
    assert other.denoiser.__dict__["forward"] == other.original_forward


def test_failing_calls(pipe):
    helper = InternalStateCollectionHelper(pipe)
    helper.enable()
    pipe.unet.fail_at = 2
    with pytest.raises(RuntimeError, match="denoiser failed"):
        pipe(steps=1)
    # the failed call's input stays recorded without an output: no misaligned sample
    assert len(helper.inputs) == 2 and len(helper.outputs) == 1
    with pytest.raises(ValueError, match="2 inputs but 1 outputs"):
        helper.get_sample()
    # a latent the extractor cannot find: nothing recorded, the denoiser not called
    helper.new_sample()
    calls = pipe.unet.calls
    with pytest.raises(ValueError, match="Argument mismatch when extracting"):
        pipe.unet(timestep=1)
    assert helper.inputs == [] and pipe.unet.calls == calls


def test_a_pipeline_without_denoiser_is_refused():
    with pytest.raises(ValueError, match=r"^Could not find a denoiser in the pipeline\.$"):
        InternalStateCollectionHelper(SimpleNamespace(unet=None))
