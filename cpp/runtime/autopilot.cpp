/*
 * Wraps each training step of a bandit runtime in a before and an after. Before it, a fixed-order
 * feature vector goes to the runtime and the returned picks are kept as suggestions; after it, the
 * measured step goes back as feedback, the running averages move and the suggestions become the
 * chosen picks, which Hint mode can fall back on. The two halves meet only through this stored
 * state, so a report belongs to the latest suggest. In Off mode neither half touches the runtime.
 */
#include "runtime/autopilot.h"

#include <fmt/format.h>

#include "runtime/bus_events.h"
#include "tensor/observe.h"
#include "util/file_save.h"
#include "util/home.h"
#include "util/log.h"

namespace qn::runtime {

namespace {

constexpr std::string_view kTarget = "qn_core::runtime::autopilot";

using tensor::MetaValue;

MetaValue picks_json(const std::map<std::string, std::string>& picks) {
  MetaValue o = MetaValue::object();
  for (const auto& [group, arm] : picks) o.put_str(group, arm);
  return o;
}

// Exactly 0 takes the new value; otherwise (NaN too) 10 % towards it.
void smooth(float& stored, double fresh) {
  // Narrowing comes first, so the blend is done in float: a stored 10 and a fresh 20 give 0.9 * 10
  // + 0.1 * 20 = 11.
  const float x = static_cast<float>(fresh);
  stored = stored == 0.0f ? x : 0.9f * stored + 0.1f * x;
}

// A multi-byte character is one non-alphanumeric character per byte, so
// "é" becomes "__".
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string_view autopilot_mode_name(AutopilotMode mode) {
  // Without a default case a compiler can warn when a new mode is not handled; a value outside the
  // enum ends at the "Auto" below.
  switch (mode) {
    case AutopilotMode::Auto: return "Auto";
    case AutopilotMode::Hint: return "Hint";
    case AutopilotMode::Off: return "Off";
  }
  return "Auto";
}

Autopilot::Autopilot(BlackCatRuntime rt, std::string key, std::size_t dim, DeviceCaps device, AutopilotMode m)
    : runtime(std::move(rt)), profile_key(std::move(key)), context_dim(dim), caps(device), mode(m) {}

std::vector<double> Autopilot::build_context(std::uint32_t batch, std::uint32_t tiles, std::uint32_t depth,
                                             const std::vector<std::pair<std::string, double>>& extras,
                                             double device_load) const {
  util::log_event(util::LogLevel::Debug, kTarget, "build_context",
                  {{"span", "build_context"},
                   {"device_load", fmt::format("{}", device_load)},
                   {"batch", std::to_string(batch)},
                   {"tiles", std::to_string(tiles)},
                   {"depth", std::to_string(depth)}});
  // The bandit learns one coefficient per position, so the order of these eight entries must stay
  // fixed for as long as the learned models are used. The divisors bring the device sizes below or
  // near 1: a lane width of 32 becomes 0.03125 and a workgroup of 256 becomes 0.0625.
  std::vector<double> c = {1.0,
                           static_cast<double>(batch),
                           static_cast<double>(tiles),
                           static_cast<double>(depth),
                           static_cast<double>(caps.lane_width) / 1024.0,
                           static_cast<double>(caps.max_workgroup) / 4096.0,
                           device_load,
                           caps.subgroup ? 1.0 : 0.0};
  for (const auto& [name, value] : extras) c.push_back(value);
  // Extras follow the fixed entries in the caller's order, then the vector is padded with zeros or
  // cut to context_dim. With a context_dim of 4 only the constant, batch, tiles and depth survive.
  c.resize(context_dim, 0.0);
  return c;
}

const std::map<std::string, std::string>& Autopilot::suggest(std::vector<double> context) {
  util::log_event(util::LogLevel::Debug, kTarget, "suggest", {{"span", "suggest"}});
  // Off returns before the runtime is asked, so the runtime keeps the context and picks of its
  // last choose.
  if (mode == AutopilotMode::Off) {
    suggestions.clear();
    return suggestions;
  }
  const bool listening = bus_listens("AutopilotSuggest");
  std::vector<double> copy;
  // The context is moved into the runtime below, so the event needs its own copy, paid for only
  // when somebody listens.
  if (listening) copy = context;
  suggestions = runtime.choose(std::move(context));
  if (mode == AutopilotMode::Hint) {
    // try_emplace never overwrites, so a fresh pick wins and the last reported pick fills in only
    // for a group the runtime returned nothing for. Before the first report, chosen adds nothing
    // unless the owner has filled it.
    for (const auto& [group, arm] : chosen) suggestions.try_emplace(group, arm);
  }
  util::log_event(util::LogLevel::Info, kTarget, "autopilot suggestions updated", {{"span", "suggest"}});
  if (listening) {
    MetaValue d = MetaValue::object();
    d.put_str("profile_key", profile_key);
    d.put_str("mode", autopilot_mode_name(mode));
    MetaValue ctx = MetaValue::array();
    for (double v : copy) ctx.push(MetaValue::f64(v));
    d.put("context", std::move(ctx));
    d.put("picks", picks_json(suggestions));
    bus_publish("AutopilotSuggest", std::move(d));
  }
  // This is a reference to the member, so the next suggest changes what the caller sees through
  // it.
  return suggestions;
}

std::filesystem::path Autopilot::profile_path() const {
  return autopilot_profile_dir() / profile_file_name(profile_key);
}

void Autopilot::report(const StepStats& stats) {
  util::log_event(util::LogLevel::Debug, kTarget, "report", {{"span", "report"}});
  if (mode == AutopilotMode::Off) return;
  const bool listening = bus_listens("AutopilotReport");
  // The runtime credits this reward to the context and picks stored by its last choose, so suggest
  // has to come first. The smoothed figures below play no part in the reward.
  const double reward = runtime.post_step(stats);
  smooth(step_ms_p50, stats.step_time_ms);
  smooth(mem_mb_p95, stats.mem_peak_mb);
  smooth(retry_rate, stats.retry_rate);
  // This has to precede the text below, which lists chosen, so the file shows the picks of the
  // step just reported.
  chosen = suggestions;
  std::string text = fmt::format("step_ms_p50={:.6f}\nmem_mb_p95={:.6f}\nretry_rate={:.6f}\n", step_ms_p50,
                                 mem_mb_p95, retry_rate);
  for (const auto& [group, arm] : chosen) text += "chosen." + group + "=" + arm + "\n";
  // File errors stay silent; a FIFO or device in the profile's place is left
  // alone (writing a FIFO would wait for a reader).
  (void)util::save_file_whole(profile_path(), text, "prof", util::SpecialTarget::Refuse);
  util::log_event(util::LogLevel::Info, kTarget, "autopilot metrics reported",
                  {{"span", "report"}, {"profile_key", profile_key}});
  if (listening) {
    MetaValue extra = MetaValue::object();
    for (const auto& [name, value] : stats.extra) extra.put_f64(name, value);
    // The event carries both views: metrics holds the raw values of this step, profile the running
    // averages after it was blended in.
    MetaValue metrics = MetaValue::object();
    metrics.put_f64("step_time_ms", stats.step_time_ms);
    metrics.put_f64("mem_peak_mb", stats.mem_peak_mb);
    metrics.put_f64("retry_rate", stats.retry_rate);
    metrics.put("extra", std::move(extra));
    MetaValue profile = MetaValue::object();
    profile.put_f32("step_ms_p50", step_ms_p50);
    profile.put_f32("mem_mb_p95", mem_mb_p95);
    profile.put_f32("retry_rate", retry_rate);
    MetaValue d = MetaValue::object();
    d.put_str("profile_key", profile_key);
    d.put_str("mode", autopilot_mode_name(mode));
    d.put_f64("reward", reward);
    d.put("picks", picks_json(suggestions));
    d.put("metrics", std::move(metrics));
    d.put("profile", std::move(profile));
    bus_publish("AutopilotReport", std::move(d));
  }
}

std::filesystem::path autopilot_profile_dir() {
  const std::filesystem::path home = util::home_dir().value_or(std::filesystem::path("."));
  const std::filesystem::path dir = home / ".quenlith" / "profile.d";
  std::error_code ec;
  // The error code overload keeps a failure from throwing; the path is returned even when the
  // directory could not be made.
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string profile_file_name(std::string_view key) {
  std::string name;
  // Path separators and dots become "_" too, so a key cannot name a place outside the profile
  // directory: "gpu/0 v2" gives "gpu_0_v2.prof".
  for (unsigned char c : key) name += ascii_alnum(c) ? static_cast<char>(c) : '_';
  return name + ".prof";
}

}  // namespace qn::runtime
