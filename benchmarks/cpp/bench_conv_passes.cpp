// ZConv's passes timed one by one at the shape of bench_conv_torch (batch 32,
// 16 -> 32 channels, 32 x 32, 3 x 3, padding 1): the forward, the backward
// and the band-wise backward with one non-zero band, each the best of many
// calls, and a forward followed by a backward. Prints times only (the peer
// comparison is bench_conv_torch's).
//
// usage: bench_conv_passes [--isa=avx512|avx2|sse4|scalar] [--loop=forward|backward|bands]
//   --loop=PASS runs that pass alone for about ten seconds, for a profiler.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cpu_context.h"
#include "nn/layers/conv/conv.h"
#include "nn/module/gradient_bands.h"
#include "tensor/random.h"
#include "timing.h"

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  std::string_view loop;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--loop=", 7) == 0) loop = argv[i] + 7;
  using qn::tensor::Tensor;
  const auto context = qn::bench::enter_cpu_context();
  const std::size_t n = 32, c = 16, o = 32, h = 32, w = 32;
  qn::nn::ZConv conv = qn::nn::ZConv::create("conv", {c, o, 3, 3, 1, 1, 1, 1, 1, 1, h, w}).value();
  const Tensor x = qn::tensor::randn(n, c * h * w, 0.0f, 1.0f, 7).value();
  const Tensor g = qn::tensor::randn(n, o * h * w, 0.0f, 1.0f, 8).value();
  const auto forward = [&] {
    if (!conv.forward(x)) std::abort();
  };
  const auto backward = [&] {
    if (!conv.backward(x, g) || !conv.zero_accumulators()) std::abort();
  };
  const Tensor zero = Tensor::zeros(n, o * h * w).value();
  const qn::nn::GradientBands bands = qn::nn::GradientBands::create(zero, g, zero).value();
  const auto band_wise = [&] {
    if (!conv.backward_bands(x, bands) || !conv.zero_accumulators()) std::abort();
  };
  if (!loop.empty()) {
    if (loop != "forward" && loop != "backward" && loop != "bands") {
      std::fprintf(stderr, "--loop takes forward, backward or bands\n");
      return 2;
    }
    qn::bench::best_seconds(loop == "forward" ? std::function<void()>(forward)
                            : loop == "backward" ? std::function<void()>(backward)
                                                 : std::function<void()>(band_wise),
                            10.0);
    return 0;
  }
  const double fwd = qn::bench::best_seconds(forward, 1.0);
  const double bwd = qn::bench::best_seconds(backward, 1.0);
  const double bands_s = qn::bench::best_seconds(band_wise, 1.0);
  const double both = qn::bench::best_seconds([&] { forward(), backward(); }, 1.0);
  std::printf("zconv 32x16x32x32 -> 32, 3x3 pad 1: forward %.3f ms   backward %.3f ms   band-wise backward %.3f ms   "
              "forward + backward %.3f ms\n",
              fwd * 1e3, bwd * 1e3, bands_s * 1e3, both * 1e3);
  return 0;
}
