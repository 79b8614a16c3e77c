"""The base library's logger and its level context."""

import logging

import pytest

from ostrel.logging.logger import OstrelLoggerContext, ostrel_logger


def test_context_sets_level_and_restores_it_on_exception(caplog):
    caplog.set_level(logging.DEBUG, logger="ostrel")
    with pytest.raises(RuntimeError):
        with OstrelLoggerContext(verbose=False, logging_level=logging.CRITICAL):
            assert ostrel_logger.level == logging.CRITICAL
            ostrel_logger.warning("hidden")
            raise RuntimeError
    assert ostrel_logger.level == logging.DEBUG
    ostrel_logger.warning("shown")
    assert [r.getMessage() for r in caplog.records] == ["shown"]


def test_verbose_context_keeps_level(caplog):
    caplog.set_level(logging.INFO, logger="ostrel")
    with OstrelLoggerContext(True, logging_level=logging.CRITICAL):
        ostrel_logger.info("visible")
    assert ostrel_logger.name == "ostrel" and ostrel_logger.level == logging.INFO
    assert [r.getMessage() for r in caplog.records] == ["visible"]
