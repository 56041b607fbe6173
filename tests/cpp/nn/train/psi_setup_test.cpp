// The psi meter from the VELLIX_PSI variables.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/train/psi_setup.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using telemetry::PsiComponent;
using tensor::optest::ScopedEnv;

// Sets the VELLIX_PSI variables one case at a time and checks the configuration and the optional
// meter built from them. The meter exists only when VELLIX_PSI holds an accepted word, compared
// without regard to case or surrounding blanks, so the later tests switch it on before they
// dereference it.
TEST(PsiSetup, OnlyOnValuesEnablePsi) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {" TRUE ", true}, {"1", true}, {"On", true}, {"yes", false}, {"2", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("VELLIX_PSI", value);
    EXPECT_EQ(psi_enabled_from_env(), on) << value.value_or("<unset>");
    EXPECT_EQ(psi_meter_from_env().has_value(), on);
  }
}

// Names add up as bits: loss, band and curvature give 1 + 32 + 64 = 97. One unknown name discards
// the whole list in favour of the default mask, 79.
TEST(PsiSetup, ComponentList) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"loss|band; Curvature", 97}, {"loss, foo", 79}, {",", 0}, {"GRAD attention\tpos_curv", 2 | 16 | 64}};
  for (const auto& [text, mask] : cases) {
    ScopedEnv env("VELLIX_PSI_COMPONENTS", std::string(text));
    EXPECT_EQ(psi_config_from_env().components.bits, mask) << text;
  }
  ScopedEnv on("VELLIX_PSI", std::string("1"));
  ScopedEnv env("VELLIX_PSI_COMPONENTS", std::string(","));
  // A list with no names gives an empty mask in the configuration, but the meter falls back to the
  // default components.
  EXPECT_EQ(psi_meter_from_env()->config().components.bits, 79u);
}

// Alpha is clamped to 0.001 through 0.999. A sample rate that does not parse as an unsigned 32-bit
// number falls back to 1; a leading plus is accepted, a leading blank is not.
TEST(PsiSetup, AlphaAndSampleRate) {
  ScopedEnv on("VELLIX_PSI", std::string("1"));
  const std::pair<std::optional<std::string>, float> alphas[] = {
      {"5", 0.999f}, {"0", 0.001f}, {std::nullopt, 0.2f}, {"0.5", 0.5f}};
  for (const auto& [value, want] : alphas) {
    ScopedEnv env("VELLIX_PSI_ALPHA", value);
    EXPECT_EQ(psi_meter_from_env()->config().alpha, want) << value.value_or("<unset>");
  }
  const std::pair<std::optional<std::string>, std::uint32_t> rates[] = {
      {"+3", 3}, {"-3", 1}, {" 3", 1}, {"0", 1}, {"99999999999", 1}};
  for (const auto& [value, want] : rates) {
    ScopedEnv env("VELLIX_PSI_SAMPLE_RATE", value);
    EXPECT_EQ(psi_meter_from_env()->config().sample_rate, want) << value.value_or("<unset>");
  }
}

TEST(PsiSetup, WeightsAndThresholds) {
  ScopedEnv on("VELLIX_PSI", std::string("1"));
  {
    // One given weight replaces the default set, leaving only positive curvature at 0.25 beside
    // it. The inner scope ends this setting before the defaults are checked below.
    ScopedEnv attn("VELLIX_PSI_WEIGHT_ATTN", std::string("0.7"));
    const auto weights = psi_meter_from_env()->config().weights;
    EXPECT_EQ(weights, (telemetry::PsiBreakdown{{PsiComponent{PsiComponent::ATTN_ENTROPY}, 0.7f},
                                                {PsiComponent{PsiComponent::POSITIVE_CURVATURE}, 0.25f}}));
  }
  ScopedEnv th("VELLIX_PSI_TH_BAND", std::string("-4"));
  // Text that is not a number adds no threshold, whereas the negative band threshold is kept as
  // given.
  ScopedEnv bad("VELLIX_PSI_TH_LOSS", std::string("x"));
  const auto config = psi_meter_from_env()->config();
  EXPECT_EQ(config.thresholds, (telemetry::PsiBreakdown{{PsiComponent{PsiComponent::BAND_ENERGY}, -4.0f}}));
  EXPECT_EQ(config.weights.size(), 5u) << "defaults when no weight is given";
}

}  // namespace
}  // namespace qn::nn
