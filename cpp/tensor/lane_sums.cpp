#include "tensor/lane_sums.h"

#include <algorithm>
#include <cstring>
#include <iterator>

// Built for the widest vectors the processor has, chosen at run time; every
// clone makes the same f32 additions, so they agree bit for bit.
#ifndef QN_NO_TARGET_CLONES
#define QN_LANE_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QN_LANE_CLONES
#endif

#pragma GCC diagnostic ignored "-Wpsabi"  // the lane vectors stay inside this file

namespace qn::tensor {

namespace {

typedef float LaneVector __attribute__((vector_size(4 * kSumLanes)));

}  // namespace

QN_LANE_CLONES void add_to_lanes(float (&lanes)[kSumLanes], const float* terms, std::size_t m) {
  LaneVector acc;
  std::memcpy(&acc, lanes, sizeof acc);
  std::size_t j = 0;
  for (; j + kSumLanes <= m; j += kSumLanes) {
    LaneVector x;
    std::memcpy(&x, terms + j, sizeof x);
    acc += x;
  }
  std::memcpy(lanes, &acc, sizeof acc);
  for (std::size_t q = 0; j < m; ++j, ++q) lanes[q] += terms[j];
}

float lane_total(const float (&lanes)[kSumLanes]) {
  float t[kSumLanes];
  std::copy(std::begin(lanes), std::end(lanes), t);
  for (std::size_t width = kSumLanes / 2; width > 0; width /= 2)
    for (std::size_t k = 0; k < width; ++k) t[k] = t[k] + t[k + width];
  return t[0];
}

}  // namespace qn::tensor
