// The process-wide memory of what the roundtable planner and the trainer
// reported: bounded histories of metric summaries, events and samples (and a
// fourth history that none of these operations writes) behind one mutex, the
// roundtable's record types, and the key of a cloud streaming target.
//
// Thread safety: any thread may record; the registry's lock is held only for
// the append and the trim, which run no caller code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::telemetry {

// One metric summary.
struct EcosystemMetric {
  std::string name;
  std::optional<std::string> unit;
  std::chrono::system_clock::time_point timestamp;
  std::map<std::string, std::string> tags;
  double value = 0.0;

  // Taken now, with no unit and no tags.
  static EcosystemMetric make(std::string name, double value);
  EcosystemMetric&& with_unit(std::string unit) &&;
  // A later tag replaces an earlier one with the same key.
  EcosystemMetric&& with_tag(std::string_view key, std::string_view value) &&;
};

struct EcosystemEvent {
  std::map<std::string, std::string> tags;
  std::string kind;
  std::chrono::system_clock::time_point timestamp;
};

// The band sizes and switches of one roundtable configuration.
struct RoundtableConfigSummary {
  std::map<std::string, bool> flags;
  std::uint32_t top_k = 0;
  std::uint32_t mid_k = 0;
  std::uint32_t bottom_k = 0;
  float here_tolerance = 0.0f;

  // No flags.
  static RoundtableConfigSummary make(std::uint32_t top_k, std::uint32_t mid_k, std::uint32_t bottom_k,
                                      float here_tolerance);
};

struct RoundtableBandSummary {
  std::uint32_t rows = 0, cols = 0, k = 0, workgroup = 0, lanes = 0, channel_stride = 0, tile = 0,
                compaction_tile = 0, fft_tile = 0, fft_radix = 0, fft_segments = 0;
  std::uint8_t kind = 0;
  bool subgroup = false;
};

struct RoundtableSample {
  std::vector<RoundtableBandSummary> bands;
  std::chrono::system_clock::time_point timestamp;
  RoundtableConfigSummary config;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  bool autopilot_enabled = false;
};

// A streaming target of the roundtable telemetry.
struct CloudTarget {
  enum class Kind : std::uint8_t { EventHub, StorageQueue, Kinesis, Sqs };
  Kind kind = Kind::EventHub;
  std::string scope;  // namespace, account or region
  std::string name;   // hub, queue or stream

  // "<scope>/<name>" for every kind.
  std::string key() const;
};
// "event_hub", "storage_queue", "kinesis", "sqs".
std::string_view cloud_target_kind_name(CloudTarget::Kind kind);

// History capacities; 0 keeps a history empty.
struct EcosystemCapacities {
  std::size_t reserved = 2048;
  std::size_t samples = 256;
  std::size_t events = 512;
  std::size_t summaries = 4096;
};

class EcosystemRegistry {
 public:
  explicit EcosystemRegistry(EcosystemCapacities capacities = {}) : capacities_(capacities) {}
  EcosystemRegistry(const EcosystemRegistry&) = delete;
  EcosystemRegistry& operator=(const EcosystemRegistry&) = delete;

  // The process-wide registry, created on first use.
  static EcosystemRegistry& global();

  // Append the record, then trim every history to its capacity (oldest first).
  void record_summary(EcosystemMetric summary);
  void record_event(EcosystemEvent event);
  void record_sample(RoundtableSample sample);

  // Copies of the histories, oldest first.
  std::vector<EcosystemMetric> summaries() const;
  std::vector<EcosystemEvent> events() const;
  std::vector<RoundtableSample> samples() const;
  std::size_t reserved_size() const;
  const EcosystemCapacities& capacities() const { return capacities_; }

 private:
  void trim();

  const EcosystemCapacities capacities_;
  mutable std::mutex mutex_;
  std::deque<EcosystemMetric> reserved_;  // written by no operation here
  std::deque<RoundtableSample> samples_;
  std::deque<EcosystemEvent> events_;
  std::deque<EcosystemMetric> summaries_;
};

}  // namespace qn::telemetry
