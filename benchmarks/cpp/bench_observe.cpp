// Cost of the op-event code when no observer is installed: an 8 x 8 add
// (the smallest real operation) against the event calls it makes, timed
// alone. With no observer the emitters are one atomic load each, so the
// difference between the operation and the same operation without its event
// code is the time of those calls. Prints ns per call and
// `ratio observe_event_share <event time / op time>`. Not a test.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "timing.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"
#include "tensor/random.h"

using qn::bench::ns_per_call;

int main() {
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
  return 0;
}
