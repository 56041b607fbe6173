#include "nn/psi/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "nn/psi/phase.h"
#include "nn/psi/worker.h"
#include "telemetry/telemetry_hub.h"
#include "util/panic.h"

namespace qn::nn::psi {
namespace {

std::uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The end of a thread body, for a caller that waits for it a slice at a time.
struct Finished {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;

  void set() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, d, [&] { return done; });
  }
};

// A thread body that swallows its own failure: the run joins the thread and
// goes on without it.
template <class F>
std::thread start_thread(F&& body, std::shared_ptr<Finished> finished) {
  return std::thread([body = std::forward<F>(body), finished = std::move(finished)]() mutable {
    try {
      body();
    } catch (...) {
    }
    finished->set();
  });
}

// Sleeps in slices of at most an hour, so that a pause of any length is slept
// whole without overflowing the clock's count; a stop request ends it early.
void pause(const PsiDuration& d, RunStop& stop) {
  std::uint64_t secs = d.secs;
  while (secs > 0) {
    const std::uint64_t slice = std::min<std::uint64_t>(secs, 3600);
    if (stop.sleep_for(std::chrono::seconds(slice))) return;
    secs -= slice;
  }
  if (d.nanos > 0) stop.sleep_for(std::chrono::nanoseconds(d.nanos));
}

// How often a run's caller is asked whether to stop while it waits.
constexpr std::chrono::milliseconds kStopPoll{50};

}  // namespace

std::uint64_t psi_tick_count(const PsiSynchroConfig& config, const std::vector<PsiBranchState>& branches) {
  double h = 0.0;
  for (const PsiBranchState& b : branches) {
    const double candidate = drive_period(b.wd) * static_cast<double>(config.samples);
    if (!std::isnan(candidate) && candidate > h) h = candidate;
  }
  const std::uint64_t c = saturating_u64(std::ceil(h / config.step));
  return c + 1;  // wraps to 0 at the largest u64
}

double psi_sample_count(const PsiSynchroConfig& config, const std::vector<PsiBranchState>& branches,
                        std::uint64_t ticks) {
  if (ticks == 0) return 0.0;
  // With more than one tick the step is positive and finite (psi_tick_count).
  const double last_t = ticks > 1 ? static_cast<double>(ticks - 1) * config.step : 0.0;
  std::map<std::string, double> periods;
  for (const PsiBranchState& b : branches) periods[b.branch_id] = drive_period(b.wd);
  double total = 0.0;
  for (const auto& [id, period] : periods) {
    total += period > 0.0 ? std::floor((last_t + 1e-12) / period) + 1.0 : std::numeric_limits<double>::infinity();
  }
  return total;
}

bool psi_steps_fit(const PsiSynchroConfig& config, const std::vector<PsiBranchState>& branches) {
  if (!config.telemetry || branches.empty()) return true;
  std::set<std::string_view> ids;
  for (const PsiBranchState& b : branches) ids.insert(b.branch_id);
  return ids.size() - 1 <= std::numeric_limits<std::uint64_t>::max() - config.telemetry->psi_step_base;
}

void psi_ticker_loop(PsiRunShared shared, std::uint64_t ticks, std::optional<PsiDuration> interval,
                     std::shared_ptr<TickGate> gate) {
  for (std::uint64_t i = 0; i < ticks; ++i) {
    if (shared.stop->requested()) return;
    gate->wait_for_room(i);
    double t = 0.0, dt = 0.0;
    {
      auto clock = shared.state->lock();
      t = clock->t;
      dt = clock->dt;
      clock->t = t + dt;
    }
    shared.bus->publish(TickMsg{i, t, dt});
    if (interval) pause(*interval, *shared.stop);
  }
}

void psi_collector_loop(PsiReceiver receiver, std::shared_ptr<ResultTable> table) {
  while (auto message = receiver.recv()) {
    if (std::holds_alternative<StopMsg>(*message)) break;
    const auto* heatmap = std::get_if<HeatmapMsg>(&*message);
    if (!heatmap) continue;
    auto guard = table->lock();
    if (!guard) panic(kPoisonedText);
    (*guard)->insert_or_assign(heatmap->heatmap->branch_id, *heatmap->heatmap);
  }
}

namespace PsiSynchro {

PsiSynchroResult run(const PsiSynchroConfig& config, std::vector<PsiBranchState> branches) {
  return *run(config, std::move(branches), StopCheck{});
}

std::optional<PsiSynchroResult> run(const PsiSynchroConfig& config, std::vector<PsiBranchState> branches,
                                    const StopCheck& stop) {
  const std::uint64_t ticks = psi_tick_count(config, branches);
  if (ticks > kMaxPsiTicks) panic(kSpawnText);
  if (!(psi_sample_count(config, branches, ticks) <= kMaxPsiSamples)) panic(kSpawnText);
  if (!psi_steps_fit(config, branches)) panic(kPsiStepBaseText);

  PsiRunShared shared = new_shared();
  {
    auto clock = shared.state->lock();
    clock->t = 0.0;
    clock->dt = config.step;
    clock->branches.clear();
  }
  auto publish_snapshot = [&] {
    ClockSnapshot s = shared.state->snapshot();
    shared.bus->publish(SnapshotMsg{s.t, s.dt, std::make_shared<const BranchMap>(std::move(s.branches))});
  };
  publish_snapshot();
  for (const PsiBranchState& b : branches) register_branch(shared, b);
  publish_snapshot();

  auto table = std::make_shared<ResultTable>();
  auto gate = std::make_shared<TickGate>();
  // Pipeline order: sampler, identifier, heat-map worker, collector.
  struct Stage {
    std::uint64_t id;
    std::shared_ptr<Finished> finished;
    std::thread thread;
  };
  std::vector<Stage> stages;
  stages.reserve(4);
  auto ticker_finished = std::make_shared<Finished>();
  std::thread ticker;
  // While a thread runs, `stop` is asked every kStopPoll; its first yes stops
  // the ticker (releasing the brake it may wait at) and the heat-map scans.
  bool stopped = false;
  auto join = [&](std::thread& thread, Finished& finished) {
    if (!thread.joinable()) return;
    if (stop) {
      while (!finished.wait_for(kStopPoll)) {
        if (stopped || !stop()) continue;
        stopped = true;
        shared.stop->request();
        gate->close();
      }
    }
    thread.join();
  };
  // A finished start lets the ticker run out under the sampler's brake; an
  // abandoned one releases the brake first, since the sampler may not exist.
  auto stop_and_join = [&](bool abandon) {
    if (ticker.joinable()) {
      if (abandon) gate->close();
      join(ticker, *ticker_finished);
    }
    for (Stage& s : stages) {
      // Every stage before this one has ended, so a channel closed after its
      // queue stops the stage as a Stop queued last would. That is the way
      // when the Stop cannot be sent (no memory to queue it, or a bus that a
      // failed allocation poisoned): the stage must end, since a joinable
      // thread left behind would end the process.
      try {
        shared.bus->send_to(s.id, StopMsg{});
      } catch (...) {
        shared.bus->close_channel(s.id);
      }
      join(s.thread, *s.finished);
    }
  };
  try {
    {
      PsiReceiver rx = shared.bus->subscribe();
      const std::uint64_t id = rx.id();
      auto finished = std::make_shared<Finished>();
      SamplerStart start = sampler_start(*shared.state);
      std::thread thread = start_thread(
          [rx = std::move(rx), shared, mm = config.metamemb, start = std::move(start), gate]() mutable {
            psi_phase_sampler_loop(std::move(rx), std::move(shared), mm, std::move(start), gate);
          },
          finished);
      stages.push_back({id, std::move(finished), std::move(thread)});
    }
    {
      PsiReceiver rx = shared.bus->subscribe();
      const std::uint64_t id = rx.id();
      auto finished = std::make_shared<Finished>();
      std::thread thread = start_thread(
          [rx = std::move(rx), shared, mx = config.max_ident_points, mn = config.min_ident_points]() mutable {
            psi_identifier_loop(std::move(rx), std::move(shared), mx, mn);
          },
          finished);
      stages.push_back({id, std::move(finished), std::move(thread)});
    }
    {
      PsiReceiver rx = shared.bus->subscribe();
      const std::uint64_t id = rx.id();
      auto finished = std::make_shared<Finished>();
      std::thread thread = start_thread(
          [rx = std::move(rx), shared, cm = config.circle_map]() mutable {
            psi_heatmap_loop(std::move(rx), std::move(shared), cm);
          },
          finished);
      stages.push_back({id, std::move(finished), std::move(thread)});
    }
    {
      PsiReceiver rx = shared.bus->subscribe();
      const std::uint64_t id = rx.id();
      auto finished = std::make_shared<Finished>();
      std::thread thread = start_thread(
          [rx = std::move(rx), table]() mutable { psi_collector_loop(std::move(rx), table); }, finished);
      stages.push_back({id, std::move(finished), std::move(thread)});
    }
    ticker = start_thread(
        [shared, ticks, interval = config.ticker_interval, gate]() mutable {
          psi_ticker_loop(std::move(shared), ticks, interval, gate);
        },
        ticker_finished);
  } catch (const std::system_error&) {
    stop_and_join(true);
    panic(kSpawnText);
  } catch (...) {
    // A failed allocation between two starts: the stages started so far
    // are stopped and joined before the failure leaves the run (a joinable
    // thread left behind would end the process).
    stop_and_join(true);
    throw;
  }
  stop_and_join(false);
  if (stopped) return std::nullopt;

  PsiSynchroResult result;
  {
    auto guard = table->lock();
    if (!guard) panic(kPoisonedText);
    for (auto& [key, heatmap] : **guard) result.heatmaps.push_back(std::move(heatmap));
  }
  table.reset();
  shared = {};

  const std::optional<PsiTelemetryConfig>& tel = config.telemetry;
  const std::optional<float> timestamp = tel ? tel->atlas_timestamp : std::nullopt;
  const std::uint64_t base = tel ? tel->psi_step_base : 0;
  for (std::size_t i = 0; i < result.heatmaps.size(); ++i) {
    const HeatmapResult& h = result.heatmaps[i];
    result.pulses.push_back(PsiSynchroPulse{h.branch_id, h.to_zpulse(i)});
  }
  for (const HeatmapResult& h : result.heatmaps) {
    if (auto f = h.to_atlas_fragment(timestamp)) result.atlas_fragments.emplace_back(h.branch_id, std::move(*f));
  }
  for (std::size_t i = 0; i < result.heatmaps.size(); ++i) {
    const HeatmapResult& h = result.heatmaps[i];
    if (auto r = h.to_psi_reading(base + i)) result.psi_readings.emplace_back(h.branch_id, std::move(*r));
  }
  if (tel) {
    if (tel->emit_atlas) {
      for (const auto& [id, fragment] : result.atlas_fragments) telemetry::merge_atlas_fragment(fragment);
    }
    if (tel->emit_psi) {
      for (const auto& [id, reading] : result.psi_readings) telemetry::publish_psi_reading(reading);
    }
  }
  return result;
}

}  // namespace PsiSynchro
}  // namespace qn::nn::psi
