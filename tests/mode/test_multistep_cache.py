import copy
from fractions import Fraction

import pytest
import torch

from ostrel_kiv.algorithms.caching.mode.cache import Cache
from ostrel_kiv.algorithms.caching.mode.factory import create_cache
from ostrel_kiv.algorithms.caching.mode.multistep_cache import MultistepCache

EMPTY = "Multistep cache is empty"
BAD_METHOD = "`method_type` must be either 'ab' or 'bdf'."
BAD_ORDER = "`order` must be an integer between 1 and 6."

AB = [
    [1],
    [(3, 2), (-1, 2)],
    [(23, 12), (-16, 12), (5, 12)],
    [(55, 24), (-59, 24), (37, 24), (-9, 24)],
    [(1901, 720), (-2774, 720), (2616, 720), (-1274, 720), (251, 720)],
    [(4277, 1440), (-7923, 1440), (9982, 1440), (-7298, 1440), (2877, 1440), (-475, 1440)],
]
BDF = [
    [1],
    [(4, 3), (-1, 3)],
    [(18, 11), (-9, 11), (2, 11)],
    [(48, 25), (-36, 25), (16, 25), (-3, 25)],
    [(300, 137), (-300, 137), (200, 137), (-75, 137), (12, 137)],
    [(360, 147), (-450, 147), (400, 147), (-225, 147), (72, 147), (-10, 147)],
]


def fractions(row):
    return [Fraction(1) if w == 1 else Fraction(*w) for w in row]


def filled(method_type, order, outputs):
    cache = MultistepCache(method_type, order)
    for value in outputs:
        cache.put(torch.tensor([value], dtype=torch.float64))
    return cache


@pytest.mark.parametrize(
    "method_type, table", [("ab", AB), ("bdf", BDF)]
)
def test_weight_tables_are_the_nearest_doubles_of_the_fractions(method_type, table):
    cache = MultistepCache(method_type)
    for order, row in enumerate(table, start=1):
        exact = fractions(row)
        weights = cache._get_coefficients_for_order(method_type, order)
        assert type(weights) is list and all(type(w) is float for w in weights)
        assert weights == [float(f) for f in exact]
        assert sum(exact) == 1
        weights.append(0.0)  # a new list every time
        assert len(cache._get_coefficients_for_order(method_type, order)) == order


@pytest.mark.parametrize(
    "method_type, order, index, decimal",
    [
        ("ab", 3, 0, 1.9166666666666667),
        ("ab", 3, 1, -1.3333333333333333),
        ("ab", 5, 0, 2.640277777777778),
        ("ab", 6, 5, -0.3298611111111111),
        ("bdf", 3, 0, 1.6363636363636365),
        ("bdf", 5, 0, 2.18978102189781),
        ("bdf", 6, 5, -0.06802721088435375),
    ],
)
def test_weight_decimal_examples(method_type, order, index, decimal):
    assert MultistepCache(method_type)._get_coefficients_for_order(method_type, order)[index] == decimal


@pytest.mark.parametrize(
    "method_type, order, message",
    [
        ("ab", 0, "Adams-Bashforth coefficients not available for order 0."),
        ("ab", 7, "Adams-Bashforth coefficients not available for order 7."),
        ("bdf", 10**20, "BDF coefficients not available for order 100000000000000000000."),
        ("AB", 2, "Unknown method type: AB"),
    ],
)
def test_coefficient_lookup_errors(method_type, order, message):
    with pytest.raises(ValueError) as info:
        MultistepCache("ab")._get_coefficients_for_order(method_type, order)
    assert str(info.value) == message


def test_ab_order_3_worked_example():
    cache = MultistepCache("ab", 3)
    expected = [1.0, 2.5, 65 / 12, 130 / 12]
    for value, prediction in zip([1.0, 2.0, 4.0, 8.0], expected):
        cache.put(torch.tensor([value], dtype=torch.float64))
        assert cache.get().item() == pytest.approx(prediction, rel=1e-15)
    assert [v.item() for v in cache.cache] == [2.0, 4.0, 8.0]


@pytest.mark.parametrize(
    "order, outputs, expected",
    [(3, [1.0, 2.0, 4.0], 56 / 11), (2, [2.0, 4.0], 14 / 3)],
)
def test_bdf_examples(order, outputs, expected):
    assert filled("bdf", order, outputs).get().item() == pytest.approx(expected, rel=1e-15)


def test_float32_sum_order_and_shorter_history_uses_its_own_row():
    gen = torch.Generator().manual_seed(1)
    outputs = [torch.randn(256, generator=gen) * 100 for _ in range(3)]
    for method_type, table in (("ab", AB), ("bdf", BDF)):
        cache = MultistepCache(method_type, order=4)
        for out in outputs:
            cache.put(out)
        weights = [float(f) for f in fractions(table[2])]
        expected = torch.zeros_like(outputs[-1])
        for w, out in zip(weights, reversed(outputs)):
            expected += w * out
        assert torch.equal(cache.get(step=3), expected)
        assert cache.coefficients == [float(f) for f in fractions(table[3])]


@pytest.mark.parametrize("method_type", ["ab", "bdf"])
def test_order_4_with_two_outputs_uses_the_two_step_row(method_type):
    cache = filled(method_type, 4, [2.0, 4.0])
    w1, w2 = [float(f) for f in fractions((AB if method_type == "ab" else BDF)[1])]
    assert cache.get().item() == w1 * 4.0 + w2 * 2.0


def test_single_output_gives_an_owned_clone():
    cache = filled("bdf", 3, [5.0])
    result = cache.get()
    assert result is not cache.cache[0] and result.item() == 5.0
    result.fill_(0.0)
    assert cache.get().item() == 5.0


def test_order_1_keeps_only_the_newest():
    cache = filled("ab", 1, [1.0, 2.0, 3.0])
    assert len(cache) == 1 and cache.get().item() == 3.0


def test_history_is_bounded_by_order():
    cache = filled("ab", 6, [float(i) for i in range(7)])
    assert len(cache) == 6 and [v.item() for v in cache.cache] == [1, 2, 3, 4, 5, 6]


def test_get_ignores_the_step_and_leaves_state():
    cache = filled("ab", 3, [1.0, 2.0, 4.0])
    first = cache.get(step=5, latent=None, schedule=[1, 0])
    assert torch.equal(first, cache.get(step=50))
    assert torch.equal(first, cache.get())
    assert len(cache) == 3


def test_empty_get_and_reset():
    cache = MultistepCache("bdf", 3)
    with pytest.raises(ValueError, match=f"^{EMPTY}$"):
        cache.get()
    cache.put(torch.tensor([1.0]))
    cache.coefficients = None
    cache.reset()
    assert (cache.method_type, cache.order, len(cache)) == ("bdf", 3, 0)
    assert cache.cache.maxlen == 3
    assert cache.coefficients == [float(f) for f in fractions(BDF[2])]
    with pytest.raises(ValueError, match=f"^{EMPTY}$"):
        cache.get()


@pytest.mark.parametrize("count, ready", [(0, False), (1, False), (2, True), (3, True)])
def test_is_ready(count, ready):
    assert filled("ab", 3, [1.0] * count).is_ready() is ready


def test_stored_outputs_are_detached_clones():
    cache = MultistepCache("ab", 2)
    source = torch.tensor([1.0, 2.0], requires_grad=True)
    cache.put(source)
    plain = torch.tensor([3.0, 4.0])
    cache.put(noise_pred=plain, step=1, unknown="x")
    assert not cache.cache[0].requires_grad and cache.cache[1] is not plain
    plain.fill_(100.0)
    assert cache.get().tolist() == [4.0, 5.0]


def test_factory_and_deep_copies():
    original = create_cache("ab")
    assert type(original) is MultistepCache and isinstance(original, Cache)
    assert (original.method_type, original.order, original.cache.maxlen) == ("ab", 2, 2)
    assert create_cache("bdf").method_type == "bdf"
    first, second = copy.deepcopy(original), copy.deepcopy(original)
    first.put(torch.tensor([1.0]))
    assert len(original) == 0 and len(second) == 0
    third = copy.deepcopy(first)
    third.cache[0].fill_(7.0)
    third.set_params(order=4)
    assert first.cache[0].item() == 1.0 and first.order == 2 and first.cache.maxlen == 2


def type_message(name, expected, got, note=False):
    text = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    return text + (". Note that subclasses of built-in types are refused." if note else "")


class Name(str):
    pass


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("AB",), ValueError, BAD_METHOD),
        (("ab", 0), ValueError, BAD_ORDER),
        (("bdf", 7), ValueError, BAD_ORDER),
        (("ab", 2.0), TypeError, type_message("order", "int", "float")),
        (("ab", True), TypeError, type_message("order", "int", "bool", note=True)),
        ((Name("ab"),), TypeError, type_message("method_type", "str", "Name", note=True)),
        ((1, 2.0), TypeError, type_message("method_type", "str", "int")),  # checked in order
        ((), TypeError, "MultistepCache.__init__() missing 1 required positional argument: 'method_type'"),
    ],
)
def test_constructor_refusals(args, error, message):
    with pytest.raises(error) as info:
        MultistepCache(*args)
    assert str(info.value) == message


def test_set_params_trims_or_widens_the_history():
    cache = filled("ab", 2, [1.0, 2.0])
    cache.set_params(order=1)
    assert [v.item() for v in cache.cache] == [2.0] and cache.cache.maxlen == 1
    assert cache.coefficients == [1.0]
    cache = filled("ab", 2, [1.0, 2.0])
    cache.set_params(order=5)
    for value in (3.0, 4.0, 5.0, 6.0):
        cache.put(torch.tensor([value]))
    assert [v.item() for v in cache.cache] == [2.0, 3.0, 4.0, 5.0, 6.0]
    assert cache.coefficients == [float(f) for f in fractions(AB[4])]


def test_set_params_method_type_changes_later_weights():
    cache = filled("ab", 3, [1.0, 2.0, 4.0])
    cache.set_params(method_type="bdf", cache_mode="ab")
    assert cache.method_type == "bdf" and cache.order == 3 and len(cache) == 3
    assert cache.coefficients == [float(f) for f in fractions(BDF[2])]
    assert cache.get().item() == pytest.approx(56 / 11, rel=1e-6)


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"order": None}, {"method_type": None, "order": None}, {"cache_mode": "bdf", "schedule": "auto"}],
)
def test_set_params_without_values_changes_nothing(kwargs):
    cache = filled("ab", 3, [1.0, 2.0])
    history, coefficients = cache.cache, cache.coefficients
    cache.set_params(**kwargs)
    assert cache.cache is history and cache.coefficients is coefficients
    assert (cache.method_type, cache.order) == ("ab", 3)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"method_type": "bdf", "order": 9}, ValueError, BAD_ORDER),
        ({"method_type": "bdf", "order": 2.0}, TypeError, type_message("order", "int", "float")),
        ({"method_type": "Bdf", "order": 1}, ValueError, BAD_METHOD),
        ({"method_type": b"bdf"}, TypeError, type_message("method_type", "str", "bytes")),
        ({"order": False}, TypeError, type_message("order", "int", "bool", note=True)),
    ],
)
def test_refused_set_params_changes_nothing(kwargs, error, message):
    cache = filled("ab", 3, [1.0, 2.0, 4.0])
    history, coefficients = cache.cache, cache.coefficients
    with pytest.raises(error) as info:
        cache.set_params(**kwargs)
    assert str(info.value) == message
    assert (cache.method_type, cache.order) == ("ab", 3)
    assert cache.cache is history and len(history) == 3 and cache.coefficients is coefficients


def test_subclass_weights_are_used_by_get():
    class Averaging(MultistepCache):
        def _get_coefficients_for_order(self, method_type, order):
            return [1.0 / order] * order

    cache = Averaging("ab", 3)
    assert cache.coefficients == [1 / 3] * 3
    for value in (3.0, 6.0):
        cache.put(torch.tensor([value]))
    assert cache.get().item() == 4.5
