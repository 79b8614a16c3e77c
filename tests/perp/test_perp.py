"""PERP recoverers: declarations, adapter lists, spaces, model checks and the recovery road."""

import logging
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest
import torch

from ostrel_kiv.algorithms.recovery import perp
from ostrel_kiv.algorithms.recovery.utils import str_to_int

VARIANTS = {
    "TextToImagePERPRecoverer": ("text_to_image_perp", ["NormAdapter", "BiasAdapter", "LoraAdapter"]),
    "TextToImageInPlacePERPRecoverer": ("text_to_image_inplace_perp", ["NormAdapter", "BiasAdapter"]),
    "TextToImageLoRARecoverer": ("text_to_image_lora", ["LoraAdapter"]),
    "TextToTextPERPRecoverer": ("text_to_text_perp", ["NormAdapter", "BiasAdapter", "HeadAdapter", "LoraAdapter"]),
    "TextToTextInPlacePERPRecoverer": ("text_to_text_inplace_perp", ["NormAdapter", "BiasAdapter", "HeadAdapter"]),
    "TextToTextLoRARecoverer": ("text_to_text_lora", ["LoraAdapter"]),
}
LORA = ["lora_r", "lora_alpha_r_ratio", "lora_target_modules", "lora_dropout"]


def test_importing_perp_leaves_the_training_libraries_alone():
    code = (
        "import sys; import ostrel_kiv.algorithms.recovery.perp as p; "
        "print(sorted(m for m in ('trl', 'peft', 'pytorch_lightning', 'lightning') if m in sys.modules))"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}  # this tree first
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert out.stdout.strip() == "[]"


# Imports a module with one dependency failing as the parametrization says; prints the error's
# type, or the module's AdamW8bit. The module's other dependencies are imported first, so that
# only its own import statement meets the failure.
_BLOCKED_IMPORT = """
import importlib, importlib.abc, sys
for name in {prelude!r}:
    importlib.import_module(name)
class Blocker(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] == {blocked!r}.split(".")[0]:
            raise {error}("blocked")
sys.meta_path.insert(0, Blocker())
try:
    m = importlib.import_module({module!r})
except Exception as e:
    print(type(e).__name__)
else:
    print(getattr(m, "AdamW8bit", "imported"))
"""
_FINETUNER = "ostrel_kiv.algorithms.recovery.finetuners.text_to_image_finetuner"
_FINETUNER_DEPENDENCIES = (
    "pytorch_lightning.callbacks",
    "pytorch_lightning.utilities.seed",
    "ConfigSpace",
    "ostrel.config.krell_space",
    "ostrel_kiv.algorithms.recovery.finetuners.diffusers.pack_and_predict",
    "ostrel_kiv.algorithms.recovery.finetuners.diffusers.scheduler_interface",
    "ostrel_kiv.algorithms.recovery.finetuners.diffusers.utils",
    "ostrel_kiv.algorithms.recovery.utils",
)


@pytest.mark.parametrize(
    "module, prelude, blocked, error, outcome",
    [
        # the optional 8-bit optimizer: a missing package binds the name to None ...
        (_FINETUNER, _FINETUNER_DEPENDENCIES, "bitsandbytes", "ImportError", "None"),
        # ... any other failure of its import, or of a dependency's, reaches the importer as it is
        (_FINETUNER, _FINETUNER_DEPENDENCIES, "bitsandbytes", "RuntimeError", "RuntimeError"),
        ("ostrel_kiv.algorithms.recovery.perp", (), "ConfigSpace", "RuntimeError", "RuntimeError"),
    ],
)
def test_module_import_errors(module, prelude, blocked, error, outcome):
    code = _BLOCKED_IMPORT.format(module=module, prelude=prelude, blocked=blocked, error=error)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert out.stdout.strip().splitlines()[-1] == outcome


@pytest.mark.parametrize("name", sorted(VARIANTS))
def test_variants_declare_their_identity(name):
    cls = getattr(perp, name)
    algorithm_name, adapters = VARIANTS[name]
    recoverer = cls()
    assert recoverer.algorithm_name == algorithm_name and recoverer.adapters == adapters
    text_to_text = algorithm_name.startswith("text_to_text")
    assert recoverer.task_name == ("text_to_text" if text_to_text else "text_to_image")
    assert recoverer.tokenizer_required is text_to_text and cls.tokenizer_required is text_to_text
    assert cls.runs_on == (["cpu", "cuda"] if text_to_text else ["cuda"])
    assert (cls.dataset_required, cls.processor_required) == (True, False)
    assert list(cls.references) == ["GitHub", "Paper"]
    assert list(cls.compatible_algorithms) == (["quantizer", "compiler"] if text_to_text else ["quantizer", "cacher", "compiler"])
    assert isinstance(recoverer, perp.PERPRecoverer)


def test_construction_switches_and_errors():
    assert perp.TextToImagePERPRecoverer(use_lora=False).adapters == ["NormAdapter", "BiasAdapter"]
    assert perp.TextToTextPERPRecoverer(use_in_place=False).adapters == ["LoraAdapter"]
    other = perp.PERPRecoverer("image_to_image", True, True)
    assert other.adapters == ["NormAdapter", "BiasAdapter", "LoraAdapter"] and other.tokenizer_required is False
    message = "Task name image_to_image is not supported for PERP recovery."
    for hook in (lambda: other.model_check_fn(None), other.get_hyperparameters, other.import_algorithm_packages):
        with pytest.raises(ValueError, match=f"^{message}$"):
            hook()
    with pytest.raises(ValueError, match="cannot both be False"):
        perp.PERPRecoverer("text_to_image", False, 0)
    for bad in (b"text_to_image", None):
        with pytest.raises(TypeError, match="task_name"):
            perp.PERPRecoverer(bad, True, True)

    class Mine(perp.TextToTextLoRARecoverer):  # subclassable from Python
        pass

    assert Mine().adapters == ["LoraAdapter"] and Mine.algorithm_name == "text_to_text_lora"


@pytest.mark.parametrize("name", sorted(VARIANTS))
def test_spaces(name):
    from ostrel_kiv.algorithms.recovery.finetuners.text_to_image_finetuner import TextToImageFinetuner
    from ostrel_kiv.algorithms.recovery.finetuners.text_to_text_finetuner import TextToTextFinetuner

    recoverer = getattr(perp, name)()
    finetuner = TextToTextFinetuner if recoverer.task_name == "text_to_text" else TextToImageFinetuner
    lora = LORA if "LoraAdapter" in recoverer.adapters else []
    torch.manual_seed(3)
    first = recoverer.get_hyperparameters()
    torch.manual_seed(3)
    second = recoverer.get_hyperparameters()
    names = [hp.name for hp in first]
    assert names == lora + [hp.name for hp in finetuner.get_hyperparameters()] + ["seed"]
    assert names == [hp.name for hp in second]
    assert first[-1].value == second[-1].value == torch.randint(0, 4294967295, (1,), generator=torch.Generator().manual_seed(3)).item()
    assert first[-1].meta == {"desc": "Random seed used for reproducibility."}
    assert recoverer.get_hyperparameters()[-1].value != first[-1].value  # a fresh draw


def test_model_checks(training_sd):
    from fixtures.tiny_lm import build_tiny_lm

    lm, _ = build_tiny_lm(seed=0)
    image, text = perp.TextToImageLoRARecoverer(), perp.TextToTextInPlacePERPRecoverer()
    assert image.model_check_fn(training_sd) and not image.model_check_fn(lm)
    assert text.model_check_fn(lm) and not text.model_check_fn(training_sd)
    packages = image.import_algorithm_packages()
    assert list(packages) == ["BiasAdapter", "HeadAdapter", "LoraAdapter", "NormAdapter", "Finetuner"]
    assert packages["Finetuner"].__name__ == "TextToImageFinetuner"
    assert text.import_algorithm_packages()["Finetuner"].__name__ == "TextToTextFinetuner"


def test_model_check_returns_the_first_truthy_check(monkeypatch):
    # the checks are looked up when called, in this order, and the first truthy value is returned
    calls = []
    checks = ("is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline")
    for name in checks:
        monkeypatch.setattr(perp, name, lambda model, name=name: calls.append(name) or model.get(name, 0))
    recoverer = perp.TextToImagePERPRecoverer()
    assert recoverer.model_check_fn({"is_sdxl_pipeline": "sdxl", "is_flux_pipeline": "flux"}) == "sdxl"
    assert calls == ["is_sd_pipeline", "is_sdxl_pipeline"]
    assert recoverer.model_check_fn({"is_flux_pipeline": ""}) == ""  # the last check's own value


# ---- the recovery road with recording adapters and finetuner ------------------------------


class _Wrapper(torch.nn.Module):
    """Stands for a LoRA wrapper: holds the module and exposes it as `base_model.model`."""

    def __init__(self, module):
        super().__init__()
        self.inner = module
        self.base_model = SimpleNamespace(model=module)


def _recording_recoverer(base, counts, calls, finetune=None):
    """A Python subclass of `base` whose packages record what the road does with them."""

    def adapter(name, prefix):
        def activate(cls, model, view, seed=None):
            calls.append((prefix, view["probe"], seed))
            activ, skip = counts[prefix]
            if prefix == "norm" and activ:
                for module in model.modules():
                    if isinstance(module, torch.nn.GroupNorm):
                        module.requires_grad_(True)
            if prefix == "lora":
                return _Wrapper(model), activ, skip
            return model, activ, skip

        return type(name, (), {"adapter_prefix": prefix, "activate": classmethod(activate),
                               "get_hyperparameters": classmethod(lambda cls, task: [])})

    def default_finetune(cls, model, view, seed, recoverer):
        # what the pipeline's denoiser slot holds while training
        calls.append(("finetune", type(getattr(model, "unet", model)).__name__, seed, recoverer))
        return model

    packages = {
        "BiasAdapter": adapter("BiasAdapter", "bias"),
        "HeadAdapter": adapter("HeadAdapter", "head"),
        "LoraAdapter": adapter("LoraAdapter", "lora"),
        "NormAdapter": adapter("NormAdapter", "norm"),
        "Finetuner": type("Finetuner", (), {"finetune": classmethod(finetune or default_finetune)}),
    }

    class Recording(base):
        def import_algorithm_packages(self):
            calls.append("import")
            return packages

    return Recording()


class _Settings(dict):
    def __init__(self, items, device="cuda"):
        super().__init__(items)
        self.device = device


def _view(device="cuda", seed=42):
    from ostrel.config.krell_config import KrellConfigPrefixWrapper

    items = {"seed": seed, "norm_probe": "n", "bias_probe": "b", "head_probe": "h", "lora_probe": "l"}
    return KrellConfigPrefixWrapper(_Settings(items, device), "")


def test_road_seeds_logs_and_lora_removal(training_sd, caplog):
    unet = training_sd.unet
    unet.train()  # the road must leave it in eval mode, whatever mode it came in
    calls = []
    recoverer = _recording_recoverer(perp.TextToImagePERPRecoverer, {"norm": (1234, 0), "bias": (10, 3), "lora": (5, 0)}, calls)
    with caplog.at_level(logging.INFO, logger="ostrel"):
        result = recoverer._apply(training_sd, _view(device="cpu"))
    assert result is training_sd
    assert calls[1:4] == [
        ("norm", "n", 42 + str_to_int("norm")),
        ("bias", "b", 42 + str_to_int("bias")),
        ("lora", "l", 42 + str_to_int("lora")),
    ]
    finetune = calls[4]
    assert finetune[0] == "finetune" and finetune[2:] == (42, "text_to_image_perp")
    assert finetune[1] == "_Wrapper"  # the wrapper sat in the pipeline while training
    assert training_sd.unet is unet and not unet.training  # and is taken off afterwards
    assert not any(p.requires_grad for p in training_sd.unet.parameters())
    norms = sum(p.numel() for m in unet.modules() if isinstance(m, torch.nn.GroupNorm) for p in m.parameters())
    assert caplog.messages == [
        "Model is on CPU, this is not recommended for recovery as it may take a long time.",
        "Skipped 3.00e+00 bias parameters that were not trainable due to quantization.",
        f"Recovering with PERP: norm + lora, totaling {norms:.2e} parameters.",
    ]


def test_road_without_a_denoiser_changes_nothing(training_sd, caplog):
    training_sd.unet = None
    calls = []
    recoverer = _recording_recoverer(perp.TextToImageLoRARecoverer, {}, calls)
    flags = [p.requires_grad for p in training_sd.text_encoder.parameters()]
    with caplog.at_level(logging.INFO, logger="ostrel"):
        assert recoverer._apply(training_sd, _view()) is training_sd
    assert calls == [] and caplog.messages == ["Could not infer the denoiser attribute in the pipeline, skipping recovery."]
    assert [p.requires_grad for p in training_sd.text_encoder.parameters()] == flags


def test_road_with_nothing_to_train_returns_the_model_frozen_and_in_eval_mode(caplog):
    from fixtures.tiny_lm import build_tiny_lm

    model, _ = build_tiny_lm(seed=0)
    model.train()
    calls = []
    recoverer = _recording_recoverer(perp.TextToTextInPlacePERPRecoverer, {"norm": (0, 0), "bias": (0, 0), "head": (0, 0)}, calls)
    with caplog.at_level(logging.INFO, logger="ostrel"):
        assert recoverer._apply(model, _view(device="cpu")) is model
    assert "finetune" not in [c[0] for c in calls if isinstance(c, tuple)]
    assert caplog.messages == [
        "Model is on CPU, this is not recommended for recovery as it may take a long time.",
        "No trainable norm parameters found: skipping adapter.",
        "No trainable bias parameters found: skipping adapter.",
        "No trainable head parameters found: skipping adapter.",
        "No trainable parameters were activated, skipping recovery.",
    ]
    assert not any(p.requires_grad for p in model.parameters())
    assert not any(m.training for m in model.modules())  # not left in training mode


class _DeviceWithoutType:
    @property
    def type(self):
        raise RuntimeError("no device type")


@pytest.mark.parametrize(
    "device, warned",
    [
        ("cpu", True),
        (torch.device("cpu"), True),
        ("cuda", False),
        (SimpleNamespace(type="cuda", index=1), False),
        (_DeviceWithoutType(), RuntimeError),  # only a missing `type` counts as absent
    ],
)
def test_cpu_warning(device, warned, caplog):
    class Model:
        def train(self):
            return self

        def eval(self):
            return self

        def to(self, device=None):
            return self

    zero = {"norm": (0, 0), "bias": (0, 0), "head": (0, 0)}
    recoverer = _recording_recoverer(perp.TextToTextInPlacePERPRecoverer, zero, [])
    if warned is RuntimeError:
        with pytest.raises(RuntimeError, match="no device type"):
            recoverer._apply(Model(), _view(device=device))
        return
    recoverer._apply(Model(), _view(device=device))
    warning = "Model is on CPU, this is not recommended for recovery as it may take a long time."
    assert caplog.messages.count(warning) == (1 if warned else 0)
