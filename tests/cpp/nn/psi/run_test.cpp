// The psi synchronisation run: records and bus, phase fit, tick count, and
// whole runs on real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nn/psi/phase.h"
#include "psi_test_support.h"
#include "nn/psi/run.h"
#include "nn/psi/worker.h"
#include "telemetry/telemetry_hub.h"
#include "util/panic.h"

namespace qn::nn::psi {
namespace {

// Phases are kept in turns, from 0 up to 1, while std::sin and the branch frequencies work in
// radians; this factor converts between them.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

TEST(PsiPhaseMap, RecoversASyntheticCircleMap) {
  struct Case {
    double omega, coupling;
  };
  for (const Case c : {Case{0.13, 0.4}, Case{0.25, 0.9}, Case{0.05, -0.3}}) {
    std::vector<double> phases{0.21};
    for (int k = 0; k < 400; ++k) {
      const double p = phases.back();
      phases.push_back(wrap01(p + c.omega - c.coupling / kTwoPi * std::sin(kTwoPi * p)));
    }
    const auto fit = identify_phase_map(phases);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->omega_hat, c.omega, 1e-9);
    EXPECT_NEAR(fit->coupling_hat, c.coupling, 1e-9);
    EXPECT_LT(fit->residual, 1e-9);
  }
}

// The map has two unknowns, so a fit needs two increments and therefore three phases. Fifty equal
// phases fail for another reason: the sine term is the same at every point, which leaves the
// coupling undetermined.
TEST(PsiPhaseMap, TooFewOrDegeneratePhasesGiveNoFit) {
  EXPECT_FALSE(identify_phase_map(std::vector<double>{}));
  EXPECT_FALSE(identify_phase_map(std::vector<double>{0.1}));
  EXPECT_FALSE(identify_phase_map(std::vector<double>{0.1, 0.3}));
  EXPECT_FALSE(identify_phase_map(std::vector<double>(50, 0.0)));
  EXPECT_TRUE(identify_phase_map(std::vector<double>{0.1, 0.3, 0.7}));
  // An increment of exactly one half folds to -0.5.
  const auto fit = identify_phase_map(std::vector<double>{0.0, 0.5, 0.0, 0.25, 0.75});
  // The sine term is about 0 at the first three starting phases and 1 at 0.25, which is spread
  // enough to determine both parameters.
  ASSERT_TRUE(fit);
}

TEST(PsiPhaseMap, WindowLengthAndPhaseRange) {
  // The window is the larger of the two arguments, but never less than 3.
  EXPECT_EQ(identifier_window(2400, 600), 2400u);
  EXPECT_EQ(identifier_window(10, 600), 600u);
  EXPECT_EQ(identifier_window(2, 1), 3u);  // a fit needs three phases
  EXPECT_EQ(identifier_window(0, 0), 3u);
  PsiBranchState b{"b"};
  MetaMembConfig mm;
  // A negative time is included because the wrapped phase must stay in [0, 1) there too, where a
  // plain fmod would keep the sign.
  for (double t : {0.0, 0.37, 5.0, 1e3, -7.0}) {
    const double p = branch_phase(b, mm, t);
    EXPECT_GE(p, 0.0);
    EXPECT_LT(p, 1.0);
  }
  // No modulation and equal frequencies: the phase is -phase0 in turns.
  mm.delta = {0.0, 0.0, 0.0};
  b.omega0 = b.wd;
  b.phase0 = kTwoPi * 0.25;
  // A quarter turn of phase0 gives -0.25, which wraps to 0.75. With equal frequencies the time
  // cancels out, so 3.0 is an arbitrary choice.
  EXPECT_NEAR(branch_phase(b, mm, 3.0), 0.75, 1e-12);
}

// The run lasts 1000 drive periods of the slowest branch under the default config, and one more
// tick is added for t = 0. For wd 0.7 the period is about 8.97598, so the quotient by the step
// 0.01 is about 897597.9, rounded up to 897598, plus 1.
TEST(PsiTickCount, FromTheSlowestBranch) {
  PsiSynchroConfig config;
  const PsiBranchState def{"a"};
  EXPECT_EQ(psi_tick_count(config, {}), 1u);
  EXPECT_EQ(psi_tick_count(config, {def}), 897599u);
  PsiBranchState fast{"f"};
  fast.wd = 7.0;
  EXPECT_EQ(psi_tick_count(config, {fast, def}), 897599u);
  EXPECT_EQ(psi_tick_count(config, {fast}), static_cast<std::uint64_t>(std::ceil(kTwoPi / 7.0 * 1000 / 0.01)) + 1);
  PsiBranchState still{"s"};
  still.wd = 0.0;  // counts as 1e-9
  EXPECT_EQ(psi_tick_count(config, {still}), static_cast<std::uint64_t>(std::ceil(kTwoPi / 1e-9 * 1000 / 0.01)) + 1);
  config.step = -0.5;
  // A negative step gives a negative quotient, which counts as 0 before the 1 is added.
  EXPECT_EQ(psi_tick_count(config, {def}), 1u);
  config.step = 0.0;
  // The result is what the largest 64-bit value plus 1 wraps to. A run with 0 ticks then ends with
  // empty results, which EmptyInputsGiveEmptyResults relies on.
  EXPECT_EQ(psi_tick_count(config, {def}), 0u);  // infinite quotient wraps
  EXPECT_EQ(psi_tick_count(config, {}), 1u);     // 0 / 0 is NaN: one tick
}

// The first sample is due at t = 0 and then one per drive period, hence the + 1. Here the last
// tick lies at 8975.98, just past 1000 periods of about 8.97598, so the count is 1001. The 1e-12
// is the same slack that the rebuilt sampling loop further down uses for a sample due right on a
// tick.
TEST(PsiSampleCount, OncePerDrivePeriodUpToTheLastTick) {
  PsiSynchroConfig config;
  const PsiBranchState def{"a"};
  const double period = kTwoPi / 0.7;
  const std::uint64_t ticks = psi_tick_count(config, {def});
  const double last_t = static_cast<double>(ticks - 1) * 0.01;
  EXPECT_EQ(psi_sample_count(config, {def}, ticks), std::floor((last_t + 1e-12) / period) + 1.0);
  EXPECT_EQ(psi_sample_count(config, {def}, 0), 0.0);
  EXPECT_EQ(psi_sample_count(config, {def}, 1), 1.0);
  EXPECT_EQ(psi_sample_count(config, {}, 1), 0.0);
  PsiBranchState twin = def;  // the later branch of an id replaces the earlier one
  twin.wd = 7.0;
  // With either wd only the sample at t = 0 is due by t = 0.01, so the answer is 1 for the shared
  // id and not 2.
  EXPECT_EQ(psi_sample_count(config, {def, twin}, 2), 1.0);
  EXPECT_EQ(psi_sample_count(config, {twin, def}, 11), std::floor((10 * 0.01 + 1e-12) / period) + 1.0);
  PsiBranchState flat{"f"};
  flat.wd = std::numeric_limits<double>::infinity();  // period 0
  // The count is a double, so a period of 0 can be reported as infinity instead of overflowing an
  // integer.
  EXPECT_EQ(psi_sample_count(config, {flat}, 1), std::numeric_limits<double>::infinity());
}

TEST(PsiBus, BroadcastsInOrderAndDropsGoneReceivers) {
  PsiBus bus;
  PsiReceiver a = bus.subscribe();
  {
    PsiReceiver gone = bus.subscribe();
  }
  PsiReceiver b = bus.subscribe();
  // A destroyed receiver still counts until the next publish, which notices it and drops it from
  // the list.
  EXPECT_EQ(bus.subscriber_count(), 3u);
  bus.publish(TickMsg{1, 0.5, 0.1});
  bus.publish(StopMsg{});
  EXPECT_EQ(bus.subscriber_count(), 2u);
  for (PsiReceiver* r : {&a, &b}) {
    auto first = r->recv();
    ASSERT_TRUE(first && std::holds_alternative<TickMsg>(*first));
    EXPECT_EQ(std::get<TickMsg>(*first).index, 1u);
    auto second = r->recv();
    EXPECT_TRUE(second && std::holds_alternative<StopMsg>(*second));
  }
  // A message sent to one id must not reach the others. Receiver a has already taken both
  // broadcasts, so its queue has to be empty when it is drained below.
  bus.send_to(b.id(), TickMsg{9, 0.0, 0.0});
  auto only = b.recv();
  ASSERT_TRUE(only);
  EXPECT_EQ(std::get<TickMsg>(*only).index, 9u);
  std::deque<PsiMessage> left;
  a.drain_into(left);
  EXPECT_TRUE(left.empty());
}

TEST(PsiBus, ClosedWhenTheBusGoes) {
  auto bus = std::make_shared<PsiBus>();
  PsiReceiver r = bus->subscribe();
  bus->publish(TickMsg{});
  // This releases the only owner, so the bus is destroyed. A message queued before that can still
  // be received; only then does recv() return nothing.
  bus.reset();
  EXPECT_TRUE(r.recv());
  EXPECT_FALSE(r.recv());
}

TEST(PsiRecords, RegisterReplacesByIdAndPeriods) {
  PsiRunShared shared = PsiSynchro::new_shared();
  EXPECT_EQ(shared.state->snapshot().dt, 0.01);
  // Subscribing has to come before the registrations, or the first message would be missed.
  PsiReceiver r = shared.bus->subscribe();
  PsiBranchState b{"x"};
  PsiSynchro::register_branch(shared, b);
  b.gamma = 2.0;
  PsiSynchro::register_branch(shared, b);
  const ClockSnapshot s = shared.state->snapshot();
  ASSERT_EQ(s.branches.size(), 1u);
  EXPECT_EQ(s.branches.at("x").gamma, 2.0);
  auto m = r.recv();
  ASSERT_TRUE(m && std::holds_alternative<BranchRegisteredMsg>(*m));
  // The message keeps the branch as it was at its own registration, with the default gamma 1.3,
  // although the record has since been replaced by one with 2.0.
  EXPECT_EQ(std::get<BranchRegisteredMsg>(*m).branch->gamma, 1.3);

  PsiBranchState w{"w"};
  w.wd = 0.0;
  // poincare_period() is the plain quotient 2 * pi / wd, so 0 gives infinity and a negative wd a
  // negative period. drive_period() puts 1e-9 in place of an unusable wd such as NaN, which keeps
  // the run's timing finite.
  EXPECT_EQ(w.poincare_period(), std::numeric_limits<double>::infinity());
  w.wd = 2.0;
  EXPECT_EQ(w.poincare_period(), std::numbers::pi);
  w.wd = -1.0;
  EXPECT_EQ(w.poincare_period(), -kTwoPi);
  EXPECT_EQ(drive_period(std::nan("")), kTwoPi / 1e-9);
}

using psi_test::small_config;

// The ids are out of order and one occurs twice, so a run over these has to give two results,
// alpha before beta.
std::vector<PsiBranchState> small_branches() {
  PsiBranchState a{"beta"};
  PsiBranchState b{"alpha"};
  b.wd = 0.9;
  b.omega0 = 0.8;
  b.gamma = 1.1;
  return {a, b, PsiBranchState{"beta"}};  // the duplicate replaces the first
}

// Two ways to have nothing to do: no branches, and a step of 0, whose tick count wraps to 0.
// Telemetry is switched on to show that it adds no entries of its own.
TEST(PsiRun, EmptyInputsGiveEmptyResults) {
  PsiSynchroConfig config;
  config.telemetry = PsiTelemetryConfig{};
  for (const auto& [step, branches] :
       std::vector<std::pair<double, std::vector<PsiBranchState>>>{{0.01, {}}, {0.0, {PsiBranchState{"a"}}}}) {
    config.step = step;
    const PsiSynchroResult r = PsiSynchro::run(config, branches);
    EXPECT_TRUE(r.heatmaps.empty());
    EXPECT_TRUE(r.pulses.empty());
    EXPECT_TRUE(r.atlas_fragments.empty());
    EXPECT_TRUE(r.psi_readings.empty());
  }
}

// The ticker's brake: a tick more than the lead ahead of the sampler waits
// until the sampler has handled enough ticks, and a closed gate frees it.
TEST(PsiRunGate, HoldsTheTickerWithinItsLeadOfTheSampler) {
  using namespace std::chrono_literals;
  TickGate gate;
  const std::uint64_t lead = TickGate::kMaxTicksAhead;
  gate.wait_for_room(lead);  // within the lead: no wait
  std::atomic<bool> passed{false};
  std::thread ticker([&] {
    gate.wait_for_room(lead + 2);
    passed = true;
  });
  // A slow machine cannot make this check fail wrongly: if the thread has not even started yet,
  // passed is still false.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(passed.load()) << "two ticks past the lead";
  gate.handled();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(passed.load()) << "one tick past the lead";
  // The second handled tick brings the distance from lead + 2 down to the lead, which is allowed,
  // so the join returns.
  gate.handled();
  ticker.join();
  EXPECT_TRUE(passed.load());

  // Only the close can free this wait, since two handled ticks are far from enough. It does not
  // matter whether the thread waits before or after the gate closes.
  std::thread far([&] { gate.wait_for_room(100 * lead); });
  gate.close();
  far.join();
}

TEST(PsiRun, TooManyTicksFailBeforeAnyThread) {
  PsiBranchState slow{"s"};
  // With this wd a period is about 6.28 million time units, so the run would need some 6e11 ticks.
  // It is refused with the same text as a failed thread start.
  slow.wd = 1e-6;
  try {
    PsiSynchro::run(PsiSynchroConfig{}, {slow});
    FAIL() << "no failure";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), kSpawnText);
  }
}

TEST(PsiRun, TooManySamplesFailBeforeAnyThread) {
  // Few ticks, each due for a huge number of drive periods: without the
  // bound the sampler queued samples for ever.
  struct Case {
    double step, wd;
  };
  // In the first case the second tick falls at t = 1e38, by which some 1e37 periods of length 9
  // have passed. In the second the period is about 6e-38, so some 1e35 samples are due by t =
  // 0.01. In the third the period is 0 and the next due time would never move on.
  for (const Case c : {Case{1e38, 0.7}, Case{0.01, 1e38}, Case{0.01, std::numeric_limits<double>::infinity()}}) {
    PsiSynchroConfig config;
    config.step = c.step;
    PsiBranchState b{"b"};
    b.wd = c.wd;
    // Makes sure that the sample bound is what stops the run, since so few ticks pass the tick
    // bound.
    ASSERT_LE(psi_tick_count(config, {b}), 2u);
    try {
      PsiSynchro::run(config, {b});
      FAIL() << "no failure for step " << c.step << ", wd " << c.wd;
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), kSpawnText);
    }
  }
}

// Readings are numbered from psi_step_base upwards, one per distinct id. Two branches called "a"
// need one number, so the largest value still fits as a base; "a" and "b" need two, so the base
// may be at most one less.
TEST(PsiRun, ReadingStepsPastTheLargestU64FailBeforeAnyThread) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  PsiSynchroConfig config = small_config();
  config.telemetry = PsiTelemetryConfig{};
  config.telemetry->psi_step_base = kMax;
  EXPECT_TRUE(psi_steps_fit(config, {PsiBranchState{"a"}, PsiBranchState{"a"}}));
  EXPECT_FALSE(psi_steps_fit(config, {PsiBranchState{"a"}, PsiBranchState{"b"}}));
  config.telemetry->psi_step_base = kMax - 1;
  EXPECT_TRUE(psi_steps_fit(config, {PsiBranchState{"a"}, PsiBranchState{"b"}}));
  config.telemetry->psi_step_base = kMax;
  try {
    PsiSynchro::run(config, {PsiBranchState{"a"}, PsiBranchState{"b"}});
    FAIL() << "no failure";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), kPsiStepBaseText);
  }
}

TEST(PsiRunThreads, SameHeatmapsOnEveryRepetition) {
  const PsiSynchroResult first = PsiSynchro::run(small_config(), small_branches());
  ASSERT_EQ(first.heatmaps.size(), 2u);
  EXPECT_EQ(first.heatmaps[0].branch_id, "alpha");
  EXPECT_EQ(first.heatmaps[1].branch_id, "beta");
  EXPECT_EQ(first.heatmaps[0].gamma, 1.1);
  for (const HeatmapResult& h : first.heatmaps) {
    EXPECT_EQ(h.matrix.size(), 6u);
    EXPECT_FALSE(h.tongues.empty());
    EXPECT_TRUE(std::isfinite(h.kappa_hat));
  }
  ASSERT_EQ(first.pulses.size(), 2u);
  EXPECT_EQ(first.pulses[1].branch_id, "beta");
  EXPECT_EQ(first.pulses[1].pulse.ts, 1u);
  // The pulse is stamped with the position of its branch in the result, 1 for beta, and equals a
  // conversion of the heat map made afterwards.
  EXPECT_EQ(first.pulses[1].pulse, first.heatmaps[1].to_zpulse(1));
  ASSERT_EQ(first.psi_readings.size(), 2u);
  // Without telemetry the reading steps start at 0 and the fragments carry no timestamp.
  EXPECT_EQ(first.psi_readings[0].second.step, 0u);
  EXPECT_EQ(first.psi_readings[1].second.step, 1u);
  ASSERT_EQ(first.atlas_fragments.size(), 2u);
  EXPECT_FALSE(first.atlas_fragments[0].second.timestamp);
  for (int rep = 0; rep < 4; ++rep) {
    const PsiSynchroResult again = PsiSynchro::run(small_config(), small_branches());
    // Exact equality is meant: how the threads happen to be scheduled must not change a single
    // value.
    EXPECT_EQ(again.heatmaps, first.heatmaps) << "repetition " << rep;
  }
}

TEST(PsiRunThreads, AStopCheckThatSaysNoLeavesTheResult) {
  // A short pause per tick keeps the run going long enough to be asked.
  PsiSynchroConfig config = small_config();
  config.samples = 20;
  config.ticker_interval = PsiDuration{0, 20'000};
  int asked = 0;
  const auto stopped = PsiSynchro::run(config, small_branches(), [&] {
    ++asked;
    return false;
  });
  // With a stop check, run() returns an optional that is empty only after a stop, so a value is
  // expected here.
  ASSERT_TRUE(stopped);
  EXPECT_GT(asked, 0);
  EXPECT_EQ(stopped->heatmaps, PsiSynchro::run(config, small_branches()).heatmaps);
}

TEST(PsiRunThreads, AStopEndsTheRunWithoutAResultOrHubWrites) {
  // Runs that would go on for an hour or more: only the stop ends them early.
  struct Case {
    const char* name;
    void (*shape)(PsiSynchroConfig&);
    // The number of the call that is answered with yes. A 3 shows that the run goes on asking
    // after a no.
    int yes_at;
  };
  const Case cases[] = {
      {"inside the ticker's pause", [](PsiSynchroConfig& c) { c.ticker_interval = PsiDuration{3600, 0}; }, 1},
      {"asked again while it pauses", [](PsiSynchroConfig& c) { c.ticker_interval = PsiDuration{3600, 0}; }, 3},
      {"between ticks", [](PsiSynchroConfig& c) { c.samples = 500'000; }, 1},
      {"inside a heat-map scan",
       [](PsiSynchroConfig& c) {
         // Four million cells with 100,000 samples each make about 4e11 map steps a scan, so the
         // stop has to be noticed inside the scan.
         c.circle_map.lam_bins = 2000;
         c.circle_map.wd_bins = 2000;
         c.circle_map.samples = 100'000;
       },
       3},
  };
  for (const Case& c : cases) {
    PsiSynchroConfig config = small_config();
    c.shape(config);
    // Both emit flags are on, so a run that went through to the end would write to the hub and
    // change the history size compared below.
    config.telemetry = PsiTelemetryConfig{50.0f, 100, true, true};
    const auto before_frames = telemetry::atlas_history().size();
    int asked = 0;
    // Only the call with exactly this number says yes. A further call would say no and push the
    // counter past yes_at, which the check below catches.
    const auto result = PsiSynchro::run(config, small_branches(), [&] { return ++asked == c.yes_at; });
    EXPECT_FALSE(result) << c.name;
    EXPECT_EQ(asked, c.yes_at) << c.name;  // not asked again once it said yes
    EXPECT_EQ(telemetry::atlas_history().size(), before_frames) << c.name;
  }
}

TEST(PsiRunThreads, TheHeatmapIsTheScanOfTheLastIdentification) {
  // One branch: rebuild its last identification by hand from the same phases.
  PsiSynchroConfig c = small_config();
  const PsiBranchState b{"solo"};
  const PsiSynchroResult r = PsiSynchro::run(c, {b});
  ASSERT_EQ(r.heatmaps.size(), 1u);
  const std::uint64_t ticks = psi_tick_count(c, {b});
  std::vector<double> phases;
  double next_t = 0.0, clock = 0.0;
  for (std::uint64_t i = 0; i < ticks; ++i) {
    // The clock is summed up step by step, not computed as i * step, because the results are
    // compared exactly and the rounding has to match that of the run.
    const double t = clock;
    clock = t + c.step;
    while (next_t <= t + 1e-12) {
      // The phase is taken at the tick's time and not at the due time: with step 0.05 the sample
      // due at about 8.976 is taken at 9.0. The due time itself moves on by exact periods, so such
      // delays do not add up.
      phases.push_back(branch_phase(b, c.metamemb, t));
      next_t += drive_period(b.wd);
    }
  }
  ASSERT_GE(phases.size(), c.max_ident_points);
  // Only the latest max_ident_points phases, 24 here, enter the last fit.
  std::vector<double> window(phases.end() - static_cast<std::ptrdiff_t>(c.max_ident_points), phases.end());
  const auto fit = identify_phase_map(window);
  ASSERT_TRUE(fit);
  // The fitted coupling is divided by the branch's lambda_, since the scan multiplies kappa_hat by
  // each lam of its grid again.
  EXPECT_EQ(r.heatmaps[0].kappa_hat, fit->coupling_hat / b.lambda_);
  EXPECT_EQ(r.heatmaps[0], scan_heatmap("solo", b, fit->coupling_hat / b.lambda_, c.circle_map));
}

TEST(PsiRunThreads, HubReceivesWhatTheEmitFlagsSay) {
  struct Case {
    bool telemetry, emit_atlas, emit_psi;
  };
  const Case cases[] = {{false, true, true}, {true, true, true}, {true, false, true}, {true, true, false},
                        {true, false, false}};
  for (const Case& c : cases) {
    PsiSynchroConfig config = small_config();
    if (c.telemetry) config.telemetry = PsiTelemetryConfig{50.0f, 100, c.emit_atlas, c.emit_psi};
    // The hub outlives a single run and may hold entries from earlier cases or tests, so its state
    // is noted first and only changes are judged.
    const auto before_frames = telemetry::atlas_history().size();
    const auto before_reading = telemetry::latest_psi_reading();
    const PsiSynchroResult r = PsiSynchro::run(config, small_branches());
    ASSERT_EQ(r.atlas_fragments.size(), 2u);  // listed whatever the flags
    ASSERT_EQ(r.psi_readings.size(), 2u);
    const auto frame = telemetry::latest_atlas_frame();
    const auto reading = telemetry::latest_psi_reading();
    const bool published_atlas = c.telemetry && c.emit_atlas;
    const bool published_psi = c.telemetry && c.emit_psi;
    if (!c.telemetry) {
      EXPECT_EQ(telemetry::atlas_history().size(), before_frames);
      EXPECT_EQ(reading.has_value(), before_reading.has_value());
      EXPECT_EQ(r.psi_readings[0].second.step, 0u);
      continue;
    }
    EXPECT_EQ(r.atlas_fragments[0].second.timestamp, 50.0f);
    EXPECT_EQ(r.psi_readings[0].second.step, 100u);
    EXPECT_EQ(r.psi_readings[1].second.step, 101u);
    if (published_psi) {
      ASSERT_TRUE(reading);
      // The hub returns the latest reading. The base is 100 and readings go out in result order,
      // so beta's 101 is left.
      EXPECT_EQ(reading->step, 101u);  // the last one, in result order
      EXPECT_EQ(reading->total, r.psi_readings[1].second.total);
    }
    if (published_atlas) {
      ASSERT_TRUE(frame);
      // Both branches appear in the notes of one frame, so their fragments were merged into it.
      const auto& notes = frame->notes;
      EXPECT_NE(std::find(notes.begin(), notes.end(), "psi.synchro.branch:alpha"), notes.end());
      EXPECT_NE(std::find(notes.begin(), notes.end(), "psi.synchro.branch:beta"), notes.end());
      EXPECT_TRUE(frame->metric_value("psi.synchro.gamma"));
    }
    if (!published_atlas && !published_psi) {
      EXPECT_EQ(telemetry::atlas_history().size(), before_frames);
    }
  }
}

}  // namespace
}  // namespace qn::nn::psi
