/*
 * Contracts two labelled arrays into one tensor. The entry point checks both operands, binds each
 * distinct label to a size in a shared table, and rewrites operand, output and summed labels as
 * positions in that table. One matrix-shaped pattern then goes to the SIMD kernel on the pool, and
 * other patterns take a scalar walk driven by those positions. The source is compiled once per
 * Highway target to produce the kernels, while the code under HWY_ONCE is compiled a single time
 * and picks a kernel at run time.
 */
#include "nn/layers/conv/contraction.h"

#include <algorithm>
#include <cstring>

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each target, so it must name this very source and
// be defined before that include.
#define HWY_TARGET_INCLUDE "nn/layers/conv/contraction.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/layers/conv/contraction-inl.h"

#if HWY_ONCE
#include "tensor/kernels/cpu_pool.h"
#include "tensor/layout_ops.h"
#include "util/panic.h"

namespace qn::nn {

namespace {

using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

// Builds the table of per-target kernel pointers that HWY_DYNAMIC_DISPATCH chooses from for the
// running CPU.
HWY_EXPORT(ContractRows);

// The weight's columns are padded to a multiple of 16, which every target's
// lane count divides.
constexpr std::size_t kPadLanes = 16;
constexpr std::size_t kBlockRows = HWY_NAMESPACE::kContractBlockRows;  // the same on every target

// (p, s) x (o, s) -> (p, o) over row-major values.
std::vector<float> contract_last_axis(const float* a, const float* b, std::size_t p_len, std::size_t s_len,
                                      std::size_t o_len) {
  // Rounds up to whole groups of 16: 20 outputs give 32 columns, 16 stay 16, and 0 stays 0.
  const std::size_t o_pad = (o_len + kPadLanes - 1) / kPadLanes * kPadLanes;
  // The weight is transposed so that one s step reads neighbouring outputs as a vector. Padding
  // columns must exist because the kernel loads full vectors there and drops the results.
  std::vector<float> wt(s_len * o_pad, 0.0f);
  for (std::size_t o = 0; o < o_len; ++o)
    for (std::size_t s = 0; s < s_len; ++s) wt[s * o_pad + o] = b[o * s_len + s];
  std::vector<float> out(p_len * o_len);
  if (o_len == 0) return out;
  // Work is split in whole register blocks, so a chunk boundary never cuts one. With 14 rows and
  // blocks of 6 there are 3 items: rows 0-5, 6-11 and 12-13, the last clipped by the min below.
  // Chunks write disjoint rows of `out` and need no lock.
  const std::size_t blocks = (p_len + kBlockRows - 1) / kBlockRows;
  tensor::for_each_chunk(blocks, kBlockRows * s_len * o_pad, 1 << 16, [&](std::size_t b0, std::size_t b1) {
    HWY_DYNAMIC_DISPATCH(ContractRows)(a, wt.data(), out.data(), b0 * kBlockRows, std::min(p_len, b1 * kBlockRows),
                                       s_len, o_pad, o_len);
  });
  return out;
}

// Row-major strides, last dimension fastest: sizes {2, 3, 4} give {12, 4, 1}. An empty list gives
// an empty result.
std::vector<std::size_t> strides_of(std::span<const std::size_t> dims) {
  std::vector<std::size_t> strides(dims.size(), 1);
  for (std::size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  return strides;
}

// Every output value by the mixed-radix walk of the plain definition.
std::vector<float> contract_generic(const float* a, const float* b, const std::vector<std::uint64_t>& a_idx,
                                    const std::vector<std::uint64_t>& b_idx, std::span<const std::size_t> a_dims,
                                    std::span<const std::size_t> b_dims, const std::vector<std::uint64_t>& out_idx,
                                    const std::vector<std::size_t>& out_dims,
                                    const std::vector<std::uint64_t>& sum_idx,
                                    const std::vector<std::size_t>& sum_dims, std::size_t labels) {
  const std::vector<std::size_t> a_strides = strides_of(a_dims), b_strides = strides_of(b_dims);
  const std::vector<std::size_t> out_strides = strides_of(out_dims), sum_strides = strides_of(sum_dims);
  // Starting at 1 makes an empty output list yield one scalar and an empty sum list yield one
  // term. A zero size makes its count 0, so the loops that divide by strides and sizes do not run.
  std::size_t out_count = 1, sum_count = 1;
  for (std::size_t d : out_dims) out_count *= d;
  for (std::size_t d : sum_dims) sum_count *= d;
  std::vector<float> out(out_count);
  // The current index of each label, by table position; the output loop sets the kept labels and
  // the inner loop the summed ones.
  std::vector<std::size_t> value(labels, 0);
  for (std::size_t flat = 0; flat < out_count; ++flat) {
    // Decodes the flat index into label values: for sizes {3, 4} and strides {4, 1}, flat 7 gives
    // 7 / 4 % 3 = 1 and 7 / 1 % 4 = 3.
    for (std::size_t i = 0; i < out_idx.size(); ++i) value[out_idx[i]] = flat / out_strides[i] % out_dims[i];
    float sum = 0.0f;
    for (std::size_t k = 0; k < sum_count; ++k) {
      for (std::size_t i = 0; i < sum_idx.size(); ++i) value[sum_idx[i]] = k / sum_strides[i] % sum_dims[i];
      std::size_t ia = 0, ib = 0;
      // A label repeated within one operand contributes once per axis, which walks the diagonal: a
      // 3 x 3 operand labelled twice with i reads offset 3i + i.
      for (std::size_t i = 0; i < a_idx.size(); ++i) ia += value[a_idx[i]] * a_strides[i];
      for (std::size_t i = 0; i < b_idx.size(); ++i) ib += value[b_idx[i]] * b_strides[i];
      sum = sum + a[ia] * b[ib];
    }
    out[flat] = sum;
  }
  return out;
}

}  // namespace

std::vector<std::size_t> collect_indexed_rows(std::span<const std::uint64_t> indices, std::span<const std::size_t> sizes) {
  std::vector<std::size_t> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) {
    if (i >= sizes.size()) qn::panic("collect_indexed_rows: index past the size list");
    out.push_back(sizes[i]);
  }
  return out;
}

std::vector<std::uint64_t> collect_pair_buffer(std::u32string_view labels, std::u32string_view table) {
  std::vector<std::uint64_t> out;
  out.reserve(labels.size());
  for (char32_t label : labels) {
    const std::size_t at = table.find(label);
    if (at == std::u32string_view::npos) qn::panic("collect_pair_buffer: label missing from the table");
    out.push_back(at);
  }
  return out;
}

Result<Tensor> labelled_contraction(const LabelledOperand& a, const LabelledOperand& b, std::u32string_view output) {
  for (const LabelledOperand* op : {&a, &b}) {
    if (op->dims.size() != op->labels.size()) qn::panic("labelled_contraction: one label per dimension");
    // An operand without labels keeps the product at 1 and so must hold exactly one value.
    std::size_t product = 1;
    for (std::size_t d : op->dims) {
      // Without this test a wrapped product could match the value count by accident. Sizes
      // multiply left to right, so a zero after the overflow does not prevent the error.
      if (__builtin_mul_overflow(product, d, &product)) {
        return tensor::fail(TensorError::invalid_dimensions(op->values->rows(), op->values->cols()));
      }
    }
    const std::size_t count = op->values->rows() * op->values->cols();
    if (product != count) return tensor::fail(TensorError::data_length(product, count));
  }
  // Bind labels to sizes in order of appearance.
  std::u32string table;
  // Runs parallel to `table`: sizes[i] belongs to table[i]. Operands "ps" and "os" give the table
  // "pso", so output "po" becomes {0, 2} and the summed list {1}.
  std::vector<std::size_t> sizes;
  for (const LabelledOperand* op : {&a, &b}) {
    for (std::size_t i = 0; i < op->labels.size(); ++i) {
      const std::size_t at = table.find(op->labels[i]);
      if (at == std::u32string::npos) {
        table.push_back(op->labels[i]);
        sizes.push_back(op->dims[i]);
      } else if (sizes[at] != op->dims[i]) {
        // Also reached when one operand repeats a label with two different sizes.
        return tensor::fail(TensorError::invalid_dimensions(sizes[at], op->dims[i]));
      }
    }
  }
  const std::vector<std::uint64_t> out_idx = collect_pair_buffer(output, table);
  const std::vector<std::size_t> out_dims = collect_indexed_rows(out_idx, sizes);
  std::vector<std::uint64_t> sum_idx;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Ascending table order decides which summed label is outermost, and with it the order of the
    // float additions.
    if (output.find(table[i]) == std::u32string_view::npos) sum_idx.push_back(i);
  }
  const std::vector<std::size_t> sum_dims = collect_indexed_rows(sum_idx, sizes);
  const std::vector<std::uint64_t> a_idx = collect_pair_buffer(a.labels, table);
  const std::vector<std::uint64_t> b_idx = collect_pair_buffer(b.labels, table);

  // Both views stay named until the end because the contraction calls take raw pointers into them.
  const Tensor av = tensor::detail::row_major_view(*a.values);
  const Tensor bv = tensor::detail::row_major_view(*b.values);
  std::vector<float> values;
  // (p, s) x (o, s) -> (p, o): the vectorised kernel.
  const bool last_axis = a.labels.size() == 2 && b.labels.size() == 2 && output.size() == 2 &&
                         a.labels[1] == b.labels[1] && output[0] == a.labels[0] && output[1] == b.labels[0] &&
                         a.labels[0] != b.labels[0] && a.labels[0] != a.labels[1] && b.labels[0] != b.labels[1];
  // The pattern needs three distinct labels with s last in both operands; "sp" with "so", or
  // output "op", goes to the generic walk.
  if (last_axis) {
    values = contract_last_axis(av.data().data(), bv.data().data(), a.dims[0], a.dims[1], b.dims[0]);
  } else {
    values = contract_generic(av.data().data(), bv.data().data(), a_idx, b_idx, a.dims, b.dims, out_idx, out_dims,
                              sum_idx, sum_dims, table.size());
  }
  // Flattens the output to a matrix: sizes {2, 3, 4} become 2 x 12, a single size n becomes n x 1,
  // and no output labels give 1 x 1.
  const std::size_t rows = out_dims.empty() ? 1 : out_dims[0];
  std::size_t cols = 1;
  for (std::size_t i = 1; i < out_dims.size(); ++i) cols *= out_dims[i];
  return Tensor::from_vec(rows, cols, std::move(values));
}

}  // namespace qn::nn
#endif  // HWY_ONCE
