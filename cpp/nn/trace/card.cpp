/*
 * Turns three kinds of trace event into a small JSON card with a one-line summary for people and a
 * metrics object for programs. The public function tests the event's variant and calls the
 * matching builder, which formats the summary, collects the metrics and passes both to a shared
 * helper that fixes the card's shape. Floating-point metrics go through trace_json_number, while
 * counts and flags are stored directly.
 */
#include "nn/trace/card.h"

#include <string>

#include "util/fmt_float.h"

namespace qn::nn {
namespace {

using Event = ZSpaceTraceEvent;
using util::format_fixed3;

// Spelled as its two UTF-8 bytes, so the text does not depend on the source file's encoding.
constexpr const char* kMiddleDot = "\xC2\xB7";  // U+00B7

// The nested braces become a JSON object because each inner pair starts with a string. The summary
// and metrics are moved in, so callers give theirs up.
TraceJson card(const char* stage, const char* title, std::string summary, TraceJson metrics) {
  return {{"stage", stage}, {"title", title}, {"summary", std::move(summary)}, {"metrics", std::move(metrics)}};
}

TraceJson aggregated_card(const Event::Aggregated& e) {
  const CoherenceDiagnosticsSummary& d = e.diagnostics;
  std::string summary = std::to_string(d.preserved_channels) + " preserved / " + std::to_string(d.discarded_channels) +
                        " discarded " + kMiddleDot + " label " + d.label;
  // The dominant channel is written as null when there is none, so the card has the same keys for
  // every aggregation.
  TraceJson metrics = {
      {"coherence_entropy", trace_json_number(d.entropy)},
      {"preserved_channels", d.preserved_channels},
      {"discarded_channels", d.discarded_channels},
      {"z_bias", trace_json_number(d.z_bias)},
      {"energy_ratio", trace_json_number(d.energy_ratio)},
      {"mean_coherence", trace_json_number(d.mean_coherence)},
      {"dominant_channel", d.dominant_channel ? TraceJson(*d.dominant_channel) : TraceJson(nullptr)},
      {"repaired_non_finite_weights", d.repaired_non_finite_weights},
      {"repaired_negative_weights", d.repaired_negative_weights},
      {"repaired_weights_total", d.repaired_weights_total},
      {"pre_discard_repaired_non_finite", d.pre_discard_repaired_non_finite},
      {"pre_discard_repaired_negative", d.pre_discard_repaired_negative},
      {"pre_discard_repairs_total", d.pre_discard_repairs_total},
  };
  return card("aggregated", "Aggregated non-collapse", std::move(summary), std::move(metrics));
}

TraceJson pre_discard_card(const Event::PreDiscardApplied& e) {
  const PreDiscardTelemetrySummary& t = e.telemetry;
  std::string summary = std::to_string(t.preserved) + " preserved / " + std::to_string(t.discarded) + " discarded";
  // The two channel counts use the same keys as the aggregated card, although the members read
  // here are named differently.
  TraceJson metrics = {
      {"preserved_channels", t.preserved},
      {"discarded_channels", t.discarded},
      {"preserved_ratio", trace_json_number(t.preserved_ratio)},
      {"survivor_energy_ratio", trace_json_number(t.survivor_energy_ratio)},
      {"dominant_weight", trace_json_number(t.dominant_weight)},
      {"used_fallback", t.used_fallback},
      {"repaired_non_finite", t.repaired_non_finite},
      {"repaired_negative", t.repaired_negative},
      {"repairs_total", t.repairs_total},
  };
  return card("pre_discard", "Pre-discard retention", std::move(summary), std::move(metrics));
}

TraceJson language_card(const Event::LanguageBridged& e) {
  const MaxwellZPulseSummary& p = e.pulse;
  // The bands are printed in index order, which the metrics below name above (0), here (1) and
  // beneath (2). Both places must keep that order to agree.
  std::string summary = "z_bias " + format_fixed3(p.z_bias, true) + " " + kMiddleDot + " bands " +
                        format_fixed3(p.band_energy[0]) + "/" + format_fixed3(p.band_energy[1]) + "/" +
                        format_fixed3(p.band_energy[2]);
  TraceJson metrics = {
      {"z_bias", trace_json_number(p.z_bias)},
      {"band_energy_above", trace_json_number(p.band_energy[0])},
      {"band_energy_here", trace_json_number(p.band_energy[1])},
      {"band_energy_beneath", trace_json_number(p.band_energy[2])},
      {"blocks", p.blocks},
      {"z_score", trace_json_number(p.z_score)},
  };
  return card("language_bridged", "Language pulse non-collapse", std::move(summary), std::move(metrics));
}

}  // namespace

// A variant added later gets no card until it has a test here.
std::optional<TraceJson> trace_text_report(const ZSpaceTraceEvent& event) {
  if (const auto* e = event.get_if<Event::Aggregated>()) return aggregated_card(*e);
  if (const auto* e = event.get_if<Event::PreDiscardApplied>()) return pre_discard_card(*e);
  if (const auto* e = event.get_if<Event::LanguageBridged>()) return language_card(*e);
  return std::nullopt;
}

}  // namespace qn::nn
