"""What the ring distributer's wrappers cost per call, its gathers, and its memory per process.

1. Per-call overhead of the Wan `block_forward`, the Flux `new_forward` and the pipeline call
   wrapper against a direct call of what they wrap. The wrapped callables do nothing, and the
   collectives and the ring context are replaced by no-ops (one process), so what remains is the
   wrappers' own work: binding, divisibility checks, cutting, entering the context, the result.
2. `sync_tensor` on a 1x4096x64 tensor in gloo groups of 2 and 4 local processes, and the number
   of collectives per call.
3. Peak activation memory per process of a tiny Flux transformer forward sharded over 2 and 4
   processes against one unsharded process: the peak of live tensor bytes during the forward, and
   the bytes of the keys and values that one attention holds.

The gloo parts run in a separate interpreter (`--gloo`), which spawns the group's processes.
"""

import contextlib
import subprocess
import sys
import timeit
import weakref
from pathlib import Path
from types import SimpleNamespace

import torch

HERE = Path(__file__).resolve().parent
ROUNDS = 7
NUMBER = 2000


def per_call(fn):
    return min(timeit.repeat(fn, number=NUMBER, repeat=ROUNDS)) / NUMBER


# ---- 1. wrapper overhead ------------------------------------------------------------------


def wrapper_overhead():
    import ostrel_kiv.algorithms.distributing.ring as ring

    ring.RingDistributedContext = lambda mesh, config: contextlib.nullcontext()
    ring.sync_tensor = lambda tensor, dim, group: tensor
    ring._get_default_group = lambda: None
    ring.get_rank = lambda: 0
    ring._DEVICE_TYPE = "cpu"
    hidden = torch.zeros(1, 8, 4)
    rotary = (torch.zeros(1, 8, 1, 4), torch.zeros(1, 8, 1, 4))
    rows = []

    class Block(torch.nn.Module):
        def forward(self, hidden_states, encoder_hidden_states, temb, rotary_emb):
            return hidden_states

    model = torch.nn.Module()
    model.blocks = torch.nn.ModuleList([Block(), Block(), Block()])
    direct = model.blocks[1].forward
    ring.wrap_wan3d_transformer_forward(model, 1, None, 0, "mesh")
    wrapped = model.blocks[1].forward
    rows.append(("Wan block_forward (middle block)", per_call(lambda: direct(hidden, None, None, rotary)),
                 per_call(lambda: wrapped(hidden, None, None, rotary))))

    class Flux(torch.nn.Module):
        def forward(self, hidden_states, encoder_hidden_states=None, img_ids=None, txt_ids=None, **kwargs):
            return (hidden_states,)

    flux = Flux()
    direct = flux.forward
    ring.wrap_flux2d_transformer_forward(flux, 1, None, 0, "mesh")
    wrapped = flux.forward
    text, ids = torch.zeros(1, 4, 4), torch.zeros(8, 3)
    rows.append(("Flux new_forward", per_call(lambda: direct(hidden, text, ids, ids[:4])),
                 per_call(lambda: wrapped(hidden, text, ids, ids[:4]))))

    class Pipe:
        def __call__(self, *args, **kwargs):
            return None

    pipe = Pipe()
    direct = pipe.__call__
    ring.wrap_pipeline_call(pipe, 1)
    wrapped = pipe.__call__
    generator = torch.Generator()
    rows.append(("pipeline call, with generator", per_call(lambda: direct(generator=generator)),
                 per_call(lambda: wrapped(generator=generator))))
    rows.append(("pipeline call, shared seed drawn", per_call(lambda: direct(generator=generator)),
                 per_call(lambda: wrapped())))

    print(f"{'wrapper':<36}{'direct':>10}{'wrapped':>11}{'overhead':>11}")
    for name, d, w in rows:
        print(f"{name:<36}{d * 1e6:>8.2f}µs{w * 1e6:>9.2f}µs{(w - d) * 1e6:>9.2f}µs")


# ---- 2. and 3. in gloo groups -------------------------------------------------------------


class LiveBytes(torch.utils._python_dispatch.TorchDispatchMode):
    """The peak of the bytes held by tensors that operators created while the mode is on."""

    def __init__(self):
        super().__init__()
        self.live = self.peak = 0
        self._refs = {}

    def _release(self, key):
        count, nbytes = self._refs[key]
        if count == 1:
            del self._refs[key]
            self.live -= nbytes
        else:
            self._refs[key] = (count - 1, nbytes)

    def _track(self, tensor):
        try:
            storage = tensor.untyped_storage()
            key = storage.data_ptr()
        except RuntimeError:  # a wrapper without storage of its own (a collective's result)
            return
        if key in self._refs:
            count, nbytes = self._refs[key]
            self._refs[key] = (count + 1, nbytes)
        else:
            self._refs[key] = (1, storage.nbytes())
            self.live += storage.nbytes()
            self.peak = max(self.peak, self.live)
        weakref.finalize(tensor, self._release, key)

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        for t in out if isinstance(out, (tuple, list)) else (out,):
            if isinstance(t, torch.Tensor) and not t.is_meta:
                self._track(t)
        return out


def flux_inputs(image_tokens, text_tokens):
    g = torch.Generator().manual_seed(1)
    return dict(
        hidden_states=torch.randn(1, image_tokens, 4, generator=g),
        encoder_hidden_states=torch.randn(1, text_tokens, 32, generator=g),
        pooled_projections=torch.randn(1, 32, generator=g),
        timestep=torch.tensor([0.5]),
        img_ids=torch.randn(image_tokens, 3, generator=g),
        txt_ids=torch.zeros(text_tokens, 3),
        return_dict=False,
    )


def memory_of_forward(transformer, inputs):
    import torch.nn.functional as F

    kv = []
    original = F.scaled_dot_product_attention

    def recording(query, key, value, *args, **kwargs):
        kv.append(key.nbytes + value.nbytes)
        return original(query, key, value, *args, **kwargs)

    F.scaled_dot_product_attention = recording
    try:
        with torch.no_grad(), LiveBytes() as mode:
            transformer(**inputs)
    finally:
        F.scaled_dot_product_attention = original
    return mode.peak, max(kv)


def flux_transformer():
    from fixtures.tiny_pipelines import build_flux_pipeline

    return build_flux_pipeline(layers=(2, 2), heads=4)


IMAGE_TOKENS, TEXT_TOKENS = 4096, 64


def group_work(rank, world):
    import ostrel_kiv.algorithms.distributing.ring as ring

    calls = []
    gather = ring.all_gather_tensor
    ring.all_gather_tensor = lambda *a, **k: calls.append(1) or gather(*a, **k)
    x = torch.randn(1, 4096, 64)
    ring.sync_tensor(x, -2, None)
    calls.clear()
    sync = per_call_n(lambda: ring.sync_tensor(x, -2, None), 50)
    collectives = len(calls) / (50 * ROUNDS)
    ring.all_gather_tensor = gather

    from ostrel.config.krell_config import KrellConfig
    from ostrel_kiv.krell import krell

    pipe = flux_transformer()
    config = KrellConfig()
    config["distributer"] = "ring_attn"
    krell(pipe, config)
    peak, kv = memory_of_forward(pipe.transformer, flux_inputs(IMAGE_TOKENS, TEXT_TOKENS))
    return sync, collectives, peak, kv


def per_call_n(fn, number):
    fn()
    return min(timeit.repeat(fn, number=number, repeat=ROUNDS)) / number


def gloo_main():
    sys.path.insert(0, str(HERE.parent / "tests"))
    from fixtures.gloo_group import run_ranks

    torch.set_num_threads(1)
    peak1, kv1 = memory_of_forward(flux_transformer().transformer, flux_inputs(IMAGE_TOKENS, TEXT_TOKENS))
    print(f"sync_tensor of 1x4096x64 float32 (rank 0), and tiny Flux forward of "
          f"{IMAGE_TOKENS}+{TEXT_TOKENS} tokens (peak per rank)")
    print(f"{'processes':<11}{'sync_tensor':>13}{'collectives/call':>18}{'peak activations':>19}"
          f"{'vs 1':>7}{'K+V per attention':>19}{'vs 1':>7}")
    print(f"{1:<11}{'-':>13}{'-':>18}{peak1 / 2**20:>16.2f}MiB{1:>7.2f}{kv1 / 2**20:>16.2f}MiB{1:>7.2f}")
    for world in (2, 4):
        sync, collectives, peak, kv = run_ranks(group_work, world, timeout=600)[0]
        print(f"{world:<11}{sync * 1e6:>11.1f}µs{collectives:>18.2f}{peak / 2**20:>16.2f}MiB"
              f"{peak / peak1:>7.2f}{kv / 2**20:>16.2f}MiB{kv / kv1:>7.2f}")


def main():
    torch.set_num_threads(1)
    wrapper_overhead()
    print()
    # The group's processes are spawned from an interpreter of their own, whose main module is this
    # file, so that they never re-run the caller's main module.
    subprocess.run([sys.executable, str(Path(__file__).resolve()), "--gloo"], check=True)


if __name__ == "__main__":
    if "--gloo" in sys.argv:
        gloo_main()
    else:
        main()
