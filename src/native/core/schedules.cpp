/*
 * Builds step masks in which 1 computes a step and 0 reuses the cache, as plain byte vectors.
 */
#include "core/schedules.h"

#include <cmath>

namespace ostrel::core {

std::vector<uint8_t> periodic_schedule(int64_t n, int64_t s, int64_t k) {
  std::vector<uint8_t> schedule(static_cast<size_t>(s), 1);
  // Only a longer run is padded with zeros; when n <= s the result keeps its s ones. Example n=10,
  // s=2, k=3 gives 1110010011.
  if (n > s) schedule.resize(static_cast<size_t>(n), 0);
  for (int64_t i = s; i < n; i += k) schedule[static_cast<size_t>(i)] = 1;
  // When n <= s the last entry is already 1.
  if (n > 6) schedule.back() = 1;
  return schedule;
}

std::vector<uint8_t> auto_schedule(const std::vector<int64_t>& cache_order, double speed_factor) {
  const int64_t num_schedule_steps = static_cast<int64_t>(cache_order.size()) + 1;
  std::vector<uint8_t> schedule(static_cast<size_t>(num_schedule_steps), 1);
  const double product = static_cast<double>(num_schedule_steps) * speed_factor;
  // Example: four cache-order entries make 5 steps; speed 0.5 gives trunc(2.5) = 2 computes, so 3
  // steps are cached.
  const int64_t num_compute_steps = static_cast<int64_t>(std::trunc(product));
  const int64_t num_cache_steps = num_schedule_steps - num_compute_steps;
  // A speed above 1 makes the cache count negative, so nothing is cached.
  for (int64_t i = 0; i < num_cache_steps && i < static_cast<int64_t>(cache_order.size()); ++i) {
    schedule[static_cast<size_t>(cache_order[static_cast<size_t>(i)])] = 0;
  }
  return schedule;
}

std::vector<uint8_t> scale_schedule(const std::vector<uint8_t>& entries, int64_t num_steps) {
  const double ratio = static_cast<double>(num_steps) / static_cast<double>(entries.size());
  std::vector<uint8_t> out;
  out.reserve(num_steps > 0 ? static_cast<size_t>(num_steps) + 2 : 0);
  double compute_accumulator = 0.0;
  double cache_accumulator = 0.0;
  for (uint8_t entry : entries) {
    double& accumulator = entry ? compute_accumulator : cache_accumulator;
    accumulator += ratio;
    const double whole = std::trunc(accumulator);
    // Example: entries [1, 0] scaled to 5 steps give ratio 2.5, hence 1,1 then 0,0 with 0.5 left
    // in each accumulator, and a final 1 top-up: 11001.
    for (double c = 0; c < whole; c += 1) out.push_back(entry ? 1 : 0);
    accumulator -= whole;
  }
  // Any other shortfall, or an excess, is left as it is.
  const int64_t remaining = num_steps - static_cast<int64_t>(out.size());
  if (remaining == 2) {
    out.push_back(0);
    out.push_back(1);
  } else if (remaining == 1) {
    out.push_back(1);
  }
  return out;
}

}  // namespace ostrel::core
