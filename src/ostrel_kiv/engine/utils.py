"""Engine utilities of the package."""

from typing import Any, Tuple

# The pipeline attributes that hold a denoiser, in the order they are looked for.
_DENOISER_ATTRIBUTES = ("unet", "transformer")


class ModelContext:
    """Hands out a pipeline's denoiser (its working model) and puts it back.

    Entering yields `(pipeline, working_model, denoiser_type)`: the pipeline, its denoiser
    module and the name of the attribute that holds it ("unet" or "transformer"). Code inside
    the context may change the working model in place or replace it: whatever it sets as the
    pipeline's `working_model` attribute becomes the pipeline's denoiser when the context is
    left (also when it is left by an exception, which then propagates), and the `working_model`
    attribute is removed.
    """

    def __init__(self, pipeline: Any) -> None:
        self.pipeline = pipeline
        self.denoiser_type = next(
            (name for name in _DENOISER_ATTRIBUTES if getattr(pipeline, name, None) is not None),
            None,
        )
        if self.denoiser_type is None:
            raise ValueError(
                f"{type(pipeline).__name__} has no denoiser: expected a `unet` or a "
                "`transformer` component."
            )

    def __enter__(self) -> Tuple[Any, Any, str]:
        working_model = getattr(self.pipeline, self.denoiser_type)
        return self.pipeline, working_model, self.denoiser_type

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> bool:
        pipeline_dict = getattr(self.pipeline, "__dict__", {})
        if "working_model" in pipeline_dict:
            setattr(self.pipeline, self.denoiser_type, pipeline_dict["working_model"])
            delattr(self.pipeline, "working_model")
        return False
