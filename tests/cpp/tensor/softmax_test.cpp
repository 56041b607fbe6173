/*
 * Checks the row softmax and hardmax operations against plain-loop references, exact bit patterns
 * and hand-worked numbers. Tests that concern the whole family loop over a table that puts the
 * operations behind one signature, so results, error labels and events are compared by the same
 * code. Tests of the hardmax engine call its kernel, its request function and its fusion step
 * directly, to reach modes and outcomes the public operations hide. GPU tests inject a failure
 * text and set QUENLITH_STRICT_GPU, then look at whether the call falls back to the CPU or returns
 * the error. Captured events are shared state, so a capture has to be opened before the operation
 * it observes.
 */
#include "tensor/softmax.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "op_capture.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/kernels/row_kernels.h"
#include "util/env.h"
#include "threadsafe_death_test.h"

namespace {

using namespace qn::tensor;
using namespace qn::tensor::optest;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Row softmax as a plain loop with the C library's expf.
std::vector<float> reference_softmax(const std::vector<float>& x, std::size_t rows,
                                     std::size_t cols) {
  std::vector<float> out(x.size());
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = x.data() + r * cols;
    // Reads the first column without a check, so cols must be at least 1 when there are rows.
    // Empty shapes are tested without this helper.
    float m = row[0];
    for (std::size_t j = 1; j < cols; ++j)
      if (row[j] > m) m = row[j];
    float s = 0.0f;
    // Subtracting the maximum makes the largest exponent 0, so its term is 1 and the sum cannot
    // overflow through big logits. For {1, 3} the terms are about 0.135 and 1, the sum is 1.135
    // and the probabilities come out near 0.119 and 0.881.
    for (std::size_t j = 0; j < cols; ++j) s += out[r * cols + j] = std::exp(row[j] - m);
    const float inv = 1.0f / s;
    for (std::size_t j = 0; j < cols; ++j) out[r * cols + j] *= inv;
  }
  return out;
}

// The strict comparison keeps the first of several equal maxima, so {1, 3, 3, 2} gives {0, 1, 0,
// 0}. Tests rely on this tie rule when they compare masks.
std::vector<float> reference_mask(const std::vector<float>& x, std::size_t rows,
                                  std::size_t cols) {
  std::vector<float> out(x.size(), 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t best = 0;
    for (std::size_t j = 1; j < cols; ++j)
      if (x[r * cols + j] > x[r * cols + best]) best = j;
    // With zero columns there is no entry to mark, and the write would land outside the empty
    // vector.
    if (cols) out[r * cols + best] = 1.0f;
  }
  return out;
}

// The tolerance scales with the wanted value, and the tiny constant leaves a little room when that
// value is 0. The ASSERT macros return from this helper only, so a calling test carries on after a
// mismatch.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float rel,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], rel * std::fabs(want[i]) + 1e-37f) << what << " at " << i;
}

// Compares bytes rather than values, so 0.0 and -0.0 count as different and a difference in the
// last bit fails. Use it only where results must be reproducible exactly.
void expect_bits_equal(const std::vector<float>& a, const std::vector<float>& b,
                       const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << what;
}

void expect_non_finite(const TensorError& e, const char* label, float value) {
  ASSERT_EQ(e.kind(), TensorError::Kind::NonFiniteValue) << e.message();
  EXPECT_STREQ(e.label(), label);
  // NaN compares unequal to itself, so it needs its own check; infinities can be compared
  // directly, sign included.
  if (std::isnan(value))
    EXPECT_TRUE(std::isnan(e.f0())) << e.message();
  else
    EXPECT_EQ(e.f0(), value) << e.message();
}

void expect_backend_failure(const TensorError& e, const char* backend, const std::string& text) {
  ASSERT_EQ(e.kind(), TensorError::Kind::BackendFailure) << e.message();
  EXPECT_STREQ(e.label(), backend);
  // The whole message has to match, so rewording an error in the library means updating the
  // expected texts here.
  EXPECT_EQ(e.text(), text);
}

// The four operations behind one signature: the probability output (the
// mask for row_hardmax) and the mask when the operation has one.
struct RowOp {
  // Doubles as the expected operation name in events and as the stem of the input error label, for
  // example row_softmax_input.
  const char* name;
  // The second member is empty only for row_softmax. A backend error is passed through unchanged,
  // so tests can inspect its kind, label and text.
  std::function<Result<std::pair<Tensor, std::optional<Tensor>>>(const Tensor&, TensorBackend)> run;
};

std::vector<RowOp> row_ops() {
  using Out = std::pair<Tensor, std::optional<Tensor>>;
  return {
      {"row_softmax",
       [](const Tensor& t, TensorBackend b) -> Result<Out> {
         auto r = row_softmax_with_backend(t, b);
         // Each operation has its own result type, so the error is taken out and wrapped again for
         // the common one.
         if (!r) return fail(r.error());
         return Out{*r, std::nullopt};
       }},
      {"row_hardmax",
       [](const Tensor& t, TensorBackend b) -> Result<Out> {
         auto r = row_hardmax_with_backend(t, b);
         if (!r) return fail(r.error());
         // The mask goes into both slots, which is why callers ask is_mask_only before comparing
         // the first one with probabilities.
         return Out{*r, *r};
       }},
      {"row_softmax_hardmax",
       [](const Tensor& t, TensorBackend b) -> Result<Out> {
         auto r = row_softmax_hardmax_with_backend(t, b);
         if (!r) return fail(r.error());
         return Out{r->first, r->second};
       }},
      {"row_softmax_hardmax_vellix",
       [](const Tensor& t, TensorBackend b) -> Result<Out> {
         auto r = row_softmax_hardmax_vellix_with_backend(t, b);
         if (!r) return fail(r.error());
         // The blended matrix and the consensus figures are dropped here; tests that need them
         // call the vellix operation directly.
         return Out{r->softmax, r->hardmax};
       }},
  };
}

// Compares the characters because the name is a C string, where == would compare pointers.
bool is_mask_only(const RowOp& op) { return std::strcmp(op.name, "row_hardmax") == 0; }

// ---------------------------------------------------------------------------

TEST(FastExp, MatchesTheLibraryExpAcrossTheRangeTheKernelsUse) {
  double worst = 0.0;
  // The kernels pass row[j] - max, which is never above 0 for finite input, so the sweep ends
  // there. The step of 0.00731 gives roughly 11900 points, and exp(-87), about 1.6e-38, is still a
  // normal float.
  for (float x = -87.0f; x <= 0.0f; x += 0.00731f) {
    const double want = std::exp(static_cast<double>(x));
    // The error is relative and measured in double, so rounding of the reference does not hide an
    // error of the float routine.
    worst = std::max(worst, std::fabs(detail::exp_f32(x) - want) / want);
  }
  EXPECT_LT(worst, 2.5e-7);
  // The sweep need not land on 0 exactly, yet the maximum of each row has difference 0 and must
  // contribute exactly 1.
  EXPECT_EQ(detail::exp_f32(0.0f), 1.0f);
  EXPECT_EQ(detail::exp_f32(-0.0f), 1.0f);
  // A difference can overflow to minus infinity, as -3e38 - 3e38 does, and such an entry has to
  // get probability 0 instead of NaN.
  EXPECT_EQ(detail::exp_f32(-kInf), 0.0f);
  EXPECT_EQ(detail::exp_f32(-150.0f), 0.0f);
  EXPECT_EQ(detail::exp_f32(100.0f), kInf);
}

TEST(RowSoftmax, MatchesTheReferenceOnEveryBlockAndTailShape) {
  struct Case {
    std::size_t rows, cols;
    float range;
  };
  // The shapes fall below, on and just past multiples of 16 in both directions: 17 rows are one
  // block of 16 plus one row, and 33 columns are two groups of 16 plus one.
  const Case cases[] = {{1, 1, 4}, {1, 7, 4},   {3, 16, 8},  {8, 17, 8},   {9, 33, 30},
                        {17, 5, 2}, {4, 1024, 20}, {2, 3, 1e4}, {16, 300, 80}};
  for (const auto& c : cases) {
    const auto x = pattern(c.rows * c.cols, c.range);
    auto out = row_softmax_with_backend(make(c.rows, c.cols, x), TensorBackend::Cpu);
    ASSERT_TRUE(out) << out.error().message();
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols);
    // The reference uses the library's exp and the kernel its own, so only closeness can be asked
    // for here.
    expect_close(values(*out), reference_softmax(x, c.rows, c.cols), 4e-6f, what);
    // The fused kernel gives the same probabilities as plain row softmax.
    auto pass = hardmax_cpu(x, c.rows, c.cols, false);
    // The last argument of hardmax_cpu was false, so the pass also produced probabilities and the
    // optional may be dereferenced.
    expect_bits_equal(std::vector<float>(pass.softmax->span().begin(), pass.softmax->span().end()),
                      values(*out), what);
    expect_bits_equal(std::vector<float>(pass.mask.span().begin(), pass.mask.span().end()),
                      reference_mask(x, c.rows, c.cols), what);
  }
}

// With the kernels' own exp the probabilities are exactly those of the
// formula: sums in index order, one reciprocal per row. Shapes cover the
// 16-row blocks, their remainders and the column tails.
TEST(RowSoftmax, EqualsTheSequentialFormulaBitForBit) {
  const std::pair<std::size_t, std::size_t> shapes[] = {{16, 16}, {16, 17}, {17, 300}, {33, 1024}, {5, 31}};
  for (auto [rows, cols] : shapes) {
    const auto x = pattern(rows * cols, 40.0f);
    std::vector<float> want(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
      const float* row = x.data() + r * cols;
      float m = row[0];
      for (std::size_t j = 1; j < cols; ++j) m = row[j] > m ? row[j] : m;
      float s = 0.0f;
      // Float addition is not associative, so a kernel that summed in lanes or in another order
      // would still be close but would fail this test.
      for (std::size_t j = 0; j < cols; ++j) s += want[r * cols + j] = detail::exp_f32(row[j] - m);
      // Multiplying by a rounded reciprocal can differ in the last bit from dividing by the sum,
      // so the kernel must keep this form too.
      const float inv = 1.0f / s;
      for (std::size_t j = 0; j < cols; ++j) want[r * cols + j] *= inv;
    }
    auto out = row_softmax_with_backend(make(rows, cols, x), TensorBackend::Cpu);
    ASSERT_TRUE(out) << out.error().message();
    expect_bits_equal(values(*out), want, std::to_string(rows) + "x" + std::to_string(cols));
  }
}

TEST(RowSoftmax, EdgeRowsGiveTheStatedProbabilitiesAndMasks) {
  struct Case {
    const char* name;
    std::vector<float> row;
    // Left empty when the values have no short exact form; the test then checks only that the tied
    // entries are equal.
    std::vector<float> probs;
    std::vector<float> mask;
  };
  // In the huge logits row the differences are 0, -1e30 and -2e30, so the last two terms vanish
  // and the result is {1, 0, 0}. In the overflow row the first difference becomes minus infinity,
  // which also gives 0. The signed zeros compare equal, so the first one takes the mask and both
  // get 0.5.
  const Case cases[] = {
      {"tied maxima", {1, 3, 3, 2}, {}, {0, 1, 0, 0}},
      {"constant row", {5, 5, 5, 5}, {0.25f, 0.25f, 0.25f, 0.25f}, {1, 0, 0, 0}},
      {"single column", {-7}, {1}, {1}},
      {"huge logits", {1e30f, 0, -1e30f}, {1, 0, 0}, {1, 0, 0}},
      {"very negative equal logits", {-1e30f, -1e30f}, {0.5f, 0.5f}, {1, 0}},
      {"difference overflows", {-3e38f, 3e38f}, {0, 1}, {0, 1}},
      {"signed zeros tie", {-0.0f, 0.0f}, {0.5f, 0.5f}, {1, 0}},
  };
  for (const auto& c : cases) {
    const Tensor t = make(1, c.row.size(), c.row);
    auto soft = row_softmax_with_backend(t, TensorBackend::Cpu);
    auto both = row_softmax_hardmax_with_backend(t, TensorBackend::Cpu);
    auto mask = row_hardmax_with_backend(t, TensorBackend::Cpu);
    ASSERT_TRUE(soft && both && mask) << c.name;
    EXPECT_EQ(values(*mask), c.mask) << c.name;
    EXPECT_EQ(values(both->second), c.mask) << c.name;
    // Compared exactly, since the fused operation must not drift from plain softmax even by
    // rounding.
    EXPECT_EQ(values(both->first), values(*soft)) << c.name;
    if (!c.probs.empty()) {
      expect_close(values(*soft), c.probs, 1e-6f, c.name);
    } else {
      const auto p = values(*soft);
      // Indices 1 and 2 are the tied positions of the tied maxima row, the only one without listed
      // probabilities. Another such case would need its ties in the same places.
      EXPECT_EQ(p[1], p[2]) << c.name << ": tied entries share their probability";
    }
  }
}

TEST(RowSoftmax, CpuKernelReadsStorageOrderWhateverTheLayout) {
  // Read as column-major, the logical rows would be {1, 3, 0} and {2, 0, 9}. The kernel instead
  // takes the storage as {1, 2, 3} and {0, 0, 9}, and the expected values are built that way.
  const std::vector<float> raw = {1, 2, 3, 0, 0, 9};
  auto t = Tensor::from_aligned(2, 3, AlignedVec::from_span(raw), Layout::col_major());
  ASSERT_TRUE(t);
  OpCapture cap;
  auto out = row_softmax_with_backend(*t, TensorBackend::Cpu);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->layout().is_row_major());
  expect_close(values(*out), reference_softmax(raw, 2, 3), 1e-6f, "storage order");
  // The event reports the layout of the input, although the output is row-major.
  EXPECT_EQ(str_of(cap.single_meta(), "layout"), "col_major");
}

TEST(RowFamily, NonFiniteInputFailsWithTheOperationsInputLabel) {
  const std::vector<float> bad_values = {kNaN, kInf, -kInf};
  struct Shape {
    // A flat index into the storage: 4 is row 1, column 1 of the 2x3 shape, 250 is row 1, column
    // 50 of the 3x200 one, and 8 * 64 + 10 is row 8, column 10 of the last.
    std::size_t rows, cols, bad_at;
  };
  // A short row (scalar tail of the kernels) and wide rows (their vector part).
  const Shape shapes[] = {{2, 3, 4}, {3, 200, 250}, {9, 64, 8 * 64 + 10}};
  for (const auto& op : row_ops()) {
    for (const auto& shape : shapes) {
      for (float bad : bad_values) {
        std::vector<float> x = pattern(shape.rows * shape.cols, 3.0f);
        x[shape.bad_at] = bad;
        // A second bad value after the first one. When the first is an infinity, the error must
        // carry that infinity and not this NaN, which shows that the earliest offender in storage
        // order is reported.
        x.back() = kNaN;
        OpCapture cap;
        auto out = op.run(make(shape.rows, shape.cols, x), TensorBackend::Cpu);
        ASSERT_FALSE(out) << op.name << " " << shape.cols;
        expect_non_finite(out.error(), (std::string(op.name) + "_input").c_str(), bad);
        // A rejected input must leave no trace in the events, so validation has to come before
        // they are emitted.
        EXPECT_TRUE(cap.ops().empty() && cap.metas().empty()) << op.name;
      }
    }
  }
}

TEST(RowFamily, EventsNameTheOperationAndItsCpuRoad) {
  struct Case {
    TensorBackend request;
    const char* requested;
  };
  const Case cases[] = {{TensorBackend::Cpu, "cpu"}, {TensorBackend::Auto, "auto"}};
  for (const auto& op : row_ops()) {
    for (const auto& c : cases) {
      OpCapture cap;
      auto out = op.run(make(2, 3, {1, 2, 3, 4, 5, 6}), c.request);
      ASSERT_TRUE(out) << op.name;
      const auto ops = cap.ops();
      ASSERT_EQ(ops.size(), 1u);
      EXPECT_EQ(ops[0].op, op.name);
      EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{2, 3}));
      EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{2, 3}));
      const auto metas = cap.metas();
      ASSERT_EQ(metas.size(), 1u);
      EXPECT_EQ(metas[0].op, op.name);
      const MetaValue& d = metas[0].data;
      // The keys must match in number and order, so adding a metadata field to an operation breaks
      // this test on purpose.
      EXPECT_EQ(d.keys(), (std::vector<std::string>{"backend", "cols", "fallback", "layout",
                                                    "requested_backend", "rows"}));
      EXPECT_EQ(str_of(d, "backend"), "cpu");
      EXPECT_EQ(str_of(d, "requested_backend"), c.requested);
      EXPECT_EQ(str_of(d, "layout"), "row_major");
      EXPECT_EQ(d.find("rows")->as_uint(), 2u);
      EXPECT_EQ(d.find("cols")->as_uint(), 3u);
      // The key is present even without a fallback, with a null value, so readers of the event can
      // look it up unconditionally.
      EXPECT_TRUE(d.find("fallback")->is_null()) << op.name;
    }
  }
}

TEST(RowFamily, EmptyTensorsGiveEmptyResults) {
  for (const auto& op : row_ops()) {
    // One shape has no rows and the other no columns. Both hold zero values, but the result has to
    // keep the exact shape and not collapse to 0x0.
    for (auto shape : {std::pair<std::size_t, std::size_t>{0, 4}, {3, 0}}) {
      auto out = op.run(make(shape.first, shape.second, {}), TensorBackend::Cpu);
      ASSERT_TRUE(out) << op.name;
      EXPECT_EQ(out->first.rows(), shape.first);
      EXPECT_EQ(out->first.cols(), shape.second);
      EXPECT_TRUE(out->first.data().empty());
    }
  }
  // The common signature discards the consensus, so the operation is called directly to see it.
  auto v = row_softmax_hardmax_vellix_with_backend(make(0, 3, {}), TensorBackend::Cpu);
  ASSERT_TRUE(v);
  const VellixConsensus& c = v->consensus;
  // The constants are filled in even when there is nothing to average, while the means further
  // down are 0 and not the NaN of a division by zero rows.
  EXPECT_EQ(c.phi, 1.618033988749895);
  EXPECT_EQ(c.phi_conjugate, 0.6180339887498948);
  EXPECT_EQ(c.phi_bias, 0.3819660112501051);
  EXPECT_EQ(c.ramanujan_ratio, 1.0);
  EXPECT_EQ(c.ramanujan_delta, 0.0);
  EXPECT_EQ(c.average_enrichment, 0.0);
  EXPECT_EQ(c.mean_entropy, 0.0);
  EXPECT_EQ(c.mean_hardmass, 0.0);
  EXPECT_EQ(c.vellix_coherence, 0.0);
  EXPECT_TRUE(v->vellix.data().empty());
}

// ---- the hardmax engine ---------------------------------------------------

TEST(HardmaxEngine, ModesWorkAndParallelThresholds) {
  struct Case {
    std::size_t rows, cols;
    bool hardmax_only;
    const char* mode;
  };
  // The shapes straddle two limits. 31x1024 has 31744 values but one row too few, 32x512 has 16384
  // values and runs in parallel, and 32x511 with 16352 values does not. The 64x1 case has enough
  // rows but only 64 values.
  const Case cases[] = {
      {31, 1024, true, "hardmax"},
      {32, 512, true, "hardmax|par"},
      {32, 511, false, "softmax|hardmax"},
      {32, 512, false, "softmax|hardmax|par"},
      {64, 1, true, "hardmax"},
  };
  // The parallel modes are chosen only when the pool has at least two threads, so the expected
  // strings would not hold with one.
  if (pool_thread_count() < 2) GTEST_SKIP() << "the pool has a single thread";
  for (const auto& c : cases) {
    const auto x = pattern(c.rows * c.cols, 6.0f);
    HardmaxRequest request{Layout::row_major(), x, c.rows, c.cols, c.hardmax_only,
                           TensorBackend::Cpu};
    auto out = run_hardmax(request);
    ASSERT_TRUE(out);
    EXPECT_STREQ(out->mode, c.mode);
    EXPECT_STREQ(out->backend, "cpu");
    EXPECT_EQ(out->fallback_reason, nullptr);
    // Work counts comparisons: finding the maximum of 512 values takes 511, so 32x512 gives 16352,
    // and a single column gives 0.
    EXPECT_EQ(out->work, c.rows * (c.cols - 1));
    EXPECT_EQ(out->softmax.has_value(), !c.hardmax_only);
    EXPECT_EQ(std::vector<float>(out->mask.span().begin(), out->mask.span().end()),
              reference_mask(x, c.rows, c.cols));
  }
}

// The thread limit of QUENLITH_NUM_THREADS holds for the row-parallel choice
// even when the hardmax engine is the first user of the pool in the process.
class HardmaxFreshProcess : public qn::test_support::ThreadsafeDeathTest {};

// Child side: exits 0 when a 32 x 512 CPU pass under the given thread limit
// runs in the expected mode; with `one_cpu` the child first confines itself
// to one CPU of its set (a container pinned to one core).
[[noreturn]] void mode_in_fresh_process(const char* threads, bool hardmax_only, const char* mode, bool one_cpu) {
  if (one_cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Exit code 2 marks a failed setup and 1 a wrong mode, so the two can be told apart when the
    // child does not return 0.
    if (sched_getaffinity(0, sizeof set, &set) != 0) std::exit(2);
    // The search ends because the set just read holds at least the CPU the process runs on.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::exit(2);
  }
  // Must come before run_hardmax, which is the first use of the pool in this process and the
  // moment the test is about.
  qn::util::env_set("QUENLITH_NUM_THREADS", threads);
  const auto x = pattern(32 * 512, 6.0f);
  HardmaxRequest request{Layout::row_major(), x, 32, 512, hardmax_only, TensorBackend::Cpu};
  auto out = run_hardmax(request);
  std::exit(out && std::strcmp(out->mode, mode) == 0 ? 0 : 1);
}

// The pool's thread count decides the mode, also when it exceeds the CPUs
// the process may use.
TEST_F(HardmaxFreshProcess, ThreadLimitDecidesTheRowParallelModeOnFirstUse) {
  struct Case {
    const char* threads;
    bool hardmax_only;
    const char* mode;
    bool one_cpu;
  };
  // The two "2" rows differ only in the CPU confinement and expect the same mode, so a choice
  // based on the CPUs available would fail the second one.
  const Case cases[] = {
      {"1", true, "hardmax", false},
      {"1", false, "softmax|hardmax", false},
      {"2", true, "hardmax|par", false},
      {"2", true, "hardmax|par", true},
      {"16", false, "softmax|hardmax|par", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " " + c.mode + (c.one_cpu ? " on one CPU" : ""));
    // The call runs in a child process, so the changed variable and the CPU confinement do not
    // leak into the tests that follow.
    EXPECT_EXIT(mode_in_fresh_process(c.threads, c.hardmax_only, c.mode, c.one_cpu),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST(HardmaxEngine, RowParallelModesEqualTheSequentialOnes) {
  // 200x300 is 60000 values, past both the row and the size limit, so the first group of calls
  // runs in parallel when threads allow.
  const std::size_t rows = 200, cols = 300;
  const auto x = pattern(rows * cols, 12.0f);
  const Tensor t = make(rows, cols, x);
  auto parallel = row_softmax_hardmax_vellix_with_backend(t, TensorBackend::Cpu);
  auto parallel_mask = row_hardmax_with_backend(t, TensorBackend::Cpu);
  auto parallel_pass = hardmax_cpu(x, rows, cols, false);
  ASSERT_TRUE(parallel && parallel_mask);
  // Declared outside the block so that the sequential results outlive the thread limit and can be
  // compared after it is lifted.
  std::optional<VellixSoftmaxHardmax> sequential;
  std::optional<Tensor> sequential_mask;
  {
    // Holds parallelism at one thread until the end of the block. The parallel results have to be
    // taken before it and everything sequential inside it.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    auto pass = hardmax_cpu(x, rows, cols, false);
    EXPECT_FALSE(pass.parallel);
    auto v = row_softmax_hardmax_vellix_with_backend(t, TensorBackend::Cpu);
    auto m = row_hardmax_with_backend(t, TensorBackend::Cpu);
    ASSERT_TRUE(v && m);
    sequential = *v;
    sequential_mask = *m;
  }
  // Read after the block, when the limit is back to what it was for the parallel pass. On a
  // machine with one thread both sides are false and the comparison still holds.
  EXPECT_EQ(parallel_pass.parallel,
            tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) >= 2);
  expect_bits_equal(values(parallel->softmax), values(sequential->softmax), "softmax");
  expect_bits_equal(values(parallel->hardmax), values(sequential->hardmax), "mask");
  expect_bits_equal(values(parallel->vellix), values(sequential->vellix), "vellix");
  expect_bits_equal(values(*parallel_mask), values(*sequential_mask), "mask only");
  // Exact equality: the figures must not depend on how rows are split over threads.
  EXPECT_EQ(parallel->consensus.mean_entropy, sequential->consensus.mean_entropy);
  EXPECT_EQ(parallel->consensus.vellix_coherence, sequential->consensus.vellix_coherence);
  if (parallel_pass.parallel) {
    // Only the mode weight of the enrichment differs: 0.18 against 0.1.
    const double h = static_cast<double>(cols - 1) / cols;
    EXPECT_NEAR(parallel->consensus.average_enrichment / sequential->consensus.average_enrichment,
                (0.18 * h + 1.0) / (0.1 * h + 1.0), 1e-12);
  }
}

TEST(HardmaxEngine, FusedRowKernelLeavesARowWithoutAFiniteSumAtZero) {
  struct Case {
    const char* name;
    std::vector<float> row;
    std::vector<float> prob;  // empty: positive probabilities summing to 1
    std::vector<float> mask;
  };
  // A row wide enough for the vector scan: a NaN at nan_at, the largest
  // value 100 at max_at; the mask has its 1 at mask_at.
  auto wide = [](std::size_t nan_at, std::size_t max_at) {
    std::vector<float> row = pattern(160, 5.0f);
    row[nan_at] = kNaN;
    row[max_at] = 100.0f;
    return row;
  };
  auto one_hot = [](std::size_t at) {
    std::vector<float> m(160, 0.0f);
    m[at] = 1.0f;
    return m;
  };
  // Comparisons with NaN are false, so {1, NaN, 2} steps over it and picks index 2, while a NaN in
  // first place is never beaten and keeps the mask. Positions 1 and 65 are 64 apart and share a
  // lane for vector widths of 4, 8, 16 or 32, so a scan that let the NaN stick in its lane would
  // miss the 100.
  const Case cases[] = {
      {"finite row", {1, 2, 2}, {}, {0, 1, 0}},
      {"NaN in the row", {1, kNaN, 2}, {0, 0, 0}, {0, 0, 1}},
      {"NaN in a wide row, maximum in the same lane", wide(1, 65), std::vector<float>(160, 0.0f),
       one_hot(65)},
      {"NaN first in a wide row", wide(0, 65), std::vector<float>(160, 0.0f), one_hot(0)},
      {"single value", {4}, {1}, {1}},
  };
  for (const auto& c : cases) {
    // Filled with -1, a value no valid result contains, so an entry the kernel leaves unwritten is
    // noticed.
    std::vector<float> prob(c.row.size(), -1.0f), mask(c.row.size(), -1.0f);
    // The return value is the number of comparisons, one less than the row length.
    EXPECT_EQ(softmax_hardmax_row(c.row, prob, mask), c.row.size() - 1) << c.name;
    EXPECT_EQ(mask, c.mask) << c.name;
    // The mask-only pass finds the same maximum.
    auto pass = hardmax_cpu(c.row, 1, c.row.size(), true);
    EXPECT_EQ(std::vector<float>(pass.mask.span().begin(), pass.mask.span().end()), c.mask)
        << c.name;
    if (!c.prob.empty()) {
      EXPECT_EQ(prob, c.prob) << c.name;
    } else {
      // For {1, 2, 2} the probabilities are about 0.155, 0.422 and 0.422; the sum and a positive
      // first entry are enough to rule out a zeroed row.
      float total = 0;
      for (float p : prob) total += p;
      EXPECT_NEAR(total, 1.0f, 1e-6f) << c.name;
      EXPECT_GT(prob[0], 0.0f) << c.name;
    }
  }
}

TEST(HardmaxEngine, FusionWithoutProbabilitiesFails) {
  HardmaxOutcome outcome;
  outcome.mask = AlignedVec::zeroed(4);
  // Passed without a move because the same outcome is used again for the vellix fusion, which may
  // then consume it.
  auto pair = fuse_softmax_hardmax(2, 2, outcome);
  ASSERT_FALSE(pair);
  expect_backend_failure(pair.error(), "hardmax", "fusion result missing softmax payload");
  auto vellix = fuse_softmax_hardmax_vellix(2, 2, std::move(outcome));
  ASSERT_FALSE(vellix);
  expect_backend_failure(vellix.error(), "hardmax", "fusion result missing softmax payload");
}

// ---- vellix consensus -----------------------------------------------------

TEST(VellixConsensus, HandComputedRowsAndTheFusionWeights) {
  const double phi = 1.618033988749895, leech = 0.007089708718234263;
  struct Case {
    const char* name;
    std::vector<float> row;
    double entropy;  // of the row's probabilities
    double h_ratio;  // CPU work / values
  };
  // The work share is (cols - 1) / cols for one row: 0 for a single column and 1/2 for two. Two
  // equal logits have probabilities of 0.5 each and so an entropy of ln 2.
  const Case cases[] = {
      {"single column", {3.0f}, 0.0, 0.0},
      {"two equal logits", {0.0f, 0.0f}, std::log(2.0), 0.5},
  };
  for (const auto& c : cases) {
    const std::size_t cols = c.row.size();
    auto out = row_softmax_hardmax_vellix_with_backend(make(1, cols, c.row), TensorBackend::Cpu);
    ASSERT_TRUE(out) << c.name;
    // For two equal logits g is about 2.3112 and h about 0.016386. The row coherence is (0.4094 +
    // 0.5 + 0.0161) / 3, near 0.3085.
    const double g = 1.0 * phi + c.entropy;
    const double h = g * leech;
    const double r_h = 1.0 / cols;
    const double r_e = c.entropy / (c.entropy + 1.0);
    const double row_coherence = ((r_e + r_h) + h / (h + 1.0)) / 3.0;
    const VellixConsensus& k = out->consensus;
    EXPECT_NEAR(k.mean_entropy, c.entropy, 1e-7) << c.name;
    EXPECT_DOUBLE_EQ(k.mean_hardmass, 1.0) << c.name;
    // With the work share of 0.5 the factor is 1.05, giving about 0.017205; the coherence below
    // becomes (0.3085 + 0.5) / 2, about 0.4043.
    EXPECT_NEAR(k.average_enrichment, h * (0.1 * c.h_ratio + 1.0), 1e-9) << c.name;
    EXPECT_NEAR(k.vellix_coherence, (row_coherence + c.h_ratio) * 0.5, 1e-9) << c.name;
    // vellix = (mask * 0.381966 + p * 0.618034) * (H + 1)
    const auto p = values(out->softmax);
    const auto q = values(out->hardmax);
    const auto v = values(out->vellix);
    // The blend is scaled by h + 1. With two equal logits the marked entry is (0.381966 +
    // 0.309017) * 1.016386, about 0.7023, and the other about 0.3141.
    const float s = static_cast<float>(h + 1.0);
    for (std::size_t j = 0; j < cols; ++j)
      EXPECT_FLOAT_EQ(v[j], (q[j] * 0.381966f + p[j] * 0.618034f) * s) << c.name;
  }
}

TEST(VellixConsensus, TheModeOfTheOutcomeChoosesTheEnrichmentWeight) {
  const std::size_t rows = 3, cols = 5;
  const auto x = pattern(rows * cols, 2.0f);
  struct Case {
    const char* mode;
    std::uint64_t work;
    double weight;
  };
  // CPU work is 12 comparisons for 15 values, a share of 0.8, so the factors are 1.08 and 1.144.
  // The GPU mode counts all 15 values, a share of 1, and gets 1.25.
  const Case cases[] = {{"softmax|hardmax", rows * (cols - 1), 0.1},
                        {"softmax|hardmax|par", rows * (cols - 1), 0.18},
                        {"wgpu::softmax_hardmax", rows * cols, 0.25}};
  for (const auto& c : cases) {
    auto pass = hardmax_cpu(x, rows, cols, false);
    // Taken before the buffers are moved into the outcome, since it reads the same mask and
    // probabilities. The pass is also rebuilt for each case for that reason.
    const VellixConsensus base =
        vellix_consensus(pass.softmax->span(), pass.mask.span(), rows, cols).consensus;
    HardmaxOutcome outcome;
    outcome.mask = std::move(pass.mask);
    outcome.softmax = std::move(pass.softmax);
    outcome.mode = c.mode;
    outcome.work = c.work;
    auto fused = fuse_softmax_hardmax_vellix(rows, cols, std::move(outcome));
    ASSERT_TRUE(fused) << c.mode;
    const double h = static_cast<double>(c.work) / (rows * cols);
    EXPECT_DOUBLE_EQ(fused->consensus.average_enrichment,
                     base.average_enrichment * (c.weight * h + 1.0))
        << c.mode;
    // The share is capped at 1 before it is averaged with the base, and the mode's weight plays no
    // part in the coherence.
    EXPECT_DOUBLE_EQ(fused->consensus.vellix_coherence,
                     (base.vellix_coherence + std::min(1.0, h)) * 0.5)
        << c.mode;
    EXPECT_EQ(fused->consensus.mean_entropy, base.mean_entropy) << c.mode;
  }
}

TEST(VellixConsensus, NonFiniteAndNegativeEntriesCountAsZero) {
  // Only the last entry survives in each vector. Its probability of 1 contributes no entropy and
  // its mask value gives a hard mass of 1, so a single stray NaN would show in the means.
  const std::vector<float> p = {kNaN, -0.5f, 1.0f};
  const std::vector<float> q = {kInf, -1.0f, 1.0f};
  auto blend = vellix_consensus(p, q, 1, 3);
  EXPECT_EQ(blend.values[0], 0.0f);
  EXPECT_EQ(blend.values[1], 0.0f);
  EXPECT_GT(blend.values[2], 0.0f);
  EXPECT_DOUBLE_EQ(blend.consensus.mean_hardmass, 1.0);
  EXPECT_DOUBLE_EQ(blend.consensus.mean_entropy, 0.0);
}

// ---- GPU requests ---------------------------------------------------------

class GpuRequests : public ::testing::Test {
 protected:
  // Clears the variable for each test, so a setting in the surrounding environment cannot change
  // the fallback rules. Tests that want strict mode open their own scope on top.
  ScopedEnv strict_off_{"QUENLITH_STRICT_GPU", std::nullopt};
};

TEST_F(GpuRequests, UnavailableGpuFallsBackToTheCpuForEveryRowOperation) {
  const auto x = pattern(12, 3.0f);
  for (const auto& op : row_ops()) {
    // This text counts as an unavailable runtime and allows the fallback, whereas "device lost" in
    // the next test does not. The wording therefore decides the road.
    ScopedGpuFailure gpu("failed to initialize WGPU: no device");
    OpCapture cap;
    auto out = op.run(make(3, 4, x), TensorBackend::Wgpu);
    ASSERT_TRUE(out) << op.name << ": " << out.error().message();
    if (is_mask_only(op))
      EXPECT_EQ(values(out->first), reference_mask(x, 3, 4));
    else
      expect_close(values(out->first), reference_softmax(x, 3, 4), 4e-6f, op.name);
    const MetaValue d = cap.single_meta();
    EXPECT_EQ(str_of(d, "backend"), "cpu");
    EXPECT_EQ(str_of(d, "requested_backend"), "wgpu");
    // The dump is compared as text, so key order matters too. A fallback from an explicit request
    // must give its reason.
    EXPECT_EQ(d.find("fallback")->dump(),
              R"({"from":"wgpu","reason":"runtime_unavailable","to":"cpu"})")
        << op.name;
  }
}

TEST_F(GpuRequests, ExplicitRequestFailuresThatDoNotFallBack) {
  struct Case {
    const char* name;
    const char* injected;
    bool strict;
    std::size_t rows, cols;
    std::string softmax_text;  // row_softmax's BackendFailure message ("" = success)
    std::string hardmax_text;  // the hardmax operations' message ("" = success)
  };
  // The first case fails without strict mode because the GPU error is not one of unavailability;
  // the second fails only because of strict mode. For the empty tensor the hardmax operations
  // report the shape and not the injected error.
  const Case cases[] = {
      {"other GPU error", "device lost", false, 2, 3, "device lost", "device lost"},
      {"strict and unavailable", "no suitable WGPU adapter", true, 2, 3,
       "no suitable WGPU adapter", "no suitable WGPU adapter"},
      {"empty tensor on a present GPU", "device lost", false, 0, 5, "device lost",
       "hardmax fusion is not supported for shape 0x5"},
  };
  for (const auto& c : cases) {
    ScopedEnv strict("QUENLITH_STRICT_GPU",
                     c.strict ? std::optional<std::string>("1") : std::nullopt);
    ScopedGpuFailure gpu(c.injected);
    for (const auto& op : row_ops()) {
      OpCapture cap;
      auto out = op.run(make(c.rows, c.cols, pattern(c.rows * c.cols)), TensorBackend::Wgpu);
      const std::string& text =
          std::strcmp(op.name, "row_softmax") == 0 ? c.softmax_text : c.hardmax_text;
      ASSERT_FALSE(out) << c.name << " / " << op.name;
      expect_backend_failure(out.error(), "wgpu", text);
      // A failed request must not be recorded as an operation, on either backend.
      EXPECT_TRUE(cap.ops().empty() && cap.metas().empty());
    }
  }
}

TEST_F(GpuRequests, AutoRoadsAndTheirThresholds) {
  ScopedGpuFailure gpu("device lost");
  // Hardmax operations keep up to 4096 values on the CPU; above that an Auto
  // GPU error is returned as it is.
  for (const auto& op : row_ops()) {
    // Row softmax follows a different rule for Auto and is checked separately below.
    if (std::strcmp(op.name, "row_softmax") == 0) continue;
    // 64 * 64 is exactly 4096, the largest size kept on the CPU, so the injected failure is never
    // met. The next call has one value more and does meet it.
    auto small = op.run(make(64, 64, pattern(4096)), TensorBackend::Auto);
    EXPECT_TRUE(small) << op.name;
    auto large = op.run(make(1, 4097, pattern(4097)), TensorBackend::Auto);
    ASSERT_FALSE(large) << op.name;
    expect_backend_failure(large.error(), "wgpu", "device lost");
  }
  // Row softmax has no size threshold and falls back without a reason...
  {
    OpCapture cap;
    auto out = row_softmax_with_backend(make(1, 3, {1, 2, 3}), TensorBackend::Auto);
    ASSERT_TRUE(out);
    EXPECT_TRUE(cap.single_meta().find("fallback")->is_null());
    EXPECT_EQ(str_of(cap.single_meta(), "requested_backend"), "auto");
  }
  // ...unless strict mode turns the GPU error into the strict failure.
  ScopedEnv strict("QUENLITH_STRICT_GPU", "TRUE");
  auto out = row_softmax_with_backend(make(1, 3, {1, 2, 3}), TensorBackend::Auto);
  ASSERT_FALSE(out);
  // The injected error is embedded in a longer message, unlike an explicit request, which returns
  // it as it is.
  expect_backend_failure(out.error(), "wgpu",
                         "row_softmax wgpu path failed (device lost); fallback disabled");
}

TEST_F(GpuRequests, CpuRequestsNeverTouchTheGpu) {
  ScopedEnv strict("QUENLITH_STRICT_GPU", "1");
  ScopedGpuFailure gpu("device lost");
  for (const auto& op : row_ops()) {
    // 10000 values are above the Auto limit, and with strict mode on and a failure injected, a
    // detour to the GPU would surface as an error.
    auto out = op.run(make(100, 100, pattern(10000)), TensorBackend::Cpu);
    EXPECT_TRUE(out) << op.name;
  }
}

TEST_F(GpuRequests, WithoutAnyGpuTheHardmaxRequestReportsTheBackendAsUnavailable) {
  // Asks for the real device state, since no failure is injected here. This test and the next one
  // exclude each other on a given machine.
  if (wgpu_dense::is_available()) GTEST_SKIP() << "a GPU is present";
  auto fallback = row_hardmax_with_backend(make(1, 2, {1, 2}), TensorBackend::Wgpu);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(values(*fallback), (std::vector<float>{0, 1}));
  // Set after the fallback has been checked, because the same request has to fail once strict mode
  // is on.
  ScopedEnv strict("QUENLITH_STRICT_GPU", "1");
  auto out = row_hardmax_with_backend(make(1, 2, {1, 2}), TensorBackend::Wgpu);
  ASSERT_FALSE(out);
  expect_backend_failure(out.error(), "wgpu", "WGPU backend not available");
}

TEST_F(GpuRequests, APresentGpuServesExplicitRequestsWithoutACpuEvent) {
  if (!wgpu_dense::is_available()) GTEST_SKIP() << "no usable GPU";
  const std::size_t rows = 16, cols = 40;
  const auto x = pattern(rows * cols, 6.0f);
  for (const auto& op : row_ops()) {
    OpCapture cap;
    auto out = op.run(make(rows, cols, x), TensorBackend::Wgpu);
    if (!wgpu_dense::supports_row_softmax(rows, cols)) {
      // Without the softmax kernels row softmax may fall back (when the GPU
      // says so); the hardmax engine rejects the shape.
      if (std::strcmp(op.name, "row_softmax") == 0) continue;
      ASSERT_FALSE(out) << op.name;
      expect_backend_failure(out.error(), "wgpu",
                             "hardmax fusion is not supported for shape 16x40");
      // The result holds an error at this point, so the checks on values and events below must not
      // run.
      continue;
    }
    ASSERT_TRUE(out) << op.name << ": " << out.error().message();
    if (is_mask_only(op))
      EXPECT_EQ(values(out->first), reference_mask(x, rows, cols));
    else
      expect_close(values(out->first), reference_softmax(x, rows, cols), 1e-5f, op.name);
    ASSERT_EQ(cap.ops().size(), 1u);
    // One operation event is still expected, but a metadata entry naming the CPU would mean the
    // request had silently fallen back.
    for (const auto& m : cap.metas()) EXPECT_NE(str_of(m.data, "backend"), "cpu") << op.name;
  }
}

}  // namespace
