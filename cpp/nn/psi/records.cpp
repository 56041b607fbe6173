/*
 * Threads of a run exchange messages here through one queue per subscriber. PsiBus copies a
 * message into each queue while holding its own lock and then the channel's, whereas a receiver
 * takes only the channel's lock, so a blocked reader does not hold up publishers. Either end can
 * finish first: a dead receiver makes the next send fail and leaves the list, and a sender count
 * of zero ends recv once the queue is empty. TickGate and RunStop are separate signals built on a
 * flag or counter, a mutex and a condition variable.
 */
#include "nn/psi/records.h"

#include <cmath>
#include <numbers>

#include "util/panic.h"

namespace qn::nn::psi {

// Unlike drive_period, this keeps the sign, so a negative wd gives a negative period.
double PsiBranchState::poincare_period() const {
  if (std::abs(wd) <= 2.220446049250313e-16) return std::numeric_limits<double>::infinity();
  return 2.0 * std::numbers::pi / wd;
}

double drive_period(double wd) {
  // NaN needs its own test because it compares false with everything. The floor caps the period at
  // about 6.28e9.
  const double w = (std::isnan(wd) || wd < 1e-9) ? 1e-9 : wd;
  return 2.0 * std::numbers::pi / w;
}

util::PoisonMutex<SharedClock>::Guard PsiSharedState::lock() {
  auto guard = clock_.lock();
  if (!guard) panic(kPoisonedText);
  return std::move(*guard);
}

ClockSnapshot PsiSharedState::snapshot() {
  auto guard = lock();
  return ClockSnapshot{guard->t, guard->dt, guard->branches};
}

PsiReceiver::~PsiReceiver() {
  // A moved-from receiver holds no channel and has nothing to close.
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
  // The bus may still hold the channel, so clearing the queue releases the payloads now.
  channel_->queue.clear();
}

std::optional<PsiMessage> PsiReceiver::recv() {
  std::unique_lock lock(channel_->mutex);
  // Queued messages win over closure: after the last sender goes, recv still hands out the rest
  // before returning nothing.
  channel_->ready.wait(lock, [&] { return !channel_->queue.empty() || channel_->senders == 0; });
  if (channel_->queue.empty()) return std::nullopt;
  PsiMessage m = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return m;
}

void PsiReceiver::drain_into(std::deque<PsiMessage>& out) {
  std::lock_guard lock(channel_->mutex);
  for (auto& m : channel_->queue) out.push_back(std::move(m));
  channel_->queue.clear();
}

namespace {
// False when the receiving end is gone.
bool send(detail::Channel& channel, const PsiMessage& message) {
  {
    std::lock_guard lock(channel.mutex);
    if (!channel.receiver_alive) return false;
    channel.queue.push_back(message);
  }
  channel.ready.notify_one();
  return true;
}

// Must run once per subscriber, together with its removal from the list: subscribe sets the count
// to 1, and a second drop would wrap it below zero.
void drop_sender(detail::Channel& channel) {
  {
    std::lock_guard lock(channel.mutex);
    channel.senders -= 1;
  }
  channel.ready.notify_all();
}
}  // namespace

PsiBus::~PsiBus() {
  // The senders go with the bus: receivers then see their channels closed.
  if (auto guard = subscribers_.lock()) {
    for (auto& s : (*guard)->list) drop_sender(*s.channel);
    (*guard)->list.clear();
  }
}

PsiReceiver PsiBus::subscribe() {
  auto guard = subscribers_.lock();
  if (!guard) panic(kPoisonedText);
  auto channel = std::make_shared<detail::Channel>();
  channel->senders = 1;
  // Ids are not reused, so they stay valid while list positions shift on removal.
  const std::uint64_t id = (*guard)->next_id++;
  (*guard)->list.push_back(Subscriber{id, channel});
  return PsiReceiver(id, std::move(channel));
}

// The bus lock is held for the whole pass, so concurrent publishes reach all subscribers in the
// same order.
void PsiBus::publish(const PsiMessage& message) {
  auto guard = subscribers_.lock();
  if (!guard) panic(kPoisonedText);
  auto& list = (*guard)->list;
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!send(*list[i].channel, message)) gone.push_back(i);
  }
  // Erasing from the back keeps the remaining indices right: with 1 and 3 gone, removing 3 first
  // leaves 1 in place.
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    drop_sender(*list[*it].channel);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

void PsiBus::send_to(std::uint64_t id, const PsiMessage& message) {
  auto guard = subscribers_.lock();
  if (!guard) panic(kPoisonedText);
  auto& list = (*guard)->list;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id != id) continue;
    if (!send(*list[i].channel, message)) {
      drop_sender(*list[i].channel);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return;
  }
}

void PsiBus::close_channel(std::uint64_t id) {
  // Also on a poisoned bus: what poisons it is a failed allocation in a
  // push that left the list and the queues as they were.
  auto guard = subscribers_.lock_ignoring_poison();
  auto& list = guard->list;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id != id) continue;
    drop_sender(*list[i].channel);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

std::size_t PsiBus::subscriber_count() {
  auto guard = subscribers_.lock();
  if (!guard) panic(kPoisonedText);
  return (*guard)->list.size();
}

void TickGate::handled() {
  {
    std::lock_guard lock(mutex_);
    handled_ += 1;
  }
  changed_.notify_all();
}

void TickGate::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void TickGate::wait_for_room(std::uint64_t index) {
  std::unique_lock lock(mutex_);
  // With nothing handled yet, tick 4096 passes and tick 4097 waits.
  changed_.wait(lock, [&] { return closed_ || index <= handled_ + kMaxTicksAhead; });
}

void RunStop::request() {
  {
    std::lock_guard lock(mutex_);
    // The flag is atomic for requested(), yet it is set under the mutex so that a sleeper between
    // its check and its wait cannot miss the wake-up.
    requested_.store(true, std::memory_order_relaxed);
  }
  changed_.notify_all();
}

bool RunStop::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mutex_);
  // A request made before the call returns true at once, without sleeping.
  return changed_.wait_for(lock, d, [&] { return requested(); });
}

namespace PsiSynchro {

PsiRunShared new_shared() {
  return PsiRunShared{std::make_shared<PsiSharedState>(), std::make_shared<PsiBus>(), std::make_shared<RunStop>()};
}

void register_branch(const PsiRunShared& shared, const PsiBranchState& branch) {
  {
    auto clock = shared.state->lock();
    // The map is updated before the message goes out, so a thread reacting to it finds the branch
    // in the shared state.
    clock->branches.insert_or_assign(branch.branch_id, branch);
  }
  shared.bus->publish(BranchRegisteredMsg{std::make_shared<const PsiBranchState>(branch)});
}

}  // namespace PsiSynchro
}  // namespace qn::nn::psi
