/*
 * Keeps recent metrics, events and samples in a process-wide registry and offers small builders
 * for the records. The record methods append under the mutex and then trim the histories from the
 * oldest end. Readers take the same mutex and get copies, so their results are unaffected by later
 * recording.
 */
#include "telemetry/ecosystem.h"

#include <utility>

namespace qn::telemetry {
namespace {

// Drops entries from the front until the size fits; a capacity of 0 leaves the history empty.
template <typename T>
void trim_to(std::deque<T>& history, std::size_t capacity) {
  while (history.size() > capacity) history.pop_front();
}

template <typename T>
std::vector<T> copy_of(const std::deque<T>& history) {
  return std::vector<T>(history.begin(), history.end());
}

}  // namespace

EcosystemMetric EcosystemMetric::make(std::string name, double value) {
  EcosystemMetric m;
  m.name = std::move(name);
  m.value = value;
  m.timestamp = std::chrono::system_clock::now();
  return m;
}

// Callable on temporaries, so calls chain onto make. The result refers to that same object and has
// to be stored before the full expression ends.
EcosystemMetric&& EcosystemMetric::with_unit(std::string u) && {
  unit = std::move(u);
  return std::move(*this);
}

EcosystemMetric&& EcosystemMetric::with_tag(std::string_view key, std::string_view value) && {
  // A repeated key replaces the earlier value.
  tags.insert_or_assign(std::string(key), std::string(value));
  return std::move(*this);
}

RoundtableConfigSummary RoundtableConfigSummary::make(std::uint32_t top_k, std::uint32_t mid_k,
                                                      std::uint32_t bottom_k, float here_tolerance) {
  // The leading empty braces leave the first member at its empty initial value.
  return RoundtableConfigSummary{{}, top_k, mid_k, bottom_k, here_tolerance};
}

// A scope "a" and a name "b" give "a/b".
std::string CloudTarget::key() const { return scope + "/" + name; }

std::string_view cloud_target_kind_name(CloudTarget::Kind kind) {
  switch (kind) {
    case CloudTarget::Kind::EventHub: return "event_hub";
    case CloudTarget::Kind::StorageQueue: return "storage_queue";
    case CloudTarget::Kind::Kinesis: return "kinesis";
    case CloudTarget::Kind::Sqs: return "sqs";
  }
  return "event_hub";
}

EcosystemRegistry& EcosystemRegistry::global() {
  // Never deleted, so code that runs during static destruction can still use it. The
  // initialisation of a local static is thread-safe.
  static EcosystemRegistry* registry = new EcosystemRegistry();  // lives to the end of the process
  return *registry;
}

// Takes no lock itself: the record methods call it while holding mutex_, and locking again here
// would deadlock. It covers all four histories, not just the one that grew.
void EcosystemRegistry::trim() {
  trim_to(reserved_, capacities_.reserved);
  trim_to(samples_, capacities_.samples);
  trim_to(events_, capacities_.events);
  trim_to(summaries_, capacities_.summaries);
}

void EcosystemRegistry::record_summary(EcosystemMetric summary) {
  std::lock_guard lock(mutex_);
  summaries_.push_back(std::move(summary));
  trim();
}

void EcosystemRegistry::record_event(EcosystemEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  trim();
}

void EcosystemRegistry::record_sample(RoundtableSample sample) {
  std::lock_guard lock(mutex_);
  samples_.push_back(std::move(sample));
  trim();
}

std::vector<EcosystemMetric> EcosystemRegistry::summaries() const {
  std::lock_guard lock(mutex_);
  // The copy is complete before the guard is released, since the return value is built first.
  return copy_of(summaries_);
}

std::vector<EcosystemEvent> EcosystemRegistry::events() const {
  std::lock_guard lock(mutex_);
  return copy_of(events_);
}

std::vector<RoundtableSample> EcosystemRegistry::samples() const {
  std::lock_guard lock(mutex_);
  return copy_of(samples_);
}

std::size_t EcosystemRegistry::reserved_size() const {
  std::lock_guard lock(mutex_);
  return reserved_.size();
}

}  // namespace qn::telemetry
