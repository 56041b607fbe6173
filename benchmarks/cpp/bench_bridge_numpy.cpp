// What the plugin bus's tensor-op bridge adds to an 8 x 8 add: the bare add
// (before the plugin registry exists), with the registry and no listener,
// with one native "*" listener, with an event recorder and with a JSON Lines
// writer (default options: TensorOp skipped, "TensorOpMeta" written, to a
// temporary file), beside numpy's `a + b` in one process. Prints
// ns per call and, for each case, `ratio bridge_<case>_vs_numpy <numpy time
// for a + b / time the case adds to the bare add>`. Not a test.
//
// usage: bench_bridge_numpy   (PYTHONPATH must let it import numpy)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "embedded_numpy.h"
#include "timing.h"
#include <unistd.h>

#include <string>

#include "plugin/jsonl_writer.h"
#include "plugin/recorder.h"
#include "plugin/registry.h"
#include "tensor/elementwise.h"
#include "tensor/random.h"

using qn::bench::ns_per_call;

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  PyObject* numpy = qn::bench::start_numpy();
  if (!numpy) return 1;
  using namespace qn::tensor;
  const Tensor a = randn(8, 8, 0.0f, 1.0f, 1).value();
  const Tensor b = randn(8, 8, 0.0f, 1.0f, 2).value();
  volatile float sink = 0.0f;
  auto ours = [&] {
    auto r = add(a, b);
    if (!r) std::abort();
    sink = sink + r->data()[0];
  };
  PyObject* ones = PyObject_GetAttrString(numpy, "ones");
  PyObject* shape = Py_BuildValue("(ii)", 8, 8);
  PyObject* kwargs = Py_BuildValue("{s:s}", "dtype", "float32");
  PyObject* args = PyTuple_Pack(1, shape);
  PyObject* x = PyObject_Call(ones, args, kwargs);
  PyObject* y = PyObject_Call(ones, args, kwargs);
  auto peer = [&] {
    PyObject* r = PyNumber_Add(x, y);
    Py_XDECREF(r);
  };
  const int calls = 20000;

  // Bare add first: the registry must not exist yet.
  double bare = 1e30, numpy_ns = 1e30;
  for (int round = 0; round < qn::bench::rounds(3); ++round) {
    bare = std::min(bare, ns_per_call(ours, calls));
    numpy_ns = std::min(numpy_ns, ns_per_call(peer, calls));
  }
  qn::plugin::PluginRegistry& registry = qn::plugin::PluginRegistry::global();
  double no_listener = 1e30, listener = 1e30, recorder = 1e30, jsonl = 1e30;
  char dir_template[] = "/tmp/qn-bench-jsonl-XXXXXX";
  if (!::mkdtemp(dir_template)) std::abort();
  const std::string jsonl_path = std::string(dir_template) + "/events.jsonl";
  std::atomic<unsigned long> seen{0};
  for (int round = 0; round < qn::bench::rounds(3); ++round) {
    no_listener = std::min(no_listener, ns_per_call(ours, calls));
    const auto id = registry.event_bus().subscribe(
        "*", qn::plugin::make_listener([&](const qn::plugin::PluginEvent&) { seen.fetch_add(1, std::memory_order_relaxed); }));
    listener = std::min(listener, ns_per_call(ours, calls));
    registry.event_bus().unsubscribe("*", id);
    {
      qn::plugin::PluginEventRecorder rec(registry.event_bus(), 2048);
      recorder = std::min(recorder, ns_per_call(ours, calls));
      if (rec.snapshot().events.empty()) std::abort();
    }
    {
      auto writer = qn::plugin::PluginEventJsonlWriter::open(registry.event_bus(), jsonl_path, false);
      if (!writer) std::abort();
      jsonl = std::min(jsonl, ns_per_call(ours, calls));
    }
    numpy_ns = std::min(numpy_ns, ns_per_call(peer, calls));
  }
  ::unlink(jsonl_path.c_str());
  ::rmdir(dir_template);
  if (seen.load() == 0) std::abort();
  std::printf("add 8x8: bare %.1f ns, registry without listener %.1f ns, one \"*\" listener %.1f ns, recorder %.1f ns, "
              "JSON Lines writer %.1f ns; numpy a + b %.1f ns\n",
              bare, no_listener, listener, recorder, jsonl, numpy_ns);
  // The added time is floored at 1 ns so that noise cannot give a negative ratio.
  auto ratio = [&](const char* name, double with) {
    std::printf("ratio bridge_%s_vs_numpy %.3f\n", name, numpy_ns / std::max(with - bare, 1.0));
  };
  ratio("no_listener", no_listener);
  ratio("listener", listener);
  ratio("recorder", recorder);
  ratio("jsonl", jsonl);
  for (PyObject* o : {y, x, args, kwargs, shape, ones, numpy}) Py_XDECREF(o);
  Py_Finalize();
  return 0;
}
