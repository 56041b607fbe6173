// The trainer's subscription to "ZSpaceTrace" bus events: every aggregated
// coherence measurement that reaches the bus (a bare tagged event or a whole
// trace record) becomes the bridge's latest CoherenceSample, which the
// training step takes once per batch.
//
// Thread safety: the listener runs on whatever thread publishes; it and
// take_latest share one mutex-guarded slot that each holds only to move one
// plain sample. The bridge object itself belongs to its trainer's thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "nn/coherence/coherence_sample.h"
#include "plugin/bus.h"
#include "tensor/error.h"

namespace qn::nn {

// "symmetric_pulse", "cascade_imbalance" and "diffuse_drift" after trimming
// white space (case matters); any other text is background.
CoherenceLabel coherence_label_from_text(std::string_view text);

// The sample of an event as the bridge reads it: a custom event with a JSON
// payload that decodes (tagged event or trace record) to an Aggregated event.
// Anything else gives none.
std::optional<CoherenceSample> coherence_sample_from_trace_event(const plugin::PluginEvent& event);

class ZSpaceTraceCoherenceBridge {
 public:
  // Subscribes on the process-wide plugin registry's bus; the registry's
  // error when it cannot be had (nothing is subscribed then).
  static tensor::Result<ZSpaceTraceCoherenceBridge> subscribe();
  // Subscribes on the given bus (a handle sharing its listener map).
  static ZSpaceTraceCoherenceBridge subscribe_on(plugin::EventBus bus);

  ZSpaceTraceCoherenceBridge(ZSpaceTraceCoherenceBridge&& other) noexcept;
  ZSpaceTraceCoherenceBridge& operator=(ZSpaceTraceCoherenceBridge&& other) noexcept;
  ZSpaceTraceCoherenceBridge(const ZSpaceTraceCoherenceBridge&) = delete;
  ZSpaceTraceCoherenceBridge& operator=(const ZSpaceTraceCoherenceBridge&) = delete;
  // Ends the subscription; a listener still running elsewhere finishes on
  // the shared slot.
  ~ZSpaceTraceCoherenceBridge();

  // The newest sample, leaving the slot empty.
  std::optional<CoherenceSample> take_latest();
  plugin::SubscriptionId subscription() const { return subscription_; }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<CoherenceSample> sample;
  };
  ZSpaceTraceCoherenceBridge(plugin::EventBus bus, std::shared_ptr<Slot> slot, plugin::SubscriptionId id)
      : bus_(std::move(bus)), latest_(std::move(slot)), subscription_(id) {}
  void release() noexcept;

  plugin::EventBus bus_;
  std::shared_ptr<Slot> latest_;
  plugin::SubscriptionId subscription_ = 0;  // 0: nothing subscribed (moved from)
};

}  // namespace qn::nn
