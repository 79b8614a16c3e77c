"""Img2img denoise enhancer: refinement through the wrapped call, the cache helper around it, and
the refiner built from a locally saved tiny SD pipeline."""

import copy
import logging
from types import SimpleNamespace

import numpy as np
import pytest
import torch

import ostrel_kiv.algorithms.enhancers.denoise as denoise_module
from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.algorithms.enhancers.denoise import DenoiseHelper, Img2ImgDenoiseEnhancer
from ostrel_kiv.krell import krell

PROMPT = "a photo of a cat"


class Events(list):
    """The order of cache helper switches and refiner calls of one test."""


class RecordingCacheHelper:
    def __init__(self, events, enabled=True):
        self.events = events
        self.enabled = enabled

    def disable(self):
        self.events.append("disable")
        self.enabled = False

    def enable(self):
        self.events.append("enable")
        self.enabled = True


class RecordingRefiner:
    """Calls `inner` (when given) or returns one refined marker per image; records each call."""

    def __init__(self, events, inner=None, result=None):
        self.events, self.inner, self.result = events, inner, result
        self.calls = []
        self.progress = None

    def set_progress_bar_config(self, **kwargs):
        self.progress = kwargs

    def __call__(self, *args, **kwargs):
        self.events.append("refine")
        self.calls.append((args, kwargs))
        if self.inner is not None:
            return self.inner(*args, **kwargs)
        if self.result is not None:
            return self.result(kwargs["image"])
        return SimpleNamespace(images=[("refined", kwargs["image"])])


class FakePipe:
    """A pipeline whose call returns `make_output(kwargs)` and records its arguments."""

    def __init__(self, make_output):
        self.make_output = make_output
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.last_output = self.make_output(kwargs)
        return self.last_output


def images_output(kwargs):
    return SimpleNamespace(images=[f"image{i}" for i in range(kwargs.get("num_images_per_prompt", 1))])


def fake_setup(make_output=images_output, result=None, cache_helper="recording", strength=0.3,
               refiner_type=RecordingRefiner):
    events = Events()
    pipe = FakePipe(make_output)
    if cache_helper == "recording":
        pipe.cache_helper = RecordingCacheHelper(events)
    elif cache_helper != "absent":
        pipe.cache_helper = cache_helper
    refiner = refiner_type(events, result=result)
    helper = DenoiseHelper(pipe, refiner, strength=strength)
    helper.enable()
    return pipe, refiner, helper, events


def test_each_image_is_refined_once_without_num_images_per_prompt():
    pipe, refiner, helper, events = fake_setup()
    out = pipe.__call__(PROMPT, num_images_per_prompt=4, guidance_scale=2.0, output_type="pil")
    assert pipe.calls == [((PROMPT,), {"num_images_per_prompt": 4, "guidance_scale": 2.0, "output_type": "pil"})]
    assert out.images == [("refined", f"image{i}") for i in range(4)]
    assert events == ["disable"] + ["refine"] * 4 + ["enable"]
    for i, (args, kwargs) in enumerate(refiner.calls):
        assert args == (PROMPT,)  # a positional prompt stays positional
        assert list(kwargs.items()) == [
            ("image", f"image{i}"), ("strength", 0.3), ("guidance_scale", 2.0), ("output_type", "pil")
        ]
    assert refiner.progress == {"disable": True}
    helper.disable()
    assert pipe.__call__(PROMPT).images == ["image0"]  # the captured call: raw images
    assert len(refiner.calls) == 4


@pytest.mark.parametrize(
    "make_output",
    [
        lambda kwargs: None,
        lambda kwargs: SimpleNamespace(other=1),
        lambda kwargs: SimpleNamespace(images=[]),
        lambda kwargs: SimpleNamespace(images=np.zeros((0, 4, 4, 3))),
        lambda kwargs: SimpleNamespace(images=torch.zeros(0, 3, 4, 4)),
    ],
)
def test_outputs_without_images_are_returned_unchanged(make_output):
    pipe, refiner, _, events = fake_setup(make_output)
    images = getattr(make_output({}), "images", None)
    out = pipe.__call__(prompt=PROMPT)
    assert out is pipe.last_output
    assert getattr(out, "images", None) is None or type(out.images) is type(images)
    assert refiner.calls == [] and events == []


def refined_rows(kind, shape=None):
    """A refiner result: the image as a batch of one row of `kind`, plus one (or of `shape`)."""

    def result(image):
        rows = image[None] + 1 if shape is None else np.zeros(shape)
        if kind == "np":
            return SimpleNamespace(images=np.asarray(rows))
        if kind == "pt":
            return SimpleNamespace(images=torch.as_tensor(rows))
        return SimpleNamespace(images=[("refined", image)])

    return result


ARRAY = np.arange(2 * 4 * 4 * 3, dtype=np.float32).reshape(2, 4, 4, 3)


@pytest.mark.parametrize(
    "images, result, stacked",
    [
        (ARRAY, refined_rows("np"), np.ndarray),
        (torch.as_tensor(ARRAY).permute(0, 3, 1, 2), refined_rows("pt"), torch.Tensor),
        # An image that the refiner leaves alone is a row of the same kind.
        (ARRAY, lambda image: None if image[0, 0, 0] == 0 else refined_rows("np")(image), np.ndarray),
        (ARRAY, refined_rows("list"), None),
        (ARRAY, refined_rows("pt"), None),  # another kind than the pipeline's
        (ARRAY, lambda image: refined_rows("np", (1, 8, 8, 3) if image[0, 0, 0] else None)(image), None),
    ],
    ids=["np", "pt", "np-kept", "np-refined-as-list", "np-refined-as-pt", "np-shapes-differ"],
)
def test_array_and_tensor_outputs_keep_their_kind(images, result, stacked):
    pipe, refiner, _, events = fake_setup(lambda kwargs: SimpleNamespace(images=images), result=result)
    out = pipe.__call__(prompt=PROMPT, output_type="np")
    assert events == ["disable", "refine", "refine", "enable"]
    assert refiner.calls[0][1]["image"].shape == images.shape[1:]  # refined image by image
    expected = []
    for image in images:
        refined = result(image)
        expected.extend(refined.images if refined is not None else [image])
    if stacked is None:
        assert type(out.images) is list and len(out.images) == 2
    else:
        assert type(out.images) is stacked and out.images.shape == images.shape
        for got, want in zip(out.images, expected):
            assert type(got) is type(want) and bool((got == want).all())


def batch_output(count):
    return lambda kwargs: SimpleNamespace(images=[f"image{i}" for i in range(count)])


EMBEDS = torch.arange(2 * 3 * 4.0).reshape(2, 3, 4)
POOLED = torch.arange(2 * 4.0).reshape(2, 4)
GENERATORS = [torch.Generator().manual_seed(i) for i in range(4)]


@pytest.mark.parametrize(
    "args, kwargs, count, expected",
    [
        # Two prompts, two images each: image i is refined with prompt i // 2 alone, the texts
        # given for every prompt alike, a shared text as it is, one generator per image.
        (
            (["a red cat", "a blue dog"],),
            dict(num_images_per_prompt=2, prompt_2=["cat 2", "dog 2"], negative_prompt=["dark", "blurry"],
                 negative_prompt_2="noisy", generator=GENERATORS, guidance_scale=2.0),
            4,
            [
                ((prompt,), dict(prompt_2=prompt_2, negative_prompt=negative, negative_prompt_2="noisy",
                                 generator=GENERATORS[i], guidance_scale=2.0))
                for i, (prompt, prompt_2, negative) in enumerate(
                    [("a red cat", "cat 2", "dark")] * 2 + [("a blue dog", "dog 2", "blurry")] * 2
                )
            ],
        ),
        # The prompts as a keyword, one image each.
        (
            (),
            dict(prompt=["a red cat", "a blue dog"], negative_prompt_2=["dark", "blurry"]),
            2,
            [((), dict(prompt="a red cat", negative_prompt_2="dark")),
             ((), dict(prompt="a blue dog", negative_prompt_2="blurry"))],
        ),
        # Embeddings instead of texts: rows of the batch dimension, which they keep.
        (
            (),
            dict(prompt_embeds=EMBEDS, pooled_prompt_embeds=POOLED, negative_prompt_embeds=EMBEDS + 1),
            2,
            [
                ((), dict(prompt_embeds=EMBEDS[j : j + 1], pooled_prompt_embeds=POOLED[j : j + 1],
                          negative_prompt_embeds=EMBEDS[j : j + 1] + 1))
                for j in range(2)
            ],
        ),
        # One prompt: every value reaches the refiner as given.
        ((["a red cat"],), dict(negative_prompt=["dark"], num_images_per_prompt=2), 2,
         [((["a red cat"],), dict(negative_prompt=["dark"]))] * 2),
        # Images that cannot be shared out among the prompts: the values as given.
        ((["a red cat", "a blue dog"],), dict(negative_prompt=["dark", "blurry"]), 3,
         [((["a red cat", "a blue dog"],), dict(negative_prompt=["dark", "blurry"]))] * 3),
    ],
    ids=["positional-texts", "keyword-texts", "embeddings", "one-prompt", "uneven"],
)
def test_each_image_is_refined_with_its_own_prompt(args, kwargs, count, expected):
    pipe, refiner, _, _ = fake_setup(batch_output(count))
    out = pipe.__call__(*args, **kwargs)
    assert out.images == [("refined", f"image{i}") for i in range(count)]
    assert len(refiner.calls) == count
    for i, ((got_args, got_kwargs), (want_args, want_kwargs)) in enumerate(zip(refiner.calls, expected)):
        assert got_args == want_args
        assert list(got_kwargs) == ["image", "strength", *want_kwargs]
        for name, want in want_kwargs.items():
            got = got_kwargs[name]
            if isinstance(want, torch.Tensor):
                assert got.shape == want.shape and torch.equal(got, want), (i, name)
            else:
                assert got is want or got == want, (i, name)


@pytest.mark.parametrize("cache_helper", ["absent", None, object()])
def test_pipelines_without_a_usable_cache_helper_are_refined(cache_helper):
    pipe, refiner, _, events = fake_setup(cache_helper=cache_helper)
    assert pipe.__call__(PROMPT).images == [("refined", "image0")]
    assert events == ["refine"]


def test_refiner_results_replace_or_keep_each_image():
    results = {"image0": None, "image1": SimpleNamespace(), "image2": SimpleNamespace(images=["a", "b"])}
    pipe, _, _, _ = fake_setup(result=lambda image: results[image])
    assert pipe.__call__(PROMPT, num_images_per_prompt=3).images == ["image0", "image1", "a", "b"]


def test_cache_helper_is_restored_after_a_failed_refinement():
    def failing(image):
        raise RuntimeError("refiner failed")

    pipe, _, _, events = fake_setup(result=failing)
    with pytest.raises(RuntimeError, match="refiner failed"):
        pipe.__call__(PROMPT)
    assert events == ["disable", "refine", "enable"] and pipe.cache_helper.enabled


def test_an_error_of_the_restore_carries_the_refinement_error():
    def failing(image):
        raise RuntimeError("refiner failed")

    def failing_enable():
        raise OSError("enable failed")

    pipe, _, _, _ = fake_setup(result=failing)
    pipe.cache_helper.enable = failing_enable
    with pytest.raises(OSError, match="enable failed") as raised:
        pipe.__call__(PROMPT)
    assert isinstance(raised.value.__context__, RuntimeError)
    assert str(raised.value.__context__) == "refiner failed"


class StepCountingRefiner(RecordingRefiner):
    """A recording refiner that counts its denoising steps as Stable Diffusion's image-to-image
    pipeline does, on a DDIM scheduler: int(steps × strength) of them."""

    def __init__(self, events, **kwargs):
        from diffusers import DDIMScheduler

        super().__init__(events, **kwargs)
        self.scheduler = DDIMScheduler()

    def get_timesteps(self, num_inference_steps, strength, device):
        from diffusers import StableDiffusionImg2ImgPipeline

        return StableDiffusionImg2ImgPipeline.get_timesteps(self, num_inference_steps, strength, device)


@pytest.mark.parametrize("refiner_type", [RecordingRefiner, StepCountingRefiner], ids=["plain", "no-step"])
@pytest.mark.parametrize("keyword", ["image", "strength"])
def test_duplicate_keywords_raise_type_error(keyword, refiner_type, caplog):
    # With the step-counting refiner, 0.02 of 4 steps leaves it no step: the call would be
    # answered with the unrefined images, but the doubled keyword is refused all the same.
    pipe, refiner, _, events = fake_setup(strength=0.02, refiner_type=refiner_type)
    with caplog.at_level(logging.WARNING, logger="ostrel"):
        with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{keyword}'"):
            pipe.__call__(PROMPT, num_inference_steps=4, **{keyword: 1})
    assert refiner.calls == [] and events == ["disable", "enable"]
    assert [record for record in caplog.records if record.name == "ostrel"] == []
    # Without the doubled keyword, the same call takes the shortcut where no step would run.
    with caplog.at_level(logging.WARNING, logger="ostrel"):
        images = pipe.__call__(PROMPT, num_inference_steps=4).images
    no_step = refiner_type is StepCountingRefiner
    assert images == (["image0"] if no_step else [("refined", "image0")])
    assert len([record for record in caplog.records if record.name == "ostrel"]) == no_step


def test_a_disabled_cache_helper_stays_disabled():
    pipe, _, _, events = fake_setup()
    pipe.cache_helper.enabled = False  # the user switched caching off
    pipe.__call__(PROMPT)
    assert events == ["disable", "refine"] and pipe.cache_helper.enabled is False


def test_helper_construction():
    pipe = FakePipe(images_output)
    refiner = RecordingRefiner(Events())
    helper = DenoiseHelper(pipe, refiner, strength=0)
    assert helper.strength == 0.0 and type(helper.strength) is float
    assert helper.original_pipe_call == pipe.__call__
    assert helper.device == torch.device("cpu")  # the fake has no device of its own
    pipe.device = "meta"
    assert DenoiseHelper(pipe, refiner, 1).device == "meta"
    with pytest.raises(TypeError):
        DenoiseHelper(pipe, refiner, strength="strong")
    not_callable = SimpleNamespace(__call__=3)
    with pytest.raises(TypeError, match="Model must have a callable __call__ method to be wrapped."):
        DenoiseHelper(not_callable, refiner, 0.1)


# The real refiner, on a tiny SD pipeline saved and loaded back so that its path is local.


@pytest.fixture(scope="module")
def saved_sd_dir(tiny_sd_pipe, tmp_path_factory):
    folder = tmp_path_factory.mktemp("saved_sd")
    tiny_sd_pipe.save_pretrained(str(folder))
    return str(folder)


@pytest.fixture
def saved_sd(saved_sd_dir):
    from diffusers import StableDiffusionPipeline

    pipe = StableDiffusionPipeline.from_pretrained(saved_sd_dir, local_files_only=True)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def run_sd(pipe, **kwargs):
    generator = torch.Generator("cpu").manual_seed(0)
    return pipe.__call__(
        PROMPT, num_inference_steps=4, guidance_scale=1.0, output_type="pt", generator=generator, **kwargs
    ).images


def enhancer_config(strength=0.5):
    config = KrellConfig()
    config["enhancer"] = "img2img_denoise"
    if strength is not None:  # None: the configuration's default
        config["img2img_denoise_strength"] = strength
    return config


def test_refiner_reuses_the_pipeline_and_refines_each_image(saved_sd):
    raw = run_sd(saved_sd, num_images_per_prompt=2)
    assert Img2ImgDenoiseEnhancer().model_check_fn(saved_sd) is True
    assert krell(saved_sd, enhancer_config()).model is saved_sd
    helper = saved_sd.denoise_helper
    for name in ("unet", "vae", "text_encoder", "scheduler"):
        assert getattr(helper.refiner, name) is getattr(saved_sd, name)
    events = Events()
    saved_sd.cache_helper = RecordingCacheHelper(events)
    helper.refiner = RecordingRefiner(events, inner=helper.refiner)

    refined = run_sd(saved_sd, num_images_per_prompt=2)
    assert events == ["disable", "refine", "refine", "enable"]
    assert [call[0] for call in helper.refiner.calls] == [(PROMPT,), (PROMPT,)]
    assert all("num_images_per_prompt" not in call[1] for call in helper.refiner.calls)
    assert len(refined) == 2 and refined[0].shape == raw[0].shape
    assert not torch.allclose(refined[0], raw[0])

    helper.disable()
    torch.testing.assert_close(run_sd(saved_sd, num_images_per_prompt=2), raw)
    assert len(helper.refiner.calls) == 2


def test_a_second_application_nests_the_helpers(saved_sd):
    krell(saved_sd, enhancer_config())
    first = saved_sd.denoise_helper
    krell(saved_sd, enhancer_config())
    second = saved_sd.denoise_helper
    assert second is not first and second.original_pipe_call == first._wrapped_pipe_call
    events = Events()
    first.refiner = RecordingRefiner(events, inner=first.refiner)
    second.refiner = RecordingRefiner(events, inner=second.refiner)
    assert len(run_sd(saved_sd)) == 1
    assert len(first.refiner.calls) == len(second.refiner.calls) == 1


def test_model_check(tiny_sd_pipe, saved_sd, monkeypatch):
    enhancer = Img2ImgDenoiseEnhancer()
    assert enhancer.model_check_fn(tiny_sd_pipe) is False  # built in memory: no local path

    builds = []
    real_factory = denoise_module.AutoPipelineForImage2Image

    class Factory:
        @staticmethod
        def from_pretrained(*args, **kwargs):
            builds.append((args, list(kwargs)))
            if error is not None:
                raise error
            return real_factory.from_pretrained(*args, **kwargs)

    monkeypatch.setattr(denoise_module, "AutoPipelineForImage2Image", Factory)
    error = None
    assert enhancer.model_check_fn(FakePipe(images_output)) is False and builds == []
    assert enhancer.model_check_fn(saved_sd) is True
    assert builds[-1][1] == ["transformer", "unet", "vae", "text_encoder", "torch_dtype", "scheduler"]
    error = OSError("no such folder")
    assert enhancer.model_check_fn(saved_sd) is False
    error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        enhancer.model_check_fn(saved_sd)

    def no_dtype(model):
        raise ValueError("no dtype")

    monkeypatch.setattr(denoise_module, "determine_dtype", no_dtype)
    with pytest.raises(ValueError, match="no dtype"):
        enhancer.model_check_fn(saved_sd)


def test_declarations():
    enhancer = Img2ImgDenoiseEnhancer()
    assert (enhancer.algorithm_group, enhancer.algorithm_name) == ("enhancer", "img2img_denoise")
    assert enhancer.runs_on == ["cpu", "cuda"] and list(enhancer.references) == ["Diffusers"]
    assert not hasattr(enhancer, "save_fn")
    assert list(enhancer.compatible_algorithms) == ["cacher", "distiller", "compiler", "quantizer", "factorizer"]
    (hp,) = enhancer.get_hyperparameters()
    assert (hp.name, hp.lower, hp.upper, hp.default_value, hp.log) == ("strength", 0.0, 1.0, 0.02, False)
    assert enhancer.import_algorithm_packages() == {}


def test_a_real_cache_helper_is_off_during_refinement_only(saved_sd):
    config = enhancer_config()
    config["cacher"] = "periodic"
    krell(saved_sd, config)
    cache_helper = saved_sd.cache_helper
    assert cache_helper.enabled
    seen = []
    helper = saved_sd.denoise_helper
    inner = helper.refiner

    def refine(*args, **kwargs):
        seen.append(cache_helper.enabled)
        return inner(*args, **kwargs)

    helper.refiner = RecordingRefiner(Events(), inner=refine)
    assert len(run_sd(saved_sd, num_images_per_prompt=2)) == 2
    assert seen == [False, False] and cache_helper.enabled


def same_state(a, b):
    """Whether two snapshots of an object's state (tensors, arrays, containers, values) agree."""
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and a.shape == b.shape and torch.equal(a, b)
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and np.array_equal(a, b)
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same_state(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same_state, a, b))
    return a == b


@pytest.mark.parametrize(
    "scheduler, steps, strength, refiner_steps",
    [
        # DDIM holds `steps` timesteps: the refiner runs int(steps × strength) of them.
        ("ddim", 4, None, 0),  # the default strength 0.02 of 4 steps: int(0.08) steps
        ("ddim", 49, None, 0),
        ("ddim", None, None, 1),  # no step count given: the refiner's default of 50 steps
        ("ddim", 4, 0.25, 1),
        ("ddim", 4, 0.0, 0),
        # Euler counts alike, and keeps a step index that a count on its own state would move.
        ("euler", 4, None, 0),
        ("euler", 4, 0.5, 2),
        # PNDM, Stable Diffusion's default, holds steps + 1 timesteps: the refiner always keeps
        # the last one, so it runs one step more than DDIM would, even at strength 0.
        ("pndm", 10, None, 1),
        ("pndm", 4, 0.0, 1),
        ("pndm", 4, 0.5, 3),
    ],
)
def test_a_refinement_without_a_denoising_step_returns_the_images_unrefined(
    saved_sd, caplog, scheduler, steps, strength, refiner_steps
):
    from diffusers import EulerDiscreteScheduler, PNDMScheduler

    from fixtures.tiny_pipelines import CallCounter

    if scheduler == "pndm":
        saved_sd.scheduler = PNDMScheduler.from_config(saved_sd.scheduler.config, skip_prk_steps=True)
    elif scheduler == "euler":
        saved_sd.scheduler = EulerDiscreteScheduler.from_config(saved_sd.scheduler.config)
    config = enhancer_config(strength)
    step_kwargs = {} if steps is None else {"num_inference_steps": steps}

    def run(pipe):
        generator = torch.Generator("cpu").manual_seed(0)
        return pipe(PROMPT, guidance_scale=1.0, output_type="pt", generator=generator, **step_kwargs).images

    unet_calls = CallCounter().attach(saved_sd.unet)
    raw = run(saved_sd.__call__)
    pipeline_steps = unet_calls.count
    optimized = krell(saved_sd, config)
    helper = saved_sd.denoise_helper
    assert helper.refiner.scheduler is saved_sd.scheduler

    # The shared scheduler as the pipeline's own run leaves it, before the enhancer counts steps.
    states = []
    pipe_call = helper.original_pipe_call

    def recording_pipe_call(*args, **kwargs):
        output = pipe_call(*args, **kwargs)
        states.append(copy.deepcopy(vars(saved_sd.scheduler)))
        return output

    helper.original_pipe_call = recording_pipe_call
    events = Events()
    saved_sd.cache_helper = RecordingCacheHelper(events)
    unet_calls.reset()
    with caplog.at_level(logging.WARNING, logger="ostrel"):
        images = run(optimized)
    warnings = [record for record in caplog.records if record.name == "ostrel" and record.levelno == logging.WARNING]
    assert type(images) is torch.Tensor and images.shape == raw.shape
    assert unet_calls.count - pipeline_steps == refiner_steps
    if refiner_steps:
        assert events == ["disable", "enable"] and warnings == []
        assert not torch.allclose(images, raw)
    else:
        assert events == [] and torch.equal(images, raw)
        (warning,) = warnings
        message = warning.getMessage()
        assert f"strength {0.02 if strength is None else strength} of {steps} inference steps" in message
        assert "unrefined" in message
        # Counting the steps left the scheduler that the refiner shares with the pipeline alone.
        (state,) = states
        assert {"timesteps", "num_inference_steps"} <= state.keys()
        if scheduler == "euler":
            assert state["_step_index"] == steps and state["_begin_index"] is None
        assert same_state(vars(saved_sd.scheduler), state)


@pytest.mark.parametrize("output_type", ["np", "pt", "pil"])
def test_batched_prompts_give_one_refined_image_per_generated_image(saved_sd, output_type):
    prompts = ["a red cat", "a blue dog"]

    def run(pipe):
        generator = torch.Generator("cpu").manual_seed(0)
        return pipe(prompts, num_images_per_prompt=2, num_inference_steps=4, guidance_scale=1.0,
                    output_type=output_type, generator=generator).images

    raw = run(saved_sd.__call__)
    optimized = krell(saved_sd, enhancer_config())
    helper = saved_sd.denoise_helper
    helper.refiner = RecordingRefiner(Events(), inner=helper.refiner)
    images = run(optimized)
    assert [call[0] for call in helper.refiner.calls] == [("a red cat",)] * 2 + [("a blue dog",)] * 2
    assert type(images) is type(raw) and len(images) == len(raw) == 4
    if output_type == "pil":
        assert [image.size for image in images] == [image.size for image in raw]
    else:
        assert images.shape == raw.shape and images.dtype == raw.dtype
        assert all(not np.allclose(np.asarray(a), np.asarray(b)) for a, b in zip(images, raw))


@pytest.mark.parametrize("dynamic_shifting", [False, True], ids=["fixed-shift", "dynamic-shift"])
@pytest.mark.parametrize("strength, refined", [(0.1, True), (0.0, False)])
def test_a_flow_matching_refiner_counts_its_own_steps(tiny_flux, caplog, strength, refined, dynamic_shifting):
    # Flux's image-to-image pipeline rounds its start step down, so 0.1 of 4 steps still runs one
    # step there (Stable Diffusion's count, int(0.4), would be none); strength 0 runs none. A
    # scheduler that shifts by the image size (as Flux checkpoints ship theirs) counts alike.
    from diffusers import FlowMatchEulerDiscreteScheduler, FluxImg2ImgPipeline

    pipe = tiny_flux.pipe
    if dynamic_shifting:
        pipe.scheduler = FlowMatchEulerDiscreteScheduler(use_dynamic_shifting=True)
    prompt_embeds = torch.cat([pipe._tiny_prompt_embeds, pipe._tiny_prompt_embeds.flip(1)])
    pooled = torch.cat([pipe._tiny_pooled_prompt_embeds, -pipe._tiny_pooled_prompt_embeds])

    def run(call):
        generator = torch.Generator("cpu").manual_seed(0)
        return call(prompt_embeds=prompt_embeds, pooled_prompt_embeds=pooled, num_inference_steps=4,
                    height=32, width=32, output_type="pt", generator=generator).images

    raw = run(pipe.__call__)
    DenoiseHelper(pipe, FluxImg2ImgPipeline(**pipe.components), strength=strength).enable()
    with caplog.at_level(logging.WARNING, logger="ostrel"):
        images = run(pipe.__call__)
    warnings = [record for record in caplog.records if record.name == "ostrel" and record.levelno == logging.WARNING]
    assert type(images) is torch.Tensor and images.shape == raw.shape == (2, 3, 32, 32)
    if refined:
        assert warnings == [] and not torch.allclose(images, raw)
    else:
        assert len(warnings) == 1 and torch.equal(images, raw)


# Reads of the per-image parts of a call's lists. The cases run in a child process with a time
# limit, so that a crash fails these tests rather than ending the whole run; each case prints
# one line of JSON: the refiner's calls, the cache helper's switches and the error raised.

LIST_READS = r"""
import json
import sys
from types import SimpleNamespace

from ostrel_kiv.algorithms.enhancers.denoise import DenoiseHelper


def run(case):
    images = ["image0", "image1"]
    generators = ["g0", "g1"]
    events, calls = [], []

    class CacheHelper:
        def disable(self):
            events.append("disable")

        def enable(self):
            events.append("enable")

    class Pipe:
        cache_helper = CacheHelper()

        def __call__(self, *args, **kwargs):
            return SimpleNamespace(images=images)

    class Refiner:
        def set_progress_bar_config(self, **kwargs):
            pass

        def __call__(self, *args, **kwargs):
            calls.append([list(args), kwargs.get("generator")])
            if case.startswith("images-grow") and len(images) < 4:
                images.append(f"image{len(images)}")  # the list grows while it is refined
            return SimpleNamespace(images=[kwargs["image"]])

    class Key(str):
        # Compared with "generator", empties the generator list on the way.
        def __eq__(self, other):
            if str.__eq__(self, other) and not isinstance(other, Key):
                generators.clear()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    pipe = Pipe()
    DenoiseHelper(pipe, Refiner(), 0.3).enable()
    try:
        if case == "images-grow-generators":
            out = pipe.__call__("a cat", generator=generators)
        elif case == "images-grow-prompts":
            out = pipe.__call__(["a red cat", "a blue dog"])
        else:
            out = pipe.__call__("a cat", **{Key("generator"): generators})
        error = None, out.images
    except Exception as raised:
        error = type(raised).__name__, str(raised)
    return {"case": case, "calls": calls, "events": events, "error": error}


for case in sys.argv[1:]:
    print(json.dumps(run(case)), flush=True)
"""

LIST_READ_CASES = {
    # The pipeline's images yield more items than their length gave: image 2 has no generator
    # and no prompt of its own, as `generators[2]` and `prompts[2]` tell in Python.
    "images-grow-generators": [[["a cat"], "g0"], [["a cat"], "g1"]],
    "images-grow-prompts": [[["a red cat"], None], [["a blue dog"], None]],
    # The list had one generator per image when its length was taken; comparing the key with
    # "generator" then emptied it, so the read of generator 0 finds none.
    "key-empties-generators": [],
}


@pytest.fixture(scope="module")
def list_reads():
    import json
    import os
    import subprocess
    import sys

    import ostrel_kiv

    env = dict(os.environ)
    source = os.path.dirname(os.path.dirname(ostrel_kiv.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [source, env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", LIST_READS, *LIST_READ_CASES], capture_output=True,
                          text=True, timeout=120, env=env)
    results = {line["case"]: line for line in map(json.loads, done.stdout.splitlines())}
    return done, results


@pytest.mark.parametrize("case", list(LIST_READ_CASES))
def test_per_image_reads_check_the_list_at_the_read(list_reads, case):
    done, results = list_reads
    assert case in results, f"exit status {done.returncode}; stderr ends: {done.stderr[-2000:]}"
    result = results[case]
    assert result["calls"] == LIST_READ_CASES[case]
    assert result["error"] == ["IndexError", "list index out of range"]
    assert result["events"] == ["disable", "enable"]  # caching is back on after the error
