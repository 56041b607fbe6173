/*
 * Builds an optional psi meter from environment variables. The on/off switch is asked first, and
 * only when it is on are the remaining variables read into a configuration. That configuration
 * starts from defaults, and each variable that yields a value replaces its own part, so an unset
 * one leaves the default standing.
 */
#include "nn/train/psi_setup.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "util/env.h"
#include "util/env_number.h"
#include "util/text_trim.h"

namespace qn::nn {

namespace {

using telemetry::PsiComponent;

struct PsiVariable {
  std::uint32_t bit;
  const char* weight;
  const char* threshold;
};

// The weight and threshold loops both walk this table, so a component without a row cannot have
// either set from here.
constexpr PsiVariable kVariables[] = {
    {PsiComponent::LOSS, "VELLIX_PSI_WEIGHT_LOSS", "VELLIX_PSI_TH_LOSS"},
    {PsiComponent::GRAD_NORM, "VELLIX_PSI_WEIGHT_GRAD", "VELLIX_PSI_TH_GRAD"},
    {PsiComponent::UPDATE_RATIO, "VELLIX_PSI_WEIGHT_UPDATE", "VELLIX_PSI_TH_UPDATE"},
    {PsiComponent::ACT_DRIFT, "VELLIX_PSI_WEIGHT_ACT", "VELLIX_PSI_TH_ACT"},
    {PsiComponent::ATTN_ENTROPY, "VELLIX_PSI_WEIGHT_ATTN", "VELLIX_PSI_TH_ATTN"},
    {PsiComponent::BAND_ENERGY, "VELLIX_PSI_WEIGHT_BAND", "VELLIX_PSI_TH_BAND"},
};

// The union of the listed components; nullopt when a piece is unknown.
std::optional<std::uint32_t> component_mask(std::string_view text) {
  std::uint32_t bits = 0;
  std::string_view rest = text;
  while (true) {
    const std::size_t cut = rest.find_first_of(",|;");
    // White space separates names as well as the three marks, so "a, b|c d" gives four pieces.
    for (std::string_view piece : util::split_unicode_whitespace(rest.substr(0, cut))) {
      auto c = telemetry::parse_psi_component(piece);
      // One unknown name discards the whole list, and the caller then keeps the default
      // components.
      if (!c) return std::nullopt;
      bits |= c->bits;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return bits;
}

}  // namespace

bool psi_enabled_from_env() {
  auto v = util::env_get("VELLIX_PSI");
  if (!v) return false;
  std::string t(util::trim_unicode_whitespace(*v));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // After trimming and ASCII lowering, " ON " counts as on; any other text, like an unset
  // variable, means off.
  return t == "1" || t == "on" || t == "true";
}

telemetry::PsiConfig psi_config_from_env() {
  telemetry::PsiConfig config = telemetry::PsiConfig::default_config();
  config.components.bits = PsiComponent::kDefault;
  // Set without looking at VELLIX_PSI; psi_meter_from_env has checked it before calling.
  config.enabled = true;
  if (auto text = util::env_get("VELLIX_PSI_COMPONENTS"))
    if (auto mask = component_mask(*text)) config.components.bits = *mask;
  // Keeps alpha strictly between 0 and 1: a setting of 0 becomes 0.001 and 2 becomes 0.999.
  if (auto alpha = util::env_f32("VELLIX_PSI_ALPHA")) config.alpha = std::clamp(*alpha, 0.001f, 0.999f);
  // A rate of 0 is raised to 1.
  if (auto rate = util::env_u32("VELLIX_PSI_SAMPLE_RATE")) config.sample_rate = std::max<std::uint32_t>(*rate, 1);
  for (const PsiVariable& v : kVariables)
    if (auto w = util::env_f32(v.weight)) config.weights.insert_or_assign(PsiComponent{v.bit}, *w);
  for (const PsiVariable& v : kVariables)
    if (auto th = util::env_f32(v.threshold)) config.thresholds.insert_or_assign(PsiComponent{v.bit}, *th);
  return config;
}

std::optional<telemetry::PsiMeter> psi_meter_from_env() {
  if (!psi_enabled_from_env()) return std::nullopt;
  return telemetry::PsiMeter::from_config(psi_config_from_env());
}

}  // namespace qn::nn
