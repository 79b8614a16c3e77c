// The cache orders of automatic caching: for each supported pipeline class, scheduler class and
// number of inference steps, the order in which the steps of a run are given up to the cache as
// the requested speed-up grows (the first entry is given up first; step 0 never is).
//
// Four table sets, one per objective ("fidelity", "quality") and cache-mode family (midpoint or
// not), each bound as four module constants. The data below is precomputed and held as
// literals, turned into plain dicts and lists once, at import. Nothing may change it later:
// every auto schedule built afterwards reads these very objects.
#include <cstdint>
#include <initializer_list>

#include <pybind11/pybind11.h>

#include "pyclass/module.h"

namespace py = pybind11;

namespace {

struct Order {
  const char* pipeline;
  const char* scheduler;
  int64_t num_steps;
  std::initializer_list<int64_t> entries;
};

struct Pair {
  const char* key;
  const char* value;
};

// fidelity: pipelines in insertion order, then schedulers, then step counts ascending.
const Order kFidelityOrders[] = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 15,
     {12, 10, 8, 6, 13, 9, 5, 3, 7, 2, 11, 1, 4, 14}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     {24, 21, 19, 17, 15, 26, 13, 22, 11, 18, 9, 14, 7, 23, 10, 5, 16, 6, 3, 12, 2, 25, 4, 20, 1,
      8, 27}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     {47, 43, 40, 37, 34, 45, 32, 30, 28, 26, 39, 21, 36, 42, 17, 24, 33, 22, 19, 29, 14, 44, 25,
      38, 18, 12, 15, 10, 31, 23, 48, 8, 13, 5, 20, 9, 3, 41, 7, 27, 4, 11, 1, 46, 35, 6, 2, 16,
      49}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 100,
     {96, 93, 91, 89, 85, 83, 80, 77, 98, 75, 87, 73, 70, 67, 82, 62, 60, 53, 49, 52, 64, 57, 78,
      68, 71, 65, 46, 44, 41, 37, 35, 50, 55, 58, 94, 31, 47, 86, 74, 61, 33, 79, 39, 29, 42, 56,
      90, 27, 19, 66, 38, 22, 43, 72, 51, 95, 26, 32, 24, 30, 45, 84, 13, 16, 20, 9, 11, 59, 36,
      23, 76, 17, 15, 54, 88, 25, 6, 40, 69, 8, 18, 4, 28, 97, 12, 48, 1, 81, 7, 21, 3, 10, 92,
      63, 2, 34, 14, 5, 99}},
    {"StableDiffusionXLPipeline", "EulerDiscreteScheduler", 50,
     {38, 34, 40, 31, 36, 28, 42, 26, 22, 24, 44, 32, 29, 19, 46, 17, 21, 25, 13, 15, 35, 39, 43,
      11, 9, 18, 30, 7, 14, 5, 47, 23, 10, 3, 1, 37, 16, 6, 45, 27, 4, 41, 12, 48, 2, 33, 20, 8,
      49}},
    {"StableDiffusionXLPipeline", "DPMSolverMultistepScheduler", 50,
     {48, 45, 46, 43, 39, 41, 47, 36, 33, 42, 30, 38, 35, 20, 24, 27, 15, 32, 18, 22, 26, 29, 10,
      12, 16, 5, 7, 14, 21, 44, 3, 1, 37, 23, 9, 6, 31, 17, 11, 28, 2, 40, 8, 19, 34, 25, 4, 13,
      49}},
    {"StableDiffusionXLPipeline", "DPMSolverSinglestepScheduler", 50,
     {42, 38, 40, 30, 36, 34, 32, 44, 24, 28, 26, 46, 22, 20, 16, 41, 18, 14, 33, 48, 10, 12, 29,
      37, 8, 23, 19, 6, 27, 45, 4, 15, 35, 2, 21, 43, 13, 7, 1, 31, 9, 5, 17, 39, 47, 3, 25, 11,
      49}},
    {"StableDiffusionPipeline", "PNDMScheduler", 50,
     {38, 42, 44, 35, 48, 46, 40, 33, 30, 37, 28, 26, 47, 41, 32, 24, 45, 22, 29, 20, 36, 17, 19,
      25, 16, 13, 34, 23, 15, 43, 31, 12, 10, 21, 2, 7, 14, 6, 9, 39, 18, 3, 4, 8, 49, 11, 1, 5,
      27, 50}},
    {"SanaPipeline", "DPMSolverMultistepScheduler", 50,
     {42, 38, 45, 34, 36, 32, 40, 28, 47, 30, 43, 26, 23, 39, 35, 21, 25, 31, 46, 19, 6, 15, 41,
      10, 17, 12, 3, 8, 27, 22, 33, 48, 14, 18, 24, 11, 5, 37, 9, 20, 44, 4, 16, 29, 2, 7, 13, 1,
      49}},
    {"HunyuanVideoPipeline", "FlowMatchEulerDiscreteScheduler", 30,
     {24, 21, 26, 19, 17, 23, 15, 13, 28, 20, 11, 25, 16, 9, 14, 7, 22, 10, 5, 12, 3, 27, 6, 18,
      4, 1, 8, 2, 29}},
};

// quality: pipelines in insertion order, then schedulers, then step counts ascending.
const Order kQualityOrders[] = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     {2, 8, 4, 24, 16, 23, 19, 13, 25, 20, 10, 15, 12, 18, 21, 14, 26, 5, 9, 6, 1, 22, 3, 11, 17,
      7, 27}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     {42, 45, 34, 47, 48, 17, 39, 13, 28, 32, 31, 24, 29, 37, 36, 41, 30, 44, 33, 19, 22, 26, 14,
      23, 38, 10, 43, 21, 15, 9, 18, 7, 25, 11, 40, 3, 5, 6, 2, 16, 27, 46, 1, 8, 4, 35, 12, 20,
      49}},
};

// midpoint fidelity: pipelines in insertion order, then schedulers, then step counts ascending.
const Order kMidpointFidelityOrders[] = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     {21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 23, 20, 8, 12, 11, 4, 14, 5, 3, 6, 25, 17, 9, 2,
      1, 27}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     {23, 43, 42, 29, 39, 40, 22, 27, 33, 46, 36, 11, 37, 20, 17, 45, 48, 31, 26, 25, 34, 41, 14,
      16, 30, 32, 19, 47, 15, 35, 28, 24, 8, 12, 6, 13, 7, 3, 10, 38, 4, 5, 9, 44, 21, 18, 1, 2,
      49}},
};

// midpoint quality: pipelines in insertion order, then schedulers, then step counts ascending.
const Order kMidpointQualityOrders[] = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     {21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 8, 12, 5, 3, 23, 20, 11, 14, 4, 6, 25, 17, 9, 2,
      1, 27}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     {23, 43, 42, 29, 39, 40, 22, 27, 33, 46, 36, 11, 37, 20, 17, 45, 48, 31, 26, 25, 34, 41, 14,
      16, 30, 32, 19, 47, 15, 35, 24, 8, 12, 6, 4, 10, 28, 7, 3, 13, 38, 5, 9, 44, 21, 18, 1, 2,
      49}},
};

const Pair kFidelityModelForScheduler[] = {
    {"FlowMatchEulerDiscreteScheduler", "FluxPipeline"},
    {"EulerDiscreteScheduler", "StableDiffusionXLPipeline"},
    {"DPMSolverSinglestepScheduler", "StableDiffusionXLPipeline"},
    {"PNDMScheduler", "StableDiffusionPipeline"},
    {"DPMSolverMultistepScheduler", "SanaPipeline"},
};
const Pair kFidelitySchedulerForModel[] = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler"},
    {"StableDiffusionXLPipeline", "EulerDiscreteScheduler"},
    {"StableDiffusionPipeline", "PNDMScheduler"},
    {"SanaPipeline", "DPMSolverMultistepScheduler"},
    {"HunyuanVideoPipeline", "FlowMatchEulerDiscreteScheduler"},
};
const char* const kFidelityDefaultScheduler = "EulerDiscreteScheduler";

const Pair kQualityModelForScheduler[] = {
    {"FlowMatchEulerDiscreteScheduler", "FluxPipeline"},
};
const Pair kQualitySchedulerForModel[] = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler"},
};
const char* const kQualityDefaultScheduler = "FlowMatchEulerDiscreteScheduler";

const Pair kMidpointFidelityModelForScheduler[] = {
    {"FlowMatchEulerDiscreteScheduler", "FluxPipeline"},
};
const Pair kMidpointFidelitySchedulerForModel[] = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler"},
};
const char* const kMidpointFidelityDefaultScheduler = "FlowMatchEulerDiscreteScheduler";

const Pair kMidpointQualityModelForScheduler[] = {
    {"FlowMatchEulerDiscreteScheduler", "FluxPipeline"},
};
const Pair kMidpointQualitySchedulerForModel[] = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler"},
};
const char* const kMidpointQualityDefaultScheduler = "FlowMatchEulerDiscreteScheduler";

// pipeline -> scheduler -> number of steps -> order, keys in the order of first appearance.
template <size_t N>
py::dict orders_table(const Order (&orders)[N]) {
  py::dict table;
  for (const Order& o : orders) {
    py::str pipeline(o.pipeline);
    py::str scheduler(o.scheduler);
    if (!table.contains(pipeline)) table[pipeline] = py::dict();
    py::dict by_scheduler = table[pipeline];
    if (!by_scheduler.contains(scheduler)) by_scheduler[scheduler] = py::dict();
    py::dict by_steps = by_scheduler[scheduler];
    py::list entries(o.entries.size());
    size_t i = 0;
    for (int64_t e : o.entries) entries[i++] = py::int_(e);
    by_steps[py::int_(o.num_steps)] = entries;
  }
  return table;
}

template <size_t N>
py::dict pair_map(const Pair (&pairs)[N]) {
  py::dict map;
  for (const Pair& p : pairs) map[py::str(p.key)] = py::str(p.value);
  return map;
}

}  // namespace

PYCLASS_MODULE(cache_order, m) {
  m.doc() = "Precomputed cache orders of automatic caching, by objective and cache mode.";
  // Bound set after set: orders, default pipeline per scheduler, default scheduler per
  // pipeline, default scheduler.
  m.attr("FIDELITY_CACHE_ORDERS") = orders_table(kFidelityOrders);
  m.attr("FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER") = pair_map(kFidelityModelForScheduler);
  m.attr("FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL") = pair_map(kFidelitySchedulerForModel);
  m.attr("FIDELITY_DEFAULT_SCHEDULER") = py::str(kFidelityDefaultScheduler);
  m.attr("QUALITY_CACHE_ORDERS") = orders_table(kQualityOrders);
  m.attr("QUALITY_DEFAULT_MODEL_FOR_SCHEDULER") = pair_map(kQualityModelForScheduler);
  m.attr("QUALITY_DEFAULT_SCHEDULER_FOR_MODEL") = pair_map(kQualitySchedulerForModel);
  m.attr("QUALITY_DEFAULT_SCHEDULER") = py::str(kQualityDefaultScheduler);
  m.attr("MIDPOINT_FIDELITY_CACHE_ORDERS") = orders_table(kMidpointFidelityOrders);
  m.attr("MIDPOINT_FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER") =
      pair_map(kMidpointFidelityModelForScheduler);
  m.attr("MIDPOINT_FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL") =
      pair_map(kMidpointFidelitySchedulerForModel);
  m.attr("MIDPOINT_FIDELITY_DEFAULT_SCHEDULER") = py::str(kMidpointFidelityDefaultScheduler);
  m.attr("MIDPOINT_QUALITY_CACHE_ORDERS") = orders_table(kMidpointQualityOrders);
  m.attr("MIDPOINT_QUALITY_DEFAULT_MODEL_FOR_SCHEDULER") =
      pair_map(kMidpointQualityModelForScheduler);
  m.attr("MIDPOINT_QUALITY_DEFAULT_SCHEDULER_FOR_MODEL") =
      pair_map(kMidpointQualitySchedulerForModel);
  m.attr("MIDPOINT_QUALITY_DEFAULT_SCHEDULER") = py::str(kMidpointQualityDefaultScheduler);
}
