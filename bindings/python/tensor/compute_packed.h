// The Python CpuSimdPackedRhs object: a right-hand operand packed column by
// column for the SIMD CPU kernels. Immutable after creation, so it needs no
// borrow state; its buffer is shared by reference count with every call that
// reads it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "python/frame/frame.h"

namespace qn::py {

struct PyPackedRhs {
  PyPackedRhs(std::shared_ptr<const std::vector<float>> values, size_t inner_dim, size_t col_count)
      : data(std::move(values)), inner(inner_dim), cols(col_count) {}
  std::shared_ptr<const std::vector<float>> data;  // column j at [j * inner, (j + 1) * inner)
  size_t inner;
  size_t cols;
};

extern const ClassSpec kPackedRhsSpec;

}  // namespace qn::py
