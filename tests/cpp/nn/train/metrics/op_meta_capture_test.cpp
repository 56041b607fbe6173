// The trainer's op-metadata capture and the accounting of a batch: what each
// event counts, the chained observer, one epoch at a time, the strict audit,
// the epoch totals and the metric keys.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/train/metrics/op_meta_capture.h"
#include "tensor/matmul.h"
#include "util/panic.h"

namespace qn::nn {
namespace {

using tensor::MetaValue;

// Covers how op-metadata events become statistics, totals and metric keys, and how the capture
// collects them. TensorMetaStats accounts one event at a time; the audit, the epoch totals and the
// metric writer then read the finished counts. The capture installs itself in the one shared
// observer slot, accounts events between reset_batch and close_batch, forwards them to the
// observer it found there and puts that observer back when destroyed. Tests that install their own
// observer therefore have to end the capture before they exchange the slot again.
MetaValue object(std::initializer_list<std::pair<const char*, MetaValue>> members) {
  MetaValue v = MetaValue::object();
  for (const auto& [k, m] : members) v.put(k, m);
  return v;
}
MetaValue str(const char* s) { return MetaValue::string(s); }

// Gives the statistics of a single event, starting from zero counts.
TensorMetaStats accounted(std::string_view op, const MetaValue& data) {
  TensorMetaStats s;
  s.account(op, data);
  return s;
}

TEST(TensorMetaStats, BackendHitsAndFallbacks) {
  // wgpu_dense is a kernel label of the wgpu backend, so the event counts under wgpu in one map
  // and under its full label in the kernel map. The op maps use the same labels behind the op
  // name.
  const TensorMetaStats hit =
      accounted("matmul", object({{"backend", str("wgpu_dense")}, {"requested_backend", str("wgpu")}}));
  EXPECT_EQ(hit.ops_total, 1u);
  EXPECT_EQ(hit.backend, (CountMap{{"wgpu", 1}}));
  EXPECT_EQ(hit.kernel_backend, (CountMap{{"wgpu_dense", 1}}));
  EXPECT_EQ(hit.op_backend, (CountMap{{"matmul_wgpu", 1}}));
  EXPECT_EQ(hit.op_kernel_backend, (CountMap{{"matmul_wgpu_dense", 1}}));
  // A hit, because the requested wgpu matches the backend the kernel label belongs to.
  EXPECT_EQ(hit.requested_wgpu_hit, (CountMap{{"matmul_wgpu", 1}}));
  EXPECT_EQ(hit.requested_wgpu_hits, 1u);
  EXPECT_EQ(hit.backend_fallbacks, 0u);

  // Each case accounts one event, so the expected runtime count is also the number of keys in the
  // fallback map.
  struct Case {
    const char* name;
    MetaValue data;
    std::uint64_t runtime_fallbacks, backend_fallbacks;
  };
  // A runtime fallback is recognised in two ways: by this origin and reason, or by the adapter
  // text in the message below.
  const MetaValue runtime = object({{"from", str("wgpu")}, {"reason", str("runtime_unavailable")}});
  const MetaValue message = object({{"message", str("x: no suitable WGPU adapter found")}});
  const Case cases[] = {
      {"runtime fallback", object({{"backend", str("faer")}, {"requested_backend", str("wgpu")}, {"fallback", runtime}}), 1, 1},
      {"adapter message", object({{"backend", str("cpu")}, {"requested_backend", str("wgpu")}, {"fallback", message}}), 1, 1},
      {"plain fallback", object({{"backend", str("faer")}, {"requested_backend", str("wgpu")}}), 0, 1},
      {"neutral label", object({{"backend", str("view")}, {"requested_backend", str("cpu")}}), 0, 0},
      {"auto request", object({{"backend", str("cpu")}, {"requested_backend", str("auto")}}), 0, 0},
      {"simd is cpu_simd", object({{"backend", str("simd")}, {"requested_backend", str("cpu_simd")}}), 0, 0},
  };
  // A different backend without such details is only a plain fallback. The neutral label view and
  // the request auto count as no fallback, and simd is treated as cpu_simd before the comparison.
  for (const Case& c : cases) {
    const TensorMetaStats s = accounted("op", c.data);
    EXPECT_EQ(s.requested_wgpu_runtime_fallbacks, c.runtime_fallbacks) << c.name;
    EXPECT_EQ(s.wgpu_runtime_fallback.size(), c.runtime_fallbacks) << c.name;
    EXPECT_EQ(s.backend_fallbacks, c.backend_fallbacks) << c.name;
  }
}

TEST(TensorMetaStats, ComponentsPolicyAndEventsWithoutBackend) {
  const TensorMetaStats c = accounted("softmax_row", object({{"backend", str("wgpu")},
                                                             {"requested_backend", str("wgpu")},
                                                             {"softmax_backend", str("auto")},
                                                             {"rng_backend", str("cpu")},
                                                             {"exp_backend", str("wgpu")},
                                                             {"mask_backend", str("Cpu")}}));
  // Component labels are lowercased, so Cpu gives softmax_row_mask_cpu, and a component marked
  // auto adds no key.
  EXPECT_EQ(c.op_backend, (CountMap{{"softmax_row_wgpu", 1},
                                    {"softmax_row_rng_cpu", 1},
                                    {"softmax_row_exp_wgpu", 1},
                                    {"softmax_row_mask_cpu", 1}}));
  EXPECT_EQ(c.requested_wgpu_component_hits, 1u);
  EXPECT_EQ(c.component_hit, (CountMap{{"softmax_row_exp_wgpu", 1}}));
  // Only the mask counts as a component fallback. The cpu random generator appears among the op
  // backends above but not here, although wgpu was requested.
  EXPECT_EQ(c.requested_wgpu_component_fallbacks, 1u);
  EXPECT_EQ(c.component_fallback, (CountMap{{"softmax_row_mask_cpu", 1}}));

  TensorMetaStats p;
  p.account("wgpu_heuristic_choice", object({{"workgroup", MetaValue::uint(128)}, {"lanes", MetaValue::uint(32)},
                                             {"status", str("Chosen OK")}, {"choice_source", str("kdsl-env")}}));
  EXPECT_EQ(p.wgpu_last_lanes, 32.0);
  // The second event has a new workgroup and no lanes, and its null note raises the null count to
  // 1.
  p.account("wgpu_heuristic_choice", object({{"workgroup", MetaValue::f64(64.5)}, {"note", MetaValue::null()}}));
  EXPECT_EQ(p.wgpu_last_workgroup, 64.5);
  EXPECT_EQ(p.wgpu_last_lanes, std::nullopt) << "a missing key clears the last value";
  EXPECT_EQ(p.policy_events, 2u);
  EXPECT_EQ(p.wgpu_choices, 2u);
  // Status and source texts are made into key parts: Chosen OK becomes chosen_ok and kdsl-env
  // becomes kdsl_env.
  EXPECT_EQ(p.policy_status, (CountMap{{"wgpu_heuristic_choice_chosen_ok", 1}}));
  EXPECT_EQ(p.policy_source, (CountMap{{"wgpu_heuristic_choice_kdsl_env", 1}}));
  EXPECT_EQ(p.events, 2u);
  EXPECT_EQ(p.null_values, 1u);
  // Policy events name no backend, so they count as events but not as ops.
  EXPECT_EQ(p.ops_total, 0u);
  EXPECT_TRUE(p.op_backend.empty());

  TensorMetaStats e;
  e.account("embedding_forward", object({{"tokens", MetaValue::uint(10)}, {"rounded_tokens", MetaValue::uint(2)},
                                         {"note", str(" -Infinity")}}));
  EXPECT_EQ(e.embedding_tokens, 0u) << "no backend text: no embedding counts";
  // The text is recognised as non-finite despite its leading space and sign, and this check does
  // not depend on a backend.
  EXPECT_EQ(e.non_finite_strings, 1u);
}

TEST(TensorMetaStats, RecurrentEstimates) {
  // No separate gate backend is given, so the 100 gate operations follow the cpu backend and count
  // as cpu debt.
  const TensorMetaStats f =
      accounted("lstm_forward", object({{"backend", str("cpu")}, {"estimated_gate_activation_ops", MetaValue::uint(100)}}));
  EXPECT_EQ(f.lstm_forward_gate_ops, 100u);
  EXPECT_EQ(f.lstm_forward_gate_cpu_debt_ops, 100u);
  EXPECT_EQ(f.lstm_forward_gate_wgpu_ops, 0u);

  const TensorMetaStats b = accounted(
      "lstm_backward", object({{"backend", str("wgpu")}, {"gate_activation_backend", str("wgpu")},
                               {"estimated_gate_activation_ops", MetaValue::uint(7)},
                               {"estimated_bptt_ops", MetaValue::uint(50)}, {"bptt_scan_backend", str("wgpu")},
                               {"estimated_bptt_cpu_debt_ops", MetaValue::uint(5)},
                               {"estimated_bptt_scan_steps", MetaValue::integer(-3)}}));
  EXPECT_EQ(b.lstm_backward_gate_wgpu_ops, 7u);
  EXPECT_EQ(b.lstm_bptt_ops, 50u);
  // The explicit debt estimate of 5 is recorded beside the 50 wgpu operations and is not
  // subtracted from them.
  EXPECT_EQ(b.lstm_bptt_cpu_debt_ops, 5u);
  EXPECT_EQ(b.lstm_bptt_wgpu_ops, 50u);
  // A negative step estimate counts as 0; as an unsigned number it would turn into a huge value.
  EXPECT_EQ(b.lstm_bptt_scan_steps, 0u);
}

TEST(TensorMetaAccounting, StrictAuditTexts) {
  // No metadata at all is a failure, since nothing then shows that the requested backend was used.
  TensorMetaStats none;
  auto empty = audit_strict_gpu_kernels(none, runtime::BackendKind::Wgpu);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), tensor::TensorError::backend_failure(
                               "wgpu", "trainer requested wgpu with QUENLITH_STRICT_GPU, but no tensor kernel backend "
                                       "metadata was emitted"));
  TensorMetaStats ok;
  // The view label is neutral and does not count as a mismatch.
  ok.backend = {{"wgpu", 3}, {"view", 2}};
  EXPECT_TRUE(audit_strict_gpu_kernels(ok, runtime::BackendKind::Wgpu));
  // Neutral labels alone do not prove that a wgpu kernel ran, so this fails too.
  TensorMetaStats only_neutral;
  only_neutral.backend = {{"view", 2}};
  EXPECT_FALSE(audit_strict_gpu_kernels(only_neutral, runtime::BackendKind::Wgpu));
  TensorMetaStats mixed;
  mixed.backend = {{"wgpu", 10}, {"cpu", 2}};
  auto bad = audit_strict_gpu_kernels(mixed, runtime::BackendKind::Wgpu);
  ASSERT_FALSE(bad);
  // The message lists the labels in key order with their counts and then repeats the ones that do
  // not match.
  EXPECT_EQ(bad.error(), tensor::TensorError::backend_failure(
                             "wgpu", "trainer requested wgpu with QUENLITH_STRICT_GPU, but tensor kernels used "
                                     "[cpu:2, wgpu:10]; mismatched [cpu:2]"));
}

TEST(TensorMetaAccounting, EpochTotals) {
  // The same statistics are added twice below, so an expected total is twice the value set here
  // unless it saturates.
  TensorMetaStats s;
  s.ops_total = 5;
  s.backend_fallbacks = 1;
  s.events = 9;
  s.null_values = 2;
  s.non_finite_strings = 1;
  // A backend without its own total goes to other: mps gives 2 x 2 = 4.
  s.backend = {{"mps", 2}, {"cpu_simd", 3}, {"wgpu", 1}};
  // The unknown label strange goes to other, 2 x 2 = 4, but the bare wgpu label is left out of the
  // kernel totals.
  s.kernel_backend = {{"wgpu", 4}, {"simd", 3}, {"wgpu_dense", 1}, {"strange", 2}};
  s.embedding_rounded_tokens = 2;
  // Together with the 2 rounded tokens this exceeds the 64-bit range; the sum must stay at the
  // maximum, where plain unsigned addition would wrap round to 1.
  s.embedding_clamped_high_tokens = std::numeric_limits<std::uint64_t>::max();
  TensorBackendTotals t;
  accumulate_tensor_backend_totals(t, s);
  accumulate_tensor_backend_totals(t, s);
  EXPECT_EQ(t.ops_total, 10u);
  EXPECT_EQ(t.fallbacks, 2u);
  EXPECT_EQ(t.meta_events, 18u);
  // The sentinels are null values plus non-finite texts, (2 + 1) x 2 = 6.
  EXPECT_EQ(t.meta_non_finite_sentinels, 6u);
  EXPECT_EQ(t.backend_other, 4u);
  EXPECT_EQ(t.backend_cpu_simd, 6u);
  EXPECT_EQ(t.backend_wgpu, 2u);
  EXPECT_EQ(t.kernel_backend_wgpu_dense, 2u);
  EXPECT_EQ(t.kernel_backend_simd, 6u);
  EXPECT_EQ(t.kernel_backend_other, 4u) << "a kernel label wgpu counts nowhere";
  EXPECT_EQ(t.embedding_token_repairs, std::numeric_limits<std::uint64_t>::max());
}

TEST(TensorMetaAccounting, MetricKeys) {
  // Without events not a single key is written, not even zeros.
  TensorMetaStats none;
  StepMetrics empty;
  write_tensor_meta_metrics(none, empty);
  EXPECT_TRUE(empty.empty());

  TensorMetaStats s;
  s.events = 4;
  s.ops_total = 4;
  s.backend_fallbacks = 2;
  // Three hits and one runtime fallback give the rates 0.75 and 0.25 checked below.
  s.requested_wgpu_hits = 3;
  s.requested_wgpu_runtime_fallbacks = 1;
  s.backend = {{"wgpu", 3}};
  s.requested_wgpu_hit = {{"matmul_wgpu", 3}};
  s.lstm_forward_gate_ops = s.lstm_forward_gate_cpu_debt_ops = 100;
  StepMetrics m;
  write_tensor_meta_metrics(s, m);
  EXPECT_EQ(m.at("tensor_backend_requested_wgpu_hit_rate"), 0.75);
  EXPECT_EQ(m.at("tensor_backend_requested_wgpu_runtime_fallback_rate"), 0.25);
  EXPECT_EQ(m.at("tensor_op_backend_requested_wgpu_hit_matmul_wgpu"), 3.0);
  EXPECT_EQ(m.at("tensor_backend_wgpu"), 3.0);
  EXPECT_EQ(m.at("tensor_meta_non_finite_sentinels"), 0.0);
  // The sentinel count is written even when it is 0, but the detected flag is left out.
  EXPECT_FALSE(m.contains("tensor_meta_non_finite_detected"));
  EXPECT_EQ(m.at("lstm_estimated_cpu_debt_ops"), 100.0);
  // One non-zero recurrent estimate brings out the recurrent keys, including those that are 0;
  // policy and embedding keys stay absent because their counts are empty.
  EXPECT_EQ(m.at("lstm_backward_estimated_bptt_ops"), 0.0);
  EXPECT_FALSE(m.contains("backend_policy_events"));
  EXPECT_FALSE(m.contains("tensor_embedding_tokens"));

  TensorMetaStats p;
  p.account("tensor_util_route", object({{"values", MetaValue::uint(4096)}, {"threshold", MetaValue::f64(1024)},
                                         {"status", str("gpu")}}));
  // The candidate count is text, not a number, so no key for a last candidate count appears in the
  // map below.
  p.account("unison_rank_choice", object({{"best_score", MetaValue::f64(0.5)}, {"candidate_count", str("3")}}));
  StepMetrics policy;
  write_tensor_meta_metrics(p, policy);
  // The whole map is compared, so an unexpected extra key fails the test as well. No op was
  // counted, hence no backend keys.
  EXPECT_EQ(policy, (StepMetrics{{"tensor_meta_events", 2},
                                 {"tensor_meta_null_values", 0},
                                 {"tensor_meta_non_finite_strings", 0},
                                 {"tensor_meta_non_finite_sentinels", 0},
                                 {"backend_policy_events", 2},
                                 {"backend_policy_wgpu_choices", 0},
                                 {"backend_policy_unison_choices", 1},
                                 {"backend_policy_kdsl_env_events", 0},
                                 {"backend_policy_kdsl_kv_events", 0},
                                 {"backend_policy_kv_soft_events", 0},
                                 {"backend_policy_wasm_tuner_events", 0},
                                 {"backend_policy_tensor_util_routes", 1},
                                 {"backend_policy_status_tensor_util_route_gpu", 1},
                                 {"backend_policy_unison_last_best_score", 0.5},
                                 {"backend_policy_tensor_util_last_values", 4096},
                                 {"backend_policy_tensor_util_last_threshold", 1024}}));

  // Only the two counters are cleared; the per-op hit map still holds matmul_wgpu, so this shows
  // that the counters decide whether these keys are written.
  s.requested_wgpu_hits = s.requested_wgpu_runtime_fallbacks = 0;
  StepMetrics no_requests;
  write_tensor_meta_metrics(s, no_requests);
  EXPECT_EQ(no_requests.at("tensor_backend_fallbacks"), 2.0);
  for (const auto& [key, value] : no_requests) EXPECT_EQ(key.find("requested_wgpu"), std::string::npos) << key;
}

// A previous observer that counts what it gets, with a switchable demand test.
struct Previous {
  std::atomic<int> calls{0};
  std::atomic<bool> wanted{true};
  // The demand test is a plain function with a context pointer, so the object arrives as void and
  // is cast back.
  static bool wants(const void* self) { return static_cast<const Previous*>(self)->wanted.load(); }
};

TEST(OpMetaCapture, ChainsAndRestoresThePreviousObserver) {
  Previous previous;
  auto observer = tensor::make_op_metadata_observer([&](const tensor::OpMetadataEvent&) { ++previous.calls; });
  // The exchange returns what was installed before, which is kept so that the end of the test can
  // put it back.
  const auto before = tensor::exchange_op_metadata_observer(observer, {&Previous::wants, &previous});
  const auto a = *tensor::Tensor::from_vec(2, 2, {1, 2, 3, 4});
  {
    // The inner block ends the capture before the slot is inspected below.
    auto capture = OpMetaCapture::install();
    ASSERT_TRUE(capture);
    capture->reset_batch();
    ASSERT_TRUE(tensor::matmul(a, a));
    const TensorMetaStats batch = capture->take_batch();
    EXPECT_GE(batch.events, 1u);
    EXPECT_GE(batch.ops_total, 1u);
    EXPECT_GE(batch.op.count("matmul"), 1u);
    // The previous observer saw as many calls as the batch has events, so none was lost or sent
    // twice.
    EXPECT_EQ(previous.calls.load(), static_cast<int>(batch.events)) << "every event is forwarded";
    // The previous observer now declines events, yet the capture still accounts them for itself.
    previous.wanted = false;
    ASSERT_TRUE(tensor::matmul(a, a));
    EXPECT_EQ(previous.calls.load(), static_cast<int>(batch.events)) << "the previous demand test is kept";
    EXPECT_GE(capture->take_batch().events, 1u);
    previous.wanted = true;
  }
  const auto after = tensor::exchange_op_metadata_observer(before.observer, before.demand);
  // The slot held the test's observer and demand context again, so the capture restored both.
  EXPECT_EQ(after.observer, observer);
  EXPECT_EQ(after.demand.context, &previous);
}

// A batch taken from the capture holds what accounting its events one by one
// gives, with every count map's keys in the same order: across ops that share
// a backend, labels that sanitise alike, components, requested-GPU events and
// events without a backend; over a batch taken mid-way and one reset before
// its take.
TEST(OpMetaCapture, BatchStatisticsEqualEventByEventAccounting) {
  using Event = std::pair<const char*, MetaValue>;
  const MetaValue wgpu_fallback = object({{"from", str("wgpu")}, {"reason", str("runtime_unavailable")}});
  // Indices matter: the batches below start and stop at fixed positions. The entry with a numeric
  // backend tests a value that is present but is not text.
  const std::vector<Event> events = {
      {"matmul", object({{"backend", str("faer")}, {"requested_backend", str("auto")}})},
      {"add", object({{"backend", str("cpu")}, {"requested_backend", str("cpu")}})},
      {"matmul", object({{"backend", str("naive")}, {"requested_backend", str("cpu")}})},
      {"add", object({{"backend", str("simd")}, {"requested_backend", str("wgpu")}, {"fallback", wgpu_fallback}})},
      {"Add Op", object({{"backend", str("cpu")}})},
      {"softmax_row", object({{"backend", str("wgpu_dense")}, {"requested_backend", str("wgpu")},
                              {"exp_backend", str("cpu")}, {"softmax_backend", str("wgpu")}})},
      {"backend_resolution", object({{"status", str("ok")}})},
      {"add", object({{"backend", str("cpu")}, {"requested_backend", str("cpu")}})},
      {"matmul", object({{"backend", str("faer")}, {"requested_backend", str("auto")}})},
      {"scale", object({{"backend", MetaValue::uint(3)}})},
      {"sub", object({{"backend", str("wgpu")}, {"requested_backend", str("wgpu")}})},
  };
  // Copied into vectors so that the comparison covers the order of the keys as well as their
  // counts.
  auto in_order = [](const CountMap& m) { return std::vector<std::pair<std::string, std::uint64_t>>(m.begin(), m.end()); };
  auto expect_same = [&](const TensorMetaStats& got, const TensorMetaStats& want, const char* batch) {
    EXPECT_EQ(got.events, want.events) << batch;
    EXPECT_EQ(got.ops_total, want.ops_total) << batch;
    EXPECT_EQ(got.backend_fallbacks, want.backend_fallbacks) << batch;
    EXPECT_EQ(got.requested_wgpu_hits, want.requested_wgpu_hits) << batch;
    EXPECT_EQ(got.requested_wgpu_runtime_fallbacks, want.requested_wgpu_runtime_fallbacks) << batch;
    EXPECT_EQ(got.requested_wgpu_component_hits, want.requested_wgpu_component_hits) << batch;
    EXPECT_EQ(got.requested_wgpu_component_fallbacks, want.requested_wgpu_component_fallbacks) << batch;
    // Pointers to members let one loop compare each map and name the one that differs.
    const std::pair<const char*, const CountMap TensorMetaStats::*> maps[] = {
        {"backend", &TensorMetaStats::backend},
        {"kernel_backend", &TensorMetaStats::kernel_backend},
        {"op", &TensorMetaStats::op},
        {"op_backend", &TensorMetaStats::op_backend},
        {"op_kernel_backend", &TensorMetaStats::op_kernel_backend},
        {"requested_wgpu_hit", &TensorMetaStats::requested_wgpu_hit},
        {"wgpu_runtime_fallback", &TensorMetaStats::wgpu_runtime_fallback},
        {"component_hit", &TensorMetaStats::component_hit},
        {"component_fallback", &TensorMetaStats::component_fallback},
        {"policy_status", &TensorMetaStats::policy_status},
    };
    for (const auto& [name, map] : maps) EXPECT_EQ(in_order(got.*map), in_order(want.*map)) << batch << " " << name;
  };
  // The event is handed over as a builder, which runs only if somebody wants the event.
  auto emit = [](const Event& e) { tensor::emit_op_metadata(e.first, [&] { return e.second; }); };

  auto capture = OpMetaCapture::install();
  ASSERT_TRUE(capture);
  TensorMetaStats first, second;
  capture->reset_batch();
  // Only the first seven events go into this batch, so some ops and labels return in the next one
  // after the statistics were taken.
  for (std::size_t i = 0; i < 7; ++i) {
    emit(events[i]);
    first.account(events[i].first, events[i].second);
  }
  expect_same(capture->take_batch(), first, "first");
  // No reset comes before this: take_batch must itself leave the capture with empty counts.
  for (const Event& e : events) {
    emit(e);
    second.account(e.first, e.second);
  }
  expect_same(capture->take_batch(), second, "taken mid-way");
  // These two events are dropped by the reset, so they are not accounted in the expected
  // statistics.
  emit(events[0]);
  emit(events[1]);
  capture->reset_batch();
  TensorMetaStats third;
  // Starting at index 3 leaves one matmul, at index 8; a leaked event from before the reset would
  // make it two.
  for (std::size_t i = 3; i < events.size(); ++i) {
    emit(events[i]);
    third.account(events[i].first, events[i].second);
  }
  // Returns the statistics like take_batch and also stops the accounting until the next reset.
  const TensorMetaStats closed = capture->close_batch();
  EXPECT_EQ(closed.op.count("matmul"), 1u) << "events before the reset are not counted";
  expect_same(closed, third, "reset");
}

// Between close_batch and the next reset_batch no event is accounted; an event
// is then built only when the previous observer wants it, and it still gets it.
TEST(OpMetaCapture, AClosedBatchBuildsEventsOnlyForThePreviousObserver) {
  Previous previous;
  auto observer = tensor::make_op_metadata_observer([&](const tensor::OpMetadataEvent&) { ++previous.calls; });
  const auto before = tensor::exchange_op_metadata_observer(observer, {&Previous::wants, &previous});
  // Counts the runs of the builder, which shows whether an event was made at all, not just whether
  // it was delivered.
  int built = 0;
  const auto emit = [&] {
    tensor::emit_op_metadata("probe", [&] {
      ++built;
      return object({{"backend", str("cpu")}});
    });
  };
  {
    auto capture = OpMetaCapture::install();
    ASSERT_TRUE(capture);
    capture->reset_batch();
    // With the previous observer declining, the open batch is the only reason left to build the
    // event.
    previous.wanted = false;
    emit();
    EXPECT_EQ(built, 1) << "an open batch builds events for its accounting";
    const TensorMetaStats closed = capture->close_batch();
    EXPECT_EQ(closed.events, 1u);
    EXPECT_EQ(closed.op.count("probe"), 1u);

    // Now the batch is closed and the previous observer declines, so the builder must not run.
    emit();
    EXPECT_EQ(built, 1) << "no reader takes the event";
    previous.wanted = true;
    emit();
    EXPECT_EQ(built, 2);
    // One call, not two: the first event was built for the batch alone while this observer
    // declined it.
    EXPECT_EQ(previous.calls.load(), 1) << "the previous observer still gets its events";
    EXPECT_EQ(capture->take_batch().events, 0u) << "nothing is accounted while closed";

    // Taking from a closed batch does not open it again; this reset does.
    capture->reset_batch();
    previous.wanted = false;
    emit();
    EXPECT_EQ(built, 3) << "reset_batch accounts again";
    EXPECT_EQ(capture->take_batch().op_backend.count("probe_cpu"), 1u);
    previous.wanted = true;
  }
  const auto after = tensor::exchange_op_metadata_observer(before.observer, before.demand);
  EXPECT_EQ(after.observer, observer);
}

// An epoch that fails leaves through an error value or a panic; either way
// the observer installed before it is back afterwards.
TEST(OpMetaCapture, RestoresThePreviousObserverAfterAFailedEpoch) {
  Previous previous;
  auto observer = tensor::make_op_metadata_observer([&](const tensor::OpMetadataEvent&) { ++previous.calls; });
  const auto before = tensor::exchange_op_metadata_observer(observer, {&Previous::wants, &previous});
  const auto a = *tensor::Tensor::from_vec(2, 2, {1, 2, 3, 4});
  const auto b = *tensor::Tensor::from_vec(3, 1, {1, 2, 3});
  // The capture is a local of the lambda, so returning an error destroys it and frees the slot.
  const auto failing_epoch = [&]() -> tensor::Status {
    auto capture = OpMetaCapture::install();
    if (!capture) return tensor::fail(capture.error());
    if (auto ok = tensor::matmul(a, a); !ok) return tensor::fail(ok.error());
    // The shapes 2 x 2 and 3 x 1 do not fit, as 2 columns meet 3 rows, so this is the return the
    // test expects.
    if (auto bad = tensor::matmul(a, b); !bad) return tensor::fail(bad.error());
    return {};
  };
  const tensor::Status failed = failing_epoch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), tensor::TensorError::Kind::ShapeMismatch);
  // Read after the failed epoch, so a later increase can only come from the observer being back in
  // the slot.
  const int forwarded = previous.calls.load();
  ASSERT_TRUE(tensor::matmul(a, a));
  EXPECT_GT(previous.calls.load(), forwarded) << "the previous observer receives events again";

  const auto panicking_epoch = [] {
    auto capture = OpMetaCapture::install();
    // The panic is thrown as qn::Panic, and unwinding runs the capture's destructor.
    if (capture) qn::panic("batch broke an invariant");
  };
  EXPECT_THROW(panicking_epoch(), qn::Panic);
  auto after_panic = OpMetaCapture::install();
  EXPECT_TRUE(after_panic) << "the capture was released by the unwinding epoch";
  // Assigning an error destroys the capture held in the result. Left until the end of the test,
  // its destructor would run after the exchange and put the test's observer back into the slot.
  after_panic = tensor::fail(tensor::TensorError::empty_input("done"));  // restore before the exchange below
  const auto after = tensor::exchange_op_metadata_observer(before.observer, before.demand);
  EXPECT_EQ(after.observer, observer);
  EXPECT_EQ(after.demand.context, &previous);
}

TEST(OpMetaCapture, NestedEpochIsRefusedAndEpochsTakeTurns) {
  // Held in an optional so that the test can choose the moment when the first epoch ends.
  std::optional<OpMetaCapture> first;
  {
    auto c = OpMetaCapture::install();
    ASSERT_TRUE(c);
    // The local is destroyed right after the move; a moved-from capture must not release the slot
    // that first now owns.
    first.emplace(std::move(*c));
  }
  // Same thread as the first epoch: waiting would block forever, so the attempt is refused with an
  // error.
  auto nested = OpMetaCapture::install();
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), tensor::TensorError::invalid_value("trainer_nested_epoch"));

  std::atomic<bool> waited{false}, second_in{false};
  std::thread other([&] {
    // On another thread install waits instead. The callback runs when waiting is needed and
    // receives the wait itself, which it has to call; the flag is set just before.
    auto c = OpMetaCapture::install([&](const std::function<void()>& wait) {
      waited = true;
      wait();
    });
    second_in = c.has_value();
  });
  while (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives an install that wrongly does not wait the time to finish and set its flag before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_in.load()) << "the second epoch waits for the first";
  // Frees the capture, which lets the waiting thread go on.
  first.reset();
  other.join();
  EXPECT_TRUE(second_in.load());
  // The other thread's capture ended with its lambda, and the join makes sure of that, so the slot
  // is free again.
  auto again = OpMetaCapture::install();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace qn::nn
