"""Ring attention over a device mesh, switched on for the span of a `with` block."""

from typing import Any, Callable, Optional, Tuple

import torch
import torch.distributed as dist
import torch.nn.functional as F
from torch.distributed import _functional_collectives as funcol
from torch.overrides import TorchFunctionMode

try:
    from torch.distributed.tensor.experimental._context_parallel._attention import (
        _templated_ring_attention,
    )
except ImportError:  # a torch without context parallelism: every attention takes the gather path
    _templated_ring_attention = None

# The name of the mesh dimension the ring runs over.
RING_DIM = "ring_dim"

# Dimension of the tokens in the (batch, heads, tokens, head_dim) layout of attention inputs.
_SEQ_DIM = 2

_SDPA = (F.scaled_dot_product_attention, torch._C._nn.scaled_dot_product_attention)


def _cpu_attention(query, key, value, is_causal=False, dropout_p=0.0, scale=None):
    # (output, logsumexp), as the ring merges the partial results.
    return torch.ops.aten._scaled_dot_product_flash_attention_for_cpu(
        query, key, value, dropout_p, is_causal, scale=scale
    )


def _cuda_attention(query, key, value, is_causal=False, dropout_p=0.0, scale=None):
    if query.dtype in (torch.float16, torch.bfloat16):
        return torch.ops.aten._scaled_dot_product_flash_attention(
            query, key, value, dropout_p, is_causal, scale=scale
        )
    return torch.ops.aten._scaled_dot_product_efficient_attention(
        query, key, value, None, True, dropout_p, is_causal, scale=scale
    )


_ATTENTION_OPS = {"cpu": _cpu_attention, "cuda": _cuda_attention}


def _bind_sdpa(
    query: torch.Tensor,
    key: torch.Tensor,
    value: torch.Tensor,
    attn_mask: Optional[torch.Tensor] = None,
    dropout_p: float = 0.0,
    is_causal: bool = False,
    *,
    scale: Optional[float] = None,
    enable_gqa: bool = False,
) -> Tuple[Any, ...]:
    """The arguments of a scaled dot-product attention call, bound as the function binds them."""
    return query, key, value, attn_mask, dropout_p, is_causal, scale, enable_gqa


class _RingAttentionMode(TorchFunctionMode):
    """Runs every scaled dot-product attention as attention over the whole ring's keys and values."""

    def __init__(self, group: Any) -> None:
        super().__init__()
        self._group = group

    def __torch_function__(self, func: Callable, types: Any, args: tuple = (), kwargs: Any = None):
        kwargs = kwargs or {}
        if func not in _SDPA:
            return func(*args, **kwargs)
        query, key, value, attn_mask, dropout_p, is_causal, scale, enable_gqa = _bind_sdpa(
            *args, **kwargs
        )
        op = _ATTENTION_OPS.get(query.device.type)
        plain = (
            _templated_ring_attention is not None
            and op is not None
            and attn_mask is None
            and not is_causal
            and dropout_p == 0.0
            and query.dim() == 4
            and query.shape[1] == key.shape[1]
        )
        if plain:
            # The ring of the tensor library itself: the key and value pieces travel from process
            # to process and the partial outputs are merged by their log-sum-exp, under the
            # process-wide context-parallel options (rotation method, float32 merging).
            return _templated_ring_attention(
                self._group, _SEQ_DIM, op, query, key, value, is_causal=False, scale=scale
            )[0]
        if is_causal:
            raise NotImplementedError("Ring attention over sequence pieces does not support causal masks.")
        # Everything the ring cannot take (masks, dropout, grouped heads): the whole sequence's keys
        # and values, gathered, attended by the local queries; the same result.
        full_key = _gather_tokens(key, self._group)
        full_value = _gather_tokens(value, self._group)
        return func(
            query,
            full_key,
            full_value,
            attn_mask=attn_mask,
            dropout_p=dropout_p,
            is_causal=False,
            scale=scale,
            enable_gqa=enable_gqa,
        )


def _gather_tokens(tensor: torch.Tensor, group: Any) -> torch.Tensor:
    gathered = funcol.all_gather_tensor(tensor.contiguous(), gather_dim=tensor.dim() - 2, group=group)
    if isinstance(gathered, funcol.AsyncCollectiveTensor):
        gathered = gathered.wait()
    return gathered


class RingDistributedContext:
    """While entered, the scaled dot-product attention runs as ring attention over `mesh`.

    Each process passes its own piece of the token sequence as queries, keys and values and gets
    the attention output of its own queries over the keys and values of all processes of the
    mesh's "ring_dim" group. Everything else runs unchanged. Leaving the block restores plain
    attention, also when the block raises. `krell_config` is the whole configuration; the ring's
    options are the process-wide ones of the tensor library's context-parallel attention.
    A context is entered once; a new one is made for every forward.
    """

    def __init__(self, mesh: Any, krell_config: Any) -> None:
        self.mesh = mesh
        self.krell_config = krell_config
        self._mode: Optional[_RingAttentionMode] = None

    def __enter__(self) -> "RingDistributedContext":
        if self._mode is not None:
            raise RuntimeError("A RingDistributedContext is entered once.")
        group = self.mesh.get_group(RING_DIM)
        if not isinstance(group, dist.ProcessGroup):
            raise TypeError(f"The mesh's {RING_DIM!r} group is not a process group: {group!r}")
        self._mode = _RingAttentionMode(group)
        self._mode.__enter__()
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        mode, self._mode = self._mode, None
        if mode is not None:
            mode.__exit__(exc_type, exc, tb)
        return False
