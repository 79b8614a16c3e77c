"""Recovery of a perturbed tiny causal LM: LoRA and in-place adapters for a fixed small budget.

A tiny Llama is first trained on a repetitive corpus (the "original"), then its linear weights
are rounded to a coarse grid, as a low-bit quantizer would (the "perturbed" model). Each
recovery freezes a copy of the perturbed model, lets adapters make a few parameters trainable
and finetunes them with the text-to-text finetuner for the same number of epochs. The table
gives the evaluation loss on held-out sentences, the fraction of the original-to-perturbed gap
that recovery closed, the trainable parameters and the finetuning time.
"""

import contextlib
import copy
import io
import os
import tempfile
import time
import types

import torch

ROUNDING_LEVELS = 1  # ternary weights per row: -s, 0, +s
EPOCHS = 6.0
LEARNING_RATE = 0.003


class _Config(dict):
    def __init__(self, items, data, tokenizer, cache_dir):
        super().__init__(items)
        self.data, self.tokenizer, self.cache_dir = data, tokenizer, cache_dir

    def train_dataloader(self, **kwargs):
        return types.SimpleNamespace(dataset=self.data)


def _view(algorithm, data, tokenizer, cache_dir):
    from ostrel.config.krell_config import KrellConfigPrefixWrapper

    items = dict(batch_size=8, gradient_accumulation_steps=1, num_epochs=EPOCHS,
                 learning_rate=LEARNING_RATE, dataset_text_field="text", report_to="none",
                 optimizer="AdamW", lora_r=8, lora_alpha_r_ratio=2.0, lora_target_modules="all-linear",
                 lora_dropout=0.0)
    prefix = f"{algorithm}_"
    config = _Config({prefix + k: v for k, v in items.items()}, data, tokenizer, cache_dir)
    return KrellConfigPrefixWrapper(config, prefix)


def eval_loss(model, tokenizer, sentences):
    model.eval()
    with torch.no_grad():
        batch = tokenizer(sentences, return_tensors="pt", padding=True)
        labels = batch["input_ids"].masked_fill(batch["attention_mask"] == 0, -100)
        return model(**batch, labels=labels).loss.item()


def pretrain(model, tokenizer, sentences, steps=600):
    """Plain full training: the model the compression starts from."""
    model.train()
    optimizer = torch.optim.AdamW(model.parameters(), lr=3e-3)
    generator = torch.Generator().manual_seed(0)
    for _ in range(steps):
        index = torch.randint(len(sentences), (16,), generator=generator).tolist()
        batch = tokenizer([sentences[i] for i in index], return_tensors="pt", padding=True)
        labels = batch["input_ids"].masked_fill(batch["attention_mask"] == 0, -100)
        loss = model(**batch, labels=labels).loss
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
    model.eval()


def perturb(model):
    """Rounds every linear weight of the blocks to a symmetric grid of a few steps per output row."""
    with torch.no_grad():
        for name, module in model.named_modules():
            if isinstance(module, torch.nn.Linear) and name.startswith("model.layers"):
                weight = module.weight
                step = weight.abs().amax(dim=1, keepdim=True) / ROUNDING_LEVELS
                weight.copy_(torch.round(weight / step) * step)


def recover(perturbed, adapters, algorithm, data, tokenizer, cache_dir):
    from ostrel_kiv.algorithms.recovery.adapters.lora import LoraAdapter
    from ostrel_kiv.algorithms.recovery.finetuners.text_to_text_finetuner import TextToTextFinetuner
    from ostrel.config.krell_config import KrellConfigPrefixWrapper

    model = copy.deepcopy(perturbed)
    for param in model.parameters():
        param.requires_grad = False
    view = _view(algorithm, data, tokenizer, cache_dir)
    trainable = 0
    for adapter in adapters:
        adapter_view = KrellConfigPrefixWrapper(view, f"{adapter.adapter_prefix}_")
        model, activated, _ = adapter.activate(model, adapter_view, seed=0)
        trainable += activated
    start = time.perf_counter()
    # the trainer's progress bars and notices are not part of the table
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        model = TextToTextFinetuner.finetune(model, view, 0, algorithm)
    seconds = time.perf_counter() - start
    if adapters and adapters[-1] is LoraAdapter:
        model = model.base_model.model
    return model, trainable, seconds


def main():
    torch.set_num_threads(1)
    # whatever the datasets library and the trainer write goes to a scratch folder, removed after
    with tempfile.TemporaryDirectory(prefix="ostrel_bench_recovery_") as scratch:
        import datasets.config

        datasets.config.HF_DATASETS_CACHE = os.path.join(scratch, "datasets")
        _run(os.path.join(scratch, "run_"))


def _run(cache_dir):
    from datasets import Dataset
    from fixtures.tiny_lm import build_tiny_lm, corpus

    from ostrel_kiv.algorithms.recovery.adapters.bias import BiasAdapter
    from ostrel_kiv.algorithms.recovery.adapters.head import HeadAdapter
    from ostrel_kiv.algorithms.recovery.adapters.lora import LoraAdapter
    from ostrel_kiv.algorithms.recovery.adapters.norm import NormAdapter

    model, tokenizer = build_tiny_lm(seed=0, hidden_size=64)
    train_sentences, held_out = corpus(256, seed=1), corpus(64, seed=2)
    pretrain(model, tokenizer, train_sentences)
    original = eval_loss(model, tokenizer, held_out)
    perturb(model)
    perturbed = eval_loss(model, tokenizer, held_out)
    data = Dataset.from_dict({"text": train_sentences[:96]})

    rows = [("original", original, None, None, None), ("perturbed", perturbed, 0.0, 0, 0.0)]
    for label, adapters, algorithm in [
        ("LoRA (all linear, r 8)", [LoraAdapter], "text_to_text_lora"),
        ("norm + bias + head", [NormAdapter, BiasAdapter, HeadAdapter], "text_to_text_inplace_perp"),
        ("norm + bias + head + LoRA", [NormAdapter, BiasAdapter, HeadAdapter, LoraAdapter],
         "text_to_text_perp"),
    ]:
        recovered, trainable, seconds = recover(model, adapters, algorithm, data, tokenizer, cache_dir)
        loss = eval_loss(recovered, tokenizer, held_out)
        rows.append((label, loss, (perturbed - loss) / (perturbed - original), trainable, seconds))

    total = sum(p.numel() for p in model.parameters())
    print(f"tiny Llama, {total} parameters; {len(data)} training sentences, {EPOCHS:g} epochs, "
          f"learning rate {LEARNING_RATE:g}; evaluation loss on {len(held_out)} held-out sentences")
    print(f"{'model':<28}{'eval loss':>10}{'gap closed':>12}{'trainable':>11}{'seconds':>9}")
    for label, loss, closed, trainable, seconds in rows:
        closed_text = "" if closed is None else f"{closed:.0%}"
        trainable_text = "" if trainable is None else str(trainable)
        seconds_text = "" if seconds is None else f"{seconds:.1f}"
        print(f"{label:<28}{loss:>10.3f}{closed_text:>12}{trainable_text:>11}{seconds_text:>9}")


if __name__ == "__main__":
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    main()
