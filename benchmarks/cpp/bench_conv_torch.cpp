// ZConv and MaxPool2d beside PyTorch in one process (this program embeds the
// interpreter). First checks ZConv's forward and gradients against
// torch.nn.functional.conv2d for a table of strides, paddings and dilations,
// then times a forward + backward pass of both layers against PyTorch's and
// prints `ratio zconv_fwd_bwd_vs_torch` and `ratio maxpool_fwd_bwd_vs_torch`
// (PyTorch time / ours). Exits 1 when a check fails. Not a test.
//
// PyTorch runs on the CPU, so our passes run under an execution context that
// keeps them there as well: tensor utilities on the CPU and the matrix
// products on the dense library (the automatic choice would take a software
// GPU driver where one is installed).
//
// usage: bench_conv_torch [--isa=avx512|avx2|sse4|scalar]   (PYTHONPATH must
// let it import torch and numpy; --isa times our kernels on one vector
// target, default the best the processor has)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_context.h"
#include "embedded_torch.h"
#include "nn/layers/conv/conv.h"
#include "nn/module/execution.h"
#include "nn/layers/conv/pool.h"
#include "tensor/random.h"

namespace {

using qn::tensor::Tensor;

// Python side: builds torch tensors from raw f32 bytes and runs the peer's
// forward and backward; results come back as bytes.
const char* kPeer = R"PY(
import site, sys
for _dir in [p for p in sys.path if p.endswith("site-packages")]:
    site.addsitedir(_dir)  # a venv may find PyTorch through a .pth file
import numpy as np
import torch
import torch.nn.functional as F

def set_threads(n):
    torch.set_num_threads(n)

def _t(raw, *shape):
    return torch.from_numpy(np.frombuffer(raw, dtype=np.float32).copy().reshape(shape))

def conv_check(x, w, b, g, n, c, h, wd, o, kh, kw, s, p, d):
    xt = _t(x, n, c, h, wd).requires_grad_(True)
    wt = _t(w, o, c, kh, kw).requires_grad_(True)
    bt = _t(b, o).requires_grad_(True)
    y = F.conv2d(xt, wt, bt, stride=s, padding=p, dilation=d)
    y.backward(_t(g, *y.shape))
    out = lambda t: t.detach().contiguous().numpy().astype(np.float32).tobytes()
    return out(y), out(xt.grad), out(wt.grad), out(bt.grad)

def conv_runner(n, c, h, wd, o, k, p):
    x = torch.randn(n, c, h, wd, requires_grad=True)
    w = torch.randn(o, c, k, k, requires_grad=True)
    b = torch.randn(o, requires_grad=True)
    g = torch.randn(n, o, h + 2 * p - k + 1, wd + 2 * p - k + 1)
    def run():
        x.grad = None; w.grad = None; b.grad = None
        F.conv2d(x, w, b, padding=p).backward(g)
    return run

def pool_runner(n, c, h, wd, k, s):
    x = torch.randn(n, c, h, wd, requires_grad=True)
    g = torch.randn(n, c, (h - k) // s + 1, (wd - k) // s + 1)
    def run():
        x.grad = None
        F.max_pool2d(x, k, s).backward(g)
    return run
)PY";

PyObject* bytes_of(const Tensor& t) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(t.data().data()),
                                   static_cast<Py_ssize_t>(t.data().size() * sizeof(float)));
}

// Largest |ours - peer| over the values, ours scaled by `scale` first.
double max_diff(const Tensor& ours, PyObject* peer, float scale) {
  const auto n = static_cast<std::size_t>(PyBytes_Size(peer)) / sizeof(float);
  if (n != ours.data().size()) return INFINITY;
  std::vector<float> theirs(n);
  std::memcpy(theirs.data(), PyBytes_AsString(peer), n * sizeof(float));
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(double(ours.data()[i]) * scale - theirs[i]));
  return worst;
}

bool check_conv(PyObject* peer_check) {
  struct Case {
    std::size_t c, o, k, s, p, d, h, w;
  };
  const Case cases[] = {{1, 1, 3, 1, 0, 1, 5, 5}, {3, 4, 3, 1, 1, 1, 8, 8}, {2, 3, 3, 2, 1, 1, 9, 7},
                        {2, 2, 3, 1, 2, 2, 8, 8}, {4, 2, 5, 3, 2, 1, 11, 13}, {3, 5, 1, 2, 0, 1, 6, 6},
                        {2, 3, 3, 2, 3, 3, 10, 10}};
  bool ok = true;
  std::uint64_t seed = 1;
  for (const Case& c : cases) {
    const std::size_t n = 3;
    qn::nn::ZConv layer =
        qn::nn::ZConv::create("conv", {c.c, c.o, c.k, c.k, c.s, c.s, c.p, c.p, c.d, c.d, c.h, c.w}).value();
    const Tensor w = qn::tensor::randn(c.o, c.c * c.k * c.k, 0.0f, 1.0f, seed++).value();
    const Tensor b = qn::tensor::randn(1, c.o, 0.0f, 1.0f, seed++).value();
    if (!layer.load_state_dict({{"conv::weight", w}, {"conv::bias", b}})) return false;
    const auto geo = layer.geometry().value();
    const Tensor x = qn::tensor::randn(n, c.c * c.h * c.w, 0.0f, 1.0f, seed++).value();
    const Tensor g = qn::tensor::randn(n, c.o * geo.out_h * geo.out_w, 0.0f, 1.0f, seed++).value();
    const Tensor y = layer.forward(x).value();
    const Tensor dx = layer.backward(x, g).value();
    PyObject* r = PyObject_CallFunction(peer_check, "NNNNnnnnnnnnnn", bytes_of(x), bytes_of(w), bytes_of(b),
                                        bytes_of(g), n, c.c, c.h, c.w, c.o, c.k, c.k, c.s, c.p, c.d);
    if (!r) {
      PyErr_Print();
      return false;
    }
    // Our parameter gradients are batch means; PyTorch's are sums.
    const double dy = max_diff(y, PyTuple_GetItem(r, 0), 1.0f);
    const double ddx = max_diff(dx, PyTuple_GetItem(r, 1), 1.0f);
    const double ddw = max_diff(*layer.weight().gradient(), PyTuple_GetItem(r, 2), float(n));
    const double ddb = max_diff(*layer.bias().gradient(), PyTuple_GetItem(r, 3), float(n));
    Py_DECREF(r);
    const bool pass = dy < 1e-3 && ddx < 1e-3 && ddw < 1e-3 && ddb < 1e-3;
    ok = ok && pass;
    std::printf("check zconv c%zu o%zu k%zu s%zu p%zu d%zu %zux%zu: |dy| %.2e |dx| %.2e |dw| %.2e |db| %.2e %s\n", c.c,
                c.o, c.k, c.s, c.p, c.d, c.h, c.w, dy, ddx, ddw, ddb, pass ? "ok" : "MISMATCH");
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  qn::bench::NumpyPeer py = qn::bench::start_numpy_peer(argc, argv, kPeer);
  if (!py) return 1;
  using qn::bench::best_seconds;
  PyObject* globals = py.peer;
  const auto context = qn::bench::enter_cpu_context();
  // Both sides on our pool's thread count (torch would ignore QUENLITH_NUM_THREADS).
  const auto threads = static_cast<Py_ssize_t>(qn::tensor::pool_thread_count());
  if (PyObject* r = PyObject_CallFunction(PyDict_GetItemString(globals, "set_threads"), "n", threads)) {
    Py_DECREF(r);
  } else {
    PyErr_Print();
    return 1;
  }
  if (!check_conv(PyDict_GetItemString(globals, "conv_check"))) return 1;

  // Batch 32, 16 -> 32 channels, 32 x 32, 3 x 3, padding 1.
  const std::size_t n = 32, c = 16, o = 32, h = 32, w = 32;
  qn::nn::ZConv conv = qn::nn::ZConv::create("conv", {c, o, 3, 3, 1, 1, 1, 1, 1, 1, h, w}).value();
  const Tensor x = qn::tensor::randn(n, c * h * w, 0.0f, 1.0f, 7).value();
  const Tensor g = qn::tensor::randn(n, o * h * w, 0.0f, 1.0f, 8).value();
  PyObject* conv_run = PyObject_CallFunction(PyDict_GetItemString(globals, "conv_runner"), "nnnnnnn", n, c, h, w, o,
                                             Py_ssize_t{3}, Py_ssize_t{1});
  if (!conv_run) {
    PyErr_Print();
    return 1;
  }
  const auto [ours_conv, peer_conv] = qn::bench::alternate(
      [&] {
        if (!conv.forward(x) || !conv.backward(x, g) || !conv.zero_accumulators()) std::abort();
      },
      [&] { Py_XDECREF(PyObject_CallNoArgs(conv_run)); }, 5);
  const double ours_fwd = best_seconds([&] {
    if (!conv.forward(x)) std::abort();
  }, 0.5);
  std::printf("zconv fwd+bwd 32x16x32x32 -> 32, 3x3 pad 1   quenlith %.2f ms (forward %.2f ms)   torch %.2f ms   (%zd threads)\n",
              ours_conv * 1e3, ours_fwd * 1e3, peer_conv * 1e3, threads);
  std::printf("ratio zconv_fwd_bwd_vs_torch %.3f\n", peer_conv / ours_conv);

  // Batch 32, 32 channels, 32 x 32, 2 x 2 windows, stride 2.
  qn::nn::MaxPool2d pool = qn::nn::MaxPool2d::create({2, 2, 2, 2, 0, 0, h, w, o}).value();
  const Tensor px = qn::tensor::randn(n, o * h * w, 0.0f, 1.0f, 9).value();
  const Tensor pg = qn::tensor::randn(n, o * (h / 2) * (w / 2), 0.0f, 1.0f, 10).value();
  PyObject* pool_run = PyObject_CallFunction(PyDict_GetItemString(globals, "pool_runner"), "nnnnnn", n, o, h, w,
                                             Py_ssize_t{2}, Py_ssize_t{2});
  if (!pool_run) {
    PyErr_Print();
    return 1;
  }
  const double ours_pool = best_seconds([&] {
    if (!pool.forward(px) || !pool.backward(px, pg)) std::abort();
  }, 1.0);
  const double peer_pool = best_seconds([&] { Py_XDECREF(PyObject_CallNoArgs(pool_run)); }, 1.0);
  std::printf("maxpool2d fwd+bwd 32x32x32x32, 2x2 stride 2   quenlith %.3f ms   torch %.3f ms\n", ours_pool * 1e3,
              peer_pool * 1e3);
  std::printf("ratio maxpool_fwd_bwd_vs_torch %.3f\n", peer_pool / ours_pool);

  Py_DECREF(pool_run);
  Py_DECREF(conv_run);
  py.finish();
  return 0;
}
