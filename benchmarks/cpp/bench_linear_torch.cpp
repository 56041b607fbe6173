// Linear, MSE and a two-layer MLP training step beside PyTorch in one process
// (embedded interpreter), on the same thread count. First checks that our
// outputs and gradients equal PyTorch's for the same weights, then prints
// times and `ratio <name> <torch time / ours>` for linear_fwd_bwd_vs_torch
// (batch 256, 1024 -> 1024, forward + backward), linear_fwd_bwd_<batch>x<in>x
// <out>_vs_torch (64 x 1024 x 1024, 256 x 512 x 2048, 4096 x 1024 x 1024),
// mse_fwd_bwd_vs_torch (256 x 1024) and mlp_step_vs_torch (256 x 1024 ->
// 1024 -> 1024, one full plain SGD step). A layer's forward + backward gives
// the output and the input, weight and bias gradients on both sides (torch's
// input requires a gradient); torch's time without the input gradient is
// printed beside for reference. The MLP step is the same task on both sides:
// torch skips the first layer's input gradient, which ours computes. Not a
// test.
//
// usage: bench_linear_torch   (PYTHONPATH must let it import torch; .pth
// files of the given directories are honoured)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "embedded_torch.h"
#include "nn/layers/linear.h"
#include "nn/losses/mse.h"
#include "nn/module/sequential.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/kernel_choice.h"
#include "tensor/elementwise.h"
#include "tensor/random.h"

namespace {

using qn::bench::alternate;
using qn::bench::call;
using qn::bench::max_rel;
using qn::bench::must;
using qn::bench::peer_tensor;
using qn::tensor::Tensor;

// These sizes also appear as literal text in the printed labels and ratio lines near the end of
// main, so changing one means changing those strings too.
constexpr int kBatch = 256;
constexpr int kWidth = 1024;
constexpr float kLr = 1e-3f;

// Python source of the peer, whose functions main looks up by name. They share the state dict:
// setup must run before the linear, mse and mlp functions, setup_shape before shape_fwd_bwd.
// mlp_step changes the l1 and l2 weights in place, so any comparison of values with our layers has
// to come before it.
const char* kPeer = R"PY(
import torch.nn.functional as F

class Linear:
    def __init__(self, w, b):   # w: in x out (our layout), b: 1 x out
        self.w = w.t().contiguous().requires_grad_(True)   # torch keeps out x in
        self.b = b.reshape(-1).clone().requires_grad_(True)
    def forward(self, x):
        return F.linear(x, self.w, self.b)
    def params(self):
        return [self.w, self.b]

state = {}

# Our backward always returns the input gradient, so the peer's inputs
# require one too: torch then runs the same three products (without it,
# torch skips the input-gradient product).
def needing_grad(x):
    return x.detach().clone().requires_grad_(True)

def setup(threads, x, g, w1, b1, w2, b2, target):
    torch.set_num_threads(threads)
    state.update(x=x, xg=needing_grad(x), g=g, target=target, l1=Linear(w1, b1), l2=Linear(w2, b2))

# One forward + backward of layer l from fresh gradients.
def fwd_bwd(l, x, g):
    for p in l.params() + [x]:
        p.grad = None
    y = l.forward(x)
    y.backward(g)
    return y

def linear_fwd_bwd():
    return fwd_bwd(state["l1"], state["xg"], state["g"])

def linear_check():
    x, l1 = needing_grad(state["x"]), state["l1"]
    y = fwd_bwd(l1, x, state["g"])
    return y, x.grad, l1.w.grad.t(), l1.b.grad.reshape(1, -1)

def linear_fwd_bwd_weights_only():
    fwd_bwd(state["l1"], state["x"], state["g"])

def setup_shape(x, g, w, b):
    state.update(sx=needing_grad(x), sg=g, sl=Linear(w, b))

def shape_fwd_bwd():
    fwd_bwd(state["sl"], state["sx"], state["sg"])

def mse_fwd_bwd():
    p = state["x"].detach().requires_grad_(True)
    loss = F.mse_loss(p, state["target"])
    loss.backward()
    return loss, p.grad

def mlp_step():
    l1, l2 = state["l1"], state["l2"]
    ps = l1.params() + l2.params()
    for p in ps:
        p.grad = None
    h = l1.forward(state["x"])
    y = l2.forward(h)
    loss = F.mse_loss(y, state["target"])
    loss.backward()
    with torch.no_grad():
        for p in ps:
            p.sub_(p.grad, alpha=LR)
    return loss
)PY";

// Mean is fixed at 0. Each caller passes its own fixed seed, so the inputs repeat from run to run
// while the tensors differ from one another.
Tensor scaled_randn(std::size_t rows, std::size_t cols, float stddev, std::uint64_t seed) {
  return must(qn::tensor::randn(rows, cols, 0.0f, stddev, seed), "randn");
}

}  // namespace

// Equality comes before timing: a mismatch returns 1 before any ratio is printed, so a fast but
// wrong result never yields a figure.
int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using namespace qn::nn;
  PyObject* ns = qn::bench::start_torch(kPeer);
  if (!ns) return 1;
  // mlp_step reads LR as a global when it is called, not when it is defined, so setting it here is
  // early enough, but it must precede the first step.
  PyDict_SetItemString(ns, "LR", PyFloat_FromDouble(kLr));
  // Our pool decides the thread count; setup hands the same number to torch.set_num_threads.
  const int threads = static_cast<int>(qn::tensor::pool_thread_count());

  const Tensor x = scaled_randn(kBatch, kWidth, 1.0f, 1);
  const Tensor g = scaled_randn(kBatch, kWidth, 1.0f, 2);
  const Tensor target = scaled_randn(kBatch, kWidth, 1.0f, 3);
  // 1 / sqrt(1024) = 0.03125. An output sums 1024 products of variance 1/1024 each, so it keeps a
  // variance near 1 and the second layer sees values of the same scale as the first.
  const float init = 1.0f / std::sqrt(static_cast<float>(kWidth));
  const Tensor w1 = scaled_randn(kWidth, kWidth, init, 4), b1 = scaled_randn(1, kWidth, init, 5);
  const Tensor w2 = scaled_randn(kWidth, kWidth, init, 6), b2 = scaled_randn(1, kWidth, init, 7);

  // The state dict keys must carry the same name that was given to create, as in "l1::weight".
  // Each call builds a separate layer, so the SGD steps of the network below run on other layer
  // objects than the single-layer timing.
  auto make_linear = [&](const char* name, const Tensor& w, const Tensor& b) {
    auto l = std::make_unique<Linear>(must(Linear::create(name, kWidth, kWidth), "Linear::create"));
    must(l->load_state_dict({{std::string(name) + "::weight", w}, {std::string(name) + "::bias", b}}), "load");
    return l;
  };
  {
    // Order must match the parameters of the Python setup: threads, x, g, w1, b1, w2, b2, target.
    PyObject* args[] = {PyLong_FromLong(threads), peer_tensor(ns, x), peer_tensor(ns, g), peer_tensor(ns, w1),
                        peer_tensor(ns, b1),      peer_tensor(ns, w2), peer_tensor(ns, b2), peer_tensor(ns, target)};
    PyObject* tuple = PyTuple_New(8);
    // PyTuple_SET_ITEM takes over each reference, so releasing the tuple later also releases the
    // eight arguments; they must not be released separately.
    for (int i = 0; i < 8; ++i) PyTuple_SET_ITEM(tuple, i, args[i]);
    if (!PyObject_Call(PyDict_GetItemString(ns, "setup"), tuple, nullptr)) {
      PyErr_Print();
      return 1;
    }
    Py_DECREF(tuple);
  }

  // Equality first: outputs and gradients against PyTorch for the same weights.
  auto l1 = make_linear("l1", w1, b1);
  const Tensor y = must(l1->forward(x), "forward");
  const Tensor dx = must(l1->backward(x, g), "backward");
  // Returns output, input, weight and bias gradients in that order. The peer transposes its weight
  // gradient back to in x out and reshapes the bias gradient to 1 x out, so shapes match ours.
  PyObject* ref = call(ns, "linear_check");
  const float rows = static_cast<float>(kBatch);
  // Torch sums over the rows of the batch, ours divides by their number: a sum of 5.12 is held
  // here as 0.02, and 0.02 * 256 gives 5.12 again. The input gradient has one row per sample and
  // needs no scaling.
  const Tensor dw = must(qn::tensor::scale(*l1->weight().gradient(), rows), "scale");  // ours are batch means
  const Tensor db = must(qn::tensor::scale(*l1->bias().gradient(), rows), "scale");
  const double errs[] = {max_rel(ns, y, PyTuple_GetItem(ref, 0)), max_rel(ns, dx, PyTuple_GetItem(ref, 1)),
                         max_rel(ns, dw, PyTuple_GetItem(ref, 2)), max_rel(ns, db, PyTuple_GetItem(ref, 3))};
  // PyTuple_GetItem only lends its items, so the tuple may go only after the last comparison.
  Py_DECREF(ref);
  const MeanSquaredError mse;
  const Tensor loss = must(mse.forward(x, target), "mse forward");
  const Tensor dloss = must(mse.backward(x, target), "mse backward");
  PyObject* mref = call(ns, "mse_fwd_bwd");
  const double mse_errs[] = {max_rel(ns, loss, PyTuple_GetItem(mref, 0)), max_rel(ns, dloss, PyTuple_GetItem(mref, 1))};
  Py_DECREF(mref);
  const char* names[] = {"linear output", "linear input grad", "linear weight grad", "linear bias grad"};
  bool equal = true;
  for (int i = 0; i < 4; ++i) {
    std::printf("check %-20s max rel diff %.2e\n", names[i], errs[i]);
    // Written as "less than", so a NaN difference also counts as unequal.
    equal = equal && errs[i] < 1e-4;
  }
  std::printf("check %-20s max rel diff %.2e\n", "mse loss", mse_errs[0]);
  std::printf("check %-20s max rel diff %.2e\n", "mse gradient", mse_errs[1]);
  equal = equal && mse_errs[0] < 1e-5 && mse_errs[1] < 1e-6;
  if (!equal) {
    std::fprintf(stderr, "results differ from PyTorch\n");
    return 1;
  }

  // linear forward + backward
  const auto fwd_bwd = [](Linear& layer, const Tensor& in, const Tensor& grad) {
    return [&layer, &in, &grad] {
      const Tensor out = must(layer.forward(in), "forward");
      must(layer.backward(in, grad), "backward");
      // Keeps gradients from adding up across repeats. It is timed, as is the peer's reset of its
      // gradients to None.
      must(layer.zero_accumulators(), "zero");
    };
  };
  auto [lin_ours, lin_peer] = alternate(fwd_bwd(*l1, x, g), [&] { Py_DECREF(call(ns, "linear_fwd_bwd")); });
  // Only the torch time is kept; our side runs again so that the measurement alternates as before.
  // Here the peer uses the plain x, which requires no gradient.
  const double lin_peer_weights_only =
      alternate(fwd_bwd(*l1, x, g), [&] { Py_DECREF(call(ns, "linear_fwd_bwd_weights_only")); }).second;
  // mse forward + backward
  auto [mse_ours, mse_peer] = alternate(
      [&] {
        must(mse.forward(x, target), "mse forward");
        must(mse.backward(x, target), "mse backward");
      },
      [&] { Py_DECREF(call(ns, "mse_fwd_bwd")); });
  // one plain SGD step of the two-layer MLP
  Sequential net;
  net.push(make_linear("l1", w1, b1));
  net.push(make_linear("l2", w2, b2));
  auto [mlp_ours, mlp_peer] = alternate(
      [&] {
        // The order matters: the loss gradient needs the prediction, the step needs the gradients
        // from backward, and clearing must follow the step. Weights move on every repeat, so only
        // times are compared here.
        const Tensor pred = must(net.forward(x), "mlp forward");
        must(mse.forward(pred, target), "mlp loss");
        const Tensor grad = must(mse.backward(pred, target), "mlp loss gradient");
        must(net.backward(x, grad), "mlp backward");
        must(net.apply_step(kLr), "mlp step");
        must(net.zero_accumulators(), "mlp zero");
      },
      [&] { Py_DECREF(call(ns, "mlp_step")); });

  // forward + backward of further shapes, each with its own layer
  struct Shape {
    std::size_t batch, in, out;
  };
  // Shape name, then our seconds and torch's seconds.
  std::vector<std::pair<std::string, std::pair<double, double>>> shaped;
  for (const Shape s : qn::bench::sizes<Shape>({{64, 1024, 1024}, {256, 512, 2048}, {4096, 1024, 1024}})) {
    const Tensor sx = scaled_randn(s.batch, s.in, 1.0f, 11), sg = scaled_randn(s.batch, s.out, 1.0f, 12);
    const Tensor sw = scaled_randn(s.in, s.out, 1.0f / std::sqrt(static_cast<float>(s.in)), 13);
    const Tensor sb = scaled_randn(1, s.out, 0.1f, 14);
    auto layer = std::make_unique<Linear>(must(Linear::create("s", s.in, s.out), "Linear::create"));
    must(layer->load_state_dict({{"s::weight", sw}, {"s::bias", sb}}), "load");
    // "N" hands each new reference to the tuple without adding another, so releasing args frees
    // all four.
    PyObject* args = Py_BuildValue("(NNNN)", peer_tensor(ns, sx), peer_tensor(ns, sg), peer_tensor(ns, sw),
                                   peer_tensor(ns, sb));
    Py_DECREF(call(ns, "setup_shape", args));
    Py_DECREF(args);
    auto times = alternate(fwd_bwd(*layer, sx, sg), [&] { Py_DECREF(call(ns, "shape_fwd_bwd")); });
    shaped.push_back({std::to_string(s.batch) + "x" + std::to_string(s.in) + "x" + std::to_string(s.out), times});
  }

  // The weight gradient's tiles follow the product engine's width.
  std::printf("threads %d (both sides); product engine %s, tile %s\n", threads, qn::tensor::detail::simd_engine_level(),
              qn::tensor::detail::simd_kernel_tile(0, 1024, threads == 1).c_str());
  std::printf("linear 256x1024x1024 fwd+bwd  quenlith %.2f ms   torch %.2f ms   (torch without the input gradient %.2f ms)\n",
              lin_ours * 1e3, lin_peer * 1e3, lin_peer_weights_only * 1e3);
  std::printf("mse 256x1024 fwd+bwd          quenlith %.1f us   torch %.1f us\n", mse_ours * 1e6, mse_peer * 1e6);
  std::printf("mlp step 256x1024x1024x1024   quenlith %.2f ms   torch %.2f ms\n", mlp_ours * 1e3, mlp_peer * 1e3);
  for (const auto& [name, t] : shaped)
    std::printf("linear %s fwd+bwd  quenlith %.2f ms   torch %.2f ms\n", name.c_str(), t.first * 1e3, t.second * 1e3);
  // Torch time over ours, so above 1 means ours is faster: 12 ms against 8 ms prints 1.500.
  std::printf("ratio linear_fwd_bwd_vs_torch %.3f\n", lin_peer / lin_ours);
  for (const auto& [name, t] : shaped)
    std::printf("ratio linear_fwd_bwd_%s_vs_torch %.3f\n", name.c_str(), t.second / t.first);
  std::printf("ratio mse_fwd_bwd_vs_torch %.3f\n", mse_peer / mse_ours);
  std::printf("ratio mlp_step_vs_torch %.3f\n", mlp_peer / mlp_ours);
  // Python objects must be released while the interpreter still exists, hence before Py_Finalize.
  Py_DECREF(ns);
  Py_Finalize();
  return 0;
}
