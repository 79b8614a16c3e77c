"""What each process of a gloo group runs in the ring distributer's tests (see `run_ranks`).

Every scenario builds its models from fixed seeds, so all processes hold the same weights, and
returns plain values and small tensors for the test to compare across ranks.
"""

import copy
from typing import Any, Dict, List

import torch
import torch.nn.functional as F

from fixtures.tiny_pipelines import IMAGE_SIZE, build_flux_pipeline
from fixtures.tiny_wan import build_wan_pipeline, run_wan, wan_inputs
from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.krell import krell


def distribute(pipe: Any, **hyperparameters: Any) -> None:
    config = KrellConfig()
    config["distributer"] = "ring_attn"
    for name, value in hyperparameters.items():
        config[f"ring_attn_{name}"] = value
    krell(pipe, config)  # changes the pipeline in place


class QueryLengths:
    """Records the query length of every scaled dot-product attention that diffusers calls."""

    def __init__(self) -> None:
        self.lengths: List[int] = []
        self._original = F.scaled_dot_product_attention

    def __enter__(self) -> "QueryLengths":
        original = self._original

        def recording(query, key, value, *args, **kwargs):
            self.lengths.append(query.shape[-2])
            return original(query, key, value, *args, **kwargs)

        F.scaled_dot_product_attention = recording
        return self

    def __exit__(self, *exc: Any) -> None:
        F.scaled_dot_product_attention = self._original


class AttentionPaths:
    """Counts the attentions that ran as the tensor library's ring primitive, and the keys and
    values that the fallback gathered whole instead (two gathers per attention)."""

    def __init__(self) -> None:
        from ostrel_kiv.algorithms.distributing.utils import ring_utils

        self._module = ring_utils
        self.ring = 0
        self.fallback_gathers = 0

    def __enter__(self) -> "AttentionPaths":
        module = self._module
        self._saved = module._templated_ring_attention, module._gather_tokens
        ring_primitive, gather = self._saved

        def counted_ring(*args: Any, **kwargs: Any) -> Any:
            self.ring += 1
            return ring_primitive(*args, **kwargs)

        def counted_gather(*args: Any, **kwargs: Any) -> Any:
            self.fallback_gathers += 1
            return gather(*args, **kwargs)

        if ring_primitive is not None:  # a torch without it: every attention takes the fallback
            module._templated_ring_attention = counted_ring
        module._gather_tokens = counted_gather
        return self

    def __exit__(self, *exc: Any) -> None:
        self._module._templated_ring_attention, self._module._gather_tokens = self._saved

    def counts(self) -> tuple:
        return self.ring, self.fallback_gathers


class Calls:
    """Counts the calls of a module's forward."""

    def __init__(self, module: Any) -> None:
        self.count = 0
        module.register_forward_pre_hook(self._hook)

    def _hook(self, module: Any, args: tuple) -> None:
        self.count += 1


def flux_inputs(text_len: int = 8, image_tokens: int = 64) -> Dict[str, Any]:
    g = torch.Generator().manual_seed(1)
    return dict(
        hidden_states=torch.randn(1, image_tokens, 4, generator=g),
        encoder_hidden_states=torch.randn(1, text_len, 32, generator=g),
        pooled_projections=torch.randn(1, 32, generator=g),
        timestep=torch.tensor([0.5]),
        img_ids=torch.randn(image_tokens, 3, generator=g),
        txt_ids=torch.zeros(text_len, 3),
    )


def run_flux(call: Any, pipe: Any, steps: int = 3, **kwargs: Any) -> torch.Tensor:
    return call(
        prompt_embeds=pipe._tiny_prompt_embeds,
        pooled_prompt_embeds=pipe._tiny_pooled_prompt_embeds,
        num_inference_steps=steps,
        height=IMAGE_SIZE,
        width=IMAGE_SIZE,
        output_type="latent",
        **kwargs,
    ).images


class FirstLatents:
    """The seeds that reach the pipeline and the latents of each run's first transformer call."""

    def __init__(self, pipe: Any) -> None:
        self.seeds: List[int] = []
        self.latents: List[torch.Tensor] = []
        bound_call = pipe.__call__

        def recording_call(*args: Any, **kwargs: Any) -> Any:
            self.seeds.append(kwargs["generator"].initial_seed())
            self._fresh = True
            return bound_call(*args, **kwargs)

        # Installed before the distributer, which wraps whatever call it finds.
        pipe.__call__ = recording_call
        pipe.transformer.register_forward_pre_hook(self._hook, with_kwargs=True)
        self._fresh = False

    def _hook(self, module: Any, args: tuple, kwargs: dict) -> None:
        if self._fresh:
            self.latents.append(kwargs["hidden_states"].clone())
            self._fresh = False


def flux_sharded(rank: int, world: int) -> Dict[str, Any]:
    pipe = build_flux_pipeline()
    reference = copy.deepcopy(pipe)
    inputs = flux_inputs()
    expected = reference.transformer(**inputs, return_dict=False)[0]
    recorder = FirstLatents(pipe)
    distribute(pipe)

    with QueryLengths() as queries, AttentionPaths() as call_paths:
        output = pipe.transformer(**inputs, return_dict=False)
    generator = lambda: torch.Generator().manual_seed(3)  # noqa: E731
    calls = Calls(pipe.transformer)
    with AttentionPaths() as run_paths:
        sharded_run = run_flux(pipe.__call__, pipe, generator=generator())
        # Without a generator: the seed is drawn on rank 0 and shared.
        shared_runs = [run_flux(pipe.__call__, pipe) for _ in range(2)]
    unsharded_run = run_flux(reference.__call__, reference, generator=generator())
    return dict(
        attentions=len(queries.lengths),
        call_paths=call_paths.counts(),
        run_transformer_calls=calls.count,
        run_paths=run_paths.counts(),
        output_type=type(output).__name__,
        output_len=len(output),
        transformer_diff=(output[0] - expected).abs().max().item(),
        query_lengths=sorted(set(queries.lengths)),
        run_diff=(sharded_run - unsharded_run).abs().max().item(),
        seeds=recorder.seeds,
        first_latents=recorder.latents,
        shared_runs=shared_runs,
        inner_is_own_forward=pipe.transformer.inner_forward == type(pipe.transformer).forward.__get__(pipe.transformer),
    )


def wan_sharded(rank: int, world: int) -> Dict[str, Any]:
    pipe = build_wan_pipeline()
    reference = copy.deepcopy(pipe)
    inputs = wan_inputs(frames=2, height=4, width=4)  # 2 x 2 x 2 = 8 tokens
    expected = reference.transformer(**inputs, return_dict=False)[0]
    distribute(pipe, rotate_method="ALL_GATHER", convert_to_f32=False)

    with QueryLengths() as queries, AttentionPaths() as call_paths:
        output = pipe.transformer(**inputs, return_dict=False)[0]
    generator = lambda: torch.Generator().manual_seed(5)  # noqa: E731
    calls = Calls(pipe.transformer)
    with AttentionPaths() as run_paths:
        sharded_run = run_wan(pipe, generator=generator())
        shared = run_wan(pipe)
    unsharded_run = run_wan(reference, generator=generator())
    return dict(
        attentions=len(queries.lengths),
        call_paths=call_paths.counts(),
        run_transformer_calls=calls.count,
        run_paths=run_paths.counts(),
        transformer_diff=(output - expected).abs().max().item(),
        self_attention_lengths=sorted(set(queries.lengths)),
        run_diff=(sharded_run - unsharded_run).abs().max().item(),
        shared_run=shared,
    )


def sync_table(rank: int, world: int) -> Dict[str, Any]:
    import torch.distributed as dist
    from torch.distributed.device_mesh import init_device_mesh

    import ostrel_kiv.algorithms.distributing.ring as ring

    calls = []
    gather = ring.all_gather_tensor

    def counting(*args: Any, **kwargs: Any) -> Any:
        calls.append(1)
        return gather(*args, **kwargs)

    ring.all_gather_tensor = counting
    try:
        one = ring.sync_tensor(torch.tensor([10.0 * rank + 1]), 0, None)
        rows = torch.full((1, 4, 3), float(rank))
        rows[0, :, 1] = torch.arange(4.0)
        mesh = init_device_mesh("cpu", (world,), mesh_dim_names=("ring_dim",))
        by_mesh = ring.sync_tensor(rows, -2, mesh)
        by_group = ring.sync_tensor(rows, 1, dist.group.WORLD)
        columns = ring.sync_tensor(torch.full((2, 3), float(rank)), 1, None)
        collectives = len(calls)
        try:
            ring.sync_tensor(torch.zeros(1, 0, 4), 1, None)
            empty = "no error"
        except ZeroDivisionError as error:
            empty = f"ZeroDivisionError: {error}"
    finally:
        ring.all_gather_tensor = gather
    return dict(
        one=one, by_mesh=by_mesh, by_group=by_group, columns=columns, collectives=collectives, empty=empty
    )


def cached_orders(rank: int, world: int) -> Dict[str, Any]:
    steps = 10
    results = {}
    for order in ("cacher_first", "distributer_first"):
        pipe = build_flux_pipeline()
        reference = copy.deepcopy(pipe)
        cacher = KrellConfig()
        cacher["cacher"] = "periodic"
        krell(reference, cacher)
        # The two declare no compatibility with each other, so one configuration cannot hold
        # both: each is applied by its own krell call, in either order.
        if order == "cacher_first":
            krell(pipe, cacher)
            distribute(pipe)
        else:
            distribute(pipe)
            krell(pipe, cacher)
        tokens: List[int] = []
        pipe.transformer.x_embedder.register_forward_pre_hook(lambda m, a: tokens.append(a[0].shape[1]))
        generator = lambda: torch.Generator().manual_seed(7)  # noqa: E731
        sharded = run_flux(pipe.__call__, pipe, steps=steps, generator=generator())
        unsharded = run_flux(reference.__call__, reference, steps=steps, generator=generator())
        helper = pipe.cache_helper
        results[order] = dict(
            evaluations=len(tokens),
            scheduled=sum(helper.schedule.schedule),
            tokens=sorted(set(tokens)),
            diff=(sharded - unsharded).abs().max().item(),
            inner_is_helper_call=pipe.transformer.inner_forward == helper._wrapped_backbone_call,
        )
    return results


def faults(rank: int, world: int) -> Dict[str, Any]:
    import ostrel_kiv.algorithms.distributing.ring as ring
    from ostrel_kiv.algorithms.distributing.utils.ring_utils import RingDistributedContext

    out: Dict[str, Any] = {}
    pipe = build_flux_pipeline()
    # A process group of another size than the device count: refused, pipeline untouched.
    count = torch.cuda.device_count
    torch.cuda.device_count = lambda: world + 1
    try:
        distribute(pipe)
    except ValueError as error:
        out["size_mismatch"] = str(error)
    finally:
        torch.cuda.device_count = count
    out["untouched"] = "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)

    distribute(pipe)
    # A second application is refused; the first one's wrappers stay the only ones.
    try:
        distribute(pipe)
    except ValueError as error:
        out["second_application"] = str(error)
    odd = flux_inputs(image_tokens=4 * world + 1)
    try:
        pipe.transformer(**odd)
    except ValueError as error:
        out["indivisible"] = str(error)
    # Every rank refused before any collective: the group is still in step.
    out["after"] = ring.sync_tensor(torch.tensor([float(rank)]), 0, None)

    # The ring context restores plain attention on leaving, also when its block raises.
    q = torch.randn(1, 2, 4, 8, generator=torch.Generator().manual_seed(rank))
    from torch.distributed.device_mesh import init_device_mesh

    mesh = init_device_mesh("cpu", (world,), mesh_dim_names=("ring_dim",))
    try:
        with RingDistributedContext(mesh, None):
            inside = F.scaled_dot_product_attention(q, q, q)
            raise KeyError("inside")
    except KeyError:
        pass
    plain = F.scaled_dot_product_attention(q, q, q)
    # What the ring does not take (here grouped heads, arguments by position) gathers the keys
    # and values instead.
    kv = torch.randn(1, 1, 4, 8, generator=torch.Generator().manual_seed(10 + rank))
    with RingDistributedContext(mesh, None):
        grouped = F.scaled_dot_product_attention(q, kv, kv, None, 0.0, False, enable_gqa=True)
    full_kv = ring.sync_tensor(kv, 2, None)
    out["grouped_heads_gathered"] = torch.allclose(
        grouped, F.scaled_dot_product_attention(q, full_kv, full_kv, enable_gqa=True), atol=1e-5
    )
    full = ring.sync_tensor(q, 2, None)  # every rank's keys and values
    expected_inside = F.scaled_dot_product_attention(q, full, full)
    out["inside_is_ring"] = torch.allclose(inside, expected_inside, atol=1e-5)
    out["plain_after_exit"] = torch.equal(plain, F.scaled_dot_product_attention(q, q, q)) and not torch.allclose(
        plain, expected_inside, atol=1e-5
    )
    return out


def rank_raises_inside_the_sharded_call(rank: int, world: int) -> Dict[str, Any]:
    """Rank 1's first transformer block raises; every rank reports what its sharded call did."""
    import ostrel_kiv.algorithms.distributing.ring as ring

    pipe = build_flux_pipeline()
    distribute(pipe)
    fault = RuntimeError(f"rank {rank} fails inside its first block")
    if rank == 1:

        def fail(module: Any, args: tuple, kwargs: dict) -> None:
            raise fault

        pipe.transformer.transformer_blocks[0].register_forward_pre_hook(fail, with_kwargs=True)
    gathers: List[Any] = []
    sync = ring.sync_tensor
    ring.sync_tensor = lambda *args: gathers.append(args) or sync(*args)
    try:
        pipe.transformer(**flux_inputs(), return_dict=False)
        raised: Any = None
    except Exception as error:  # noqa: BLE001 - reported to the test
        raised = error
    finally:
        ring.sync_tensor = sync
    # A rank that raises returns at once: its process ends, as an uncaught error would end it.
    return dict(
        own_fault=raised is fault,
        error=f"{type(raised).__name__}: {raised}",
        gathers=len(gathers),
        ring_left=not torch._C._is_torch_function_mode_enabled(),
    )


def sharded_models(rank: int, world: int) -> Dict[str, Any]:
    """Flux and Wan sharded against their unsharded copies, and the gathers of `sync_tensor`."""
    return dict(flux=flux_sharded(rank, world), wan=wan_sharded(rank, world), sync=sync_table(rank, world))


def cached_and_faults(rank: int, world: int) -> Dict[str, Any]:
    return dict(cached=cached_orders(rank, world), faults=faults(rank, world))
