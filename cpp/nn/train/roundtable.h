// Roundtable planning: one rank plan per band for a gradient shape on a
// device, the "RoundtablePlanned" announcement on the plugin bus, and the plan
// telemetry written into the ecosystem registry (a decorated set through a
// telemetry context, then the planner's plain set).
//
// Thread safety: runs on the caller's thread; bus listeners run synchronously
// on it; the registry takes its own lock per append.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "nn/module/gradient_bands.h"
#include "runtime/backend.h"
#include "telemetry/ecosystem.h"
#include "tensor/observe.h"
#include "theory/lattice_math.h"

namespace qn::nn {

inline constexpr std::string_view kRoundtablePlannedEventType = "RoundtablePlanned";

// The telemetry context of one plan: a pipeline name, its tags, the registry
// it records into, a pi estimate and the Leech projector of the geodesic
// measures.
struct RoundtablePlanTelemetry {
  std::string name;
  std::map<std::string, std::string> tags;
  telemetry::EcosystemRegistry* registry = nullptr;
  double pi_estimate = 0.0;
  theory::LeechProjector leech;

  class Builder {
   public:
    explicit Builder(std::string name) : name_(std::move(name)) {}
    // Adds or replaces a tag.
    Builder& with_tag(std::string_view key, std::string_view value);
    Builder& with_registry(telemetry::EcosystemRegistry& registry);
    // pi from the term count (3), the projector from rank 24 and weight 0.35,
    // the global registry unless one was given.
    RoundtablePlanTelemetry build() const;

   private:
    std::string name_;
    std::map<std::string, std::string> tags_;
    std::size_t pi_terms_ = 3;
    std::size_t leech_rank_ = 24;
    double leech_weight_ = 0.35;
    telemetry::EcosystemRegistry* registry_ = nullptr;
  };

  // The context tagged "component" = "module_trainer", named "module_trainer".
  static RoundtablePlanTelemetry for_trainer();

  // Records the decorated set: the seven plan metrics and the three geodesic
  // measures, twelve metrics per band, one sample and one "roundtable" event.
  void record(std::uint32_t rows, std::uint32_t cols, const RoundtableConfig& config,
              const RoundtableSchedule& plans) const;
};

// The event data of "RoundtablePlanned": rows, cols, config, the autopilot
// fields (false, null) and one plan object per band.
tensor::MetaValue roundtable_event_data(std::uint32_t rows, std::uint32_t cols, const RoundtableConfig& config,
                                        const RoundtableSchedule& schedule);

// Plans the three bands (k clamped to [1, max(cols, 1)]) on the device,
// publishes "RoundtablePlanned" when the process bus has listeners for it (or
// "*"), and records the plan telemetry into the global ecosystem registry.
// Never fails.
RoundtableSchedule plan_roundtable(const runtime::DeviceCaps& caps, std::uint32_t rows, std::uint32_t cols,
                                   const RoundtableConfig& config);

}  // namespace qn::nn
