"""The same work as the compiled schedules and cache modes, written directly in Python with torch.

Only the benchmark uses these: they are the yardstick the compiled modules are measured against,
with the same checks on arguments and results.
"""

import math
from collections import deque


def _check_int(value, name):
    if type(value) is not int:
        raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type(value).__name__})")


class CacheSchedule:
    def __init__(self):
        self.schedule = []

    @property
    def copy(self):
        return self.schedule.copy()

    @property
    def num_steps(self):
        return len(self.schedule)

    def get_iter(self, idx):
        _check_int(idx, "idx")
        if idx < 0:
            raise ValueError("Index cannot be negative")
        if idx >= self.num_steps:
            raise IndexError(f"Index {idx} out of bounds for schedule of length {self.num_steps}")
        entry = self.schedule[idx]
        if entry is not None and type(entry) is not int:
            raise TypeError(f"Expected int, got {type(entry).__name__}")
        return entry

    def __getitem__(self, idx):
        _check_int(idx, "idx")
        return self.get_iter(idx)

    def reset(self, num_steps):
        _check_int(num_steps, "num_steps")
        self.rescale(num_steps)


class PeriodicSchedule(CacheSchedule):
    def __init__(self, start_step=2, cache_interval=2):
        super().__init__()
        self.start_step = start_step
        self.cache_interval = cache_interval

    def rescale(self, num_steps, **kwargs):
        _check_int(num_steps, "num_steps")
        s = kwargs.get("start_step", self.start_step)
        k = kwargs.get("cache_interval", self.cache_interval)
        schedule = [1] * s
        schedule.extend([0] * (num_steps - s))
        self.schedule = schedule
        for i in range(s, num_steps, k):
            schedule[i] = 1
        if num_steps > 6:
            schedule[-1] = 1


class AdaptiveSchedule(CacheSchedule):
    def rescale(self, num_steps, **kwargs):
        _check_int(num_steps, "num_steps")
        self.schedule = [1] * num_steps


class AutoSchedule(CacheSchedule):
    def __init__(self, cache_orders, speed_factor=0.5):
        super().__init__()
        self.cache_orders = cache_orders
        self.speed_factor = speed_factor

    def rescale(self, num_steps, **kwargs):
        _check_int(num_steps, "num_steps")
        speed_factor = kwargs.get("speed_factor", self.speed_factor)
        if not 0.0 < float(speed_factor) <= 1.0:
            raise ValueError("The parameter `speed_factor` must be between 0.0 and 1.0.")
        if num_steps in self.cache_orders:
            cache_order = self.cache_orders[num_steps]
        else:
            cache_order = self.cache_orders[max(self.cache_orders)]
        num_schedule_steps = len(cache_order) + 1
        self.schedule = [1] * num_schedule_steps
        num_compute_steps = int(num_schedule_steps * speed_factor)
        for step in cache_order[: num_schedule_steps - num_compute_steps]:
            self.schedule[step] = 0
        self._scale_schedule(num_steps)

    def _scale_schedule(self, num_steps):
        ratio = num_steps / len(self.schedule)
        new_schedule = []
        compute_accumulator = cache_accumulator = 0.0
        for entry in self.schedule:
            if entry:
                compute_accumulator += ratio
                whole = int(compute_accumulator)
                new_schedule.extend([1] * whole)
                compute_accumulator -= whole
            else:
                cache_accumulator += ratio
                whole = int(cache_accumulator)
                new_schedule.extend([0] * whole)
                cache_accumulator -= whole
        remaining = num_steps - len(new_schedule)
        if remaining == 2:
            new_schedule.extend([0, 1])
        elif remaining == 1:
            new_schedule.append(1)
        new_schedule[0] = 1
        self.schedule = new_schedule


class ReuseCache:
    def __init__(self):
        self.cache = None

    def put(self, noise_pred, **kwargs):
        self.cache = noise_pred

    def get(self, **kwargs):
        if self.cache is None:
            raise ValueError("Cache is empty")
        return self.cache


class TaylorCache:
    def __init__(self, max_order=1):
        self.max_order = max_order
        self.cache = {}
        self.last_activated_step = 0

    def put(self, noise_pred, **kwargs):
        step = kwargs.get("step")
        if step is None:
            raise ValueError("Taylor cache mode is not available for the given model.")
        distance = step - self.last_activated_step
        new = {0: noise_pred.detach().clone()}
        for i in range(self.max_order):
            if i not in self.cache:
                break
            new[i + 1] = (new[i] - self.cache[i]) / distance
        self.cache = new
        self.last_activated_step = step

    def get(self, **kwargs):
        step = kwargs.get("step")
        if step is None:
            raise ValueError("Taylor cache mode is not available for the given model.")
        if not self.cache:
            raise ValueError("Taylor cache is empty.")
        distance = step - self.last_activated_step
        result = self.cache[0].new_zeros(self.cache[0].shape)
        for order, value in self.cache.items():
            result += (1 / math.factorial(order)) * value * distance**order
        return result


class MultistepCache:
    WEIGHTS = {2: [3 / 2, -1 / 2], 3: [23 / 12, -16 / 12, 5 / 12]}

    def __init__(self, method_type="ab", order=2):
        self.method_type = method_type
        self.order = order
        self.cache = deque(maxlen=order)

    def put(self, noise_pred, **kwargs):
        self.cache.append(noise_pred.detach().clone())

    def get(self, **kwargs):
        if not self.cache:
            raise ValueError("Multistep cache is empty")
        if len(self.cache) == 1:
            return self.cache[0].clone()
        weights = self.WEIGHTS[min(self.order, len(self.cache))]
        result = self.cache[-1].new_zeros(self.cache[-1].shape)
        for i, weight in enumerate(weights):
            result += weight * self.cache[-1 - i]
        return result


class MidpointCache:
    def __init__(self):
        self.step_prev = self.cache_prev = self.step = self.cache = None

    def put(self, noise_pred, **kwargs):
        if "step" not in kwargs:
            raise ValueError("Step is required to store a noise prediction")
        self.step_prev, self.cache_prev = self.step, self.cache
        self.step, self.cache = kwargs["step"], noise_pred

    def get(self, **kwargs):
        if self.cache is None or self.step is None:
            raise ValueError("Cache for current noise prediction is empty")
        target = kwargs["step"]
        num_steps = len(kwargs["schedule"])
        if self.cache_prev is None or self.step_prev is None:
            return self.cache
        gradient = (self.cache - self.cache_prev) / (self.step - self.step_prev)
        if target <= self.step:
            return self.cache_prev + gradient * (target - self.step_prev)
        factor = 0.5 if target <= num_steps / 2 else 0.75
        return self.cache + gradient * (target - self.step) * factor
