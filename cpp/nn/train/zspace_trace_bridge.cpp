/*
 * Turns trace events from a plugin bus into coherence samples and holds the newest one until it is
 * taken. The listener set up by subscribe_on decodes an event and overwrites a slot that it owns
 * jointly with the bridge, and take_latest empties that slot. Moving a bridge hands over the slot
 * and the subscription id together, so the object moved from has nothing left to unsubscribe.
 */
#include "nn/train/zspace_trace_bridge.h"

#include <utility>

#include "nn/trace/decode.h"
#include "nn/trace/publish.h"
#include "plugin/registry.h"
#include "util/text_trim.h"

namespace qn::nn {

CoherenceLabel coherence_label_from_text(std::string_view text) {
  const std::string_view t = util::trim_unicode_whitespace(text);
  if (t == "symmetric_pulse") return CoherenceLabel::SymmetricPulse;
  if (t == "cascade_imbalance") return CoherenceLabel::CascadeImbalance;
  if (t == "diffuse_drift") return CoherenceLabel::DiffuseDrift;
  return CoherenceLabel::Background;
}

std::optional<CoherenceSample> coherence_sample_from_trace_event(const plugin::PluginEvent& event) {
  const tensor::MetaValue* payload = event.json_payload();
  if (payload == nullptr) return std::nullopt;
  const auto decoded = zspace_trace_event_from_bus_value(*payload);
  if (!decoded) return std::nullopt;
  // Points into `decoded`, so the fields have to be copied out before this function returns.
  const auto* aggregated = decoded->get_if<ZSpaceTraceEvent::Aggregated>();
  if (aggregated == nullptr) return std::nullopt;
  const CoherenceDiagnosticsSummary& d = aggregated->diagnostics;
  CoherenceSample s;
  s.dominant_channel = d.dominant_channel;
  // A count of 0 is raised to 1, so a sample never reports zero channels.
  s.channel_count = d.preserved_channels == 0 ? 1 : d.preserved_channels;
  s.repaired_non_finite_weights = d.repaired_non_finite_weights;
  s.repaired_negative_weights = d.repaired_negative_weights;
  s.pre_discard_repaired_non_finite = d.pre_discard_repaired_non_finite;
  s.pre_discard_repaired_negative = d.pre_discard_repaired_negative;
  s.mean_coherence = d.mean_coherence;
  s.z_bias = d.z_bias;
  s.energy_ratio = d.energy_ratio;
  s.entropy = d.entropy;
  s.label = coherence_label_from_text(d.label);
  return s;
}

tensor::Result<ZSpaceTraceCoherenceBridge> ZSpaceTraceCoherenceBridge::subscribe() {
  // An error here returns before global() is touched and before anything is subscribed.
  if (auto ok = plugin::PluginRegistry::global_checked(); !ok) return std::unexpected(ok.error());
  return subscribe_on(plugin::PluginRegistry::global().event_bus());
}

ZSpaceTraceCoherenceBridge ZSpaceTraceCoherenceBridge::subscribe_on(plugin::EventBus bus) {
  auto slot = std::make_shared<Slot>();
  // The listener decodes outside the lock and holds it only to move the sample in.
  const plugin::SubscriptionId id =
      bus.subscribe(kZSpaceTraceEventType, plugin::make_listener([slot](const plugin::PluginEvent& event) {
        auto sample = coherence_sample_from_trace_event(event);
        // An event that gives no sample leaves the previous one in the slot.
        if (!sample) return;
        std::lock_guard lock(slot->mutex);
        // Overwrites a sample nobody took: after two events between takes, only the second is
        // seen.
        slot->sample = *sample;
      }));
  return ZSpaceTraceCoherenceBridge(std::move(bus), std::move(slot), id);
}

ZSpaceTraceCoherenceBridge::ZSpaceTraceCoherenceBridge(ZSpaceTraceCoherenceBridge&& other) noexcept
    : bus_(other.bus_), latest_(std::move(other.latest_)), subscription_(std::exchange(other.subscription_, 0)) {}

ZSpaceTraceCoherenceBridge& ZSpaceTraceCoherenceBridge::operator=(ZSpaceTraceCoherenceBridge&& other) noexcept {
  if (this != &other) {
    // Must come before the assignments below, because unsubscribing needs the old bus and the old
    // id.
    release();
    bus_ = other.bus_;
    latest_ = std::move(other.latest_);
    subscription_ = std::exchange(other.subscription_, 0);
  }
  return *this;
}

ZSpaceTraceCoherenceBridge::~ZSpaceTraceCoherenceBridge() { release(); }

void ZSpaceTraceCoherenceBridge::release() noexcept {
  // Id 0 skips the call, and the reset below makes a second release do nothing.
  if (subscription_ != 0) bus_.unsubscribe(kZSpaceTraceEventType, subscription_);
  subscription_ = 0;
}

std::optional<CoherenceSample> ZSpaceTraceCoherenceBridge::take_latest() {
  // The slot pointer is null once this bridge has been moved from.
  if (!latest_) return std::nullopt;
  std::lock_guard lock(latest_->mutex);
  return std::exchange(latest_->sample, std::nullopt);
}

}  // namespace qn::nn
