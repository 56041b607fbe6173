// Every tensor operation with a GPU road, run on the GPU and on the CPU over
// one table of shapes and value kinds: the two roads must agree, value for
// value within the rounding that their summation orders allow, or fail with
// the same error. Each GPU run must show itself as one in its metadata events
// (a GPU backend label, no CPU label, no fallback). Layer norm is held to an
// f64 reference instead of the CPU road. (The hypergrad wave step, outside
// the tensor library, has a table of its own in the hypergrad tests.)
#include <gtest/gtest.h>

#include "tensor/gpu_test_support.h"
#include "tensor/op_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/kernels/packed.h"
#include "tensor/layout_ops.h"
#include "tensor/matmul.h"
#include "tensor/norm.h"
#include "tensor/reduce.h"
#include "tensor/softmax.h"

namespace qn::tensor {
namespace {

using optest::OpCapture;
using Values = std::vector<float>;

constexpr double kUlp = 5.9604644775390625e-8;  // 2^-24, half an f32 ulp at 1

enum class Kind { Random, Ties, AllEqual, NearOverflow, VeryNegative };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Random: return "random";
    case Kind::Ties: return "ties";
    case Kind::AllEqual: return "all_equal";
    case Kind::NearOverflow: return "near_overflow";
    case Kind::VeryNegative: return "very_negative";
  }
  return "?";
}

// n reproducible values of a kind; `seed` tells the operands of one case apart.
Values fill(Kind kind, std::size_t n, std::uint32_t seed) {
  const Values u = test::gpu_sample(n, seed, 0.0f, 1.0f, 4242u);
  const Values s = test::gpu_sample(n, seed + 1000u, 0.0f, 1.0f, 4243u);
  Values out(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (kind) {
      case Kind::Random: out[i] = -3.0f + 6.0f * u[i]; break;
      case Kind::Ties: out[i] = static_cast<float>(static_cast<int>(u[i] * 4.0f)) - 1.0f; break;  // -1, 0, 1, 2
      case Kind::AllEqual: out[i] = 0.75f; break;
      case Kind::NearOverflow:
        out[i] = (s[i] < 0.5f ? -1.0f : 1.0f) * (0.5f + 0.5f * u[i]) * 3.4e38f;
        break;
      case Kind::VeryNegative: out[i] = -(1.0f + 9.0f * u[i]) * 1e32f; break;
    }
  }
  return out;
}

Tensor tensor_of(std::size_t rows, std::size_t cols, Values v) { return optest::make(rows, cols, std::move(v)); }

struct Shape {
  std::size_t rows, cols;
};

// What one road produced: its output vectors, or its error.
struct Outcome {
  std::vector<Values> outs;
  std::optional<TensorError> error;
  // Per-output magnitude of the terms each value sums (0 when not a sum): the
  // rounding of two summation orders differs by at most a multiple of it.
  std::vector<std::vector<double>> magnitude;
  // Payload scalars compared on their own (row_softmax_hardmax_vellix).
  std::optional<VellixConsensus> consensus;
};

template <class T>
std::optional<TensorError> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

Values data_of(const Tensor& t) { return optest::values(t); }

// Σ_k |a_ik| |b_kj| of a rows x inner times inner x cols product.
std::vector<double> abs_product(const Values& a, const Values& b, std::size_t rows, std::size_t inner,
                                std::size_t cols) {
  std::vector<double> m(rows * cols, 0.0);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t k = 0; k < inner; ++k) {
      const double x = std::fabs(double(a[i * inner + k]));
      for (std::size_t j = 0; j < cols; ++j) m[i * cols + j] += x * std::fabs(double(b[k * cols + j]));
    }
  return m;
}

struct Op {
  const char* name;
  // Runs the operation on one road for a shape and value kind.
  std::function<Outcome(const Shape&, Kind, bool gpu)> run;
  double rtol;  // relative to |cpu value| + magnitude
  double atol;
  // The number of summed terms of each value, for the summation-order bound
  // (2 n half-ulps of the magnitude); 0 when the outputs are not sums.
  std::function<double(const Shape&)> terms = [](const Shape&) { return 0.0; };
  // Failures of the two roads may carry different labels of the operation
  // (where the CPU names the accumulator or intermediate that overflowed and
  // the GPU its checked output).
  bool labels_may_differ = false;
  // The CPU road returns its value unchecked while the GPU road checks it:
  // a non-finite CPU value must be a NonFiniteValue failure on the GPU.
  bool cpu_unchecked = false;
  // Shapes the GPU road may hand to the CPU, the fallback recorded in the
  // events.
  std::function<bool(const Shape&)> may_fall_back = [](const Shape&) { return false; };
};

Outcome tensor_outcome(const Result<Tensor>& r) {
  Outcome o;
  o.error = error_of(r);
  if (r) o.outs.push_back(data_of(*r));
  return o;
}

TensorBackend tb(bool gpu) { return gpu ? TensorBackend::Wgpu : TensorBackend::Cpu; }
MatmulBackend mb(bool gpu) { return gpu ? MatmulBackend::Wgpu : MatmulBackend::Dense; }

// Operands of the products: lhs rows x cols, rhs cols x n, bias 1 x n,
// residual rows x n, with n = rows up to 65 (the software adapter is slow).
struct Product {
  std::size_t m, k, n;
  Values a, b, bias, residual;
  Product(const Shape& s, Kind kind) : m(s.rows), k(s.cols), n(std::min<std::size_t>(s.rows, 65)) {
    a = fill(kind, m * k, 1);
    b = fill(kind, k * n, 2);
    bias = fill(Kind::Random, n, 3);
    residual = fill(Kind::Random, m * n, 4);
  }
  std::vector<double> magnitude(bool with_residual) const {
    auto mag = abs_product(a, b, m, k, n);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j)
        mag[i * n + j] += std::fabs(double(bias[j])) + (with_residual ? std::fabs(double(residual[i * n + j])) : 0.0);
    return mag;
  }
};

enum class Fused { Relu, AddRelu, Gelu, AddGelu };

Outcome run_fused(Fused f, const Shape& s, Kind kind, bool gpu) {
  const Product p(s, kind);
  const Tensor a = tensor_of(p.m, p.k, p.a), b = tensor_of(p.k, p.n, p.b), r = tensor_of(p.m, p.n, p.residual);
  Result<Tensor> out = [&] {
    switch (f) {
      case Fused::Relu: return matmul_bias_relu_with_backend(a, b, p.bias, mb(gpu));
      case Fused::AddRelu: return matmul_bias_add_relu_with_backend(a, b, p.bias, r, mb(gpu));
      case Fused::Gelu: return matmul_bias_gelu_with_backend(a, b, p.bias, mb(gpu));
      case Fused::AddGelu: return matmul_bias_add_gelu_with_backend(a, b, p.bias, r, mb(gpu));
    }
    return Result<Tensor>(fail(TensorError::invalid_value("fused")));
  }();
  Outcome o = tensor_outcome(out);
  o.magnitude.push_back(p.magnitude(f == Fused::AddRelu || f == Fused::AddGelu));
  return o;
}

Outcome run_binary(Result<Tensor> (*fn)(const Tensor&, const Tensor&, TensorBackend), const Shape& s, Kind kind,
                   bool gpu) {
  return tensor_outcome(fn(tensor_of(s.rows, s.cols, fill(kind, s.rows * s.cols, 1)),
                           tensor_of(s.rows, s.cols, fill(kind, s.rows * s.cols, 2)), tb(gpu)));
}

// f64 layer norm of rows of v (+ residual) with gamma and beta.
Values layer_norm_f64(const Values& v, const Values* residual, const Values& gamma, const Values& beta, float eps,
                      std::size_t rows, std::size_t cols) {
  Values out(v.size());
  auto x = [&](std::size_t i) { return double(residual ? v[i] + (*residual)[i] : v[i]); };
  for (std::size_t r = 0; r < rows; ++r) {
    double mean = 0, q = 0;
    for (std::size_t c = 0; c < cols; ++c) mean += x(r * cols + c);
    mean /= double(cols);
    for (std::size_t c = 0; c < cols; ++c) q += (x(r * cols + c) - mean) * (x(r * cols + c) - mean);
    const double denom = std::sqrt(q / double(cols) + eps);
    for (std::size_t c = 0; c < cols; ++c)
      out[r * cols + c] = static_cast<float>((x(r * cols + c) - mean) / denom * gamma[c] + beta[c]);
  }
  return out;
}

std::vector<Op> ops() {
  std::vector<Op> list;
  const double sum_rtol = 2 * kUlp;
  // ---- elementwise and layout ----
  list.push_back({"add", [](const Shape& s, Kind k, bool g) { return run_binary(add_with_backend, s, k, g); }, 2 * kUlp, 0});
  list.push_back({"sub", [](const Shape& s, Kind k, bool g) { return run_binary(sub_with_backend, s, k, g); }, 2 * kUlp, 0});
  list.push_back({"hadamard", [](const Shape& s, Kind k, bool g) { return run_binary(hadamard_with_backend, s, k, g); },
                  2 * kUlp, 0});
  list.push_back({"scale", [](const Shape& s, Kind k, bool g) {
                    return tensor_outcome(scale_with_backend(tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)),
                                                             tb(g), 1.5f));
                  }, 2 * kUlp, 0});
  list.push_back({"relu", [](const Shape& s, Kind k, bool g) {
                    return tensor_outcome(relu_with_backend(tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)), tb(g)));
                  }, 0, 0});
  list.push_back({"add_scaled", [](const Shape& s, Kind k, bool g) {
                    Tensor self = tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1));
                    const Tensor other = tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 2));
                    Outcome o;
                    if (auto st = add_scaled_with_backend(self, other, tb(g), -0.5f); !st) o.error = st.error();
                    else o.outs.push_back(data_of(self));
                    Values a = fill(k, s.rows * s.cols, 1), b = fill(k, s.rows * s.cols, 2);
                    std::vector<double> mag(a.size());
                    for (std::size_t i = 0; i < a.size(); ++i) mag[i] = std::fabs(double(a[i])) + 0.5 * std::fabs(double(b[i]));
                    o.magnitude.push_back(std::move(mag));
                    return o;
                  }, 2 * kUlp, 0});
  list.push_back({"mul_row", [](const Shape& s, Kind k, bool g) {
                    const Values row = fill(Kind::Random, s.cols, 7);
                    return tensor_outcome(
                        mul_row_with_backend(tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)), row, tb(g)));
                  }, 2 * kUlp, 0});
  list.push_back({"row_affine", [](const Shape& s, Kind k, bool g) {
                    const Values x = fill(k, s.rows * s.cols, 1), scale = fill(Kind::Random, s.cols, 7),
                                 bias = fill(Kind::Random, s.cols, 8);
                    Outcome o = tensor_outcome(row_affine_with_backend(tensor_of(s.rows, s.cols, x), scale, bias, tb(g)));
                    std::vector<double> mag(x.size());
                    for (std::size_t i = 0; i < x.size(); ++i)
                      mag[i] = std::fabs(double(x[i]) * scale[i % s.cols]) + std::fabs(double(bias[i % s.cols]));
                    o.magnitude.push_back(std::move(mag));
                    return o;
                  }, 2 * kUlp, 0});
  list.push_back({"add_row_inplace", [](const Shape& s, Kind k, bool g) {
                    Tensor self = tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1));
                    const Values bias = fill(Kind::Random, s.cols, 7);
                    Outcome o;
                    if (auto st = add_row_inplace_with_backend(self, bias, tb(g)); !st) o.error = st.error();
                    else o.outs.push_back(data_of(self));
                    return o;
                  }, 2 * kUlp, 0});
  list.push_back({"project_to_poincare", [](const Shape& s, Kind k, bool g) {
                    return tensor_outcome(project_to_poincare_with_backend(
                        tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)), tb(g), -1.0f));
                  }, 1e-5, 1e-6});
  list.push_back({"transpose", [](const Shape& s, Kind k, bool g) {
                    return tensor_outcome(transpose_with_backend(tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)), tb(g)));
                  }, 0, 0});
  // ---- reductions ----
  auto column_sums = [](const Shape& s, Kind k, bool g, std::optional<float> factor) {
    const Values x = fill(k, s.rows * s.cols, 1);
    const Tensor t = tensor_of(s.rows, s.cols, x);
    auto r = factor ? sum_axis0_scaled_with_backend(t, tb(g), *factor) : sum_axis0_with_backend(t, tb(g));
    Outcome o;
    o.error = error_of(r);
    if (r) o.outs.push_back(*r);
    std::vector<double> mag(s.cols, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) mag[i % s.cols] += std::fabs(double(x[i]) * factor.value_or(1.0f));
    o.magnitude.push_back(std::move(mag));
    return o;
  };
  list.push_back({"sum_axis0", [=](const Shape& s, Kind k, bool g) { return column_sums(s, k, g, std::nullopt); },
                  sum_rtol, 0, [](const Shape& s) { return double(s.rows); }});
  // The CPU scales the finished sums (an overflow names the accumulator), the
  // GPU each value (an overflow names the output).
  list.push_back({"sum_axis0_scaled", [=](const Shape& s, Kind k, bool g) { return column_sums(s, k, g, 0.25f); },
                  sum_rtol, 0, [](const Shape& s) { return double(s.rows + 1); }, true});
  auto scalar_sum = [](const Shape& s, Kind k, bool g, bool squares) {
    const Values x = fill(k, s.rows * s.cols, 1);
    const Tensor t = tensor_of(s.rows, s.cols, x);
    auto r = squares ? squared_l2_norm_with_backend(t, tb(g)) : sum_abs_with_backend(t, tb(g));
    Outcome o;
    o.error = error_of(r);
    if (r) o.outs.push_back({*r});
    double mag = 0;
    for (float v : x) mag += squares ? double(v) * v : std::fabs(double(v));
    o.magnitude.push_back({mag});
    return o;
  };
  list.push_back({"sum_abs", [=](const Shape& s, Kind k, bool g) { return scalar_sum(s, k, g, false); }, sum_rtol, 0,
                  [](const Shape& s) { return double(s.rows * s.cols); }, false, true});
  list.push_back({"squared_l2_norm", [=](const Shape& s, Kind k, bool g) { return scalar_sum(s, k, g, true); },
                  sum_rtol, 0, [](const Shape& s) { return double(s.rows * s.cols + 1); }, false, true});
  list.push_back({"mean_squared_error", [](const Shape& s, Kind k, bool g) {
                    const Values a = fill(k, s.rows * s.cols, 1), b = fill(k, s.rows * s.cols, 2);
                    auto r = mean_squared_error_with_backend(tensor_of(s.rows, s.cols, a), tensor_of(s.rows, s.cols, b), tb(g));
                    Outcome o;
                    o.error = error_of(r);
                    if (r) o.outs.push_back({*r});
                    double mag = 0;
                    for (std::size_t i = 0; i < a.size(); ++i) mag += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
                    o.magnitude.push_back({mag / double(a.size())});
                    return o;
                  }, sum_rtol, 0, [](const Shape& s) { return double(s.rows + s.cols + 2); }});
  // ---- products ----
  list.push_back({"matmul", [](const Shape& s, Kind k, bool g) {
                    const Product p(s, k);
                    Outcome o = tensor_outcome(
                        matmul_with_backend(tensor_of(p.m, p.k, p.a), tensor_of(p.k, p.n, p.b), mb(g)));
                    o.magnitude.push_back(abs_product(p.a, p.b, p.m, p.k, p.n));
                    return o;
                  }, sum_rtol, 0, [](const Shape& s) { return double(s.cols); }});
  auto prepacked = [](const Shape& s, Kind k, bool g, bool with_bias) {
    const Product p(s, k);
    auto packed = pack_rhs(tensor_of(p.k, p.n, p.b));
    EXPECT_TRUE(packed.has_value());
    if (!packed) return Outcome{};
    const Tensor a = tensor_of(p.m, p.k, p.a);
    Outcome o = tensor_outcome(with_bias ? matmul_prepacked_bias(a, *packed, p.bias, mb(g))
                                         : matmul_prepacked(a, *packed, mb(g)));
    auto mag = abs_product(p.a, p.b, p.m, p.k, p.n);
    if (with_bias)
      for (std::size_t i = 0; i < mag.size(); ++i) mag[i] += std::fabs(double(p.bias[i % p.n]));
    o.magnitude.push_back(std::move(mag));
    return o;
  };
  list.push_back({"matmul_prepacked", [=](const Shape& s, Kind k, bool g) { return prepacked(s, k, g, false); },
                  sum_rtol, 0, [](const Shape& s) { return double(s.cols); }});
  list.push_back({"matmul_prepacked_bias", [=](const Shape& s, Kind k, bool g) { return prepacked(s, k, g, true); },
                  sum_rtol, 0, [](const Shape& s) { return double(s.cols + 1); }});
  // With near_overflow operands every product is non-finite: the CPU fails
  // with the output's non-finite error, and so must the GPU rather than
  // return the zeros its ReLU makes of NaN.
  list.push_back({"matmul_bias_relu", [](const Shape& s, Kind k, bool g) { return run_fused(Fused::Relu, s, k, g); },
                  sum_rtol, 0, [](const Shape& s) { return double(s.cols + 1); }});
  list.push_back({"matmul_bias_add_relu",
                  [](const Shape& s, Kind k, bool g) { return run_fused(Fused::AddRelu, s, k, g); }, sum_rtol, 0,
                  [](const Shape& s) { return double(s.cols + 2); }});
  // GELU's tanh differs between the roads by a few ulps of the activation.
  list.push_back({"matmul_bias_gelu", [](const Shape& s, Kind k, bool g) { return run_fused(Fused::Gelu, s, k, g); },
                  sum_rtol, 1e-6, [](const Shape& s) { return double(s.cols + 1 + 16); }});
  list.push_back({"matmul_bias_add_gelu",
                  [](const Shape& s, Kind k, bool g) { return run_fused(Fused::AddGelu, s, k, g); }, sum_rtol, 1e-6,
                  [](const Shape& s) { return double(s.cols + 2 + 16); }});
  // lhs and rhs both rows x cols: (lhsᵀ rhs) × 0.5 is cols x cols with rows terms.
  list.push_back({"matmul_lhs_transpose_scaled", [](const Shape& s, Kind k, bool g) {
                    const Values a = fill(k, s.rows * s.cols, 1), b = fill(k, s.rows * s.cols, 2);
                    Outcome o = tensor_outcome(matmul_lhs_transpose_scaled(tensor_of(s.rows, s.cols, a),
                                                                           tensor_of(s.rows, s.cols, b), 0.5f, mb(g)));
                    Values at(a.size());
                    for (std::size_t i = 0; i < s.rows; ++i)
                      for (std::size_t j = 0; j < s.cols; ++j) at[j * s.rows + i] = a[i * s.cols + j];
                    auto mag = abs_product(at, b, s.cols, s.rows, s.cols);
                    for (double& m : mag) m *= 0.5;
                    o.magnitude.push_back(std::move(mag));
                    return o;
                  }, sum_rtol, 0, [](const Shape& s) { return double(s.rows + 1); }});
  // ---- row softmax family ----
  list.push_back({"row_softmax", [](const Shape& s, Kind k, bool g) {
                    return tensor_outcome(row_softmax_with_backend(tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)), tb(g)));
                  }, 1e-5, 1e-7});
  list.push_back({"row_hardmax", [](const Shape& s, Kind k, bool g) {
                    return tensor_outcome(row_hardmax_with_backend(tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)), tb(g)));
                  }, 0, 0});
  list.push_back({"row_softmax_hardmax", [](const Shape& s, Kind k, bool g) {
                    auto r = row_softmax_hardmax_with_backend(tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)), tb(g));
                    Outcome o;
                    o.error = error_of(r);
                    if (r) o.outs = {data_of(r->first), data_of(r->second)};
                    return o;
                  }, 1e-5, 1e-7});
  list.push_back({"row_softmax_hardmax_vellix", [](const Shape& s, Kind k, bool g) {
                    auto r = row_softmax_hardmax_vellix_with_backend(
                        tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)), tb(g));
                    Outcome o;
                    o.error = error_of(r);
                    if (r) {
                      o.outs = {data_of(r->softmax), data_of(r->hardmax), data_of(r->vellix)};
                      o.consensus = r->consensus;
                    }
                    return o;
                  }, 1e-5, 1e-7});
  // ---- layer norm, attention, GELU backward ----
  auto layer_norm = [](const Shape& s, Kind k, bool g, bool with_residual) {
    const Values x = fill(k, s.rows * s.cols, 1), res = fill(Kind::Random, s.rows * s.cols, 2);
    const Values gamma = fill(Kind::Random, s.cols, 3), beta = fill(Kind::Random, s.cols, 4);
    const Tensor xt = tensor_of(s.rows, s.cols, x), rt = tensor_of(s.rows, s.cols, res);
    const Tensor gt = tensor_of(1, s.cols, gamma), bt = tensor_of(1, s.cols, beta);
    return tensor_outcome(layer_norm_op(xt, with_residual ? &rt : nullptr, gt, bt, tb(g), 1e-5f));
  };
  list.push_back({"layer_norm", [=](const Shape& s, Kind k, bool g) { return layer_norm(s, k, g, false); }, 1e-5, 1e-5});
  list.push_back({"layer_norm_residual", [=](const Shape& s, Kind k, bool g) { return layer_norm(s, k, g, true); },
                  1e-5, 1e-5});
  // One context of `rows` positions (at most 65: the software adapter is
  // slow) with head dimension `cols`, with and without both biases.
  auto attention = [](const Shape& shape, Kind k, bool g, bool biases) {
    const Shape s{std::min<std::size_t>(shape.rows, 65), shape.cols};
    const std::size_t n = s.rows * s.cols;
    const Tensor q = tensor_of(s.rows, s.cols, fill(k, n, 1)), key = tensor_of(s.rows, s.cols, fill(k, n, 2)),
                 v = tensor_of(s.rows, s.cols, fill(k, n, 3));
    const Tensor z = tensor_of(1, s.rows, fill(Kind::Random, s.rows, 4));
    const Tensor ab = tensor_of(s.rows, s.rows, fill(Kind::Random, s.rows * s.rows, 5));
    return tensor_outcome(scaled_dot_attention_with_backend(q, key, v, 1, s.rows, 1.0f / std::sqrt(float(s.cols)),
                                                            biases ? &z : nullptr, biases ? &ab : nullptr, tb(g)));
  };
  // An overflowing logit fails on the CPU as the dot product and on the GPU
  // as the output. Head dimension 257 (shapes 1x257 and 255x257) exceeds the
  // GPU kernel's limit: those cases check that the request still gives the
  // CPU's result, from the GPU or from a fallback recorded in the events.
  auto wide_head = [](const Shape& s) { return s.cols > 256; };
  list.push_back({"scaled_dot_attention", [=](const Shape& s, Kind k, bool g) { return attention(s, k, g, false); },
                  1e-4, 1e-5, [](const Shape&) { return 0.0; }, true, false, wide_head});
  list.push_back({"scaled_dot_attention_biased", [=](const Shape& s, Kind k, bool g) { return attention(s, k, g, true); },
                  1e-4, 1e-5, [](const Shape&) { return 0.0; }, true, false, wide_head});
  list.push_back({"gelu_backward", [](const Shape& s, Kind k, bool g) {
                    return tensor_outcome(gelu_backward_with_backend(tensor_of(s.rows, s.cols, fill(k, s.rows * s.cols, 1)),
                                                                     tensor_of(s.rows, s.cols, fill(Kind::Random, s.rows * s.cols, 2)),
                                                                     tb(g)));
                  }, 1e-5, 1e-5});
  return list;
}

const Shape kShapes[] = {{1, 257}, {257, 1}, {63, 65}, {64, 64}, {65, 63}, {255, 257}, {256, 256}, {257, 255}};
const Kind kKinds[] = {Kind::Random, Kind::Ties, Kind::AllEqual, Kind::NearOverflow, Kind::VeryNegative};

std::string case_id(const Op& op, const Shape& s, Kind k) {
  return std::string(op.name) + "/" + std::to_string(s.rows) + "x" + std::to_string(s.cols) + "/" + kind_name(k);
}

// Whether the recorded metadata show a GPU run: some event carries a GPU
// backend label, none a CPU one, none a fallback. ("composite" events of
// operations built from others name neither.) Where a fallback to the CPU is
// allowed, a CPU event that records its fallback also passes.
std::string gpu_run_problem(const OpCapture& cap, bool fallback_allowed) {
  static const std::string cpu_labels[] = {"cpu", "cpu_simd", "faer", "naive"};
  bool gpu = false, recorded_fallback = false;
  for (const auto& m : cap.metas()) {
    const MetaValue* f = m.data.find("fallback");
    const bool falls_back = f && f->kind() != MetaValue::Kind::Null;
    const MetaValue* b = m.data.find("backend");
    if (b && b->kind() == MetaValue::Kind::String) {
      const std::string label = b->as_string();
      if (label == "wgpu" || label == "wgpu_dense") gpu = true;
      if (std::find(std::begin(cpu_labels), std::end(cpu_labels), label) != std::end(cpu_labels)) {
        if (fallback_allowed && falls_back) {
          recorded_fallback = true;
          continue;
        }
        return m.op + " event names backend " + label + ": " + m.data.dump();
      }
    }
    if (falls_back) return m.op + " event reports a fallback: " + m.data.dump();
  }
  return gpu || recorded_fallback ? std::string() : std::string("no metadata event names a GPU backend");
}

bool same_non_finite(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || (std::isinf(a) && a == b);
}

// The first disagreement of two outcomes, or an empty text.
std::string compare(const Op& op, const Shape& s, const Outcome& cpu, const Outcome& gpu) {
  if (op.cpu_unchecked && !cpu.error) {
    bool finite = true;
    for (const Values& v : cpu.outs)
      finite = finite && std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    if (!finite) {
      const std::string label = std::string(op.name) + "_output";
      if (gpu.error && gpu.error->kind() == TensorError::Kind::NonFiniteValue && gpu.error->label() == label) return {};
      return "the CPU value is not finite and the GPU did not fail with " + label;
    }
  }
  if (cpu.error || gpu.error) {
    if (!cpu.error)
      return "GPU failed where the CPU did not: " + gpu.error->message() + " (CPU's first value " +
             (cpu.outs.empty() || cpu.outs[0].empty() ? std::string("none") : std::to_string(cpu.outs[0][0])) + ")";
    if (!gpu.error) return "GPU succeeded where the CPU failed with: " + cpu.error->message();
    if (cpu.error->kind() != gpu.error->kind() ||
        (!op.labels_may_differ && std::string(cpu.error->label()) != gpu.error->label()))
      return "errors differ: CPU " + cpu.error->message() + ", GPU " + gpu.error->message();
    return {};
  }
  if (cpu.outs.size() != gpu.outs.size()) return "different output counts";
  const double n = op.terms(s);
  for (std::size_t o = 0; o < cpu.outs.size(); ++o) {
    const Values& c = cpu.outs[o];
    const Values& g = gpu.outs[o];
    if (c.size() != g.size()) return "output " + std::to_string(o) + " sizes differ";
    for (std::size_t i = 0; i < c.size(); ++i) {
      const double mag = o < cpu.magnitude.size() ? cpu.magnitude[o][i] : 0.0;
      const double tol = op.atol + op.rtol * (std::fabs(double(c[i])) + mag) + 2.0 * n * kUlp * mag;
      if (same_non_finite(c[i], g[i])) continue;
      if (!(std::fabs(double(g[i]) - double(c[i])) <= tol))
        return "output " + std::to_string(o) + " at " + std::to_string(i) + ": CPU " + std::to_string(c[i]) +
               ", GPU " + std::to_string(g[i]) + " (tolerance " + std::to_string(tol) + ")";
    }
  }
  if (cpu.consensus && gpu.consensus) {
    // The roads share the per-row consensus; the two path terms differ by
    // definition: the comparison ratio h (CPU (cols - 1) / cols, GPU 1) and
    // the mode weight w (CPU 0.1 sequential or 0.18 row-parallel, GPU 0.25).
    const VellixConsensus& a = *cpu.consensus;
    const VellixConsensus& b = *gpu.consensus;
    auto near = [](double x, double y) { return std::fabs(x - y) <= 1e-6 + 1e-5 * std::fabs(x); };
    if (!near(a.mean_entropy, b.mean_entropy) || !near(a.mean_hardmass, b.mean_hardmass))
      return "consensus entropy or hardmass differ";
    const double h_cpu = double(s.cols - 1) / double(s.cols);
    const double base_coherence = 2.0 * a.vellix_coherence - h_cpu;
    if (!near((base_coherence + 1.0) * 0.5, b.vellix_coherence)) return "vellix_coherence differs beyond its path term";
    const double base_enrichment_lo = a.average_enrichment / (0.18 * h_cpu + 1.0);
    const double base_enrichment_hi = a.average_enrichment / (0.1 * h_cpu + 1.0);
    const double gpu_base = b.average_enrichment / 1.25;
    if (!near(base_enrichment_lo, gpu_base) && !near(base_enrichment_hi, gpu_base))
      return "average_enrichment differs beyond its path weight";
  }
  return {};
}

// Layer norm: the GPU road against the f64 reference; a row whose f64 result
// is finite must not fail.
std::string compare_layer_norm(const Shape& s, Kind k, bool with_residual, const Outcome& gpu) {
  const Values x = fill(k, s.rows * s.cols, 1), res = fill(Kind::Random, s.rows * s.cols, 2);
  const Values gamma = fill(Kind::Random, s.cols, 3), beta = fill(Kind::Random, s.cols, 4);
  const Values want = layer_norm_f64(x, with_residual ? &res : nullptr, gamma, beta, 1e-5f, s.rows, s.cols);
  const bool finite = std::all_of(want.begin(), want.end(), [](float v) { return std::isfinite(v); });
  if (!finite) return gpu.error ? std::string() : "GPU succeeded on rows whose f64 result is not finite";
  if (gpu.error) return "GPU failed on rows with a finite f64 result: " + gpu.error->message();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double tol = 1e-5 * (1.0 + std::fabs(double(want[i])));
    if (!(std::fabs(double(gpu.outs[0][i]) - want[i]) <= tol))
      return "at " + std::to_string(i) + ": f64 " + std::to_string(want[i]) + ", GPU " + std::to_string(gpu.outs[0][i]);
  }
  return {};
}

// The table runs in a process of its own, so that the shapes it tunes leave
// the tile and variant caches of this process (and the user's kernel store)
// alone.
TEST(GpuDifferential, EveryGpuOperationAgreesWithTheCpuOverShapesAndValueKinds) {
  QN_REQUIRE_GPU();
  const std::string store = "/tmp/qn_gpu_differential_" + std::to_string(getpid()) + ".json";
  const auto [status, output] =
      test::run_self_child("GpuDifferential.DISABLED_Table", "QUENLITH_AUTOTUNE_STORE='" + store + "'");
  std::remove(store.c_str());
  std::string failures;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string line = output.substr(start, end - start);
    if (line.rfind("[ ", 0) != 0 && line.rfind("[==", 0) != 0 && line.rfind("[--", 0) != 0) failures += line + "\n";
    start = end + 1;
  }
  EXPECT_EQ(status, 0) << failures;
  EXPECT_NE(output.find("[       OK ] GpuDifferential.DISABLED_Table"), std::string::npos) << output;
}

TEST(GpuDifferential, DISABLED_Table) {
  QN_REQUIRE_GPU();
  for (const Op& op : ops()) {
    const std::string name = op.name;
    for (const Shape& s : kShapes) {
      for (Kind k : kKinds) {
        const std::string id = case_id(op, s, k);
        OpCapture cap;
        const Outcome gpu = op.run(s, k, true);
        // A failing run emits no events: its error must be the CPU's.
        if (!gpu.error) EXPECT_EQ(gpu_run_problem(cap, op.may_fall_back(s)), "") << id;
        std::string diff;
        if (name == "layer_norm" || name == "layer_norm_residual") {
          diff = compare_layer_norm(s, k, name == "layer_norm_residual", gpu);
        } else {
          diff = compare(op, s, op.run(s, k, false), gpu);
        }
        EXPECT_EQ(diff, "") << id;
      }
    }
  }
}

}  // namespace
}  // namespace qn::tensor
