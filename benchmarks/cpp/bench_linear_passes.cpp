// The passes of one Linear forward and backward timed one by one, for the
// shapes of the layer benchmark: the input check, the bare prepacked product,
// the product with the bias, one bias pass, the whole forward; the weight
// gradient, the bias column sums, the input gradient and the whole backward.
// Prints best microseconds per pass. Not a test.
//
// usage: bench_linear_passes [--loop=PASS] [batch x in x out ...]   (e.g. 4096x64x64)
//   --loop=weight_grad|accumulate|backward|forward: run only that pass, over
//   and over for about 5 s per shape (for a profiler), and print its time.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nn/module/checks.h"
#include "nn/layers/linear.h"
#include "tensor/kernels/cpu_matmul.h"
#include "tensor/kernels/lhs_transpose_kernel.h"
#include "tensor/matmul.h"
#include "tensor/reduce.h"
#include "timing.h"

namespace {

using qn::tensor::Tensor;

template <class R>
void must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

std::string& loop_pass() {
  static std::string pass;
  return pass;
}

void run(std::size_t batch, std::size_t in, std::size_t out) {
  auto x = Tensor::from_vec(batch, in, qn::bench::random_values(batch * in, 1));
  auto g = Tensor::from_vec(batch, out, qn::bench::random_values(batch * out, 2));
  auto layer = qn::nn::Linear::create("linear", in, out);
  must(x, "input");
  must(g, "grad");
  must(layer, "layer");
  auto w = Tensor::from_vec(in, out, qn::bench::random_values(in * out, 3));
  must(w, "weight");
  must(layer->visit_parameters_mut([&](qn::nn::Parameter& p) -> qn::tensor::Status {
    return p.value().shape() == w->shape() ? p.load_value(*w) : qn::tensor::Status{};
  }), "load");
  auto packed = layer->weight().packed_value();
  auto packed_t = layer->weight().packed_transpose();
  must(packed, "pack");
  must(packed_t, "pack transpose");
  const std::vector<float> bias(out, 0.0f);
  const float scale = 1.0f / static_cast<float>(batch);
  auto us = [](auto&& fn) { return qn::bench::best_seconds(fn, 0.3, 5) * 1e6; };
  // Accumulating a weight gradient into a plain gradient already present (a
  // second backward without zeroing): the parameter's own add and check.
  auto wg = qn::tensor::matmul_lhs_transpose_scaled(*x, *g, scale, qn::tensor::MatmulBackend::Auto);
  must(wg, "weight gradient");
  qn::nn::Parameter acc("acc", *w);
  must(acc.accumulate(*wg), "accumulate");
  auto accumulate = [&] { (void)acc.accumulate(*wg); };
  if (!loop_pass().empty()) {
    std::function<void()> fn;
    if (loop_pass() == "weight_grad")
      fn = [&] { (void)qn::tensor::matmul_lhs_transpose_scaled(*x, *g, scale, qn::tensor::MatmulBackend::Auto); };
    else if (loop_pass() == "accumulate")
      fn = accumulate;
    else if (loop_pass() == "backward")
      fn = [&] { (void)layer->backward(*x, *g); };
    else if (loop_pass() == "forward")
      fn = [&] { (void)layer->forward(*x); };
    else {
      std::fprintf(stderr, "unknown pass %s\n", loop_pass().c_str());
      std::exit(2);
    }
    std::printf("%zux%zux%zu: %s %.1f us\n", batch, in, out, loop_pass().c_str(),
                qn::bench::best_seconds(fn, 5.0, 5) * 1e6);
    return;
  }
  std::vector<float> values(batch * out, 1.0f);
  const double check = us([&] { (void)qn::nn::check_values(*x, "x"); });
  const double product = us([&] { (void)qn::tensor::matmul_prepacked(*x, *packed, qn::tensor::MatmulBackend::Auto); });
  const double product_bias =
      us([&] { (void)qn::tensor::matmul_prepacked_bias(*x, *packed, bias, qn::tensor::MatmulBackend::Auto); });
  const double bias_pass = us([&] { qn::tensor::add_row_bias_inplace(values, batch, out, bias); });
  const double forward = us([&] { (void)layer->forward(*x); });
  const double weight_grad = us([&] {
    (void)qn::tensor::matmul_lhs_transpose_scaled(*x, *g, scale, qn::tensor::MatmulBackend::Auto);
  });
  const double bias_grad = us([&] {
    (void)qn::tensor::sum_axis0_scaled_with_backend(*g, qn::tensor::TensorBackend::Cpu, scale);
  });
  const double input_grad =
      us([&] { (void)qn::tensor::matmul_prepacked(*g, *packed_t, qn::tensor::MatmulBackend::Auto); });
  const double backward = us([&] { (void)layer->backward(*x, *g); });
  const double accumulated = us(accumulate);
  // The weight gradient's register kernel on operands that stay in the
  // first-level cache (4 row tiles, 4 column tiles, 256 steps of the sum):
  // its one-thread multiply-add rate, and the time of this shape's weight
  // gradient at that rate.
  const std::size_t mr = qn::tensor::lhs_t_tile_rows(), nr = qn::tensor::lhs_t_tile_cols(), steps = 256;
  std::vector<float> a_hot(steps * 4 * mr, 0.5f), b_hot(steps * 4 * nr, 0.25f), o_hot(16 * mr * nr);
  const double kernel = us([&] {
    (void)qn::tensor::lhs_t_block(o_hot.data(), 4 * nr, 4 * mr, 4 * nr, a_hot.data(), steps * mr, mr, b_hot.data(),
                                  steps * nr, nr, steps, 1.0f, false, true);
  });
  const double rate = 16.0 * mr * nr * steps / kernel;  // multiply-adds per microsecond
  std::printf("%zux%zux%zu: weight-gradient kernel (tile %zux%zu) on cached operands %.1f G multiply-adds/s; the shape "
              "at that rate %.1f us\n",
              batch, in, out, mr, nr, rate / 1e3, static_cast<double>(batch) * in * out / rate);
  std::printf(
      "%zux%zux%zu: input check %.1f  product %.1f  product+bias %.1f  bias pass %.1f  forward %.1f (%.2fx product+bias "
      "pass) | weight grad %.1f  bias grad %.1f  input grad %.1f  backward %.1f  accumulate %.1f (us)\n",
      batch, in, out, check, product, product_bias, bias_pass, forward, forward / (product + bias_pass), weight_grad,
      bias_grad, input_grad, backward, accumulated);
}

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  std::vector<std::string> shapes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--loop=", 0) == 0) loop_pass() = arg.substr(7);
    else shapes.push_back(arg);
  }
  if (shapes.empty())
    shapes = qn::bench::sizes<std::string>({"1x4096x4096", "64x1024x1024", "256x512x2048", "4096x64x64", "4096x1024x1024", "64x4096x4096"});
  for (const auto& s : shapes) {
    std::size_t b = 0, i = 0, o = 0;
    if (std::sscanf(s.c_str(), "%zux%zux%zu", &b, &i, &o) != 3) {
      std::fprintf(stderr, "bad shape %s\n", s.c_str());
      return 2;
    }
    run(b, i, o);
  }
}
