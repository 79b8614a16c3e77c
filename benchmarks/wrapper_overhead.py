"""What the padding pruner's and the denoise enhancer's call wrappers add to a pipeline call.

The inner pipeline call does nothing, so the difference to a direct call is the wrapper's own
cost: for the pruner the prompt scan, one tokenization per prompt (a whitespace split here) and
the length computation; for the enhancer the output check, the cache helper switches and one
refiner call per image (the refiner does nothing either).
"""

import timeit
from types import SimpleNamespace

from ostrel_kiv.algorithms.enhancers.denoise import DenoiseHelper
from ostrel_kiv.algorithms.pruning.padding_pruning import PaddingPruningHelper

NUMBER = 2000
ROUNDS = 7


class SplitTokenizer:
    def encode(self, text):
        return text.split()


class NoOpPipe:
    def __init__(self):
        self.output = SimpleNamespace(images=["image"])

    def __call__(self, prompt=None, negative_prompt=None, max_sequence_length=512, **kwargs):
        return self.output


class NoOpRefiner:
    output = SimpleNamespace(images=["refined"])

    def set_progress_bar_config(self, **kwargs):
        pass

    def __call__(self, *args, **kwargs):
        return self.output


class NoOpCacheHelper:
    enabled = True

    def disable(self):
        pass

    def enable(self):
        pass


def per_call(fn):
    return min(timeit.repeat(fn, number=NUMBER, repeat=ROUNDS)) / NUMBER


def main():
    print(f"{'wrapper':<26}{'direct':>10}{'wrapped':>11}{'overhead':>11}")
    prompt = "a photo of a red cat on the table"

    pipe = NoOpPipe()
    direct = per_call(lambda: pipe.__call__(prompt, negative_prompt="blurry", guidance_scale=3.5))
    PaddingPruningHelper(pipe, 64, SplitTokenizer()).enable()
    wrapped = per_call(lambda: pipe.__call__(prompt, negative_prompt="blurry", guidance_scale=3.5))
    print(f"{'padding pruning':<26}{direct * 1e6:>8.2f}µs{wrapped * 1e6:>9.2f}µs"
          f"{(wrapped - direct) * 1e6:>9.2f}µs")

    pipe = NoOpPipe()
    pipe.cache_helper = NoOpCacheHelper()
    direct = per_call(lambda: pipe.__call__(prompt, guidance_scale=3.5))
    DenoiseHelper(pipe, NoOpRefiner(), 0.02).enable()
    wrapped = per_call(lambda: pipe.__call__(prompt, guidance_scale=3.5))
    pipe.output.images = ["image"]  # the wrapper replaced the images of the shared output
    print(f"{'img2img denoise (1 image)':<26}{direct * 1e6:>8.2f}µs{wrapped * 1e6:>9.2f}µs"
          f"{(wrapped - direct) * 1e6:>9.2f}µs")


if __name__ == "__main__":
    main()
