"""The knee point of the Pareto front becomes the final configuration."""

import logging
import types
import warnings

import pytest

from fixtures.table_search import knee as knee_by_formula


def front(*points):
    return [types.SimpleNamespace(values=list(p), params={"cacher": f"m{i}"}) for i, p in enumerate(points)]


@pytest.mark.parametrize(
    "points, expected",
    [
        ([(0.80, 10), (0.90, 12), (0.92, 30)], 1),
        ([(0.7, 5)], 0),  # one member: 0/0 gives not-a-number, the first member wins
        ([(0.5, 3), (0.5, 3), (0.5, 3)], 0),  # equal values everywhere
        ([(1, 9, 4), (2, 5, 1), (4, 1, 3), (3, 2, 8)], None),  # three objectives
    ],
)
def test_knee_point_is_loaded_into_the_config(search_utils, recording_config, caplog, points, expected):
    study = types.SimpleNamespace(best_trials=front(*points), objectives=["accuracy", "latency", "x"][: len(points[0])])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with caplog.at_level(logging.INFO, logger="ostrel"):
            result = search_utils.construct_final_config(study, recording_config)
    knee = knee_by_formula(points) if expected is None else expected
    assert knee == knee_by_formula(points)
    assert result is recording_config
    assert recording_config.calls == [("flush",), ("load_dict", {"cacher": f"m{knee}"}), ("reset_cache_dir",)]
    assert recording_config._prepare_saving is True
    lines = [r.getMessage() for r in caplog.records if r.name == "ostrel"]
    assert lines[0] == "Determining knee point of pareto front..."
    assert lines[1] == "Optimal configuration found: \n" + str(recording_config)
    assert lines[2] == "Optimal configuration results:"
    assert lines[3:] == [f"{n}: {v}" for n, v in zip(study.objectives, points[knee])]


def test_empty_front_fails_before_loading(search_utils, recording_config):
    with pytest.raises(ValueError):
        search_utils.construct_final_config(
            types.SimpleNamespace(best_trials=[], objectives=["a"]), recording_config
        )
    assert recording_config.calls == []
