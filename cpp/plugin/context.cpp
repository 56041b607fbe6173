/*
 * Implements capability names, the chained building of plugin metadata, and the configuration and
 * service maps behind a plugin context. Each map sits with its mutex in a block held by shared
 * pointer, so a change made through one context copy shows in the others. Services are kept as
 * untyped pointers beside their type index, which the header's get_service compares before it
 * casts back.
 */
#include "plugin/context.h"

#include <algorithm>
#include <tuple>

#include "util/text_trim.h"

namespace qn::plugin {

namespace {

// is_transparent, together with std::equal_to<>, lets the maps be searched with a string_view
// without first building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Indexed by the numeric value of Capability::Kind, so the order must follow that enum.
constexpr std::string_view kCapabilityTexts[] = {
    "Backend",   "Operators", "LossFunctions", "Optimizers", "DataLoaders",
    "Visualization", "Telemetry", "Language",  "Vision",     "ReinforcementLearning",
    "GraphNeuralNetworks", "Recommender", "Custom"};

}  // namespace

std::string Capability::text() const {
  std::string out(kCapabilityTexts[static_cast<std::size_t>(kind_)]);
  if (kind_ == Kind::Backend || kind_ == Kind::Custom) out += "(" + name_ + ")";
  return out;
}

// The forms with an inner text are tried before the plain names, because the inner text keeps its
// case and punctuation: "backend: My-GPU" gives Backend with the name "My-GPU". The prefix words
// match in two spellings only, so "BACKEND(x)" falls through to Custom with the whole text.
Capability Capability::parse(std::string_view text) {
  const std::string_view t = util::trim_unicode_whitespace(text);
  // Backend and Custom with their inner text: the parenthesised form first.
  for (const auto& [kind, upper, lower] : {std::tuple{Kind::Backend, "Backend", "backend"},
                                           std::tuple{Kind::Custom, "Custom", "custom"}}) {
    for (const std::string_view word : {std::string_view(upper), std::string_view(lower)}) {
      const std::string open = std::string(word) + "(";
      // The size test keeps the length below from wrapping around. "Backend(cuda)" has 13
      // characters and its opening 8, so the inner text has 13 - 8 - 1 = 4; "Backend()" gives an
      // empty name.
      if (t.size() > open.size() && t.starts_with(open) && t.ends_with(')')) {
        const auto inner = util::trim_unicode_whitespace(t.substr(open.size(), t.size() - open.size() - 1));
        return Capability(kind, std::string(inner));
      }
    }
    for (const std::string_view word : {std::string_view(upper), std::string_view(lower)}) {
      const std::string colon = std::string(word) + ":";
      if (t.starts_with(colon)) return Capability(kind, std::string(util::trim_unicode_whitespace(t.substr(colon.size()))));
    }
  }
  // Folds the text to lower case without separators, so "Loss_Functions" becomes "lossfunctions".
  // Bytes outside A-Z pass unchanged, which leaves UTF-8 sequences whole.
  std::string key;
  for (const char c : t) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '_') continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static const std::pair<std::string_view, Kind> kNames[] = {
      {"operators", Kind::Operators},
      {"lossfunctions", Kind::LossFunctions},
      {"optimizers", Kind::Optimizers},
      {"dataloaders", Kind::DataLoaders},
      {"visualization", Kind::Visualization},
      {"telemetry", Kind::Telemetry},
      {"language", Kind::Language},
      {"vision", Kind::Vision},
      {"reinforcementlearning", Kind::ReinforcementLearning},
      {"graphneuralnetworks", Kind::GraphNeuralNetworks},
      {"recommender", Kind::Recommender},
  };
  for (const auto& [name, kind] : kNames) {
    if (key == name) return Capability(kind);
  }
  // A bare "Backend" also ends here, as Custom named "Backend", because the table has no entry for
  // it. The trimmed text is used, not the folded key, so the case survives.
  return Capability::custom(std::string(t));
}

PluginMetadata PluginMetadata::create(std::string id, std::string version) {
  PluginMetadata m;
  m.id = std::move(id);
  m.version = std::move(version);
  return m;
}

// Callable only on an rvalue: the contents move out into the result, so a chain hands one record
// along. Repeating an id replaces its earlier constraint.
PluginMetadata PluginMetadata::with_dependency(std::string id, std::string constraint) && {
  dependencies[std::move(id)] = std::move(constraint);
  return std::move(*this);
}

PluginMetadata PluginMetadata::with_metadata(std::string key, std::string value) && {
  metadata[std::move(key)] = std::move(value);
  return std::move(*this);
}

PluginMetadata PluginMetadata::with_capability(Capability capability) && {
  capabilities.push_back(std::move(capability));
  return std::move(*this);
}

struct PluginContext::Config {
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> map;
};

// The type index records the T used at registration, which the void pointer alone has lost.
struct PluginContext::Services {
  struct Entry {
    std::shared_ptr<void> value;
    std::type_index type;
  };
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> map;
};

PluginContext::PluginContext(EventBus bus)
    : bus_(std::move(bus)), config_(std::make_shared<Config>()), services_(std::make_shared<Services>()) {}

// Returns a copy, so the result stays valid if another thread changes or erases the key after the
// lock is released.
std::optional<std::string> PluginContext::get_config(std::string_view key) const {
  std::lock_guard lock(config_->mutex);
  auto it = config_->map.find(key);
  if (it == config_->map.end()) return std::nullopt;
  return it->second;
}

void PluginContext::set_config(std::string key, std::string value) {
  std::lock_guard lock(config_->mutex);
  config_->map.insert_or_assign(std::move(key), std::move(value));
}

std::vector<std::pair<std::string, std::string>> PluginContext::list_config() const {
  std::vector<std::pair<std::string, std::string>> out;
  {
    // The inner block ends the lock before the sort, so other threads wait only for the copying.
    std::lock_guard lock(config_->mutex);
    out.assign(config_->map.begin(), config_->map.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool PluginContext::unset_config(std::string_view key) {
  std::lock_guard lock(config_->mutex);
  auto it = config_->map.find(key);
  if (it == config_->map.end()) return false;
  config_->map.erase(it);
  return true;
}

// Holds the lock throughout, so no key can appear between listing and erasing. The keys are copied
// first because erasing inside a loop over the map would invalidate its iterator. With the prefix
// "log.", "log.level" is removed and "logger" stays.
std::vector<std::string> PluginContext::clear_config(std::optional<std::string_view> prefix) {
  std::lock_guard lock(config_->mutex);
  std::vector<std::string> keys;
  keys.reserve(config_->map.size());
  for (const auto& entry : config_->map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> removed;
  for (auto& key : keys) {
    if (prefix && !std::string_view(key).starts_with(*prefix)) continue;
    // Erase comes before the move, since a moved-from key could no longer be looked up.
    config_->map.erase(key);
    removed.push_back(std::move(key));
  }
  return removed;
}

void PluginContext::store_service(std::string name, std::shared_ptr<void> value,
                                  const std::type_info& type) {
  // Declared before the lock guard and so destroyed after it. Dropping the last reference runs the
  // service's destructor, which would deadlock on this non-recursive mutex if it called back into
  // the service map.
  std::shared_ptr<void> replaced;  // released after the lock
  std::lock_guard lock(services_->mutex);
  auto it = services_->map.find(name);
  if (it != services_->map.end()) {
    replaced = std::move(it->second.value);
    it->second = Services::Entry{std::move(value), std::type_index(type)};
  } else {
    services_->map.emplace(std::move(name), Services::Entry{std::move(value), std::type_index(type)});
  }
}

// The returned pointer shares ownership, so a service stays alive for its caller even when it is
// unregistered meanwhile. An unknown name gives null with the void type as filler, because
// type_index has no default constructor.
std::pair<std::shared_ptr<void>, std::type_index> PluginContext::find_service(
    std::string_view name) const {
  std::lock_guard lock(services_->mutex);
  auto it = services_->map.find(name);
  if (it == services_->map.end()) return {nullptr, std::type_index(typeid(void))};
  return {it->second.value, it->second.type};
}

std::vector<std::string> PluginContext::list_services() const {
  std::lock_guard lock(services_->mutex);
  std::vector<std::string> out;
  out.reserve(services_->map.size());
  for (const auto& entry : services_->map) out.push_back(entry.first);
  return out;
}

bool PluginContext::unregister_service(std::string_view name) {
  std::shared_ptr<void> removed;  // released after the lock
  std::lock_guard lock(services_->mutex);
  auto it = services_->map.find(name);
  if (it == services_->map.end()) return false;
  // Moving the value out first keeps erase from running the service's destructor under the lock.
  removed = std::move(it->second.value);
  services_->map.erase(it);
  return true;
}

}  // namespace qn::plugin
