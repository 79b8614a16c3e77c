"""The cache helper of diffusers pipelines."""

from typing import Any, Tuple, Union

from diffusers.utils import BaseOutput
from torch import Tensor

from ostrel_kiv.algorithms.caching.helper.cache_helper import CacheHelper


class DiffusersHelper(CacheHelper):
    """Caches the backbone (UNet or transformer) of a diffusers pipeline.

    The backbone's `forward` is hooked, so module hooks and the pipeline's own call path stay as
    they are. A run's step count is the length of the pipeline scheduler's `timesteps`, which the
    pipeline sets afresh at the start of every run: a new `timesteps` object therefore also marks
    a new run when the previous one was interrupted part-way.
    """

    def __init__(self, schedule: Any, cache: Any, pipe: Any, backbone: Any) -> None:
        super().__init__(schedule, cache, backbone, "forward")
        self.pipe = pipe
        self._run_timesteps = None
        self._output_form = None

    def _get_num_steps(self, *args: Any, **kwargs: Any) -> int:
        timesteps = self.pipe.scheduler.timesteps
        num_steps = len(timesteps)
        if timesteps is not self._run_timesteps:
            self._run_timesteps = timesteps
            if self.previous_latent is not None:
                self._reset(num_steps)
        return num_steps

    def _unpack_noise_pred(self, noise_pred: Union[Tensor, Tuple[Tensor, ...], Any]) -> Tensor:
        if isinstance(noise_pred, tuple) and noise_pred:
            form, noise_pred = tuple, noise_pred[0]
        elif isinstance(noise_pred, BaseOutput) and len(noise_pred):
            # a diffusers output object: an ordered mapping whose first field is the sample
            form = (type(noise_pred), next(iter(noise_pred.keys())))
            noise_pred = noise_pred[0]
        else:
            form = None
        # the base refuses anything but a tensor with its own message
        noise_pred = super()._unpack_noise_pred(noise_pred)
        self._output_form = form
        return noise_pred

    def _pack_noise_pred(self, noise_pred: Tensor) -> Union[Tensor, Tuple[Tensor, ...], Any]:
        form = self._output_form
        if form is None:
            return noise_pred
        if form is tuple:
            return (noise_pred,)
        output_class, field = form
        return output_class(**{field: noise_pred})
