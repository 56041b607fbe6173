/*
 * Checks how JSON becomes a trace event again and which message a bad value gives. The tagged form
 * is an object with one key, the variant's name, over an object of fields; the bus reader also
 * takes a record with kind and payload. The helpers splice JSON text around the part a case
 * varies, so that a refusal comes from that part, and check_decode compares the outcome with an
 * expected piece of the message. Decoded values are then compared with whole events or single
 * fields, for defaults and float precision.
 */
#include "nn/trace/decode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nn/trace/record.h"
#include "nn/trace/trace_fixtures.h"
#include "tensor/meta_json.h"

namespace {

using namespace qn::nn;
using qn::nn::testing::one_event_per_variant;
using E = ZSpaceTraceEvent;

TraceDecoded decode_text(const std::string& text) { return zspace_trace_event_from_json(TraceJson::parse(text)); }

// Decodes `text` and checks the outcome: success when `error` is nullptr,
// else a failure whose message holds `error`.
TraceDecoded check_decode(const std::string& text, const char* error) {
  // The result goes back to the caller for further checks. Failures recorded here do not stop the
  // test, so a caller has to test the result before it dereferences it.
  auto decoded = decode_text(text);
  if (error == nullptr) {
    // The streamed part is evaluated on failure alone, so error() is not called on a value that
    // decoded.
    EXPECT_TRUE(decoded.has_value()) << text << ": " << decoded.error().message;
  } else if (decoded.has_value()) {
    ADD_FAILURE() << text << " decoded, expected an error with: " << error;
  } else {
    EXPECT_NE(decoded.error().message.find(error), std::string::npos) << text << ": " << decoded.error().message;
  }
  return decoded;
}

// The event with one field of its JSON replaced by `value` (JSON text).
std::string with_member(const std::string& variant, const std::string& inner) {
  // Wraps inner, a list of members without braces, under the variant's name: Projected and
  // "step":3 give {"Projected":{"step":3}}. Nothing is escaped, so both arguments must already be
  // valid JSON text.
  return "{\"" + variant + "\":{" + inner + "}}";
}

const char* const kPulse =
    R"({"band_energy":[1,0.5,0.25],"blocks":4,"mean":0.5,"standard_error":0.25,"z_bias":-0.125,"z_score":2})";
// Omits the six repair counters, which default to 0 in the object form. The values match diag15
// below, so both forms must decode to equal events.
const char* const kDiagnostics =
    R"({"discarded_channels":1,"dominant_channel":1,"energy_ratio":0.75,"entropy":0.5,"fractional_order":0.25,)"
    R"("label":"diffuse_drift","mean_coherence":0.5,"preserved_channels":3,"z_bias":-0.5})";

// Here diagnostics is a whole JSON value, be it an object, an array or a bare number, and not a
// member list as in with_member.
std::string aggregated_with(const std::string& diagnostics) {
  return with_member("Aggregated", R"("step":1,"aggregated_shape":[2,8],"coherence":[],"diagnostics":)" + diagnostics);
}
// The narrative text is either empty or starts with its own comma, because it is appended right
// after the pulse; an empty text leaves the member out.
std::string bridged_with(const std::string& narrative) {
  return with_member("LanguageBridged", R"("step":1,"coherence":[],"concept":{"Distribution":[]},"pulse":)" +
                                            std::string(kPulse) + narrative);
}
std::string maxwell_with(const std::string& hint) {
  return with_member("MaxwellBridgeEmitted",
                     R"("step":1,"channel":"c","pulse":)" + std::string(kPulse) + R"(,"hint":)" + hint);
}
std::string pre_discard_with(const std::string& telemetry) {
  return with_member("PreDiscardApplied", R"("step":1,"original":[],"filtered":[],"survivors":[],"discarded":[],)"
                                          R"("telemetry":)" + telemetry);
}
std::string profile_with(const std::string& profile) {
  return with_member("LinguisticProfileRegistered", R"("step":1,"profile":)" + profile);
}

TEST(ZSpaceTraceDecode, EveryVariantRoundTripsBitForBit) {
  auto events = one_event_per_variant();
  // Values whose bits a careless conversion would change.
  events.push_back(E::CoherenceMeasured{std::numeric_limits<std::uint64_t>::max(),
                                        {-0.0f, 1e-45f, 0.1f, std::numeric_limits<float>::max(), -3.4e38f}});
  auto pulse = qn::nn::testing::sample_pulse();
  // 0.1 and -1e300 need a double: a detour through float would alter the first and turn the second
  // into minus infinity.
  pulse.mean = 0.1;
  pulse.z_score = -1e300;
  // Negative zero, the smallest normal float, and 2^24 + 1, which has no float of its own: the
  // literal is already 16777216 before it is serialized.
  pulse.band_energy = {-0.0f, 1.17549435e-38f, 16777217.0f};
  events.push_back(E::PsiTelemetryPublished{1, pulse, 0, false});
  for (const auto& event : events) {
    SCOPED_TRACE(std::string(event.kind()));
    const auto json = serialize(event);
    ASSERT_TRUE(json.has_value());
    // Once from the value itself and once from its text, as a reader parses it.
    for (const TraceJson& input : {*json, TraceJson::parse(json->dump())}) {
      const auto decoded = zspace_trace_event_from_json(input);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(*decoded, event);
      // 0.0 and -0.0 compare equal as floats, so the texts are compared as well; a lost sign shows
      // up there.
      EXPECT_EQ(serialize(*decoded)->dump(), json->dump());
    }
  }
}

TEST(ZSpaceTraceDecode, TopLevelShapes) {
  struct Case {
    const char* text;
    const char* error;  // part of the message; nullptr when the value decodes
  };
  // Unknown members are skipped, but the tag must be a known name in exact case and stand alone. A
  // bare string is read as a variant without fields, so a known name fails as a unit variant and
  // an unknown one as unknown. The record in the last case has five keys and is refused here; the
  // bus reader is what takes it.
  const Case cases[] = {
      {R"({"LinguisticProfilesCleared":{"step":3}})", nullptr},
      {R"({"LinguisticProfilesCleared":{"step":3,"extra":[1,{"x":null}],"zzz":"?"}})", nullptr},
      {R"("LinguisticProfilesCleared")", "unit variant"},
      {R"("NoSuchKind")", "unknown variant `NoSuchKind`, expected one of `Projected`, `CoherenceMeasured`"},
      {R"({"NoSuchKind":{"step":3}})", "unknown variant `NoSuchKind`"},
      {R"({"linguisticprofilescleared":{"step":3}})", "unknown variant"},
      {R"({})", "map with a single key"},
      {R"({"LinguisticProfilesCleared":{"step":3},"Projected":{"step":3}})", "map with a single key"},
      {R"({"LinguisticProfilesCleared":[3]})", "expected struct variant"},
      {R"({"LinguisticProfilesCleared":3})", "expected struct variant"},
      {R"({"LinguisticProfilesCleared":{}})", "missing field `step`"},
      {R"(null)", "expected string or map"},
      {R"([{"LinguisticProfilesCleared":{"step":3}}])", "expected string or map"},
      {R"(7)", "expected string or map"},
      {R"(true)", "expected string or map"},
      {R"({"kind":"Projected","payload":{},"schema":"quenlith.zspace_trace","schema_version":1,"step":0})",
       "map with a single key"},
  };
  for (const auto& c : cases) {
    const auto decoded = check_decode(c.text, c.error);
    // Both accepted texts must give step 3, which shows that the extra members leave no trace.
    if (c.error == nullptr && decoded) {
      EXPECT_EQ(*decoded, ZSpaceTraceEvent(E::LinguisticProfilesCleared{3}));
    }
  }
}

TEST(ZSpaceTraceDecode, FieldClassesAcceptAndRefuseByKind) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: decodes
  };
  const std::string cleared = "LinguisticProfilesCleared";
  const std::string measured = "CoherenceMeasured";
  const std::string projected = "Projected";
  const std::string psi = "PsiTelemetryPublished";
  const std::string psi_rest = R"(,"pulse":)" + std::string(kPulse) + R"(,"events":0)";
  // Integer fields take integer tokens alone: 3.0 is refused although its value is whole, while a
  // float field takes the integer 1. A flag does not take 1 for true. Pairs such as input_shape
  // need exactly two entries, and one entry gives another message than three. The largest u64,
  // 18446744073709551615, must pass, so the value cannot go through a signed type or a double.
  const Case cases[] = {
      {with_member(cleared, R"("step":3.0)"), "step: invalid type: floating point `3.0`, expected u64"},
      {with_member(cleared, R"("step":-1)"), "step: invalid value: integer `-1`, expected u64"},
      {with_member(cleared, R"("step":"3")"), "step: invalid type: string \"3\""},
      {with_member(cleared, R"("step":null)"), "step: invalid type: null"},
      {with_member(cleared, R"("step":18446744073709551615)"), nullptr},
      {with_member(measured, R"("step":0,"coherence":[1,2.5])"), nullptr},
      {with_member(measured, R"("step":0,"coherence":[])"), nullptr},
      {with_member(measured, R"("step":0,"coherence":[0.5,null])"), "coherence: invalid type: null, expected f32"},
      {with_member(measured, R"("step":0,"coherence":[true])"), "expected f32"},
      {with_member(measured, R"("step":0,"coherence":{})"), "expected a sequence"},
      {with_member(measured, R"("step":0)"), "missing field `coherence`"},
      {with_member(projected, R"("step":0,"input_shape":[2,3],"projected_shape":[1,1])"), nullptr},
      {with_member(projected, R"("step":0,"input_shape":[2],"projected_shape":[1,1])"),
       "input_shape: invalid length 1, expected a tuple of size 2"},
      {with_member(projected, R"("step":0,"input_shape":[2,3,4],"projected_shape":[1,1])"),
       "input_shape: invalid length 3, expected fewer elements in array"},
      {with_member(projected, R"("step":0,"input_shape":[2,-3],"projected_shape":[1,1])"), "invalid value"},
      {with_member(psi, R"("step":0,"reading_present":1)" + psi_rest), "reading_present: invalid type: integer `1`"},
      {with_member(psi, R"("step":0,"reading_present":true)" + psi_rest), nullptr},
      {with_member("SemanticWindowDerived", R"("step":0,"tokens":2,"window":[[3]])"), "invalid length 1"},
      {with_member("SemanticWindowDerived", R"("step":0,"tokens":2,"window":[[3.5,1]])"), "expected u64"},
      {with_member("BackendConfigured", R"("step":0,"backend":5)"), "backend: invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    check_decode(c.text, c.error);
  }
}

TEST(ZSpaceTraceDecode, NumbersConvertToTheirFieldsPrecision) {
  // 1e39 lies beyond the largest float, about 3.4028235e38, and becomes infinity instead of an
  // error. The list mixes float, unsigned and signed tokens, all of which a float field has to
  // take.
  auto decoded = decode_text(with_member("CoherenceMeasured", R"("step":0,"coherence":[1,2.5,1e39,-1e39,0.1,)"
                                                              R"(3.4028235e38,3.4028235677973366e38,18446744073709551615,-7])"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // Refers into decoded, so it must not be read after decoded is assigned again for the pulse
  // below.
  const auto& c = decoded->get_if<E::CoherenceMeasured>()->coherence;
  const float inf = std::numeric_limits<float>::infinity();
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0], 1.0f);
  EXPECT_EQ(c[1], 2.5f);
  EXPECT_EQ(c[2], inf);
  EXPECT_EQ(c[3], -inf);
  // Bits are compared to show that parsing 0.1 and narrowing it ends at the same float as the
  // literal.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(c[4]), std::bit_cast<std::uint32_t>(0.1f));
  EXPECT_EQ(c[5], std::numeric_limits<float>::max());  // just above the largest f32, rounds down to it
  EXPECT_EQ(c[6], inf);  // halfway between the largest f32 and 2^128 rounds to even: infinity
  // 2^64 - 1 has no float of its own; both sides round to 2^64.
  EXPECT_EQ(c[7], 18446744073709551615.0f);
  EXPECT_EQ(c[8], -7.0f);

  // The three f64 members of a pulse keep every digit.
  decoded = decode_text(with_member("PsiTelemetryPublished",
                                    R"("step":0,"events":0,"reading_present":false,"pulse":{"band_energy":[0,0,0],)"
                                    R"("blocks":1,"mean":0.1,"standard_error":5,"z_score":-1e300,"z_bias":0})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  const auto& pulse = decoded->get_if<E::PsiTelemetryPublished>()->pulse;
  // Had mean passed through a float, it would be about 0.100000001 here.
  EXPECT_EQ(pulse.mean, 0.1);
  EXPECT_EQ(pulse.standard_error, 5.0);
  EXPECT_EQ(pulse.z_score, -1e300);
}

TEST(ZSpaceTraceDecode, SummaryRecordsByNameOrPosition) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Eight leading values, then the six repair counters, then the label. As the label comes last,
  // the array form cannot omit the counters the way the object form can: with 14 entries it is the
  // label that is missing.
  const std::string diag15 = R"([1,0.5,0.75,0.5,0.25,-0.5,3,1,0,0,0,0,0,0,"diffuse_drift"])";
  const std::string diag14 = R"([1,0.5,0.75,0.5,0.25,-0.5,3,1,0,0,0,0,0,0])";  // no label
  const std::string diag16 = R"([1,0.5,0.75,0.5,0.25,-0.5,3,1,0,0,0,0,0,0,"diffuse_drift",0])";
  // The repair counters end this record, so an array of 10 may stop before them. With 9 a required
  // entry is missing, and the message names the full 13.
  const std::string tele10 = R"([0.5,0,1,3,false,0.75,0.25,0.5,0.75,0.75])";
  const std::string tele13 = R"([0.5,0,1,3,false,0.75,0.25,0.5,0.75,0.75,1,2,3])";
  const std::string tele9 = R"([0.5,0,1,3,false,0.75,0.25,0.5,0.75])";
  // An object may omit a counter, but null does not stand for its default, as
  // repaired_weights_total shows. The optional fields of a profile differ: they can be absent from
  // an object, yet in an array their places must be filled, if only with null, so two entries are
  // too few.
  const Case cases[] = {
      {aggregated_with(kDiagnostics), nullptr},
      {aggregated_with(diag15), nullptr},
      {aggregated_with(diag14), "struct CoherenceDiagnosticsSummary with 15 elements"},
      {aggregated_with(diag16), "expected fewer elements in array"},
      {aggregated_with(R"({"discarded_channels":1,"energy_ratio":0.75,"entropy":0.5,"fractional_order":0.25,)"
                       R"("mean_coherence":0.5,"preserved_channels":3,"z_bias":-0.5})"),
       "missing field `label`"},
      {aggregated_with(R"({"discarded_channels":1,"energy_ratio":0.75,"entropy":0.5,"fractional_order":0.25,)"
                       R"("label":"x","mean_coherence":0.5,"preserved_channels":3,"z_bias":-0.5,)"
                       R"("repaired_weights_total":null})"),
       "repaired_weights_total: invalid type: null"},
      {aggregated_with("7"), "expected struct CoherenceDiagnosticsSummary"},
      {pre_discard_with(tele10), nullptr},
      {pre_discard_with(tele13), nullptr},
      {pre_discard_with(tele9), "struct PreDiscardTelemetrySummary with 13 elements"},
      {profile_with(R"(["membrane",0.5,null,null])"), nullptr},
      {profile_with(R"(["membrane",0.5])"), "struct LinguisticProfileSummary with 4 elements"},
      {profile_with(R"({"concept":"membrane","emphasis":0.5})"), nullptr},
      {profile_with(R"({"emphasis":0.5})"), "missing field `concept`"},
  };
  for (const auto& c : cases) {
    check_decode(c.text, c.error);
  }

  // Object and array forms decode alike; absent counters and channel are defaults.
  const auto by_name = decode_text(aggregated_with(kDiagnostics));
  const auto by_position = decode_text(aggregated_with(diag15));
  ASSERT_TRUE(by_name && by_position);
  EXPECT_EQ(*by_name, *by_position);
  const auto& d = by_name->get_if<E::Aggregated>()->diagnostics;
  EXPECT_EQ(d.repaired_non_finite_weights, 0u);
  EXPECT_EQ(d.pre_discard_repairs_total, 0u);
  EXPECT_EQ(d.dominant_channel, std::optional<std::uint64_t>(1));
  const auto no_channel = decode_text(aggregated_with(
      R"({"discarded_channels":1,"energy_ratio":0.75,"entropy":0.5,"fractional_order":0.25,"label":"x",)"
      R"("mean_coherence":0.5,"preserved_channels":3,"z_bias":-0.5})"));
  ASSERT_TRUE(no_channel.has_value());
  // An absent dominant_channel gives an empty optional, not channel 0.
  EXPECT_FALSE(no_channel->get_if<E::Aggregated>()->diagnostics.dominant_channel.has_value());

  const auto tele = decode_text(pre_discard_with(tele10));
  ASSERT_TRUE(tele.has_value());
  const auto& t = tele->get_if<E::PreDiscardApplied>()->telemetry;
  EXPECT_EQ(t.repairs_total, 0u);
  EXPECT_EQ(t.preserved, 3u);
  EXPECT_FALSE(t.used_fallback);
  const auto tele_full = decode_text(pre_discard_with(tele13));
  // The appended 1, 2, 3 fill places 11 to 13, the total last.
  EXPECT_EQ(tele_full->get_if<E::PreDiscardApplied>()->telemetry.repairs_total, 3u);

  const auto profile = decode_text(profile_with(R"(["membrane",0.5,null,null])"));
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->get_if<E::LinguisticProfileRegistered>()->profile,
            (LinguisticProfileSummary{"membrane", 0.5f, std::nullopt, std::nullopt}));
}

TEST(ZSpaceTraceDecode, NarrativeHintDefaultsAndForms) {
  // What a hint holds when it gives just channel, tags and intensity: the four floats after them
  // become 0, 0, 1 and 0, so one of them does not default to 0, and the last member stays empty.
  NarrativeHint defaults{"c", {}, 0.5f, 0.0f, 0.0f, 1.0f, 0.0f, std::nullopt};
  struct Case {
    std::string narrative;  // member text appended to a LanguageBridged event
    std::optional<NarrativeHint> expected;
    const char* error;
  };
  // An absent narrative and a null one both mean no hint, but null inside a hint is refused for
  // coherence. The array form may stop after intensity, since what follows has defaults; with two
  // entries intensity itself is missing, and nine are one too many.
  const Case cases[] = {
      {"", std::nullopt, nullptr},
      {R"(,"narrative":null)", std::nullopt, nullptr},
      {R"(,"narrative":{"channel":"c","tags":[],"intensity":0.5})", defaults, nullptr},
      {R"(,"narrative":["c",[],0.5])", defaults, nullptr},
      {R"(,"narrative":["c",[],0.5,1,2,3,4,"t"])", NarrativeHint{"c", {}, 0.5f, 1, 2, 3, 4, "t"}, nullptr},
      {R"(,"narrative":["c",[],0.5,1,2,3,4,"t",9])", std::nullopt, "expected fewer elements in array"},
      {R"(,"narrative":["c",[]])", std::nullopt, "struct NarrativeHint with 8 elements"},
      {R"(,"narrative":5)", std::nullopt, "expected struct NarrativeHint"},
      {R"(,"narrative":{"channel":"c","tags":["a",1],"intensity":0.5})", std::nullopt, "tags: invalid type"},
      {R"(,"narrative":{"channel":"c","tags":[],"intensity":0.5,"coherence":null})", std::nullopt,
       "coherence: invalid type: null"},
  };
  for (const auto& c : cases) {
    const auto decoded = check_decode(bridged_with(c.narrative), c.error);
    // A failed decode is already reported by check_decode; this guard keeps it from being
    // dereferenced.
    if (c.error == nullptr && decoded) {
      EXPECT_EQ(decoded->get_if<E::LanguageBridged>()->narrative, c.expected) << c.narrative;
    }
  }
}

TEST(ZSpaceTraceDecode, ConceptHintForms) {
  struct Case {
    const char* hint;
    const char* error;
  };
  // A hint is tagged like an event: one key, Distribution or Window, over its list. Window entries
  // are pairs, so [3] is too short, and the value under the key must be a list, so {} is refused.
  const Case cases[] = {
      {R"({"Window":[[3,0.9]]})", nullptr},
      {R"({"Distribution":[0.25,0.75]})", nullptr},
      {R"({"Window":[[3]]})", "invalid length 1"},
      {R"({"Window":{}})", "expected a sequence"},
      {R"({"Distribution":[null]})", "invalid type: null"},
      {R"("Distribution")", "unit variant"},
      {R"("Histogram")", "unknown variant `Histogram`, expected `Distribution` or `Window`"},
      {R"({"Histogram":[]})", "unknown variant `Histogram`"},
      {R"({"Window":[],"Distribution":[]})", "map with a single key"},
      {R"({})", "map with a single key"},
      {R"([])", "expected string or map"},
      {R"(null)", "expected string or map"},
  };
  for (const auto& c : cases) {
    check_decode(maxwell_with(c.hint), c.error);
  }
  const auto window = decode_text(maxwell_with(R"({"Window":[[3,0.5]]})"));
  EXPECT_EQ(window->get_if<E::MaxwellBridgeEmitted>()->hint,
            (ConceptHintSnapshot{ConceptHintSnapshot::Window{{{3, 0.5f}}}}));
}

TEST(ZSpaceTraceDecode, RecordReaderTakesKindAndPayload) {
  const auto events = one_event_per_variant();
  for (const auto& event : events) {
    SCOPED_TRACE(std::string(event.kind()));
    // The payload does not name its variant, so the record reader has to take the name from kind.
    const auto record = ZSpaceTraceRecord::from_event(event).to_json();
    ASSERT_TRUE(record.has_value());
    // The whole record is refused in the tagged form and read by the record reader.
    EXPECT_FALSE(zspace_trace_event_from_json(*record).has_value());
    const auto decoded = zspace_trace_event_from_bus_value(*record);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, event);
    // The same through the bus's metadata value.
    const auto from_meta = zspace_trace_event_from_bus_value(qn::tensor::meta_value_from_json(*record));
    ASSERT_TRUE(from_meta.has_value());
    EXPECT_EQ(*from_meta, event);
    // A bare tagged event still reads.
    EXPECT_EQ(*zspace_trace_event_from_bus_value(*serialize(event)), event);
  }
  // A one-member object named by the record's kind and holding its payload reads too.
  const auto pre = ZSpaceTraceRecord::from_event(events[3]);
  // The payload of this variant also carries noncollapse_card, which the decoder skips as an
  // unknown member.
  EXPECT_EQ(*zspace_trace_event_from_json(TraceJson{{pre.kind, pre.payload}}), events[3]);

  struct Case {
    const char* text;
    const char* error;
  };
  // The reader picks the route by shape: a string kind with an object payload selects the record
  // route, and errors then concern that variant. Otherwise the value is taken as tagged, so two
  // keys fail the single-key rule, and a lone kind is itself read as the variant's name.
  const Case cases[] = {
      {R"({"kind":"Nope","payload":{"step":1}})", "unknown variant `Nope`"},
      {R"({"kind":"Projected","payload":{"step":1}})", "missing field `input_shape`"},
      // Not a record: kind is no string, or payload no object, so the tagged form applies.
      {R"({"kind":1,"payload":{"step":1}})", "map with a single key"},
      {R"({"kind":"LinguisticProfilesCleared","payload":[1]})", "map with a single key"},
      {R"({"kind":"LinguisticProfilesCleared"})", "unknown variant `kind`"},
  };
  for (const auto& c : cases) {
    const auto decoded = zspace_trace_event_from_bus_value(TraceJson::parse(c.text));
    // Fatal, because error() below needs a failed result.
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_NE(decoded.error().message.find(c.error), std::string::npos) << c.text << ": " << decoded.error().message;
  }

  // An event that held a non-finite number was written with a null and does not decode.
  const auto nan_record =
      ZSpaceTraceRecord::from_event(E::CoherenceMeasured{0, {std::numeric_limits<float>::quiet_NaN()}}).to_json();
  EXPECT_FALSE(zspace_trace_event_from_bus_value(*nan_record).has_value());
}

}  // namespace
