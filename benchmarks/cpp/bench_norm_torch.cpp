// LayerNorm and training-mode BatchNorm1d forward + backward on 4096 x 1024
// beside PyTorch in one process (embedded interpreter), on the same thread
// count. First checks that outputs and gradients equal PyTorch's for the same
// values (LayerNorm with our widened epsilon), then prints times and
// `ratio layernorm_fwd_bwd_vs_torch` and `ratio batchnorm_fwd_bwd_vs_torch`
// (torch time / ours). Not a test.
//
// usage: bench_norm_torch   (PYTHONPATH must let it import torch; .pth files
// of the given directories are honoured)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "embedded_torch.h"
#include "nn/norm/batch_norm.h"
#include "nn/norm/layer_norm.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/elementwise.h"
#include "tensor/random.h"

namespace {

using qn::bench::alternate;
using qn::bench::max_rel;
using qn::bench::must;
using qn::bench::peer_tensor;
using qn::bench::start_torch;
using qn::tensor::Tensor;

constexpr int kRows = 4096;
constexpr int kCols = 1024;

// Run after start_torch's prelude (torch, tensor, max_rel).
const char* kPeer = R"PY(
import torch.nn.functional as F

state = {}

def setup(threads, x, g, eps_ln, eps_bn):
    torch.set_num_threads(threads)
    cols = x.shape[1]
    state.update(x=x, g=g, eps_ln=eps_ln, eps_bn=eps_bn,
                 w=torch.ones(cols, requires_grad=True), b=torch.zeros(cols, requires_grad=True))

def run(kind, check):
    x = state["x"].clone().requires_grad_(True) if check else state["x"].detach().requires_grad_(True)
    w, b = state["w"], state["b"]
    w.grad = None
    b.grad = None
    if kind == "ln":
        y = F.layer_norm(x, (x.shape[1],), w, b, state["eps_ln"])
    else:
        y = F.batch_norm(x, None, None, w, b, training=True, eps=state["eps_bn"])
    y.backward(state["g"])
    if check:
        return y, x.grad, w.grad.reshape(1, -1), b.grad.reshape(1, -1)
    return None

def ln():
    run("ln", False)

def bn():
    run("bn", False)
)PY";

// Forward and backward of `layer` against PyTorch's "ln" or "bn" pass; false
// when any of output, input gradient and parameter gradients differs.
template <class Layer>
bool check(PyObject* ns, Layer& layer, const char* kind, const Tensor& x, const Tensor& g) {
  const Tensor y = must(layer.forward(x), "forward");
  const Tensor dx = must(layer.backward(x, g), "backward");
  const float rows = static_cast<float>(x.rows());  // ours are batch means
  const Tensor dw = must(qn::tensor::scale(*layer.gamma().gradient(), rows), "scale");
  const Tensor db = must(qn::tensor::scale(*layer.beta().gradient(), rows), "scale");
  PyObject* ref = PyObject_CallFunction(PyDict_GetItemString(ns, "run"), "sO", kind, Py_True);
  if (!ref) {
    PyErr_Print();
    std::exit(1);
  }
  const char* names[] = {"output", "input grad", "gamma grad", "beta grad"};
  const Tensor* ours[] = {&y, &dx, &dw, &db};
  const double tol[] = {1e-4, 1e-3, 1e-3, 1e-3};
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const double e = max_rel(ns, *ours[i], PyTuple_GetItem(ref, i));
    std::printf("check %s %-10s max rel diff %.2e\n", kind, names[i], e);
    ok = ok && e < tol[i];
  }
  Py_DECREF(ref);
  layer.zero_accumulators();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using namespace qn::nn;
  PyObject* ns = start_torch(kPeer);
  if (!ns) return 1;
  const int threads = static_cast<int>(qn::tensor::pool_thread_count());
  const Tensor x = must(qn::tensor::randn(kRows, kCols, 0.5f, 2.0f, 11), "randn");
  const Tensor g = must(qn::tensor::randn(kRows, kCols, 0.0f, 1.0f, 12), "randn");
  auto ln = must(LayerNorm::create("ln", kCols, -1.0f, 1e-5f), "LayerNorm");
  auto bn = must(BatchNorm1d::create("bn", kCols, 0.1f, 1e-5f), "BatchNorm1d");
  PyObject* r = PyObject_CallFunction(PyDict_GetItemString(ns, "setup"), "iNNdd", threads, peer_tensor(ns, x),
                                      peer_tensor(ns, g), static_cast<double>(ln.effective_epsilon()), 1e-5);
  if (!r) {
    PyErr_Print();
    return 1;
  }
  Py_DECREF(r);
  if (!check(ns, ln, "ln", x, g) || !check(ns, bn, "bn", x, g)) {
    std::fprintf(stderr, "results differ from PyTorch\n");
    return 1;
  }
  const auto run = [&](auto& layer) {
    return [&] {
      must(layer.forward(x), "forward");
      must(layer.backward(x, g), "backward");
      layer.zero_accumulators();
    };
  };
  const auto peer = [&](const char* name) {
    return [ns, name] {
      PyObject* out = PyObject_CallNoArgs(PyDict_GetItemString(ns, name));
      if (!out) {
        PyErr_Print();
        std::exit(1);
      }
      Py_DECREF(out);
    };
  };
  const auto [ln_ours, ln_peer] = alternate(run(ln), peer("ln"));
  const auto [bn_ours, bn_peer] = alternate(run(bn), peer("bn"));
  std::printf("layernorm fwd+bwd %dx%d  quenlith %.2f ms   torch %.2f ms   (%d threads)\n", kRows, kCols,
              ln_ours * 1e3, ln_peer * 1e3, threads);
  std::printf("batchnorm fwd+bwd %dx%d  quenlith %.2f ms   torch %.2f ms\n", kRows, kCols, bn_ours * 1e3,
              bn_peer * 1e3);
  std::printf("ratio layernorm_fwd_bwd_vs_torch %.3f\n", ln_peer / ln_ours);
  std::printf("ratio batchnorm_fwd_bwd_vs_torch %.3f\n", bn_peer / bn_ours);
  Py_DECREF(ns);
  Py_Finalize();
  return 0;
}
