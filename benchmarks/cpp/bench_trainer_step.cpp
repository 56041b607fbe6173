// The module trainer's training step beside a plain PyTorch CPU loop in one
// process (embedded interpreter): a two-layer MLP (w -> w -> w, batch 64)
// with about 1e4, 1e5 and 1e6 gradient values, trained by
// ModuleTrainer::train_epoch over 8 batches, against PyTorch's forward, MSE,
// backward and SGD step with the same layers, weights and thread count.
// Also times our plain loop (forward, MSE, backward, the module's own SGD
// step) so that the trainer's own time per step (band split and weighting,
// feedback loops, checks, statistics, events, step policy) can be told
// apart. Prints per size
//   ratio trainer_step_<n>      PyTorch step time / our trainer step time
//   ratio trainer_overhead_<n>  our forward + backward time / the trainer's own time
//                               (nan when that own time is lost in the timings' spread)
// Not a test; figures are noisy on a shared machine.
//
// usage: bench_trainer_step   (PYTHONPATH must let it import torch)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "embedded_torch.h"
#include "nn/module/execution.h"
#include "nn/layers/linear.h"
#include "nn/losses/mse.h"
#include "nn/train/roundtable.h"
#include "nn/module/sequential.h"
#include "nn/train/module_trainer.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/random.h"

namespace {

using qn::bench::best_seconds;
using qn::bench::call;
using qn::bench::must;
using qn::bench::peer_tensor;
using qn::tensor::Tensor;

constexpr std::size_t kBatch = 64;
constexpr std::size_t kSteps = 8;  // batches per epoch
constexpr float kLr = 1e-4f;

const char* kPeer = R"PY(
import torch.nn.functional as F

state = {}

def setup(threads, x, t, w1, b1, w2, b2, lr):
    torch.set_num_threads(threads)
    ps = [w1.t().contiguous(), b1.reshape(-1).clone(), w2.t().contiguous(), b2.reshape(-1).clone()]
    state.update(x=x, t=t, ps=[p.requires_grad_(True) for p in ps], lr=lr)

def first_loss():
    w1, b1, w2, b2 = state["ps"]
    with torch.no_grad():
        return float(F.mse_loss(F.linear(F.linear(state["x"], w1, b1), w2, b2), state["t"]))

def steps(n):
    w1, b1, w2, b2 = ps = state["ps"]
    x, t, lr = state["x"], state["t"], state["lr"]
    for _ in range(n):
        for p in ps:
            p.grad = None
        loss = F.mse_loss(F.linear(F.linear(x, w1, b1), w2, b2), t)
        loss.backward()
        with torch.no_grad():
            for p in ps:
                p.sub_(p.grad, alpha=lr)
)PY";

Tensor randn(std::size_t rows, std::size_t cols, float stddev, std::uint64_t seed) {
  return must(qn::tensor::randn(rows, cols, 0.0f, stddev, seed), "randn");
}

struct Size {
  const char* label;
  std::size_t width;
};

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using namespace qn::nn;
  PyObject* ns = qn::bench::start_torch(kPeer);
  if (!ns) return 1;
  const int threads = static_cast<int>(qn::tensor::pool_thread_count());
  const qn::runtime::DeviceCaps cpu = qn::runtime::DeviceCaps::for_backend(qn::runtime::BackendKind::Cpu);

  // 2w^2 + 2w gradient values.
  for (const Size size : qn::bench::sizes({Size{"1e4", 70}, Size{"1e5", 223}, Size{"1e6", 707}})) {
    const std::size_t w = size.width;
    const float init = 1.0f / std::sqrt(static_cast<float>(w));
    const Tensor x = randn(kBatch, w, 1.0f, 1), t = randn(kBatch, w, 1.0f, 2);
    const Tensor w1 = randn(w, w, init, 3), b1 = randn(1, w, init, 4);
    const Tensor w2 = randn(w, w, init, 5), b2 = randn(1, w, init, 6);

    auto make_mlp = [&] {
      auto net = std::make_unique<Sequential>();
      for (const char* name : {"l1", "l2"}) {
        auto l = std::make_unique<Linear>(must(Linear::create(name, w, w), "Linear::create"));
        const bool first = name[1] == '1';
        must(l->load_state_dict({{std::string(name) + "::weight", first ? w1 : w2},
                                 {std::string(name) + "::bias", first ? b1 : b2}}),
             "load_state_dict");
        net->push(std::move(l));
      }
      return net;
    };
    {
      PyObject* args = Py_BuildValue("(iOOOOOOd)", threads, peer_tensor(ns, x), peer_tensor(ns, t), peer_tensor(ns, w1),
                                     peer_tensor(ns, b1), peer_tensor(ns, w2), peer_tensor(ns, b2),
                                     static_cast<double>(kLr));
      Py_DECREF(call(ns, "setup", args));
      Py_DECREF(args);
    }

    const MeanSquaredError mse;
    auto trained = make_mlp();
    auto plain = make_mlp();
    std::size_t values = 0;
    must(trained->visit_parameters([&values](const Parameter& p) -> qn::tensor::Status {
      values += p.value().size();
      return {};
    }), "visit");

    // The same first loss as PyTorch for the same weights.
    PyObject* ref = call(ns, "first_loss");
    const double peer_loss = PyFloat_AsDouble(ref);
    Py_DECREF(ref);
    const float our_loss = must(mse.forward(must(plain->forward(x), "forward"), t), "mse").data()[0];
    if (std::fabs(our_loss - peer_loss) > 1e-4 * std::max(1.0, std::fabs(peer_loss))) {
      std::fprintf(stderr, "first loss differs: ours %.7g torch %.7g\n", our_loss, peer_loss);
      return 1;
    }

    ModuleTrainer trainer(cpu, -1.0f, kLr, kLr);
    const RoundtableSchedule schedule =
        plan_roundtable(cpu, static_cast<std::uint32_t>(kBatch), static_cast<std::uint32_t>(w), RoundtableConfig{});
    const BatchList batches(kSteps, Batch{x, t});
    auto epoch = [&] { must(trainer.train_epoch(*trained, mse, batches, schedule), "train_epoch"); };

    // Our plain loop runs under the execution context the trainer enters.
    const ExecutionContext request = ExecutionContext::for_device(cpu);
    auto forward_backward = [&](bool sgd) {
      auto context = ExecutionContext::enter(request);
      for (std::size_t i = 0; i < kSteps; ++i) {
        const Tensor y = must(plain->forward(x), "forward");
        (void)must(mse.forward(y, t), "mse forward");
        (void)must(plain->backward(x, must(mse.backward(y, t), "mse backward")), "backward");
        must(sgd ? plain->apply_step(kLr) : plain->zero_accumulators(), "step");
      }
    };
    PyObject* n_steps = Py_BuildValue("(n)", static_cast<Py_ssize_t>(kSteps));
    auto peer = [&] { Py_DECREF(call(ns, "steps", n_steps)); };

    double ours = 1e30, fwd_bwd = 1e30, loop = 1e30, torch_time = 1e30;
    for (int round = 0; round < qn::bench::rounds(3); ++round) {
      ours = std::min(ours, best_seconds(epoch, 0.4));
      fwd_bwd = std::min(fwd_bwd, best_seconds([&] { forward_backward(false); }, 0.4));
      loop = std::min(loop, best_seconds([&] { forward_backward(true); }, 0.4));
      torch_time = std::min(torch_time, best_seconds(peer, 0.4));
    }
    Py_DECREF(n_steps);
    const double per = 1e3 / kSteps;
    const double own = ours - loop;
    std::printf(
        "trainer_step %s: MLP %zu -> %zu -> %zu, batch %zu, %zu gradient values, ms per step: train_epoch %.3f, "
        "plain fwd+bwd %.3f, plain loop with SGD %.3f, trainer's own %.3f, torch %.3f\n",
        size.label, w, w, w, kBatch, values, ours * per, fwd_bwd * per, loop * per, own * per,
        torch_time * per);
    std::printf("ratio trainer_step_%s %.3f\n", size.label, torch_time / ours);
    // The trainer's own time is a difference of two timings; when the plain
    // loop timed no faster than the whole epoch it is lost in their spread,
    // and the figure is not measured (nan) rather than a division by ~0.
    if (own > 0.0) {
      std::printf("ratio trainer_overhead_%s %.3f\n", size.label, fwd_bwd / own);
    } else {
      std::printf("trainer_overhead %s not measured: the plain loop with SGD timed no faster than train_epoch\n",
                  size.label);
      std::printf("ratio trainer_overhead_%s nan\n", size.label);
    }
  }
  Py_DECREF(ns);
  Py_Finalize();
  return 0;
}
