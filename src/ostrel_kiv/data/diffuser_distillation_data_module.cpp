// Distillation datasets of a teacher pipeline's denoiser: the collection helper that records
// every denoiser call's latent and output, the dataset that serves the records from disk, and
// the data module that generates them caption by caption, resumably, from one master seed.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

#include <unistd.h>

namespace py = pybind11;
using pyclass::Call;
using pyclass::module_global;

namespace {

// Whether the interpreter runs with assertions (`python -O` turns them off).
bool g_assertions = true;

constexpr const char* kSplits[] = {"train", "val", "test"};

py::object attr(py::handle obj, py::handle name) { return pyclass::getattr(obj, name); }

py::object os_path(py::handle name) { return attr(attr(module_global(PYC_STR("os")), PYC_STR("path")), name); }

py::object join(std::initializer_list<py::handle> parts) {
  py::tuple args(parts.size());
  size_t i = 0;
  for (py::handle p : parts) args[i++] = py::reinterpret_borrow<py::object>(p);
  return pyclass::call(module_global(PYC_STR("join")), args);
}

bool exists(py::handle path) {
  return pyclass::truthy(pyclass::call(os_path(PYC_STR("exists")), py::make_tuple(path)));
}

void makedirs(py::handle path) {
  py::dict kwargs;
  kwargs[PYC_STR("exist_ok")] = py::bool_(true);
  pyclass::call(attr(module_global(PYC_STR("os")), PYC_STR("makedirs")), py::make_tuple(path), kwargs);
}

// A name in the same folder that no record or parameters file can have.
py::object temporary_beside(py::handle directory, py::handle name) {
  py::str tmp_name =
      pyclass::text("." + pyclass::str(name) + "." + std::to_string(getpid()) + ".tmp");
  return join({directory, tmp_name});
}

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// The names the module writes: the parameters file, and the records `<k>.pt`.
bool is_parameters_name(const std::string& name) { return name == "parameters.json"; }

bool is_record_name(const std::string& name) {
  const std::string suffix = ".pt";
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         all_digits(name.substr(0, name.size() - suffix.size()));
}

// Whether `file` is a temporary file as `temporary_beside` names one, `.<name>.<pid>.tmp`, of a
// name that `is_own` accepts.
bool is_temporary_of(const std::string& file, bool (*is_own)(const std::string&)) {
  const std::string suffix = ".tmp";
  if (file.size() <= 1 + suffix.size() || file[0] != '.' ||
      file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string stem = file.substr(1, file.size() - 1 - suffix.size());  // <name>.<pid>
  const size_t dot = stem.rfind('.');
  return dot != std::string::npos && all_digits(stem.substr(dot + 1)) && is_own(stem.substr(0, dot));
}

// Removes from `directory` the temporary files that writes of this module left when their
// process was killed: nothing else removes them, and every crash would add one more, up to a
// record's size. Only one generation writes to a folder at a time, so none of them is in use.
// Only regular files named as the module names its own temporary files of names that `is_own`
// accepts go: no folder, and no symbolic link (whatever it points to stays untouched).
void remove_stale_temporaries(py::handle directory, bool (*is_own)(const std::string&)) {
  py::object os = module_global(PYC_STR("os"));
  py::object scan = pyclass::call(attr(os, PYC_STR("scandir")), py::make_tuple(directory));
  pyclass::with(scan, [&](py::handle entries) {
    for (py::handle entry : entries) {
      if (!is_temporary_of(pyclass::str(attr(entry, PYC_STR("name"))), is_own)) continue;
      if (!pyclass::truthy(pyclass::call_method_kw(entry, PYC_STR("is_file"),
                                                   PYC_KWNAMES("follow_symlinks"),
                                                   {py::bool_(false)}))) {
        continue;
      }
      try {
        pyclass::call(attr(os, PYC_STR("remove")), py::make_tuple(attr(entry, PYC_STR("path"))));
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;  // gone already is as good
      }
    }
    return py::none();
  });
}

// Adds `note` to the Python exception that `error` carries, so that its message names what
// failed while its type stays the same. `add_note` arrived with Python 3.11: before it, and
// should adding fail, the error stays as it is, since it is the one that matters.
void add_note(const py::error_already_set& error, const std::string& note) {
  py::handle value = error.value();
  if (!value) return;
  if (PyObject* r = PyObject_CallMethod(value.ptr(), "add_note", "O", pyclass::text(note).ptr())) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();
  }
}

// os.remove(tmp), whatever the outcome, leaving any pending Python error as it was.
void remove_quietly(py::handle os, py::handle tmp) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (PyObject* r = PyObject_CallMethod(os.ptr(), "remove", "O", tmp.ptr())) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();  // nothing was created, or it is gone already
  }
  PyErr_Restore(t, v, tb);
}

// Writes a file atomically: `write(tmp)` fills a temporary file beside `path`, which then
// replaces `path` in one step. An interrupted or failed write leaves no partial file under
// `path` (the temporary one is removed on failure; one of a killed process stays until the
// next generation in the folder removes it). A failure names `path`.
template <typename Write>
void write_atomically(py::handle directory, py::handle name, Write write) {
  py::object path = join({directory, name});
  py::object tmp = temporary_beside(directory, name);
  py::object os = module_global(PYC_STR("os"));
  try {
    write(tmp);
    pyclass::call(attr(os, PYC_STR("replace")), py::make_tuple(tmp, path));
  } catch (py::error_already_set& error) {
    remove_quietly(os, tmp);
    add_note(error, "while writing " + pyclass::str(py::repr(path)));
    throw;
  } catch (...) {
    // A thread being ended (a daemon thread at interpreter exit) holds no GIL: no Python may
    // run here, and the unwinding must go on.
    pyclass::rethrow_if_foreign();
    remove_quietly(os, tmp);
    throw;
  }
}

// ---- InternalStateCollectionHelper --------------------------------------------------------

// list.append(value), with the list's own fast path when it is a plain list.
void append(py::handle list, py::handle value) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0) throw py::error_already_set();
  } else {
    pyclass::call_method(list, PYC_STR("append"), {value});
  }
}

// results[0], with the tuple's own fast path.
py::object first_item(py::handle results) {
  if (PyTuple_CheckExact(results.ptr()) && PyTuple_GET_SIZE(results.ptr()) > 0) {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(results.ptr(), 0));
  }
  return pyclass::item(results, py::int_(0));
}

// The recording wrapper: runs at every denoiser call, so it calls through the C API directly.
py::object recording_forward(Call& c) {
  py::handle helper = PyTuple_GET_ITEM(c.closure().ptr(), 0);
  py::tuple args = c.args();
  py::dict kwargs = c.kwargs();
  // self.inputs.append(self.latent_extractor_fn(args, kwargs)): before the denoiser runs
  py::object inputs = attr(helper, PYC_STR("inputs"));
  py::object extractor = attr(helper, PYC_STR("latent_extractor_fn"));
  PyObject* extractor_args[] = {args.ptr(), kwargs.ptr()};
  py::object latent = pyclass::steal(PyObject_Vectorcall(extractor.ptr(), extractor_args, 2, nullptr));
  append(inputs, latent);
  py::object results = pyclass::call(attr(helper, PYC_STR("original_forward")), args, kwargs);
  PyObject* return_dict = PyDict_GetItemWithError(kwargs.ptr(), PYC_STR("return_dict").ptr());
  if (!return_dict && PyErr_Occurred()) throw py::error_already_set();
  py::object output = return_dict && pyclass::truthy(return_dict)
                          ? pyclass::item(results, PYC_STR("sample"))
                          : first_item(results);
  append(attr(helper, PYC_STR("outputs")), output);
  return results;
}

void define_helper(py::module_& m) {
  pyclass::ClassBuilder(m, "InternalStateCollectionHelper")
      .doc("Records the latent input and the output of every call of a pipeline's denoiser.\n\n"
           "`enable` puts a recording wrapper in place of the denoiser's `forward`, `disable` "
           "puts back the forward read at construction. `new_sample` starts a recording; "
           "`get_sample` returns the recorded inputs and outputs, each stacked along a new "
           "dimension 0. The recorded tensors are the calls' own objects, not copies.")
      .def("__init__", "(self, pipeline)",
           [](Call& c) {
             py::handle self = c.self();
             auto found = pyclass::unpack(
                 pyclass::call(module_global(PYC_STR("get_denoiser_attr")), py::make_tuple(c[0])), 2);
             if (found[0].is_none()) pyclass::value_error("Could not find a denoiser in the pipeline.");
             pyclass::setattr(self, PYC_STR("denoiser"), found[0]);
             pyclass::setattr(self, PYC_STR("latent_extractor_fn"),
                              pyclass::call(module_global(PYC_STR("get_latent_extractor_fn")),
                                            py::make_tuple(c[0])));
             pyclass::setattr(self, PYC_STR("original_forward"), attr(found[0], PYC_STR("forward")));
             pyclass::setattr(self, PYC_STR("inputs"), py::list());
             pyclass::setattr(self, PYC_STR("outputs"), py::list());
             return py::none();
           })
      .def("new_sample", "(self) -> None",
           [](Call& c) {
             pyclass::setattr(c.self(), PYC_STR("inputs"), py::list());
             pyclass::setattr(c.self(), PYC_STR("outputs"), py::list());
             return py::none();
           })
      .def("get_sample", "(self)",
           [](Call& c) -> py::object {
             py::object inputs = attr(c.self(), PYC_STR("inputs"));
             py::object outputs = attr(c.self(), PYC_STR("outputs"));
             const size_t n_in = py::len(inputs), n_out = py::len(outputs);
             // A denoiser call that raised after its input was recorded leaves one input
             // without its output: stacking would pair every later input with the wrong output.
             if (n_in != n_out) {
               pyclass::value_error(
                   "The recorded denoiser inputs and outputs do not pair up: " +
                   std::to_string(n_in) + " inputs but " + std::to_string(n_out) +
                   " outputs (a denoiser call failed after its input was recorded); call "
                   "new_sample() before the next run.");
             }
             py::object stack = attr(module_global(PYC_STR("torch")), PYC_STR("stack"));
             py::dict kwargs;
             kwargs[PYC_STR("dim")] = py::int_(0);
             py::object stacked_in = pyclass::call(stack, py::make_tuple(inputs), kwargs);
             py::object stacked_out = pyclass::call(stack, py::make_tuple(outputs), kwargs);
             return py::make_tuple(stacked_in, stacked_out);
           })
      .def("enable", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::object denoiser = attr(self, PYC_STR("denoiser"));
             // Of the module whose globals the method reads, as a nested Python function is.
             py::object wrapper = pyclass::make_function(
                 "InternalStateCollectionHelper.enable.<locals>.forward",
                 pyclass::str(c.global(PYC_STR("__name__"))), "(*args, **kwargs)",
                 recording_forward,
                 py::make_tuple(py::reinterpret_borrow<py::object>(self)));
             py::object wraps = attr(module_global(PYC_STR("functools")), PYC_STR("wraps"));
             py::object decorator =
                 pyclass::call(wraps, py::make_tuple(attr(denoiser, PYC_STR("forward"))));
             pyclass::setattr(denoiser, PYC_STR("forward"),
                              pyclass::call(decorator, py::make_tuple(wrapper)));
             return py::none();
           })
      .def("disable", "(self) -> None",
           [](Call& c) {
             // The value first, then the target, as Python runs an assignment.
             py::object original = attr(c.self(), PYC_STR("original_forward"));
             pyclass::setattr(attr(c.self(), PYC_STR("denoiser")), PYC_STR("forward"), original);
             return py::none();
           })
      .finish();
}

// ---- DiffusionDistillationDataset ---------------------------------------------------------

void define_dataset(py::module_& m) {
  pyclass::ClassBuilder(m, "DiffusionDistillationDataset", py::make_tuple(m.attr("Dataset")))
      .doc("The records of one split of a distillation directory, one item per record file.\n\n"
           "An item is (caption, inputs, outputs, seed), read from the file at every access. "
           "`collate_fn` batches items into (captions, inputs, outputs, seeds), stacking the "
           "tensors along a new dimension 0.")
      .def("__init__", "(self, path: str, filenames: list = None)",
           [](Call& c) {
             py::handle self = c.self();
             pyclass::setattr(self, PYC_STR("path"), c[0]);
             py::object filenames = c.get(1);
             if (filenames.is_none()) {
               filenames = pyclass::call(attr(module_global(PYC_STR("os")), PYC_STR("listdir")),
                                         py::make_tuple(c[0]));
             }
             pyclass::setattr(self, PYC_STR("filenames"), filenames);
             return py::none();
           })
      .def("__len__", "(self)",
           [](Call& c) -> py::object {
             return py::int_(py::len(attr(c.self(), PYC_STR("filenames"))));
           })
      .def("__getitem__", "(self, idx: int)",
           [](Call& c) -> py::object {
             py::handle self = c.self();
             py::object name = pyclass::item(attr(self, PYC_STR("filenames")), c[0]);
             py::object path = join({attr(self, PYC_STR("path")), name});
             // Records hold strings, integers and tensors only: nothing else is unpickled.
             py::dict kwargs;
             kwargs[PYC_STR("weights_only")] = py::bool_(true);
             py::object record;
             try {
               record = pyclass::call(attr(module_global(PYC_STR("torch")), PYC_STR("load")),
                                      py::make_tuple(path), kwargs);
             } catch (py::error_already_set& error) {
               // A truncated or empty record fails inside a data loader, far from its file.
               add_note(error, "while reading the record " + pyclass::str(py::repr(path)));
               throw;
             }
             // One key after the other, so that a record lacking several names the first.
             py::object caption = pyclass::item(record, PYC_STR("caption"));
             py::object inputs = pyclass::item(record, PYC_STR("inputs"));
             py::object outputs = pyclass::item(record, PYC_STR("outputs"));
             return py::make_tuple(caption, inputs, outputs, pyclass::item(record, PYC_STR("seed")));
           })
      .def_staticmethod(
          "collate_fn", "(samples: list)",
          [](Call& c) -> py::object {
            py::handle samples = c[0];
            // The list is read as it stands at each step, as a loop over it in Python does:
            // reading an item runs its code, which may change the list.
            py::list parts[4];
            for (int k = 0; k < 4; ++k) {
              for (Py_ssize_t i = 0; i < PyList_GET_SIZE(samples.ptr()); ++i) {
                py::object sample = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(samples.ptr(), i));
                parts[k].append(pyclass::item(sample, py::int_(k)));
              }
            }
            py::object stack = attr(module_global(PYC_STR("torch")), PYC_STR("stack"));
            py::dict kwargs;
            kwargs[PYC_STR("dim")] = py::int_(0);
            py::object inputs = pyclass::call(stack, py::make_tuple(parts[1]), kwargs);
            py::object outputs = pyclass::call(stack, py::make_tuple(parts[2]), kwargs);
            return py::make_tuple(parts[0], inputs, outputs, parts[3]);
          })
      .finish();
}

// ---- DiffusionDistillationDataModule ------------------------------------------------------

py::object random_seed(py::handle generator) {
  return pyclass::call(module_global(PYC_STR("_get_random_seed")), py::make_tuple(generator));
}

py::object new_generator(py::handle seed) {
  py::object generator = pyclass::call(attr(module_global(PYC_STR("torch")), PYC_STR("Generator")), py::tuple());
  return pyclass::call_method(generator, PYC_STR("manual_seed"), {seed});
}

// The master seed kept in the directory's parameters file.
py::object stored_seed(py::handle params_path) {
  py::object builtins = py::module_::import("builtins");
  py::object file = pyclass::call(builtins.attr("open"), py::make_tuple(params_path, "r"));
  py::object params = pyclass::with(file, [](py::handle f) {
    return pyclass::call_method(module_global(PYC_STR("json")), PYC_STR("load"), {f});
  });
  py::object seed = pyclass::item(params, PYC_STR("seed"));
  if (!PyLong_CheckExact(seed.ptr())) {
    pyclass::value_error("Seed must be an integer, but got " + pyclass::str(seed) +
                         " from the parameters.json file.");
  }
  return seed;
}

void write_parameters(py::handle self) {
  py::object save_path = attr(self, PYC_STR("save_path"));
  py::dict parameters;
  parameters[PYC_STR("pipeline_kwargs")] = attr(self, PYC_STR("pipeline_kwargs"));
  parameters[PYC_STR("seed")] = attr(self, PYC_STR("seed"));
  // Serialised first: a value JSON cannot represent fails before the file is touched.
  py::object text = pyclass::call_method(module_global(PYC_STR("json")), PYC_STR("dumps"), {parameters});
  write_atomically(save_path, py::str("parameters.json"), [&](py::handle tmp) {
    py::object builtins = py::module_::import("builtins");
    py::object file = pyclass::call(builtins.attr("open"), py::make_tuple(tmp, "w"));
    pyclass::with(file, [&](py::handle f) { return pyclass::call_method(f, PYC_STR("write"), {text}); });
  });
}

py::object prepare_one_sample(py::handle self, py::handle filename, py::handle caption,
                              py::handle subdir_name) {
  if (g_assertions && (attr(self, PYC_STR("pipeline")).is_none() ||
                       attr(self, PYC_STR("collection_helper")).is_none())) {
    pyclass::raise(PyExc_AssertionError, "prepare_one_sample() can only be called once.");
  }
  py::object seed =
      random_seed(pyclass::item(attr(self, PYC_STR("seed_making_generators")), subdir_name));
  py::object directory = join({attr(self, PYC_STR("save_path")), subdir_name});
  if (exists(join({directory, filename}))) return py::none();
  py::object helper = attr(self, PYC_STR("collection_helper"));
  pyclass::call_method(helper, PYC_STR("new_sample"));
  py::object pipeline = attr(self, PYC_STR("pipeline"));
  // pipeline(caption, generator=..., **pipeline_kwargs), with Python's check of the merge; a
  // key that is not a string is refused by the call itself, with the interpreter's message
  py::dict kwargs;
  kwargs[PYC_STR("generator")] = new_generator(seed);
  py::object extra = attr(self, PYC_STR("pipeline_kwargs"));
  py::object items = pyclass::call_method(extra, PYC_STR("items"));
  for (py::handle item : items) {
    // for key, value in pipeline_kwargs.items(): any pair will do, with Python's errors otherwise
    std::vector<py::object> pair = pyclass::unpack(item, 2);
    const py::object& key = pair[0];
    const int present = PyDict_Contains(kwargs.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present) {
      pyclass::type_error(pyclass::str(pyclass::steal(_PyObject_FunctionStr(pipeline.ptr()))) +
                          " got multiple values for keyword argument '" + pyclass::str(key) + "'");
    }
    kwargs[key] = pair[1];
  }
  pyclass::call(pipeline, py::make_tuple(caption), kwargs);
  auto sample = pyclass::unpack(pyclass::call_method(helper, PYC_STR("get_sample")), 2);
  py::dict record;
  record[PYC_STR("caption")] = caption;
  record[PYC_STR("inputs")] = sample[0];
  record[PYC_STR("outputs")] = sample[1];
  record[PYC_STR("seed")] = seed;
  write_atomically(directory, filename, [&](py::handle tmp) {
    pyclass::call(attr(module_global(PYC_STR("torch")), PYC_STR("save")), py::make_tuple(record, tmp));
  });
  return py::none();
}

void define_data_module(py::module_& m) {
  pyclass::ClassBuilder(m, "DiffusionDistillationDataModule",
                        py::make_tuple(m.attr("OstrelDataModule")))
          .doc("A teacher pipeline's denoiser inputs and outputs over a caption source, recorded "
               "as a distillation dataset on disk and served as a data module.\n\n"
               "Construction runs the pipeline once per caption of the source's train, val and "
               "test splits while recording every denoiser call, and writes one record file per "
               "caption under `save_path`. Records already on disk are kept and skipped; every "
               "random choice derives from one master seed, kept in `parameters.json`, so a "
               "construction over the same directory without a seed resumes the same "
               "generation. Batches are (captions, inputs, outputs, seeds).")
          .def("__init__",
               "(self, pipeline, caption_datamodule, save_path: str = 'distillation_data', "
               "seed: int = None, pipeline_kwargs: dict = {})",
               [](Call& c) {
                 py::handle self = c.self();
                 pyclass::setattr(self, PYC_STR("pipeline"), c[0]);
                 pyclass::setattr(self, PYC_STR("pipeline_kwargs"), c[4]);
                 pyclass::setattr(self, PYC_STR("collection_helper"),
                                  pyclass::call(module_global(PYC_STR("InternalStateCollectionHelper")),
                                                py::make_tuple(c[0])));
                 pyclass::setattr(self, PYC_STR("caption_datamodule"), c[1]);
                 pyclass::setattr(self, PYC_STR("save_path"), c[2]);
                 py::object seed = c.get(3);
                 if (seed.is_none()) {
                   py::object params_path = join({c[2], py::str("parameters.json")});
                   seed = exists(params_path) ? stored_seed(params_path) : random_seed(py::none());
                 }
                 pyclass::setattr(self, PYC_STR("seed"), seed);
                 py::object master = new_generator(seed);
                 for (const char* group : {"dataloader_generators", "seed_making_generators"}) {
                   py::dict generators;
                   for (const char* split : kSplits) generators[split] = new_generator(random_seed(master));
                   pyclass::setattr(self, py::str(group), generators);
                 }
                 auto filenames = pyclass::unpack(
                     pyclass::call_method(self, PYC_STR("prepare_distillation_dataset")), 3);
                 py::object dataset = module_global(PYC_STR("DiffusionDistillationDataset"));
                 py::object save_path = attr(self, PYC_STR("save_path"));
                 py::dict kwargs;
                 const char* keys[] = {"train_ds", "val_ds", "test_ds"};
                 for (int i = 0; i < 3; ++i) {
                   kwargs[keys[i]] = pyclass::call(
                       dataset, py::make_tuple(join({save_path, py::str(kSplits[i])}), filenames[i]));
                 }
                 kwargs[PYC_STR("collate_fn")] = attr(dataset, PYC_STR("collate_fn"));
                 kwargs[PYC_STR("dataloader_args")] = py::dict();
                 pyclass::call(pyclass::super_attr(c.defining_class(), self, PYC_STR("__init__")),
                               py::tuple(), kwargs);
                 return py::none();
               })
          .def("prepare_distillation_dataset", "(self)",
               [](Call& c) -> py::object {
                 py::handle self = c.self();
                 py::object pipeline = attr(self, PYC_STR("pipeline"));
                 py::object helper = attr(self, PYC_STR("collection_helper"));
                 if (pipeline.is_none() || helper.is_none()) {
                   pyclass::value_error("prepare_distillation_dataset() can only be called once.");
                 }
                 pyclass::call_method(helper, PYC_STR("enable"));
                 // Whatever happens during generation, the teacher is left unpatched and with
                 // its own progress-bar settings.
                 py::object names = pyclass::try_finally(
                     [&]() -> py::object {
                       py::object saved = pyclass::attr_or(pipeline, PYC_STR("_progress_bar_config"), py::handle());
                       py::object state = saved ? pyclass::call(py::module_::import("builtins").attr("dict"),
                                                                py::make_tuple(saved))
                                                : py::dict();
                       return pyclass::try_finally(
                           [&]() -> py::object {
                             pyclass::call_method_kw(pipeline, PYC_STR("set_progress_bar_config"),
                                                     PYC_KWNAMES("disable"), {py::bool_(true)});
                             makedirs(attr(self, PYC_STR("save_path")));
                             remove_stale_temporaries(attr(self, PYC_STR("save_path")), is_parameters_name);
                             write_parameters(self);
                             py::object source = attr(self, PYC_STR("caption_datamodule"));
                             py::object generators = attr(self, PYC_STR("dataloader_generators"));
                             py::tuple result(3);
                             for (int i = 0; i < 3; ++i) {
                               py::str split(kSplits[i]);
                               py::object loader = pyclass::call_method_kw(
                                   source, py::str(std::string(kSplits[i]) + "_dataloader"),
                                   PYC_KWNAMES("generator"), {pyclass::item(generators, split)});
                               result[i] = pyclass::call_method(self, PYC_STR("_prepare_one_dataset"),
                                                                {loader, split});
                             }
                             return result;
                           },
                           [&]() {
                             pyclass::call(attr(pipeline, PYC_STR("set_progress_bar_config")),
                                           py::tuple(), state);
                           });
                     },
                     [&]() { pyclass::call_method(helper, PYC_STR("disable")); });
                 pyclass::setattr(self, PYC_STR("collection_helper"), py::none());
                 pyclass::setattr(self, PYC_STR("pipeline"), py::none());
                 return names;
               })
          .def("_prepare_one_dataset", "(self, dataloader, subdir_name: str)",
               [](Call& c) -> py::object {
                 py::handle self = c.self();
                 py::handle subdir = c[1];
                 py::object directory = join({attr(self, PYC_STR("save_path")), subdir});
                 makedirs(directory);
                 remove_stale_temporaries(directory, is_record_name);
                 py::list filenames;
                 py::dict bar_kwargs;
                 bar_kwargs[PYC_STR("desc")] =
                     pyclass::text("Prepare " + pyclass::str(subdir) + " distillation dataset");
                 py::object bar = pyclass::call(module_global(PYC_STR("tqdm")), py::make_tuple(c[0]), bar_kwargs);
                 for (py::handle batch : bar) {
                   // A loader without batching yields each caption as a plain string: that is one
                   // caption, not a sequence of one-letter captions.
                   py::object captions;
                   if (PyUnicode_Check(batch.ptr())) {
                     captions = py::make_tuple(batch);
                   } else {
                     py::object head = pyclass::item(batch, py::int_(0));
                     captions = PyUnicode_Check(head.ptr())
                                    ? py::reinterpret_borrow<py::object>(batch)
                                    : head;
                   }
                   for (py::handle caption : captions) {
                     py::str name(std::to_string(py::len(filenames)) + ".pt");
                     pyclass::call_method(self, PYC_STR("_prepare_one_sample"), {name, caption, subdir});
                     filenames.append(name);
                   }
                 }
                 return filenames;
               })
          .def("_prepare_one_sample", "(self, filename: str, caption: str, subdir_name: str) -> None",
               [](Call& c) -> py::object {
                 py::object no_grad = pyclass::call(attr(module_global(PYC_STR("torch")), PYC_STR("no_grad")), py::tuple());
                 return pyclass::with(no_grad, [&](py::handle) {
                   return prepare_one_sample(c.self(), c[0], c[1], c[2]);
                 });
               })
          .finish();
}

}  // namespace

PYCLASS_MODULE(diffuser_distillation_data_module, m) {
  m.doc() = "Distillation datasets recorded from a teacher pipeline's denoiser calls.";
  g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
  m.attr("functools") = py::module_::import("functools");
  m.attr("json") = py::module_::import("json");
  m.attr("os") = py::module_::import("os");
  pyclass::import_into(m, "os.path", {"join"});
  pyclass::import_into(m, "typing", {"Any", "List", "Optional", "Tuple"});
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "ostrel.data.ostrel_datamodule", {"OstrelDataModule"});
  pyclass::import_into(m, "torch.utils.data", {"DataLoader", "Dataset"});
  pyclass::import_into(m, "tqdm", {"tqdm"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.finetuners.diffusers.distillation_arg_utils",
                       {"get_latent_extractor_fn"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.finetuners.diffusers.utils",
                       {"get_denoiser_attr"});

  define_data_module(m);
  define_dataset(m);
  define_helper(m);

  pyclass::def_function(
      m, "_get_random_seed", "(generator=None)",
      [](Call& c) -> py::object {
        py::object torch = module_global(PYC_STR("torch"));
        py::dict kwargs;
        kwargs[PYC_STR("generator")] = c[0];
        py::object drawn = pyclass::call(attr(torch, PYC_STR("randint")),
                                         py::make_tuple(0, 4294967295LL, py::make_tuple(1)), kwargs);
        return pyclass::call_method(drawn, PYC_STR("item"));
      },
      "One seed in [0, 2**32 - 1) drawn from `generator` (the global generator when None).");
}
