"""The configuration of algorithms applied by `krell`, and the per-algorithm view of it."""

import copy
import json
import os
import shutil
import tempfile
import uuid
import weakref
from collections.abc import Mapping
from importlib import import_module
from typing import Any, Dict, Iterator, Optional, Tuple

from ConfigSpace import (
    CategoricalHyperparameter,
    Configuration,
    ConfigurationSpace,
    Constant,
    EqualsCondition,
    ForbiddenAndConjunction,
    ForbiddenEqualsClause,
)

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


def _compatible(first: Any, second: Any) -> bool:
    """Whether two algorithms of different groups may be chosen together.

    Either declaration is enough: an algorithm lists, per other group, the algorithms it is known
    to work with, and the older of two algorithms usually does not know the newer one.
    """
    listed = getattr(first, "compatible_algorithms", None) or {}
    other = getattr(second, "compatible_algorithms", None) or {}
    return second.algorithm_name in listed.get(second.algorithm_group, ()) or (
        first.algorithm_name in other.get(first.algorithm_group, ())
    )


def _build_space(table: Dict[str, Dict[str, Any]]) -> Tuple[ConfigurationSpace, Dict[str, Tuple[str, str]]]:
    """The configuration space of an algorithm table, and the owner (group, algorithm) of each
    hyperparameter name.

    Every group is a categorical hyperparameter whose choices are None and its algorithms. An
    algorithm's hyperparameters are named "<algorithm>_<name>" and are active only while their
    algorithm is the group's choice. Two algorithms of different groups that are not declared
    compatible form a forbidden pair.
    """
    space = ConfigurationSpace()
    owners: Dict[str, Tuple[str, str]] = {}
    groups: Dict[str, Any] = {}
    for group in ALGORITHM_GROUPS:
        names = list(table.get(group, {}))
        groups[group] = CategoricalHyperparameter(group, choices=[None, *names], default_value=None)
    space.add(list(groups.values()))
    hyperparameters, conditions = [], []
    for group in ALGORITHM_GROUPS:
        for name, algorithm in table.get(group, {}).items():
            for hyperparameter in algorithm.get_hyperparameters():
                # A copy under the configuration's name; the algorithm keeps its own object.
                renamed = copy.deepcopy(hyperparameter)
                renamed.name = f"{name}_{hyperparameter.name}"
                owners[renamed.name] = (group, name)
                hyperparameters.append(renamed)
                conditions.append(EqualsCondition(renamed, groups[group], name))
    space.add(hyperparameters)
    space.add(conditions)
    forbidden = []
    chosen = [(g, n, a) for g in ALGORITHM_GROUPS for n, a in table.get(g, {}).items()]
    for i, (group, name, algorithm) in enumerate(chosen):
        for other_group, other_name, other in chosen[i + 1 :]:
            if other_group != group and not _compatible(algorithm, other):
                forbidden.append(
                    ForbiddenAndConjunction(
                        ForbiddenEqualsClause(groups[group], name),
                        ForbiddenEqualsClause(groups[other_group], other_name),
                    )
                )
    space.add(forbidden)
    return space, owners


def _remove_cache_dir(path: str, pid: int) -> None:
    # Only in the process that chose the path: a forked child that exits must not remove the
    # directory its parent still uses.
    if os.getpid() == pid:
        shutil.rmtree(path, ignore_errors=True)


def _cache_dir_key(path: Any) -> Any:
    """The key of a cache directory in `_TEMPORARY_CACHE_DIRS`, or None for a value that is no
    path (so that "/tmp/ostrel_x" and "/tmp/ostrel_x/" name the same directory)."""
    try:
        return os.path.abspath(os.fspath(path))
    except (TypeError, ValueError):
        return None


class _OwnedCacheDir:
    """A temporary cache directory that this process chose for a configuration, removed with all
    its content once no configuration holds this object any more (or when the interpreter exits).

    A deep copy of the configuration holds the same object, and so does a configuration whose
    cache directory is set to this path (found through `_TEMPORARY_CACHE_DIRS`): the directory
    stays while any of them is alive. A pickle only names the path; the configuration loaded from
    it, in this process or another one, takes a fresh directory of its own (see
    `KrellConfig.__setstate__`), so it neither loses its files when the original is released nor
    leaves a directory that nothing removes.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        weakref.finalize(self, _remove_cache_dir, path, os.getpid())
        _TEMPORARY_CACHE_DIRS[_cache_dir_key(path)] = self

    def __deepcopy__(self, memo: Dict[int, Any]) -> "_OwnedCacheDir":
        return self

    def __reduce__(self) -> Tuple[Any, Tuple[str]]:
        return str, (self.path,)


# The temporary cache directories of this process that a configuration still holds, by
# `_cache_dir_key`; an entry goes when its directory is removed.
_TEMPORARY_CACHE_DIRS: "weakref.WeakValueDictionary[Any, _OwnedCacheDir]" = weakref.WeakValueDictionary()


def _jsonable(value: Any) -> Any:
    """A JSON value for a configuration value (ConfigSpace may hand back NumPy scalars)."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    item = getattr(value, "item", None)
    if callable(item):
        return item()
    return str(value)


class KrellConfig(Mapping):
    """Which algorithm each group applies, and the hyperparameters of those algorithms.

    The choices live in a ConfigSpace `Configuration` (`_configuration`) of a space built from
    the algorithm table when the configuration is made. A group key ("cacher", "quantizer", ...)
    holds an algorithm name or None. Choosing an algorithm for a group activates its
    hyperparameters under "<algorithm_name>_<hyperparameter>" at their defaults; each can then be
    set to another legal value. A combination of algorithms that are not declared compatible is
    refused with ConfigSpace's `ForbiddenValueError` (a `ValueError`).

    Beside the choices, the configuration carries what the algorithms need to run: the device,
    the batch size, a cache directory, and the data, tokenizer and processor of the task. Without
    a `cache_dir` argument the configuration picks a fresh path in the temporary folder (and
    another at each `reset_cache_dir`); those directories are removed with their content when the
    configuration is released. A configuration given such a directory of another configuration
    (as `cache_dir` argument or attribute) keeps it until it is released too; one loaded from a
    pickle picks a fresh path instead of its original's. A directory the user gives is left alone.
    """

    def __init__(
        self,
        device: Any = None,
        batch_size: int = 1,
        cache_dir: Optional[str] = None,
    ) -> None:
        self._space, self._owners = _build_space(_algorithm_table())
        self._configuration = Configuration(self._space, values={g: None for g in ALGORITHM_GROUPS})
        if device is None:
            import torch

            device = "cuda" if torch.cuda.is_available() else "cpu"
        self.device = device
        self.batch_size = batch_size
        # The temporary cache directories this configuration chose itself (see `_OwnedCacheDir`);
        # a directory the user names is never removed.
        self._owned_cache_dirs: list = []
        # A fresh path per configuration; `krell` creates it.
        self.cache_dir = cache_dir if cache_dir is not None else self._fresh_cache_dir()
        self.is_locked = False
        self._batch_size_locked = False
        # Set on a configuration that a search hands back, so that saving it also saves the model
        # it was applied to as its algorithms require.
        self._prepare_saving = False
        self.data: Any = None
        self.tokenizer: Any = None
        self.processor: Any = None

    # Mapping interface: the groups and the active hyperparameters

    def __getitem__(self, key: str) -> Any:
        try:
            return self._configuration[key]
        except (KeyError, TypeError):
            raise KeyError(key) from None

    def __iter__(self) -> Iterator[str]:
        return iter(list(self._configuration))

    def __len__(self) -> int:
        # a Configuration's own length counts its inactive hyperparameters too
        return len(list(self._configuration))

    def __contains__(self, key: object) -> bool:
        try:
            return key in dict(self._configuration)
        except TypeError:
            return False

    def __setitem__(self, key: str, value: Any) -> None:
        self._check_unlocked(key)
        values = dict(self._configuration)
        self._set(values, key, value)
        self._configuration = Configuration(self._space, values=values)

    def __setattr__(self, name: str, value: Any) -> None:
        if name == "cache_dir":
            self._hold_cache_dir(value)
        super().__setattr__(name, value)

    def __setstate__(self, state: Dict[str, Any]) -> None:
        # A copy (copy.copy, copy.deepcopy) comes with the same `_OwnedCacheDir` objects, and so
        # shares its original's directories. A pickle names them as plain paths: the directory
        # of the original is not the loaded configuration's to use (the original removes it when
        # it is released, or is in another process), so the loaded one takes a fresh one.
        vars(self).update(state)
        held = state.get("_owned_cache_dirs") or []
        named = {_cache_dir_key(p) for p in held if not isinstance(p, _OwnedCacheDir)}
        if named:
            self._owned_cache_dirs = [o for o in held if isinstance(o, _OwnedCacheDir)]
            if _cache_dir_key(state.get("cache_dir")) in named:
                self.cache_dir = self._fresh_cache_dir()
                return
        if "cache_dir" in state:
            self._hold_cache_dir(state["cache_dir"])

    def __repr__(self) -> str:
        items = ", ".join(f"{k!r}: {v!r}" for k, v in self.items() if v is not None)
        return f"KrellConfig({{{items}}})"

    # Whole-configuration operations

    def flush_configuration(self) -> None:
        """Drop every algorithm and hyperparameter choice; data, tokenizer and processor stay."""
        self._check_unlocked("the configuration")
        self._configuration = Configuration(self._space, values={g: None for g in ALGORITHM_GROUPS})

    def load_dict(self, d: Dict[str, Any]) -> None:
        """Make the configuration exactly what `d` says.

        `d` maps group names to algorithm names (or None) and "<algorithm>_<name>" keys to
        hyperparameter values. Groups it does not name choose nothing: earlier choices are
        replaced, not merged. All of `d` is taken or none of it: a key, value or combination it
        cannot take raises `ValueError` and leaves the configuration as it was.
        """
        if not isinstance(d, Mapping):
            raise TypeError(f"load_dict expects a dict, got {type(d).__name__}.")
        self._check_unlocked("the configuration")
        values: Dict[str, Any] = {g: None for g in ALGORITHM_GROUPS}
        # Groups first, so that a hyperparameter may come before its algorithm in `d`.
        for key in [k for k in d if k in ALGORITHM_GROUPS]:
            self._set(values, key, d[key])
        for key in [k for k in d if k not in ALGORITHM_GROUPS]:
            self._set(values, key, d[key])
        self._configuration = Configuration(self._space, values=values)

    def reset_cache_dir(self) -> None:
        """Give the configuration a fresh cache directory (created by the next `krell`).

        The earlier one stays until the configuration is released: a search removes each trial's
        directory itself, and keeps that of a failed trial.
        """
        self.cache_dir = self._fresh_cache_dir()

    def save_to_json(self, directory: str) -> None:
        """Write the choices and run settings to "krell_config.json" in an existing directory.

        The file is written beside its final name and then put in its place in one step, so that
        a failed or interrupted write (a full disk, a kill) leaves the earlier file whole: a
        search rewrites the files of its best configurations whenever they change.
        """
        content = {
            "configuration": {k: _jsonable(v) for k, v in self.items()},
            "device": str(self.device),
            "batch_size": self.batch_size,
            "prepare_saving": bool(self._prepare_saving),
        }
        path = os.path.join(directory, "krell_config.json")
        temporary = os.path.join(directory, f".krell_config.json.{uuid.uuid4().hex}.tmp")
        try:
            with open(temporary, "x") as file:
                json.dump(content, file, indent=2)
                file.flush()
                os.fsync(file.fileno())
            os.replace(temporary, path)
        except BaseException:
            try:
                os.remove(temporary)
            except OSError:
                pass  # not created, or gone already: the original failure is the one to report
            raise

    # What the task gives the algorithms

    def add_tokenizer(self, tokenizer: Any) -> None:
        """Keep the tokenizer that algorithms needing one (text finetuning, ...) use."""
        self.tokenizer = tokenizer

    def add_processor(self, processor: Any) -> None:
        """Keep the processor that algorithms needing one use."""
        self.processor = processor

    def add_data(self, *args: Any, **kwargs: Any) -> None:
        """Keep the data that algorithms needing a dataset train or calibrate on.

        One data module (anything with `train_dataloader`) is kept as it is; otherwise the
        arguments build an `OstrelDataModule` (its datasets, collate function and loader
        arguments).
        """
        if len(args) == 1 and not kwargs and hasattr(args[0], "train_dataloader"):
            self.data = args[0]
            return
        from ostrel.data.ostrel_datamodule import OstrelDataModule

        self.data = OstrelDataModule(*args, **kwargs)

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

    def _hold_cache_dir(self, path: Any) -> None:
        """Keep the directory at `path` while this configuration lives, if it is a temporary
        directory that this process chose for a configuration (a directory the user chose is
        never removed, so there is nothing to keep)."""
        owned = _TEMPORARY_CACHE_DIRS.get(_cache_dir_key(path))
        if owned is None:
            return
        held = vars(self).setdefault("_owned_cache_dirs", [])
        if not any(o is owned for o in held):
            held.append(owned)

    def _fresh_cache_dir(self) -> str:
        """A new path in the temporary folder, removed when the configuration is released."""
        owned = _OwnedCacheDir(os.path.join(tempfile.gettempdir(), f"ostrel_{uuid.uuid4().hex}"))
        # setdefault: a configuration pickled before it kept this list has none
        vars(self).setdefault("_owned_cache_dirs", []).append(owned)
        return owned.path

    def _check_unlocked(self, what: str) -> None:
        if self.is_locked:
            raise ValueError(f"The configuration is locked; {what!r} cannot be set.")

    def _set(self, values: Dict[str, Any], key: str, value: Any) -> None:
        """Set one group or hyperparameter in `values`, the plain form of a configuration."""
        if isinstance(key, str) and key in ALGORITHM_GROUPS:
            self._set_algorithm(values, key, value)
        else:
            self._set_hyperparameter(values, key, value)

    def _set_algorithm(self, values: Dict[str, Any], group: str, name: Any) -> None:
        if name is not None and not (
            isinstance(name, str) and name in self._space[group].choices
        ):
            known = [c for c in self._space[group].choices if c is not None]
            raise ValueError(
                f"Unknown algorithm {name!r} for group {group!r}; known algorithms: {known}."
            )
        for key in [k for k, owner in self._owners.items() if owner[0] == group]:
            values.pop(key, None)
        values[group] = name
        if name is not None:
            for key, owner in self._owners.items():
                if owner == (group, name):
                    values[key] = self._space[key].default_value

    def _set_hyperparameter(self, values: Dict[str, Any], key: str, value: Any) -> None:
        owner = self._owners.get(key) if isinstance(key, str) else None
        if owner is None:
            raise ValueError(f"Unknown configuration key {key!r}.")
        group, name = owner
        if values.get(group) != name:
            raise ValueError(
                f"{key!r} is a hyperparameter of the {group} {name!r}, which is not selected; "
                f"select it first with config[{group!r}] = {name!r}."
            )
        hyperparameter = self._space[key]
        if not _is_legal(hyperparameter, value):
            raise ValueError(f"{value!r} is not a legal value of {key!r} ({hyperparameter}).")
        values[key] = value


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
