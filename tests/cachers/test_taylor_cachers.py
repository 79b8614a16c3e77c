import functools
import inspect
import warnings

import pytest
import torch

from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.algorithms.caching import taylor_auto_caching, taylor_caching, utils
from ostrel_kiv.algorithms.caching.schedule.cache_order import FIDELITY_CACHE_ORDERS
from ostrel_kiv.algorithms.caching.taylor_auto_caching import TaylorAutoCacher
from ostrel_kiv.algorithms.caching.taylor_caching import TaylorCacher
from ostrel_kiv.krell import krell

TAYLOR_WARNING = (
    "`taylor_caching` is deprecated and will be removed in future versions.Please use the "
    "`periodic` cacher with cache_mode='taylor' instead."
)
TAYLOR_AUTO_WARNING = (
    "`taylor_auto_caching` is deprecated and will be removed in future versions.Please use the "
    "`auto` cacher with cache_mode='taylor' instead."
)
TAYLOR_CONFIG = {"cache_interval": 3, "start_step": 0, "max_order": 2}
TAYLOR_AUTO_CONFIG = {"speed_factor": 0.25, "max_order": 1}


def named(class_name, **attributes):
    """An instance of a new class called `class_name`, with these attributes."""
    obj = type(class_name, (), {})()
    obj.__dict__.update(attributes)
    return obj


def fake_pipeline(pipeline="StableDiffusionPipeline", scheduler="PNDMScheduler"):
    return named(pipeline, scheduler=named(scheduler), unet=torch.nn.Linear(2, 2))


class RecordingHelper:
    """Stands in for the Taylor helper: records its arguments and its enable/disable calls."""

    def __init__(self, *args):
        self.args = args
        self.enabled = False
        self.log = []

    def enable(self):
        self.log.append("enable")
        self.enabled = True

    def disable(self):
        self.log.append("disable")
        self.enabled = False


@pytest.fixture
def recording(monkeypatch):
    """Both cacher modules build `RecordingHelper`s, around a backbone that the test can see."""
    backbone = object()
    for module in (taylor_caching, taylor_auto_caching):
        monkeypatch.setattr(module, "TaylorCacheHelper", RecordingHelper)
        monkeypatch.setattr(module, "get_model_backbone", lambda model: backbone)
    return backbone


# declarations


@pytest.mark.parametrize(
    "cacher, name, hyperparameters, distributer",
    [
        (
            TaylorCacher,
            "taylor",
            [("max_order", range(1, 5), 2), ("cache_interval", range(1, 8), 2), ("start_step", range(0, 11), 2)],
            False,
        ),
        (TaylorAutoCacher, "taylor_auto", [("speed_factor", None, 0.5), ("max_order", range(1, 5), 1)], True),
    ],
)
def test_declarations(cacher, name, hyperparameters, distributer):
    algorithm = cacher()
    assert cacher.algorithm_name == name
    assert cacher.runs_on == ["cpu", "cuda", "accelerate"]
    assert list(cacher.__annotations__) == [
        "algorithm_name", "references", "tokenizer_required", "processor_required", "runs_on",
        "dataset_required",
    ]
    groups = list(cacher.compatible_algorithms)
    assert groups[:4] == ["factorizer", "distiller", "compiler", "quantizer"]
    assert (groups[4:] == ["distributer"]) is distributer
    assert cacher.compatible_algorithms["quantizer"][-1] == "fp8"

    first, second = algorithm.get_hyperparameters(), algorithm.get_hyperparameters()
    assert first is not second and first[0] is not second[0] and first == second
    assert [(hp.name, hp.default_value) for hp in first] == [(n, d) for n, _, d in hyperparameters]
    for hp, (_, sequence, _) in zip(first, hyperparameters):
        assert list(hp.meta) == ["desc"]
        if sequence is not None:
            assert list(hp.sequence) == list(sequence)
    by_name = {hp.name: hp for hp in first}
    assert by_name["max_order"].meta["desc"] == "Taylor expansion order; higher is more accurate, slower."
    packages = algorithm.import_algorithm_packages()
    assert packages == {} and packages is not algorithm.import_algorithm_packages()


@pytest.mark.parametrize("cacher", [TaylorCacher, TaylorAutoCacher])
def test_model_check_returns_the_first_truthy_result_unconverted(cacher, monkeypatch):
    module = inspect.getmodule(cacher)
    calls = []
    verdict = object()
    monkeypatch.setattr(module, "is_unet_pipeline", lambda m: calls.append("unet") or verdict)
    monkeypatch.setattr(module, "is_transformer_pipeline", lambda m: calls.append("transformer") or 1)
    assert cacher().model_check_fn(object()) is verdict
    assert calls == ["unet"]

    monkeypatch.setattr(module, "is_unet_pipeline", lambda m: 0)
    monkeypatch.setattr(module, "is_transformer_pipeline", lambda m: "")
    assert cacher().model_check_fn(object()) == ""


@pytest.mark.parametrize("cacher", [TaylorCacher, TaylorAutoCacher])
def test_model_check_does_not_accept_comfy_models(cacher):
    comfy_model = type("Flux", (torch.nn.Module,), {"__module__": "comfy.ldm.flux.model"})()
    assert utils.is_comfy_model(comfy_model)
    assert not cacher().model_check_fn(comfy_model)


# cache orders


@pytest.mark.parametrize(
    "pipeline, scheduler, row",
    [
        # route 1: a known pipeline, with its own scheduler or with its default one
        ("StableDiffusionXLPipeline", "DPMSolverSinglestepScheduler",
         ("StableDiffusionXLPipeline", "DPMSolverSinglestepScheduler")),
        ("SanaPipeline", "EulerDiscreteScheduler", ("SanaPipeline", "DPMSolverMultistepScheduler")),
        # route 2: an unknown pipeline with a known scheduler
        ("MyPipeline", "FlowMatchEulerDiscreteScheduler", ("FluxPipeline", "FlowMatchEulerDiscreteScheduler")),
        ("MyPipeline", "DPMSolverMultistepScheduler", ("SanaPipeline", "DPMSolverMultistepScheduler")),
        # route 3: neither is known
        ("MyPipeline", "MyScheduler", ("StableDiffusionXLPipeline", "EulerDiscreteScheduler")),
    ],
)
def test_get_cache_orders_routes(pipeline, scheduler, row):
    orders = TaylorAutoCacher().get_cache_orders(fake_pipeline(pipeline, scheduler))
    assert orders is FIDELITY_CACHE_ORDERS[row[0]][row[1]]


def test_get_cache_orders_needs_a_scheduler():
    with pytest.raises(AttributeError):
        TaylorAutoCacher().get_cache_orders(named("FluxPipeline"))


# _apply with a recording helper


def test_taylor_apply_hands_over_backbone_builder_and_order(recording):
    model = fake_pipeline()
    with pytest.warns(DeprecationWarning):
        assert TaylorCacher()._apply(model, dict(TAYLOR_CONFIG)) is model
    helper = model.cache_helper
    assert isinstance(helper, RecordingHelper) and helper.log == ["enable"]
    helper_model, backbone, builder, max_order = helper.args
    assert helper_model is model and backbone is recording and max_order == 2
    assert isinstance(builder, functools.partial) and builder.func is utils.create_periodic_schedule
    assert builder.args == ()
    assert builder.keywords == {"cache_interval": 3, "start_step": 0}
    assert type(builder.keywords["cache_interval"]) is int
    # the builder hands a step count to the utilities' periodic schedule
    assert builder(10) == [1, 0, 0, 1, 0, 0, 1, 0, 0, 1]


def test_taylor_auto_apply_uses_the_instance_cache_orders(recording):
    table = {10: list(range(9))}

    class Patched(TaylorAutoCacher):
        def get_cache_orders(self, model):
            return table

    model = fake_pipeline()
    with pytest.warns(DeprecationWarning):
        assert Patched()._apply(model, dict(TAYLOR_AUTO_CONFIG)) is model
    _, backbone, builder, max_order = model.cache_helper.args
    assert backbone is recording and max_order == 1 and model.cache_helper.enabled
    assert builder.func is utils.create_auto_schedule
    assert list(builder.keywords) == ["speed_factor", "cache_orders"]
    assert builder.keywords["speed_factor"] == 0.25 and builder.keywords["cache_orders"] is table


@pytest.mark.parametrize(
    "cacher, config, text",
    [(TaylorCacher, TAYLOR_CONFIG, TAYLOR_WARNING), (TaylorAutoCacher, TAYLOR_AUTO_CONFIG, TAYLOR_AUTO_WARNING)],
)
def test_deprecation_warning_is_attributed_to_the_caller(cacher, config, text, recording):
    model = fake_pipeline()
    for _ in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            cacher()._apply(model, dict(config))
        assert [(w.category, str(w.message), w.filename) for w in caught] == [
            (DeprecationWarning, text, __file__)
        ]

    fresh = fake_pipeline()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="is deprecated"):
            cacher()._apply(fresh, dict(config))
    assert not hasattr(fresh, "cache_helper")


@pytest.mark.parametrize(
    "cacher, config, missing",
    [
        (TaylorCacher, TAYLOR_CONFIG, "cache_interval"),
        (TaylorCacher, TAYLOR_CONFIG, "max_order"),
        (TaylorAutoCacher, TAYLOR_AUTO_CONFIG, "speed_factor"),
        (TaylorAutoCacher, TAYLOR_AUTO_CONFIG, "max_order"),
    ],
)
def test_missing_hyperparameter_keeps_the_previous_helper(cacher, config, missing, recording):
    model = fake_pipeline()
    previous = RecordingHelper()
    previous.enable()
    model.cache_helper = previous
    config = {k: v for k, v in config.items() if k != missing}
    with pytest.warns(DeprecationWarning), pytest.raises(KeyError, match=missing):
        cacher()._apply(model, config)
    assert model.cache_helper is previous and previous.log == ["enable"]


@pytest.mark.parametrize("cacher, config", [(TaylorCacher, TAYLOR_CONFIG), (TaylorAutoCacher, TAYLOR_AUTO_CONFIG)])
def test_reapplying_disables_the_enabled_helper_first(cacher, config, recording):
    model = fake_pipeline()
    with pytest.warns(DeprecationWarning):
        cacher()._apply(model, dict(config))
        first = model.cache_helper
        cacher()._apply(model, dict(config))
    assert model.cache_helper is not first
    assert first.log == ["enable", "disable"] and model.cache_helper.log == ["enable"]


# the schedule builders of the caching utilities


@pytest.mark.parametrize(
    "build, num_steps",
    [
        (functools.partial(utils.create_periodic_schedule, cache_interval=2, start_step=5), 3),
        (functools.partial(utils.create_periodic_schedule, cache_interval=4, start_step=0), 9),
        (functools.partial(utils.create_auto_schedule, speed_factor=0.3), 7),
        (functools.partial(utils.create_auto_schedule, speed_factor=1.0,
                           cache_orders=FIDELITY_CACHE_ORDERS["FluxPipeline"]["FlowMatchEulerDiscreteScheduler"]), 28),
        (functools.partial(utils.create_auto_schedule, speed_factor=0.1), 1),
    ],
)
def test_schedule_builders_give_one_int_per_step_computing_step_0(build, num_steps):
    schedule = build(num_steps)
    assert type(schedule) is list and len(schedule) == num_steps
    assert all(type(entry) is int and entry in (0, 1) for entry in schedule)
    assert schedule[0] == 1


def test_auto_builder_uses_the_given_cache_orders():
    # 5 steps, of which 40 % compute: the first three steps of the order are given up
    assert utils.create_auto_schedule(5, speed_factor=0.4, cache_orders={5: [1, 2, 3, 4]}) == [1, 0, 0, 0, 1]
    assert utils.create_auto_schedule(5, speed_factor=0.4, cache_orders={5: [4, 3, 2, 1]}) == [1, 1, 0, 0, 0]


# end to end on tiny pipelines


def computed_steps(tiny, counter, num_steps):
    """Runs `tiny` and returns the output and the steps at which `counter` advanced."""
    before = []

    def on_step_end(pipe, i, t, kwargs):
        before.append(counter.count)
        return {}

    counter.reset()
    output = tiny.run(num_steps, callback_on_step_end=on_step_end)
    counts = [0] + before
    return output, [i for i in range(num_steps) if counts[i + 1] > counts[i]]


@pytest.fixture(params=["sd", "flux"])
def tiny_backbone_pipe(request):
    """A tiny pipeline and the counter of its backbone's real evaluations."""
    if request.param == "sd":
        tiny = request.getfixturevalue("tiny_sd")
        return tiny, tiny.unet_calls
    tiny = request.getfixturevalue("tiny_flux")
    return tiny, tiny.transformer_calls


@pytest.mark.parametrize(
    "algorithm, settings",
    [
        ("taylor", {"taylor_cache_interval": 3, "taylor_start_step": 1, "taylor_max_order": 2}),
        ("taylor_auto", {"taylor_auto_speed_factor": 0.4, "taylor_auto_max_order": 1}),
    ],
)
def test_backbone_runs_exactly_at_the_marked_steps(algorithm, settings, tiny_backbone_pipe):
    tiny, counter = tiny_backbone_pipe
    reference, _ = computed_steps(tiny, counter, 10)
    config = KrellConfig()
    config["cacher"] = algorithm
    for key, value in settings.items():
        config[key] = value
    with pytest.warns(DeprecationWarning):
        assert krell(tiny.pipe, config).model is tiny.pipe
    helper = tiny.pipe.cache_helper
    assert isinstance(helper, utils.TaylorCacheHelper) and helper.backbone is utils.get_model_backbone(tiny.pipe)

    for num_steps in (10, 7, 10):
        output, steps = computed_steps(tiny, counter, num_steps)
        marked = [i for i, entry in enumerate(helper.schedule_builder(num_steps)) if entry]
        assert steps == marked
        assert len(marked) < num_steps
        assert torch.isfinite(output).all()
    if algorithm == "taylor":
        # step 0 (before start_step 1), every third step from 1, and the last step
        assert marked == [0, 1, 4, 7, 9]
    # skipped steps are predicted, not left out: the image stays near the uncached one
    assert not torch.equal(output, reference)
    assert (output - reference).abs().max() < 0.5


@pytest.mark.parametrize(
    "cacher, config",
    [
        (TaylorCacher, {"cache_interval": 1, "start_step": 0, "max_order": 3}),
        (TaylorAutoCacher, {"speed_factor": 1.0, "max_order": 4}),
    ],
)
def test_every_step_computing_and_disable_give_the_uncached_output(cacher, config, tiny_backbone_pipe):
    tiny, counter = tiny_backbone_pipe
    backbone = utils.get_model_backbone(tiny.pipe)
    original_forward = backbone.forward
    reference, _ = computed_steps(tiny, counter, 8)
    with pytest.warns(DeprecationWarning):
        cacher()._apply(tiny.pipe, dict(config))
    assert backbone.forward != original_forward
    output, steps = computed_steps(tiny, counter, 8)
    assert steps == list(range(8)) and torch.equal(output, reference)

    tiny.pipe.cache_helper.disable()
    assert backbone.forward == original_forward
    output, steps = computed_steps(tiny, counter, 8)
    assert steps == list(range(8)) and torch.equal(output, reference)


def test_reapplied_helper_wraps_the_backbone_itself(tiny_sd):
    backbone = tiny_sd.pipe.unet
    original_forward = backbone.forward
    with pytest.warns(DeprecationWarning):
        TaylorCacher()._apply(tiny_sd.pipe, {"cache_interval": 2, "start_step": 1, "max_order": 1})
        first = tiny_sd.pipe.cache_helper
        TaylorAutoCacher()._apply(tiny_sd.pipe, {"speed_factor": 0.5, "max_order": 2})
    second = tiny_sd.pipe.cache_helper
    assert not first.enabled and second.enabled
    assert second.backbone_call == original_forward
    _, steps = computed_steps(tiny_sd, tiny_sd.unet_calls, 10)
    assert steps == [i for i, entry in enumerate(second.schedule_builder(10)) if entry]
    second.disable()
    assert backbone.forward == original_forward
