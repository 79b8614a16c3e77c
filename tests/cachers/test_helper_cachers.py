"""The periodic, adaptive and auto cachers: declarations, model checks and `_apply`, with fakes."""

import inspect

import pytest

from ostrel.algorithms.caching import OstrelCacher
from ostrel_kiv.algorithms.caching.adaptive_caching import AdaptiveCacher
from ostrel_kiv.algorithms.caching.auto_caching import AutoCacher
from ostrel_kiv.algorithms.caching.periodic_caching import PeriodicCacher
from ostrel_kiv.algorithms.caching.mode.midpoint import MidpointCache
from ostrel_kiv.algorithms.caching.mode.multistep_cache import MultistepCache
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache
from ostrel_kiv.algorithms.caching.schedule.adaptive_schedule import AdaptiveSchedule
from ostrel_kiv.algorithms.caching.schedule.auto_schedule import AutoSchedule
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule

CACHERS = [PeriodicCacher, AdaptiveCacher, AutoCacher]

COMPATIBLE = [
    ("factorizer", ["qkv_diffusers"]),
    ("distiller", ["hyper"]),
    ("compiler", ["torch_compile", "stable_fast"]),
    ("quantizer", ["hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"]),
]
DOCS = {
    PeriodicCacher: "Implement periodic caching for Image-Gen and Video-Gen models.",
    AdaptiveCacher: "Implement adaptive caching for Image-Gen models.",
    AutoCacher: "Implement auto caching for Image-Gen and Video-Gen models.",
}
NAMES = {PeriodicCacher: "periodic", AdaptiveCacher: "adaptive", AutoCacher: "auto"}

CUSTOM_MODEL = (
    "Boolean",
    "custom_model",
    {
        "default": False,
        "meta": {
            "desc": "Enables caching for custom models. When enabled, the cache helper must be manually "
            "configured to work with the specific model architecture."
        },
    },
)
HYPERPARAMETERS = {
    PeriodicCacher: [
        (
            "OrdinalHyperparameter",
            "cache_interval",
            {
                "sequence": range(1, 8),
                "default_value": 2,
                "meta": {"desc": "How many model steps to skip in a row. Higher is faster, but reduces quality."},
            },
        ),
        (
            "OrdinalHyperparameter",
            "start_step",
            {
                "sequence": range(0, 11),
                "default_value": 2,
                "meta": {"desc": "How many steps to wait before starting to cache."},
            },
        ),
        (
            "CategoricalHyperparameter",
            "cache_mode",
            {
                "choices": ["default", "taylor", "ab", "bdf", "midpoint"],
                "default_value": "default",
                "meta": {
                    "desc": "Controls cache mode. Default uses a simple caching strategy, while taylor uses "
                    "Taylor expansion for more accurate approximation, and ab uses Adams-Bashforth cache "
                    "mode, and bdf uses Backward Differentiation Formula cache mode, and midpoint uses a "
                    "mix of interpolation and extrapolation for better results."
                },
            },
        ),
        CUSTOM_MODEL,
    ],
    AdaptiveCacher: [
        (
            "UniformFloatHyperparameter",
            "threshold",
            {
                "lower": 0.001,
                "upper": 0.2,
                "default_value": 0.01,
                "meta": {
                    "desc": "How much the difference between the current and previous latent can be before "
                    "caching.Higher is faster, but reduces quality."
                },
            },
        ),
        (
            "OrdinalHyperparameter",
            "max_skip_steps",
            {
                "sequence": [1, 2, 3, 4, 5],
                "default_value": 4,
                "meta": {
                    "desc": "How many steps are allowed to be skipped in a row. Higher is faster, but "
                    "reduces quality."
                },
            },
        ),
        (
            "CategoricalHyperparameter",
            "cache_mode",
            {
                "choices": ["default", "taylor", "ab", "bdf"],
                "default_value": "default",
                "meta": {
                    "desc": "Controls cache mode. Default uses a simple caching strategy, while taylor uses "
                    "Taylor expansion for a more accurate approximation, and ab uses Adams-Bashforth cache "
                    "mode, and bdf uses Backward Differentiation Formula cache mode."
                },
            },
        ),
        CUSTOM_MODEL,
    ],
    AutoCacher: [
        (
            "UniformFloatHyperparameter",
            "speed_factor",
            {
                "lower": 0.0,
                "upper": 1.0,
                "default_value": 0.5,
                "meta": {
                    "desc": "Controls inference latency. Lower values yield faster inference but may "
                    "compromise quality."
                },
            },
        ),
        (
            "CategoricalHyperparameter",
            "cache_mode",
            {
                "choices": ["default", "taylor", "ab", "bdf", "midpoint"],
                "default_value": "default",
                "meta": {
                    "desc": "Controls caching mode. Default uses a simple caching strategy, while taylor "
                    "uses Taylor expansion for more accurate approximation, and ab uses Adams-Bashforth "
                    "cache mode, and bdf uses Backward Differentiation Formula cache mode, and midpoint "
                    "uses a mix of interpolation and extrapolation for better results."
                },
            },
        ),
        (
            "CategoricalHyperparameter",
            "objective",
            {
                "choices": ["fidelity", "quality"],
                "default_value": "fidelity",
                "meta": {
                    "desc": "Controls the objective of the caching schedule. Fidelity yields high "
                    "similarityto the outputs of base model, while quality objective prioritizes quality."
                },
            },
        ),
        CUSTOM_MODEL,
    ],
}
KINDS = ["OrdinalHyperparameter", "CategoricalHyperparameter", "UniformFloatHyperparameter", "Boolean"]


def typed(value):
    """`value` with the type of every part spelled out, so that 2 != 2.0 != True and key order counts."""
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(v) for v in value])
    if isinstance(value, range):
        return ("range", value.start, value.stop, value.step)
    return (type(value).__name__, value)


def module_of(cacher):
    return inspect.getmodule(cacher)


def patch_all(monkeypatch, cacher, **names):
    for name, value in names.items():
        monkeypatch.setattr(module_of(cacher), name, value)


class Falsy:
    def __bool__(self):
        return False


# declarations


@pytest.mark.parametrize("cacher", CACHERS)
def test_class_attributes_in_declaration_order(cacher):
    assert cacher.__bases__ == (OstrelCacher,)
    # as a class body lays them out: the annotations are set up before the docstring
    assert list(vars(cacher))[:3] == ["__module__", "__annotations__", "__doc__"]
    assert [name for name in vars(cacher) if not name.startswith("__")] == [
        "algorithm_name", "references", "tokenizer_required", "processor_required", "runs_on",
        "dataset_required", "compatible_algorithms",
        "get_hyperparameters", "model_check_fn", "_apply", "import_algorithm_packages",
    ]
    identity = ["algorithm_name", "references", "tokenizer_required", "processor_required", "runs_on",
                "dataset_required"]
    assert typed([getattr(cacher, name) for name in identity]) == typed(
        [NAMES[cacher], {}, False, False, ["cpu", "cuda", "accelerate"], False]
    )
    expected = COMPATIBLE + ([("distributer", ["ring_attn"])] if cacher is AutoCacher else [])
    assert typed(cacher.compatible_algorithms) == typed(dict(expected))
    assert list(cacher.__annotations__.items()) == [
        ("algorithm_name", str), ("references", dict[str, str]), ("tokenizer_required", bool),
        ("processor_required", bool), ("runs_on", list[str]), ("dataset_required", bool),
    ]
    first_sentence = DOCS[cacher]
    assert cacher.__doc__.startswith(first_sentence) and cacher.__doc__ != first_sentence


@pytest.mark.parametrize("cacher", CACHERS)
def test_hyperparameters_are_built_with_the_declared_arguments(cacher, monkeypatch):
    # Recording kinds show what ConfigSpace is handed (it keeps an ordinal sequence as a tuple).
    def kind(name):
        return lambda *args, **kwargs: (name, *args, kwargs)

    for name in KINDS:
        monkeypatch.setattr(module_of(cacher), name, kind(name), raising=False)
    assert typed(cacher().get_hyperparameters()) == typed(list(HYPERPARAMETERS[cacher]))


@pytest.mark.parametrize("cacher", CACHERS)
def test_hyperparameters_are_new_on_every_call(cacher):
    algorithm = cacher()
    first, second = algorithm.get_hyperparameters(), algorithm.get_hyperparameters()
    assert first is not second and first == second
    assert all(a is not b and a.meta is not b.meta for a, b in zip(first, second))
    assert [hp.name for hp in first] == [name for _, name, _ in HYPERPARAMETERS[cacher]]
    packages = algorithm.import_algorithm_packages()
    assert packages == {} and type(packages) is dict
    assert packages is not algorithm.import_algorithm_packages()


def test_ordinal_spaces_of_the_periodic_cacher():
    by_name = {hp.name: hp for hp in PeriodicCacher().get_hyperparameters()}
    assert list(by_name["cache_interval"].sequence) == [1, 2, 3, 4, 5, 6, 7]
    assert list(by_name["start_step"].sequence) == list(range(11))
    assert by_name["custom_model"].default_value is False


# model checks


@pytest.mark.parametrize("cacher", CACHERS)
@pytest.mark.parametrize(
    "results, calls",
    [
        ((["unet"], 1, 1), ["unet"]),
        ((0, ("transformer",), 1), ["unet", "transformer"]),
        ((None, "", {"comfy": 1}), ["unet", "transformer", "comfy"]),
        ((0, [], Falsy()), ["unet", "transformer", "comfy"]),
    ],
)
def test_model_check_returns_the_first_truthy_result_unconverted(cacher, results, calls, monkeypatch):
    log = []

    def check(name, result):
        def fake(*args, **kwargs):
            log.append((name, args, kwargs))
            return result

        return fake

    model = object()
    patch_all(
        monkeypatch,
        cacher,
        is_unet_pipeline=check("unet", results[0]),
        is_transformer_pipeline=check("transformer", results[1]),
        is_comfy_model=check("comfy", results[2]),
    )
    result = cacher().model_check_fn(model=model)
    assert result is results[len(calls) - 1]
    assert log == [(name, (model,), {}) for name in calls]


# _apply


class RecordingConfig:
    """A configuration view that logs every item read; it offers nothing but item access."""

    def __init__(self, values, log):
        self._values = values
        self._log = log

    def __getitem__(self, key):
        self._log.append(("read", key))
        return self._values[key]


class FakeHelper:
    def __init__(self, log, name="helper", enabled=False, fail_enable=False):
        self.log, self.name, self.enabled, self.fail_enable = log, name, enabled, fail_enable

    def enable(self, *args, **kwargs):
        self.log.append(("enable", self.name, args, kwargs))
        if self.fail_enable:
            raise RuntimeError("enable failed")
        self.enabled = True

    def disable(self):
        self.log.append(("disable", self.name))
        self.enabled = False


class Factories:
    """Recording stand-ins for the three factories; each logs its arguments in call order."""

    def __init__(self, log, helper=None):
        self.log = log
        self.schedule, self.cache = object(), object()
        self.helper = helper if helper is not None else FakeHelper(log)

    def create_schedule(self, *args, **kwargs):
        self.log.append(("create_schedule", args, list(kwargs.items())))
        return self.schedule

    def create_cache(self, *args, **kwargs):
        self.log.append(("create_cache", args, list(kwargs.items())))
        return self.cache

    def create_cache_helper(self, *args, **kwargs):
        self.log.append(("create_cache_helper", args, list(kwargs.items())))
        if isinstance(self.helper, Exception):
            raise self.helper
        return self.helper

    def install(self, monkeypatch, cacher):
        patch_all(
            monkeypatch,
            cacher,
            create_schedule=self.create_schedule,
            create_cache=self.create_cache,
            create_cache_helper=self.create_cache_helper,
        )


class Scheduler:
    pass


class MyPipeline:
    """A model whose reads of `scheduler` are logged."""

    def __init__(self, log):
        self._log = log

    @property
    def scheduler(self):
        self._log.append(("read scheduler",))
        return Scheduler()


# Values that no schedule would accept, so a conversion or check on the way would show.
VALUES = {
    "cache_interval": object(), "start_step": object(), "threshold": object(), "max_skip_steps": object(),
    "speed_factor": object(), "objective": object(), "cache_mode": object(), "custom_model": object(),
}


def expected_log(cacher, model, factories, diffusers=None):
    v = VALUES
    tail = [
        ("read", "custom_model"),
        ("create_cache_helper", (model, factories.schedule, factories.cache, v["custom_model"]), []),
        ("enable", "helper", (), {}),
    ]
    cache = [("read", "cache_mode"), ("create_cache", (v["cache_mode"],), [])]
    if cacher is PeriodicCacher:
        keys = [("cache_interval", v["cache_interval"]), ("start_step", v["start_step"])]
        return [("read", k) for k, _ in keys] + [
            ("create_schedule", (), [("schedule_name", "periodic")] + keys)
        ] + cache + tail
    if cacher is AdaptiveCacher:
        keys = [("threshold", v["threshold"]), ("max_skip_steps", v["max_skip_steps"])]
        return [("read", k) for k, _ in keys] + [
            ("create_schedule", (), [("schedule_name", "adaptive")] + keys)
        ] + cache + tail
    keys = [("speed_factor", v["speed_factor"]), ("objective", v["objective"]), ("cache_mode", v["cache_mode"])]
    names = [("model_name", "MyPipeline"), ("scheduler_name", "Scheduler")] if diffusers else []
    return cache + [("is_diffusers_model", model)] + ([("read scheduler",)] if diffusers else []) + [
        ("read", k) for k, _ in keys
    ] + [("create_schedule", (), [("schedule_name", "auto")] + names + keys)] + tail


@pytest.mark.parametrize(
    "cacher, diffusers",
    [(PeriodicCacher, None), (AdaptiveCacher, None), (AutoCacher, ["yes"]), (AutoCacher, [])],
)
def test_apply_reads_each_item_just_before_its_factory(cacher, diffusers, monkeypatch):
    log = []
    factories = Factories(log)
    factories.install(monkeypatch, cacher)
    monkeypatch.setattr(
        module_of(cacher), "is_diffusers_model",
        lambda *args: log.append(("is_diffusers_model", *args)) or diffusers, raising=False,
    )
    model = MyPipeline(log)
    result = cacher()._apply(model=model, krell_config=RecordingConfig(VALUES, log))
    assert result is model and model.cache_helper is factories.helper
    assert log == expected_log(cacher, model, factories, diffusers)
    if diffusers:
        (schedule_kwargs,) = [e[2] for e in log if e[0] == "create_schedule"]
        assert typed(schedule_kwargs[1:3]) == typed([("model_name", "MyPipeline"), ("scheduler_name", "Scheduler")])


@pytest.mark.parametrize("cacher", CACHERS)
def test_apply_enables_the_helper_as_the_model_holds_it(cacher, monkeypatch):
    log = []

    class Holder:
        def __init__(self, helper):
            self.helper = helper

        def enable(self):
            log.append("holder enabled")

    class Model:
        def __setattr__(self, name, value):
            object.__setattr__(self, name, Holder(value) if name == "cache_helper" else value)

    Factories(log).install(monkeypatch, cacher)
    monkeypatch.setattr(module_of(cacher), "is_diffusers_model", lambda model: False, raising=False)
    model = Model()
    cacher()._apply(model, dict(VALUES))
    assert log[-1] == "holder enabled" and not model.cache_helper.helper.enabled


@pytest.mark.parametrize(
    "cacher, defaults",
    [
        (PeriodicCacher, (PeriodicSchedule, {"cache_interval": 2, "start_step": 2}, ReuseCache)),
        (AdaptiveCacher, (AdaptiveSchedule, {"threshold": 0.01, "max_skip_steps": 4}, ReuseCache)),
        (
            AutoCacher,
            (AutoSchedule, {"speed_factor": 0.5, "objective": "fidelity", "cache_mode": "default",
                            "model_name": "", "scheduler_name": ""}, ReuseCache),
        ),
    ],
)
def test_defaults_build_the_documented_schedule_and_mode(cacher, defaults, monkeypatch):
    schedule_class, attributes, mode_class = defaults
    log = []
    factories = Factories(log)
    monkeypatch.setattr(module_of(cacher), "create_cache_helper", factories.create_cache_helper)
    config = {hp.name: hp.default_value for hp in cacher().get_hyperparameters()}
    model = object.__new__(type("Plain", (), {}))
    cacher()._apply(model, config)
    (_, (got_model, schedule, cache, flag), kwargs), *_ = [e for e in log if e[0] == "create_cache_helper"]
    assert got_model is model and kwargs == [] and flag is False
    assert type(schedule) is schedule_class and type(cache) is mode_class
    assert {name: getattr(schedule, name) for name in attributes} == attributes


@pytest.mark.parametrize(
    "cacher, cache_mode, mode_class, method",
    [
        (AdaptiveCacher, "midpoint", MidpointCache, None),
        (AutoCacher, "midpoint", MidpointCache, None),
        (PeriodicCacher, "bdf", MultistepCache, "bdf"),
    ],
)
def test_the_mode_name_goes_to_the_factory_unchanged(cacher, cache_mode, mode_class, method, monkeypatch):
    log = []
    factories = Factories(log)
    monkeypatch.setattr(module_of(cacher), "create_cache_helper", factories.create_cache_helper)
    config = {hp.name: hp.default_value for hp in cacher().get_hyperparameters()}
    config["cache_mode"] = cache_mode
    cacher()._apply(object.__new__(type("Plain", (), {})), config)
    schedule, cache = log[0][1][1:3]
    assert type(cache) is mode_class
    if method:
        assert cache.method_type == method
    if cacher is AutoCacher:
        # the second read of "cache_mode" picks the schedule's midpoint tables
        assert schedule.cache_mode == "midpoint"
        assert schedule.cache_orders is AutoSchedule(cache_mode="midpoint").cache_orders


# failures


def plain_model():
    return type("Plain", (), {})()


@pytest.mark.parametrize(
    "cacher, changes, error, message",
    [
        (PeriodicCacher, {"cache_interval": 0}, ValueError, "The parameter `cache_interval` must be at least 1."),
        (PeriodicCacher, {"start_step": -1}, ValueError, "The parameter `start_step` must be non-negative."),
        (PeriodicCacher, {"cache_interval": 2.0}, TypeError, "'cache_interval'"),
        (PeriodicCacher, {"start_step": True}, TypeError, "'start_step'"),
        (AdaptiveCacher, {"threshold": -0.5}, ValueError, "The parameter `threshold` must be non-negative."),
        (AdaptiveCacher, {"max_skip_steps": 4.0}, TypeError, "'max_skip_steps'"),
    ],
)
def test_values_the_schedule_refuses_fail_before_any_cache_mode(cacher, changes, error, message, monkeypatch):
    log = []
    factories = Factories(log)
    patch_all(monkeypatch, cacher, create_cache=factories.create_cache,
              create_cache_helper=factories.create_cache_helper)
    config = {hp.name: hp.default_value for hp in cacher().get_hyperparameters()}
    config.update(changes)
    model = plain_model()
    with pytest.raises(error) as caught:
        cacher()._apply(model, config)
    assert message in str(caught.value)
    assert log == [] and not hasattr(model, "cache_helper")


@pytest.mark.parametrize("speed_factor", [0.0, 1.5, -0.25])
@pytest.mark.parametrize("diffusers", [True, False])
def test_auto_speed_factor_outside_the_schedule_range(speed_factor, diffusers, monkeypatch):
    log = []
    factories = Factories(log)
    real_create_cache = module_of(AutoCacher).create_cache
    patch_all(
        monkeypatch, AutoCacher,
        create_cache=lambda name: log.append(("create_cache", name)) or real_create_cache(name),
        create_cache_helper=factories.create_cache_helper,
        is_diffusers_model=lambda model: diffusers,
    )
    model = plain_model()
    model.scheduler = Scheduler()
    config = {hp.name: hp.default_value for hp in AutoCacher().get_hyperparameters()}
    config["speed_factor"] = speed_factor
    with pytest.raises(ValueError, match=r"^The parameter `speed_factor` must be between 0\.0 and 1\.0\.$"):
        AutoCacher()._apply(model, config)
    assert log == [("create_cache", "default")] and not hasattr(model, "cache_helper")


def test_auto_diffusers_model_without_scheduler(monkeypatch):
    factories = Factories([])
    factories.install(monkeypatch, AutoCacher)
    monkeypatch.setattr(module_of(AutoCacher), "is_diffusers_model", lambda model: True)
    model = plain_model()
    with pytest.raises(AttributeError, match="scheduler"):
        AutoCacher()._apply(model, dict(VALUES))
    assert [e[0] for e in factories.log] == ["create_cache"] and not hasattr(model, "cache_helper")


@pytest.mark.parametrize("cacher", CACHERS)
def test_a_missing_item_propagates_from_the_step_that_reads_it(cacher, monkeypatch):
    log = []
    factories = Factories(log)
    factories.install(monkeypatch, cacher)
    monkeypatch.setattr(module_of(cacher), "is_diffusers_model", lambda model: False, raising=False)
    values = dict(VALUES)
    del values["custom_model"]
    model = plain_model()
    with pytest.raises(KeyError, match="custom_model"):
        cacher()._apply(model, values)
    built = ["create_cache", "create_schedule"] if cacher is AutoCacher else ["create_schedule", "create_cache"]
    assert [e[0] for e in log] == built
    assert not hasattr(model, "cache_helper")


# an earlier helper on the model


@pytest.mark.parametrize("cacher", CACHERS)
@pytest.mark.parametrize(
    "previous_enabled, new_helper, expected",
    [
        # An enabled helper is switched off before the new one is built, so that the new one saves
        # the backbone's own call rather than the old wrapper.
        (True, "ok", [("disable", "old"), "create_cache_helper", ("enable", "new")]),
        (False, "ok", ["create_cache_helper", ("enable", "new")]),
        # If the new one cannot be built, the old one is put back as it was.
        (True, RuntimeError("factory failed"), [("disable", "old"), "create_cache_helper", ("enable", "old")]),
        # A failure of the new helper's enable leaves the new helper on the model.
        (True, "fail_enable", [("disable", "old"), "create_cache_helper", ("enable", "new")]),
    ],
)
def test_applying_again_switches_the_previous_helper_off(cacher, previous_enabled, new_helper, expected, monkeypatch):
    log = []
    old = FakeHelper(log, "old", enabled=previous_enabled)
    new = new_helper if isinstance(new_helper, Exception) else FakeHelper(
        log, "new", fail_enable=new_helper == "fail_enable"
    )
    Factories(log, helper=new).install(monkeypatch, cacher)
    monkeypatch.setattr(module_of(cacher), "is_diffusers_model", lambda model: False, raising=False)
    model = plain_model()
    model.cache_helper = old
    failure = new_helper if isinstance(new_helper, Exception) else RuntimeError("enable failed")
    if new_helper == "ok":
        assert cacher()._apply(model, dict(VALUES)) is model
    else:
        with pytest.raises(RuntimeError) as caught:
            cacher()._apply(model, dict(VALUES))
        assert str(caught.value) == str(failure)
    events = [e if e[0] == "disable" else e[:2] if e[0] == "enable" else e[0]
              for e in log if e[0] in ("disable", "enable", "create_cache_helper")]
    assert events == expected
    assert model.cache_helper is (old if isinstance(new_helper, Exception) else new)
    assert old.enabled is (previous_enabled and isinstance(new_helper, Exception))


def test_a_failing_lookup_of_the_previous_helper_is_not_taken_for_a_missing_one(monkeypatch):
    log = []
    Factories(log).install(monkeypatch, PeriodicCacher)

    class Model:
        @property
        def cache_helper(self):
            raise RuntimeError("broken property")

    with pytest.raises(RuntimeError, match="broken property"):
        PeriodicCacher()._apply(Model(), dict(VALUES))
    assert "create_cache_helper" not in [e[0] for e in log]
