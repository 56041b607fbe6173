/*
 * Checks the text card that trace_text_report builds from an event: its one-line summary, its
 * stage and title, and its metrics. The helpers build events in which a case sets just the fields
 * it is about, and summary_of reduces a card to its summary for byte comparison. The fixture
 * events at indices 2, 3 and 4 yield a card; the others yield an empty optional. The last test
 * ties the card to ZSpaceTraceRecord, whose payload carries the same object as noncollapse_card.
 */
#include "nn/trace/card.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nn/trace/record.h"
#include "nn/trace/trace_fixtures.h"

namespace {

using namespace qn::nn;
using qn::nn::testing::one_event_per_variant;
using qn::nn::testing::sample_pulse;
using E = ZSpaceTraceEvent;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A missing card is a non-fatal failure and gives an empty string, because the ASSERT macros
// cannot be used in a function that returns a value. The caller's comparison then fails too, and
// the empty optional is not read.
std::string summary_of(const ZSpaceTraceEvent& event) {
  const auto card = trace_text_report(event);
  EXPECT_TRUE(card.has_value());
  return card ? (*card)["summary"].get<std::string>() : std::string();
}

// Fills the aggregate by position: step 0, no coherence, an empty distribution as concept, no
// narrative, then the pulse. The bands run above, here, beneath, which is also their order in the
// summary.
E::LanguageBridged bridged(float z_bias, std::array<float, 3> bands) {
  auto pulse = sample_pulse();
  pulse.z_bias = z_bias;
  pulse.band_energy = bands;
  return {0, {}, {ConceptHintSnapshot::Distribution{}}, std::nullopt, pulse};
}

// Leaves dominant_channel unset, which the null-member test below relies on.
E::Aggregated aggregated(std::uint64_t preserved, std::uint64_t discarded, std::string label) {
  E::Aggregated e;
  e.diagnostics.preserved_channels = preserved;
  e.diagnostics.discarded_channels = discarded;
  e.diagnostics.label = std::move(label);
  return e;
}

E::PreDiscardApplied pre_discard(std::uint64_t preserved, std::uint64_t discarded) {
  E::PreDiscardApplied e;
  e.telemetry.preserved = preserved;
  e.telemetry.discarded = discarded;
  return e;
}

TEST(ZSpaceTraceCard, SummariesAreByteExact) {
  struct Case {
    ZSpaceTraceEvent event;
    const char* summary;
  };
  // The bytes C2 B7 are the middle dot in UTF-8. The space after the escape matters, since a hex
  // escape would swallow the b of bands. z_bias carries an explicit plus sign, the bands do not.
  // -0.0004 rounds to zero but stays -0.000, NaN has no sign, and the largest u64 must print in
  // full, not as -1.
  const Case cases[] = {
      {aggregated(3, 1, "diffuse_drift"), "3 preserved / 1 discarded \xC2\xB7 label diffuse_drift"},
      {aggregated(0, 18446744073709551615u, "a custom  label "),
       "0 preserved / 18446744073709551615 discarded \xC2\xB7 label a custom  label "},
      {pre_discard(0, 4), "0 preserved / 4 discarded"},
      {pre_discard(12, 0), "12 preserved / 0 discarded"},
      {bridged(0.1234f, {1.0f, 0.5f, 0.25f}), "z_bias +0.123 \xC2\xB7 bands 1.000/0.500/0.250"},
      {bridged(-0.0004f, {0.0f, 0.0f, 0.0f}), "z_bias -0.000 \xC2\xB7 bands 0.000/0.000/0.000"},
      {bridged(0.0f, {0.0f, 0.0f, 0.0f}), "z_bias +0.000 \xC2\xB7 bands 0.000/0.000/0.000"},
      {bridged(-0.0f, {-0.0f, -0.0004f, 0.0f}), "z_bias -0.000 \xC2\xB7 bands -0.000/-0.000/0.000"},
      {bridged(kNaN, {kNaN, kInf, -kInf}), "z_bias NaN \xC2\xB7 bands NaN/inf/-inf"},
      {bridged(kInf, {2.5f, -1.25f, 1234.5f}), "z_bias +inf \xC2\xB7 bands 2.500/-1.250/1234.500"},
      {bridged(-kInf, {0.0f, 0.0f, 0.0f}), "z_bias -inf \xC2\xB7 bands 0.000/0.000/0.000"},
      // Rounded from the float's exact value: the f32 nearest 0.1235 lies below it, the one
      // nearest 0.0035 above it.
      {bridged(0.1235f, {0.0035f, 1.0005f, 0.0f}), "z_bias +0.123 \xC2\xB7 bands 0.004/1.000/0.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_of(c.event), c.summary);
}

TEST(ZSpaceTraceCard, StageTitleAndMetricsByVariant) {
  const auto events = one_event_per_variant();
  struct Case {
    // Position in the list of one_event_per_variant, which has to follow the order of the event's
    // alternatives.
    std::size_t index;
    const char* stage;
    const char* title;
    // Expected names in iteration order, here alphabetical; comparing whole vectors also catches
    // an extra or missing metric.
    std::vector<std::string> metric_keys;
  };
  const Case cases[] = {
      {2,
       "aggregated",
       "Aggregated non-collapse",
       {"coherence_entropy", "discarded_channels", "dominant_channel", "energy_ratio", "mean_coherence",
        "pre_discard_repaired_negative", "pre_discard_repaired_non_finite", "pre_discard_repairs_total",
        "preserved_channels", "repaired_negative_weights", "repaired_non_finite_weights", "repaired_weights_total",
        "z_bias"}},
      {3,
       "pre_discard",
       "Pre-discard retention",
       {"discarded_channels", "dominant_weight", "preserved_channels", "preserved_ratio", "repaired_negative",
        "repaired_non_finite", "repairs_total", "survivor_energy_ratio", "used_fallback"}},
      {4,
       "language_bridged",
       "Language pulse non-collapse",
       {"band_energy_above", "band_energy_beneath", "band_energy_here", "blocks", "z_bias", "z_score"}},
  };
  for (const auto& c : cases) {
    const auto card = trace_text_report(events[c.index]);
    ASSERT_TRUE(card.has_value()) << c.stage;
    std::vector<std::string> card_keys, metric_keys;
    for (const auto& [k, v] : card->items()) card_keys.push_back(k);
    for (const auto& [k, v] : (*card)["metrics"].items()) metric_keys.push_back(k);
    EXPECT_EQ(card_keys, (std::vector<std::string>{"metrics", "stage", "summary", "title"}));
    EXPECT_EQ((*card)["stage"], c.stage);
    EXPECT_EQ((*card)["title"], c.title);
    EXPECT_EQ(metric_keys, c.metric_keys) << c.stage;
  }

  // Copied, not bound by reference: the optional that holds the card is a temporary and is gone
  // after this statement.
  const auto agg = (*trace_text_report(events[2]))["metrics"];
  EXPECT_EQ(agg["coherence_entropy"], 0.5);
  EXPECT_EQ(agg["preserved_channels"], 3u);
  EXPECT_EQ(agg["discarded_channels"], 1u);
  EXPECT_EQ(agg["dominant_channel"], 1u);
  EXPECT_EQ(agg["repaired_non_finite_weights"], 2u);
  EXPECT_EQ(agg["repaired_weights_total"], 3u);
  EXPECT_EQ(agg["z_bias"], -0.5);
  // Equality between JSON numbers ignores their kind, so 3 would match 3u or 3.0; this line pins
  // the unsigned kind.
  EXPECT_TRUE(agg["preserved_channels"].is_number_unsigned());

  const auto pre = (*trace_text_report(events[3]))["metrics"];
  EXPECT_EQ(pre["preserved_channels"], 3u);
  EXPECT_EQ(pre["discarded_channels"], 1u);
  EXPECT_EQ(pre["preserved_ratio"], 0.75);
  EXPECT_EQ(pre["survivor_energy_ratio"], 0.75);
  EXPECT_EQ(pre["dominant_weight"], 0.5);
  EXPECT_EQ(pre["used_fallback"], false);
  EXPECT_EQ(pre["repairs_total"], 1u);

  const auto lang = (*trace_text_report(events[4]))["metrics"];
  // Comparing the dump pins what number equality would let through: blocks is written as 4,
  // whereas whole floats keep their fraction, as in 1.0.
  EXPECT_EQ(lang.dump(),
            R"({"band_energy_above":1.0,"band_energy_beneath":0.25,"band_energy_here":0.5,"blocks":4,)"
            R"("z_bias":-0.125,"z_score":2.0})");
}

TEST(ZSpaceTraceCard, MissingAndNonFiniteMetricsAreNullMembers) {
  auto agg = aggregated(1, 0, "background");
  agg.diagnostics.entropy = kNaN;
  const auto card = trace_text_report(agg);
  ASSERT_TRUE(card.has_value());
  // Presence is checked apart from null: the key stays in the object even when the diagnostics
  // have no value for it.
  EXPECT_TRUE((*card)["metrics"].contains("dominant_channel"));
  EXPECT_TRUE((*card)["metrics"]["dominant_channel"].is_null());
  EXPECT_TRUE((*card)["metrics"]["coherence_entropy"].is_null());

  // The card keeps the pulse's bands as they are, unlike the non-collapse snapshot.
  const auto lang = trace_text_report(bridged(0.5f, {kNaN, -2.0f, kInf}));
  ASSERT_TRUE(lang.has_value());
  EXPECT_TRUE((*lang)["metrics"]["band_energy_above"].is_null());
  EXPECT_EQ((*lang)["metrics"]["band_energy_here"], -2.0);
  EXPECT_TRUE((*lang)["metrics"]["band_energy_beneath"].is_null());
}

TEST(ZSpaceTraceCard, OnlyThreeVariantsHaveACard) {
  const auto events = one_event_per_variant();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Aggregated, PreDiscardApplied and LanguageBridged in the fixture's order.
    const bool expected = i == 2 || i == 3 || i == 4;
    EXPECT_EQ(trace_text_report(events[i]).has_value(), expected) << events[i].kind();
    EXPECT_EQ(ZSpaceTraceRecord::from_event(events[i]).payload.contains("noncollapse_card"), expected)
        << events[i].kind();
  }
  // The card in the payload is the card of the event.
  const auto record = ZSpaceTraceRecord::from_event(events[4]);
  EXPECT_EQ(record.payload["noncollapse_card"], *trace_text_report(events[4]));
}

}  // namespace
