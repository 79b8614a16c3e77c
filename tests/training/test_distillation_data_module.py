"""Distillation datasets generated from a tiny SD teacher: the directory byte for byte, the seed
tree, resuming, the restored teacher, failures, files left by killed writes, and the dataset that
serves the records."""

import io
import json
import os
import pickle
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest
import torch
from torch.utils.data import DataLoader

from fixtures.tiny_training import caption_source
from ostrel.data.ostrel_datamodule import OstrelDataModule
from ostrel_kiv.data import diffuser_distillation_data_module as ddm
from ostrel_kiv.data.diffuser_distillation_data_module import (
    DiffusionDistillationDataModule,
    DiffusionDistillationDataset,
    _get_random_seed,
)

STEPS = 3
KWARGS = {"num_inference_steps": STEPS, "guidance_scale": 1.0, "output_type": "latent"}
TRAIN = ["a photo of a cat", "a cat", "photo"]
VAL = ["a dog"]


def generate(tiny_sd, path, seed=None, captions=None, **kwargs):
    captions = captions or caption_source(TRAIN, VAL, [])
    return DiffusionDistillationDataModule(tiny_sd.pipe, captions, save_path=str(path), seed=seed,
                                           pipeline_kwargs=kwargs.pop("pipeline_kwargs", KWARGS))


def records(path):
    return {
        f"{split}/{name}": torch.load(path / split / name)
        for split in ("train", "val", "test")
        for name in sorted(os.listdir(path / split))
    }


def assert_teacher_restored(pipe, progress_config):
    forward = pipe.unet.forward
    assert forward.__func__ is type(pipe.unet).forward and forward.__self__ is pipe.unet
    assert pipe._progress_bar_config == progress_config


def test_generation_writes_the_directory_and_restores_the_teacher(tiny_sd, tmp_path):
    tiny_sd.pipe.set_progress_bar_config(disable=True, leave=False)
    dm = generate(tiny_sd, tmp_path, seed=7)
    assert isinstance(dm, OstrelDataModule)
    assert (tmp_path / "parameters.json").read_bytes() == (
        b'{"pipeline_kwargs": {"num_inference_steps": 3, "guidance_scale": 1.0, '
        b'"output_type": "latent"}, "seed": 7}'
    )
    assert sorted(os.listdir(tmp_path)) == ["parameters.json", "test", "train", "val"]
    assert sorted(os.listdir(tmp_path / "train")) == ["0.pt", "1.pt", "2.pt"]
    assert os.listdir(tmp_path / "test") == []
    assert tiny_sd.unet_calls.count == STEPS * 4  # one run per caption

    record = torch.load(tmp_path / "train" / "1.pt")
    assert list(record) == ["caption", "inputs", "outputs", "seed"]
    assert record["caption"] == "a cat" and type(record["seed"]) is int
    assert record["inputs"].shape == record["outputs"].shape == (STEPS, 1, 4, 16, 16)
    assert not record["inputs"].requires_grad and record["inputs"].grad_fn is None

    assert dm.pipeline is None and dm.collection_helper is None
    assert_teacher_restored(tiny_sd.pipe, {"disable": True, "leave": False})
    assert list(dm.dataloader_generators) == list(dm.seed_making_generators) == ["train", "val", "test"]

    # the seed tree: six draws of the master generator, then one draw per caption
    def draw(generator):
        return int(torch.randint(0, 4294967295, (1,), generator=generator).item())

    master = torch.Generator().manual_seed(7)
    tree = [draw(master) for _ in range(6)]
    train_seeds = torch.Generator().manual_seed(tree[3])
    assert [torch.load(tmp_path / "train" / f"{k}.pt")["seed"] for k in range(3)] == [
        draw(train_seeds) for _ in range(3)
    ]

    captions, inputs, outputs, seeds = next(iter(dm.val_dataloader()))
    assert captions == ["a dog"] and inputs.shape == (1, STEPS, 1, 4, 16, 16)
    dataset = DiffusionDistillationDataset(str(tmp_path / "train"), ["0.pt", "1.pt", "2.pt"])
    batch = DiffusionDistillationDataset.collate_fn([dataset[0], dataset[-1]])
    assert batch[0] == [TRAIN[0], TRAIN[2]] and batch[2].shape == (2, STEPS, 1, 4, 16, 16)
    assert batch[3] == [dataset[0][3], dataset[2][3]]


def test_same_seed_same_records_and_resuming(tiny_sd, tmp_path):
    generate(tiny_sd, tmp_path / "a", seed=11)
    generate(tiny_sd, tmp_path / "b", seed=11, captions=caption_source(TRAIN, VAL, [], with_images=True))
    # a loader without batching yields each caption as a plain string: still one caption
    generate(tiny_sd, tmp_path / "c", seed=11, captions=caption_source(TRAIN, VAL, [], batch_size=None))
    first, *others = (records(tmp_path / d) for d in "abc")
    for other in others:
        assert list(first) == list(other) == ["train/0.pt", "train/1.pt", "train/2.pt", "val/0.pt"]
        for name in first:
            for key in ("inputs", "outputs"):
                assert torch.equal(first[name][key], other[name][key])
            assert first[name]["seed"] == other[name]["seed"]
            assert first[name]["caption"] == other[name]["caption"]
    assert sorted(r["caption"] for r in first.values()) == sorted(TRAIN + VAL)

    # a deleted record is rebuilt, by exactly one run, with its old seed, without a given seed
    os.remove(tmp_path / "a" / "train" / "1.pt")
    tiny_sd.unet_calls.reset()
    generate(tiny_sd, tmp_path / "a")
    assert tiny_sd.unet_calls.count == STEPS
    rebuilt = records(tmp_path / "a")["train/1.pt"]
    assert rebuilt["seed"] == first["train/1.pt"]["seed"]
    assert torch.equal(rebuilt["outputs"], first["train/1.pt"]["outputs"])

    # a complete directory: no run; another seed is stored but existing records stay
    tiny_sd.unet_calls.reset()
    dm = generate(tiny_sd, tmp_path / "a", seed=12)
    assert tiny_sd.unet_calls.count == 0 and dm.seed == 12
    assert json.loads((tmp_path / "a" / "parameters.json").read_text())["seed"] == 12
    assert records(tmp_path / "a")["train/0.pt"]["seed"] == first["train/0.pt"]["seed"]


def test_seed_drawn_from_the_global_generator_when_none_is_stored(tiny_sd, tmp_path):
    torch.manual_seed(5)
    expected = int(torch.randint(0, 4294967295, (1,)).item())
    torch.manual_seed(5)
    dm = generate(tiny_sd, tmp_path, captions=caption_source([], [], []),
                  pipeline_kwargs={"negative_prompt": "café"})
    assert dm.seed == expected
    assert (tmp_path / "parameters.json").read_bytes() == (
        b'{"pipeline_kwargs": {"negative_prompt": "caf\\u00e9"}, "seed": %d}' % expected
    )
    generator = torch.Generator().manual_seed(3)
    state = generator.get_state()
    draw = _get_random_seed(generator)
    generator.set_state(state)
    assert _get_random_seed(generator) == draw and 0 <= draw < 4294967295


def test_failure_at_the_second_caption_keeps_the_first_record_and_restores_the_teacher(tiny_sd, tmp_path):
    tiny_sd.pipe.set_progress_bar_config(disable=True)

    def fail_in_second_run(module, args):
        if tiny_sd.unet_calls.count > STEPS:
            raise RuntimeError("teacher failed")

    tiny_sd.pipe.unet.conv_in.register_forward_pre_hook(fail_in_second_run)
    with pytest.raises(RuntimeError, match="teacher failed"):
        generate(tiny_sd, tmp_path, seed=1)
    assert os.listdir(tmp_path / "train") == ["0.pt"]
    assert_teacher_restored(tiny_sd.pipe, {"disable": True})


def test_an_interrupted_record_write_leaves_no_record(tiny_sd, tmp_path, monkeypatch):
    real_save = torch.save

    def torn_save(obj, path):
        with open(path, "wb") as f:
            f.write(b"PK\x03\x04 torn")
        raise OSError("disk full")

    monkeypatch.setattr(torch, "save", torn_save)
    with pytest.raises(OSError, match="disk full"):
        generate(tiny_sd, tmp_path, seed=2)
    assert os.listdir(tmp_path / "train") == []
    assert_teacher_restored(tiny_sd.pipe, {"disable": True})
    monkeypatch.setattr(torch, "save", real_save)
    tiny_sd.unet_calls.reset()
    generate(tiny_sd, tmp_path)  # resumes with the stored seed and writes every record
    assert tiny_sd.unet_calls.count == STEPS * 4
    assert sorted(os.listdir(tmp_path / "train")) == ["0.pt", "1.pt", "2.pt"]


@pytest.mark.parametrize(
    "patched, error, failing",
    [
        ("save", RuntimeError("[enforce fail at inline_container.cc:603] unexpected pos 896 vs 790"), "train/0.pt"),
        ("save", PermissionError(13, "Permission denied"), "train/0.pt"),
        ("replace", OSError(28, "No space left on device"), "parameters.json"),
    ],
    ids=["record-torn", "record-refused", "parameters-not-replaced"],
)
def test_a_failed_write_names_its_file(tmp_path, monkeypatch, patched, error, failing):
    def fail(*args):
        raise error

    monkeypatch.setattr(torch if patched == "save" else os, patched, fail)
    with pytest.raises(type(error)) as info:
        DiffusionDistillationDataModule(_BareTeacher(), caption_source(["a"]), save_path=str(tmp_path),
                                        seed=0, pipeline_kwargs={"steps": 1})
    assert info.value is error  # the same error, only told where it happened
    assert info.value.__notes__ == [f"while writing {str(tmp_path / failing)!r}"]
    assert not list(tmp_path.rglob("*.tmp"))


# Files of the module's temporary naming, `.<name>.<pid>.tmp`, that killed writes leave; and
# look-alikes, links and folders that a new generation must leave alone.
STALE = [".parameters.json.4242.tmp", "train/.0.pt.4242.tmp", "train/.17.pt.1.tmp", "val/.0.pt.99.tmp"]
KEPT = [
    "notes.tmp",
    ".parameters.json.tmp",
    ".parameters.json.12a.tmp",
    ".0.pt.5.tmp",  # a record's temporary name outside the split folders
    "train/.0.pt.4242.tmp.bak",
    "train/0.pt.4242.tmp",
    "train/.a.pt.1.tmp",
    "train/.0.pt.-1.tmp",
    "train/.0.pt.\uff15.tmp",  # a digit, but not an ASCII one
    "train/.parameters.json.1.tmp",
    "train/.1.pt.7.tmp/.0.pt.3.tmp",  # a folder of the temporary naming, and a file in it
]


def test_a_generation_removes_the_temporary_files_that_killed_writes_left(tmp_path):
    for name in STALE + KEPT:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"PK\x03\x04 torn")
    outside = tmp_path.parent / (tmp_path.name + "-outside")
    outside.mkdir()
    (outside / ".3.pt.8.tmp").write_bytes(b"keep")
    (tmp_path / "train" / ".3.pt.8.tmp").symlink_to(outside / ".3.pt.8.tmp")
    (tmp_path / "train" / ".4.pt.8.tmp").symlink_to(outside, target_is_directory=True)

    DiffusionDistillationDataModule(_BareTeacher(), caption_source(["a", "b"], ["c"]), save_path=str(tmp_path),
                                    seed=0, pipeline_kwargs={"steps": 1})
    left = {str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*") if not path.is_dir() or path.is_symlink()}
    assert left == set(KEPT) | {"parameters.json", "train/0.pt", "train/1.pt", "val/0.pt",
                                "train/.3.pt.8.tmp", "train/.4.pt.8.tmp"}
    assert os.listdir(outside) == [".3.pt.8.tmp"] and (outside / ".3.pt.8.tmp").read_bytes() == b"keep"


# A teacher for the scripts below, which generate records in a process of their own.
TEACHER_SCRIPT = """
import os, signal, sys, threading, time, torch
from ostrel.data.ostrel_datamodule import OstrelDataModule
from ostrel_kiv.data.diffuser_distillation_data_module import DiffusionDistillationDataModule

class Teacher:
    def __init__(self):
        self.unet = torch.nn.Identity()
        self.unet.forward = lambda sample, timestep=None: (sample * 2,)
    def set_progress_bar_config(self, **settings):
        pass
    def __call__(self, caption, generator, steps):
        self.unet(torch.randn(1, 2, generator=generator), 0)
"""

# Generates three train records and is killed while the second one is half written.
KILLED_WRITE = TEACHER_SCRIPT + """

real_save = torch.save
def save(obj, path):
    if os.path.basename(path).startswith(".1.pt."):
        with open(path, "wb") as f:
            f.write(b"PK\\x03\\x04 half")
        os.kill(os.getpid(), signal.SIGKILL)
    real_save(obj, path)
torch.save = save

captions = OstrelDataModule(train_ds=["a", "b", "c"], val_ds=[], test_ds=[], dataloader_args={})
DiffusionDistillationDataModule(Teacher(), captions, save_path=sys.argv[1], seed=0,
                                pipeline_kwargs={"steps": 1})
"""


def test_a_write_killed_midway_leaves_a_file_that_the_next_generation_removes(tmp_path):
    out = subprocess.run([sys.executable, "-c", KILLED_WRITE, str(tmp_path)], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == -signal.SIGKILL, out.stderr[-3000:]
    left, record = sorted(os.listdir(tmp_path / "train"))
    assert record == "0.pt" and re.fullmatch(r"\.1\.pt\.[0-9]+\.tmp", left)

    dm = DiffusionDistillationDataModule(_BareTeacher(), caption_source(["a", "b", "c"]),
                                         save_path=str(tmp_path), pipeline_kwargs={"steps": 1})
    assert sorted(os.listdir(tmp_path / "train")) == ["0.pt", "1.pt", "2.pt"]
    assert sorted(item[0] for item in dm.train_dataloader().dataset) == ["a", "b", "c"]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(seed=True), TypeError, "Argument 'seed' has incorrect type"),
        (dict(save_path=Path("x")), TypeError, "Argument 'save_path' has incorrect type"),
        (dict(pipeline_kwargs=[("a", 1)]), TypeError, "Argument 'pipeline_kwargs' has incorrect type"),
        (dict(pipeline_kwargs={"generator": None}), TypeError, "got multiple values for keyword argument 'generator'"),
        (dict(pipeline_kwargs={1: "x"}), TypeError, "^keywords must be strings$"),
        (dict(pipeline_kwargs={"steps": torch.zeros(1)}), TypeError, "not JSON serializable"),
        (dict(captions=caption_source([b"bytes"])), TypeError, "Argument 'caption' has incorrect type"),
    ],
)
def test_bad_arguments(tiny_sd, tmp_path, kwargs, error, message):
    args = dict(pipeline=tiny_sd.pipe, caption_datamodule=kwargs.pop("captions", caption_source(TRAIN)),
                save_path=str(tmp_path / "d"), seed=0)
    args.update(kwargs)
    (tmp_path / "d").mkdir()
    previous = b'{"pipeline_kwargs": {}, "seed": 3}'
    (tmp_path / "d" / "parameters.json").write_bytes(previous)
    with pytest.raises(error, match=message):
        DiffusionDistillationDataModule(**args)
    # the parameters file is replaced whole or not at all
    written = (tmp_path / "d" / "parameters.json").read_bytes()
    json.loads(written)
    if "JSON" in message:
        assert written == previous
    assert tiny_sd.pipe.unet.forward.__func__ is type(tiny_sd.pipe.unet).forward  # unpatched
    assert not list(tmp_path.rglob("*.tmp"))


def test_no_denoiser_fails_before_touching_the_disk(tmp_path):
    class NoDenoiser:
        pass

    with pytest.raises(ValueError, match="Could not find a denoiser in the pipeline."):
        DiffusionDistillationDataModule(NoDenoiser(), caption_source([]), save_path=str(tmp_path / "d"))
    assert not (tmp_path / "d").exists()


@pytest.mark.parametrize("stored, shown", [('"7"', "7"), ("null", "None"), ("7.0", "7.0"), ("true", "True")])
def test_a_stored_seed_must_be_an_integer(tiny_sd, tmp_path, stored, shown):
    (tmp_path / "parameters.json").write_text('{"pipeline_kwargs": {}, "seed": %s}' % stored)
    with pytest.raises(ValueError) as info:
        generate(tiny_sd, tmp_path)
    assert str(info.value) == f"Seed must be an integer, but got {shown} from the parameters.json file."


def test_generation_runs_once(tiny_sd, tmp_path):
    dm = generate(tiny_sd, tmp_path, seed=0, captions=caption_source(["a cat"]))
    with pytest.raises(ValueError, match=r"^prepare_distillation_dataset\(\) can only be called once\.$"):
        dm.prepare_distillation_dataset()
    with pytest.raises(AssertionError, match=r"^prepare_one_sample\(\) can only be called once\.$"):
        dm._prepare_one_sample("0.pt", "a cat", "train")


def test_assertion_follows_python_O(tmp_path):
    # Under -O the guard is skipped: the caption's seed is drawn and its existing record skipped.
    # The subprocess stands in light modules for peft and the base data module, which this
    # check does not reach, to keep the interpreter's start short.
    code = (
        "import os, sys, types, torch\n"
        "peft = types.ModuleType('peft'); peft.PeftModel = type('PeftModel', (), {})\n"
        "base = types.ModuleType('ostrel.data.ostrel_datamodule')\n"
        "base.OstrelDataModule = type('OstrelDataModule', (), {})\n"
        "sys.modules.update({'peft': peft, 'ostrel.data.ostrel_datamodule': base})\n"
        "from ostrel_kiv.data.diffuser_distillation_data_module import DiffusionDistillationDataModule as M\n"
        "m = M.__new__(M)\n"
        "m.pipeline = m.collection_helper = None\n"
        f"m.save_path = {str(tmp_path)!r}\n"
        "os.makedirs(os.path.join(m.save_path, 'train'))\n"
        "open(os.path.join(m.save_path, 'train', '0.pt'), 'w').close()\n"
        "m.seed_making_generators = {'train': torch.Generator()}\n"
        "print(m._prepare_one_sample('0.pt', 'a cat', 'train'))\n"
    )
    env = dict(os.environ, PYTHONPYCACHEPREFIX=str(tmp_path / "pycache"))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "None"


# `pipeline_kwargs` given as a hand-written mapping: what its `items()` yields is unpacked as
# `for key, value in pipeline_kwargs.items()` unpacks it in Python. Run in a subprocess: a
# mistaken unpacking of such items can crash the interpreter.
ITEMS_UNPACKING = """
import os, sys
from collections.abc import Mapping
from types import SimpleNamespace
import torch
from ostrel_kiv.data.diffuser_distillation_data_module import DiffusionDistillationDataModule

class ItemsMapping(Mapping):
    def __init__(self, entries):
        self.entries = entries
    def __getitem__(self, key):
        raise KeyError(key)
    def __iter__(self):
        return iter(())
    def __len__(self):
        return len(self.entries)
    def items(self):
        return iter(self.entries)

def outcome(run):
    try:
        return run()
    except Exception as error:
        return (type(error).__name__, str(error))

def in_python(entries):
    kwargs = {}
    for key, value in ItemsMapping(entries).items():
        kwargs[key] = value
    return kwargs

def in_the_data_module(entries, folder):
    calls = []
    dm = DiffusionDistillationDataModule.__new__(DiffusionDistillationDataModule)
    dm.pipeline = lambda caption, **kwargs: calls.append(kwargs)
    dm.collection_helper = SimpleNamespace(new_sample=lambda: None,
                                           get_sample=lambda: (torch.zeros(1), torch.ones(1)))
    dm.save_path = folder
    dm.seed_making_generators = {"train": torch.Generator().manual_seed(0)}
    dm.pipeline_kwargs = ItemsMapping(entries)
    os.makedirs(os.path.join(folder, "train"))
    try:
        dm._prepare_one_sample("0.pt", "a cat", "train")
    finally:
        written = os.path.exists(os.path.join(folder, "train", "0.pt"))
        assert written == bool(calls)
    assert [list(kwargs)[0] for kwargs in calls] == ["generator"]
    return {key: value for key, value in calls[0].items() if key != "generator"}

for k, entries in enumerate(CASES):
    folder = os.path.join(sys.argv[1], str(k))
    print(repr(outcome(lambda: in_python(entries))), "|",
          repr(outcome(lambda: in_the_data_module(entries, folder))))
"""

ITEMS_CASES = [
    [["steps", 2], ["scale", 1.5]],  # pairs as lists
    [("steps", 2, "extra")],
    [("steps",)],
    [5],
    [[["steps"], 2]],  # an unhashable key
]


def test_pipeline_kwargs_items_unpack_as_in_python(tmp_path):
    code = f"CASES = {ITEMS_CASES!r}\n" + ITEMS_UNPACKING
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    pairs = [line.split(" | ") for line in out.stdout.splitlines()]
    assert len(pairs) == len(ITEMS_CASES)
    assert [module for python, module in pairs] == [python for python, module in pairs]
    assert pairs[0][1] == "{'steps': 2, 'scale': 1.5}"
    assert pairs[1][1] == "('ValueError', 'too many values to unpack (expected 2)')"


def test_dataset_reads_records_safely_and_pickles(tmp_path):
    record = {"caption": "c", "inputs": torch.ones(2, 3), "outputs": torch.zeros(2, 3), "seed": 4}
    torch.save(record, tmp_path / "0.pt")
    (tmp_path / "notes.txt").write_text("foreign")
    dataset = DiffusionDistillationDataset(str(tmp_path))
    assert sorted(dataset.filenames) == ["0.pt", "notes.txt"] and len(dataset) == 2
    index = dataset.filenames.index("0.pt")
    caption, inputs, outputs, seed = dataset[index]
    assert (caption, seed) == ("c", 4) and torch.equal(inputs, record["inputs"])
    with pytest.raises(Exception):
        dataset[1 - index]
    with pytest.raises(TypeError, match="Argument 'idx'"):
        dataset[True]
    with pytest.raises(TypeError, match="Argument 'filenames'"):
        DiffusionDistillationDataset(str(tmp_path), ("0.pt",))

    copy = pickle.loads(pickle.dumps(dataset))
    assert type(copy) is DiffusionDistillationDataset and copy.filenames == dataset.filenames
    assert pickle.loads(pickle.dumps(DiffusionDistillationDataset.collate_fn)) is DiffusionDistillationDataset.collate_fn
    with pytest.raises(RuntimeError):
        DiffusionDistillationDataset.collate_fn([])
    # items are read from the list as it stands, also when reading one changes it
    samples = []
    samples += [_Emptying(samples, ("a", record["inputs"], record["outputs"], 1))] * 2
    with pytest.raises(RuntimeError):  # torch.stack of nothing once the list is empty
        DiffusionDistillationDataset.collate_fn(samples)

    # keys are looked up in item order: a record lacking several names the first of them
    torch.save({"outputs": 0}, tmp_path / "2.pt")
    with pytest.raises(KeyError, match="^'caption'$"):
        DiffusionDistillationDataset(str(tmp_path), ["2.pt"])[0]

    # a planted record must not run code when it is loaded
    torch.save({"caption": _Planted(), "inputs": 0, "outputs": 0, "seed": 0}, tmp_path / "1.pt")
    with pytest.raises(pickle.UnpicklingError):
        DiffusionDistillationDataset(str(tmp_path), ["1.pt"])[0]
    assert not _Planted.ran


def _record_bytes(record):
    buffer = io.BytesIO()
    torch.save(record, buffer)
    return buffer.getvalue()


@pytest.mark.parametrize(
    "damage, error",
    [
        (lambda data: data[: len(data) // 2], RuntimeError),
        (lambda data: b"", EOFError),
    ],
    ids=["truncated", "empty"],
)
def test_an_unreadable_record_is_named(tmp_path, damage, error):
    record = _record_bytes({"caption": "c", "inputs": torch.ones(2, 3), "outputs": torch.zeros(2, 3), "seed": 4})
    (tmp_path / "0.pt").write_bytes(record)
    (tmp_path / "1.pt").write_bytes(damage(record))
    dataset = DiffusionDistillationDataset(str(tmp_path), ["0.pt", "1.pt"])
    loader = DataLoader(dataset, batch_size=2, collate_fn=DiffusionDistillationDataset.collate_fn)
    with pytest.raises(error) as info:
        next(iter(loader))
    assert type(info.value) is error
    assert info.value.__notes__ == [f"while reading the record {str(tmp_path / '1.pt')!r}"]

class _Emptying:
    """An item that empties the list it sits in when it is read."""

    def __init__(self, samples, item):
        self.samples, self.item = samples, item

    def __getitem__(self, k):
        self.samples.clear()
        return self.item[k]


def _mark_planted_ran():
    _Planted.ran = True


class _Planted:
    ran = False

    def __reduce__(self):
        return (_mark_planted_ran, ())


def test_base_data_module_builds_loaders_from_its_arguments():
    seen = []
    dm = OstrelDataModule(list(range(6)), [1], None, collate_fn=lambda b: seen.append(b) or b,
                          dataloader_args={"batch_size": 3})
    first = list(dm.train_dataloader(generator=torch.Generator().manual_seed(0)))
    again = list(dm.train_dataloader(generator=torch.Generator().manual_seed(0)))
    assert first == again and sorted(sum(first, [])) == list(range(6)) and len(first) == 2
    assert list(dm.val_dataloader()) == [[1]]
    assert seen


class _BareTeacher:
    """A teacher without progress-bar settings of its own: it only records how they are set."""

    def __init__(self):
        self.unet = torch.nn.Identity()
        self.unet.forward = lambda sample, timestep=None: (sample * 2,)
        self.bar_settings = []

    def set_progress_bar_config(self, **settings):
        self.bar_settings.append(settings)

    def __call__(self, caption, generator, steps):
        latent = torch.randn(1, 2, generator=generator)
        for t in range(steps):
            latent = self.unet(latent, t)[0]


def test_a_teacher_without_progress_bar_settings_gets_the_call_without_arguments(tmp_path):
    teacher = _BareTeacher()
    dm = DiffusionDistillationDataModule(teacher, caption_source(["a", "b", "c"], [], ["d"]),
                                         save_path=str(tmp_path), seed=0,
                                         pipeline_kwargs={"steps": 2})
    assert teacher.bar_settings == [{"disable": True}, {}]
    assert dm.train_dataloader().dataset.filenames == ["0.pt", "1.pt", "2.pt"]
    assert torch.load(tmp_path / "test" / "0.pt")["inputs"].shape == (2, 1, 2)


# The thread blocks inside torch.save with the GIL released; every wake-up takes the GIL back,
# and the first one after the interpreter began finalising ends the thread with a forced unwind
# through the compiled write. That unwinding must pass untouched: no Python runs on it (so the
# half-written temporary file stays, as one of a killed process does) and the process exits 0.
ENDED_IN_WRITE = TEACHER_SCRIPT + """

inside = threading.Event()
def stuck_save(obj, path):
    with open(path, "wb") as f:
        f.write(b"PK half")
    inside.set()
    while True:
        time.sleep(0.001)
torch.save = stuck_save

captions = OstrelDataModule(train_ds=["a"], val_ds=[], test_ds=[], dataloader_args={})
def generate():
    DiffusionDistillationDataModule(Teacher(), captions, save_path=sys.argv[1], seed=0,
                                    pipeline_kwargs={"steps": 1})
threading.Thread(target=generate, daemon=True).start()
inside.wait()
"""


def test_a_daemon_thread_ended_inside_a_write_at_exit(tmp_path):
    out = subprocess.run([sys.executable, "-c", ENDED_IN_WRITE, str(tmp_path)], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    (left,) = os.listdir(tmp_path / "train")
    assert re.fullmatch(r"\.0\.pt\.[0-9]+\.tmp", left)
