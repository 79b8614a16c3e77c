"""How an algorithm's result is saved: the behaviours an algorithm declares in `save_fn`."""

from enum import Enum


class SAVE_FUNCTIONS(Enum):  # noqa: N801 - the base library's name for it
    """Save behaviours.

    `reapply`: the model is saved without the algorithm and the algorithm is applied again on
    loading (for changes that live in call wrappers, not in weights). `save_before_apply`: the
    model is saved as it was before the algorithm and the algorithm reapplied on loading (for
    layer swaps whose weights the ordinary formats cannot hold).
    """

    reapply = "reapply"
    save_before_apply = "save_before_apply"
