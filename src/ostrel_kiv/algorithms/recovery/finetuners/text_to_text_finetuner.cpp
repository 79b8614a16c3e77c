// TextToTextFinetuner: trains what the adapters left trainable in a causal language model with
// the supervised finetuning trainer.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

#include <pybind11/eval.h>

namespace py = pybind11;
using pyclass::Call;

namespace {

constexpr const char* kIncompatible =
    "The dataset provided for recovery is not compatible. Accepted format include:\n"
    " - huggingface datasets with a text field,\n"
    " - huggingface datasets with an input_ids field,\n"
    " - (input, label) format for next token prediction.";

// The pair dataset's records come from a real Python generator function: the datasets library
// fingerprints the function it is given, closure included, so each pair dataset gets a cache
// entry of its own. The record itself is made by `_pair_record`.
constexpr const char* kGeneratorFactory = R"(
def _data_generator_for(dataset):
    def data_generator():
        for idx in range(len(dataset)):
            data_input, label = dataset[idx]
            yield _pair_record(data_input, label)
    data_generator.__qualname__ = (
        "TextToTextFinetuner._format_dataset_for_causal_lm.<locals>.data_generator"
    )
    return data_generator
)";

py::object hyperparameter(py::handle kind, const char* name, py::dict kwargs) {
  return pyclass::call(kind, py::make_tuple(name), kwargs);
}

py::object uniform(py::handle kind, const char* name, py::object lower, py::object upper,
                   py::handle default_value, const char* desc) {
  py::dict kwargs;
  kwargs["lower"] = lower;
  kwargs["upper"] = upper;
  kwargs["default_value"] = default_value;
  kwargs["meta"] = pyclass::desc_meta(desc);
  return hyperparameter(kind, name, kwargs);
}

py::object categorical(py::handle kind, const char* name, py::list choices,
                       py::handle default_value, const char* desc) {
  py::dict kwargs;
  kwargs["choices"] = choices;
  kwargs["default_value"] = default_value;
  kwargs["meta"] = pyclass::desc_meta(desc);
  return hyperparameter(kind, name, kwargs);
}

py::object item(py::handle config, const char* name) { return pyclass::item(config, py::str(name)); }

// `hasattr(dataset, "column_names")`: only a missing attribute means none; other errors surface.
bool has_column_names(py::handle dataset) {
  return pyclass::has_attr(dataset, PYC_STR("column_names"));
}

// The trainer's name of the configured optimizer. The 8-bit optimizers of bitsandbytes run only
// on CUDA; without a CUDA device, or without bitsandbytes, torch's AdamW trains instead.
py::object optimizer_name(const Call& c, py::handle config, bool cuda) {
  const char* optim = "adamw_torch";
  const char* configured = nullptr;
  if (pyclass::equals(item(config, "optimizer"), "AdamW8bit")) {
    optim = "adamw_bnb_8bit";
    configured = "AdamW8bit";
  } else if (pyclass::equals(item(config, "optimizer"), "PagedAdamW8bit")) {
    optim = "paged_adamw_8bit";
    configured = "PagedAdamW8bit";
  }
  if (configured) {
    py::object warning = c.global(PYC_STR("ostrel_logger")).attr("warning");
    if (!cuda) {
      warning(std::string("Optimizer ") + configured +
              " from bitsandbytes requires CUDA, continuing with AdamW from torch.");
      optim = "adamw_torch";
    } else if (c.global(PYC_STR("importlib"))
                   .attr("util")
                   .attr("find_spec")("bitsandbytes")
                   .is_none()) {
      warning(std::string("Optimizer ") + configured +
              " requires bitsandbytes, which is not installed, continuing with AdamW from torch.");
      optim = "adamw_torch";
    }
  }
  return py::str(optim);
}

}  // namespace

// Each import is bound as a module attribute so that the bodies below can look it up by name
// through c.global, like a global in a Python module.
PYCLASS_MODULE(text_to_text_finetuner, m) {
  m.attr("tempfile") = py::module_::import("tempfile");
  // Importing the submodule loads importlib.util, so the later lookup of importlib.attr("util") in
  // optimizer_name finds it; binding importlib alone would not load util.
  py::module_::import("importlib.util");
  m.attr("importlib") = py::module_::import("importlib");
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "ConfigSpace",
                       {"CategoricalHyperparameter", "Constant", "UniformFloatHyperparameter",
                        "UniformIntegerHyperparameter"});
  pyclass::import_into(m, "datasets", {"Dataset"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});
  pyclass::import_into(m, "trl", {"SFTConfig", "SFTTrainer"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.finetuners", {"OstrelFinetuner"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.utils", {"get_dtype", "split_defaults"});

  pyclass::def_function(
      m, "_pair_record", "(data_input, label) -> dict", [](Call& c) -> py::object {
        py::object torch = c.global(PYC_STR("torch"));
        py::object label = c.get(1);
        // label[..., -1:] keeps only the last position of the last axis, as a one-long slice, so
        // cat adds exactly one token: input [5, 6, 7] with label [6, 7, 8] gives input_ids [5, 6,
        // 7, 8].
        py::object last = pyclass::item(
            label, py::make_tuple(py::ellipsis(), py::slice(py::int_(-1), py::none(), py::none())));
        py::object input_ids = torch.attr("cat")(py::make_tuple(c.get(0), last));
        py::dict record;
        record["input_ids"] = input_ids;
        record["attention_mask"] = torch.attr("ones_like")(input_ids);
        return record;
      },
      "The training record of an (input, label) pair: the input followed by the label's last "
      "token, and an attention mask of ones.");

  // The factory is executed in the module's own dict so that the generator it builds resolves
  // _pair_record as a global of this module.
  py::dict globals = m.attr("__dict__");
  py::exec(kGeneratorFactory, globals);
  py::object generator_for = globals["_data_generator_for"];
  // The factory is captured in generator_for and then removed from the namespace; from here on it
  // is reached only through the closure given to format_dataset.
  if (PyDict_DelItemString(globals.ptr(), "_data_generator_for") != 0) {
    throw py::error_already_set();
  }

  // TextToTextFinetuner is built as a subclass of OstrelFinetuner; its methods go on through the
  // builder until finish is called.
  pyclass::ClassBuilder cls(m, "TextToTextFinetuner", py::make_tuple(m.attr("OstrelFinetuner")));
  cls.doc("Finetuner for text-to-text (causal language) models.");

  cls.def_classmethod("get_hyperparameters", "(cls, **override_defaults) -> list",
                      [](Call& c) {
    // These are the default values; keyword overrides from the caller replace them before they are
    // split into string and numeric groups.
    py::dict defaults;
    defaults["batch_size"] = 1;
    defaults["gradient_accumulation_steps"] = 1;
    defaults["num_epochs"] = 1.0;
    defaults["learning_rate"] = 0.0002;
    defaults["dataset_text_field"] = "text";
    defaults["report_to"] = "none";
    defaults["optimizer"] = "AdamW8bit";
    // Any keyword given to get_hyperparameters overrides the default of the same name, and keys
    // without a default pass on to split_defaults too.
    defaults.attr("update")(c.kwargs());
    // split_defaults must yield exactly two items: the string defaults first, then the numeric
    // ones, which supply the default values below.
    std::vector<py::object> split =
        pyclass::unpack(c.global(PYC_STR("split_defaults"))(defaults), 2);
    py::object strings_ = split[0];
    py::object numbers = split[1];

    py::object integer = c.global(PYC_STR("UniformIntegerHyperparameter"));
    py::object real = c.global(PYC_STR("UniformFloatHyperparameter"));
    py::object choice = c.global(PYC_STR("CategoricalHyperparameter"));
    py::list hyperparameters;
    hyperparameters.append(uniform(integer, "batch_size", py::int_(1), py::int_(4096),
                                   pyclass::item(numbers, py::str("batch_size")),
                                   "Batch size for finetuning."));
    hyperparameters.append(uniform(integer, "gradient_accumulation_steps", py::int_(1),
                                   py::int_(1024),
                                   pyclass::item(numbers, py::str("gradient_accumulation_steps")),
                                   "Number of gradient accumulation steps for finetuning."));
    hyperparameters.append(uniform(real, "num_epochs", py::float_(0.0), py::float_(4096.0),
                                   pyclass::item(numbers, py::str("num_epochs")),
                                   "Number of epochs for finetuning."));
    hyperparameters.append(uniform(real, "learning_rate", py::float_(0.0), py::float_(1.0),
                                   pyclass::item(numbers, py::str("learning_rate")),
                                   "Learning rate for finetuning."));
    // dataset_text_field is a Constant, so a search never varies it; it only carries the
    // configured column name to finetune.
    hyperparameters.append(c.global(PYC_STR("Constant"))(
        "dataset_text_field", pyclass::item(strings_, py::str("dataset_text_field"))));
    hyperparameters.append(categorical(choice, "report_to",
                                       pyclass::str_list({"none", "wandb", "tensorboard"}),
                                       pyclass::item(strings_, py::str("report_to")),
                                       "Where to report the finetuning results."));
    hyperparameters.append(categorical(choice, "optimizer",
                                       pyclass::str_list({"AdamW", "AdamW8bit", "PagedAdamW8bit"}),
                                       pyclass::item(strings_, py::str("optimizer")),
                                       "Which optimizer to use for finetuning."));
    return hyperparameters;
  });

  cls.def_classmethod(
      "finetune",
      "(cls, model, krell_config, seed: int, recoverer: str, "
      "report_every_n_samples: int = None)",
      [](Call& c) -> py::object {
        // Since finetune is a classmethod, self is the class, so a subclass that overrides
        // _format_dataset_for_causal_lm has its own version called here.
        py::handle cls_obj = c.self();
        py::object model = c.get(0);
        py::object config = c.get(1);
        py::object seed = c.get(2);
        py::object recoverer = c.get(3);
        py::object report_every = c.get(4);
        py::object torch = c.global(PYC_STR("torch"));

        // The dtype is read before training so that the finished model can be cast back to it at
        // the end.
        py::object dtype = c.global(PYC_STR("get_dtype"))(model);
        py::object train_data = config.attr("train_dataloader")().attr("dataset");
        // The format step returns (dataset, text field) for text columns and (dataset, None) for
        // token datasets, and raises on anything else.
        std::vector<py::object> formatted = pyclass::unpack(
            cls_obj.attr("_format_dataset_for_causal_lm")(train_data,
                                                          item(config, "dataset_text_field")),
            2);
        py::object dataset = formatted[0];
        py::object text_field = formatted[1];

        // Half precision and the 8-bit optimizers need a CUDA device: the trainer refuses fp16
        // and bf16 on a host without one, so a half-precision model trains in its own dtype.
        const bool cuda = pyclass::truthy(torch.attr("cuda").attr("is_available")());
        py::object optim = optimizer_name(c, config, cuda);

        model.attr("train")();
        // By default the trainer logs eight times in all: the dataset length floor-divided by 8,
        // with a floor of 1. For example, 20 records give 2, and 5 records give 0, which is raised
        // to 1.
        if (report_every.is_none()) {
          py::object eighth = pyclass::steal(
              PyNumber_FloorDivide(py::int_(py::len(dataset)).ptr(), py::int_(8).ptr()));
          report_every = pyclass::compare(eighth, py::int_(1), Py_GE) ? eighth : py::int_(1);
        }

        // The output directory's prefix is the config's cache_dir. Trainer output is written there
        // and removed when the with block exits.
        py::object tmp_dir = c.global(PYC_STR("tempfile")).attr("TemporaryDirectory")(
            py::arg("prefix") = item(config, "cache_dir"));
        // The trainer is built and trained inside the with block. It outlives the directory, and
        // only its accelerator and model are used afterwards.
        py::object trainer = pyclass::with(tmp_dir, [&](py::handle output_dir) -> py::object {
          py::dict kwargs;
          kwargs["dataset_text_field"] = text_field;
          // The optimizer is restricted to modules whose names match "lora", which matters for
          // optimizers that take target modules.
          kwargs["optim_target_modules"] = pyclass::str_list({"lora"});
          kwargs["per_device_train_batch_size"] = item(config, "batch_size");
          kwargs["gradient_accumulation_steps"] = item(config, "gradient_accumulation_steps");
          kwargs["warmup_steps"] = 100;
          kwargs["num_train_epochs"] = item(config, "num_epochs");
          kwargs["learning_rate"] = item(config, "learning_rate");
          kwargs["lr_scheduler_type"] = "cosine";
          kwargs["weight_decay"] = 0.01;
          // fp16 is set only for a float16 model on CUDA, and bf16 only for a bfloat16 one, so at
          // most one of the two is true. A float32 model, or any model without CUDA, trains with
          // both false.
          kwargs["fp16"] = py::bool_(cuda && pyclass::compare(dtype, torch.attr("float16"), Py_EQ));
          kwargs["bf16"] = py::bool_(cuda && pyclass::compare(dtype, torch.attr("bfloat16"), Py_EQ));
          kwargs["optim"] = optim;
          kwargs["logging_strategy"] = "steps";
          kwargs["logging_steps"] = report_every;
          kwargs["disable_tqdm"] = false;
          kwargs["report_to"] = item(config, "report_to");
          // The run name is "Recovery-" joined with the recoverer string given to finetune.
          kwargs["run_name"] = py::str("Recovery-") + recoverer;
          kwargs["output_dir"] = output_dir;
          kwargs["seed"] = seed;
          py::object training_args =
              pyclass::call(c.global(PYC_STR("SFTConfig")), py::tuple(), kwargs);

          py::dict trainer_kwargs;
          trainer_kwargs["model"] = model;
          trainer_kwargs["train_dataset"] = dataset;
          trainer_kwargs["processing_class"] = config.attr("tokenizer");
          trainer_kwargs["args"] = training_args;
          py::object built =
              pyclass::call(c.global(PYC_STR("SFTTrainer")), py::tuple(), trainer_kwargs);
          built.attr("train")();
          return built;
        });

        // A wrapper the trainer's accelerator added comes off; a LoRA wrapper the model came
        // with stays on.
        model = trainer.attr("accelerator").attr("unwrap_model")(trainer.attr("model"));
        model.attr("eval")();
        return model.attr("to")(py::arg("dtype") = dtype);
      });

  // A static method whose body reaches the generator factory through its closure: the factory
  // is no module global that a caller could see or rebind.
  py::object format_dataset = pyclass::make_function(
      "TextToTextFinetuner._format_dataset_for_causal_lm", pyclass::str(m.attr("__name__")),
      "(dataset, text_field: str)",
      [](Call& c) -> py::object {
        py::object dataset = c.get(0);
        py::object text_field = c.get(1);
        // The input_ids test comes first, so a dataset holding both input_ids and the text column
        // keeps both but returns None as the text field.
        py::str input_ids("input_ids");

        if (has_column_names(dataset) &&
            pyclass::contains(dataset.attr("column_names"), input_ids)) {
          // Every column other than the text field and input_ids is dropped.
          py::list removed;
          for (py::handle column : dataset.attr("column_names")) {
            if (!pyclass::compare(column, text_field, Py_EQ) &&
                !pyclass::compare(column, input_ids, Py_EQ)) {
              removed.append(column);
            }
          }
          return py::make_tuple(dataset.attr("remove_columns")(removed), py::none());
        }
        // Reached when there is no column_names or no input_ids column. Only the configured text
        // column is kept, and its name is returned for the trainer.
        if (has_column_names(dataset) &&
            pyclass::contains(dataset.attr("column_names"), text_field)) {
          py::list removed;
          for (py::handle column : dataset.attr("column_names")) {
            if (!pyclass::compare(column, text_field, Py_EQ)) removed.append(column);
          }
          return py::make_tuple(dataset.attr("remove_columns")(removed), text_field);
        }
        // Anything without matching columns is treated as an indexable sequence of (input, label)
        // pairs, and only the first record is inspected.
        py::object first = pyclass::item(dataset, py::int_(0));
        // First records whose length is not 2 skip the shift test and end in the error below.
        if (py::len(first) == 2) {
          // dataset[0][0][1:] == dataset[0][1][:-1]: the label is the input moved on by one
          py::object inputs_tail =
              pyclass::item(pyclass::item(pyclass::item(dataset, py::int_(0)), py::int_(0)),
                            py::slice(py::int_(1), py::none(), py::none()));
          py::object label_head =
              pyclass::item(pyclass::item(pyclass::item(dataset, py::int_(0)), py::int_(1)),
                            py::slice(py::none(), py::int_(-1), py::none()));
          // The element-wise equality is reduced with torch.all. For input [5, 6, 7] and label [6,
          // 7, 8], the tail [6, 7] equals the head [6, 7], so the pair counts as next-token data.
          py::object shifted = c.global(PYC_STR("torch")).attr("all")(
              pyclass::richcompare(inputs_tail, label_head, Py_EQ));
          if (pyclass::truthy(shifted)) {
            py::handle generator_for = PyTuple_GET_ITEM(c.closure().ptr(), 0);
            py::object data_generator = generator_for(dataset);
            // The generator yields one _pair_record per index. Because no text column exists, None
            // is returned as the text field.
            return py::make_tuple(
                c.global(PYC_STR("Dataset")).attr("from_generator")(data_generator), py::none());
          }
        }
        // Reached whenever no format matched. The accepted formats are logged first, then
        // value_error reports the dataset's str form.
        c.global(PYC_STR("ostrel_logger")).attr("error")(kIncompatible);
        pyclass::value_error(
            "Expected a dataset with text or input_ids fields for LoRA recovery but got: " +
            pyclass::str(dataset));
      },
      py::make_tuple(generator_for));
  cls.attr("_format_dataset_for_causal_lm",
           py::module_::import("builtins").attr("staticmethod")(format_dataset));
  // The class attributes and methods added above are applied when finish is called, so it comes
  // last.
  cls.finish();
}
