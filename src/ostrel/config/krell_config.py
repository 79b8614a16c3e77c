"""The configuration of algorithms applied by `krell`, and the per-algorithm view of it."""

import os
import tempfile
import uuid
from collections.abc import Mapping
from importlib import import_module
from typing import Any, Dict, Iterator, Optional, Tuple

from ConfigSpace import Constant

from ostrel.config.krell_space import ALGORITHM_GROUPS

# Module and name of the algorithm table: group name -> algorithm name -> algorithm instance.
# Read at every use, so that the table (and a test's replacement of it) is the current one.
_ALGORITHM_TABLE = ("ostrel_kiv.algorithms", "OSTREL_KIV_ALGORITHMS")


def _algorithm_table() -> Dict[str, Dict[str, Any]]:
    module, name = _ALGORITHM_TABLE
    return getattr(import_module(module), name)


def _is_legal(hyperparameter: Any, value: Any) -> bool:
    """Whether `value` is one of the values the hyperparameter can take.

    ConfigSpace compares by equality, so it would take True for 1 and 2.0 for 2. A value of a
    hyperparameter with listed values must equal one of them and have its exact type; a value of
    a numeric range must be a number, not a bool.
    """
    if isinstance(hyperparameter, Constant):
        choices = (hyperparameter.value,)
    else:
        choices = getattr(hyperparameter, "choices", None) or getattr(hyperparameter, "sequence", None)
    if choices is not None:
        return any(type(choice) is type(value) and choice == value for choice in choices)
    if isinstance(value, bool):
        return False
    try:
        return bool(hyperparameter.legal_value(value))
    except (TypeError, ValueError):
        return False


class KrellConfig(Mapping):
    """Which algorithm each group applies, and the hyperparameters of those algorithms.

    A group key ("cacher", "quantizer", ...) holds an algorithm name or None. Choosing an
    algorithm for a group stores that algorithm's hyperparameter defaults under
    "<algorithm_name>_<hyperparameter>"; each can then be set to another legal value. Beside the
    mapping, the configuration carries what the algorithms need to run: the device, the batch
    size, a cache directory, and the data, tokenizer and processor of the task.
    """

    def __init__(
        self,
        device: Any = "cpu",
        batch_size: int = 1,
        cache_dir: Optional[str] = None,
    ) -> None:
        self._values: Dict[str, Any] = {group: None for group in ALGORITHM_GROUPS}
        self.device = device
        self.batch_size = batch_size
        # A fresh path per configuration, created by whoever writes into it.
        self.cache_dir = cache_dir if cache_dir is not None else os.path.join(
            tempfile.gettempdir(), f"ostrel_{uuid.uuid4().hex}"
        )
        self.is_locked = False
        self._batch_size_locked = False
        self.data: Any = None
        self.tokenizer: Any = None
        self.processor: Any = None

    # Mapping interface

    def __getitem__(self, key: str) -> Any:
        try:
            return self._values[key]
        except (KeyError, TypeError):
            raise KeyError(key) from None

    def __iter__(self) -> Iterator[str]:
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    def __setitem__(self, key: str, value: Any) -> None:
        if self.is_locked:
            raise ValueError(f"The configuration is locked; {key!r} cannot be set.")
        if key in ALGORITHM_GROUPS:
            self._set_algorithm(key, value)
        else:
            self._set_hyperparameter(key, value)

    def __repr__(self) -> str:
        items = ", ".join(f"{k!r}: {v!r}" for k, v in self._values.items() if v is not None)
        return f"KrellConfig({{{items}}})"

    # Run settings

    def lock_batch_size(self) -> None:
        """Fix the batch size: an algorithm that depends on it (a compiled model) calls this."""
        self._batch_size_locked = True

    def is_batch_size_locked(self) -> bool:
        """Whether an earlier algorithm has fixed the batch size."""
        return self._batch_size_locked

    def train_dataloader(self, **kwargs: Any) -> Any:
        """The training loader of the configuration's data, at the configuration's batch size."""
        if self.data is None:
            raise ValueError("The configuration has no data; add it with `add_data` first.")
        kwargs.setdefault("batch_size", self.batch_size)
        return self.data.train_dataloader(**kwargs)

    # Setting groups and hyperparameters

    def _set_algorithm(self, group: str, name: Any) -> None:
        if name is not None:
            algorithms = _algorithm_table().get(group, {})
            if name not in algorithms:
                raise ValueError(
                    f"Unknown algorithm {name!r} for group {group!r}; "
                    f"known algorithms: {list(algorithms)}."
                )
            defaults = {
                f"{name}_{hp.name}": hp.default_value
                for hp in algorithms[name].get_hyperparameters()
            }
        self._drop_hyperparameters(self._values[group])
        self._values[group] = name
        if name is not None:
            self._values.update(defaults)

    def _drop_hyperparameters(self, algorithm_name: Optional[str]) -> None:
        if algorithm_name is None:
            return
        prefix = f"{algorithm_name}_"
        for key in [k for k in self._values if k not in ALGORITHM_GROUPS and k.startswith(prefix)]:
            del self._values[key]

    def _find_hyperparameter(self, key: str) -> Tuple[str, str, Any]:
        """The group, algorithm name and hyperparameter object that `key` names."""
        if isinstance(key, str):
            for group, algorithms in _algorithm_table().items():
                for name, algorithm in algorithms.items():
                    if not key.startswith(f"{name}_"):
                        continue
                    for hp in algorithm.get_hyperparameters():
                        if key == f"{name}_{hp.name}":
                            return group, name, hp
        raise ValueError(f"Unknown configuration key {key!r}.")

    def _set_hyperparameter(self, key: str, value: Any) -> None:
        group, name, hp = self._find_hyperparameter(key)
        if self._values.get(group) != name:
            raise ValueError(
                f"{key!r} is a hyperparameter of the {group} {name!r}, which is not selected; "
                f"select it first with config[{group!r}] = {name!r}."
            )
        if not _is_legal(hp, value):
            raise ValueError(f"{value!r} is not a legal value of {key!r} ({hp}).")
        self._values[key] = value


class KrellConfigPrefixWrapper:
    """The view of a configuration that one algorithm (or one adapter of it) receives.

    Item access takes bare hyperparameter names: `view[name]` is `base_config[prefix + name]`.
    `krell` gives an algorithm the prefix "<algorithm_name>_"; a view can itself be the base of a
    narrower view (a recoverer gives its LoRA adapter the prefix "lora_" on its own view, so the
    adapter's "r" reaches the recoverer's "lora_r"). The run settings of the whole configuration
    are passed through as attributes, and `_base_config` is always the whole configuration.
    """

    def __init__(self, base_config: Any, prefix: str) -> None:
        self._view_base = base_config
        self._prefix = prefix

    @property
    def _base_config(self) -> Any:
        base = self._view_base
        while isinstance(base, KrellConfigPrefixWrapper):
            base = base._view_base
        return base

    def __getitem__(self, name: str) -> Any:
        key = f"{self._prefix}{name}"
        try:
            return self._view_base[key]
        except KeyError:
            # The cache directory is a setting of the whole configuration, read like an item.
            if name == "cache_dir":
                return self._base_config.cache_dir
            if isinstance(self._view_base, KrellConfigPrefixWrapper):
                raise  # names the whole key, as the outermost view made it
            raise KeyError(key) from None

    def __contains__(self, name: str) -> bool:
        return f"{self._prefix}{name}" in self._view_base

    def __repr__(self) -> str:
        return f"KrellConfigPrefixWrapper({self._view_base!r}, prefix={self._prefix!r})"

    def __getattr__(self, name: str) -> Any:
        # Run settings (device, batch_size, cache_dir, data, tokenizer, processor, ...) and the
        # configuration's methods (is_batch_size_locked, train_dataloader, ...) come from the
        # whole configuration.
        if name.startswith("__") or name in ("_view_base", "_prefix"):
            raise AttributeError(name)
        return getattr(self._base_config, name)
