// What one step of denoiser training needs from a pipeline's noise scheduler: the prediction
// type, a scheduler reserved for training, random timesteps, noised latents and the target.
// Module-level functions without state; the pipeline's own scheduler is never changed.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::module_global;

namespace {

py::object prediction_type(py::handle scheduler) {
  // Every caller in this file goes through the module global `get_prediction_type`, so rebinding
  // it changes them all.
  return pyclass::call(module_global(PYC_STR("get_prediction_type")), py::make_tuple(scheduler));
}

}  // namespace

PYCLASS_MODULE(scheduler_interface, m) {
  m.doc() =
      "Training schedulers, timesteps, noised latents and targets for denoiser training.";
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "diffusers", {"DDPMScheduler", "FlowMatchEulerDiscreteScheduler"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});

  pyclass::def_function(
      m, "get_prediction_type", "(scheduler) -> str",
      [](Call& c) -> py::object {
        py::object config = pyclass::getattr(c[0], PYC_STR("config"));
        // The recorded class name is read first and must be there, also when the
        // configuration names its prediction type.
        py::object class_name = pyclass::getattr(config, PYC_STR("_class_name"));
        // A configuration without the attribute yields an empty object, so the recorded class name
        // is used instead.
        py::object value = pyclass::attr_or(config, PYC_STR("prediction_type"), py::handle());
        if (!value) value = class_name;
        if (pyclass::equals(value, "flow_prediction")) return py::str("flow_prediction");
        py::object lower = pyclass::call_method(value, PYC_STR("lower"));
        // The match ignores case. A class name "FlowMatchEulerDiscreteScheduler" lowers to text
        // containing "flowmatch" and gives "flow_prediction", while "epsilon" comes back as given,
        // not lowered.
        if (pyclass::contains(lower, py::str("flowmatch"))) return py::str("flow_prediction");
        return value;
      },
      "The kind of quantity a denoiser trained with `scheduler` predicts.\n\n"
      "\"epsilon\", \"v_prediction\" or \"flow_prediction\"; a flow-matching scheduler whose "
      "configuration names no prediction type is recognised by its recorded class name. Other "
      "configured values are returned unchanged.");

  pyclass::def_function(
      m, "get_training_scheduler", "(scheduler)",
      [](Call& c) -> py::object {
        py::handle scheduler = c[0];
        py::object kind = prediction_type(scheduler);
        py::object config = pyclass::getattr(scheduler, PYC_STR("config"));
        // `from_config` builds a new scheduler from the same configuration, so changes made while
        // training do not reach the pipeline's scheduler.
        if (pyclass::equals(kind, "flow_prediction")) {
          return pyclass::call_method(module_global(PYC_STR("FlowMatchEulerDiscreteScheduler")),
                                      PYC_STR("from_config"), {config});
        }
        // Both epsilon and v-prediction train with DDPM; only the target differs, in `get_target`.
        if (pyclass::equals(kind, "epsilon") || pyclass::equals(kind, "v_prediction")) {
          return pyclass::call_method(module_global(PYC_STR("DDPMScheduler")), PYC_STR("from_config"),
                                      {config});
        }
        pyclass::call_method(
            module_global(PYC_STR("ostrel_logger")), PYC_STR("warning"),
            {pyclass::text("Could not infer a scheduler for finetuning " +
                           pyclass::type_name(scheduler) +
                           ", defaulting to the native scheduler, which may cause numerical "
                           "issues.")});
        // In the fallback the caller's scheduler object itself is returned, so training uses the
        // pipeline's own instance.
        return py::reinterpret_borrow<py::object>(scheduler);
      },
      "A scheduler to train with, made from the configuration of the pipeline's `scheduler`.\n\n"
      "Flow matching gets a new FlowMatchEulerDiscreteScheduler, epsilon and v-prediction a new "
      "DDPMScheduler; for anything else a warning is logged and `scheduler` itself returned.");

  pyclass::def_function(
      m, "sample_timesteps", "(training_scheduler, batch_size: int, device)",
      [](Call& c) -> py::object {
        py::handle scheduler = c[0];
        py::object torch = module_global(PYC_STR("torch"));
        py::object n = pyclass::getattr(pyclass::getattr(scheduler, PYC_STR("config")),
                                        PYC_STR("num_train_timesteps"));
        py::dict kwargs;
        kwargs["dtype"] = pyclass::getattr(torch, PYC_STR("int64"));
        // `randint(0, N, (batch_size,))` draws int64 indices in 0..N-1 from the global generator,
        // because no generator is passed.
        py::object indices =
            pyclass::call(pyclass::getattr(torch, PYC_STR("randint")),
                          py::make_tuple(0, n, py::make_tuple(c[1])), kwargs);
        // A missing `timesteps` attribute is treated like a None one.
        py::object table = pyclass::attr_or(scheduler, PYC_STR("timesteps"), py::none());
        py::object result;
        if (!table.is_none()) {
          // With a table, each index picks a table entry by tensor indexing.
          result = pyclass::item(table, indices);
        } else {
          // No table: index 0 stands for the noisiest step, N - 1.
          py::object last = pyclass::steal(PyNumber_Subtract(n.ptr(), py::int_(1).ptr()));
          // Example with N = 1000: index 0 gives step 999 and index 999 gives step 0.
          result = pyclass::steal(PyNumber_Subtract(last.ptr(), indices.ptr()));
        }
        // Both routes build the result on the indices' device, so it is moved to the requested
        // `device` last.
        return pyclass::call_method(result, PYC_STR("to"), {c[2]});
      },
      "`batch_size` training timesteps on `device`, drawn uniformly from the global generator.");

  pyclass::def_function(
      m, "add_noise", "(training_scheduler, latents, noise, timesteps)",
      [](Call& c) -> py::object {
        py::handle scheduler = c[0];
        if (pyclass::has_attr(scheduler, PYC_STR("add_noise"))) {
          // `add_noise` takes (latents, noise, timesteps).
          return pyclass::call_method(scheduler, PYC_STR("add_noise"), {c[1], c[2], c[3]});
        }
        if (pyclass::has_attr(scheduler, PYC_STR("scale_noise"))) {
          // `scale_noise` receives the timesteps before the noise, hence the changed argument
          // order.
          return pyclass::call_method(scheduler, PYC_STR("scale_noise"), {c[1], c[3], c[2]});
        }
        // A scheduler that has neither method raises ValueError.
        pyclass::value_error("Unknown method for adding noise to latents");
      },
      "The noisy latents at `timesteps`, by the scheduler's `add_noise` or else `scale_noise`.");

  pyclass::def_function(
      m, "get_target", "(training_scheduler, latents, noise, timesteps)",
      [](Call& c) -> py::object {
        py::handle scheduler = c[0];
        py::object kind = prediction_type(scheduler);
        // For epsilon the target is the noise tensor itself.
        if (pyclass::equals(kind, "epsilon")) return c.get(2);
        if (pyclass::equals(kind, "v_prediction")) {
          return pyclass::call_method(scheduler, PYC_STR("get_velocity"), {c[1], c[2], c[3]});
        }
        if (pyclass::equals(kind, "flow_prediction")) {
          // Example: a latent value of 0.2 with noise 1.0 gives a target of 0.8.
          return pyclass::steal(PyNumber_Subtract(c[2].ptr(), c[1].ptr()));
        }
        // The message shows the prediction type that did not match.
        pyclass::value_error("Unknown prediction type or scheduler " + pyclass::str(kind));
      },
      "The regression target of the denoiser's prediction: the noise itself (epsilon), the "
      "scheduler's velocity (v-prediction) or noise minus latents (flow matching).");
}
