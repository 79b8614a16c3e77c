/*
 * Supplies the pieces that the compiled cacher classes are assembled from: identity attributes,
 * model checks, hyperparameters, the helper attachment that ends `_apply`, and the steps of a
 * cache helper's backbone wrapper. Every name such as a factory, check or hyperparameter kind is
 * fetched through `global` at call time, so each call sees the running method's current module
 * globals. The `_apply` path reads configuration values, builds a schedule and a cache mode, then
 * hands them to `attach_helper`. That function disables an enabled helper already on the model,
 * builds the new one, stores it and enables it, and re-enables the old one when construction fails
 * and `pyclass::rethrow_if_foreign` returns. The wrapper steps pass the helper's `step` and
 * `schedule.copy` on to the schedule's hooks and the cache's `put` and `get`.
 */
#include "caching/cacher.h"

#include <string>

namespace ostrel_kiv::caching {

Compatibility standard_compatibility(bool with_ring_attention) {
  // Group order here becomes the key order of the Python dict that declare_identity builds, so the
  // four fixed groups always come first.
  Compatibility table = {
      {"factorizer", {"qkv_diffusers"}},
      {"distiller", {"hyper"}},
      {"compiler", {"torch_compile", "stable_fast"}},
      {"quantizer", {"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"}},
  };
  // Appended after the fixed groups, so "distributer" is the last key of compatible_algorithms
  // when present.
  if (with_ring_attention) table.push_back({"distributer", {"ring_attn"}});
  return table;
}

void declare_identity(pyclass::ClassBuilder& cls, const char* algorithm_name,
                      const Compatibility& compatibility, bool annotate_compatibility) {
  // The builtin types serve as annotations; subscripting them, as `dict[(str, str)]` does through
  // `__getitem__`, yields generic aliases such as `dict[str, str]`.
  py::module_ builtins = py::module_::import("builtins");
  py::object str = builtins.attr("str"), dict = builtins.attr("dict"),
             list = builtins.attr("list"), boolean = builtins.attr("bool");
  py::list runs_on;
  // A fresh list is built on every call, so classes never share one `runs_on` list object.
  for (const char* device : {"cpu", "cuda", "accelerate"}) runs_on.append(device);
  py::dict table;
  // Each group becomes a key mapping to a new list of its names; a group name given twice would
  // keep only the later list.
  for (const auto& [group, names] : compatibility) {
    py::list entries;
    for (const char* name : names) entries.append(name);
    table[group] = entries;
  }
  // Each `attr` call takes name, value and annotation, and returns the builder so the calls chain
  // in the declared order.
  cls.attr("algorithm_name", py::str(algorithm_name), str)
      .attr("references", py::dict(), dict[py::make_tuple(str, str)])
      .attr("tokenizer_required", py::bool_(false), boolean)
      .attr("processor_required", py::bool_(false), boolean)
      .attr("runs_on", runs_on, list[str])
      .attr("dataset_required", py::bool_(false), boolean);
  // The two-argument form sets the same table with no annotation given.
  if (annotate_compatibility) {
    cls.attr("compatible_algorithms", table, dict[py::make_tuple(str, list[str])]);
  } else {
    cls.attr("compatible_algorithms", table);
  }
}

void import_helper_cacher_names(py::module_& m) {
  pyclass::import_into(m, "ostrel.algorithms.caching", {"OstrelCacher"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.config.krell_space", {"Boolean"});
  pyclass::import_into(m, "ostrel.engine.model_checks",
                       {"is_unet_pipeline", "is_transformer_pipeline"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.utils", {"is_comfy_model"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.helper.factory", {"create_cache_helper"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.mode.factory", {"create_cache"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.factory", {"create_schedule"});
}

void declare_helper_model_check(pyclass::ClassBuilder& cls) {
  // The check's raw result is returned, not converted to bool, so a caller may receive a non-bool
  // truthy value.
  cls.def("model_check_fn", "(self, model: Any) -> bool", [](pyclass::Call& c) {
    return first_truthy_check({"is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"},
                              c[0]);
  });
}

void declare_no_packages(pyclass::ClassBuilder& cls) {
  // A new empty dict is made on every call, so callers may change it freely.
  cls.def("import_algorithm_packages", "(self) -> dict[str, Any]",
          [](pyclass::Call&) { return py::dict(); });
}

namespace {

py::object range(int start, int stop) {
  // Python's range excludes `stop`, so range(1, 8) offers 1 through 7.
  return py::module_::import("builtins").attr("range")(start, stop);
}

// Resolved on each call, so a patched module global takes effect at once.
py::object global(const char* name) { return pyclass::module_global(py::str(name)); }

}  // namespace

py::object cache_interval_hyperparameter() {
  // Offers 1 through 7 with 2 as default.
  return global("OrdinalHyperparameter")(
      "cache_interval", py::arg("sequence") = range(1, 8), py::arg("default_value") = 2,
      py::arg("meta") =
          pyclass::desc_meta("How many model steps to skip in a row. Higher is faster, but reduces quality."));
}

py::object start_step_hyperparameter() {
  // Offers 0 through 10 with 2 as default.
  return global("OrdinalHyperparameter")(
      "start_step", py::arg("sequence") = range(0, 11), py::arg("default_value") = 2,
      py::arg("meta") = pyclass::desc_meta("How many steps to wait before starting to cache."));
}

py::object custom_model_hyperparameter() {
  return global("Boolean")(
      "custom_model", py::arg("default") = false,
      py::arg("meta") = pyclass::desc_meta("Enables caching for custom models. When enabled, the cache helper "
                             "must be manually configured to work with the specific model "
                             "architecture."));
}

py::object speed_factor_hyperparameter() {
  // A continuous range from 0.0 to 1.0 with 0.5 as default.
  return global("UniformFloatHyperparameter")(
      "speed_factor", py::arg("lower") = 0.0, py::arg("upper") = 1.0,
      py::arg("default_value") = 0.5,
      py::arg("meta") = pyclass::desc_meta("Controls inference latency. Lower values yield faster inference "
                             "but may compromise quality."));
}

py::object max_order_hyperparameter(int default_value) {
  // Offers 1 through 4; the default comes from the caller and must be one of those values.
  return global("OrdinalHyperparameter")(
      "max_order", py::arg("sequence") = range(1, 5), py::arg("default_value") = default_value,
      py::arg("meta") = pyclass::desc_meta("Taylor expansion order; higher is more accurate, slower."));
}

py::list cache_mode_choices(bool with_midpoint) {
  py::list choices;
  // The order is fixed; "midpoint" is only ever appended last, so either way the default "default"
  // stays the first choice.
  for (const char* mode : {"default", "taylor", "ab", "bdf"}) choices.append(mode);
  if (with_midpoint) choices.append("midpoint");
  return choices;
}

py::object cache_mode_hyperparameter(bool with_midpoint, const char* description) {
  return global("CategoricalHyperparameter")(
      "cache_mode", py::arg("choices") = cache_mode_choices(with_midpoint),
      py::arg("default_value") = "default", py::arg("meta") = pyclass::desc_meta(description));
}

py::object first_truthy_check(std::initializer_list<const char*> checks, py::handle model) {
  // Starts as None so that an empty list of checks returns None.
  py::object result = py::none();
  for (const char* check : checks) {
    result = global(check)(model);
    // Stops at the first truthy result; when none is truthy, `result` keeps the last check's
    // value.
    if (pyclass::truthy(result)) break;
  }
  return result;
}

namespace {

// getattr(obj, name, fallback) as Python has it: only an AttributeError gives the fallback; any
// other error of the lookup (a failing property, say) propagates.
py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  // A non-null result is a new reference, so it is stolen rather than borrowed.
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  // The fallback belongs to the caller, so a new reference is taken on it.
  return py::reinterpret_borrow<py::object>(fallback);
}

}  // namespace

py::object disable_previous_helper(py::handle model, const char* attribute) {
  // A model without the attribute counts as having no helper; a helper without `enabled` counts as
  // disabled, and is then neither disabled nor returned.
  py::object previous = attr_or(model, attribute, py::none());
  if (previous.is_none() || !pyclass::truthy(attr_or(previous, "enabled", py::bool_(false)))) {
    return py::none();
  }
  // Disabled before the new helper is built, and returned so a failed build can enable it again.
  previous.attr("disable")();
  return previous;
}

void attach_helper(py::handle model, py::handle helper_factory, py::tuple args) {
  // Uses the "cache_helper" attribute and no keyword arguments.
  attach_helper(model, helper_factory, std::move(args), py::dict(), "cache_helper");
}

void attach_helper(py::handle model, py::handle helper_factory, py::tuple args, py::dict kwargs,
                   const char* attribute) {
  // Must precede the factory call, since the new helper is built while the old wrapper is off.
  py::object previous = disable_previous_helper(model, attribute);
  py::object helper;
  try {
    helper = pyclass::call(helper_factory, args, kwargs);
  } catch (...) {
    // When this returns, the old helper, if any, is enabled again and the original exception is
    // rethrown unchanged.
    pyclass::rethrow_if_foreign();
    if (!previous.is_none()) previous.attr("enable")();
    throw;
  }
  py::setattr(model, attribute, helper);
  // The helper is read back from the model, so `enable` runs on whatever the attribute yields
  // after assignment.
  py::getattr(model, attribute).attr("enable")();
}

py::object attach_cache_helper(py::handle model, py::handle config, py::handle schedule,
                               py::handle cache) {
  py::object custom_model = config[py::str("custom_model")];
  // The factory receives, in order: model, schedule, cache and the "custom_model" value.
  attach_helper(model, global("create_cache_helper"),
                py::make_tuple(model, schedule, cache, custom_model));
  // Returns the same model object with a new reference.
  return py::reinterpret_borrow<py::object>(model);
}

void declare_two_value_apply(pyclass::ClassBuilder& cls, const char* schedule_name,
                             const char* first, const char* second) {
  // The three pointers are captured and used at every call of `_apply`, so they must outlive the
  // class; string literals do.
  cls.def("_apply", kHelperApplySignature, [schedule_name, first, second](pyclass::Call& c) {
    py::handle model = c[0], config = c[1];
    py::object first_value = config[py::str(first)];
    py::object second_value = config[py::str(second)];
    // The keyword names are the config keys themselves: with `first` "cache_interval", the
    // schedule receives `cache_interval=<config value>`.
    py::object schedule = c.global(PYC_STR("create_schedule"))(
        py::arg("schedule_name") = schedule_name, py::arg(first) = first_value,
        py::arg(second) = second_value);
    // The cache is built after the schedule, from the "cache_mode" entry.
    py::object cache = c.global(PYC_STR("create_cache"))(config[py::str("cache_mode")]);
    return attach_cache_helper(model, config, schedule, cache);
  });
}

void warn_deprecated(const char* module_name, const char* successor) {
  // No blank after "versions.": the text is kept exactly as users have always seen it.
  pyclass::warn(PyExc_DeprecationWarning,
                std::string("`") + module_name +
                    "` is deprecated and will be removed in future versions.Please use " +
                    successor + " instead.",
                1);
}

void import_taylor_cacher_names(py::module_& m) {
  // `partial` is needed by schedule_builder, which reads it as a module global.
  pyclass::import_into(m, "functools", {"partial"});
  pyclass::import_into(m, "ostrel.algorithms.caching", {"OstrelCacher"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.engine.model_checks",
                       {"is_transformer_pipeline", "is_unet_pipeline"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.utils",
                       {"TaylorCacheHelper", "get_model_backbone"});
}

void declare_backbone_model_check(pyclass::ClassBuilder& cls) {
  cls.def("model_check_fn", "(self, model: Any) -> bool", [](pyclass::Call& c) {
    // The same as the helper cachers' check but without the ComfyUI test.
    return first_truthy_check({"is_unet_pipeline", "is_transformer_pipeline"}, c[0]);
  });
}

py::object schedule_builder(const char* builder_name, py::dict keywords) {
  py::object partial = global("partial");
  // The builder is passed positionally and `keywords` is expanded as keyword arguments.
  return pyclass::call(partial, py::make_tuple(global(builder_name)), keywords);
}

py::object attach_taylor_helper(py::handle model, py::handle config, py::handle backbone,
                                py::handle builder) {
  py::object max_order = config[py::str("max_order")];
  // The class receives, in order: model, backbone, builder and the "max_order" value.
  attach_helper(model, global("TaylorCacheHelper"),
                py::make_tuple(model, backbone, builder, max_order));
  return py::reinterpret_borrow<py::object>(model);
}

// ---- the cache helpers' backbone wrapper --------------------------------------------------

BackboneCall begin_backbone_call(py::handle self, py::handle args, py::handle kwargs) {
  BackboneCall call;
  // `args` and `kwargs` are forwarded as star arguments, so the hook sees the backbone call's own
  // arguments.
  call.num_steps =
      pyclass::call_method_star(self, PYC_STR("_get_num_steps"), py::handle(), args, kwargs);
  // `self.step >= self.schedule.num_steps or num_steps != self.schedule.num_steps`: the step
  // is read first, and the schedule's length is read again for the second test.
  py::object step = pyclass::getattr(self, PYC_STR("step"));
  // The second test runs only when the first is false, as Python's `or` evaluates. Example: step
  // 50 with schedule.num_steps 50 resets; step 10 with num_steps 30 against 50 also resets.
  bool new_run = pyclass::truthy(pyclass::richcompare(
      step, pyclass::getattr(pyclass::getattr(self, PYC_STR("schedule")), PYC_STR("num_steps")),
      Py_GE));
  if (!new_run) {
    new_run = pyclass::truthy(pyclass::richcompare(
        call.num_steps,
        pyclass::getattr(pyclass::getattr(self, PYC_STR("schedule")), PYC_STR("num_steps")),
        Py_NE));
  }
  // The reset runs before the latent is extracted, so extraction sees the fresh state.
  if (new_run) pyclass::call_method(self, PYC_STR("_reset"), {call.num_steps});
  call.latent =
      pyclass::call_method_star(self, PYC_STR("_extract_latent"), py::handle(), args, kwargs);
  return call;
}

py::object latent_argument(const pyclass::Call& c) {
  py::handle args = c[0];
  // `c[0]` is the `*args` tuple; when it is null or empty, the keywords are tried.
  if (args && PyTuple_GET_SIZE(args.ptr()) > 0) {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
  }
  // Membership is tested first, so `hidden_states=None` yields None while an absent key yields a
  // null object.
  if (c.has_kwarg(PYC_STR("hidden_states"))) {
    return c.kwarg_or(PYC_STR("hidden_states"), py::none());
  }
  // A null object tells the caller that no latent was given at all.
  return py::object();
}

void adapt_before_step(py::handle self, py::handle latent) {
  pyclass::call_method_kw(pyclass::getattr(self, PYC_STR("schedule")),
                          PYC_STR("adapt_before_step"), PYC_KWNAMES("step", "latent"),
                          {pyclass::getattr(self, PYC_STR("step")), latent});
}

void adapt_after_step(py::handle self, py::handle latent, py::handle noise_pred) {
  pyclass::call_method_kw(pyclass::getattr(self, PYC_STR("schedule")),
                          PYC_STR("adapt_after_step"),
                          PYC_KWNAMES("step", "latent", "noise_pred"),
                          {pyclass::getattr(self, PYC_STR("step")), latent, noise_pred});
}

void store_prediction(py::handle self, py::handle cache, py::handle noise_pred,
                      py::handle latent) {
  py::object step = pyclass::getattr(self, PYC_STR("step"));
  // `copy` is read as an attribute and passed along as is, without calling it.
  py::object copy =
      pyclass::getattr(pyclass::getattr(self, PYC_STR("schedule")), PYC_STR("copy"));
  // All four values are passed by keyword, so `put` must accept these exact names.
  pyclass::call_method_kw(cache, PYC_STR("put"),
                          PYC_KWNAMES("noise_pred", "step", "schedule", "latent"),
                          {noise_pred, step, copy, latent});
}

py::object cached_prediction(py::handle self, py::handle cache, py::handle latent) {
  py::object step = pyclass::getattr(self, PYC_STR("step"));
  py::object copy =
      pyclass::getattr(pyclass::getattr(self, PYC_STR("schedule")), PYC_STR("copy"));
  // Reads `step` before `schedule.copy`, the same order as store_prediction.
  return pyclass::call_method_kw(cache, PYC_STR("get"), PYC_KWNAMES("step", "latent", "schedule"),
                                 {step, latent, copy});
}

}  // namespace ostrel_kiv::caching
