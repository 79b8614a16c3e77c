"""Padding pruning on a Flux pipeline with T5 and CLIP text encoders: a short prompt at its pruned length against the full `max_sequence_length`.

The T5 encoder runs once per call on the padded token sequence, and the transformer attends over
the text tokens beside the image tokens, so both shrink with the padded length. The ratios are the
full length's time over the pruned length's, measured in one run with alternating rounds.
"""

import copy

import torch
from fixtures.tiny_text_encoders import build_flux_text_pipeline

from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.krell import krell
from timing import best_times

PROMPT = "a red cat"  # short enough for the tiny CLIP tokenizer (16 tokens)
STEPS = 4
ROUNDS = 7


def encoder_run(pipe, length):
    ids = pipe.tokenizer_2(
        PROMPT, padding="max_length", max_length=length, truncation=True, return_tensors="pt"
    ).input_ids

    def run():
        with torch.no_grad():
            pipe.text_encoder_2(ids)

    return run


def pipeline_run(pipe):
    def run():
        generator = torch.Generator("cpu").manual_seed(0)
        # The pruner's wrapper is the pipeline object's own `__call__`.
        pipe.__call__(
            prompt=PROMPT, num_inference_steps=STEPS, height=32, width=32,
            generator=generator, output_type="np",
        )

    return run


def main():
    torch.set_num_threads(1)
    base = build_flux_text_pipeline()
    full_length = 512
    pruned = copy.deepcopy(base)
    config = KrellConfig()
    config["pruner"] = "padding_pruning"
    config.tokenizer = pruned.tokenizer_2
    krell(pruned, config)
    tokens = len(pruned.tokenizer_2.encode(PROMPT))
    helper = pruned.padding_pruning_helper
    length = helper.min_tokens
    while tokens > length:
        length *= 2
    length = min(length, full_length)

    enc_full, enc_pruned = best_times([encoder_run(base, full_length), encoder_run(base, length)], ROUNDS)
    pipe_full, pipe_pruned = best_times([pipeline_run(base), pipeline_run(pruned)], ROUNDS)
    print(f"prompt of {tokens} tokens: padded to {length} (pruned) against {full_length} (full)")
    print(f"{'':<22}{'full':>11}{'pruned':>11}{'ratio':>8}")
    print(f"{'T5 encoder call':<22}{enc_full * 1e3:>9.2f}ms{enc_pruned * 1e3:>9.2f}ms{enc_full / enc_pruned:>8.2f}")
    print(f"{f'pipeline, {STEPS} steps':<22}{pipe_full * 1e3:>9.2f}ms{pipe_pruned * 1e3:>9.2f}ms"
          f"{pipe_full / pipe_pruned:>8.2f}")


if __name__ == "__main__":
    main()
