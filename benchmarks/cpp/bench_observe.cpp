// Cost of the op-event code when no observer is installed: an 8 x 8 add
// (the smallest real operation) against the event calls it makes, timed
// alone. With no observer the emitters are one atomic load each, so the
// difference between the operation and the same operation without its event
// code is the time of those calls. Prints ns per call and
// `ratio observe_event_share <event time / op time>`. It then times named
// emitters of the network and core events against an empty call through the
// same harness and prints `ratio observe_emitter_vs_empty <empty / emitters>`
// (1.0: the unobserved emitters cost as much as an empty call). Not a test.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "timing.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"
#include "tensor/random.h"
#include "nn/events/nn_events.h"
#include "telemetry/core_events.h"

using qn::bench::ns_per_call;

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using namespace qn::tensor;
  const Tensor a = randn(8, 8, 0.0f, 1.0f, 1).value();
  const Tensor b = randn(8, 8, 0.0f, 1.0f, 2).value();
  const int calls = 200000;
  volatile float sink = 0.0f;
  const double op = ns_per_call([&] { sink = sink + add(a, b)->data()[0]; }, calls);
  const std::optional<std::string> no_fallback;
  const OpMetaFacts facts{"cpu", "auto", "scalar", "elementwise", 8, 8, 8, 8, &a.layout()};
  const double events = ns_per_call(
      [&] {
        emit_op_event("add", {8, 8, 8, 8}, {8, 8});
        emit_elementwise_binary_cpu_metadata("add", facts, b, no_fallback);
      },
      calls);
  std::printf("add 8x8 with event code: %.1f ns; the event calls alone: %.2f ns (no observer installed)\n", op,
              events);
  std::printf("ratio observe_event_share %.4f\n", events / op);

  // Unobserved named emitters against an empty call of the harness.
  const float logits[] = {0.0f, 1.0f};
  volatile int empty_sink = 0;
  const double empty = ns_per_call([&] { empty_sink = empty_sink + 1; }, calls * 5);
  const double emitters = ns_per_call(
      [&] {
        empty_sink = empty_sink + 1;
        qn::nn::emit_tensor_util_route_metadata("tensor_util_route", 2, 1, "cpu_threshold", 10, 1024);
        qn::telemetry::emit_psychoid_softmax_metadata("psychoid_softmax", logits, 2, 1.0f, 1.0f, 0.5f, 0.5f);
        qn::telemetry::emit_psychoid_semantic_reducer_metadata("psychoid_semantic_reducer", 1.0f, 0.0f, 0.0f, 0.0f,
                                                               0.0f, 0.0f);
      },
      calls * 5);
  std::printf("empty call: %.2f ns; empty call + three unobserved emitters: %.2f ns\n", empty, emitters);
  std::printf("ratio observe_emitter_vs_empty %.4f\n", empty / emitters);
  return 0;
}
