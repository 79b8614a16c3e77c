"""A compiled module's functions and classes keep working once the module itself is dropped.

A Python function keeps its module's namespace alive through `__globals__`, so a class or
function that someone still holds works after its module left `sys.modules` and its package.
Compiled code must do the same: one that only borrowed its namespace reads freed memory then
(a crash, a double free, an error, or names looked up in some unrelated dict).

For every delivered module, one subprocess keeps a callable that reads the module's imported
names at call time, calls it, drops the module from `sys.modules` and from its package,
collects garbage, fills the freed memory with new objects, calls again and compares the two
results. It prints one line per module: "ok <module>", "DIFF <module> ..." or
"RAISED <module> ...". A crash ends the run, so the script also runs chosen modules alone:

    PYTHONPATH=src python tests/test_module_lifetime.py ostrel_kiv.algorithms.caching.mode.taylor_cache
"""

import gc
import importlib
import os
import subprocess
import sys
import types
from functools import lru_cache

import pytest

from test_deliverables import DELIVERABLES

K = "ostrel_kiv."
CACHING = K + "algorithms.caching."
RECOVERY = K + "algorithms.recovery."
DIFFUSERS_TRAINING = RECOVERY + "finetuners.diffusers."


# ---- what the cases share (built only in the subprocess) -----------------------------------


def plain(value):
    """`value` with tensors turned into lists, so that two results compare by content."""
    import torch

    if isinstance(value, torch.Tensor):
        return ("tensor", str(value.dtype), value.tolist())
    if isinstance(value, (list, tuple)):
        return type(value)(plain(v) for v in value)
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def outcome(function, *args, **kwargs):
    """The result of a call, or its error as text (for cases whose path ends in an error)."""
    try:
        return function(*args, **kwargs)
    except Exception as error:
        return f"{type(error).__name__}: {error}"


def hyperparameters(space):
    return [(type(hp).__name__, hp.name, getattr(hp, "default_value", None)) for hp in space]


@lru_cache(maxsize=None)
def sd_pipe():
    """The tiny Stable Diffusion pipeline (random weights); the cases only read it."""
    import tempfile

    from fixtures.tiny_pipelines import build_sd_pipeline

    with tempfile.TemporaryDirectory() as tokenizer_dir:
        return build_sd_pipeline(tokenizer_dir=tokenizer_dir)


def denoiser_pipe():
    """A pipeline in miniature: a `unet` whose forward takes the latent as `sample`."""
    import torch

    class Denoiser(torch.nn.Module):
        def forward(self, sample, timestep, encoder_hidden_states=None, return_dict=False):
            return (sample * 2 + timestep,)

    return types.SimpleNamespace(unet=Denoiser())


def frozen_model():
    """A frozen module with a norm, biases and one linear head."""
    import torch

    model = torch.nn.Module()
    model.body = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.LayerNorm(4))
    model.lm_head = torch.nn.Linear(4, 2, bias=False)
    model.requires_grad_(False)
    return model


class Backbone:
    """Its output depends on the latent and on how often it really ran."""

    def __init__(self):
        self.calls = 0

    def forward(self, x, *args, **kwargs):
        self.calls += 1
        return x * 2 + self.calls


def latent(step):
    import torch

    return torch.full((2,), float(step))


# ---- one case per module: module -> a callable whose result is compared ---------------------
# A case reads what it needs from the module and returns a callable that does not hold the
# module: the callable alone must keep working once the module is gone.


def algorithm(class_name, *extra_calls):
    """An algorithm's configuration space, its model check on the tiny pipeline, and more."""

    def case(m):
        cls = getattr(m, class_name)

        def call():
            instance = cls()
            extra = [outcome(getattr(instance, name), sd_pipe()) for name in extra_calls]
            return (hyperparameters(instance.get_hyperparameters()),
                    outcome(instance.model_check_fn, sd_pipe()), extra)

        return call

    return case


def optimization_agent(m):
    from ostrel.evaluation.metrics.metric_elapsed_time import LatencyMetric
    from ostrel.evaluation.metrics.metric_memory import DiskMemoryMetric

    agent_class = m.OptimizationAgent

    def call():
        latency = LatencyMetric()
        task = types.SimpleNamespace(metrics=[latency, DiskMemoryMetric()])
        agent = agent_class(object(), task, device_cast_fn=lambda model, device: model)
        agent.set_target_metrics(["disk_memory", "unknown", latency, 3])
        return (type(agent.krell_config).__name__, agent.target_metrics,
                outcome(agent.instant_search))

    return call


def probabilistic_search(m):
    functions = m.get_objective_direction_list, m.construct_empty_trial
    result = types.SimpleNamespace

    def call():
        directions, empty_trial = functions
        results = [result(name="acc", result=0.5), result(name="latency", result=40.0)]
        better = {"acc": result(higher_is_better=True), "latency": result(higher_is_better=False)}
        directions_and_names = directions(results, better, ["latency", "acc"])
        trial = empty_trial(results, directions_and_names[1])
        return directions_and_names, trial.values, sorted(trial.params), trial.user_attrs

    return call


class ScriptedTrial:
    """Draws the last choice of a categorical, the upper bound of an int, the lower of a float."""

    def suggest_categorical(self, name, choices):
        return list(choices)[-1]

    def suggest_int(self, name, low, high, **kwargs):
        return high

    def suggest_float(self, name, low, high, **kwargs):
        return low


def search_utils(m):
    from ConfigSpace import (CategoricalHyperparameter, Constant, OrdinalHyperparameter,
                             UniformFloatHyperparameter, UniformIntegerHyperparameter)

    sample = m.sample_configuration
    space = {hp.name: hp for hp in [
        CategoricalHyperparameter("cacher", [None, "a"]),
        CategoricalHyperparameter("mode", ["x", "y"]),
        OrdinalHyperparameter("order", [1, 2, 3]),
        Constant("tag", "t"),
        UniformIntegerHyperparameter("steps", 1, 9),
        UniformFloatHyperparameter("scale", 0.5, 2.0),
    ]}

    class Names(list):
        config_space = space

    class Config(dict):
        _configuration = Names(space)  # the active names, and the space they come from

        def reset_cache_dir(self):
            pass

    def call():
        return dict(sample(ScriptedTrial(), ["cacher"], {"cacher": ["a"]}, Config()))

    return call


def instant_search(m):
    from ostrel.evaluation.metrics.metric_elapsed_time import LatencyMetric

    search = m.instant_search

    class RefusingConfig:
        """Refuses every preference entry, so the search walks the whole list."""

        def __init__(self):
            self.refused = []

        def load_dict(self, entry):
            self.refused.append(dict(entry))
            raise ValueError("refused")

        def flush_configuration(self):
            pass

    def call():
        config = RefusingConfig()
        task = types.SimpleNamespace(get_stateless_metrics=lambda: [LatencyMetric()])
        return search(object(), config, task, False) is config, config.refused

    return call


def perp(m):
    recoverer_class = m.TextToTextPERPRecoverer

    def call():
        recoverer = recoverer_class()
        names = [hp.name for hp in recoverer.get_hyperparameters()]
        return names, outcome(recoverer.model_check_fn, sd_pipe())

    return call


def text_to_image_finetuner(m):
    import torch

    finetuner, lightning_module = m.TextToImageFinetuner, m.DenoiserTL

    def call():
        loss = lightning_module.loss(None, torch.ones(3), torch.tensor([0.0, 1.0, 3.0]))
        return hyperparameters(finetuner.get_hyperparameters()), loss

    return call


def text_to_text_finetuner(m):
    import torch

    finetuner, pair_record = m.TextToTextFinetuner, m._pair_record

    def call():
        record = pair_record(torch.tensor([5, 6, 7]), torch.tensor([6, 7, 8]))
        return hyperparameters(finetuner.get_hyperparameters()), record

    return call


def adapter(class_name):
    """The parameters an adapter makes trainable in a frozen model."""

    def case(m):
        cls = getattr(m, class_name)

        def call():
            model = frozen_model()
            activated = cls.activate(model)
            return activated[1:], [(n, p.requires_grad) for n, p in model.named_parameters()]

        return call

    return case


def lora(m):
    import torch

    cls = m.LoraAdapter

    def call():
        return (hyperparameters(cls.get_hyperparameters("text_to_image")),
                cls.get_default_target_modules(torch.nn.Linear(2, 2)))

    return call


def diffusion_data_module(m):
    import torch

    helper_class, random_seed = m.InternalStateCollectionHelper, m._get_random_seed

    def call():
        pipe = denoiser_pipe()
        helper = helper_class(pipe)
        helper.enable()
        for step in range(2):
            pipe.unet(torch.full((1, 2), float(step)), 10)
        helper.disable()
        return helper.get_sample(), random_seed(torch.Generator().manual_seed(0))

    return call


def distillation_arg_utils(m):
    import torch

    extractor_for, replacer_for = m.get_latent_extractor_fn, m.get_latent_replacement_fn

    def call():
        pipe = denoiser_pipe()
        args, kwargs = (torch.ones(2), 3), {"encoder_hidden_states": None}
        return (extractor_for(pipe)(args, kwargs),
                replacer_for(pipe)(torch.zeros(2), args, kwargs))

    return call


def pack_and_predict(m):
    import torch

    from fixtures.tiny_pipelines import TEXT_DIM

    predictor_for = m.get_pack_and_predict_fn

    def call():
        pipe = sd_pipe()
        generator = torch.Generator().manual_seed(0)
        latents = torch.randn(1, 4, 8, 8, generator=generator)
        prompt = torch.randn(1, 4, TEXT_DIM, generator=generator)
        predictor = predictor_for(pipe)
        with torch.no_grad():
            prediction = predictor(pipe, latents, (prompt, None), torch.tensor([10]))
        return predictor.__name__, prediction

    return call


def scheduler_interface(m):
    import torch
    from diffusers import DDIMScheduler

    from fixtures.tiny_pipelines import saved_scheduler

    functions = (m.get_training_scheduler, m.get_prediction_type, m.sample_timesteps,
                 m.add_noise, m.get_target)

    def call():
        training_for, prediction_type, timesteps_for, add_noise, target = functions
        training = training_for(
            saved_scheduler(DDIMScheduler, num_train_timesteps=10, prediction_type="v_prediction"))
        torch.manual_seed(0)
        timesteps = timesteps_for(training, 2, "cpu")
        latents, noise = torch.ones(2, 1), torch.full((2, 1), 0.5)
        return (type(training).__name__, prediction_type(training), timesteps,
                add_noise(training, latents, noise, timesteps),
                target(training, latents, noise, timesteps))

    return call


def ring(m):
    import torch

    case = algorithm("RingDistributer")(m)
    wrap = m.wrap_pipeline_call

    def call():
        pipe = types.SimpleNamespace(__call__=lambda *args, **kwargs: (args, sorted(kwargs)))
        wrap(pipe, 2)
        return case(), pipe.__call__(1, rank=0, generator=torch.Generator())

    return call


def helper_run(make_helper, run):
    """Runs four steps through a helper's hooks; the outputs show which steps really ran."""

    def case(m):
        helper_class = make_helper(m)

        def call():
            from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache
            from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule

            backbone = Backbone()
            schedule = PeriodicSchedule(start_step=1, cache_interval=2)
            return run(helper_class, schedule, ReuseCache(), backbone), backbone.calls

        return call

    return case


def steps_helper(m):
    class FourSteps(m.CacheHelper):
        def _get_num_steps(self, *args, **kwargs):
            return 4

    return FourSteps


def run_base_helper(helper_class, schedule, cache, backbone):
    helper = helper_class(schedule, cache, backbone, "forward")
    helper.enable()
    outputs = [backbone.forward(latent(step)) for step in range(4)]
    helper.disable()
    helper.set_params(cache_mode="taylor")
    return outputs, [type(c).__name__ for c in helper.cache_list[:1]]


def run_custom_helper(helper_class, schedule, cache, backbone):
    class Pipe:
        def generate(self, num_inference_steps):
            return [backbone.forward(latent(step)) for step in range(num_inference_steps)]

    pipe = Pipe()
    helper = helper_class(schedule, cache)
    helper.configure(backbone, "forward", pipe, "generate", "num_inference_steps", 1)
    outputs = pipe.generate(num_inference_steps=4)
    helper.disable()
    return outputs


def run_comfy_helper(helper_class, schedule, cache, backbone):
    import torch

    helper = helper_class(schedule, cache, backbone)
    helper.enable()
    options = {"sample_sigmas": torch.linspace(1.0, 0.0, 5)}
    outputs = [backbone.forward(latent(step), transformer_options=options) for step in range(4)]
    helper.disable()
    return outputs


def midpoint_helper(m):
    from diffusers import FlowMatchEulerDiscreteScheduler

    from ostrel_kiv.algorithms.caching.mode.midpoint import MidpointCache
    from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule

    helper_class, last_cache_step = m.MidpointHelper, m.get_last_cache_step

    def call():
        pipe = types.SimpleNamespace(scheduler=FlowMatchEulerDiscreteScheduler(), transformer=Backbone())
        helper = helper_class(PeriodicSchedule(), MidpointCache(), pipe, pipe.transformer)
        helper._reset(10)
        return (type(helper.scheduler_cache).__name__, helper.schedule.schedule,
                [last_cache_step(helper.schedule, step) for step in range(10)])

    return call


def cache_mode(class_name, *args):
    """Outputs of steps 0, 2 and 3 stored; the prediction for step 4."""

    def case(m):
        cls = getattr(m, class_name)

        def call():
            import torch

            cache = cls(*args)
            for step in (0, 2, 3):
                cache.put(torch.tensor([1.0, -2.0]) * (step + 1) ** 2, step=step, schedule=[1] * 8)
            return cache.get(step=4, schedule=[1] * 8)

        return call

    return case


def schedule(make_class, *args, **kwargs):
    """A schedule built and reset to twelve steps, then adapted to a run's latents."""

    def case(m):
        cls = make_class(m)

        def call():
            import torch

            schedule = cls(*args, **kwargs)
            schedule.reset(12)
            for step in range(12):
                schedule.adapt_before_step(step=step, latent=torch.full((1,), 0.9 ** step))
            return str(schedule), schedule.copy, list(schedule)

        return call

    return case


def every_other_schedule(m):
    class EveryOther(m.CacheSchedule):
        def rescale(self, num_steps, **kwargs):
            self.schedule = [1 - step % 2 for step in range(num_steps)]

    return EveryOther


def cache_order(m):
    # Tables only, nothing to call: what was taken from the module stays intact.
    tables = {name: value for name, value in vars(m).items() if name.isupper()}
    return lambda: repr(tables)


CASES = {
    # The agent's modules reach every algorithm at run time (through the algorithm table), and
    # each module reaches those it imports: every case runs before the modules it uses are
    # dropped, so a fault shows in the module that has it.
    K + "optimization_agent.optimization_agent": optimization_agent,
    K + "optimization_agent.probabilistic_search": probabilistic_search,
    K + "optimization_agent.search_utils": search_utils,
    K + "optimization_agent.instant_search": instant_search,
    RECOVERY + "perp": perp,
    RECOVERY + "finetuners.text_to_image_finetuner": text_to_image_finetuner,
    RECOVERY + "finetuners.text_to_text_finetuner": text_to_text_finetuner,
    RECOVERY + "adapters.norm": adapter("NormAdapter"),
    RECOVERY + "adapters.bias": adapter("BiasAdapter"),
    RECOVERY + "adapters.head": adapter("HeadAdapter"),
    RECOVERY + "adapters.lora": lora,
    K + "data.diffuser_distillation_data_module": diffusion_data_module,
    DIFFUSERS_TRAINING + "distillation_arg_utils": distillation_arg_utils,
    DIFFUSERS_TRAINING + "pack_and_predict": pack_and_predict,
    DIFFUSERS_TRAINING + "scheduler_interface": scheduler_interface,
    K + "algorithms.distributing.ring": ring,
    K + "algorithms.pruning.padding_pruning": algorithm("PaddingPruner"),
    K + "algorithms.quantization.fp8": algorithm("Fp8Quantizer"),
    K + "algorithms.enhancers.denoise": algorithm("Img2ImgDenoiseEnhancer"),
    CACHING + "flux_caching": algorithm("FluxCachingCacher"),
    CACHING + "taylor_auto_caching": algorithm("TaylorAutoCacher", "get_cache_orders"),
    CACHING + "taylor_caching": algorithm("TaylorCacher"),
    CACHING + "auto_caching": algorithm("AutoCacher"),
    CACHING + "adaptive_caching": algorithm("AdaptiveCacher"),
    CACHING + "periodic_caching": algorithm("PeriodicCacher"),
    CACHING + "helper.midpoint_helper": midpoint_helper,
    CACHING + "helper.comfy_helper": helper_run(lambda m: m.ComfyHelper, run_comfy_helper),
    CACHING + "helper.custom_helper": helper_run(lambda m: m.CustomHelper, run_custom_helper),
    CACHING + "helper.cache_helper": helper_run(steps_helper, run_base_helper),
    CACHING + "mode.midpoint": cache_mode("MidpointCache"),
    CACHING + "mode.multistep_cache": cache_mode("MultistepCache", "bdf", 3),
    CACHING + "mode.taylor_cache": cache_mode("TaylorCache", 2),
    CACHING + "mode.reuse_cache": cache_mode("ReuseCache"),
    CACHING + "schedule.auto_schedule": schedule(
        lambda m: m.AutoSchedule, "FluxPipeline", "FlowMatchEulerDiscreteScheduler"),
    CACHING + "schedule.adaptive_schedule": schedule(
        lambda m: m.AdaptiveSchedule, threshold=0.05, max_skip_steps=2),
    CACHING + "schedule.periodic_schedule": schedule(
        lambda m: m.PeriodicSchedule, start_step=2, cache_interval=3),
    CACHING + "schedule.cache_order": cache_order,
    CACHING + "schedule.cache_schedule": schedule(every_other_schedule),
}


# ---- the subprocess ------------------------------------------------------------------------


def drop(name):
    """Forgets the module: `del sys.modules[name]`, `del package.<name>`, and the same for every
    other module that bound it by name (the image finetuner binds the training modules), so
    that only the kept callable can still reach it."""
    module = sys.modules.pop(name)
    for other in list(sys.modules.values()):
        namespace = getattr(other, "__dict__", {})
        for key in [key for key, value in namespace.items() if value is module]:
            del namespace[key]


def fill_freed_memory():
    """Many new dicts, lists and strings of many sizes, to take over freed memory."""
    return ([{f"key{i}": i for i in range(n % 48)} for n in range(12000)]
            + [[n] * (n % 80) for n in range(4000)]
            + [str(n) * (n % 40) for n in range(4000)])


def captured(function):
    """What a function's closure holds, through the functions it holds in turn."""
    held, functions = [], [function]
    while functions:
        for cell in functions.pop().__closure__ or ():
            held.append(cell.cell_contents)
            if isinstance(cell.cell_contents, types.FunctionType):
                functions.append(cell.cell_contents)
    return held


def check(name):
    """The line for one module: the callable's results before and after the module is gone."""
    module = importlib.import_module(name)
    call = CASES[name](module)
    if any(value is module for value in captured(call)):
        return f"RAISED {name} the case keeps the module itself, so it proves nothing"
    try:
        before = plain(call())
    except Exception as error:
        return f"RAISED {name} before the drop: {type(error).__name__}: {error}"
    del module
    drop(name)
    gc.collect()
    filler = fill_freed_memory()
    try:
        after = plain(call())
    except Exception as error:
        return f"RAISED {name} {type(error).__name__}: {error}"
    finally:
        del filler
    if name in sys.modules:
        return f"RAISED {name} the call imported the module again, so it proves nothing"
    if after != before:
        return f"DIFF {name} before={before!r:.300} after={after!r:.300}"
    return f"ok {name}"


LIBRARIES = ["torch", "numpy", "optuna", "ConfigSpace", "diffusers", "transformers", "peft", "trl",
             "datasets", "pytorch_lightning", "joblib"]


def main(names):
    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    import torch

    torch.set_num_threads(1)
    unknown = sorted(set(names) - set(CASES))
    if unknown:
        sys.exit(f"no case for {unknown}")
    # The libraries first: one that keeps the error of a failed optional import keeps its
    # traceback, and with it every module being imported at the time.
    for library in LIBRARIES:
        importlib.import_module(library)
    # Then every delivered module: none is imported afresh while the others are checked.
    for name in CASES:
        importlib.import_module(name)
    for name in names or CASES:
        print(check(name).replace("\n", " "), flush=True)


# ---- the test ------------------------------------------------------------------------------


# Seconds for the whole run: about 10 s as built, over 80 s under the address sanitizer.
TIMEOUT = 400


@pytest.fixture(scope="module")
def lifetime_run():
    """One subprocess checks every module, in the order of the cases."""
    # The subprocess imports the modules this run imports: the parent's path, as it found them,
    # whether built in place under src/ or installed elsewhere (the sanitizer's build).
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    try:
        done = subprocess.run([sys.executable, __file__], capture_output=True, text=True,
                              timeout=TIMEOUT, env=env)
        stdout, stderr, code = done.stdout, done.stderr, done.returncode
    except subprocess.TimeoutExpired as expired:
        stdout, stderr = (text.decode() if isinstance(text, bytes) else text or ""
                          for text in (expired.stdout, expired.stderr))
        code = f"timeout after {TIMEOUT} s"
    lines = {}
    for line in stdout.splitlines():
        verdict, _, rest = line.partition(" ")
        if verdict in ("ok", "DIFF", "RAISED"):
            lines[rest.split(" ", 1)[0]] = line
    stopped_at = next((name for name in CASES if name not in lines), None)
    return types.SimpleNamespace(lines=lines, code=code, stderr=stderr, stopped_at=stopped_at)


def test_every_deliverable_has_a_case():
    assert sorted(CASES) == sorted(DELIVERABLES)


@pytest.mark.parametrize("name", list(CASES))
def test_a_dropped_module_keeps_working(lifetime_run, name):
    line = lifetime_run.lines.get(name)
    if line is None and name != lifetime_run.stopped_at:
        pytest.skip(f"not reached: the run ended while checking {lifetime_run.stopped_at}")
    assert line == f"ok {name}", line or (
        f"the run ended ({lifetime_run.code}) while checking {name}; "
        f"the later modules alone: python {__file__} <module>")


def test_the_run_ends_cleanly(lifetime_run):
    assert lifetime_run.code == 0, (
        f"the run ended ({lifetime_run.code}) while checking {lifetime_run.stopped_at}\n"
        f"{lifetime_run.stderr[-3000:]}")


if __name__ == "__main__":
    main(sys.argv[1:])
