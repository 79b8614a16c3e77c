"""OptimizationAgentLoggingContext: optuna's verbosity, the transformers progress bars and the
base library's logging context."""

import logging

import optuna
import pytest
from transformers.utils import logging as hf_logging

from ostrel.logging.logger import OstrelLoggerContext, ostrel_logger
from ostrel_kiv.optimization_agent.search_utils import OptimizationAgentLoggingContext


@pytest.fixture(autouse=True)
def restore():
    verbosity = optuna.logging.get_verbosity()
    bars = hf_logging.is_progress_bar_enabled()
    level = ostrel_logger.level
    yield
    optuna.logging.set_verbosity(verbosity)
    (hf_logging.enable_progress_bar if bars else hf_logging.disable_progress_bar)()
    ostrel_logger.setLevel(level)


@pytest.mark.parametrize("verbose, level", [(True, optuna.logging.DEBUG), (False, optuna.logging.ERROR), (None, optuna.logging.ERROR)])
def test_verbosity_and_progress_bars(verbose, level):
    hf_logging.disable_progress_bar()
    ostrel_logger.setLevel(logging.INFO)
    context = OptimizationAgentLoggingContext(verbose=verbose)
    assert context.verbose is verbose and isinstance(context.ostrel_logger_context, OstrelLoggerContext)
    assert context.ostrel_logger_context.verbose is verbose
    with context as value:
        assert value is None
        assert optuna.logging.get_verbosity() == level
        assert not hf_logging.is_progress_bar_enabled()
        assert ostrel_logger.level == (logging.INFO if verbose else logging.WARNING)
    assert optuna.logging.get_verbosity() == level  # not restored
    assert hf_logging.is_progress_bar_enabled()  # on, whatever it was before
    assert ostrel_logger.level == logging.INFO


def test_an_exception_passes_after_the_exit_steps():
    ostrel_logger.setLevel(logging.INFO)
    context = OptimizationAgentLoggingContext(False)
    with pytest.raises(KeyError, match="inside"):
        with context:
            raise KeyError("inside")
    assert hf_logging.is_progress_bar_enabled() and ostrel_logger.level == logging.INFO
    assert context.__exit__(None, None, None) is None


def test_a_failing_base_context_leaves_the_progress_bars_off(monkeypatch):
    context = OptimizationAgentLoggingContext(False)
    seen = []

    def failing_exit(*exc):
        seen.append(exc)
        raise RuntimeError("exit failed")

    context.__enter__()
    monkeypatch.setattr(context.ostrel_logger_context, "__exit__", failing_exit)
    error = ValueError("body")
    with pytest.raises(RuntimeError, match="exit failed"):
        context.__exit__(ValueError, error, None)
    assert seen == [(ValueError, error, None)]
    assert not hf_logging.is_progress_bar_enabled()
