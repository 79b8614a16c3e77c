"""The instant search and its compatibility check, with scripted model checks."""

import subprocess
import sys

import pytest

from fixtures.agent_checks import latency_task, memory_task, ostrel_records, scripted  # noqa: F401 - fixtures
from fixtures.tiny_models import TinyMLP, tiny_datamodule
from ostrel.config.krell_config import KrellConfig
from ostrel.config.krell_space import ALGORITHM_GROUPS
from ostrel.evaluation.metrics.metric_elapsed_time import LatencyMetric
from ostrel.evaluation.metrics.metric_memory import DiskMemoryMetric
from ostrel.evaluation.task import Task
from ostrel.logging.logger import ostrel_logger
from ostrel_kiv.optimization_agent import instant_search as module
from ostrel_kiv.optimization_agent.instant_search import check_configuration_compatibility, instant_search

SPEED = ["auto", "torch_compile", "stable_fast", "c_whisper", "c_generate", "c_translate", "x_fast"]
MEMORY = ["awq", "quanto", "torchao_autoquant", "torch_dynamic", "torch_compile"]


def chosen(config):
    return {key: value for key, value in config.items() if key in ALGORITHM_GROUPS and value is not None}


@pytest.mark.parametrize(
    "task_name, accepted, expected",
    [
        ("latency_task", SPEED, {"cacher": "auto", "compiler": "torch_compile"}),
        ("latency_task", [n for n in SPEED if n != "auto"], {"compiler": "stable_fast"}),
        ("latency_task", ["x_fast"], {"compiler": "x_fast"}),
        ("memory_task", [n for n in MEMORY if n != "awq"], {"quantizer": "quanto"}),
        ("memory_task", ["torch_dynamic"], {"quantizer": "torch_dynamic"}),
    ],
)
def test_first_fitting_preference_is_loaded(request, scripted, ostrel_records, task_name, accepted, expected):
    scripted.accepted = set(accepted)
    config = KrellConfig()
    config.add_tokenizer("tok")
    result = instant_search(model=TinyMLP(), krell_config=config, task=request.getfixturevalue(task_name), verbose=True)
    assert result is config and chosen(config) == expected and config.tokenizer == "tok"
    if expected.get("quantizer") == "quanto":
        assert config["quanto_weight_bits"] == 4
    found = [m for level, m in ostrel_records() if m.startswith("Found configuration!")]
    assert found == [f"Found configuration! Recommended configuration: {config}"]
    assert ("DEBUG", "Checking configuration compatibility with {'cacher': 'auto', 'compiler': 'torch_compile'}...") in ostrel_records() or task_name == "memory_task"


def test_nothing_fits_returns_flushed_configuration(scripted, latency_task, ostrel_records):
    config = KrellConfig()
    config["quantizer"] = "torch_dynamic"
    assert instant_search(TinyMLP(), config, latency_task, False) is config
    assert chosen(config) == {}
    assert ("ERROR", "No compatible configuration found. Returning an empty configuration.") in ostrel_records()
    # every entry was tried; the model check stops at the first algorithm that refuses
    assert scripted.checked == ["auto", "stable_fast", "c_whisper", "c_generate", "c_translate", "x_fast"]


def test_metric_count_warning_and_duplicates(scripted, ostrel_records):
    scripted.accepted = set(SPEED) | set(MEMORY)
    latency = LatencyMetric()
    same_twice = Task([latency, latency], tiny_datamodule())
    instant_search(TinyMLP(), KrellConfig(), same_twice, False)
    assert not [r for r in ostrel_records() if r[0] == "WARNING"]

    config = KrellConfig()
    instant_search(TinyMLP(), config, Task([latency, DiskMemoryMetric()], tiny_datamodule()), False)
    warnings = [m for level, m in ostrel_records() if level == "WARNING"]
    assert len(warnings) == 1
    used = "latency" if config["compiler"] == "torch_compile" and config["cacher"] == "auto" else "disk_memory"
    assert warnings[0] == (
        "More than one benchmark efficiency metric found which is currently not supported for "
        f"instant search. \nUsing first metric `'{used}'`."
    )


def test_metric_names_with_lone_surrogates(scripted, ostrel_records):
    # Names as os.fsdecode makes them from undecodable bytes: valid str values without a UTF-8 form.
    scripted.accepted = set(SPEED) | set(MEMORY)
    latency, memory = LatencyMetric(), DiskMemoryMetric()
    latency.metric_name, memory.metric_name = "lat\udcff", "mem\udcfe"
    config = KrellConfig()
    level = ostrel_logger.level
    assert instant_search(TinyMLP(), config, Task([latency, memory], tiny_datamodule()), False) is config
    assert ostrel_logger.level == level  # the quiet logging context was left
    used = "lat\udcff" if config["compiler"] == "torch_compile" and config["cacher"] == "auto" else "mem\udcfe"
    assert [m for level, m in ostrel_records() if level == "WARNING"] == [
        "More than one benchmark efficiency metric found which is currently not supported for "
        f"instant search. \nUsing first metric `'{used}'`."
    ]


class OtherMetric(DiskMemoryMetric.__mro__[1]):  # a BaseMetric of neither supported kind
    metric_name = "other"

    def compute(self, model, dataloader):
        return None

    def __str__(self):
        return "OtherMetric()"


@pytest.mark.parametrize(
    "metrics, message",
    [
        ([OtherMetric()], "OtherMetric() is currently not yet supported."),
        ([], "No benchmark efficiency metric found. Please provide at least one benchmark efficiency metric."),
    ],
)
def test_unsupported_or_missing_metric_raises_before_any_change(scripted, ostrel_records, metrics, message):
    config = KrellConfig()
    config["compiler"] = "torch_compile"
    before = dict(config)
    task = Task(metrics, tiny_datamodule())
    level = ostrel_logger.level
    with pytest.raises(ValueError) as info:
        instant_search(TinyMLP(), config, task, False)
    assert str(info.value) == message
    assert dict(config) == before and scripted.checked == []
    assert ostrel_logger.level == level  # the logging context was left on the way out


def test_check_configuration_compatibility(scripted):
    model = TinyMLP()
    config = KrellConfig()
    config.add_data(tiny_datamodule())
    # refused by load_dict: false, flushed, no model check
    config["compiler"] = "torch_compile"
    assert check_configuration_compatibility(model, config, {"quantizer": "nope"}) is False
    assert chosen(config) == {} and scripted.checked == [] and config.data is not None
    # a forbidden pair: ConfigSpace's ForbiddenValueError is a ValueError, so it counts as a refusal
    assert check_configuration_compatibility(model, config, {"quantizer": "awq", "cacher": "auto"}) is False
    assert chosen(config) == {} and scripted.checked == []
    # refused by the model check
    assert check_configuration_compatibility(model, config, {"quantizer": "awq"}) is False
    assert chosen(config) == {} and scripted.checked == ["awq"]
    # passes, and stays loaded
    scripted.accepted = {"torch_dynamic"}
    assert check_configuration_compatibility(model, krell_config=config, configuration_dict={"quantizer": "torch_dynamic"}) is True
    assert chosen(config) == {"quantizer": "torch_dynamic"}
    # the default dictionary is the package's table, which load_dict cannot take
    assert check_configuration_compatibility(model, config) is False


@pytest.mark.parametrize("bad", [None, ..., type("Sub", (dict,), {})({"quantizer": "awq"}), [("quantizer", "awq")]])
def test_check_refuses_anything_but_a_dict_before_any_effect(scripted, bad):
    config = KrellConfig()
    config["compiler"] = "torch_compile"
    with pytest.raises(TypeError, match="configuration_dict"):
        check_configuration_compatibility(TinyMLP(), config, bad)
    assert config["compiler"] == "torch_compile" and scripted.checked == []


def test_argument_counts_and_other_errors_pass_unflushed(monkeypatch, latency_task):
    config = KrellConfig()
    for call in (lambda: check_configuration_compatibility(TinyMLP()),
                 lambda: check_configuration_compatibility(TinyMLP(), config, {}, 1),
                 lambda: instant_search(TinyMLP(), config, latency_task)):
        with pytest.raises(TypeError):
            call()

    def broken(model, krell_config, algorithms):
        raise RuntimeError("broken check")

    monkeypatch.setattr(module, "check_model_compatibility", broken)  # looked up at call time
    with pytest.raises(RuntimeError, match="broken check"):
        check_configuration_compatibility(TinyMLP(), config, {"compiler": "torch_compile"})
    assert config["compiler"] == "torch_compile"  # not flushed

    # a flush that fails inside the handler of the refusal carries the refusal as its context
    monkeypatch.setattr(config, "flush_configuration", lambda: broken(None, None, None))
    with pytest.raises(RuntimeError, match="broken check") as info:
        check_configuration_compatibility(TinyMLP(), config, {"quantizer": "nope"})
    assert type(info.value.__context__) is ValueError and "nope" in str(info.value.__context__)


@pytest.mark.parametrize(
    "table, outcome",
    [
        ("type('Sub', (dict,), {})()", "TypeError: Expected dict, got Sub"),
        ("None", "TypeError: Argument 'configuration_dict' has incorrect type (expected dict, got NoneType)"),
    ],
)
def test_table_type_is_checked_at_import(table, outcome):
    code = (
        "import ostrel_kiv.algorithms as a\n"
        f"a.OSTREL_KIV_ALGORITHMS = {table}\n"
        "try:\n"
        "    from ostrel_kiv.optimization_agent.instant_search import check_configuration_compatibility as c\n"
        "    from ostrel_kiv import KrellConfig\n"
        "    c(None, None)\n"
        "except TypeError as e:\n"
        "    print('TypeError:', e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == outcome, result.stderr
