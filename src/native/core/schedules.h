// Schedule arithmetic, free of Python: the periodic pattern and the resampling of automatic
// schedules. Integer and float operations follow Python's own (truncation toward zero, IEEE
// doubles with no fused operations) so that the results match the reference formulation.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::core {

// Steps 0..s-1 compute, then s, s+k, s+2k, ... below n, and the last entry when n > 6.
// Has max(s, n) entries. Requires s >= 0 and k >= 1.
std::vector<uint8_t> periodic_schedule(int64_t num_steps, int64_t start_step, int64_t interval);

// Marks the first `num_cache_steps` steps of `cache_order` as cached in a schedule of
// `cache_order.size() + 1` ones. The compute count is trunc(len * speed_factor).
std::vector<uint8_t> auto_schedule(const std::vector<int64_t>& cache_order, double speed_factor);

// Resamples `entries` (truth values) to about `num_steps` entries with one fractional
// accumulator per value, then tops up a shortfall of 1 or 2 entries. The first entry is not
// forced here; an empty result is the caller's to refuse.
std::vector<uint8_t> scale_schedule(const std::vector<uint8_t>& entries, int64_t num_steps);

}  // namespace ostrel::core
