"""Where compiled functions meet the interpreter's edges, they behave as Python functions do: a
daemon thread ended at interpreter exit inside one, a function the collector has cleared but a
callback still reaches, the function type called directly, a list too large to allocate.

Each scenario runs in a subprocess of its own, since the faults it guards against kill the
process that meets them.
"""

import os
import subprocess
import sys
import textwrap

import pytest


def run(script, *args, timeout=120):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}  # this tree first
    # Under AddressSanitizer a failed allocation would end the process instead of returning null.
    env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"), "allocator_may_return_null=1") if o)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], env=env,
                          capture_output=True, text=True, timeout=timeout)


# A daemon thread is inside a compiled call, in Python code that gives the GIL up and takes it
# back, when the main thread exits: the interpreter ends the thread as it takes the GIL back,
# unwinding it through the compiled frames.
DAEMON_AT_EXIT = """
import sys, threading, time
import torch
from ostrel_kiv.algorithms.caching.helper.custom_helper import CustomHelper
from ostrel_kiv.algorithms.caching.mode.reuse_cache import ReuseCache
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule
from ostrel_kiv.algorithms.distributing import ring

inside = threading.Event()

def busy():
    inside.set()
    while True:
        time.sleep(0.0001)

class Backbone:
    def forward(self, x):
        busy()

class Pipe:
    def __init__(self):
        self.backbone = Backbone()
    def generate(self, num_inference_steps=3):
        return self.backbone.forward(torch.zeros(2))
    def __call__(self, prompt=None, **kwargs):
        busy()

pipe = Pipe()
if sys.argv[1] == "custom_helper":
    helper = CustomHelper(PeriodicSchedule(), ReuseCache())
    helper.configure(pipe.backbone, "forward", pipe, "generate", "num_inference_steps", 1)
    helper.enable()
    generate = lambda: pipe.generate(num_inference_steps=3)
else:
    ring.wrap_pipeline_call(pipe, 2)
    generate = lambda: pipe.__call__(rank=0, generator=None)  # an instance attribute
threading.Thread(target=generate, daemon=True).start()
assert inside.wait(60)
print("exiting")
"""


@pytest.mark.parametrize("wrapper", ["custom_helper", "ring_pipeline_call"])
def test_the_process_exits_cleanly_while_a_daemon_thread_is_inside_a_compiled_call(wrapper):
    outcome = run(DAEMON_AT_EXIT, wrapper)
    assert (outcome.returncode, outcome.stdout.strip()) == (0, "exiting"), outcome.stderr[-2000:]


# A finaliser registers a weakref callback on an object of the same garbage cycle; the callback
# runs while the collector frees that cycle, after it has cleared the compiled wrapper, which a
# list of the cycle still keeps alive.
CLEARED_CALL = """
import gc, sys, weakref
from ostrel_kiv.algorithms.distributing import ring

seen = []
keep = []
sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__ + ": " + str(u.exc_value))

class Target:
    pass

class Holder:
    def __del__(self):
        wrapper = weakref.ref(self.pipe.__dict__["__call__"])
        def callback(ref):
            seen.append("freed" if wrapper() is None else wrapper()(generator=None))
        keep.append(weakref.ref(self.target, callback))

class Pipe:
    def __call__(self, **kwargs):
        return "ran"

for _ in range(3):
    pipe = Pipe()
    ring.wrap_pipeline_call(pipe, 2)
    holder = Holder()
    holder.pipe, holder.target, pipe.holder = pipe, Target(), holder
    box = [pipe.__call__, holder]
    box.append(box)
    vars(pipe), vars(holder)  # made now: a dict made inside the finaliser would revive the cycle
    del pipe, holder, box
    gc.collect()
print(seen)
"""


def test_a_cleared_compiled_function_raises_when_called():
    outcome = run(CLEARED_CALL)
    assert outcome.returncode == 0, outcome.stderr[-2000:]
    message = ("NameError: compiled function 'wrap_pipeline_call.<locals>.new_forward' was "
               "cleared by the garbage collector and cannot run")
    assert outcome.stdout.strip() == repr([message] * 3)


def test_the_compiled_function_type_cannot_be_instantiated():
    from ostrel_kiv.algorithms.distributing import ring

    function_type = type(ring.wrap_pipeline_call)
    with pytest.raises(TypeError, match="cannot create"):
        function_type()
    with pytest.raises(TypeError):
        function_type.__new__(function_type)


# The schedules build their lists of 0 and 1 in one allocation: with too little address space
# left for a list of 2**28 entries (2 GiB), Python's own MemoryError reaches the caller.
LIST_TOO_LARGE = """
import resource
from ostrel_kiv.algorithms.caching.schedule.auto_schedule import AutoSchedule
from ostrel_kiv.algorithms.caching.schedule.periodic_schedule import PeriodicSchedule

size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
for schedule in (PeriodicSchedule(), AutoSchedule()):
    try:
        schedule.rescale(2**28)
        print("allocated")
    except Exception as error:
        print(type(error).__name__)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_schedule_too_large_to_allocate_raises_memory_error():
    outcome = run(LIST_TOO_LARGE)
    assert outcome.returncode == 0, outcome.stderr[-2000:]
    assert outcome.stdout.split() == ["MemoryError", "MemoryError"]
