/*
 * Decides from measured latencies and win counts whether a program should gain extra soft rules,
 * and builds the extended text. The rewrite evaluates the base first, applies the gain and Wilson
 * tests, then evaluates the synthesized text and returns it with its hints. Separately,
 * default_rewrite_hints derives three rules from the context and the gain, in the same hint form
 * that synthesize_program accepts.
 */
#include "kdsl/vellixk_rewrite.h"

#include <cmath>
#include <utility>

#include "util/text_trim.h"
#include <algorithm>
#include "util/fmt_float.h"

namespace qn::kdsl {

namespace {

// Each stored name is also listed as an accepted spelling of itself, so canonical names map to
// themselves. Matching is exact and case-sensitive.
constexpr std::pair<std::string_view, std::string_view> kFieldNames[] = {
    {"u2", "u2"},       {"use_2ce", "u2"},         {"wg", "wg"},           {"workgroup", "wg"},
    {"kl", "kl"},       {"lanes", "kl"},           {"ch", "ch"},           {"channel_stride", "ch"},
    {"algo", "algo"},   {"merge", "algo"},         {"midk", "midk"},       {"midk_mode", "midk"},
    {"bottomk", "bottomk"}, {"bottomk_mode", "bottomk"}, {"ctile", "ctile"}, {"compaction_tile", "ctile"},
    {"tile_cols", "tile_cols"}, {"radix", "radix"}, {"segments", "segments"},
};

kdsl::VellixKResult<kdsl::HintSet> eval_text(std::string_view text, const kdsl::VellixKContext& ctx) {
  return kdsl::vellixk_eval(text, ctx);
}

// f32 to u32 by truncation, saturating at both ends (NaN gives 0).
std::uint32_t saturating_u32(float v) {
  // Written as a negated comparison so that NaN leaves here too. The next test uses 2^32, which a
  // float holds exactly, and keeps the cast within range.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::string_view> canonical_hint_field(std::string_view field) {
  for (const auto& [accepted, stored] : kFieldNames) {
    if (field == accepted) return stored;
  }
  return std::nullopt;
}

float VellixKWilsonMetrics::gain() const {
  // The first half alone would also catch a NaN baseline; the second lets it through so that the
  // gain becomes NaN instead of 0.
  if (!(baseline_latency > 0.0f) && !std::isnan(baseline_latency)) return 0.0f;
  return (baseline_latency - candidate_latency) / baseline_latency;
}

namespace {

// Takes z and its square separately so that a caller can supply a rounded square. For 8 wins in 10
// trials with z 1.96, the centre is about 0.992, the spread 0.314 and the scale 1.384, giving
// roughly 0.49.
float wilson_bound(std::uint32_t wins, std::uint32_t trials, float z, float zz) {
  if (trials == 0) return 0.0f;
  const float n = static_cast<float>(trials);
  const float w = static_cast<float>(wins);
  const float p = w / n;
  const float spread = std::sqrt((zz / (4.0f * n) + (1.0f - p) * p) / n) * z;
  const float centre = p + zz / (2.0f * n);
  const float scale = 1.0f + zz / n;
  return (centre - spread) / scale;
}

}  // namespace

float wilson_lower_bound(std::uint32_t wins, std::uint32_t trials, float z) {
  return wilson_bound(wins, trials, z, z * z);
}

bool should_rewrite(const VellixKWilsonMetrics& metrics, float min_gain, float min_confidence) {
  if (metrics.trials == 0) return false;
  // This comparison is false for a NaN gain, which is how such a gain reaches the confidence test.
  if (min_gain > metrics.gain()) return false;
  // The gate squares z as the constant 3.8416 (1.96f * 1.96f is one ulp above it).
  return wilson_bound(metrics.wins, metrics.trials, 1.96f, 3.8416f) >= min_confidence;
}

// A hint of radix, 4, 0.72 and true adds the line "soft (radix, 4, 0.72, true);". Nothing is
// parsed here, so a malformed expression shows up when the result is evaluated.
std::string synthesize_program(std::string_view base, std::span<const VellixKHeuristicHint> hints) {
  std::string out(util::trim_unicode_whitespace(base));
  if (!out.empty() && out.back() != ';') out.push_back(';');
  for (const auto& h : hints) {
    out += "\nsoft (";
    out += h.field;
    out += ", ";
    out += h.value_expr;
    out += ", ";
    out += h.weight_expr;
    out += ", ";
    out += h.condition_expr;
    out += ");";
  }
  return out;
}

kdsl::VellixKResult<RewriteResult> rewrite_with_wilson_core(std::string_view base, const kdsl::VellixKContext& ctx,
                                                            const VellixKWilsonMetrics& metrics,
                                                            std::span<const VellixKHeuristicHint> hints,
                                                            float min_gain, float min_confidence) {
  // The base is evaluated even when it will be replaced, so its errors are reported before the
  // gate is consulted.
  auto base_hints = eval_text(base, ctx);
  if (!base_hints) return std::unexpected(base_hints.error());
  if (!should_rewrite(metrics, min_gain, min_confidence)) {
    // A refused rewrite returns the base text as given, without the trimming or added semicolon.
    return RewriteResult{std::move(*base_hints), std::string(base)};
  }
  std::string text = synthesize_program(base, hints);
  auto rewritten = eval_text(text, ctx);
  if (!rewritten) return std::unexpected(rewritten.error());
  return RewriteResult{std::move(*rewritten), std::move(text)};
}

AiRewriteConfig AiRewriteConfig::with_max_hints(std::size_t count) const {
  AiRewriteConfig c = *this;
  c.max_hints = count == 0 ? 1 : count;
  return c;
}

// With tile_cols 1024 and gain 0.25, growth is 1.25 and the first hint reads max(1024, 1280);
// radix becomes 4 and the segments double. Without metrics the gain counts as 0.
std::vector<VellixKHeuristicHint> default_rewrite_hints(const AiRewriteConfig& config, const AiRewritePrompt& prompt) {
  const float g = prompt.metrics ? prompt.metrics->gain() : 0.0f;
  const std::string guard = prompt.device_guard.value_or("true");
  const std::string w = util::format_f32_shortest(config.default_weight);
  const kdsl::VellixKContext& ctx = prompt.ctx;

  const std::uint32_t t = ctx.tile_cols;
  // The floor of 32 gives growth something to multiply when tile_cols is 0.
  const float b = static_cast<float>(std::max<std::uint32_t>(t, 32));
  // A negative or NaN gain fails the comparison and counts as 0, so the factor does not drop below
  // 1.
  const float grow = (g > 0.0f ? g : 0.0f) + 1.0f;
  const float grown = grow * b;
  const std::uint32_t v = saturating_u32(grown > b ? grown : b);

  const std::uint32_t radix = g > 0.08f ? 4u : std::max<std::uint32_t>(ctx.radix, 2);
  const std::uint32_t s = ctx.segments == 0 ? 1u : ctx.segments;
  const std::uint32_t segments = g > 0.12f ? s * 2u : s;

  return {
      {"tile_cols", "max(" + std::to_string(t) + ", " + std::to_string(v) + ")", w, guard},
      {"radix", std::to_string(radix), w, "true"},
      {"segments", std::to_string(segments), w, guard},
  };
}

}  // namespace qn::kdsl
