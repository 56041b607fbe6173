// The records of a psi synchronisation run: its configuration with the
// defaults, the oscillator branch, the shared clock and branch map, and the
// broadcast bus of unbounded channels over which the run's threads talk.
//
// Thread safety: the configuration records and PsiBranchState are plain
// values. PsiSharedState, PsiBus and the channels lock internally and are
// shared between the run's threads through shared_ptr handles.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nn/psi/heatmap.h"
#include "util/poison_mutex.h"

namespace qn::nn::psi {

struct MetaMembConfig {
  std::array<double, 3> delta{0.03, 0.05, 0.02};
  std::array<double, 3> omega{1.2, 0.9, 1.6};
  std::array<double, 3> theta{0.0, 1.0, 2.5};
};

struct CircleLockMapConfig {
  double lam_min = 0.0;
  double lam_max = 2.0;
  std::uint64_t lam_bins = 60;
  double wd_min = 0.3;
  double wd_max = 1.2;
  std::uint64_t wd_bins = 80;
  std::uint64_t burn_in = 200;
  std::uint64_t samples = 300;
  std::uint64_t qmax = 8;
};

struct PsiTelemetryConfig {
  std::optional<float> atlas_timestamp;
  std::uint64_t psi_step_base = 0;
  bool emit_atlas = true;
  bool emit_psi = true;
};

// A pause of whole seconds and nanoseconds (below 1e9).
struct PsiDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

struct PsiSynchroConfig {
  std::optional<PsiTelemetryConfig> telemetry;
  std::optional<PsiDuration> ticker_interval;  // the ticker's pause after each tick
  double step = 0.01;
  std::uint64_t samples = 1000;
  std::uint64_t min_ident_points = 600;
  std::uint64_t max_ident_points = 2400;
  MetaMembConfig metamemb;
  CircleLockMapConfig circle_map;
};

// One driven oscillator.
struct PsiBranchState {
  std::string branch_id;
  double gamma = 1.3;
  double lambda_ = 1.0;
  double wd = 0.7;  // drive angular frequency
  double omega0 = 0.72;  // natural angular frequency
  double drift_coupled = 1.05;
  double phase0 = 0.0;

  // 2 pi / wd; +inf when |wd| <= DBL_EPSILON.
  double poincare_period() const;
};

// 2 pi / max(wd, 1e-9); a wd below 1e-9 or NaN counts as 1e-9.
double drive_period(double wd);

using BranchMap = std::map<std::string, PsiBranchState>;

// Failures of the run's locks and threads (qn::Panic texts).
inline constexpr const char* kPoisonedText = "called `Result::unwrap()` on an `Err` value";
inline constexpr const char* kSpawnText = "failed to spawn thread";

// The shared clock and branch map of one run.
struct SharedClock {
  double t = 0.0;
  double dt = 0.01;
  BranchMap branches;
};

struct ClockSnapshot {
  double t = 0.0;
  double dt = 0.0;
  BranchMap branches;
};

class PsiSharedState {
 public:
  // (t, dt, copy of the branch map) under the lock; panics when poisoned.
  ClockSnapshot snapshot();
  // The guarded clock; panics when poisoned.
  util::PoisonMutex<SharedClock>::Guard lock();

 private:
  util::PoisonMutex<SharedClock> clock_;
};

// Message payloads. Large payloads are shared immutable values, so each
// subscriber's copy of a message costs a reference count, not a deep copy.
struct SnapshotMsg {
  double t = 0.0;
  double dt = 0.0;
  std::shared_ptr<const BranchMap> branches;
};
struct BranchRegisteredMsg {
  std::shared_ptr<const PsiBranchState> branch;
};
struct TickMsg {
  std::uint64_t index = 0;
  double t = 0.0;  // clock time before the advance
  double dt = 0.0;
};
struct PhaseSampleData {
  std::string key;
  PsiBranchState branch;
  std::uint64_t count = 0;
  double t = 0.0;
  double phase = 0.0;  // turns, in [0, 1)
};
struct PhaseSampleMsg {
  std::shared_ptr<const PhaseSampleData> sample;
};
struct BranchIdentifiedData {
  std::string key;
  PsiBranchState branch;
  double omega_hat = 0.0;
  double coupling_hat = 0.0;
  double kappa_hat = 0.0;
  double residual = 0.0;
};
struct BranchIdentifiedMsg {
  std::shared_ptr<const BranchIdentifiedData> identified;
};
struct HeatmapMsg {
  std::shared_ptr<const HeatmapResult> heatmap;
};
struct StopMsg {};

using PsiMessage = std::variant<SnapshotMsg, BranchRegisteredMsg, TickMsg, PhaseSampleMsg, BranchIdentifiedMsg,
                                HeatmapMsg, StopMsg>;

namespace detail {
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PsiMessage> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// The receiving end of one unbounded FIFO channel; owned by one thread.
class PsiReceiver {
 public:
  PsiReceiver(std::uint64_t id, std::shared_ptr<detail::Channel> channel) : id_(id), channel_(std::move(channel)) {}
  PsiReceiver(PsiReceiver&&) noexcept = default;
  PsiReceiver& operator=(PsiReceiver&&) noexcept = default;
  ~PsiReceiver();
  // Blocks until a message arrives; nothing once every sender is gone and the
  // queue is empty.
  std::optional<PsiMessage> recv();
  // Moves every queued message to the back of `out` without waiting.
  void drain_into(std::deque<PsiMessage>& out);
  // The subscription this receiver belongs to.
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_ = 0;
  std::shared_ptr<detail::Channel> channel_;
};

// The broadcast bus: an ordered list of channel senders.
class PsiBus {
 public:
  ~PsiBus();
  // A new channel whose sender is appended to the list.
  PsiReceiver subscribe();
  // A copy to every subscriber in list order; subscribers whose receiver is
  // gone are removed after the pass.
  void publish(const PsiMessage& message);
  // A copy to the one subscriber `id`, when it is still on the bus.
  void send_to(std::uint64_t id, const PsiMessage& message);
  // Takes subscriber `id` off the bus, poisoned or not: its receiver gets
  // what is queued, then sees its channel closed. Allocates nothing.
  void close_channel(std::uint64_t id);
  std::size_t subscriber_count();

 private:
  struct Subscriber {
    std::uint64_t id;
    std::shared_ptr<detail::Channel> channel;
  };
  struct Subscribers {
    std::vector<Subscriber> list;
    std::uint64_t next_id = 1;
  };
  util::PoisonMutex<Subscribers> subscribers_;
};

// The ticker's brake: the sampler counts the ticks it has handled, and the
// ticker waits while the sampler is more than `kMaxTicksAhead` behind. Closed
// (never waits again) once the sampler ends.
class TickGate {
 public:
  static constexpr std::uint64_t kMaxTicksAhead = 4096;
  void handled();
  void close();
  // Waits until tick `index` is at most kMaxTicksAhead ahead of the sampler.
  void wait_for_room(std::uint64_t index);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t handled_ = 0;
  bool closed_ = false;
};

// A run given up by its caller: once requested, the ticker makes no more ticks
// (and wakes from its pause) and the heat-map worker scans nothing more.
class RunStop {
 public:
  void request();
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  // Sleeps for `d` or until a request; true when a request ended the sleep.
  bool sleep_for(std::chrono::nanoseconds d);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

struct PsiRunShared {
  std::shared_ptr<PsiSharedState> state;
  std::shared_ptr<PsiBus> bus;
  std::shared_ptr<RunStop> stop = std::make_shared<RunStop>();
};

namespace PsiSynchro {
// The state (t 0.0, dt 0.01, no branches) and bus of a new run.
PsiRunShared new_shared();
// Stores a copy of the branch under its id (replacing an earlier one), then
// publishes BranchRegistered; the state lock is released before publishing.
void register_branch(const PsiRunShared& shared, const PsiBranchState& branch);
}  // namespace PsiSynchro

}  // namespace qn::nn::psi
