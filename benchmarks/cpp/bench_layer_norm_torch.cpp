// Layer normalisation of 1024 x 1024 values beside PyTorch in one process
// (embedded interpreter), on the same thread count (QUENLITH_NUM_THREADS,
// else one per processor; torch.set_num_threads to match).
//
// Three timings, alternated round by round, best of each:
// - quenlith: the operation (layer_norm_affine: checks, output allocation,
//   kernel, events), as a caller sees it;
// - cap: the fixed arithmetic of the operation alone (sums in index order,
//   a correctly rounded division per element, then gamma and beta) in the
//   best form we have, the row kernel on the pool, writing into one output
//   buffer kept between calls: the operation adds its argument checks, a
//   fresh output and its events to this;
// - torch: torch.nn.functional.layer_norm.
// First checks that our values agree with PyTorch's. Prints the times,
// `ratio layer_norm_vs_torch` and `ratio layer_norm_cap_vs_torch` (torch
// time / ours). Not a test.
//
// usage: bench_layer_norm_torch [--isa=avx512|avx2|sse4|scalar]
//   (PYTHONPATH must let it import torch; --isa times the kernels of one SIMD
//   target, default the best the processor has)
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "embedded_torch.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/norm.h"
#include "tensor/random.h"
#include "tensor/kernels/row_kernels.h"

namespace {

using qn::bench::best_seconds;
using qn::bench::max_rel;
using qn::bench::must;
using qn::bench::peer_tensor;
using qn::bench::start_torch;
using qn::tensor::Tensor;

constexpr std::size_t kN = 1024;
constexpr float kEpsilon = 1e-5f;

const char* kPeer = R"PY(
import torch.nn.functional as F

state = {}

def setup(threads, x, g, b, eps):
    torch.set_num_threads(threads)
    state.update(x=x, g=g.reshape(-1), b=b.reshape(-1), eps=eps)

def ln():
    return F.layer_norm(state["x"], (state["x"].shape[1],), state["g"], state["b"], state["eps"])
)PY";

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  PyObject* ns = start_torch(kPeer);
  if (!ns) return 1;
  const int threads = static_cast<int>(qn::tensor::pool_thread_count());
  const Tensor x = must(qn::tensor::randn(kN, kN, 0.0f, 1.0f, 21), "randn");
  const Tensor g = must(qn::tensor::randn(1, kN, 1.0f, 0.5f, 22), "randn");
  const Tensor b = must(qn::tensor::randn(1, kN, 0.0f, 0.5f, 23), "randn");
  PyObject* r = PyObject_CallFunction(PyDict_GetItemString(ns, "setup"), "iNNNd", threads, peer_tensor(ns, x),
                                      peer_tensor(ns, g), peer_tensor(ns, b), static_cast<double>(kEpsilon));
  if (!r) {
    PyErr_Print();
    return 1;
  }
  Py_DECREF(r);

  const Tensor ours = must(qn::tensor::layer_norm_affine(x, g, b, kEpsilon), "layer_norm_affine");
  PyObject* ref = qn::bench::call(ns, "ln");
  const double diff = max_rel(ns, ours, ref);
  Py_DECREF(ref);
  std::printf("check max rel diff against torch %.2e\n", diff);
  if (!(diff < 1e-4)) {
    std::fprintf(stderr, "results differ from PyTorch\n");
    return 1;
  }

  qn::tensor::AlignedVec out = qn::tensor::AlignedVec::alloc(kN * kN);
  const auto op = [&] { must(qn::tensor::layer_norm_affine(x, g, b, kEpsilon), "layer_norm_affine"); };
  const auto cap = [&] {
    if (qn::tensor::detail::layer_norm_rows(x.data().data(), nullptr, g.data().data(), b.data().data(),
                                            kEpsilon, out.data(), kN, kN))
      std::abort();
  };
  const auto peer = [ns] { Py_DECREF(qn::bench::call(ns, "ln")); };
  double t_op = 1e30, t_cap = 1e30, t_peer = 1e30;
  for (int round = 0; round < qn::bench::rounds(5); ++round) {
    t_op = std::min(t_op, best_seconds(op, 0.3));
    t_cap = std::min(t_cap, best_seconds(cap, 0.3));
    t_peer = std::min(t_peer, best_seconds(peer, 0.3));
  }
  std::printf("layer norm %zux%zu (%d threads): quenlith %.1f us   cap %.1f us   torch %.1f us\n", kN, kN, threads,
              t_op * 1e6, t_cap * 1e6, t_peer * 1e6);
  std::printf("ratio layer_norm_vs_torch %.3f\n", t_peer / t_op);
  std::printf("ratio layer_norm_cap_vs_torch %.3f\n", t_peer / t_cap);
  Py_DECREF(ns);
  Py_Finalize();
  return 0;
}
