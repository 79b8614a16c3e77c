"""`OstrelModel`: a model together with the configuration that was (or is to be) applied to it."""

from typing import Any

_OWN = ("model", "krell_config")


class OstrelModel:
    """A thin wrapper of a model and its `KrellConfig`.

    Attribute reads and writes other than `model` and `krell_config` go to the model. Calling the
    wrapper calls the model through its own `__call__` attribute, so a call wrapper installed on
    a pipeline instance runs exactly as when the model itself is called.
    """

    def __init__(self, model: Any, krell_config: Any = None) -> None:
        object.__setattr__(self, "model", model)
        object.__setattr__(self, "krell_config", krell_config)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.model.__call__(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        # Reached only for names the wrapper itself lacks. Special names stay the wrapper's own
        # (copying, pickling and the like must not see the model's).
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        model = self.__dict__.get("model")
        if model is None:
            raise AttributeError(f"{type(self).__name__} holds no model; it has no attribute {name!r}.")
        return getattr(model, name)

    def __setattr__(self, name: str, value: Any) -> None:
        if name in _OWN or name in self.__dict__:
            object.__setattr__(self, name, value)
        else:
            setattr(self.model, name, value)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.model!r})"

    def destroy(self) -> None:
        """Release the model: drop the reference and free what memory that makes unused."""
        from ostrel.engine.utils import safe_memory_cleanup

        object.__setattr__(self, "model", None)
        safe_memory_cleanup()
