// Small builders the layer tests share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tensor/op_capture.h"
#include "tensor/tensor.h"

namespace qn::nn::test {

// The tensor names the layer tests use; `using namespace test;` brings them in
// with the builders below.
using tensor::Tensor;
using tensor::TensorError;
using tensor::optest::OpCapture;

inline tensor::Tensor t(std::size_t r, std::size_t c, std::vector<float> v) {
  return tensor::Tensor::from_vec(r, c, std::move(v)).value();
}
inline std::vector<float> values(const tensor::Tensor& x) { return {x.data().begin(), x.data().end()}; }

// The names of the captured op events that start with `prefix`, in order
// (a layer's own events, without those of the tensor operations it calls).
inline std::vector<std::string> own_ops(const tensor::optest::OpCapture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& op : capture.ops())
    if (op.op.rfind(prefix, 0) == 0) out.push_back(op.op);
  return out;
}

}  // namespace qn::nn::test
