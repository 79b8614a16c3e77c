"""Text-to-text finetuner: its space, its three data forms, the trainer's settings, and real
training of the tiny causal LM with LoRA and with the in-place adapters."""

import importlib.util
import inspect
import logging
import os
import types

import pytest
import torch
from ConfigSpace import Constant
from datasets import Dataset
from peft import PeftModel

from ostrel.config.krell_config import KrellConfigPrefixWrapper
from ostrel_kiv.algorithms.recovery.adapters.bias import BiasAdapter
from ostrel_kiv.algorithms.recovery.adapters.lora import LoraAdapter
from ostrel_kiv.algorithms.recovery.adapters.norm import NormAdapter
from ostrel_kiv.algorithms.recovery.finetuners import OstrelFinetuner
from ostrel_kiv.algorithms.recovery.finetuners import text_to_text_finetuner as module
from ostrel_kiv.algorithms.recovery.finetuners.text_to_text_finetuner import TextToTextFinetuner

PREFIX = "text_to_text_lora_"
INCOMPATIBLE = (
    "The dataset provided for recovery is not compatible. Accepted format include:\n"
    " - huggingface datasets with a text field,\n"
    " - huggingface datasets with an input_ids field,\n"
    " - (input, label) format for next token prediction."
)


class ConfigDouble(dict):
    """The whole configuration as the finetuner sees it: items, data, tokenizer, cache folder."""

    def __init__(self, data, tokenizer=None, cache_dir="ostrel_t2t_", **items):
        super().__init__({PREFIX + name: value for name, value in items.items()})
        self.data, self.tokenizer, self.cache_dir = data, tokenizer, cache_dir

    def train_dataloader(self, **kwargs):
        return types.SimpleNamespace(dataset=self.data)


def make_view(data, tokenizer=None, cache_dir="ostrel_t2t_", **overrides):
    items = dict(batch_size=8, gradient_accumulation_steps=1, num_epochs=1.0, learning_rate=0.0002,
                 dataset_text_field="text", report_to="none", optimizer="AdamW",
                 lora_r=8, lora_alpha_r_ratio=2.0, lora_target_modules=None, lora_dropout=0.0)
    items.update(overrides)
    return KrellConfigPrefixWrapper(ConfigDouble(data, tokenizer, cache_dir, **items), PREFIX)


def test_hyperparameters():
    assert issubclass(TextToTextFinetuner, OstrelFinetuner)
    hps = TextToTextFinetuner.get_hyperparameters()
    described = [
        (hp.name, type(hp).__name__, hp.value if isinstance(hp, Constant) else hp.default_value)
        for hp in hps
    ]
    assert described == [
        ("batch_size", "UniformIntegerHyperparameter", 1),
        ("gradient_accumulation_steps", "UniformIntegerHyperparameter", 1),
        ("num_epochs", "UniformFloatHyperparameter", 1.0),
        ("learning_rate", "UniformFloatHyperparameter", 0.0002),
        ("dataset_text_field", "Constant", "text"),
        ("report_to", "CategoricalHyperparameter", "none"),
        ("optimizer", "CategoricalHyperparameter", "AdamW8bit"),
    ]
    assert [(hp.lower, hp.upper) for hp in hps[:4]] == [(1, 4096), (1, 1024), (0.0, 4096.0), (0.0, 1.0)]
    assert hps[0].meta == {"desc": "Batch size for finetuning."} and not hps[4].meta
    assert list(hps[6].choices) == ["AdamW", "AdamW8bit", "PagedAdamW8bit"]
    assert list(hps[5].choices) == ["none", "wandb", "tensorboard"]

    overridden = TextToTextFinetuner.get_hyperparameters(optimizer="AdamW", batch_size=8, unused=3)
    assert [hp.name for hp in overridden] == [hp.name for hp in hps]
    assert overridden[0].default_value == 8 and overridden[6].default_value == "AdamW"
    assert [hp.default_value for hp in overridden[1:4]] == [1, 1.0, 0.0002]
    with pytest.raises(TypeError):
        TextToTextFinetuner.get_hyperparameters({"batch_size": 2})
    with pytest.raises(ValueError):
        TextToTextFinetuner.get_hyperparameters(batch_size=0)


def test_formats_tabular_data():
    fmt = TextToTextFinetuner._format_dataset_for_causal_lm
    ids = Dataset.from_dict({"text": ["a", "b"], "input_ids": [[1, 2], [3]], "attention_mask": [[1, 1], [1]]})
    formatted, field = fmt(ids, "text")
    assert formatted.column_names == ["text", "input_ids"] and field is None
    texts = Dataset.from_dict({"label": [0, 1], "text": ["a", "b"]})
    formatted, field = fmt(texts, "text")
    assert formatted.column_names == ["text"] and field == "text"
    with pytest.raises(TypeError):
        fmt(texts, None)


def test_formats_next_token_pairs_through_a_real_generator(caplog):
    fmt = TextToTextFinetuner._format_dataset_for_causal_lm
    pairs = [(torch.tensor([1, 2, 3]), torch.tensor([2, 3, 4])), (torch.tensor([7, 8]), torch.tensor([8, 9]))]
    formatted, field = fmt(pairs, "text")
    assert field is None and formatted.column_names == ["input_ids", "attention_mask"]
    assert formatted[0] == {"input_ids": [1, 2, 3, 4], "attention_mask": [1, 1, 1, 1]}
    assert formatted[1] == {"input_ids": [7, 8, 9], "attention_mask": [1, 1, 1]}

    # another pair dataset right after gets records of its own, not the cached ones
    others = [(torch.tensor([5, 6]), torch.tensor([6, 2]))]
    assert fmt(others, "text")[0][:] == {"input_ids": [[5, 6, 2]], "attention_mask": [[1, 1, 1]]}

    generators = []
    original = Dataset.from_generator

    def spy(generator, *args, **kwargs):
        generators.append(generator)
        return original(generator, *args, **kwargs)

    module.Dataset.from_generator = spy
    try:
        fmt(pairs, "text")
    finally:
        module.Dataset.from_generator = original
    assert inspect.isgeneratorfunction(generators[0]) and generators[0].__name__ == "data_generator"

    with caplog.at_level(logging.ERROR, logger="ostrel"):
        with pytest.raises(ValueError, match="^Expected a dataset with text or input_ids fields for LoRA recovery but got: "):
            fmt([(torch.tensor([1, 2, 3]), torch.tensor([1, 2, 3]))], "text")
    assert [r.getMessage() for r in caplog.records] == [INCOMPATIBLE]


class _Recorder:
    """Stands in for the trainer and its configuration: records what the finetuner passes."""

    def __init__(self, fail=False):
        self.calls, self.fail = [], fail

    def config(self, **kwargs):
        self.calls.append(("config", kwargs))
        return kwargs

    def trainer(self, **kwargs):
        self.calls.append(("trainer", kwargs))
        recorder = self
        unwrapped = kwargs["model"]

        class Trainer:
            model = "accelerated"
            accelerator = types.SimpleNamespace(unwrap_model=lambda m: unwrapped if m == "accelerated" else None)

            def train(self):
                recorder.output_dir = kwargs["args"]["output_dir"]
                recorder.existed = os.path.isdir(recorder.output_dir)
                recorder.mode = unwrapped.training
                if recorder.fail:
                    raise RuntimeError("training failed")

        return Trainer()


@pytest.fixture
def recorder(monkeypatch):
    rec = _Recorder()
    monkeypatch.setattr(module, "SFTConfig", rec.config)
    monkeypatch.setattr(module, "SFTTrainer", rec.trainer)
    return rec


def texts(n):
    return Dataset.from_dict({"text": ["the cat sat"] * n})


@pytest.mark.parametrize(
    "dtype, cuda, optimizer, bnb, optim, fp16, bf16, warning",
    [
        (torch.float32, False, "AdamW", False, "adamw_torch", False, False, None),
        (torch.float16, True, "AdamW8bit", True, "adamw_bnb_8bit", True, False, None),
        (torch.bfloat16, True, "PagedAdamW8bit", True, "paged_adamw_8bit", False, True, None),
        (torch.float16, False, "AdamW8bit", True, "adamw_torch", False, False,
         "Optimizer AdamW8bit from bitsandbytes requires CUDA, continuing with AdamW from torch."),
        (torch.bfloat16, True, "PagedAdamW8bit", False, "adamw_torch", False, True,
         "Optimizer PagedAdamW8bit requires bitsandbytes, which is not installed, continuing with AdamW from torch."),
    ],
)
def test_trainer_settings(recorder, monkeypatch, tmp_path, caplog, dtype, cuda, optimizer, bnb, optim, fp16, bf16, warning):
    model = torch.nn.Linear(2, 2).to(dtype)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: (object() if bnb else None) if name == "bitsandbytes" else find_spec(name, *a))
    tokenizer = object()
    prefix = str(tmp_path / "run_")
    view = make_view(texts(16), tokenizer, prefix, optimizer=optimizer, batch_size=4,
                     gradient_accumulation_steps=2, num_epochs=0.5, learning_rate=0.1, report_to="none")
    with caplog.at_level(logging.WARNING, logger="ostrel"):
        result = TextToTextFinetuner.finetune(model.float(), view, 7, "text_to_text_lora")
    assert [r.getMessage() for r in caplog.records] == ([warning] if warning else [])
    (_, args), (_, trainer_kwargs) = recorder.calls
    assert list(args.items()) == [
        ("dataset_text_field", "text"), ("optim_target_modules", ["lora"]),
        ("per_device_train_batch_size", 4), ("gradient_accumulation_steps", 2), ("warmup_steps", 100),
        ("num_train_epochs", 0.5), ("learning_rate", 0.1), ("lr_scheduler_type", "cosine"),
        ("weight_decay", 0.01), ("fp16", False), ("bf16", False), ("optim", optim),
        ("logging_strategy", "steps"), ("logging_steps", 2), ("disable_tqdm", False),
        ("report_to", "none"), ("run_name", "Recovery-text_to_text_lora"),
        ("output_dir", recorder.output_dir), ("seed", 7),
    ]
    assert list(trainer_kwargs) == ["model", "train_dataset", "processing_class", "args"]
    assert trainer_kwargs["processing_class"] is tokenizer and trainer_kwargs["model"] is model
    assert recorder.existed and recorder.mode and recorder.output_dir.startswith(prefix)
    assert not os.path.exists(recorder.output_dir)
    assert result is model and not result.training

    # a half-precision model: mixed precision only where CUDA is, and the entry dtype comes back
    recorder.calls.clear()
    result = TextToTextFinetuner.finetune(model.to(dtype), view, 7, "r")
    args = recorder.calls[0][1]
    assert (args["fp16"], args["bf16"]) == (fp16, bf16)
    assert result.weight.dtype == dtype


@pytest.mark.parametrize("n, every", [(7, 1), (16, 2), (100, 12)])
def test_reporting_interval(recorder, n, every):
    TextToTextFinetuner.finetune(torch.nn.Linear(2, 2), make_view(texts(n)), 0, "r")
    TextToTextFinetuner.finetune(torch.nn.Linear(2, 2), make_view(texts(n)), 0, "r", report_every_n_samples=5)
    assert [kwargs["logging_steps"] for kind, kwargs in recorder.calls if kind == "config"] == [every, 5]


def test_failure_removes_the_output_folder_and_checks_arguments(monkeypatch, tmp_path):
    rec = _Recorder(fail=True)
    monkeypatch.setattr(module, "SFTConfig", rec.config)
    monkeypatch.setattr(module, "SFTTrainer", rec.trainer)
    model = torch.nn.Linear(2, 2).eval()
    with pytest.raises(RuntimeError, match="training failed"):
        TextToTextFinetuner.finetune(model, make_view(texts(4), cache_dir=str(tmp_path / "x_")), 0, "r")
    assert rec.existed and not os.path.exists(rec.output_dir) and model.training
    for bad in [(True, "r"), (0, b"r"), (0, "r", 1.0)]:
        with pytest.raises(TypeError):
            TextToTextFinetuner.finetune(model, make_view(texts(4)), *bad)
    assert len(rec.calls) == 2  # only the first call got as far as the trainer


class _Subclass(TextToTextFinetuner):
    seen = []

    @staticmethod
    def _format_dataset_for_causal_lm(dataset, text_field):
        _Subclass.seen.append(text_field)
        return dataset, text_field


def test_a_subclass_formats_the_data(recorder):
    _Subclass.finetune(torch.nn.Linear(2, 2), make_view(texts(3), dataset_text_field="body"), 0, "r")
    assert _Subclass.seen == ["body"] and recorder.calls[0][1]["dataset_text_field"] == "body"


# ---- real training on the tiny causal LM -----------------------------------------------------


def eval_loss(model, tokenizer, sentences):
    model.eval()
    with torch.no_grad():
        batch = tokenizer(sentences, return_tensors="pt", padding=True)
        labels = batch["input_ids"].masked_fill(batch["attention_mask"] == 0, -100)
        return model(**batch, labels=labels).loss.item()


def training_data(form, tokenizer, sentences):
    if form == "text":
        return Dataset.from_dict({"label": list(range(len(sentences))), "text": sentences})
    encoded = tokenizer(sentences)
    if form == "input_ids":
        return Dataset.from_dict({"text": sentences, **encoded})
    ids = [torch.tensor(tokens) for tokens in encoded["input_ids"]]
    return [(tokens[:-1], tokens[1:]) for tokens in ids]


@pytest.mark.parametrize("form", ["text", "input_ids", "pairs"])
def test_lora_finetuning_trains_only_the_lora_weights(tiny_lm, tmp_path, form):
    from fixtures.tiny_lm import corpus

    model, tokenizer = tiny_lm
    sentences = corpus(48)
    before_loss = eval_loss(model, tokenizer, sentences)
    view = make_view(training_data(form, tokenizer, sentences), tokenizer, str(tmp_path / "t2t_"),
                     num_epochs=4.0, learning_rate=0.2)
    for param in model.parameters():
        param.requires_grad = False
    wrapped, _, _ = LoraAdapter.activate(model, KrellConfigPrefixWrapper(view, "lora_"), seed=3)
    frozen_before = {n: p.detach().clone() for n, p in wrapped.named_parameters() if "lora" not in n}
    lora_before = {n: p.detach().clone() for n, p in wrapped.named_parameters() if "lora" in n}

    result = TextToTextFinetuner.finetune(wrapped, view, 0, "text_to_text_lora")

    assert isinstance(result, PeftModel) and result is wrapped and result.base_model.model is model
    assert any(".lora_A." in name for name, _ in model.named_parameters())  # the layers sit in the base model
    assert not result.training and not any(m.training for m in result.modules())
    after = dict(result.named_parameters())
    assert all(torch.equal(after[n], p) for n, p in frozen_before.items())
    assert any(not torch.equal(after[n], p) for n, p in lora_before.items() if "lora_B" in n)
    assert {n for n, p in after.items() if p.requires_grad} == set(lora_before)
    assert {p.dtype for p in after.values()} == {torch.float32}
    assert eval_loss(result, tokenizer, sentences) < before_loss - 0.2
    assert not list(tmp_path.glob("t2t_*"))


def test_inplace_finetuning_trains_norms_and_biases(tiny_lm, tmp_path):
    from fixtures.tiny_lm import corpus

    model, tokenizer = tiny_lm
    sentences = corpus(48)
    before_loss = eval_loss(model, tokenizer, sentences)
    for param in model.parameters():
        param.requires_grad = False
    NormAdapter.activate(model)
    BiasAdapter.activate(model)
    trainable = {n for n, p in model.named_parameters() if p.requires_grad}
    others = {n: p.detach().clone() for n, p in model.named_parameters() if n not in trainable}
    view = make_view(training_data("text", tokenizer, sentences), tokenizer, str(tmp_path / "t2t_"),
                     num_epochs=4.0, learning_rate=0.2)
    result = TextToTextFinetuner.finetune(model, view, 0, "text_to_text_inplace_perp")
    assert result is model and not result.training
    assert all(torch.equal(p, others[n]) for n, p in result.named_parameters() if n in others)
    assert eval_loss(result, tokenizer, sentences) < before_loss - 0.2
