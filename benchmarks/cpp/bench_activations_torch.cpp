// GELU and dropout, forward + backward on 4096 x 1024, beside PyTorch in one
// process (embedded interpreter) on the same thread count. First checks that
// the GELU output and input gradient equal PyTorch's tanh-form GELU, then
// prints times and `ratio gelu_fwd_bwd_vs_torch` and
// `ratio dropout_fwd_bwd_vs_torch` (torch time / ours). Not a test.
//
// usage: bench_activations_torch   (PYTHONPATH must let it import torch)
#include <cstdio>

#include "embedded_torch.h"
#include "nn/layers/activations.h"
#include "nn/layers/dropout.h"
#include "tensor/random.h"

namespace {

constexpr int kRows = 4096;
constexpr int kCols = 1024;

const char* kPeer = R"PY(
import torch.nn.functional as F

state = {}

def setup(threads, x, g):
    torch.set_num_threads(threads)
    state.update(x=x, g=g)

def gelu_fwd_bwd():
    x = state["x"].detach().requires_grad_(True)
    y = F.gelu(x, approximate="tanh")
    y.backward(state["g"])
    return y, x.grad

def dropout_fwd_bwd():
    x = state["x"].detach().requires_grad_(True)
    y = F.dropout(x, p=0.1, training=True)
    y.backward(state["g"])
    return y
)PY";

}  // namespace

int main(int argc, char** argv) {
  using namespace qn::bench;
  using qn::tensor::Tensor;
  PyObject* ns = start_torch(argc, argv, kPeer);
  if (!ns) return 1;
  const Tensor x = must(qn::tensor::randn(kRows, kCols, 0.0f, 1.0f, 1), "randn");
  const Tensor g = must(qn::tensor::randn(kRows, kCols, 0.0f, 1.0f, 2), "randn");
  const int threads = setup_peer(ns, x, g);

  qn::nn::Gelu gelu;
  const Tensor y = must(gelu.forward(x), "gelu forward");
  const Tensor dx = must(gelu.backward(x, g), "gelu backward");
  PyObject* ref = call(ns, "gelu_fwd_bwd");
  const double out_err = max_rel(ns, y, PyTuple_GetItem(ref, 0));
  const double grad_err = max_rel(ns, dx, PyTuple_GetItem(ref, 1));
  Py_DECREF(ref);
  std::printf("check gelu output         max rel diff %.2e\n", out_err);
  std::printf("check gelu input grad     max rel diff %.2e\n", grad_err);
  if (!(out_err < 1e-5 && grad_err < 1e-5)) {
    std::fprintf(stderr, "GELU differs from PyTorch\n");
    return 1;
  }

  auto [gelu_ours, gelu_peer] = alternate(
      [&] {
        must(gelu.forward(x), "gelu forward");
        must(gelu.backward(x, g), "gelu backward");
      },
      [&] { Py_DECREF(call(ns, "gelu_fwd_bwd")); });
  qn::nn::Dropout dropout = must(qn::nn::Dropout::create(0.1f, 7), "dropout");
  auto [drop_ours, drop_peer] = alternate(
      [&] {
        must(dropout.forward(x), "dropout forward");
        must(dropout.backward(x, g), "dropout backward");
      },
      [&] { Py_DECREF(call(ns, "dropout_fwd_bwd")); });

  std::printf("threads %d (both sides)\n", threads);
  std::printf("gelu 4096x1024 fwd+bwd     quenlith %.2f ms   torch %.2f ms\n", gelu_ours * 1e3, gelu_peer * 1e3);
  std::printf("dropout 4096x1024 fwd+bwd  quenlith %.2f ms   torch %.2f ms\n", drop_ours * 1e3, drop_peer * 1e3);
  std::printf("ratio gelu_fwd_bwd_vs_torch %.3f\n", gelu_peer / gelu_ours);
  std::printf("ratio dropout_fwd_bwd_vs_torch %.3f\n", drop_peer / drop_ours);
  Py_DECREF(ns);
  Py_Finalize();
  return 0;
}
