/*
 * Pins the JSON form of trace events and of the records wrapped around them. The fixture
 * one_event_per_variant supplies events in a fixed order that several tests address by index;
 * serialize turns an event into an object with its kind as the single key, while
 * ZSpaceTraceRecord::from_event adds the envelope, the optional non-collapse figures and extra
 * payload members. Many checks compare dumped text exactly, so key order, number formatting and
 * nulls are all part of what is fixed here. Changing the fixture's order or values means updating
 * the expected strings and index sets together.
 */
#include "nn/trace/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "nn/trace/json.h"
#include "nn/trace/trace_fixtures.h"

namespace {

using namespace qn::nn;
using qn::nn::testing::one_event_per_variant;
using E = ZSpaceTraceEvent;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Names come back in iteration order, so comparing the result checks the order of members as well
// as their presence.
std::vector<std::string> keys(const TraceJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// A failed conversion is reported by the EXPECT, and a default value is returned so that the
// calling test can go on to its own checks.
TraceJson record_json(const ZSpaceTraceEvent& event) {
  auto json = ZSpaceTraceRecord::from_event(event).to_json();
  EXPECT_TRUE(json.has_value());
  return json ? *json : TraceJson();
}

// Shared by the three expected strings that embed a pulse: LanguageBridged, MaxwellBridgeEmitted
// and PsiTelemetryPublished.
const char* const kPulse =
    R"({"band_energy":[1.0,0.5,0.25],"blocks":4,"mean":0.5,"standard_error":0.25,"z_bias":-0.125,"z_score":2.0})";

// Expected text and fixture event are paired by position. Steps run from 10 to 25, so entry i
// carries step 10 + i and a shifted entry shows up at once in the failure output.
TEST(ZSpaceTraceRecord, EveryVariantSerialisesWithItsMembersInKeyOrder) {
  // The splices below need a std::string, since a string literal and a const char* cannot be
  // joined with +.
  const std::string pulse = kPulse;
  const std::string expected[] = {
      R"({"Projected":{"input_shape":[2,8],"projected_shape":[2,8],"step":10}})",
      R"({"CoherenceMeasured":{"coherence":[0.5,0.5],"step":11}})",
      R"({"Aggregated":{"aggregated_shape":[2,8],"coherence":[0.25,0.75],"diagnostics":{"discarded_channels":1,)"
      R"("dominant_channel":1,"energy_ratio":0.75,"entropy":0.5,"fractional_order":0.25,"label":"diffuse_drift",)"
      R"("mean_coherence":0.5,"pre_discard_repaired_negative":0,"pre_discard_repaired_non_finite":0,)"
      R"("pre_discard_repairs_total":0,"preserved_channels":3,"repaired_negative_weights":1,)"
      R"("repaired_non_finite_weights":2,"repaired_weights_total":3,"z_bias":-0.5},"step":12}})",
      R"({"PreDiscardApplied":{"discarded":[1],"filtered":[1.0,0.0],"original":[0.5,0.25],"step":13,)"
      R"("survivors":[0],"telemetry":{"discarded":1,"discarded_energy":0.25,"dominance_ratio":0.5,)"
      R"("dominant_weight":0.5,"energy_floor":0.0,"preserved":3,"preserved_ratio":0.75,"repaired_negative":1,)"
      R"("repaired_non_finite":0,"repairs_total":1,"survivor_energy":0.75,"survivor_energy_ratio":0.75,)"
      R"("used_fallback":false}}})",
      R"({"LanguageBridged":{"coherence":[0.5],"concept":{"Distribution":[0.5,0.25]},"narrative":{"amplitude":1.0,)"
      R"("channel":"alpha","coherence":0.75,"collapsed_tag":null,"decoherence":0.125,"intensity":0.5,)"
      R"("phase":-0.25,"tags":["calm","wave"]},"pulse":)" +
          pulse + R"(,"step":14}})",
      R"({"BackendConfigured":{"backend":"fftw","step":15}})",
      R"({"LinguisticProfileRegistered":{"profile":{"concept":"membrane","descriptor":"bright","emphasis":1.5,)"
      R"("harmonic_bias_len":2},"step":16}})",
      R"({"LinguisticProfilesCleared":{"step":17}})",
      R"({"SemanticWindowDerived":{"step":18,"tokens":5,"window":[[1,0.5],[2,0.25]]}})",
      R"({"SemanticDistributionDerived":{"distribution":[0.75,0.25],"step":19,"window":[[0,1.0]]}})",
      R"({"CanonicalConceptSelected":{"channel":"beta","concept":"grain_boundary","step":20}})",
      R"({"MaxwellBridgeEmitted":{"channel":"gamma","hint":{"Window":[[3,0.5]]},"narrative":null,"pulse":)" + pulse +
          R"(,"step":21}})",
      R"({"LinguisticContourEmitted":{"coherence":[1.0],"contour":{"articulation_bias":-0.5,)"
      R"("coherence_strength":0.5,"prosody_index":0.25,"timbre_spread":2.0},"step":22}})",
      R"({"ChannelsDescribed":{"coherence":[0.5],"reports":[{"backend":"pure_native","channel":0,)"
      R"("descriptor":null,"dominant_concept":null,"emphasis":1.0,"weight":0.5}],"step":23}})",
      R"({"SemanticWindowFused":{"concept":{"Window":[[3,0.5]]},"step":24}})",
      R"({"PsiTelemetryPublished":{"events":3,"pulse":)" + pulse + R"(,"reading_present":true,"step":25}})",
  };
  const auto events = one_event_per_variant();
  // Stops before the loop if a variant was added to the fixture without its expected string, or
  // the reverse, because both arrays are read with the same index.
  ASSERT_EQ(std::size(expected), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto json = serialize(events[i]);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->dump(), expected[i]) << events[i].kind();
  }
}

// Dumped text cannot show whether an integer is held as signed or unsigned, so the stored kind is
// asked for directly. Counts, shapes and steps must be unsigned, measurements floating point.
TEST(ZSpaceTraceRecord, NumberKindsStayApart) {
  const auto json = serialize(one_event_per_variant()[2]);
  ASSERT_TRUE(json.has_value());
  const TraceJson& e = (*json)["Aggregated"];
  EXPECT_TRUE(e["step"].is_number_unsigned());
  EXPECT_TRUE(e["aggregated_shape"][0].is_number_unsigned());
  EXPECT_TRUE(e["diagnostics"]["dominant_channel"].is_number_unsigned());
  EXPECT_TRUE(e["diagnostics"]["z_bias"].is_number_float());
  EXPECT_TRUE(e["coherence"][0].is_number_float());

  // An f32 is widened to the double of the same value.
  const auto widened = serialize(E::CoherenceMeasured{0, {0.1f}});
  ASSERT_TRUE(widened.has_value());
  // 0.1f is not exactly 0.1, and widening keeps its true value, hence the long decimal. Printing
  // the shortest float form instead would give 0.1 and fail.
  EXPECT_EQ((*widened)["CoherenceMeasured"]["coherence"].dump(), "[0.10000000149011612]");
}

// Asks the members themselves instead of reading printed text, since a JSON printer may write null
// for a number that is still NaN in memory. Both widths are covered: mean and z_score get double
// values, band_energy gets floats.
TEST(ZSpaceTraceRecord, NonFiniteNumbersAreNullInTheValueItself) {
  auto pulse = qn::nn::testing::sample_pulse();
  pulse.mean = std::numeric_limits<double>::quiet_NaN();
  pulse.z_score = -std::numeric_limits<double>::infinity();
  pulse.band_energy = {kNaN, kInf, -kInf};
  const auto json = serialize(E::PsiTelemetryPublished{0, pulse, 0, false});
  ASSERT_TRUE(json.has_value());
  const TraceJson& p = (*json)["PsiTelemetryPublished"]["pulse"];
  EXPECT_TRUE(p["mean"].is_null());
  EXPECT_TRUE(p["z_score"].is_null());
  for (const auto& band : p["band_energy"]) EXPECT_TRUE(band.is_null());
  // The finite neighbour stays a number, so nulling applies to single values and not to the pulse
  // as a whole.
  EXPECT_TRUE(p["standard_error"].is_number_float());

  const auto window = serialize(E::SemanticWindowDerived{0, {{4, kNaN}}, 1});
  ASSERT_TRUE(window.has_value());
  // Within a window entry the weight alone turns null; the token index 4 is kept, so the pair
  // still has two elements.
  EXPECT_EQ((*window)["SemanticWindowDerived"]["window"].dump(), "[[4,null]]");
}

TEST(ZSpaceTraceRecord, EnvelopeNonCollapseAndCardByVariant) {
  // Positions in the fixture order: 2 Aggregated, 3 PreDiscardApplied, 4 LanguageBridged, 11
  // MaxwellBridgeEmitted, 15 PsiTelemetryPublished. The card appears for the first three of these
  // and not for the last two, so having non-collapse figures does not imply having a card.
  const std::set<std::size_t> with_noncollapse = {2, 3, 4, 11, 15};
  const std::set<std::size_t> with_card = {2, 3, 4};
  const auto events = one_event_per_variant();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto record = ZSpaceTraceRecord::from_event(events[i]);
    SCOPED_TRACE(std::string(events[i].kind()));
    EXPECT_EQ(record.schema, "quenlith.zspace_trace");
    EXPECT_EQ(record.schema_version, 1u);
    EXPECT_EQ(record.kind, events[i].kind());
    EXPECT_EQ(record.step, events[i].step());
    EXPECT_EQ(record.noncollapse.has_value(), with_noncollapse.contains(i));
    EXPECT_EQ(record.payload.contains("noncollapse_card"), with_card.contains(i));

    const auto json = record.to_json();
    ASSERT_TRUE(json.has_value());
    std::vector<std::string> expected_keys = {"kind", "payload", "schema", "schema_version", "step"};
    // Without figures the key is left out altogether, not written as null. When present it sorts
    // between "kind" and "payload", hence position 1.
    if (with_noncollapse.contains(i)) expected_keys.insert(expected_keys.begin() + 1, "noncollapse");
    EXPECT_EQ(keys(*json), expected_keys);
    EXPECT_TRUE((*json)["schema_version"].is_number_unsigned());
    EXPECT_EQ((*json)["schema_version"].get<std::uint32_t>(), 1u);

    // Besides the card and the pre-discard extras, the payload is the event's own fields.
    TraceJson payload = record.payload;
    payload.erase("noncollapse_card");
    // Erased for PreDiscardApplied alone, because in other variants "coherence" is one of the
    // event's own fields and must survive the comparison.
    if (i == 3) payload.erase("coherence"), payload.erase("coherence_before");
    EXPECT_EQ(payload, (*serialize(events[i]))[std::string(events[i].kind())]);
  }
}

// The smallest record: no non-collapse member and a payload holding nothing but the step, which
// therefore appears twice, once in the envelope and once inside the payload.
TEST(ZSpaceTraceRecord, ClearedProfilesRecord) {
  const auto json = record_json(E::LinguisticProfilesCleared{7});
  EXPECT_EQ(json.dump(),
            R"({"kind":"LinguisticProfilesCleared","payload":{"step":7},"schema":"quenlith.zspace_trace",)"
            R"("schema_version":1,"step":7})");
}

TEST(ZSpaceTraceRecord, PreDiscardPayloadGainsCoherenceMembers) {
  const auto record = ZSpaceTraceRecord::from_event(one_event_per_variant()[3]);
  // The extra parentheses keep the commas inside the braces from being split into separate macro
  // arguments.
  EXPECT_EQ(keys(record.payload),
            (std::vector<std::string>{"coherence", "coherence_before", "discarded", "filtered", "noncollapse_card",
                                      "original", "step", "survivors", "telemetry"}));
  // "coherence" repeats the values after the discard and "coherence_before" those before it, so a
  // reader can look up "coherence" here as in the variants that have it natively.
  EXPECT_EQ(record.payload["coherence"], record.payload["filtered"]);
  EXPECT_EQ(record.payload["coherence_before"], record.payload["original"]);
  EXPECT_EQ(record.payload["coherence"].dump(), "[1.0,0.0]");
  EXPECT_EQ(record.payload["coherence_before"].dump(), "[0.5,0.25]");

  ASSERT_TRUE(record.noncollapse.has_value());
  const auto& nc = *record.noncollapse;
  EXPECT_EQ(nc.preserved_channels, std::optional<std::uint64_t>(3));
  EXPECT_EQ(nc.discarded_channels, std::optional<std::uint64_t>(1));
  EXPECT_EQ(nc.pre_discard_preserved_ratio, std::optional<float>(0.75f));
  EXPECT_EQ(nc.pre_discard_survivor_energy_ratio, std::optional<float>(0.75f));
  // The count shows that nothing beyond the four figures checked above was filled in.
  EXPECT_EQ(nc.present_fields(), 4u);

  // Other variants with a coherence member keep their own.
  const auto aggregated = ZSpaceTraceRecord::from_event(one_event_per_variant()[2]);
  EXPECT_EQ(aggregated.payload["coherence"].dump(), "[0.25,0.75]");
  EXPECT_FALSE(aggregated.payload.contains("coherence_before"));
}

TEST(ZSpaceTraceRecord, AggregatedNonCollapseKeepsOnlyFiniteFigures) {
  auto event = std::get<E::Aggregated>(one_event_per_variant()[2].value);
  // The bare variant alternative converts to a ZSpaceTraceEvent on the way in, which lets the test
  // edit its fields first.
  auto record = ZSpaceTraceRecord::from_event(event);
  ASSERT_TRUE(record.noncollapse.has_value());
  EXPECT_EQ(record.noncollapse->preserved_channels, std::optional<std::uint64_t>(3));
  EXPECT_EQ(record.noncollapse->discarded_channels, std::optional<std::uint64_t>(1));
  EXPECT_EQ(record.noncollapse->dominant_channel, std::optional<std::uint64_t>(1));
  EXPECT_EQ(record.noncollapse->coherence_entropy, std::optional<float>(0.5f));
  EXPECT_EQ(record.noncollapse->z_bias, std::optional<float>(-0.5f));
  EXPECT_EQ(record.noncollapse->energy_ratio, std::optional<float>(0.75f));
  EXPECT_EQ(record.noncollapse->mean_coherence, std::optional<float>(0.5f));
  EXPECT_EQ(record.noncollapse->present_fields(), 7u);

  // Three ways for a figure to be missing: NaN, an infinity and an empty optional. Each must leave
  // its field unset, not zero.
  event.diagnostics.entropy = kNaN;
  event.diagnostics.z_bias = -kInf;
  event.diagnostics.dominant_channel.reset();
  // The earlier record took its figures from the unedited event, so it has to be built anew to see
  // the changes.
  record = ZSpaceTraceRecord::from_event(event);
  EXPECT_FALSE(record.noncollapse->coherence_entropy.has_value());
  EXPECT_FALSE(record.noncollapse->z_bias.has_value());
  EXPECT_FALSE(record.noncollapse->dominant_channel.has_value());
  const auto json = record.to_json();
  ASSERT_TRUE(json.has_value());
  // An unset figure inside an existing snapshot is written as null, unlike the whole snapshot,
  // whose key disappears when there is none.
  EXPECT_TRUE((*json)["noncollapse"]["coherence_entropy"].is_null());
  EXPECT_TRUE((*json)["noncollapse"]["dominant_channel"].is_null());
  EXPECT_TRUE((*json)["payload"]["noncollapse_card"]["metrics"]["coherence_entropy"].is_null());
  // The payload reports the raw diagnostics, where the NaN entropy becomes null through number
  // conversion and not through the finite filter.
  EXPECT_TRUE((*json)["payload"]["diagnostics"]["entropy"].is_null());
}

TEST(ZSpaceTraceRecord, PulseNonCollapseClampsBandsButPayloadKeepsThem) {
  auto pulse = qn::nn::testing::sample_pulse();
  // One band for each case: 2 is kept because there is no upper bound at 1, -1 is raised to 0, and
  // infinity becomes 0 as well.
  pulse.band_energy = {2.0f, -1.0f, kInf};
  const ZSpaceTraceEvent events[] = {
      E::LanguageBridged{0, {}, {ConceptHintSnapshot::Distribution{}}, std::nullopt, pulse},
      E::MaxwellBridgeEmitted{0, "c", pulse, {ConceptHintSnapshot::Window{}}, std::nullopt},
      E::PsiTelemetryPublished{0, pulse, 0, false},
  };
  for (const auto& event : events) {
    SCOPED_TRACE(std::string(event.kind()));
    const auto record = ZSpaceTraceRecord::from_event(event);
    ASSERT_TRUE(record.noncollapse.has_value());
    EXPECT_EQ(record.noncollapse->band_energy, (std::optional<std::array<float, 3>>({2.0f, 0.0f, 0.0f})));
    EXPECT_EQ(record.noncollapse->z_bias, std::optional<float>(-0.125f));
    // A pulse contributes its bands and z_bias and nothing more.
    EXPECT_EQ(record.noncollapse->present_fields(), 2u);
    // The payload keeps what was measured: -1 stays negative, and infinity becomes null where the
    // snapshot has 0.
    EXPECT_EQ(record.payload["pulse"]["band_energy"].dump(), "[2.0,-1.0,null]");
  }
  pulse.z_bias = kNaN;
  pulse.band_energy = {kNaN, -0.0f, 0.5f};
  const auto record = ZSpaceTraceRecord::from_event(E::PsiTelemetryPublished{0, pulse, 0, false});
  // A NaN bias is dropped, whereas a NaN band turns into 0, so the band array stays complete with
  // three entries.
  EXPECT_FALSE(record.noncollapse->z_bias.has_value());
  EXPECT_EQ(record.noncollapse->band_energy, (std::optional<std::array<float, 3>>({0.0f, 0.0f, 0.5f})));
  // Negative zero compares equal to zero, so the comparison above would accept it; the sign bit
  // has to be tested separately.
  EXPECT_FALSE(std::signbit((*record.noncollapse->band_energy)[1]));
}

// Three fields are set and the other twelve must still appear as null, so consumers can rely on a
// fixed set of keys.
TEST(ZSpaceTraceRecord, NonCollapseSnapshotJsonNamesEveryField) {
  qn::telemetry::NonCollapseSnapshot s;
  s.z_bias = 0.5f;
  s.band_energy = std::array<float, 3>{1.0f, 0.0f, 0.25f};
  s.phase = qn::telemetry::NonCollapsePhase::Injection;
  EXPECT_EQ(to_json(s).dump(),
            R"({"band_energy":[1.0,0.0,0.25],"coherence_entropy":null,"discarded_channels":null,)"
            R"("dominant_channel":null,"energy_ratio":null,"hypergrad_l2":null,"hypergrad_linf":null,)"
            R"("hypergrad_non_finite_ratio":null,"hypergrad_penalty":null,"mean_coherence":null,"phase":"injection",)"
            R"("pre_discard_preserved_ratio":null,"pre_discard_survivor_energy_ratio":null,)"
            R"("preserved_channels":null,"z_bias":0.5})");
  using P = qn::telemetry::NonCollapsePhase;
  EXPECT_EQ(to_json(P::Observation), "observation");
  EXPECT_EQ(to_json(P::Integration), "integration");
  // The None phase has no text of its own and is written as null, just like an unset field.
  EXPECT_TRUE(to_json(P::None).is_null());
}

TEST(ZSpaceTraceRecord, StepsAboveTwoToThe53AreExact) {
  // 2^53 + 1 = 9007199254740993 is the first whole number a double cannot hold. Passing through a
  // double would round it to 9007199254740992 and fail the checks below.
  const std::uint64_t step = (std::uint64_t{1} << 53) + 1;
  const auto json = record_json(E::Projected{step, {1, 1}, {1, 1}});
  EXPECT_EQ(json["step"].get<std::uint64_t>(), step);
  EXPECT_EQ(json["payload"]["step"].get<std::uint64_t>(), step);
  EXPECT_NE(json.dump().find("\"step\":9007199254740993"), std::string::npos);
  // The largest unsigned value also rules out a signed 64-bit path, which could not represent it.
  const auto max = record_json(E::Projected{std::numeric_limits<std::uint64_t>::max(), {1, 1}, {1, 1}});
  EXPECT_NE(max.dump().find("\"step\":18446744073709551615"), std::string::npos);
}

TEST(ZSpaceTraceRecord, TextsAreEscapedSoARecordStaysOneLine) {
  const auto json = record_json(E::BackendConfigured{3, "my \"fast\"\nbackend\t\x01"});
  const std::string text = json.dump();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The expected text is a raw string, so \n, \t and \" here are a backslash followed by a
  // character, as they appear in the output.
  EXPECT_NE(text.find(R"("backend":"my \"fast\"\nbackend\t\u0001")"), std::string::npos) << text;
  // Parsing the text gives back the original bytes, so escaping loses nothing.
  EXPECT_EQ(TraceJson::parse(text)["payload"]["backend"], "my \"fast\"\nbackend\t\x01");
}

}  // namespace
