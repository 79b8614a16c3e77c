"""The ring distributer's declarations, checks and wrappers, in one process.

Collectives and the ring context are replaced by recording doubles here (module attributes of
`ring`, looked up at every call); the tests in real process groups are in test_ring_group.py.
"""

import copy
import functools
import subprocess
import sys
import types
from types import SimpleNamespace

import pytest
import torch

import ostrel_kiv.algorithms.distributing.ring as ring
from ostrel.config.krell_config import KrellConfig, KrellConfigPrefixWrapper
from ostrel_kiv.algorithms.distributing import OstrelDistributer


# ---- doubles ------------------------------------------------------------------------------


class Recorder:
    """Stands for the collectives and the ring context; records what reaches them."""

    def __init__(self, world: int = 2) -> None:
        self.world = world
        self.gathers = []
        self.inside = False
        self.contexts = []

    def sync_tensor(self, tensor, dim, group):
        self.gathers.append((tensor, dim, group))
        return torch.cat([tensor] * self.world, dim=dim)

    def context(self, mesh, krell_config):
        recorder = self

        class Context:
            def __enter__(self):
                recorder.inside = True
                recorder.contexts.append([mesh, krell_config, None])

            def __exit__(self, exc_type, exc, tb):
                recorder.inside = False
                recorder.contexts[-1][2] = exc_type
                return False

        return Context()


@pytest.fixture
def rec(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(ring, "sync_tensor", recorder.sync_tensor)
    monkeypatch.setattr(ring, "RingDistributedContext", recorder.context)
    monkeypatch.setattr(ring, "_get_default_group", lambda: "default group")
    return recorder


class FakeFlux(torch.nn.Module):
    def __init__(self, recorder, output=None):
        super().__init__()
        self.recorder = recorder
        self.calls = []
        self.output = output

    def forward(self, hidden_states, encoder_hidden_states=None, pooled_projections=None, **kwargs):
        """The fake's own forward."""
        self.calls.append(
            dict(args=(hidden_states, encoder_hidden_states, pooled_projections), kwargs=kwargs, inside=self.recorder.inside)
        )
        if self.output is not None:
            return self.output(hidden_states)
        return (hidden_states * 2, "per-rank")


class FakeBlock(torch.nn.Module):
    def __init__(self, recorder):
        super().__init__()
        self.recorder = recorder
        self.calls = []

    def forward(self, hidden_states, encoder_hidden_states, temb, rotary_emb):
        """The block's own forward."""
        self.calls.append(dict(hidden=hidden_states, rotary=rotary_emb, inside=self.recorder.inside))
        return hidden_states + 1


def tokens(n, width=2):
    return torch.arange(float(n * width)).reshape(1, n, width)


# ---- declarations -------------------------------------------------------------------------


def test_declarations_and_configuration_space():
    cls = ring.RingDistributer
    assert issubclass(cls, OstrelDistributer) and cls.algorithm_group == "distributer"
    assert cls.algorithm_name == "ring_attn"
    assert list(cls.references) == ["Implementation", "Paper"]
    assert (cls.tokenizer_required, cls.processor_required, cls.dataset_required) == (False, False, False)
    assert cls.runs_on == ["cuda"]
    assert list(cls.compatible_algorithms.items()) == [
        ("compiler", ["torch_compile"]),
        ("cacher", ["auto", "taylor_auto"]),
        ("quantizer", ["fp8"]),
        ("factorizer", ["qkv_diffusers"]),
        ("pruner", ["padding_pruning"]),
    ]
    assert list(cls.__annotations__) == [
        "algorithm_name", "tokenizer_required", "processor_required", "runs_on", "dataset_required",
        "compatible_algorithms",
    ]
    assert "save_fn" not in vars(cls) and "__init__" not in vars(cls)
    convert, rotate = cls().get_hyperparameters()
    assert (convert.name, convert.default_value, convert.choices) == ("convert_to_f32", True, (True, False))
    assert convert.meta == {
        "desc": "Allowing intermediate computations in the attention mechanism to be upcast to 32-bit."
    }
    assert (rotate.name, rotate.default_value, rotate.choices) == (
        "rotate_method", "ALL_TO_ALL", ("ALL_TO_ALL", "ALL_GATHER"),
    )
    assert rotate.meta == {"desc": "The method to use for rotating the computations."}
    assert cls().import_algorithm_packages() == {}
    from ostrel_kiv.algorithms import OSTREL_KIV_ALGORITHMS

    assert isinstance(OSTREL_KIV_ALGORITHMS["distributer"]["ring_attn"], cls)
    assert ring.ring_attention is sys.modules["torch.distributed.tensor.experimental._attention"]


def test_ring_attention_is_none_without_the_experimental_module():
    code = (
        "import sys; sys.modules['torch.distributed.tensor.experimental._attention'] = None\n"
        "import ostrel_kiv.algorithms.distributing.ring as ring\n"
        "print(ring.ring_attention)\n"
        "try:\n    ring.RingDistributer().import_algorithm_packages()\n"
        "except ImportError as e:\n    print('ImportError')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["None", "ImportError"], out.stderr


# ---- model check --------------------------------------------------------------------------


class FluxSubclass(ring.FluxTransformer2DModel):
    pass


@pytest.mark.parametrize("count", [0, 1])
def test_model_check_needs_two_devices_before_looking_at_the_model(monkeypatch, count):
    monkeypatch.setattr(torch.cuda, "device_count", lambda: count)
    for model in (object(), SimpleNamespace(transformer=None)):
        with pytest.raises(ValueError, match="^RingDistributer requires at least 2 GPUs$"):
            ring.RingDistributer().model_check_fn(model)


def test_model_check_accepts_flux_and_wan_transformers(monkeypatch, tiny_flux_pipe):
    from fixtures.tiny_wan import build_wan_pipeline

    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    check = ring.RingDistributer().model_check_fn
    subclass = FluxSubclass.__new__(FluxSubclass)
    assert check(tiny_flux_pipe) is True
    assert check(build_wan_pipeline()) is True
    assert check(SimpleNamespace(transformer=subclass)) is True
    assert check(object()) is False
    assert check(SimpleNamespace(transformer=torch.nn.Linear(2, 2))) is False


# ---- exact integer arguments --------------------------------------------------------------


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda m: ring.wrap_pipeline_call(m, True), "world_size"),
        (lambda m: ring.wrap_pipeline_call(m, 2.0), "world_size"),
        (lambda m: ring.wrap_flux2d_transformer_forward(m, 2, None, False, None), "rank"),
        (lambda m: ring.wrap_flux2d_transformer_forward(m, "2", None, 0, None), "world_size"),
        (lambda m: ring.wrap_wan3d_transformer_forward(m, 2, None, 1.0, None), "rank"),
        (lambda m: ring.sync_tensor(torch.zeros(2), True, None), "dim"),
    ],
)
def test_int_arguments_are_exactly_int(call, name):
    model = torch.nn.Module()
    model.blocks = torch.nn.ModuleList([torch.nn.Linear(1, 1)])
    before = (dict(vars(model)), model.blocks[0].__dict__.copy())
    with pytest.raises(TypeError, match=f"'{name}'"):
        call(model)
    assert (dict(vars(model)), model.blocks[0].__dict__.copy()) == before


# ---- pipeline call wrapper ----------------------------------------------------------------


class Pipe:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        """Runs the pipeline."""
        self.calls.append((args, kwargs))
        return "images"


def test_pipeline_call_passes_a_generator_through_and_strips_rank(monkeypatch):
    monkeypatch.setattr(ring, "sync_tensor", lambda *a: pytest.fail("no collective with a generator"))
    monkeypatch.setattr(ring, "get_rank", lambda: pytest.fail("the rank keyword is used"))
    pipe = Pipe()
    original = pipe.__call__
    ring.wrap_pipeline_call(pipe, 2)
    assert vars(pipe)["__call__"].__wrapped__ == original and pipe.__call__.__name__ == "__call__"
    assert pipe.__call__.__doc__ == "Runs the pipeline."
    generator = torch.Generator()
    assert pipe.__call__("a cat", generator=generator, rank=1, steps=2) == "images"
    assert pipe.calls == [(("a cat",), {"generator": generator, "steps": 2})]
    assert pipe.calls[0][1]["generator"] is generator


@pytest.mark.parametrize("rank_keyword", [True, False])
def test_pipeline_call_seeds_from_rank_zeros_draw_as_an_unsigned_seed(monkeypatch, rank_keyword):
    draws, gathers = [], []
    randint = torch.randint

    def recording_randint(*args, **kwargs):
        draws.append((args, kwargs))
        return randint(*args, **{**kwargs, "device": "cpu"})

    def fake_gather(tensor, dim, group):
        gathers.append((tensor, dim, group))
        # rank 0 drew the largest value: the seed is 2**64 - 1, beyond a signed 64-bit integer
        return torch.tensor([2**63 - 1, 5], dtype=torch.int64)

    generator_devices = []
    generator_type = torch.Generator

    def recording_generator(*args, **kwargs):
        generator_devices.append(kwargs.get("device", args[0] if args else None))
        return generator_type()

    monkeypatch.setattr(torch, "randint", recording_randint)
    monkeypatch.setattr(torch, "Generator", recording_generator)
    monkeypatch.setattr(ring, "sync_tensor", fake_gather)
    monkeypatch.setattr(ring, "get_rank", lambda: 1)
    monkeypatch.setattr(ring, "_DEVICE_TYPE", "cpu")
    pipe = Pipe()
    ring.wrap_pipeline_call(pipe, 2)
    pipe.__call__(steps=2, **({"rank": 1} if rank_keyword else {}))
    assert draws == [((0, 2**63 - 1, (1,)), {"dtype": torch.int64, "device": "cpu:1"})]
    assert gathers[0][1:] == (0, None) and gathers[0][0].shape == (1,)
    (args, kwargs), = pipe.calls
    assert args == () and set(kwargs) == {"steps", "generator"}
    assert kwargs["generator"].initial_seed() == 2**64 - 1
    assert generator_devices == ["cpu:1"]  # the generator lives on this process's device


# ---- Flux forward wrapper -----------------------------------------------------------------


def test_flux_wrapper_cuts_runs_inside_the_ring_and_gathers_the_sample(rec):
    model = FakeFlux(rec)
    original = model.forward
    ring.wrap_flux2d_transformer_forward(model, 2, "config", 1, "mesh")
    assert isinstance(vars(model)["forward"], types.MethodType) and model.forward.__self__ is model
    assert model.forward.__wrapped__ == original and model.forward.__doc__ == "The fake's own forward."
    assert model.inner_forward == original  # already bound: unchanged

    hidden, text = tokens(8), tokens(4)
    img_ids, txt_ids = torch.arange(24.0).reshape(8, 3), torch.arange(12.0).reshape(4, 3)
    result = model(hidden, text, img_ids, pooled_projections="pooled", txt_ids=txt_ids, joint_attention_kwargs=None)
    (call,) = model.calls
    assert torch.equal(call["args"][0], hidden[:, 4:]) and torch.equal(call["args"][1], text[:, 2:])
    assert call["args"][2] == "pooled"  # by keyword, bound by the forward itself
    assert torch.equal(call["kwargs"]["img_ids"], img_ids[4:]) and torch.equal(call["kwargs"]["txt_ids"], txt_ids[2:])
    assert call["kwargs"]["joint_attention_kwargs"] is None and call["inside"]
    assert rec.contexts == [["mesh", "config", None]]
    (gathered, dim, group), = rec.gathers
    assert torch.equal(gathered, hidden[:, 4:] * 2) and (dim, group) == (-2, "default group")
    assert isinstance(result, tuple) and result[1] == "per-rank"
    assert torch.equal(result[0], torch.cat([hidden[:, 4:] * 2] * 2, dim=1))


def test_flux_wrapper_passes_missing_inputs_as_none_and_returns_a_tuple(rec):
    from diffusers.models.modeling_outputs import Transformer2DModelOutput

    model = FakeFlux(rec, output=lambda h: Transformer2DModelOutput(sample=h))
    ring.wrap_flux2d_transformer_forward(model, 2, "config", 0, "mesh")
    result = model(hidden_states=tokens(4))
    (call,) = model.calls
    assert call["args"][1] is None and call["kwargs"] == {"img_ids": None, "txt_ids": None}
    assert type(result) is tuple and len(result) == 1 and result[0].shape == (1, 4, 2)


def test_flux_wrapper_leaves_the_ring_when_the_forward_raises(rec):
    model = FakeFlux(rec, output=lambda h: (_ for _ in ()).throw(KeyError("boom")))
    ring.wrap_flux2d_transformer_forward(model, 2, "config", 0, "mesh")
    with pytest.raises(KeyError, match="boom"):
        model(tokens(4))
    assert rec.contexts[0][2] is KeyError and not rec.inside and rec.gathers == []


@pytest.mark.parametrize(
    "inputs, message",
    [
        (dict(hidden_states=tokens(5)), "`hidden_states`.*length 5 along dimension 1.*world size 2"),
        (dict(hidden_states=tokens(4), encoder_hidden_states=tokens(3)), "`encoder_hidden_states`.*length 3"),
        (dict(hidden_states=tokens(4), img_ids=torch.zeros(7, 3)), "`img_ids`.*length 7 along dimension 0"),
        (dict(hidden_states=tokens(4), txt_ids=torch.zeros(1, 3)), "`txt_ids`.*length 1 along dimension 0"),
    ],
)
def test_flux_wrapper_refuses_sequences_it_cannot_cut_evenly(rec, inputs, message):
    model = FakeFlux(rec)
    ring.wrap_flux2d_transformer_forward(model, 2, "config", 0, "mesh")
    with pytest.raises(ValueError, match=message):
        model(**inputs)
    assert model.calls == [] and rec.contexts == [] and rec.gathers == []


def test_flux_wrapper_with_no_processes_divides_by_zero_as_python_does(rec):
    model = FakeFlux(rec)
    ring.wrap_flux2d_transformer_forward(model, 0, "config", 0, "mesh")
    with pytest.raises(ZeroDivisionError):
        model(tokens(4))


def test_flux_inner_forward_binds_a_plain_function_to_the_cache_helper(rec):
    helper = SimpleNamespace(name="helper")

    def helper_call(self, *args, **kwargs):
        """The helper's wrapping call."""
        return (args[0] + (1 if self is helper else 100),)

    model = FakeFlux(rec)
    model.forward = helper_call  # a plain function in the instance dict
    ring.wrap_flux2d_transformer_forward(model, 2, "config", 0, "mesh", cache_helper=helper)
    assert model.inner_forward.__self__ is helper and model.inner_forward.__func__ is helper_call
    assert model.forward.__wrapped__ is helper_call and model.forward.__name__ == "helper_call"
    assert torch.equal(model(tokens(4))[0], torch.cat([tokens(4)[:, :2] + 1] * 2, dim=1))

    # a bound forward stays bound to its own object
    other = FakeFlux(rec)
    bound = other.forward
    ring.wrap_flux2d_transformer_forward(other, 2, "config", 0, "mesh", cache_helper=helper)
    assert other.inner_forward == bound and other.inner_forward.__self__ is other


# ---- Wan block wrappers -------------------------------------------------------------------


def wan_model(rec, n):
    model = torch.nn.Module()
    model.blocks = torch.nn.ModuleList([FakeBlock(rec) for _ in range(n)])
    return model


def run_blocks(model, hidden, rotary):
    for block in model.blocks:
        hidden = block(hidden, "text", "temb", rotary)
    return hidden


def test_wan_blocks_carry_their_own_defaults_and_metadata(rec):
    model = wan_model(rec, 3)
    originals = [block.forward for block in model.blocks]
    ring.wrap_wan3d_transformer_forward(model, 2, "config", 1, "mesh")
    for i, (block, original) in enumerate(zip(model.blocks, originals)):
        assert block.original_forward == original
        assert isinstance(vars(block)["forward"], types.MethodType) and block.forward.__self__ is block
        assert block.forward.__wrapped__ == original and block.forward.__doc__ == "The block's own forward."
        ref, forward, layer, count = block.forward.__defaults__
        assert ref is block and forward == original and (layer, count) == (i, 3)


@pytest.mark.parametrize("form", ["tensor", "pair"])
def test_wan_first_block_cuts_every_block_cuts_rotary_last_block_gathers(rec, form):
    model = wan_model(rec, 3)
    ring.wrap_wan3d_transformer_forward(model, 2, "config", 1, "mesh")
    hidden = tokens(8)
    if form == "tensor":
        rotary = torch.arange(32.0).reshape(1, 1, 8, 4)  # tokens at -2
        expected_rotary = rotary[:, :, 4:]
    else:
        cos, sin = torch.arange(32.0).reshape(1, 8, 1, 4), -torch.arange(32.0).reshape(1, 8, 1, 4)
        rotary, expected_rotary = (cos, sin), (cos[:, 4:], sin[:, 4:])
    out = run_blocks(model, hidden, rotary)
    for i, block in enumerate(model.blocks):
        (call,) = block.calls
        assert torch.equal(call["hidden"], hidden[:, 4:] + i) and call["inside"]
        if form == "tensor":
            assert torch.equal(call["rotary"], expected_rotary)
        else:
            assert isinstance(call["rotary"], tuple)
            assert all(torch.equal(a, b) for a, b in zip(call["rotary"], expected_rotary))
    assert len(rec.contexts) == 3 and [g[1:] for g in rec.gathers] == [(-2, "default group")]
    assert torch.equal(out, torch.cat([hidden[:, 4:] + 3] * 2, dim=1))


def test_a_single_wan_block_cuts_and_gathers_in_one_call(rec):
    model = wan_model(rec, 1)
    ring.wrap_wan3d_transformer_forward(model, 2, "config", 0, "mesh")
    out = run_blocks(model, tokens(4), torch.zeros(1, 1, 4, 2))
    assert model.blocks[0].calls[0]["hidden"].shape == (1, 2, 2) and out.shape == (1, 4, 2)
    assert len(rec.gathers) == 1


def test_wan_block_runs_compiled_forward_set_after_wrapping(rec):
    model = wan_model(rec, 2)
    ring.wrap_wan3d_transformer_forward(model, 2, "config", 0, "mesh")
    seen = []

    def compiled(hidden, text, temb, rotary):
        seen.append(rec.inside)
        return hidden * 10

    model.blocks[1].compiled_forward = compiled
    out = run_blocks(model, tokens(4), torch.zeros(1, 1, 4, 2))
    assert seen == [True] and model.blocks[1].calls == [] and len(model.blocks[0].calls) == 1
    assert torch.equal(out, torch.cat([(tokens(4)[:, :2] + 1) * 10] * 2, dim=1))


def test_wan_block_defaults_yield_to_keywords_and_duplicates_are_refused(rec):
    model = wan_model(rec, 3)
    ring.wrap_wan3d_transformer_forward(model, 2, "config", 0, "mesh")
    middle = model.blocks[1]
    out = middle(tokens(4), "text", "temb", torch.zeros(1, 1, 4, 2), _layer_id=0, _num_layers=1)
    assert middle.calls[0]["hidden"].shape == (1, 2, 2) and out.shape == (1, 4, 2)
    with pytest.raises(TypeError, match="multiple values for argument 'hidden_states'"):
        middle(tokens(4), "text", "temb", None, hidden_states=tokens(4))


def test_wan_block_refuses_a_rotary_embedding_it_cannot_cut_evenly(rec):
    model = wan_model(rec, 2)
    ring.wrap_wan3d_transformer_forward(model, 2, "config", 0, "mesh")
    bad = (torch.zeros(1, 3, 1, 4), torch.zeros(1, 3, 1, 4))
    with pytest.raises(ValueError, match=r"`rotary_emb\[0\]`.*length 3 along dimension 1.*world size 2"):
        model.blocks[0](tokens(4), "text", "temb", bad)
    assert model.blocks[0].calls == [] and rec.contexts == []


# ---- sync_tensor --------------------------------------------------------------------------


def test_sync_tensor_reshapes_the_flat_gather_along_any_dimension(monkeypatch):
    flat_calls = []

    def fake_all_gather(tensor, gather_dim, group):
        flat_calls.append((tensor.dim(), gather_dim, group))
        return torch.cat([tensor, tensor + 100])  # two processes

    mesh = SimpleNamespace(get_group=lambda: "mesh group")
    monkeypatch.setattr(ring, "all_gather_tensor", fake_all_gather)
    x = torch.arange(12.0).reshape(2, 3, 2)
    out = ring.sync_tensor(x, 1, mesh)
    assert torch.equal(out, torch.cat([x, x + 100], dim=1))
    assert flat_calls == [(1, 0, "mesh group")]
    with pytest.raises(ZeroDivisionError):
        ring.sync_tensor(torch.zeros(2, 0), 1, mesh)


# ---- _apply -------------------------------------------------------------------------------


@pytest.fixture
def mesh_env(monkeypatch):
    """Two devices, no process group, rank 1; the mesh is recorded. Restores the ring options."""
    options = ring.ring_attention._cp_options
    for name in ("convert_to_f32", "enable_load_balance", "rotate_method"):
        monkeypatch.setattr(options, name, getattr(options, name))
    calls = {"mesh": [], "flux": [], "wan": []}
    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    monkeypatch.setattr(ring, "is_initialized", lambda: False)
    monkeypatch.setattr(ring, "get_rank", lambda: 1)
    monkeypatch.setattr(ring, "init_device_mesh", lambda *a, **k: calls["mesh"].append((a, k)) or "mesh")
    return calls


@pytest.fixture
def apply_env(mesh_env, monkeypatch):
    calls = mesh_env
    monkeypatch.setattr(ring, "wrap_flux2d_transformer_forward", lambda *a, **k: calls["flux"].append((a, k)))
    monkeypatch.setattr(ring, "wrap_wan3d_transformer_forward", lambda *a, **k: calls["wan"].append((a, k)))
    return calls


def view(**hyperparameters):
    config = KrellConfig()
    config["distributer"] = "ring_attn"
    for name, value in hyperparameters.items():
        config[f"ring_attn_{name}"] = value
    return KrellConfigPrefixWrapper(config, "ring_attn_"), config


def test_apply_writes_the_process_wide_options_and_wraps_flux(apply_env, tiny_flux_pipe):
    pipe = copy.deepcopy(tiny_flux_pipe)
    krell_view, config = view(rotate_method="ALL_GATHER", convert_to_f32=False)
    assert ring.RingDistributer()._apply(pipe, krell_view) is pipe
    options = ring.ring_attention._cp_options
    assert options.convert_to_f32 is False and options.enable_load_balance is False
    assert options.rotate_method is ring.ring_attention._RotateMethod.ALL_GATHER
    assert apply_env["mesh"] == [(("cuda", (2,)), {"mesh_dim_names": ("ring_dim",)})]
    assert apply_env["flux"] == [((pipe.transformer, 2, config, 1, "mesh"), {"cache_helper": None})]
    assert vars(pipe)["__call__"].__wrapped__ == type(pipe).__call__.__get__(pipe)

    helper = object()
    other = copy.deepcopy(tiny_flux_pipe)
    other.cache_helper = helper
    ring.RingDistributer()._apply(other, view()[0])
    assert apply_env["flux"][1][1] == {"cache_helper": helper}
    assert ring.ring_attention._cp_options.rotate_method is ring.ring_attention._RotateMethod.ALL_TO_ALL


def test_apply_lets_an_error_of_the_cache_helper_lookup_through(apply_env, tiny_flux_pipe):
    # Only a missing attribute means "no helper"; any other error of the lookup propagates.
    def broken(self):
        raise RuntimeError("helper lookup failed")

    pipe = copy.deepcopy(tiny_flux_pipe)
    pipe.__class__ = type("BrokenHelperPipe", (type(pipe),), {"cache_helper": property(broken)})
    with pytest.raises(RuntimeError, match="helper lookup failed"):
        ring.RingDistributer()._apply(pipe, view()[0])
    assert apply_env["flux"] == []


def test_apply_wraps_wan_without_a_cache_helper(apply_env):
    from fixtures.tiny_wan import build_wan_pipeline

    pipe = build_wan_pipeline()
    pipe.cache_helper = object()
    krell_view, config = view()
    ring.RingDistributer()._apply(pipe, krell_view)
    assert apply_env["wan"] == [((pipe.transformer, 2, config, 1, "mesh"), {})] and apply_env["flux"] == []


def test_apply_refuses_an_unsupported_transformer_before_changing_anything(apply_env):
    pipe = SimpleNamespace(transformer=torch.nn.Linear(2, 2))
    with pytest.raises(ValueError) as error:
        ring.RingDistributer()._apply(pipe, view()[0])
    assert str(error.value) == "Unsupported transformer type: <class 'torch.nn.modules.linear.Linear'>"
    assert "__call__" not in vars(pipe) and apply_env["mesh"] == []


def test_apply_refuses_a_process_group_of_another_size(apply_env, monkeypatch, tiny_flux_pipe):
    monkeypatch.setattr(ring, "is_initialized", lambda: True)
    monkeypatch.setattr(ring, "get_world_size", lambda: 4)
    pipe = copy.deepcopy(tiny_flux_pipe)
    with pytest.raises(ValueError, match="shards over 2 devices, but the default process group has 4"):
        ring.RingDistributer()._apply(pipe, view()[0])
    assert "__call__" not in vars(pipe) and apply_env["mesh"] == []


def own_attributes(pipe):
    """The instance attributes of the pipeline, its transformer and each Wan block."""
    objects = [pipe, pipe.transformer, *getattr(pipe.transformer, "blocks", [])]
    return [dict(vars(o)) for o in objects]


@pytest.mark.parametrize("family", ["flux", "wan"])
def test_a_second_application_is_refused_and_the_first_still_runs_once(mesh_env, rec, tiny_flux_pipe, family):
    from fixtures.tiny_wan import build_wan_pipeline, wan_inputs

    from ring_scenarios import flux_inputs

    pipe = copy.deepcopy(tiny_flux_pipe) if family == "flux" else build_wan_pipeline()
    inputs = flux_inputs() if family == "flux" else wan_inputs(frames=2, height=4, width=4)
    ring.RingDistributer()._apply(pipe, view()[0])
    before = own_attributes(pipe)
    options = ring.ring_attention._cp_options
    with pytest.raises(ValueError) as error:
        ring.RingDistributer()._apply(pipe, view(rotate_method="ALL_GATHER", convert_to_f32=False)[0])
    assert str(error.value) == 'Ring attention is already applied to this pipeline; apply "ring_attn" once per pipeline.'
    # nothing rewrapped, no second mesh, the process-wide options as the first application set them
    after = own_attributes(pipe)
    assert [list(a) for a in after] == [list(b) for b in before]
    assert all(a[k] is b[k] for a, b in zip(after, before) for k in a)
    assert len(mesh_env["mesh"]) == 1
    assert options.rotate_method is ring.ring_attention._RotateMethod.ALL_TO_ALL and options.convert_to_f32 is True
    # a transformer call goes through the first application's wrappers once: one gather
    pipe.transformer(**inputs, return_dict=False)
    assert len(rec.gathers) == 1
