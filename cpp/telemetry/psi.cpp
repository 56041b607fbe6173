/*
 * Smooths per-step training measurements into a weighted total and reports when a smoothed
 * component crosses its threshold. A PsiConfig, built by hand or from a band plan, passes through
 * PsiMeter::from_config, which fills gaps and replaces unusable settings that update relies on.
 * The meter then keeps one moving average per component across updates. Component naming and
 * parsing share a single table.
 */
#include "telemetry/psi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "util/text_trim.h"
#include "util/fmt_float.h"

namespace qn::telemetry {
namespace {

struct ComponentInfo {
  std::uint32_t bit;
  std::string_view constant;
  std::string_view display;
  std::vector<std::string_view> spellings;
};

// Built once on first use. Row order sets the flag order in debug(), and spellings must be
// lowercase because the parser lowercases its token before comparing.
const std::vector<ComponentInfo>& component_table() {
  static const std::vector<ComponentInfo> table = {
      {1, "LOSS", "loss", {"loss"}},
      {2, "GRAD_NORM", "grad_norm", {"grad", "gradnorm", "grad_norm"}},
      {4, "UPDATE_RATIO", "update_ratio", {"ratio", "update", "update_ratio"}},
      {8, "ACT_DRIFT", "act_drift", {"act", "drift", "act_drift"}},
      {16, "ATTN_ENTROPY", "attn_entropy", {"attn", "entropy", "attention", "attn_entropy"}},
      {32, "BAND_ENERGY", "band_energy", {"band", "energy", "band_energy"}},
      {64, "POSITIVE_CURVATURE", "positive_curvature", {"curv", "pos_curv", "curvature", "positive_curvature"}},
  };
  return table;
}

// A missing entry counts as zero, so an enabled component without a weight is still smoothed and
// checked against its threshold but adds nothing to the total.
float value_or_zero(const PsiBreakdown& map, std::uint32_t bit) {
  auto it = map.find(PsiComponent{bit});
  return it == map.end() ? 0.0f : it->second;
}

// The logarithm compresses large gradient norms: 0 stays 0 and 9 becomes about 2.3. The default
// branch serves positive curvature, the one remaining bit in use.
float measurement(const PsiInput& x, std::uint32_t bit) {
  switch (bit) {
    case PsiComponent::LOSS: return std::fabs(x.loss);
    case PsiComponent::GRAD_NORM: return std::log(x.grad_norm + 1.0f);
    case PsiComponent::UPDATE_RATIO: return x.update_ratio;
    case PsiComponent::ACT_DRIFT: return x.act_drift;
    case PsiComponent::ATTN_ENTROPY: return x.attn_entropy;
    case PsiComponent::BAND_ENERGY: return x.band_energy;
    default: return x.positive_curvature;
  }
}

float clamp_to(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// Matches one exact bit, so a combination of components gives "unknown".
std::string PsiComponent::display() const {
  for (const ComponentInfo& c : component_table())
    if (bits == c.bit) return std::string(c.display);
  return "unknown";
}

std::string PsiComponent::debug() const {
  std::string flags;
  std::uint32_t rest = bits;
  for (const ComponentInfo& c : component_table()) {
    if ((bits & c.bit) == 0) continue;
    if (!flags.empty()) flags += " | ";
    flags += c.constant;
    rest &= ~c.bit;
  }
  // Bits outside the table are kept as hex, so 0x81 prints as PsiComponent(LOSS | 0x80) and an
  // empty set as PsiComponent(0x0).
  if (rest != 0 || flags.empty()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", rest);
    if (!flags.empty()) flags += " | ";
    flags += buf;
  }
  return "PsiComponent(" + flags + ")";
}

std::string PsiEvent::display() const {
  return "psi.threshold:" + component.debug() + ":" + (up ? "up" : "down") + ":" + util::format_fixed3(value) + ":" +
         util::format_fixed3(threshold) + "@" + std::to_string(step);
}

// Derives smoothing, sampling and weights from the band sizes. Bands of 8, 16 and 8 give n = 32,
// so alpha is 0.22, every step is sampled, the update-ratio weight is sqrt(1/32), about 0.18,
// raised to 0.2, and the curvature weight is 8 / 32 = 0.25.
PsiConfig PsiConfig::from_band_plan(const PsiBandPlan& plan) {
  const std::uint64_t n = std::uint64_t{plan.above} + plan.here + plan.beneath;
  // An empty plan divides by 1 instead of 0.
  const float m = static_cast<float>(n == 0 ? 1 : n);
  PsiConfig c;
  // 111 is the sum of all component bits except attention entropy (16), which gets no weight below
  // either.
  c.components = PsiComponent{111};
  c.enabled = true;
  c.alpha = n < 25 ? 0.28f : (n < 97 ? 0.22f : 0.16f);
  c.sample_rate = n < 49 ? 1u : (n < 129 ? 2u : 4u);
  c.weights[PsiComponent{PsiComponent::LOSS}] = 1.0f;
  c.weights[PsiComponent{PsiComponent::GRAD_NORM}] = 0.35f;
  c.weights[PsiComponent{PsiComponent::UPDATE_RATIO}] = clamp_to(std::sqrt(1.0f / m), 0.2f, 0.6f);
  c.weights[PsiComponent{PsiComponent::ACT_DRIFT}] = clamp_to(plan.drift_weight, 0.1f, 0.4f);
  c.weights[PsiComponent{PsiComponent::BAND_ENERGY}] = clamp_to(plan.band_mass / m, 0.1f, 0.5f);
  c.weights[PsiComponent{PsiComponent::POSITIVE_CURVATURE}] =
      clamp_to(static_cast<float>(std::max(plan.above, plan.beneath)) / m, 0.1f, 0.6f);
  return c;
}

PsiMeter PsiMeter::from_config(PsiConfig config) {
  if (config.components.bits == 0) config.components.bits = PsiComponent::kDefault;
  if (config.weights.empty()) {
    config.weights[PsiComponent{PsiComponent::LOSS}] = 1.0f;
    config.weights[PsiComponent{PsiComponent::GRAD_NORM}] = 0.3f;
    config.weights[PsiComponent{PsiComponent::UPDATE_RATIO}] = 0.4f;
    config.weights[PsiComponent{PsiComponent::ACT_DRIFT}] = 0.2f;
  }
  // Applies to caller-supplied weights too, but leaves a curvature weight that is already set
  // alone.
  config.weights.try_emplace(PsiComponent{PsiComponent::POSITIVE_CURVATURE}, 0.25f);
  // Written as a negated range test so that a NaN alpha also falls back to 0.2.
  if (!(config.alpha > 0.0f && config.alpha < 1.0f)) config.alpha = 0.2f;
  if (config.sample_rate == 0) config.sample_rate = 1;
  PsiMeter meter;
  meter.config_ = std::move(config);
  return meter;
}

PsiUpdate PsiMeter::update(const PsiInput& x) {
  ++step_;
  PsiUpdate out;
  out.reading.step = step_;
  // Starts from the previous averages, so a skipped step still reports the last known breakdown.
  out.reading.breakdown = ema_;
  // The modulo needs the nonzero rate that from_config ensures. A rate of 4 measures on steps 4,
  // 8, 12 and so on; the steps between reuse the old averages and raise no events.
  const bool measured =
      config_.enabled && static_cast<std::uint32_t>(step_) % config_.sample_rate == 0;
  float total = 0.0f;
  if (!measured) {
    // Weights are keyed by component, so this adds in component bit order.
    for (const auto& [c, w] : config_.weights) total += w * value_or_zero(ema_, c.bits);
    out.reading.total = total;
    return out;
  }
  const float a = config_.alpha;
  for (std::uint32_t bit : kPsiComponentBits) {
    if (!config_.components.contains(bit)) continue;
    const PsiComponent c{bit};
    const float v = measurement(x, bit);
    auto it = ema_.find(c);
    // The first measurement seeds its own average, which avoids a slow climb from zero. Later,
    // with alpha 0.2, a previous 1.0 and a new 2.0 give 1.2, which crosses a threshold of 1.1
    // upward.
    const float prev = it == ema_.end() ? v : it->second;
    const float now = (1.0f - a) * prev + a * v;
    ema_[c] = now;
    out.reading.breakdown[c] = now;
    total += value_or_zero(config_.weights, bit) * now;
    auto th = config_.thresholds.find(c);
    if (th != config_.thresholds.end()) {
      const float t = th->second;
      // Only the earlier value may equal the threshold, so a rise that pauses exactly on it is
      // reported once, when the average moves past it.
      if (prev <= t && t < now) out.events.push_back({step_, c, now, t, true});
      else if (now < t && t <= prev) out.events.push_back({step_, c, now, t, false});
    }
  }
  out.reading.total = total;
  return out;
}

std::expected<PsiComponent, std::string> parse_psi_component(std::string_view token) {
  std::string t(util::trim_unicode_whitespace(token));
  for (char& ch : t)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const ComponentInfo& c : component_table())
    for (std::string_view s : c.spellings)
      if (s == t) return PsiComponent{c.bit};
  return std::unexpected("unknown psi component '" + t +
                         "': expected one of Loss, Grad, Update, Act, Attn, Band, Curvature");
}

// Empty pieces are skipped and repeats merge, so "loss,,grad|loss" gives bits 1 and 2. The first
// unknown piece fails the whole text, while a text with no pieces yields the default set.
std::expected<PsiComponent, std::string> parse_psi_components(std::string_view text) {
  std::uint32_t bits = 0;
  std::string_view rest = text;
  while (true) {
    const std::size_t cut = rest.find_first_of(",|;");
    const std::string_view piece = util::trim_unicode_whitespace(rest.substr(0, cut));
    if (!piece.empty()) {
      auto c = parse_psi_component(piece);
      if (!c) return std::unexpected(std::move(c.error()));
      bits |= c->bits;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return PsiComponent{bits == 0 ? PsiComponent::kDefault : bits};
}

}  // namespace qn::telemetry
