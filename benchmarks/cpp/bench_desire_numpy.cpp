// One desire pipeline step (Lagrangian step and automation, in the integration
// phase, which normalises the desire and automation biases over the whole
// vocabulary) over 32768 tokens with top_k 64, beside numpy's argsort and
// softmax of the same logits in one process.
// Prints times and `ratio desire_step_32768 <numpy time / ours>`. Not a test.
//
// usage: bench_desire_numpy   (PYTHONPATH must let it import numpy)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "embedded_numpy.h"
#include "nn/language/pipeline.h"

namespace {

using namespace qn::nn;

// The vocabulary is a multiple of the concept count, so t % kConcepts gives each concept exactly
// 4096 tokens.
constexpr std::size_t kVocab = 32768;
constexpr std::size_t kConcepts = 8;

// Builds a synthetic pipeline with very sparse inputs: each kernel row holds only its diagonal
// entry and each token couples to a single concept. Setup failures that are checked abort, since
// there would be nothing to time.
DesirePipeline make_pipeline() {
  std::vector<std::vector<SparseKernel::Entry>> identity(kVocab);
  std::vector<std::vector<SemanticBridge::Coupling>> couplings(kVocab);
  for (std::size_t t = 0; t < kVocab; ++t) {
    identity[t] = {{t, 1.0f}};
    couplings[t] = {{t % kConcepts, -0.5f}};
  }
  auto geometry = SymbolGeometry::create(*SparseKernel::from_rows(identity, 1e-6f), *SparseKernel::from_rows(identity, 1e-6f));
  auto bridge = SemanticBridge::create(std::move(couplings), std::vector<float>(kVocab, 1.0f / kVocab),
                                       std::vector<float>(kConcepts, 1.0f / kConcepts),
                                       *SparseKernel::from_rows(std::vector<std::vector<SparseKernel::Entry>>(kConcepts), 1e-6f),
                                       1e-6f);
  auto fields = DesireLagrangian::bind_fields(std::move(*geometry), *RepressionField::create(std::vector<float>(kVocab, 0.1f)),
                                              std::move(*bridge), TemperatureController::create(3.5f, 0.05f, 0.5f, 2.0f));
  if (!fields) std::abort();
  // Must stay equal to the 64 in the Python peer, or the two sides would select different numbers
  // of tokens.
  fields->top_k = 64;
  fields->alpha = WeightSchedule::linear(0.0f, 0.2f, 1);
  fields->beta = WeightSchedule::linear(0.0f, 0.1f, 1);
  fields->gamma = WeightSchedule::constant(0.05f);
  fields->lambda = WeightSchedule::constant(0.02f);
  // The horizons are kept short so that the three warm-up steps in main are enough to reach the
  // integration phase.
  fields->observation_horizon = 1;
  fields->integration_horizon = 2;
  return DesirePipeline(DesireLagrangian::create(std::move(*fields), 8, 0, 0.0f));
}

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  PyObject* numpy = qn::bench::start_numpy();
  if (!numpy) return 1;
  std::vector<float> logits(kVocab);
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  for (float& l : logits) l = normal(gen);

  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals, "np", numpy);
  // Sorts the whole vocabulary in descending order, then normalises only the 64 kept logits.
  // Subtracting their maximum first keeps every exponent at or below zero, so exp cannot overflow.
  const char* code =
      "def peer(x):\n"
      "    idx = np.argsort(-x)[:64]\n"
      "    l = x[idx]\n"
      "    e = np.exp(l - l.max())\n"
      "    return idx, e / e.sum()\n";
  PyObject* ran = PyRun_String(code, Py_file_input, globals, globals);
  if (!ran) {
    PyErr_Print();
    return 1;
  }
  Py_DECREF(ran);
  // A borrowed reference: globals must live until the last timed call, and peer itself is not
  // released.
  PyObject* peer = PyDict_GetItemString(globals, "peer");
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(kVocab));
  // PyList_SET_ITEM takes over the new float's reference, so nothing is released here.
  for (std::size_t i = 0; i < kVocab; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), PyFloat_FromDouble(logits[i]));
  // The conversion to a float32 array happens once, before timing, so the peer's time covers only
  // the sort and softmax.
  PyObject* x = PyObject_CallMethod(numpy, "asarray", "Os", list, "float32");
  if (!x) {
    PyErr_Print();
    return 1;
  }

  DesirePipeline pipeline = make_pipeline();
  const ConceptHint hint{ConceptHint::Distribution{}};
  std::uint64_t previous = 0;
  // Past the observation and injection steps: every timed step integrates.
  for (int i = 0; i < 3; ++i) {
    if (!pipeline.step_at_now(logits, previous, hint)) std::abort();
  }
  const double ours = qn::bench::best_seconds([&] {
    auto outcome = pipeline.step_at_now(logits, previous, hint);
    if (!outcome) std::abort();
    // Each step starts from the first token index of the one before, so the timed calls form a
    // running sequence rather than repeats of one identical call. front() needs at least one
    // selected index.
    previous = outcome->step.indices.front();
  });
  // Checked after timing, so a run that ended in another phase prints no ratio.
  if (pipeline.lagrangian().phase() != DesirePhase::Integration) std::abort();
  const double theirs = qn::bench::best_seconds([&] {
    PyObject* r = PyObject_CallOneArg(peer, x);
    if (!r) std::abort();
    Py_DECREF(r);
  });
  std::printf("desire step V=%zu top_k 64  quenlith %.1f us   numpy argsort+softmax %.1f us\n", kVocab, ours * 1e6,
              theirs * 1e6);
  // Above 1 means the pipeline step is faster: 600 us for numpy against 200 us gives 3.000.
  std::printf("ratio desire_step_32768 %.3f\n", theirs / ours);
  Py_DECREF(x);
  Py_DECREF(list);
  Py_DECREF(globals);
  Py_DECREF(numpy);
  Py_Finalize();
  return 0;
}
