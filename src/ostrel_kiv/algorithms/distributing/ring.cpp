// RingDistributer ("ring_attn") and the wrappers that shard a Flux or Wan transformer's token
// sequence over the processes of one machine, one process per device.
//
// Every process applies the same configuration to its own copy of the pipeline and makes the same
// calls. The pipeline call wrapper gives all processes the same random generator; the transformer
// wrappers hand the transformer this process's piece of the sequence, run its attention as ring
// attention inside `RingDistributedContext`, and gather the output's pieces back into the whole
// sequence. The collectives inside the wrappers are the processes' only meeting points.
//
// The device type of the mesh, the seed draw and the generator is the module attribute
// `_DEVICE_TYPE` ("cuda"); it is read at every use.
#include <cstdint>
#include <string>

#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::getattr;
using pyclass::setattr;

namespace {

constexpr const char* kModuleName = "ostrel_kiv.algorithms.distributing.ring";

// A name of the running function's module, read now, as Python resolves a global.
#define GLOBAL(name) pyclass::module_global(PYC_STR(name))

py::object device_count() {
  return pyclass::call_method(getattr(GLOBAL("torch"), PYC_STR("cuda")), PYC_STR("device_count"));
}

py::object default_group() {
  return pyclass::steal(PyObject_CallNoArgs(GLOBAL("_get_default_group").ptr()));
}

// Refuses a tensor whose length along `dim` cannot be cut into `world_size` equal pieces: the
// gather needs equal pieces from every process, and an unequal cut would leave some processes
// waiting in a collective that others never reach. All processes see the same shapes, so all of
// them refuse alike, before any collective runs.
void check_divisible(py::handle tensor, const std::string& name, py::handle dim,
                     py::handle world_size) {
  py::object length = pyclass::item(getattr(tensor, PYC_STR("shape")), dim);
  py::object rest = pyclass::steal(PyNumber_Remainder(length.ptr(), world_size.ptr()));
  if (pyclass::truthy(rest)) {
    pyclass::value_error("Cannot shard `" + name + "` over the processes: its length " +
                         pyclass::format(length, "") + " along dimension " +
                         pyclass::format(dim, "") + " is not divisible by the world size " +
                         pyclass::format(world_size, "") + ".");
  }
}

// tensor.chunk(world_size, dim)[rank]
py::object cut(py::handle tensor, py::handle dim, py::handle world_size, py::handle rank) {
  py::object pieces = pyclass::call_method(tensor, PYC_STR("chunk"), {world_size, dim});
  return pyclass::item(pieces, rank);
}

py::object call_sync_tensor(py::handle tensor, py::handle dim, py::handle group) {
  py::object args = py::make_tuple(tensor, dim, group);
  return pyclass::call(GLOBAL("sync_tensor"), args);
}

// Gives `wrapper` the metadata of `wrapped` (name, documentation, `__wrapped__`).
void take_metadata(py::handle wrapper, py::handle wrapped) {
  pyclass::call(GLOBAL("update_wrapper"), py::make_tuple(wrapper, wrapped));
}

py::object method_type(py::handle function, py::handle instance) {
  return pyclass::call(GLOBAL("MethodType"), py::make_tuple(function, instance));
}

// ---- sync_tensor --------------------------------------------------------------------------

py::object sync_tensor(Call& c) {
  py::handle dim = c[1];
  py::object group = c.get(2);
  py::object tensor =
      pyclass::call_method(c[0], PYC_STR("transpose"), {py::int_(0), dim});
  tensor = pyclass::call_method(tensor, PYC_STR("contiguous"));
  if (group.is_none()) group = default_group();
  py::object pg = group;
  int is_pg = PyObject_IsInstance(group.ptr(), GLOBAL("ProcessGroup").ptr());
  if (is_pg < 0) throw py::error_already_set();
  if (!is_pg) pg = pyclass::call_method(group, PYC_STR("get_group"));

  py::list x_shape(getattr(tensor, PYC_STR("shape")));
  py::object flat = pyclass::call_method(tensor, PYC_STR("flatten"));
  py::object x_numel = pyclass::call_method(flat, PYC_STR("numel"));

  py::dict kwargs;
  kwargs["gather_dim"] = py::int_(0);
  kwargs["group"] = pg;
  py::object gathered = pyclass::call(GLOBAL("all_gather_tensor"), py::make_tuple(flat), kwargs);
  int is_async = PyObject_IsInstance(gathered.ptr(), GLOBAL("AsyncCollectiveTensor").ptr());
  if (is_async < 0) throw py::error_already_set();
  if (is_async) gathered = pyclass::call_method(gathered, PYC_STR("wait"));

  // x_shape[0] *= gathered.numel() // x_numel: the group size when every process sent as much.
  py::object count = pyclass::call_method(gathered, PYC_STR("numel"));
  py::object factor = pyclass::steal(PyNumber_FloorDivide(count.ptr(), x_numel.ptr()));
  x_shape[0] = pyclass::steal(PyNumber_Multiply(py::object(x_shape[0]).ptr(), factor.ptr()));
  py::object out = pyclass::call_method(gathered, PYC_STR("reshape"), {py::tuple(x_shape)});
  return pyclass::call_method(out, PYC_STR("transpose"), {py::int_(0), dim});
}

// ---- pipeline call ------------------------------------------------------------------------

// Closure: (the pipeline's former call, world_size).
py::object pipeline_call(Call& c) {
  py::handle original = PyTuple_GET_ITEM(c.closure().ptr(), 0);
  py::handle world_size = PyTuple_GET_ITEM(c.closure().ptr(), 1);
  py::tuple args = c.args();
  py::dict kwargs = c.kwargs();  // a fresh dict per call, as **kwargs is

  py::object rank;
  if (pyclass::contains(kwargs, PYC_STR("rank"))) {
    rank = pyclass::call_method(kwargs, PYC_STR("pop"), {PYC_STR("rank")});
  } else {
    rank = pyclass::steal(PyObject_CallNoArgs(GLOBAL("get_rank").ptr()));
  }
  if (!pyclass::contains(kwargs, PYC_STR("generator"))) {
    py::object torch = GLOBAL("torch");
    py::str device(pyclass::format(GLOBAL("_DEVICE_TYPE"), "") + ":" +
                   pyclass::format(rank, ""));
    py::dict draw;
    draw["dtype"] = getattr(torch, PYC_STR("int64"));
    draw["device"] = device;
    py::object seed_t = pyclass::call(
        getattr(torch, PYC_STR("randint")),
        py::make_tuple(py::int_(0), py::int_(INT64_MAX), py::make_tuple(py::int_(1))), draw);
    py::object gathered = call_sync_tensor(seed_t, py::int_(0), py::none());
    py::object first = pyclass::item(
        pyclass::call_method(gathered, PYC_STR("chunk"), {world_size, py::int_(0)}), py::int_(0));
    py::object value = pyclass::call_method(first, PYC_STR("item"));
    // Shifted into [2**63, 2**64): a Python int, within the generator's unsigned 64-bit range.
    py::object low = pyclass::steal(PyLong_FromLongLong(INT64_MIN));
    py::object seed = pyclass::steal(PyNumber_Subtract(value.ptr(), low.ptr()));
    py::dict where;
    where["device"] = device;
    py::object generator = pyclass::call(getattr(torch, PYC_STR("Generator")), py::tuple(), where);
    pyclass::call_method(generator, PYC_STR("manual_seed"), {seed});
    kwargs[PYC_STR("generator")] = generator;
  }
  return pyclass::call(original, args, kwargs);
}

py::object wrap_pipeline_call(Call& c) {
  py::handle model = c[0], world_size = c[1];
  py::object original = getattr(model, PYC_STR("__call__"));
  py::object wrapper = pyclass::make_function("wrap_pipeline_call.<locals>.new_forward",
                                              kModuleName, "(*args, **kwargs)", pipeline_call,
                                              py::make_tuple(original, world_size));
  take_metadata(wrapper, original);
  setattr(model, PYC_STR("__call__"), wrapper);
  return py::none();
}

// `callable` bound to `owner` as a class attribute is bound to an instance: through the `__get__`
// of its type. A type without one (a bound method, a partial) leaves the callable as it is; reading
// `callable.__get__` instead would reach a bound method's function and bind that one anew.
py::object bind(py::handle callable, py::handle owner) {
  descrgetfunc get = Py_TYPE(callable.ptr())->tp_descr_get;
  if (!get) return py::reinterpret_borrow<py::object>(callable);
  return pyclass::steal(get(callable.ptr(), owner.ptr(),
                            reinterpret_cast<PyObject*>(Py_TYPE(owner.ptr()))));
}

// ---- Flux transformer ---------------------------------------------------------------------

// Closure: (world_size, rank, mesh, krell_config).
py::object flux_forward(Call& c) {
  py::handle closure = c.closure();
  py::handle world_size = PyTuple_GET_ITEM(closure.ptr(), 0);
  py::handle rank = PyTuple_GET_ITEM(closure.ptr(), 1);
  py::handle mesh = PyTuple_GET_ITEM(closure.ptr(), 2);
  py::handle krell_config = PyTuple_GET_ITEM(closure.ptr(), 3);
  py::handle self = c.self();
  py::object hidden_states = c.get(0), encoder_hidden_states = c.get(1), img_ids = c.get(2),
             txt_ids = c.get(3);

  py::int_ tokens(1), positions(0);
  check_divisible(hidden_states, "hidden_states", tokens, world_size);
  if (!encoder_hidden_states.is_none()) {
    check_divisible(encoder_hidden_states, "encoder_hidden_states", tokens, world_size);
  }
  if (!img_ids.is_none()) check_divisible(img_ids, "img_ids", positions, world_size);
  if (!txt_ids.is_none()) check_divisible(txt_ids, "txt_ids", positions, world_size);

  hidden_states = cut(hidden_states, tokens, world_size, rank);
  if (!encoder_hidden_states.is_none()) {
    encoder_hidden_states = cut(encoder_hidden_states, tokens, world_size, rank);
  }
  if (!img_ids.is_none()) img_ids = cut(img_ids, positions, world_size, rank);
  if (!txt_ids.is_none()) txt_ids = cut(txt_ids, positions, world_size, rank);

  py::object context = pyclass::call(GLOBAL("RingDistributedContext"),
                                     py::make_tuple(mesh, krell_config));
  py::object output = pyclass::with(context, [&](py::handle) {
    py::object inner = getattr(self, PYC_STR("inner_forward"));
    py::tuple extra = c.args();
    py::tuple args(2 + PyTuple_GET_SIZE(extra.ptr()));
    PyTuple_SET_ITEM(args.ptr(), 0, hidden_states.inc_ref().ptr());
    PyTuple_SET_ITEM(args.ptr(), 1, encoder_hidden_states.inc_ref().ptr());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(extra.ptr()); ++i) {
      PyObject* item = PyTuple_GET_ITEM(extra.ptr(), i);
      Py_INCREF(item);
      PyTuple_SET_ITEM(args.ptr(), 2 + i, item);
    }
    py::dict kwargs;
    kwargs[PYC_STR("img_ids")] = img_ids;
    kwargs[PYC_STR("txt_ids")] = txt_ids;
    for (auto entry : c.kwargs()) {
      if (pyclass::contains(kwargs, entry.first)) {
        pyclass::type_error(pyclass::str(getattr(inner, PYC_STR("__qualname__"))) +
                            "() got multiple values for keyword argument '" +
                            pyclass::str(entry.first) + "'");
      }
      kwargs[entry.first] = entry.second;
    }
    return pyclass::call(inner, args, kwargs);
  });

  py::object sample = call_sync_tensor(pyclass::item(output, py::int_(0)), py::int_(-2),
                                       default_group());
  py::object rest = pyclass::steal(PySequence_Tuple(
      pyclass::item(output, pyclass::steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr)))
          .ptr()));
  py::tuple result(1 + PyTuple_GET_SIZE(rest.ptr()));
  PyTuple_SET_ITEM(result.ptr(), 0, sample.release().ptr());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rest.ptr()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(rest.ptr(), i);
    Py_INCREF(item);
    PyTuple_SET_ITEM(result.ptr(), 1 + i, item);
  }
  return std::move(result);
}

py::object wrap_flux2d_transformer_forward(Call& c) {
  py::handle model = c[0], world_size = c[1], krell_config = c[2], rank = c[3], mesh = c[4],
             cache_helper = c[5];
  py::object original = getattr(model, PYC_STR("forward"));
  py::object wrapper = pyclass::make_function(
      "wrap_flux2d_transformer_forward.<locals>.new_forward", kModuleName,
      "(self, hidden_states, encoder_hidden_states=None, img_ids=None, txt_ids=None, *args, "
      "**kwargs)",
      flux_forward, py::make_tuple(world_size, rank, mesh, krell_config));
  take_metadata(wrapper, original);
  setattr(model, PYC_STR("forward"), method_type(wrapper, model));
  // Descriptor binding: a bound callable (the transformer's own forward, a cache helper's
  // wrapping call) comes back as it is; only a plain function is bound to the helper or model.
  py::handle owner = cache_helper.is_none() ? model : cache_helper;
  setattr(model, PYC_STR("inner_forward"), bind(original, owner));
  return py::none();
}

// ---- Wan transformer ----------------------------------------------------------------------

// Cuts the rotary embedding the transformer hands every block: a single tensor along its token
// dimension -2, or each tensor of a (cos, sin) pair laid out (batch, tokens, 1, dim) along 1.
py::object cut_rotary(py::handle rotary_emb, py::handle world_size, py::handle rank) {
  if (PyTuple_Check(rotary_emb.ptr()) || PyList_Check(rotary_emb.ptr())) {
    py::int_ tokens(1);
    py::tuple parts = py::reinterpret_steal<py::tuple>(PySequence_Tuple(rotary_emb.ptr()));
    if (!parts) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.ptr()); ++i) {
      check_divisible(PyTuple_GET_ITEM(parts.ptr(), i), "rotary_emb[" + std::to_string(i) + "]",
                      tokens, world_size);
    }
    py::tuple pieces(PyTuple_GET_SIZE(parts.ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.ptr()); ++i) {
      PyTuple_SET_ITEM(pieces.ptr(), i,
                       cut(PyTuple_GET_ITEM(parts.ptr(), i), tokens, world_size, rank)
                           .release()
                           .ptr());
    }
    return std::move(pieces);
  }
  py::int_ tokens(-2);
  check_divisible(rotary_emb, "rotary_emb", tokens, world_size);
  return cut(rotary_emb, tokens, world_size, rank);
}

// Closure: (world_size, rank, mesh, krell_config).
py::object block_forward(Call& c) {
  py::handle closure = c.closure();
  py::handle world_size = PyTuple_GET_ITEM(closure.ptr(), 0);
  py::handle rank = PyTuple_GET_ITEM(closure.ptr(), 1);
  py::handle mesh = PyTuple_GET_ITEM(closure.ptr(), 2);
  py::handle krell_config = PyTuple_GET_ITEM(closure.ptr(), 3);
  py::object hidden_states = c.get(0);
  py::handle encoder_hidden_states = c[1], temb = c[2];
  py::handle block = c[4], original_forward = c[5], layer_id = c[6], num_layers = c[7];

  py::int_ tokens(-2);
  const bool first = pyclass::compare(layer_id, py::int_(0), Py_EQ);
  if (first) check_divisible(hidden_states, "hidden_states", tokens, world_size);
  // The rotary embedding covers the whole sequence in every block; each block takes its piece.
  py::object rotary_emb = cut_rotary(c[3], world_size, rank);
  if (first) hidden_states = cut(hidden_states, tokens, world_size, rank);

  py::object forward_to_call =
      pyclass::attr_or(block, PYC_STR("compiled_forward"), original_forward);

  py::object context = pyclass::call(GLOBAL("RingDistributedContext"),
                                     py::make_tuple(mesh, krell_config));
  hidden_states = pyclass::with(context, [&](py::handle) {
    return pyclass::call(forward_to_call,
                         py::make_tuple(hidden_states, encoder_hidden_states, temb, rotary_emb));
  });

  py::object last = pyclass::steal(PyNumber_Subtract(num_layers.ptr(), py::int_(1).ptr()));
  if (pyclass::compare(layer_id, last, Py_EQ)) {
    hidden_states = call_sync_tensor(hidden_states, tokens, default_group());
  }
  return hidden_states;
}

py::object wrap_wan3d_transformer_forward(Call& c) {
  py::handle model = c[0], world_size = c[1], krell_config = c[2], rank = c[3], mesh = c[4];
  // Parsed per call, not kept in a C++ static: the parse runs Python, and a static's guard held
  // across Python code can deadlock threads making their first call at once.
  const pyclass::Signature parsed = pyclass::Signature::parse(
      "(self, hidden_states, encoder_hidden_states, temb, rotary_emb, _block_ref=None, "
      "_original_forward=None, _layer_id=None, _num_layers=None)");
  py::object blocks = getattr(model, PYC_STR("blocks"));
  Py_ssize_t i = 0;
  for (py::handle block : blocks) {
    py::object block_original = getattr(block, PYC_STR("forward"));
    const Py_ssize_t count = PyObject_Size(blocks.ptr());
    if (count < 0) throw py::error_already_set();

    // The block's own defaults: itself, its former forward, its index and the number of blocks.
    pyclass::Signature sig = parsed;
    py::object defaults[] = {py::reinterpret_borrow<py::object>(block), block_original,
                             py::int_(i), py::int_(count)};
    for (int k = 0; k < 4; ++k) sig.params[5 + k].default_value = defaults[k];
    sig.text = "(self, hidden_states, encoder_hidden_states, temb, rotary_emb, _block_ref, "
               "_original_forward, _layer_id, _num_layers)";
    py::object wrapper = pyclass::make_function(
        "wrap_wan3d_transformer_forward.<locals>.block_forward", kModuleName, std::move(sig),
        block_forward, py::make_tuple(world_size, rank, mesh, krell_config));
    take_metadata(wrapper, block_original);
    setattr(wrapper, PYC_STR("__defaults__"),
            py::make_tuple(defaults[0], defaults[1], defaults[2], defaults[3]));
    setattr(block, PYC_STR("original_forward"), block_original);
    setattr(block, PYC_STR("forward"), method_type(wrapper, block));
    ++i;
  }
  return py::none();
}

// ---- RingDistributer ----------------------------------------------------------------------

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `name` in the instance dictionary of `obj` (not a class attribute of the same name).
bool holds_own(py::handle obj, py::handle name) {
  py::object own = pyclass::attr_or(obj, PYC_STR("__dict__"), py::handle());
  return own && pyclass::contains(own, name);
}

// Whether an earlier application installed its transformer wrappers: the Flux wrapper leaves the
// transformer's `inner_forward`, the Wan wrapper every block's `original_forward`.
bool ring_installed(py::handle transformer) {
  if (holds_own(transformer, PYC_STR("inner_forward"))) return true;
  py::object blocks = pyclass::attr_or(transformer, PYC_STR("blocks"), py::handle());
  if (!blocks || !PySequence_Check(blocks.ptr())) return false;
  for (py::handle block : blocks) {
    if (holds_own(block, PYC_STR("original_forward"))) return true;
  }
  return false;
}

void declare_distributer(py::module_& m) {
  py::module_ builtins = py::module_::import("builtins");
  py::object str = builtins.attr("str"), dict = builtins.attr("dict"),
             list = builtins.attr("list"), boolean = builtins.attr("bool");

  py::dict references;
  references["Implementation"] =
      "https://pytorch.org/tutorials/prototype/context_parallel.html";
  references["Paper"] = "https://arxiv.org/abs/2310.01889";
  py::list runs_on = pyclass::str_list({"cuda"});
  py::dict compatible;
  compatible["compiler"] = pyclass::str_list({"torch_compile"});
  compatible["cacher"] = pyclass::str_list({"auto", "taylor_auto"});
  compatible["quantizer"] = pyclass::str_list({"fp8"});
  compatible["factorizer"] = pyclass::str_list({"qkv_diffusers"});
  compatible["pruner"] = pyclass::str_list({"padding_pruning"});

  pyclass::ClassBuilder cls(m, "RingDistributer", py::make_tuple(m.attr("OstrelDistributer")));
  cls.doc("Distribute the attention of a Flux or Wan transformer pipeline over the devices of a "
          "process group with ring attention.\n\n"
          "One process per device: every process applies the same configuration to its own copy "
          "of the pipeline and makes the same pipeline calls. Each process keeps only its piece "
          "of the token sequence's queries, keys and values; the key and value pieces travel "
          "around the ring so that every query attends to every key.");
  cls.attr("algorithm_name", py::str("ring_attn"), str)
      .attr("references", references)
      .attr("tokenizer_required", py::bool_(false), boolean)
      .attr("processor_required", py::bool_(false), boolean)
      .attr("runs_on", runs_on, list[str])
      .attr("dataset_required", py::bool_(false), boolean)
      .attr("compatible_algorithms", compatible, dict[py::make_tuple(str, list[str])]);

  cls.def("get_hyperparameters", "(self) -> list", [](Call&) {
    py::list hyperparameters;
    py::dict boolean_kwargs;
    boolean_kwargs["default"] = py::bool_(true);
    boolean_kwargs["meta"] = pyclass::desc_meta(
        "Allowing intermediate computations in the attention mechanism to be upcast to 32-bit.");
    hyperparameters.append(pyclass::call(
        GLOBAL("Boolean"), py::make_tuple(py::str("convert_to_f32")), boolean_kwargs));
    py::dict categorical_kwargs;
    categorical_kwargs["default_value"] = py::str("ALL_TO_ALL");
    categorical_kwargs["meta"] =
        pyclass::desc_meta("The method to use for rotating the computations.");
    categorical_kwargs["choices"] = pyclass::str_list({"ALL_TO_ALL", "ALL_GATHER"});
    hyperparameters.append(pyclass::call(GLOBAL("CategoricalHyperparameter"),
                                         py::make_tuple(py::str("rotate_method")),
                                         categorical_kwargs));
    return hyperparameters;
  });

  cls.def("model_check_fn", "(self, model: Any) -> bool", [](Call& c) -> py::object {
    if (pyclass::compare(device_count(), py::int_(2), Py_LT)) {
      pyclass::value_error("RingDistributer requires at least 2 GPUs");
    }
    py::object t = pyclass::attr_or(c[0], PYC_STR("transformer"), py::handle());
    if (!t) return py::bool_(false);
    return py::bool_(is_instance(t, GLOBAL("FluxTransformer2DModel")) ||
                     is_instance(t, GLOBAL("WanTransformer3DModel")));
  });

  cls.def("_apply", "(self, model: Any, krell_config: KrellConfigPrefixWrapper) -> Any",
          [](Call& c) {
    py::handle model = c[0], krell_config = c[1];
    // What cannot be sharded is refused before anything changes: the pipeline stays as it was.
    py::object transformer = getattr(model, PYC_STR("transformer"));
    if (!is_instance(transformer, GLOBAL("FluxTransformer2DModel")) &&
        !is_instance(transformer, GLOBAL("WanTransformer3DModel"))) {
      pyclass::value_error("Unsupported transformer type: " +
                           pyclass::str(py::type::handle_of(transformer)));
    }
    // Wrapping the wrappers would make the first wrapper reach itself through `inner_forward`
    // and cut its own piece again at every level, until a piece of length 1 cannot be cut.
    if (ring_installed(transformer)) {
      pyclass::value_error("Ring attention is already applied to this pipeline; apply "
                           "\"ring_attn\" once per pipeline.");
    }
    // A process group of another size than the device count would leave the collectives
    // waiting for processes that never come.
    if (pyclass::truthy(pyclass::steal(PyObject_CallNoArgs(GLOBAL("is_initialized").ptr())))) {
      py::object processes = pyclass::steal(PyObject_CallNoArgs(GLOBAL("get_world_size").ptr()));
      py::object devices = device_count();
      if (pyclass::compare(processes, devices, Py_NE)) {
        pyclass::value_error("RingDistributer shards over " + pyclass::format(devices, "") +
                             " devices, but the default process group has " +
                             pyclass::format(processes, "") +
                             " processes; start one process per device.");
      }
    }

    py::object ring_attention = GLOBAL("ring_attention");
    py::object options = getattr(ring_attention, PYC_STR("_cp_options"));
    setattr(options, PYC_STR("convert_to_f32"), pyclass::item(krell_config, PYC_STR("convert_to_f32")));
    setattr(options, PYC_STR("enable_load_balance"), py::bool_(false));
    py::object method = pyclass::item(krell_config, PYC_STR("rotate_method"));
    setattr(options, PYC_STR("rotate_method"),
            getattr(getattr(ring_attention, PYC_STR("_RotateMethod")), method));

    pyclass::call(GLOBAL("wrap_pipeline_call"), py::make_tuple(model, device_count()));
    py::dict mesh_kwargs;
    mesh_kwargs["mesh_dim_names"] = py::make_tuple(py::str("ring_dim"));
    py::object mesh =
        pyclass::call(GLOBAL("init_device_mesh"),
                      py::make_tuple(GLOBAL("_DEVICE_TYPE"), py::make_tuple(device_count())),
                      mesh_kwargs);
    py::object rank = pyclass::steal(PyObject_CallNoArgs(GLOBAL("get_rank").ptr()));
    py::object world_size = device_count();

    transformer = getattr(model, PYC_STR("transformer"));
    py::object base_config = getattr(krell_config, PYC_STR("_base_config"));
    if (is_instance(transformer, GLOBAL("FluxTransformer2DModel"))) {
      py::dict kwargs;
      // Only a missing attribute means "no helper"; any other error of the lookup propagates.
      kwargs["cache_helper"] = pyclass::attr_or(model, PYC_STR("cache_helper"), py::none());
      pyclass::call(GLOBAL("wrap_flux2d_transformer_forward"),
                    py::make_tuple(transformer, world_size, base_config, rank, mesh), kwargs);
    } else if (is_instance(transformer, GLOBAL("WanTransformer3DModel"))) {
      pyclass::call(GLOBAL("wrap_wan3d_transformer_forward"),
                    py::make_tuple(transformer, world_size, base_config, rank, mesh));
    } else {
      pyclass::value_error("Unsupported transformer type: " +
                           pyclass::str(py::type::handle_of(transformer)));
    }
    return py::reinterpret_borrow<py::object>(model);
  });

  cls.def("import_algorithm_packages", "(self) -> dict", [](Call&) {
    pyclass::call(GLOBAL("import_module"),
                  py::make_tuple(py::str("torch.distributed.tensor.experimental._attention")));
    return py::dict();
  });
  cls.finish();
}

}  // namespace

PYCLASS_MODULE(ring, m) {
  m.doc() = "Ring-attention distributer: Flux and Wan transformers sharded over a process group.";
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "functools", {"update_wrapper"});
  pyclass::import_into(m, "types", {"MethodType"});
  pyclass::import_into(m, "importlib", {"import_module"});
  pyclass::import_into(m, "torch.distributed",
                       {"ProcessGroup", "get_rank", "get_world_size", "is_initialized"});
  pyclass::import_into(m, "torch.distributed.device_mesh", {"init_device_mesh"});
  pyclass::import_into(m, "torch.distributed.distributed_c10d", {"_get_default_group"});
  pyclass::import_into(m, "torch.distributed._functional_collectives",
                       {"all_gather_tensor", "AsyncCollectiveTensor"});
  pyclass::import_into(m, "diffusers", {"FluxTransformer2DModel", "WanTransformer3DModel"});
  pyclass::import_into(m, "ConfigSpace", {"CategoricalHyperparameter"});
  pyclass::import_into(m, "ostrel.config.krell_space", {"Boolean"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.distributing", {"OstrelDistributer"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.distributing.utils.ring_utils",
                       {"RingDistributedContext"});

  m.attr("ring_attention") = py::none();
  try {
    m.attr("ring_attention") =
        py::module_::import("torch.distributed.tensor.experimental._attention");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  m.attr("_DEVICE_TYPE") = py::str("cuda");

  pyclass::def_function(m, "sync_tensor", "(tensor, dim: int, group)", sync_tensor,
                        "Gather `tensor` from all processes of `group` (None: the default group), "
                        "concatenated along `dim` in rank order, with one flat all-gather.");
  pyclass::def_function(m, "wrap_pipeline_call", "(model, world_size: int) -> None",
                        wrap_pipeline_call,
                        "Make every call of the pipeline draw its noise from a generator seeded "
                        "alike in all processes, unless the call passes its own `generator`.");
  pyclass::def_function(
      m, "wrap_flux2d_transformer_forward",
      "(model, world_size: int, krell_config, rank: int, mesh, cache_helper=None) -> None",
      wrap_flux2d_transformer_forward,
      "Make the Flux transformer work on this process's piece of the image and text tokens with "
      "ring attention, and gather the output sample's pieces.");
  pyclass::def_function(m, "wrap_wan3d_transformer_forward",
                        "(model, world_size: int, krell_config, rank: int, mesh) -> None",
                        wrap_wan3d_transformer_forward,
                        "Make the Wan transformer's blocks work on this process's piece of the "
                        "token sequence with ring attention; the last block gathers the pieces.");
  declare_distributer(m);
}
