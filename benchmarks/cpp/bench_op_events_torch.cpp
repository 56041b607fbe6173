// Relu and Dropout forward at 32 x 32 and 1024 x 1024, without and with a
// metadata listener (a native observer that serialises every event to JSON
// text, as a listener that forwards it would), beside torch.relu and
// torch.nn.functional.dropout in the same process. Prints the times,
// `ratio relu_1024_observed_vs_torch` (torch time / our observed time) and
// `ratio op_event_cost_vs_5us` (5 us over what the events add to one observed
// 32 x 32 Relu forward). Not a test.
//
// usage: bench_op_events_torch   (PYTHONPATH must let it import torch)
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "embedded_torch.h"
#include "nn/layers/activations.h"
#include "nn/layers/dropout.h"
#include "tensor/observe.h"
#include "tensor/random.h"

namespace {

const char* kPeer = R"PY(
import torch
import torch.nn.functional as F

state = {}

def setup(threads, small, large):
    torch.set_num_threads(threads)
    state.update(small=small, large=large)

def relu(which):
    return torch.relu(state[which])

def dropout(which):
    return F.dropout(state[which], p=0.1, training=True)
)PY";

std::atomic<std::uint64_t> g_bytes{0};

// Installs a listener for its lifetime (or nothing when `on` is false).
struct Listening {
  explicit Listening(bool on) : on_(on) {
    if (!on_) return;
    qn::tensor::install_op_observer(qn::tensor::make_op_observer([](const qn::tensor::OpEvent&) {}));
    qn::tensor::install_op_metadata_observer(qn::tensor::make_op_metadata_observer(
        [](const qn::tensor::OpMetadataEvent& e) { g_bytes += e.data.dump().size(); }));
  }
  ~Listening() {
    if (!on_) return;
    qn::tensor::install_op_observer(nullptr);
    qn::tensor::install_op_metadata_observer(nullptr);
  }
  bool on_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qn::bench;
  using qn::tensor::Tensor;
  PyObject* ns = start_torch(argc, argv, kPeer);
  if (!ns) return 1;
  const Tensor small = must(qn::tensor::randn(32, 32, 0.0f, 1.0f, 1), "randn");
  const Tensor large = must(qn::tensor::randn(1024, 1024, 0.0f, 1.0f, 2), "randn");
  const int threads = setup_peer(ns, small, large);

  qn::nn::Relu relu;
  qn::nn::Dropout dropout = must(qn::nn::Dropout::create(0.1f, 7), "dropout");
  struct Row {
    const char* name;
    const Tensor* x;
    bool is_relu;
    const char* peer;
    const char* which;
  };
  const Row rows[] = {{"relu 32x32", &small, true, "relu", "small"},
                      {"relu 1024x1024", &large, true, "relu", "large"},
                      {"dropout 32x32", &small, false, "dropout", "small"},
                      {"dropout 1024x1024", &large, false, "dropout", "large"}};
  double relu_small_plain = 0, relu_small_observed = 0, relu_large_observed = 0, relu_large_torch = 0;
  std::printf("threads %d (both sides)\n", threads);
  for (const Row& r : rows) {
    const auto ours = [&] {
      if (r.is_relu) {
        must(relu.forward(*r.x), "relu");
      } else {
        must(dropout.forward(*r.x), "dropout");
      }
    };
    PyObject* peer_args = Py_BuildValue("(s)", r.which);
    const auto peer = [&] { Py_DECREF(call(ns, r.peer, peer_args)); };
    // Alternate the unobserved, observed and peer runs, keeping the best of each.
    double plain = 1e30, observed = 1e30, torch_time = 1e30;
    for (int round = 0; round < qn::bench::rounds(3); ++round) {
      plain = std::min(plain, best_seconds(ours, 0.3));
      {
        Listening on(true);
        observed = std::min(observed, best_seconds(ours, 0.3));
      }
      torch_time = std::min(torch_time, best_seconds(peer, 0.3));
    }
    Py_DECREF(peer_args);
    std::printf("%-18s quenlith %9.2f us   observed %9.2f us   torch %9.2f us\n", r.name, plain * 1e6,
                observed * 1e6, torch_time * 1e6);
    std::printf("ratio %s_vs_torch %.3f\n", r.is_relu ? (r.x == &small ? "relu_32" : "relu_1024")
                                                      : (r.x == &small ? "dropout_32" : "dropout_1024"),
                torch_time / plain);
    if (r.is_relu && r.x == &small) relu_small_plain = plain, relu_small_observed = observed;
    if (r.is_relu && r.x == &large) relu_large_observed = observed, relu_large_torch = torch_time;
  }
  const double added = std::max(relu_small_observed - relu_small_plain, 1e-9);
  std::printf("events add %.2f us to a 32x32 relu forward (%llu bytes serialised)\n", added * 1e6,
              static_cast<unsigned long long>(g_bytes.load()));
  std::printf("ratio relu_1024_observed_vs_torch %.3f\n", relu_large_torch / relu_large_observed);
  std::printf("ratio op_event_cost_vs_5us %.3f\n", 5e-6 / added);
  Py_DECREF(ns);
  Py_Finalize();
  return 0;
}
