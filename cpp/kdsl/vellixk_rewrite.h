// Extending VellixK programs with measured soft rules: text synthesis, the
// Wilson-gated rewrite, and the built-in three-hint proposal of the AI rewrite.
//
// Thread safety: pure functions over plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kdsl/error.h"
#include "kdsl/eval.h"

namespace qn::kdsl {

// One soft rule in text form; the texts are inserted as they are.
struct VellixKHeuristicHint {
  std::string field;
  std::string value_expr;
  std::string weight_expr;
  std::string condition_expr;
};

// Canonical target name of an accepted field spelling ("workgroup" -> "wg"),
// or nothing for an unknown one.
std::optional<std::string_view> canonical_hint_field(std::string_view field);

struct VellixKWilsonMetrics {
  float baseline_latency = 0.0f;
  float candidate_latency = 0.0f;
  std::uint32_t wins = 0;
  std::uint32_t trials = 0;

  // (baseline - candidate) / baseline in f32, 0 when baseline <= 0.
  float gain() const;
};

// The Wilson score lower bound in f32; 0 for no trials, no clamping.
float wilson_lower_bound(std::uint32_t wins, std::uint32_t trials, float z);

// The adoption test: trials > 0, gain >= min_gain (a NaN gain passes) and the
// Wilson lower bound at z 1.96 (z squared taken as 3.8416) >= min_confidence.
bool should_rewrite(const VellixKWilsonMetrics& metrics, float min_gain, float min_confidence);

// The trimmed base with ";" ensured (an empty base stays empty), then one line
// "soft (field, value, weight, condition);" per hint.
std::string synthesize_program(std::string_view base, std::span<const VellixKHeuristicHint> hints);

struct RewriteResult {
  kdsl::HintSet hints;
  std::string program;
};

// Evaluates the base program; when the adoption test passes, evaluates and
// returns the synthesized program instead. Parse errors and evaluation faults
// of either program are returned.
kdsl::VellixKResult<RewriteResult> rewrite_with_wilson_core(std::string_view base, const kdsl::VellixKContext& ctx,
                                                            const VellixKWilsonMetrics& metrics,
                                                            std::span<const VellixKHeuristicHint> hints,
                                                            float min_gain, float min_confidence);

struct AiRewriteConfig {
  std::string model;
  std::size_t max_hints = 4;
  float default_weight = 0.72f;
  float eta_floor = 0.35f;

  // max_hints = count, or 1 when the count is 0.
  AiRewriteConfig with_max_hints(std::size_t count) const;
};

struct AiRewritePrompt {
  std::string base_program;
  std::vector<std::string> notes;
  std::optional<std::string> device_guard;
  std::optional<VellixKWilsonMetrics> metrics;
  kdsl::VellixKContext ctx;
  float eta_bar = 0.5f;
};

// Three hints (tile_cols, radix, segments) grown from the prompt's context by
// the gain of its metrics.
std::vector<VellixKHeuristicHint> default_rewrite_hints(const AiRewriteConfig& config, const AiRewritePrompt& prompt);

}  // namespace qn::kdsl
