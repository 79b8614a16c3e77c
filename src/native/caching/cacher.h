// What the cacher classes share: their identity attributes, model checks, hyperparameter
// metadata and the attachment of a helper to the model.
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
void declare_helper_model_check(pyclass::ClassBuilder& cls, py::handle module);

// Declares the hook every cacher has: import_algorithm_packages, returning a new empty dict.
void declare_no_packages(pyclass::ClassBuilder& cls);

// {"desc": text}
py::dict desc(const char* text);

// Hyperparameters that several cachers declare alike. Kinds are looked up in `module` at call
// time (its imported names `OrdinalHyperparameter`, `UniformFloatHyperparameter`, `Boolean`).
py::object cache_interval_hyperparameter(py::handle module);
py::object start_step_hyperparameter(py::handle module);
py::object custom_model_hyperparameter(py::handle module);
py::object speed_factor_hyperparameter(py::handle module);
py::object max_order_hyperparameter(py::handle module, int default_value);
// The mode names that the cachers offer, in order, with or without "midpoint".
py::list cache_mode_choices(bool with_midpoint);

// Calls the module's checks in order with the model; returns the first truthy result, else the
// last result, unconverted. Names are looked up in `module` at call time.
py::object first_truthy_check(py::handle module, std::initializer_list<const char*> checks,
                              py::handle model);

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
void declare_backbone_model_check(pyclass::ClassBuilder& cls, py::handle module);

// `partial(module.<builder_name>, **keywords)`, both names looked up in `module` now: a schedule
// builder whose bound keywords stay readable and writable as its `keywords`.
py::object schedule_builder(py::handle module, const char* builder_name, py::dict keywords);

}  // namespace ostrel_kiv::caching
