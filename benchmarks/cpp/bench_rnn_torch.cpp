// VellixRnn beside PyTorch's GRU in one process (this program embeds the
// interpreter): a forward + backward pass over batch 64, input 128, hidden
// 256 and 16 steps, timed best-of alternating, printing
// `ratio vellix_rnn_fwd_bwd_vs_torch_gru` (PyTorch time / ours). The two
// cells differ, so only the time is compared. Not a test.
//
// PyTorch runs on the CPU, so our passes run under an execution context that
// keeps them there as well (tensor utilities on the CPU, matrix products on
// the dense library).
//
// usage: bench_rnn_torch   (PYTHONPATH must let it import torch and numpy)
#include <cstdio>
#include <cstdlib>

#include "cpu_context.h"
#include "embedded_numpy.h"
#include "nn/module/execution.h"
#include "nn/layers/recurrent/vellix_rnn.h"
#include "tensor/random.h"

namespace {

const char* kPeer = R"PY(
import site, sys
for _dir in [p for p in sys.path if p.endswith("site-packages")]:
    site.addsitedir(_dir)  # a venv may find PyTorch through a .pth file
import torch

def gru_runner(batch, inputs, hidden, steps):
    gru = torch.nn.GRU(inputs, hidden, batch_first=True)
    x = torch.randn(batch, steps, inputs, requires_grad=True)
    g = torch.randn(1, batch, hidden)
    def run():
        gru.zero_grad(); x.grad = None
        _, h = gru(x)
        h.backward(g)
    return run
)PY";

}  // namespace

int main(int argc, char** argv) {
  qn::bench::NumpyPeer py = qn::bench::start_numpy_peer(argc, argv, kPeer);
  if (!py) return 1;
  using qn::bench::best_seconds;
  using qn::tensor::Tensor;
  const auto context = qn::bench::enter_cpu_context();

  const std::size_t batch = 64, inputs = 128, hidden = 256, steps = 16;
  qn::nn::VellixRnn rnn = qn::nn::VellixRnn::create("rnn", inputs, hidden, steps).value();
  const Tensor x = qn::tensor::randn(batch, steps * inputs, 0.0f, 1.0f, 3).value();
  const Tensor g = qn::tensor::randn(batch, hidden, 0.0f, 1.0f, 4).value();
  PyObject* run = PyObject_CallFunction(PyDict_GetItemString(py.peer, "gru_runner"), "nnnn", Py_ssize_t(batch),
                                        Py_ssize_t(inputs), Py_ssize_t(hidden), Py_ssize_t(steps));
  if (!run) {
    PyErr_Print();
    return 1;
  }
  const double ours = best_seconds([&] {
    if (!rnn.forward(x) || !rnn.backward(x, g) || !rnn.zero_accumulators()) std::abort();
  }, 1.0);
  const double peer = best_seconds([&] { Py_XDECREF(PyObject_CallNoArgs(run)); }, 1.0);
  std::printf("vellix_rnn fwd+bwd batch 64, 128 -> 256, 16 steps   quenlith %.2f ms   torch gru %.2f ms\n",
              ours * 1e3, peer * 1e3);
  std::printf("ratio vellix_rnn_fwd_bwd_vs_torch_gru %.3f\n", peer / ours);
  Py_DECREF(run);
  py.finish();
  return 0;
}
