import math
import re
from fractions import Fraction

import pytest

from ostrel_kiv.algorithms.caching.schedule import auto_schedule, cache_order
from ostrel_kiv.algorithms.caching.schedule.auto_schedule import AutoSchedule
from ostrel_kiv.algorithms.caching.schedule.cache_schedule import CacheSchedule
from ostrel_kiv.algorithms.caching.schedule.factory import create_schedule

SF_MSG = "The parameter `speed_factor` must be between 0.0 and 1.0."
OBJ_MSG = "The parameter `objective` must be either 'fidelity' or 'quality'."

FLUX = "FluxPipeline"
FLOW = "FlowMatchEulerDiscreteScheduler"
SDXL = "StableDiffusionXLPipeline"
EULER = "EulerDiscreteScheduler"
DPM = "DPMSolverMultistepScheduler"
SD = "StableDiffusionPipeline"
PNDM = "PNDMScheduler"

FIDELITY = cache_order.FIDELITY_CACHE_ORDERS
QUALITY = cache_order.QUALITY_CACHE_ORDERS
MID_FIDELITY = cache_order.MIDPOINT_FIDELITY_CACHE_ORDERS
MID_QUALITY = cache_order.MIDPOINT_QUALITY_CACHE_ORDERS


def type_msg(name, expected, got):
    return re.escape(f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


def flux(**kwargs):
    return AutoSchedule(FLUX, FLOW, **kwargs)


def built(schedule, num_steps, **kwargs):
    schedule.rescale(num_steps, **kwargs)
    return schedule.schedule


def reference(order, speed_factor, num_steps):
    """The documented build and resampling, written out in plain Python."""
    schedule = [1] * (len(order) + 1)
    num_compute = int(len(schedule) * speed_factor)
    for step in order[: len(schedule) - num_compute]:
        schedule[step] = 0
    ratio = num_steps / len(schedule)
    out, acc = [], {True: 0.0, False: 0.0}
    for entry in schedule:
        acc[bool(entry)] += ratio
        whole = int(acc[bool(entry)])
        out.extend([1 if entry else 0] * whole)
        acc[bool(entry)] -= whole
    out.extend({2: [0, 1], 1: [1]}.get(num_steps - len(out), []))
    out[0] = 1
    return out


# ---- building and resampling ----------------------------------------------------------------

@pytest.mark.parametrize(
    "speed_factor, num_steps, expected",
    [
        # 28 is a key: its own order, no resampling.
        (0.5, 28, [1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                   0, 1]),
        # 20, 10 and 7 are no keys: the 100-step order, resampled.
        (0.5, 20, [1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1]),
        # Both accumulators end just below 1: the shortfall of 2 appends 0 and then 1.
        (0.5, 10, [1, 1, 1, 0, 0, 1, 0, 0, 0, 1]),
        # Only step 0 computes, the last step included, at a key ...
        (0.01, 28, [1] + [0] * 27),
        # ... but the shortfall rule makes the last entry compute at a step count that is none.
        (0.01, 7, [1, 0, 0, 0, 0, 0, 1]),
        (1.0, 28, [1] * 28),
        (1.0, 13, [1] * 13),
    ],
)
def test_worked_schedules(speed_factor, num_steps, expected):
    assert built(flux(speed_factor=speed_factor), num_steps) == expected


def test_resampling_keeps_each_accumulators_fraction():
    s = flux()
    # The 15-step order at speed factor 0.5; the third entry appends nothing because its
    # accumulator is 0.9999999999999999, not 1.
    s.schedule = [1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1]
    s._scale_schedule(10)
    assert s.schedule == [1, 1, 0, 1, 0, 0, 0, 0, 1, 1]
    assert type(s.schedule) is list and all(type(e) is int for e in s.schedule)


def test_resampling_reads_truth_and_forces_the_first_entry():
    s = flux()
    s.schedule = [0, "", None, [], 0.0]
    s._scale_schedule(5)
    assert s.schedule == [1, 0, 0, 0, 0]
    s.schedule = ["x", 0, 2.5, 0]
    s._scale_schedule(4)
    assert s.schedule == [1, 0, 1, 0]


def test_pndm_order_of_fifty_entries():
    s = AutoSchedule(SD, PNDM)
    fifty = built(s, 50)
    assert len(fifty) == 50 and sum(fifty) == 25 and fifty[-3:] == [1, 1, 1]
    # 51 is no key and 50 is the largest: the 51-entry schedule stays as it is built.
    fifty_one = built(s, 51)
    order = FIDELITY[SD][PNDM][50]
    assert fifty_one == [0 if i in order[:26] else 1 for i in range(51)]
    assert sum(fifty_one) == 25


@pytest.mark.parametrize("speed_factor, ones", [(0.58, 28), (Fraction(29, 50), 29)])
def test_compute_count_truncates_the_product_in_its_own_arithmetic(speed_factor, ones):
    # 50 * 0.58 is 28.999999999999996 as doubles; a Fraction multiplies exactly.
    s = flux()
    s.set_params(speed_factor=speed_factor)
    assert sum(built(s, 50)) == ones


@pytest.mark.parametrize("speed_factor", [0.05, 0.2, 1 / 3, 0.5, 0.58, 0.75, 0.99, 1.0])
@pytest.mark.parametrize("key", [(FLUX, FLOW, "fidelity"), (SDXL, DPM, "fidelity"),
                                 (SD, PNDM, "fidelity"), (FLUX, FLOW, "quality")])
def test_every_step_count_matches_the_plain_python_formulation(key, speed_factor):
    s = AutoSchedule(key[0], key[1], speed_factor, key[2])
    for n in list(range(1, 120)) + [200, 1000]:
        order = s.cache_orders[n] if n in s.cache_orders else s.cache_orders[max(s.cache_orders)]
        out = built(s, n)
        assert out == reference(order, speed_factor, n), n
        assert out[0] == 1 and set(out) <= {0, 1}


def test_step_counts_without_an_order_use_the_largest_key_not_the_nearest():
    s = flux()
    seen = []
    s._scale_schedule = lambda n: seen.append(list(s.schedule))
    for n in (10, 20, 200):
        s.rescale(n)
    assert all(len(entries) == 100 for entries in seen)


def test_rescale_resamples_through_the_instance():
    calls = []

    class Traced(AutoSchedule):
        def _scale_schedule(self, num_steps):
            calls.append((num_steps, len(self.schedule)))
            super()._scale_schedule(num_steps)

    s = Traced(FLUX, FLOW)
    s.reset(20)
    assert calls == [(20, 100)] and len(s.schedule) == 20


def test_rescale_reads_the_stored_orders_with_python_indexing():
    s = flux()
    # A replaced mapping with a tuple order and a negative index: half of the three steps
    # compute (int(1.5) == 1), so the first two entries, the last step and step 1, are cached.
    s.cache_orders = {3: (-1, 1)}
    assert built(s, 3) == [1, 0, 0]
    with pytest.raises(IndexError):
        s.cache_orders = {3: (5, 1)}
        s.rescale(3)


def test_rescale_with_zero_steps_raises_and_keeps_the_unresampled_build():
    s = flux()
    with pytest.raises(IndexError):
        s.rescale(0)
    assert len(s.schedule) == 100 and sum(s.schedule) == 50
    with pytest.raises(IndexError):
        s.rescale(-3)


def test_an_empty_schedule_cannot_be_resampled():
    s = flux()
    with pytest.raises(ZeroDivisionError):
        s._scale_schedule(5)


def test_speed_factor_override_is_used_once_and_validated():
    s = flux()
    assert sum(built(s, 28, speed_factor=0.25)) == 7
    assert s.speed_factor == 0.5
    before = built(s, 28)
    with pytest.raises(ValueError, match=re.escape(SF_MSG)):
        s.rescale(28, speed_factor=2)
    assert s.schedule == before
    s.rescale(28, other=1)  # unknown keywords are ignored
    assert s.schedule == before


@pytest.mark.parametrize("num_steps, got", [(28.0, "float"), (True, "bool"), (None, "NoneType")])
def test_rescale_takes_an_exact_int(num_steps, got):
    with pytest.raises(TypeError, match=type_msg("num_steps", "int", got)):
        flux().rescale(num_steps)


# ---- table lookup ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "model, scheduler, objective, mode, expected",
    [
        # route 1: the pipeline and its scheduler
        (FLUX, FLOW, "fidelity", "default", FIDELITY[FLUX][FLOW]),
        (SDXL, DPM, "fidelity", "default", FIDELITY[SDXL][DPM]),
        # route 1: a scheduler without orders under the pipeline falls back to its default
        (SDXL, "UniPCMultistepScheduler", "fidelity", "default", FIDELITY[SDXL][EULER]),
        (SDXL, PNDM, "fidelity", "default", FIDELITY[SDXL][EULER]),
        # route 2: an unknown pipeline with a scheduler that has a default pipeline
        ("SomePipeline", DPM, "fidelity", "default", FIDELITY["SanaPipeline"][DPM]),
        ("SomePipeline", PNDM, "fidelity", "default", FIDELITY[SD][PNDM]),
        # route 3: neither is known
        ("", "", "fidelity", "default", FIDELITY[SDXL][EULER]),
        ("", "", "quality", "default", QUALITY[FLUX][FLOW]),
        ("", "", "fidelity", "midpoint", MID_FIDELITY[FLUX][FLOW]),
        ("", "", "quality", "midpoint", MID_QUALITY[FLUX][FLOW]),
        # set choice: any objective but "fidelity" is quality; only "midpoint" is midpoint
        (SDXL, EULER, "quality", "midpoint", MID_QUALITY[FLUX][FLOW]),
        (FLUX, FLOW, "speed", "default", QUALITY[FLUX][FLOW]),
        (FLUX, FLOW, "fidelity", "bdf", FIDELITY[FLUX][FLOW]),
        (FLUX, FLOW, "quality", "taylor", QUALITY[FLUX][FLOW]),
        (FLUX, FLOW, "Fidelity", "Midpoint", QUALITY[FLUX][FLOW]),
        # names are exact, case-sensitive class names
        ("fluxpipeline", FLOW, "fidelity", "default", FIDELITY[FLUX][FLOW]),
    ],
)
def test_lookup_routes_return_the_tables_own_mapping(model, scheduler, objective, mode, expected):
    s = AutoSchedule(model, scheduler, 0.5, objective, mode)
    assert s.cache_orders is expected
    assert s._get_cache_orders(model, scheduler, objective, mode) is expected


def test_lookup_reads_its_arguments_not_the_instance():
    s = AutoSchedule()
    assert list(s.cache_orders) == [50] and s.cache_orders is FIDELITY[SDXL][EULER]
    assert s._get_cache_orders(FLUX, FLOW, "quality") is QUALITY[FLUX][FLOW]
    assert s.cache_orders is FIDELITY[SDXL][EULER] and s.model_name == ""


def test_lookup_reads_the_tables_at_call_time(monkeypatch):
    patched = {FLUX: {FLOW: {4: [2, 1, 3]}}}
    monkeypatch.setattr(auto_schedule, "QUALITY_CACHE_ORDERS", patched)
    s = AutoSchedule(FLUX, FLOW, 0.5, "quality")
    assert s.cache_orders is patched[FLUX][FLOW]
    assert built(s, 4) == [1, 0, 0, 1]


def test_lookup_argument_types():
    s = AutoSchedule()
    with pytest.raises(TypeError, match=type_msg("scheduler_name", "str", "NoneType")):
        s._get_cache_orders(FLUX, None, "fidelity")
    with pytest.raises(TypeError, match=type_msg("cache_mode", "str", "int")):
        s._get_cache_orders(FLUX, FLOW, "fidelity", 3)


# ---- construction -------------------------------------------------------------------------

def test_constructor_defaults_and_attributes():
    s = AutoSchedule()
    assert isinstance(s, CacheSchedule)
    assert (s.model_name, s.scheduler_name, s.speed_factor, s.objective, s.cache_mode) == (
        "", "", 0.5, "fidelity", "default")
    assert s.schedule == [] and s.num_steps == 0 and len(s) == 0
    t = AutoSchedule(FLUX, FLOW, 1, "quality", "midpoint")
    assert type(t.speed_factor) is float and t.speed_factor == 1.0
    assert t.cache_orders is MID_QUALITY[FLUX][FLOW]


def test_factory_builds_it_with_keywords():
    s = create_schedule("auto", model_name=FLUX, scheduler_name=FLOW, speed_factor=0.5,
                        objective="fidelity", cache_mode="default")
    assert type(s) is AutoSchedule and s.cache_orders is FIDELITY[FLUX][FLOW]
    assert type(create_schedule("auto")) is AutoSchedule


@pytest.mark.parametrize("speed_factor", [0.0, -0.1, 1.0000001, 2, math.nan, math.inf])
def test_constructor_refuses_a_speed_factor_outside_the_unit_interval(speed_factor):
    with pytest.raises(ValueError, match=re.escape(SF_MSG)):
        flux(speed_factor=speed_factor)


class Name(str):
    pass


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (dict(model_name=None), type_msg("model_name", "str", "NoneType")),
        (dict(model_name=Name(FLUX)), type_msg("model_name", "str", "Name")),
        (dict(scheduler_name=1, objective=2), type_msg("scheduler_name", "str", "int")),
        (dict(objective=None, cache_mode=None), type_msg("objective", "str", "NoneType")),
        (dict(cache_mode=b"midpoint"), type_msg("cache_mode", "str", "bytes")),
        (dict(speed_factor="0.5"), None),
        (dict(unknown=1), "unexpected keyword argument 'unknown'"),
    ],
)
def test_constructor_type_checks(kwargs, match):
    with pytest.raises(TypeError, match=match):
        AutoSchedule(**kwargs)


def test_constructor_accepts_any_objective():
    assert AutoSchedule(objective="speed").cache_orders is QUALITY[FLUX][FLOW]


# ---- set_params -----------------------------------------------------------------------------

def state(s):
    return (s.speed_factor, s.objective, s.model_name, s.scheduler_name, s.cache_mode,
            s.cache_orders, s.schedule)


def test_set_params_applies_the_new_values_and_rebuilds_nothing():
    s = flux()
    before = built(s, 28)
    s.set_params(speed_factor=1, objective="quality", cache_mode="midpoint", other=3)
    assert type(s.speed_factor) is int and s.speed_factor == 1
    assert (s.objective, s.cache_mode) == ("quality", "midpoint")
    assert s.cache_orders is MID_QUALITY[FLUX][FLOW]
    assert s.schedule == before
    assert built(s, 28) == [1] * 28
    s.set_params(model_name=SD, scheduler_name=PNDM, objective="fidelity", cache_mode="default")
    assert s.cache_orders is FIDELITY[SD][PNDM]


def test_set_params_without_keys_keeps_everything():
    s = AutoSchedule(SDXL, DPM, 0.3)
    before = state(s)
    s.set_params(unrelated="x")
    assert state(s) == before and s.cache_orders is before[5]


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(speed_factor=0.0, objective="quality"), ValueError, re.escape(SF_MSG)),
        (dict(speed_factor=0.3, objective="speed"), ValueError, re.escape(OBJ_MSG)),
        (dict(speed_factor=None), TypeError, None),
        (dict(speed_factor=0.3, objective="quality", model_name=None), TypeError,
         type_msg("model_name", "str", "NoneType")),
        (dict(speed_factor=0.3, scheduler_name=Name(FLOW)), TypeError,
         type_msg("scheduler_name", "str", "Name")),
        (dict(speed_factor=0.3, objective="quality", cache_mode=5), TypeError,
         type_msg("cache_mode", "str", "int")),
    ],
)
def test_a_refused_set_params_changes_nothing(kwargs, error, match):
    s = flux(speed_factor=0.5)
    s.reset(28)
    before = state(s)
    with pytest.raises(error, match=match):
        s.set_params(**kwargs)
    assert state(s) == before and s.cache_orders is before[5]


def test_an_objective_the_constructor_accepted_must_be_valid_for_set_params():
    s = flux(objective="speed")
    with pytest.raises(ValueError, match=re.escape(OBJ_MSG)):
        s.set_params(speed_factor=0.3)
    assert s.speed_factor == 0.5
    s.set_params(speed_factor=0.3, objective="fidelity")
    assert s.cache_orders is FIDELITY[FLUX][FLOW]
