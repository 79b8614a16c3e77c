// What the cacher classes share: their identity attributes, model checks, hyperparameter
// metadata and the attachment of a helper to the model; and the steps that every cache helper's
// backbone wrapper takes.
//
// These run inside the cachers' compiled methods: the names they use (hyperparameter kinds,
// model checks, factories) are globals of the running method's module, read at call time as
// Python resolves globals, so that tests and users can patch them.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "pyclass/pyclass.h"

namespace ostrel_kiv::caching {

namespace py = pybind11;

using Compatibility = std::vector<std::pair<const char*, std::vector<const char*>>>;

// The table shared by the periodic, adaptive and taylor cachers; `with_ring_attention` appends
// the distributer group, as the auto and taylor-auto cachers declare it.
Compatibility standard_compatibility(bool with_ring_attention);

// Declares, in this order: algorithm_name, references, tokenizer_required, processor_required,
// runs_on, dataset_required (each annotated) and compatible_algorithms (annotated only when
// `annotate_compatibility`).
void declare_identity(pyclass::ClassBuilder& cls, const char* algorithm_name,
                      const Compatibility& compatibility, bool annotate_compatibility = false);

// Imports what the periodic, adaptive and auto cachers use into `m`: the base class, the
// configuration view, `Boolean`, the model checks, and the three factories.
void import_helper_cacher_names(py::module_& m);

// Declares `model_check_fn` of the helper-based cachers: UNet pipeline, then transformer
// pipeline, then ComfyUI model; the first truthy result, else the last, unconverted.
void declare_helper_model_check(pyclass::ClassBuilder& cls);

// Declares the hook every cacher has: import_algorithm_packages, returning a new empty dict.
void declare_no_packages(pyclass::ClassBuilder& cls);

// Hyperparameters that several cachers declare alike. Kinds are looked up at call time in the
// module of the running compiled method, as globals (its imported names
// `OrdinalHyperparameter`, `UniformFloatHyperparameter`, `Boolean`).
py::object cache_interval_hyperparameter();
py::object start_step_hyperparameter();
py::object custom_model_hyperparameter();
py::object speed_factor_hyperparameter();
py::object max_order_hyperparameter(int default_value);
// The mode names that the cachers offer, in order, with or without "midpoint".
py::list cache_mode_choices(bool with_midpoint);
// The categorical `cache_mode` hyperparameter over those names, "default" by default, described
// by `description`; the kind `CategoricalHyperparameter` is a global read at call time.
py::object cache_mode_hyperparameter(bool with_midpoint, const char* description);

// Calls the module's checks in order with the model; returns the first truthy result, else the
// last result, unconverted. The checks are globals of the running method's module, read now.
py::object first_truthy_check(std::initializer_list<const char*> checks, py::handle model);

// Disables an enabled `cache_helper` already on the model, so that the new helper saves the
// backbone's own call rather than the old wrapper. Returns the helper to re-enable if building
// the new one fails (None when there was nothing to disable).
py::object disable_previous_helper(py::handle model, const char* attribute = "cache_helper");

// Stores `helper_factory(*args)` as the model's `cache_helper` and enables it as read back.
void attach_helper(py::handle model, py::handle helper_factory, py::tuple args);
// The same with keyword arguments and another attribute: the enabled helper that the model
// carries there is disabled first, and enabled again if building the new one fails.
void attach_helper(py::handle model, py::handle helper_factory, py::tuple args, py::dict kwargs,
                   const char* attribute);

// The end of every helper cacher's `_apply`: reads "custom_model" from `config`, attaches
// `create_cache_helper(model, schedule, cache, custom_model)` as the model's cache helper and
// returns the model. The factory is a global read at call time.
py::object attach_cache_helper(py::handle model, py::handle config, py::handle schedule,
                               py::handle cache);

// Declares `_apply` of the helper cachers whose schedule takes two configuration values: reads
// `first` and `second`, builds `create_schedule(schedule_name=..., first=..., second=...)`,
// then the cache mode from "cache_mode", then attaches the helper (attach_cache_helper).
void declare_two_value_apply(pyclass::ClassBuilder& cls, const char* schedule_name,
                             const char* first, const char* second);

// The signature of the helper cachers' `_apply`.
constexpr const char* kHelperApplySignature =
    "(self, model: Any, krell_config: KrellConfigPrefixWrapper) -> Any";

// ---- the deprecated cachers ---------------------------------------------------------------

// Warns, as DeprecationWarning attributed to the Python caller of the method that calls it, that
// the cacher module `module_name` is deprecated and the user should use `successor` instead.
void warn_deprecated(const char* module_name, const char* successor);

// Imports what both Taylor cachers use into `m`: the base class, the configuration view, the
// UNet and transformer model checks, `partial`, and the caching utilities' `TaylorCacheHelper`
// and `get_model_backbone`.
void import_taylor_cacher_names(py::module_& m);

// Declares `model_check_fn` of the Taylor cachers: UNet pipeline, then transformer pipeline;
// the first truthy result, else the last, unconverted.
void declare_backbone_model_check(pyclass::ClassBuilder& cls);

// `partial(<builder_name>, **keywords)`, both globals read now: a schedule builder whose bound
// keywords stay readable and writable as its `keywords`.
py::object schedule_builder(const char* builder_name, py::dict keywords);

// The end of both Taylor cachers' `_apply`: reads "max_order" from `config`, attaches
// `TaylorCacheHelper(model, backbone, builder, max_order)` as the model's cache helper
// and returns the model. The class is a global read at call time.
py::object attach_taylor_helper(py::handle model, py::handle config, py::handle backbone,
                                py::handle builder);

// ---- the cache helpers' backbone wrapper --------------------------------------------------
// Steps of `_wrapped_backbone_call`, which runs at every backbone call: hooks are called through
// the instance, so that a subclass's overrides run.

struct BackboneCall {
  py::object num_steps;  // `self._get_num_steps(*args, **kwargs)`
  py::object latent;     // `self._extract_latent(*args, **kwargs)`
};

// Reads the run's step count, resets the helper (`self._reset(num_steps)`) when the call starts
// a new run (its step is past the schedule, or the run has another step count), then extracts
// the latent. `args` (a tuple) and `kwargs` (a dict) may be null.
BackboneCall begin_backbone_call(py::handle self, py::handle args, py::handle kwargs);

// The latent of a call of `_extract_latent(self, *args, **kwargs)`: the first positional
// argument, else the keyword `hidden_states` (None when given as None); null when neither.
py::object latent_argument(const pyclass::Call& c);

// `self.schedule.adapt_before_step(step=self.step, latent=latent)`
void adapt_before_step(py::handle self, py::handle latent);
// `self.schedule.adapt_after_step(step=self.step, latent=latent, noise_pred=noise_pred)`
void adapt_after_step(py::handle self, py::handle latent, py::handle noise_pred);
// `cache.put(noise_pred=noise_pred, step=self.step, schedule=self.schedule.copy, latent=latent)`
void store_prediction(py::handle self, py::handle cache, py::handle noise_pred,
                      py::handle latent);
// `cache.get(step=self.step, latent=latent, schedule=self.schedule.copy)`
py::object cached_prediction(py::handle self, py::handle cache, py::handle latent);

}  // namespace ostrel_kiv::caching
