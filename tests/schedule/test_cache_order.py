"""The cache-order tables: contents entry by entry, key orders, and the invariants every reader
relies on (permutations, lengths, the last step given up last, default maps that end at an
order)."""

import types

import pytest

from ostrel_kiv.algorithms.caching.schedule import cache_order

SETS = ["FIDELITY", "QUALITY", "MIDPOINT_FIDELITY", "MIDPOINT_QUALITY"]
SUFFIXES = ["CACHE_ORDERS", "DEFAULT_MODEL_FOR_SCHEDULER", "DEFAULT_SCHEDULER_FOR_MODEL",
            "DEFAULT_SCHEDULER"]
NAMES = [f"{s}_{suffix}" for s in SETS for suffix in SUFFIXES]

FLUX = "FluxPipeline"
FLOW = "FlowMatchEulerDiscreteScheduler"
SDXL = "StableDiffusionXLPipeline"
SD = "StableDiffusionPipeline"
PNDM = "PNDMScheduler"

# Every order, as (constant, pipeline, scheduler, steps, entries), in the tables' key order.
ORDERS = [
    ("FIDELITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 15,
     [12, 10, 8, 6, 13, 9, 5, 3, 7, 2, 11, 1, 4, 14]),
    ("FIDELITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     [24, 21, 19, 17, 15, 26, 13, 22, 11, 18, 9, 14, 7, 23, 10, 5, 16, 6, 3, 12, 2, 25, 4, 20, 1,
     8, 27]),
    ("FIDELITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     [47, 43, 40, 37, 34, 45, 32, 30, 28, 26, 39, 21, 36, 42, 17, 24, 33, 22, 19, 29, 14, 44, 25,
     38, 18, 12, 15, 10, 31, 23, 48, 8, 13, 5, 20, 9, 3, 41, 7, 27, 4, 11, 1, 46, 35, 6, 2, 16,
     49]),
    ("FIDELITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 100,
     [96, 93, 91, 89, 85, 83, 80, 77, 98, 75, 87, 73, 70, 67, 82, 62, 60, 53, 49, 52, 64, 57, 78,
     68, 71, 65, 46, 44, 41, 37, 35, 50, 55, 58, 94, 31, 47, 86, 74, 61, 33, 79, 39, 29, 42, 56,
     90, 27, 19, 66, 38, 22, 43, 72, 51, 95, 26, 32, 24, 30, 45, 84, 13, 16, 20, 9, 11, 59, 36,
     23, 76, 17, 15, 54, 88, 25, 6, 40, 69, 8, 18, 4, 28, 97, 12, 48, 1, 81, 7, 21, 3, 10, 92,
     63, 2, 34, 14, 5, 99]),
    ("FIDELITY_CACHE_ORDERS", "StableDiffusionXLPipeline", "EulerDiscreteScheduler", 50,
     [38, 34, 40, 31, 36, 28, 42, 26, 22, 24, 44, 32, 29, 19, 46, 17, 21, 25, 13, 15, 35, 39, 43,
     11, 9, 18, 30, 7, 14, 5, 47, 23, 10, 3, 1, 37, 16, 6, 45, 27, 4, 41, 12, 48, 2, 33, 20, 8,
     49]),
    ("FIDELITY_CACHE_ORDERS", "StableDiffusionXLPipeline", "DPMSolverMultistepScheduler", 50,
     [48, 45, 46, 43, 39, 41, 47, 36, 33, 42, 30, 38, 35, 20, 24, 27, 15, 32, 18, 22, 26, 29, 10,
     12, 16, 5, 7, 14, 21, 44, 3, 1, 37, 23, 9, 6, 31, 17, 11, 28, 2, 40, 8, 19, 34, 25, 4, 13,
     49]),
    ("FIDELITY_CACHE_ORDERS", "StableDiffusionXLPipeline", "DPMSolverSinglestepScheduler", 50,
     [42, 38, 40, 30, 36, 34, 32, 44, 24, 28, 26, 46, 22, 20, 16, 41, 18, 14, 33, 48, 10, 12, 29,
     37, 8, 23, 19, 6, 27, 45, 4, 15, 35, 2, 21, 43, 13, 7, 1, 31, 9, 5, 17, 39, 47, 3, 25, 11,
     49]),
    ("FIDELITY_CACHE_ORDERS", "StableDiffusionPipeline", "PNDMScheduler", 50,
     [38, 42, 44, 35, 48, 46, 40, 33, 30, 37, 28, 26, 47, 41, 32, 24, 45, 22, 29, 20, 36, 17, 19,
     25, 16, 13, 34, 23, 15, 43, 31, 12, 10, 21, 2, 7, 14, 6, 9, 39, 18, 3, 4, 8, 49, 11, 1, 5,
     27, 50]),
    ("FIDELITY_CACHE_ORDERS", "SanaPipeline", "DPMSolverMultistepScheduler", 50,
     [42, 38, 45, 34, 36, 32, 40, 28, 47, 30, 43, 26, 23, 39, 35, 21, 25, 31, 46, 19, 6, 15, 41,
     10, 17, 12, 3, 8, 27, 22, 33, 48, 14, 18, 24, 11, 5, 37, 9, 20, 44, 4, 16, 29, 2, 7, 13, 1,
     49]),
    ("FIDELITY_CACHE_ORDERS", "HunyuanVideoPipeline", "FlowMatchEulerDiscreteScheduler", 30,
     [24, 21, 26, 19, 17, 23, 15, 13, 28, 20, 11, 25, 16, 9, 14, 7, 22, 10, 5, 12, 3, 27, 6, 18,
     4, 1, 8, 2, 29]),
    ("QUALITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     [2, 8, 4, 24, 16, 23, 19, 13, 25, 20, 10, 15, 12, 18, 21, 14, 26, 5, 9, 6, 1, 22, 3, 11, 17,
     7, 27]),
    ("QUALITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     [42, 45, 34, 47, 48, 17, 39, 13, 28, 32, 31, 24, 29, 37, 36, 41, 30, 44, 33, 19, 22, 26, 14,
     23, 38, 10, 43, 21, 15, 9, 18, 7, 25, 11, 40, 3, 5, 6, 2, 16, 27, 46, 1, 8, 4, 35, 12, 20,
     49]),
    ("MIDPOINT_FIDELITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     [21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 23, 20, 8, 12, 11, 4, 14, 5, 3, 6, 25, 17, 9, 2,
     1, 27]),
    ("MIDPOINT_FIDELITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     [23, 43, 42, 29, 39, 40, 22, 27, 33, 46, 36, 11, 37, 20, 17, 45, 48, 31, 26, 25, 34, 41, 14,
     16, 30, 32, 19, 47, 15, 35, 28, 24, 8, 12, 6, 13, 7, 3, 10, 38, 4, 5, 9, 44, 21, 18, 1, 2,
     49]),
    ("MIDPOINT_QUALITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     [21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 8, 12, 5, 3, 23, 20, 11, 14, 4, 6, 25, 17, 9, 2,
     1, 27]),
    ("MIDPOINT_QUALITY_CACHE_ORDERS", "FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     [23, 43, 42, 29, 39, 40, 22, 27, 33, 46, 36, 11, 37, 20, 17, 45, 48, 31, 26, 25, 34, 41, 14,
     16, 30, 32, 19, 47, 15, 35, 24, 8, 12, 6, 4, 10, 28, 7, 3, 13, 38, 5, 9, 44, 21, 18, 1, 2,
     49]),
]

# Default maps as (key, value) pairs in insertion order.
FLUX_ONLY_MODEL = [(FLOW, FLUX)]
FLUX_ONLY_SCHEDULER = [(FLUX, FLOW)]
DEFAULT_MAPS = {
    "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER": [
        (FLOW, FLUX),
        ("EulerDiscreteScheduler", SDXL),
        ("DPMSolverSinglestepScheduler", SDXL),
        (PNDM, SD),
        ("DPMSolverMultistepScheduler", "SanaPipeline"),
    ],
    "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL": [
        (FLUX, FLOW),
        (SDXL, "EulerDiscreteScheduler"),
        (SD, PNDM),
        ("SanaPipeline", "DPMSolverMultistepScheduler"),
        ("HunyuanVideoPipeline", FLOW),
    ],
    "QUALITY_DEFAULT_MODEL_FOR_SCHEDULER": FLUX_ONLY_MODEL,
    "QUALITY_DEFAULT_SCHEDULER_FOR_MODEL": FLUX_ONLY_SCHEDULER,
    "MIDPOINT_FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER": FLUX_ONLY_MODEL,
    "MIDPOINT_FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL": FLUX_ONLY_SCHEDULER,
    "MIDPOINT_QUALITY_DEFAULT_MODEL_FOR_SCHEDULER": FLUX_ONLY_MODEL,
    "MIDPOINT_QUALITY_DEFAULT_SCHEDULER_FOR_MODEL": FLUX_ONLY_SCHEDULER,
}
DEFAULT_SCHEDULERS = {
    "FIDELITY": "EulerDiscreteScheduler",
    "QUALITY": FLOW,
    "MIDPOINT_FIDELITY": FLOW,
    "MIDPOINT_QUALITY": FLOW,
}


def flatten(name):
    """The orders of one constant as rows, walking every level in its key order."""
    return [
        (name, pipeline, scheduler, steps, order)
        for pipeline, by_scheduler in getattr(cache_order, name).items()
        for scheduler, by_steps in by_scheduler.items()
        for steps, order in by_steps.items()
    ]


def test_module_binds_exactly_the_sixteen_constants_in_order():
    public = [k for k in vars(cache_order) if not k.startswith("__")]
    assert public == NAMES
    assert not any(isinstance(v, (type, types.BuiltinFunctionType, types.FunctionType))
                   for v in vars(cache_order).values())


@pytest.mark.parametrize("row", ORDERS, ids=lambda r: f"{r[0]}-{r[1]}-{r[2]}-{r[3]}")
def test_each_order_matches_the_reference_entry_by_entry(row):
    name, pipeline, scheduler, steps, entries = row
    order = getattr(cache_order, name)[pipeline][scheduler][steps]
    assert type(order) is list
    assert all(type(e) is int for e in order)
    assert order == entries


def test_no_order_is_missing_or_extra_and_key_orders_hold():
    assert [row for name in NAMES if name.endswith("_CACHE_ORDERS")
            for row in flatten(name)] == [tuple(r) for r in ORDERS]


def test_container_types_are_plain_dicts_with_exact_key_types():
    for s in SETS:
        table = getattr(cache_order, f"{s}_CACHE_ORDERS")
        assert type(table) is dict
        for pipeline, by_scheduler in table.items():
            assert type(pipeline) is str and type(by_scheduler) is dict
            for scheduler, by_steps in by_scheduler.items():
                assert type(scheduler) is str and type(by_steps) is dict
                assert all(type(n) is int for n in by_steps)
                assert list(by_steps) == sorted(by_steps)


@pytest.mark.parametrize("row", ORDERS, ids=lambda r: f"{r[0]}-{r[1]}-{r[2]}-{r[3]}")
def test_order_invariants(row):
    name, pipeline, scheduler, steps, _ = row
    order = getattr(cache_order, name)[pipeline][scheduler][steps]
    # One entry fewer than the key (step 0 always computes), except the 50-step PNDM order,
    # which names the steps 1 to 50.
    expected_len = 50 if (pipeline, scheduler, steps) == (SD, PNDM, 50) else steps - 1
    assert len(order) == expected_len
    assert sorted(order) == list(range(1, expected_len + 1))
    assert order[-1] == max(order) == expected_len


def test_set_coverage():
    assert list(cache_order.FIDELITY_CACHE_ORDERS) == [
        FLUX, SDXL, SD, "SanaPipeline", "HunyuanVideoPipeline"]
    assert list(cache_order.FIDELITY_CACHE_ORDERS[SDXL]) == [
        "EulerDiscreteScheduler", "DPMSolverMultistepScheduler", "DPMSolverSinglestepScheduler"]
    assert list(cache_order.FIDELITY_CACHE_ORDERS[FLUX][FLOW]) == [15, 28, 50, 100]
    for s in SETS[1:]:
        table = getattr(cache_order, f"{s}_CACHE_ORDERS")
        assert list(table) == [FLUX]
        assert list(table[FLUX]) == [FLOW]
        assert list(table[FLUX][FLOW]) == [28, 50]


@pytest.mark.parametrize("name", sorted(DEFAULT_MAPS))
def test_default_maps(name):
    mapping = getattr(cache_order, name)
    assert type(mapping) is dict
    assert list(mapping.items()) == DEFAULT_MAPS[name]


@pytest.mark.parametrize("s", SETS)
def test_default_scheduler_and_consistency_of_the_defaults(s):
    orders = getattr(cache_order, f"{s}_CACHE_ORDERS")
    model_for_scheduler = getattr(cache_order, f"{s}_DEFAULT_MODEL_FOR_SCHEDULER")
    scheduler_for_model = getattr(cache_order, f"{s}_DEFAULT_SCHEDULER_FOR_MODEL")
    default_scheduler = getattr(cache_order, f"{s}_DEFAULT_SCHEDULER")
    assert type(default_scheduler) is str and default_scheduler == DEFAULT_SCHEDULERS[s]
    # Every lookup route ends at a non-empty step-count mapping.
    for scheduler, pipeline in model_for_scheduler.items():
        assert orders[pipeline][scheduler]
    for pipeline, scheduler in scheduler_for_model.items():
        assert orders[pipeline][scheduler]
    assert default_scheduler in model_for_scheduler


def test_fidelity_dpm_solver_and_hunyuan_defaults():
    dpm = "DPMSolverMultistepScheduler"
    fidelity = cache_order.FIDELITY_CACHE_ORDERS
    assert fidelity[SDXL][dpm][50] != fidelity["SanaPipeline"][dpm][50]
    assert cache_order.FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER[dpm] == "SanaPipeline"
    assert "HunyuanVideoPipeline" in cache_order.FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL
    assert "HunyuanVideoPipeline" not in cache_order.FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER.values()


def test_no_two_orders_are_equal_and_the_midpoint_sets_share_a_prefix():
    orders = [tuple(row[4]) for name in NAMES if name.endswith("_CACHE_ORDERS")
              for row in flatten(name)]
    assert len(set(orders)) == len(orders)
    mid_f = cache_order.MIDPOINT_FIDELITY_CACHE_ORDERS[FLUX][FLOW]
    mid_q = cache_order.MIDPOINT_QUALITY_CACHE_ORDERS[FLUX][FLOW]
    for steps, shared in ((28, 11), (50, 30)):
        assert mid_f[steps][:shared] == mid_q[steps][:shared]
        assert mid_f[steps][shared] != mid_q[steps][shared]

