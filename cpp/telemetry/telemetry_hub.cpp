#include "telemetry/telemetry_hub.h"

#include <mutex>
#include <shared_mutex>

namespace qn::telemetry {
namespace {

// Guards the soft-logic slot (and, later, the psi slots) across a whole
// publish or read; re-entrant so a publisher may read the hub it writes.
std::recursive_mutex& hub_lock() {
  static std::recursive_mutex m;
  return m;
}

struct SoftlogicSlot {
  std::shared_mutex lock;
  std::optional<SoftlogicZFeedback> value;
};

SoftlogicSlot& softlogic_slot() {
  static SoftlogicSlot slot;
  return slot;
}

}  // namespace

bool SoftlogicZFeedback::has_event(std::string_view tag) const {
  for (const auto& e : events)
    if (e == tag) return true;
  return false;
}

void publish_softlogic_feedback(SoftlogicZFeedback feedback) {
  std::lock_guard hub(hub_lock());
  SoftlogicSlot& slot = softlogic_slot();
  std::unique_lock write(slot.lock);
  slot.value = std::move(feedback);
}

std::optional<SoftlogicZFeedback> latest_softlogic_feedback() {
  std::lock_guard hub(hub_lock());
  SoftlogicSlot& slot = softlogic_slot();
  std::shared_lock read(slot.lock);
  return slot.value;
}

}  // namespace qn::telemetry
