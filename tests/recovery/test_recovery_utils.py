"""Recovery utilities the adapters and finetuners lean on."""

import os
import subprocess
import sys

import torch

from ostrel_kiv.algorithms.recovery import utils
from ostrel_kiv.algorithms.recovery.adapters import utils as adapter_utils


def test_str_to_int_is_the_same_in_every_process():
    code = "from ostrel_kiv.algorithms.recovery.utils import str_to_int; print(str_to_int('lora'))"
    values = set()
    for hash_seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=hash_seed)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        values.add(int(out.stdout))
    assert values == {utils.str_to_int("lora")} and utils.str_to_int("norm") != utils.str_to_int("lora")


def test_split_defaults_and_parameter_helpers():
    strings, numbers = utils.split_defaults({"a": 1, "b": "x", "c": 2.5, "d": None})
    assert strings == {"b": "x"} and numbers == {"a": 1, "c": 2.5}

    shared = torch.nn.Linear(2, 3)
    model = torch.nn.Sequential(shared, torch.nn.LayerNorm(3), shared).to(torch.bfloat16)
    adapter_utils.freeze_parameters(model)
    assert utils.get_trainable_parameters(model) == []
    assert adapter_utils.unfreeze_parameters_by_name(model, target_modules=("bias",)) == (3 + 3, 0)
    assert [p.numel() for p in utils.get_trainable_parameters(model)] == [3, 3]
    assert utils.get_dtype(model) is torch.bfloat16 and utils.get_device(model) == torch.device("cpu")
    assert not adapter_utils.is_trainable(torch.nn.Parameter(torch.zeros(2, dtype=torch.int8), requires_grad=False))


def test_base_library_pieces_the_recovery_uses(tiny_lm):
    from ostrel.config.krell_space import Boolean
    from ostrel.engine.model_checks import is_causal_lm

    flag = Boolean("flag", default=True, meta={"desc": "d"})
    flag.name = "lora_flag"  # a recoverer prefixes the names of what it takes in
    assert flag.name == "lora_flag" and flag.default_value is True
    assert is_causal_lm(tiny_lm[0]) and not is_causal_lm(torch.nn.Linear(2, 2))
