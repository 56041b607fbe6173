/*
 * Checks the metadata events that the runtime planner emits, one test per event name, for backend
 * choice, device reports, rank plans, tuner lookups, hint bridges and latency fusion. Each test
 * opens an OpCapture, calls the function that emits, and reads the event back by name as a
 * key-value object. The values are then compared with fixed expectations, or with the result the
 * same call returned. The key count is checked as well, so adding or dropping a key fails here
 * even when the values still agree. Results that are absent appear as zeros beside a flag or
 * status, which keeps the set of keys independent of the outcome.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/backend.h"
#include "runtime/heuristic_events.h"
#include "runtime/kdsl_bridge.h"
#include "runtime/rank_plan.h"
#include "runtime/temporal_fusion.h"
#include "runtime/tuner_table.h"
#include "runtime_support.h"

namespace qn::runtime {
namespace {

using tensor::MetaValue;
using test::OpCapture;
using namespace tensor::optest;
using test::PlannerEnv;
using test::ScopedEnv;

// ---------------------------------------------------------------------------

TEST(BackendOpEventsResolution, MpsCarriesTheProbeAndTheHostOthersDoNot) {
  // The capture has to exist before the call whose event it records.
  OpCapture capture;
  resolve_backend(BackendKind::Mps);
  const MetaValue mps = only_meta(capture, "backend_resolution");
  // Ten keys more than the 18 checked for the other backends below. The extra ones describe the
  // probe and the host.
  EXPECT_EQ(mps.size(), 28u);
  // These texts hold for a Linux x86_64 build without the MPS feature. Note that backend names the
  // effective choice, cpu, while reported_backend keeps what the caller asked for, mps.
  const std::pair<const char*, const char*> texts[] = {
      {"backend", "cpu"},
      {"requested_backend", "mps"},
      {"effective_backend", "cpu"},
      {"reported_backend", "mps"},
      {"kind", "qn_core_backend_resolution"},
      {"requested_backend_runtime_status", "feature_disabled"},
      {"mps_status", "build-feature-disabled"},
      {"mps_host_class", "non-mac-host"},
      {"mps_planner_route", "cpu-fallback"},
      {"mps_recommended_backend", "cpu"},
      {"host_os", "linux"},
      {"host_arch", "x86_64"},
  };
  for (const auto& [key, want] : texts) EXPECT_EQ(str_of(mps, key), want) << key;
  // The flags come in two groups: requested_ keys describe MPS, which is a placeholder, and
  // effective_ keys describe the CPU that takes over, which is ready.
  EXPECT_TRUE(flag(mps, "requested_backend_placeholder"));
  EXPECT_TRUE(flag(mps, "effective_backend_runtime_ready"));
  EXPECT_TRUE(flag(mps, "has_mps_probe"));
  EXPECT_TRUE(flag(mps, "mps_placeholder"));
  EXPECT_FALSE(flag(mps, "mps_available"));
  EXPECT_FALSE(flag(mps, "mps_backend_wired"));
  EXPECT_FALSE(flag(mps, "mps_initialized"));

  // The remaining kinds resolve to themselves, so all four backend names in the event carry the
  // same label and the probe and host keys are absent, not empty.
  for (BackendKind kind : {BackendKind::Wgpu, BackendKind::Cuda, BackendKind::Hip, BackendKind::Cpu}) {
    // Drops the event of the previous kind, so that the next read finds the one for this kind.
    capture.clear();
    resolve_backend(kind);
    const MetaValue d = only_meta(capture, "backend_resolution");
    const std::string label(backend_label(kind));
    SCOPED_TRACE(label);
    EXPECT_EQ(d.size(), 18u);
    for (const char* key : {"backend", "requested_backend", "effective_backend", "reported_backend"})
      EXPECT_EQ(str_of(d, key), label) << key;
    EXPECT_FALSE(flag(d, "has_mps_probe"));
    EXPECT_FALSE(d.contains("host_os"));
    EXPECT_FALSE(d.contains("mps_status"));
    // Resolving to itself does not mean a backend can run: in this build CUDA, HIP and WGPU stay
    // the effective choice with the ready flag off.
    EXPECT_EQ(flag(d, "effective_backend_runtime_ready"), kind == BackendKind::Cpu);
  }
  capture.clear();
  resolve_backend(BackendKind::Wgpu);
  EXPECT_EQ(str_of(only_meta(capture, "backend_resolution"), "requested_backend_runtime_recommendation"),
            "rebuild with the wgpu feature to enable WGPU training kernels");
}

// Compares the event with the returned report, and the report with the request. A missing optional
// is written as 0, so the key count does not depend on which fields were asked for; the probe is
// the one input that adds keys, five of them (33 against 28).
TEST(BackendOpEventsDevice, ReportsTheCapsAndZerosWhatWasNotAsked) {
  struct Case {
    const char* what;
    BackendKind requested;
    bool probe;
    DeviceReportRequest request;
    std::size_t keys;
  };
  // The request members stand in the order workgroup, columns, tile hint, compaction tile hint.
  // The second row therefore asks for a workgroup of 100 and for tiles over 5000 columns.
  const Case cases[] = {
      {"nothing requested", BackendKind::Cuda, false, {}, 28},
      {"workgroup and columns", BackendKind::Wgpu, false, {100, 5000, std::nullopt, std::nullopt}, 28},
      {"mps with its probe", BackendKind::Mps, true, {64, std::nullopt, std::nullopt, std::nullopt}, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An MPS request is reported with the CPU caps, matching what resolve_backend makes of it.
    // That is the row where backend and requested_backend differ.
    DeviceCaps caps = DeviceCaps::for_backend(c.requested == BackendKind::Mps ? BackendKind::Cpu : c.requested);
    const std::optional<MpsProbe> probe = c.probe ? std::optional(MpsProbe::detect()) : std::nullopt;
    OpCapture capture;
    const DeviceReport report = build_device_report(c.requested, caps, probe, c.request);
    const MetaValue d = only_meta(capture, "backend_device_report");
    EXPECT_EQ(d.size(), c.keys);
    EXPECT_EQ(str_of(d, "backend"), backend_label(caps.backend));
    EXPECT_EQ(str_of(d, "effective_backend"), backend_label(caps.backend));
    EXPECT_EQ(str_of(d, "requested_backend"), backend_label(c.requested));
    EXPECT_EQ(str_of(d, "reported_backend"), backend_label(c.requested));
    EXPECT_EQ(cnt(d, "lane_width"), caps.lane_width);
    EXPECT_EQ(cnt(d, "max_workgroup"), caps.max_workgroup);
    // The flag is needed beside the number, because the number alone is 0 when the caps name no
    // shared memory, as for WGPU; CUDA gives 98304.
    EXPECT_EQ(flag(d, "has_shared_mem"), caps.shared_mem_per_workgroup.has_value());
    EXPECT_EQ(cnt(d, "shared_mem_per_workgroup"), caps.shared_mem_per_workgroup.value_or(0));
    EXPECT_EQ(cnt(d, "requested_workgroup"), report.requested_workgroup.value_or(0));
    EXPECT_EQ(cnt(d, "aligned_workgroup"), report.aligned_workgroup.value_or(0));
    EXPECT_EQ(num(d, "occupancy_score"), report.occupancy_score.value_or(0.0f));
    EXPECT_EQ(cnt(d, "preferred_tile"), report.preferred_tile.value_or(0));
    EXPECT_EQ(cnt(d, "preferred_compaction_tile"), report.preferred_compaction_tile.value_or(0));
    // The checks above would also pass if event and report were wrong in the same way, so this
    // part goes back to the request itself.
    if (!c.request.workgroup) {
      EXPECT_EQ(cnt(d, "requested_workgroup"), 0u);
      EXPECT_EQ(num(d, "occupancy_score"), 0.0);
    } else {
      EXPECT_EQ(cnt(d, "requested_workgroup"), *c.request.workgroup);
      EXPECT_GT(cnt(d, "aligned_workgroup"), 0u);
    }
    if (!c.request.cols) EXPECT_EQ(cnt(d, "preferred_tile"), 0u);
    else EXPECT_GT(cnt(d, "preferred_tile"), 0u);
    EXPECT_EQ(flag(d, "has_mps_probe"), c.probe);
    if (c.probe) EXPECT_EQ(str_of(d, "mps_status"), "build-feature-disabled");
  }
}

// ---------------------------------------------------------------------------

TEST(BackendOpEventsRank, FiftyFiveKeysForEveryCapsKind) {
  // Lives for the whole test, since the checks on missing environment and key-value candidates
  // below rely on planning without hints.
  PlannerEnv env;
  for (BackendKind kind : kAllBackends) {
    const std::string label(backend_label(kind));
    SCOPED_TRACE(label);
    OpCapture capture;
    // The numbers are one row, 1000 columns and k 10. The caps go in as they are, without
    // resolve_backend, so an MPS plan is labelled mps for both backend names.
    const RankPlan plan = plan_rank(RankKind::MidK, 1, 1000, 10, DeviceCaps::for_backend(kind));
    const MetaValue d = only_meta(capture, "unison_rank_choice");
    EXPECT_EQ(d.size(), 55u);
    EXPECT_EQ(str_of(d, "backend"), label);
    EXPECT_EQ(str_of(d, "requested_backend"), label);
    EXPECT_EQ(str_of(d, "rank_kind"), "midk");
    EXPECT_TRUE(flag(d, "requires_compaction"));
    EXPECT_EQ(cnt(d, "workgroup"), plan.workgroup);
    EXPECT_EQ(cnt(d, "lanes"), plan.lanes);
    EXPECT_EQ(cnt(d, "tile"), plan.tile);
    EXPECT_EQ(flag(d, "has_latency_window"), plan.latency_window.has_value());
    // The window is optional in the plan; its members may be read and compared only when it is
    // there.
    if (plan.latency_window) {
      EXPECT_EQ(cnt(d, "latency_target"), plan.latency_window->target);
      EXPECT_EQ(cnt(d, "latency_stride"), plan.latency_window->step);
    }
    // Without hints the only possible candidate is the generated table's.
    const bool generated = flag(d, "has_wgpu_generated_candidate");
    // The baseline itself counts as a candidate, so the count is 1 when nothing competes with it
    // and 2 with an entry from the generated table.
    EXPECT_EQ(cnt(d, "candidate_count"), generated ? 2u : 1u);
    EXPECT_FALSE(flag(d, "has_kdsl_env_candidate"));
    EXPECT_FALSE(flag(d, "has_kdsl_kv_candidate"));
    EXPECT_EQ(num(d, "kdsl_env_score"), 0.0);
    EXPECT_FALSE(flag(d, "has_realgrad"));
    EXPECT_EQ(num(d, "realgrad_norm"), 0.0);
    // Only WGPU and MPS may find an entry in the generated table. For the others the baseline has
    // no rival, so the source is the fallback and the best score equals the baseline score.
    if (kind != BackendKind::Wgpu && kind != BackendKind::Mps) {
      EXPECT_FALSE(generated);
      EXPECT_EQ(num(d, "wgpu_generated_score"), 0.0);
      EXPECT_EQ(num(d, "wgpu_generated_score_delta"), 0.0);
      EXPECT_FALSE(flag(d, "wgpu_generated_ties_baseline"));
      EXPECT_EQ(str_of(d, "choice_source"), "fallback");
      EXPECT_EQ(num(d, "best_score"), num(d, "baseline_score"));
    }
  }
}

TEST(BackendOpEventsRank, AnEqualScoreDoesNotReplaceTheBest) {
  PlannerEnv env;
  // This proposal scores exactly as the baseline (see the planner's tests).
  ScopedEnv program("VELLIX_HEUR_K", "wg: 64;");
  OpCapture capture;
  // CUDA gets no generated candidate, as the test above shows, so the count of 2 below is the
  // baseline plus this one proposal.
  plan_rank(RankKind::TopK, 1, 1000, 10, DeviceCaps::for_backend(BackendKind::Cuda));
  const MetaValue d = only_meta(capture, "unison_rank_choice");
  EXPECT_TRUE(flag(d, "has_kdsl_env_candidate"));
  // The proposal is counted and its score reported even though it loses: a rival has to score
  // strictly higher to become the choice.
  EXPECT_EQ(cnt(d, "candidate_count"), 2u);
  EXPECT_EQ(num(d, "kdsl_env_score"), num(d, "baseline_score"));
  EXPECT_EQ(str_of(d, "choice_source"), "fallback");
}

TEST(BackendOpEventsRank, ScoresAndTheGeneratedTieFromAReport) {
  // Fills a report by hand and emits it directly, so the scores can be set to values next to the
  // tie limit that a real plan would hardly hit.
  const RankContext ctx = RankContext::make(4, 256, 8, DeviceCaps::for_backend(BackendKind::Wgpu), RankKind::TopK);
  RankPlan chosen;
  chosen.workgroup = 128;
  // The members are target 10, lower 8, upper 12, two bounds, slack 3 and step 2. They differ from
  // each other, so a mix-up between two window keys shows in the checks below.
  chosen.latency_window = LatencyWindow{10, 8, 12, 1, 20, 3, 2};
  // A default plan has no latency window, which is why the baseline_ window keys are expected to
  // be false and 0.
  const RankPlan baseline;
  struct Case {
    float generated;
    bool ties;
    bool null_delta;
  };
  // Against the baseline of 0.5 the gaps are about 0.00005, which ties, and about 0.0002, which
  // does not, so the tie limit lies between them. NaN ties with nothing and its numbers turn into
  // null.
  const Case cases[] = {{0.50005f, true, false}, {0.5002f, false, false},
                        {std::numeric_limits<float>::quiet_NaN(), false, true}};
  for (const Case& c : cases) {
    RankChoiceReport report;
    // The report keeps addresses, not copies: the context and both plans must outlive the emit
    // call.
    report.context = &ctx;
    report.chosen = &chosen;
    report.baseline = &baseline;
    report.baseline_score = 0.5f;
    report.best_score = c.generated;
    report.wgpu_generated = {true, c.generated};
    report.source = "wgpu_generated";
    report.candidate_count = 2;
    OpCapture capture;
    emit_unison_rank_choice_metadata("unison_rank_choice", report);
    const MetaValue d = only_meta(capture, "unison_rank_choice");
    SCOPED_TRACE(c.generated);
    EXPECT_EQ(d.size(), 55u);
    EXPECT_EQ(flag(d, "wgpu_generated_ties_baseline"), c.ties);
    // A NaN score leaves its key in place with a null value, so the event still has 55 keys. The
    // best score is null too, because it was set to the generated score.
    EXPECT_EQ(d.find("best_score")->is_null(), c.null_delta);
    EXPECT_EQ(d.find("wgpu_generated_score_delta")->is_null(), c.null_delta);
    // The expected difference is taken in float and widened afterwards. Subtracting in double
    // would round differently and break the exact comparison.
    if (!c.null_delta)
      EXPECT_EQ(num(d, "wgpu_generated_score_delta"), static_cast<double>(c.generated - 0.5f));
    EXPECT_EQ(cnt(d, "latency_lower"), 8u);
    EXPECT_EQ(cnt(d, "latency_upper"), 12u);
    EXPECT_EQ(cnt(d, "latency_slack"), 3u);
    EXPECT_EQ(cnt(d, "latency_stride"), 2u);
    EXPECT_FALSE(flag(d, "baseline_has_latency_window"));
    EXPECT_EQ(cnt(d, "baseline_latency_target"), 0u);
    EXPECT_EQ(cnt(d, "lane_width"), ctx.caps.lanes());
  }
}

// ---------------------------------------------------------------------------

TEST(BackendOpEventsTuner, HitAndMissBothHaveTwentyTwoKeys) {
  OpCapture capture;
  const auto hit = wasm_tuner_choice(0, 0, 0, true);  // the first record
  // No record matches this question, yet an event is still emitted, so a missed lookup can be seen
  // in the capture.
  const auto miss = wasm_tuner_choice(1, 1, 1, false);
  // An assertion that stops the test, because the hit is dereferenced further down.
  ASSERT_TRUE(hit.has_value());
  ASSERT_FALSE(miss.has_value());
  const auto events = metas_named(capture, "wasm_tuner_choice");
  ASSERT_EQ(events.size(), 2u);
  for (const MetaValue& d : events) {
    EXPECT_EQ(d.size(), 22u);
    EXPECT_EQ(str_of(d, "backend"), "wgpu");
    EXPECT_EQ(str_of(d, "requested_backend"), "auto");
    EXPECT_EQ(cnt(d, "records"), 5u);
    // The index is 0 for the hit, which is the first record, and also for the miss. Only status
    // and matched tell the two apart, so a reader of the event must not go by the index.
    EXPECT_EQ(cnt(d, "record_index"), 0u);
  }
  const MetaValue& h = events[0];
  EXPECT_EQ(str_of(h, "status"), "hit");
  EXPECT_TRUE(flag(h, "matched"));
  EXPECT_TRUE(flag(h, "subgroup"));
  EXPECT_EQ(cnt(h, "workgroup"), hit->workgroup);
  EXPECT_EQ(cnt(h, "compaction_tile"), hit->compaction_tile);
  EXPECT_EQ(cnt(h, "tile_cols"), hit->tile_cols);
  EXPECT_EQ(cnt(h, "fft_radix"), hit->radix);
  const MetaValue& m = events[1];
  EXPECT_EQ(str_of(m, "status"), "miss");
  EXPECT_FALSE(flag(m, "matched"));
  // A miss still repeats the question, here one row, while the keys that describe the answer are
  // zero.
  EXPECT_EQ(cnt(m, "rows"), 1u);
  for (const char* key : {"workgroup", "lanes", "channel_stride", "algo_topk", "mode_midk", "mode_bottomk",
                          "compaction_tile", "tile_cols", "fft_radix", "fft_segments"})
    EXPECT_EQ(cnt(m, key), 0u) << key;
  EXPECT_FALSE(flag(m, "use_2ce"));
}

// ---------------------------------------------------------------------------

TEST(BackendOpEventsBridges, KeyValueBridgeLogarithmsAndTheUrlFlag) {
  struct Case {
    std::uint32_t cols, k, lg2c, lg2k;
  };
  // Both logarithms round up: 1000 and 1024 columns give 10, 1025 gives 11, and k 3 gives 2.
  // Inputs of 0 and 1 both give 0, so zero needs no special key.
  const Case cases[] = {{1000, 64, 10, 6}, {1024, 1, 10, 0}, {1025, 0, 11, 0}, {0, 2, 0, 1}, {1, 3, 0, 2}};
  // The three states are an unset variable, a plain URL and bytes that are not valid UTF-8. The
  // last must still count as present, so presence cannot depend on decoding the value.
  for (std::optional<std::string> url : {std::optional<std::string>(), std::optional<std::string>("redis://x"),
                                         std::optional<std::string>("\xff\xfe")}) {
    ScopedEnv redis("REDIS_URL", url);
    for (const Case& c : cases) {
      OpCapture capture;
      // Without the key-value feature the bridge returns nothing, whatever the URL is, but it
      // emits its event all the same.
      EXPECT_FALSE(kdsl_kv_bridge(3, c.cols, c.k, true).has_value());
      const MetaValue d = only_meta(capture, "kdsl_kv_bridge");
      SCOPED_TRACE(c.cols);
      EXPECT_EQ(d.size(), 24u);
      EXPECT_EQ(cnt(d, "key_lg2c"), c.lg2c);
      EXPECT_EQ(cnt(d, "key_lg2k"), c.lg2k);
      EXPECT_EQ(flag(d, "redis_url_present"), url.has_value());
      EXPECT_EQ(str_of(d, "status"), "feature_disabled");
      EXPECT_FALSE(flag(d, "selected"));
      EXPECT_FALSE(flag(d, "kv_feature_enabled"));
      EXPECT_FALSE(flag(d, "choice_use_2ce"));
      EXPECT_EQ(cnt(d, "choice_wg"), 0u);
      EXPECT_EQ(cnt(d, "choice_segments"), 0u);
      // The variable's value never reaches the event.
      EXPECT_EQ(d.dump().find("redis://"), std::string::npos);
    }
  }
}

TEST(BackendOpEventsBridges, EnvironmentBridgeOutcomesWithTrimmedLengths) {
  PlannerEnv env;
  struct Case {
    const char* what;
    std::optional<std::string> program;
    const char* status;
    bool present;
    std::uint64_t len;
    bool hard;
    std::uint64_t soft;
  };
  // Lengths are those of the trimmed program: the padded one keeps 28 characters once the wide
  // space U+3000, the blanks and the newline are gone, and " wg: ; " keeps 5. Blank text ends up
  // the same as an unset variable, while a syntax error still reports its source as present.
  const Case cases[] = {
      {"unset", std::nullopt, "empty", false, 0, false, 0},
      {"spaces and a newline", "   \n", "empty", false, 0, false, 0},
      {"padded program", "\u3000 ctile: 3; radix: 3; midk: 2;\n ", "evaluated", true, 28, true, 0},
      {"soft hints only", "soft(wg, 64, 0.5, true); soft(u2, false, 0.25, true);", "evaluated", true, 53, false,
       2},
      {"syntax error", " wg: ; ", "eval_error", true, 5, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv program("VELLIX_HEUR_K", c.program);
    OpCapture capture;
    kdsl_env_bridge(2, 1000, 10, false, "midk");
    const MetaValue d = only_meta(capture, "kdsl_env_bridge");
    EXPECT_EQ(d.size(), 22u);
    EXPECT_EQ(str_of(d, "status"), c.status);
    EXPECT_EQ(str_of(d, "heuristic_kind"), "midk");
    EXPECT_EQ(flag(d, "source_present"), c.present);
    EXPECT_EQ(cnt(d, "source_len"), c.len);
    EXPECT_EQ(flag(d, "hard_present"), c.hard);
    // Soft hints are counted here and do not touch the override keys. The third row is the one
    // with hard settings, so it alone expects tile 3, radix 3 and mode 2 below.
    EXPECT_EQ(cnt(d, "soft_count"), c.soft);
    EXPECT_TRUE(flag(d, "kdsl_feature_enabled"));
    EXPECT_EQ(cnt(d, "kc"), load_sweet_bands("midk", 10));
    EXPECT_EQ(cnt(d, "override_ctile"), c.hard ? 3u : 0u);
    EXPECT_EQ(cnt(d, "override_radix"), c.hard ? 3u : 0u);
    EXPECT_EQ(cnt(d, "override_mode_midk"), c.hard ? 2u : 0u);
    EXPECT_EQ(cnt(d, "override_algo_topk"), 0u);
    EXPECT_EQ(cnt(d, "override_tile_cols"), 0u);
  }
}

TEST(BackendOpEventsFusion, WindowsOfOneFiveAndFortySteps) {
  struct Case {
    LatencyWindow window;
    std::uint64_t temporal, spectral;
  };
  // The number of steps is (upper - lower) / step + 1, with the bounds as second and third member
  // and the step as the last: (96 - 96) / 32 + 1 = 1, (4 - 0) / 1 + 1 = 5 and (39 - 0) / 1 + 1 =
  // 40. The spectrum is shorter than the profile in the two longer rows, 4 and 8 entries.
  const Case cases[] = {
      {{96, 96, 96, 64, 256, 32, 32}, 1, 1},
      {{2, 0, 4, 0, 8, 1, 1}, 5, 4},
      {{20, 0, 39, 0, 64, 4, 1}, 40, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temporal);
    OpCapture capture;
    const auto f = temporal_spectral_fusion(c.window, 3, 1000, 10, 32);
    ASSERT_TRUE(f.has_value());
    const MetaValue d = only_meta(capture, "temporal_spectral_fusion");
    EXPECT_EQ(d.size(), 21u);
    EXPECT_EQ(cnt(d, "temporal_len"), c.temporal);
    EXPECT_EQ(cnt(d, "fusion_cols"), c.temporal);
    EXPECT_EQ(cnt(d, "spectral_len"), c.spectral);
    EXPECT_EQ(cnt(d, "fusion_rows"), c.spectral);
    EXPECT_EQ(cnt(d, "window_lower"), c.window.lower);
    EXPECT_EQ(cnt(d, "window_upper"), c.window.upper);
    EXPECT_EQ(cnt(d, "window_stride"), c.window.step);
    EXPECT_EQ(cnt(d, "window_slack"), c.window.slack);
    EXPECT_EQ(cnt(d, "lanes"), 32u);
    // The event carries only the first entry of the profile and of the spectrum; the full vectors
    // stay in the returned value.
    EXPECT_EQ(num(d, "temporal_first"), f->profile.front());
    EXPECT_EQ(num(d, "spectral_first"), f->spectrum.front());
    EXPECT_EQ(num(d, "spectral_energy"), f->energy);
    EXPECT_EQ(num(d, "tempo_hint"), f->dominant_share);
    // A single step cannot vary over time, so its dominant frequency has to be 0.
    if (c.temporal == 1) EXPECT_EQ(num(d, "dominant_frequency"), 0.0);
  }
}

}  // namespace
}  // namespace qn::runtime
