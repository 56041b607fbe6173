/*
 * Rebuilds typed trace events from JSON, reporting the first problem found as a text that starts
 * with the place it occurred. An entry point finds the variant's index from its name, and a table
 * of functions turns that index into a reader for the matching event type. That reader walks a
 * compile-time table of members, each row calling the read overload for its member's type, which
 * recurses into nested records, lists and optionals. Names, variant order and tables must
 * therefore agree: the same index picks the kind name and the event type.
 */
#include "nn/trace/decode.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/meta_json.h"

namespace qn::nn {
namespace {

using Json = TraceJson;
using Event = ZSpaceTraceEvent;
using Status = std::expected<void, TraceDecodeError>;

// Returns the unexpected wrapper itself, so one helper serves functions with different result
// types. A u64 member named step that holds the string x gives: step: invalid type: string "x",
// expected u64.
std::unexpected<TraceDecodeError> fail(std::string_view where, const std::string& what) {
  return std::unexpected(TraceDecodeError{std::string(where) + ": " + what});
}

// How a value is named in an error.
std::string describe(const Json& v) {
  // Scalars are shown with their JSON text, but arrays and objects by kind alone, so a message
  // does not grow with a large payload. The default covers the library's remaining types, such as
  // binary.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<TraceDecodeError> wrong_type(std::string_view where, const Json& v, std::string_view expected) {
  return fail(where, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Serves arrays that are too short and too long; most callers with too many elements pass "fewer
// elements in array" as the expectation.
std::unexpected<TraceDecodeError> wrong_length(std::string_view where, std::size_t n, std::string_view expected) {
  return fail(where, "invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// The nearest f32, with magnitudes beyond its range becoming infinities.
float to_f32(double d) {
  // The range is tested before casting because C++ leaves a double outside float's range
  // undefined. Values past the largest f32 but below the halfway point round down to it, and from
  // the halfway point on they become infinite: 3.4028235e38 gives the largest f32, 1e39 gives
  // infinity.
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // the largest f32 plus half an ulp
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  if (d <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
  if (d > kMax) return static_cast<float>(kMax);
  if (d < -kMax) return static_cast<float>(-kMax);
  // NaN fails all four comparisons above and arrives here, where the cast keeps it NaN.
  return static_cast<float>(d);
}

// ---------------------------------------------------------------------------
// Field classes.

Status read(const Json& v, std::uint64_t& out, std::string_view where) {
  // Tested first because is_number_integer is also true for unsigned values, and reading those as
  // i64 would spoil anything above 2^63 - 1.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  // The JSON parser stores non-negative integers as unsigned, but a value built in code may hold a
  // signed 5, which is accepted here. A float such as 5.0 is refused.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return fail(where, "invalid value: " + describe(v) + ", expected u64");
    out = static_cast<std::uint64_t>(i);
    return {};
  }
  return wrong_type(where, v, "u64");
}

// Integers are accepted too, so a whole number written without a decimal point still reads. They
// convert straight to f32 and are rounded above 2^24 where needed.
Status read(const Json& v, float& out, std::string_view where) {
  if (v.is_number_unsigned()) {
    out = static_cast<float>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<float>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    out = to_f32(v.get<double>());
  } else {
    return wrong_type(where, v, "f32");
  }
  return {};
}

Status read(const Json& v, double& out, std::string_view where) {
  if (!v.is_number()) return wrong_type(where, v, "f64");
  // Unsigned is again tested before integer, so large u64 values keep their sign. Integers beyond
  // 2^53 may be rounded.
  out = v.is_number_unsigned()  ? static_cast<double>(v.get<std::uint64_t>())
        : v.is_number_integer() ? static_cast<double>(v.get<std::int64_t>())
                                : v.get<double>();
  return {};
}

// Strict: the numbers 0 and 1 are not taken as booleans.
Status read(const Json& v, bool& out, std::string_view where) {
  if (!v.is_boolean()) return wrong_type(where, v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read(const Json& v, std::string& out, std::string_view where) {
  if (!v.is_string()) return wrong_type(where, v, "a string");
  out = v.get<std::string>();
  return {};
}

template <class A, class B>
Status read(const Json& v, std::pair<A, B>& out, std::string_view where) {
  if (!v.is_array()) return wrong_type(where, v, "a tuple of size 2");
  // Short and long arrays are told apart for the message: one element gives "invalid length 1,
  // expected a tuple of size 2", three give "invalid length 3, expected fewer elements in array".
  // Errors inside an element carry the name of the whole pair.
  if (v.size() < 2) return wrong_length(where, v.size(), "a tuple of size 2");
  if (v.size() > 2) return wrong_length(where, v.size(), "fewer elements in array");
  if (auto s = read(v[0], out.first, where); !s) return s;
  return read(v[1], out.second, where);
}

Status read(const Json& v, std::array<float, 3>& out, std::string_view where) {
  if (!v.is_array()) return wrong_type(where, v, "an array of length 3");
  if (v.size() != 3) return wrong_length(where, v.size(), "an array of length 3");
  // Elements are stored as they are read, so a failure at the third leaves the first two already
  // changed in the output.
  for (std::size_t i = 0; i < 3; ++i)
    if (auto s = read(v[i], out[i], where); !s) return s;
  return {};
}

// ConceptHintSnapshot is a tagged union, read by its own overload; every other
// record is read from its table by the one template below.
Status read(const Json& v, ConceptHintSnapshot& out, std::string_view where);
// Declared before the optional and vector readers so that their calls of read can find it when the
// element is a record. The overloads for scalars, pairs, optionals and vectors are preferred over
// this one because they are more specific.
template <class T>
Status read(const Json& v, T& out, std::string_view where);

// Null empties the optional; anything else must read as a T. The value is built aside, so a failed
// read leaves the output unchanged.
template <class T>
Status read(const Json& v, std::optional<T>& out, std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto s = read(v, value, where); !s) return s;
  out = std::move(value);
  return {};
}

// An empty array gives an empty vector. Items are collected aside and moved over once every one
// has been read, so a failure keeps the old contents. The error names the list's member, not the
// position of the bad item.
template <class T>
Status read(const Json& v, std::vector<T>& out, std::string_view where) {
  if (!v.is_array()) return wrong_type(where, v, "a sequence");
  std::vector<T> items(v.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (auto s = read(v[i], items[i], where); !s) return s;
  out = std::move(items);
  return {};
}

// ---------------------------------------------------------------------------
// Record tables: a row per member in the format's order, giving its JSON name,
// whether it may be missing, and the member it is read into (whose type picks
// the reader). An error names the member.

enum class Presence : std::uint8_t { Required, Optional, Defaulted };
using enum Presence;

// The plain function pointer hides the member's type, which lets rows for members of different
// types stand in one array.
template <class T>
struct Field {
  std::string_view name;
  Presence presence;
  Status (*read)(const Json&, T&, std::string_view where);
};

// Recovers the class from a member pointer's type, so a table row needs to name only the member.
template <class P>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
};
template <auto P>
using ClassOf = typename MemberPointer<decltype(P)>::Class;

// One function is generated per member, all with the signature a Field row stores. Overload
// resolution on the member's type picks the reader, so changing a member's type changes the
// accepted JSON as well.
template <auto P>
Status read_member(const Json& v, ClassOf<P>& out, std::string_view where) {
  return read(v, out.*P, where);
}

template <auto P>
constexpr Field<ClassOf<P>> field(std::string_view name, Presence presence = Required) {
  return {name, presence, &read_member<P>};
}

// A record with a struct name is also accepted as an array (members by
// position; trailing defaulted members may be left out); events have none and
// are read from objects only.
template <class T, std::size_t N>
struct Record {
  std::string_view struct_name;
  std::array<Field<T>, N> fields;
};

// Takes a built-in array so that N is counted from the braced rows. A member left without a row
// still compiles, but is not read and keeps its default.
template <class T, std::size_t N>
constexpr Record<T, N> record(std::string_view struct_name, const Field<T> (&fields)[N]) {
  return {struct_name, std::to_array(fields)};
}

// A null pointer does not match the Record parameter of read_record, so reading a type without a
// table fails to compile instead of at run time.
template <class T>
constexpr auto kRecord = nullptr;  // every record read has its table below

// `out` starts with the defaults of the defaulted fields.
template <class T, std::size_t N>
Status read_record(const Json& v, T& out, const Record<T, N>& record, std::string_view where) {
  const auto& fields = record.fields;
  if (v.is_object()) {
    std::array<bool, N> seen{};
    // A key that matches no row is skipped, so unknown members are tolerated. A failure while
    // reading a member is reported under that member's own name, not under the enclosing record's.
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != key) continue;
        if (auto s = fields[i].read(value, out, fields[i].name); !s) return s;
        seen[i] = true;
        break;
      }
    }
    // Runs after all keys were read, so a bad value is reported before a missing one. Missing
    // members are found in table order, whatever order the object had.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].presence == Required) {
        return fail(where, "missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return {};
  }
  // An empty struct name marks an event, for which an array is refused as a wrong type.
  const bool positional = !record.struct_name.empty();
  const std::string expected = "struct " + std::string(record.struct_name);
  if (!positional || !v.is_array()) return wrong_type(where, v, positional ? expected : "struct variant");
  if (v.size() > N) return wrong_length(where, v.size(), "fewer elements in array");
  // Optional and Defaulted differ only here: both may be missing from an object, but an array may
  // leave out only Defaulted members. NarrativeHint has three required rows and then five
  // defaulted ones, so arrays of 3 to 8 elements pass, while one of 2 fails at the third row.
  for (std::size_t i = 0; i < N; ++i) {
    if (i < v.size()) {
      if (auto s = fields[i].read(v[i], out, fields[i].name); !s) return s;
    } else if (fields[i].presence != Defaulted) {
      return wrong_length(where, v.size(), expected + " with " + std::to_string(N) + " elements");
    }
  }
  return {};
}

template <class T>
Status read(const Json& v, T& out, std::string_view where) {
  // Resetting first means that members missing from the JSON hold their defaults and not values
  // left from an earlier use of the output.
  out = T{};
  if constexpr (std::is_same_v<T, NarrativeHint>) out.coherence = 1.0f;  // the one default that is not zero
  return read_record(v, out, kRecord<T>, where);
}

using Pulse = MaxwellZPulseSummary;
// Row order is the position in the array form, so z_bias is the sixth element here. With every row
// required, an array must have exactly six.
template <> constexpr auto kRecord<Pulse> = record<Pulse>("MaxwellZPulseSummary", {field<&Pulse::blocks>("blocks"),
    field<&Pulse::mean>("mean"), field<&Pulse::standard_error>("standard_error"), field<&Pulse::z_score>("z_score"),
    field<&Pulse::band_energy>("band_energy"), field<&Pulse::z_bias>("z_bias")});
using Contour = LinguisticContourSummary;
template <> constexpr auto kRecord<Contour> = record<Contour>("LinguisticContourSummary", {
    field<&Contour::coherence_strength>("coherence_strength"),
    field<&Contour::articulation_bias>("articulation_bias"), field<&Contour::prosody_index>("prosody_index"),
    field<&Contour::timbre_spread>("timbre_spread")});
using Profile = LinguisticProfileSummary;
// The member cannot be called concept, a C++20 keyword, so its name differs from the JSON name. An
// array needs all four elements, as the last two rows are Optional and not Defaulted.
template <> constexpr auto kRecord<Profile> = record<Profile>("LinguisticProfileSummary", {
    field<&Profile::concept_label>("concept"), field<&Profile::emphasis>("emphasis"),
    field<&Profile::harmonic_bias_len>("harmonic_bias_len", Optional),
    field<&Profile::descriptor>("descriptor", Optional)});
using Telemetry = PreDiscardTelemetrySummary;
// The repair counters come last and may be missing, so arrays of 10 to 13 elements are accepted.
template <> constexpr auto kRecord<Telemetry> = record<Telemetry>("PreDiscardTelemetrySummary", {
    field<&Telemetry::dominance_ratio>("dominance_ratio"), field<&Telemetry::energy_floor>("energy_floor"),
    field<&Telemetry::discarded>("discarded"), field<&Telemetry::preserved>("preserved"),
    field<&Telemetry::used_fallback>("used_fallback"), field<&Telemetry::survivor_energy>("survivor_energy"),
    field<&Telemetry::discarded_energy>("discarded_energy"), field<&Telemetry::dominant_weight>("dominant_weight"),
    field<&Telemetry::preserved_ratio>("preserved_ratio"),
    field<&Telemetry::survivor_energy_ratio>("survivor_energy_ratio"),
    field<&Telemetry::repaired_non_finite>("repaired_non_finite", Defaulted),
    field<&Telemetry::repaired_negative>("repaired_negative", Defaulted),
    field<&Telemetry::repairs_total>("repairs_total", Defaulted)});
using Diagnostics = CoherenceDiagnosticsSummary;
// The required label stands after the defaulted counters. An object may omit those counters, but
// an array must hold all 15 elements, since a shorter one fails when the loop reaches label.
template <> constexpr auto kRecord<Diagnostics> = record<Diagnostics>("CoherenceDiagnosticsSummary", {
    field<&Diagnostics::dominant_channel>("dominant_channel", Optional),
    field<&Diagnostics::mean_coherence>("mean_coherence"), field<&Diagnostics::energy_ratio>("energy_ratio"),
    field<&Diagnostics::entropy>("entropy"), field<&Diagnostics::fractional_order>("fractional_order"),
    field<&Diagnostics::z_bias>("z_bias"), field<&Diagnostics::preserved_channels>("preserved_channels"),
    field<&Diagnostics::discarded_channels>("discarded_channels"),
    field<&Diagnostics::repaired_non_finite_weights>("repaired_non_finite_weights", Defaulted),
    field<&Diagnostics::repaired_negative_weights>("repaired_negative_weights", Defaulted),
    field<&Diagnostics::repaired_weights_total>("repaired_weights_total", Defaulted),
    field<&Diagnostics::pre_discard_repaired_non_finite>("pre_discard_repaired_non_finite", Defaulted),
    field<&Diagnostics::pre_discard_repaired_negative>("pre_discard_repaired_negative", Defaulted),
    field<&Diagnostics::pre_discard_repairs_total>("pre_discard_repairs_total", Defaulted),
    field<&Diagnostics::label>("label")});
using Report = LinguisticChannelReportSummary;
template <> constexpr auto kRecord<Report> = record<Report>("LinguisticChannelReportSummary", {
    field<&Report::channel>("channel"), field<&Report::weight>("weight"), field<&Report::backend>("backend"),
    field<&Report::dominant_concept>("dominant_concept", Optional), field<&Report::emphasis>("emphasis"),
    field<&Report::descriptor>("descriptor", Optional)});
// A missing coherence reads as 1, set by the generic reader before this table is applied; the
// other defaulted members keep what value initialization gives them.
template <> constexpr auto kRecord<NarrativeHint> = record<NarrativeHint>("NarrativeHint", {
    field<&NarrativeHint::channel>("channel"), field<&NarrativeHint::tags>("tags"),
    field<&NarrativeHint::intensity>("intensity"), field<&NarrativeHint::amplitude>("amplitude", Defaulted),
    field<&NarrativeHint::phase>("phase", Defaulted), field<&NarrativeHint::coherence>("coherence", Defaulted),
    field<&NarrativeHint::decoherence>("decoherence", Defaulted),
    field<&NarrativeHint::collapsed_tag>("collapsed_tag", Defaulted)});

// The index of `name` among a tagged union's variant names.
std::expected<std::size_t, TraceDecodeError> variant_index(const std::string& name,
                                                           std::span<const std::string_view> names,
                                                           std::string_view where) {
  // The match is exact, including case, and the position found is what callers use to choose a
  // type.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  std::string expected;
  // Two names read as "`Distribution` or `Window`"; any other number is listed after "one of",
  // separated by commas.
  if (names.size() == 2) {
    expected = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
  }
  return fail(where, "unknown variant `" + name + "`, expected " + expected);
}

// A tagged union is a one-member object {variant name: content}; returns the
// variant's index. A bare variant name is refused since every variant has
// content (`content_kind` says which).
std::expected<std::size_t, TraceDecodeError> variant_tag(const Json& v, std::span<const std::string_view> names,
                                                         std::string_view content_kind, std::string_view where) {
  if (v.is_object()) {
    if (v.size() != 1) return fail(where, "invalid value: " + describe(v) + ", expected map with a single key");
    return variant_index(v.begin().key(), names, where);
  }
  // The name is looked up first, so an unknown name is reported as unknown and a known one as
  // lacking its content.
  if (v.is_string()) {
    auto index = variant_index(v.get<std::string>(), names, where);
    if (!index) return index;
    return fail(where, "invalid type: unit variant, expected " + std::string(content_kind));
  }
  return wrong_type(where, v, "string or map");
}

Status read(const Json& v, ConceptHintSnapshot& out, std::string_view where) {
  // The order must match the branches below: index 0 reads weights, index 1 reads entries.
  static constexpr std::array<std::string_view, 2> kNames = {"Distribution", "Window"};
  auto index = variant_tag(v, kNames, "newtype variant", where);
  if (!index) return std::unexpected(index.error());
  // Valid because variant_tag succeeds only for an object with exactly one member.
  const Json& inner = v.begin().value();
  if (*index == 0) {
    ConceptHintSnapshot::Distribution d;
    if (auto s = read(inner, d.weights, where); !s) return s;
    out.value = std::move(d);
  } else {
    ConceptHintSnapshot::Window w;
    if (auto s = read(inner, w.entries, where); !s) return s;
    out.value = std::move(w);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Event variants: object form only, every field required but the narratives.

using E = Event;

// The empty struct name is what makes read_record refuse the array form.
template <class V, std::size_t N>
constexpr Record<V, N> event(const Field<V> (&fields)[N]) {
  return {{}, std::to_array(fields)};
}

template <> constexpr auto kRecord<E::Projected> = event<E::Projected>({field<&E::Projected::step>("step"),
    field<&E::Projected::input_shape>("input_shape"), field<&E::Projected::projected_shape>("projected_shape")});
template <> constexpr auto kRecord<E::CoherenceMeasured> = event<E::CoherenceMeasured>({
    field<&E::CoherenceMeasured::step>("step"), field<&E::CoherenceMeasured::coherence>("coherence")});
// The object-only rule covers the event itself; the nested diagnostics record may still come as an
// array.
template <> constexpr auto kRecord<E::Aggregated> = event<E::Aggregated>({field<&E::Aggregated::step>("step"),
    field<&E::Aggregated::aggregated_shape>("aggregated_shape"), field<&E::Aggregated::coherence>("coherence"),
    field<&E::Aggregated::diagnostics>("diagnostics")});
template <> constexpr auto kRecord<E::PreDiscardApplied> = event<E::PreDiscardApplied>({
    field<&E::PreDiscardApplied::step>("step"), field<&E::PreDiscardApplied::original>("original"),
    field<&E::PreDiscardApplied::filtered>("filtered"), field<&E::PreDiscardApplied::telemetry>("telemetry"),
    field<&E::PreDiscardApplied::survivors>("survivors"), field<&E::PreDiscardApplied::discarded>("discarded")});
// The hint is stored under "concept" here and in SemanticWindowFused, but under "hint" in
// MaxwellBridgeEmitted. The narrative may be missing.
template <> constexpr auto kRecord<E::LanguageBridged> = event<E::LanguageBridged>({
    field<&E::LanguageBridged::step>("step"), field<&E::LanguageBridged::coherence>("coherence"),
    field<&E::LanguageBridged::concept_hint>("concept"), field<&E::LanguageBridged::narrative>("narrative", Optional),
    field<&E::LanguageBridged::pulse>("pulse")});
template <> constexpr auto kRecord<E::BackendConfigured> = event<E::BackendConfigured>({
    field<&E::BackendConfigured::step>("step"), field<&E::BackendConfigured::backend>("backend")});
template <> constexpr auto kRecord<E::LinguisticProfileRegistered> = event<E::LinguisticProfileRegistered>({
    field<&E::LinguisticProfileRegistered::step>("step"),
    field<&E::LinguisticProfileRegistered::profile>("profile")});
template <> constexpr auto kRecord<E::LinguisticProfilesCleared> = event<E::LinguisticProfilesCleared>({
    field<&E::LinguisticProfilesCleared::step>("step")});
template <> constexpr auto kRecord<E::SemanticWindowDerived> = event<E::SemanticWindowDerived>({
    field<&E::SemanticWindowDerived::step>("step"), field<&E::SemanticWindowDerived::window>("window"),
    field<&E::SemanticWindowDerived::tokens>("tokens")});
template <> constexpr auto kRecord<E::SemanticDistributionDerived> = event<E::SemanticDistributionDerived>({
    field<&E::SemanticDistributionDerived::step>("step"),
    field<&E::SemanticDistributionDerived::distribution>("distribution"),
    field<&E::SemanticDistributionDerived::window>("window")});
// Here "concept" fills the label member, whereas in the bridge and fusion events the same key
// holds a tagged hint.
template <> constexpr auto kRecord<E::CanonicalConceptSelected> = event<E::CanonicalConceptSelected>({
    field<&E::CanonicalConceptSelected::step>("step"), field<&E::CanonicalConceptSelected::concept_label>("concept"),
    field<&E::CanonicalConceptSelected::channel>("channel")});
template <> constexpr auto kRecord<E::MaxwellBridgeEmitted> = event<E::MaxwellBridgeEmitted>({
    field<&E::MaxwellBridgeEmitted::step>("step"), field<&E::MaxwellBridgeEmitted::channel>("channel"),
    field<&E::MaxwellBridgeEmitted::pulse>("pulse"), field<&E::MaxwellBridgeEmitted::hint>("hint"),
    field<&E::MaxwellBridgeEmitted::narrative>("narrative", Optional)});
template <> constexpr auto kRecord<E::LinguisticContourEmitted> = event<E::LinguisticContourEmitted>({
    field<&E::LinguisticContourEmitted::step>("step"), field<&E::LinguisticContourEmitted::coherence>("coherence"),
    field<&E::LinguisticContourEmitted::contour>("contour")});
template <> constexpr auto kRecord<E::ChannelsDescribed> = event<E::ChannelsDescribed>({
    field<&E::ChannelsDescribed::step>("step"), field<&E::ChannelsDescribed::coherence>("coherence"),
    field<&E::ChannelsDescribed::reports>("reports")});
template <> constexpr auto kRecord<E::SemanticWindowFused> = event<E::SemanticWindowFused>({
    field<&E::SemanticWindowFused::step>("step"), field<&E::SemanticWindowFused::concept_hint>("concept")});
template <> constexpr auto kRecord<E::PsiTelemetryPublished> = event<E::PsiTelemetryPublished>({
    field<&E::PsiTelemetryPublished::step>("step"), field<&E::PsiTelemetryPublished::pulse>("pulse"),
    field<&E::PsiTelemetryPublished::events>("events"),
    field<&E::PsiTelemetryPublished::reading_present>("reading_present")});

template <std::size_t I>
TraceDecoded read_event(const Json& v) {
  using V = std::variant_alternative_t<I, Event::Variant>;
  V out{};
  if (auto s = read_record(v, out, kRecord<V>, zspace_trace_kind_name(I)); !s) return std::unexpected(s.error());
  return Event(std::move(out));
}

// Turns a run-time index into a compile-time one: the array holds one read_event instance per
// alternative. There is no bounds check, so the index must be below kVariants, which holds for
// results of variant_index over kind_names.
TraceDecoded read_variant_at(std::size_t index, const Json& v) {
  static constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<TraceDecoded (*)(const Json&), sizeof...(I)>{&read_event<I>...};
  }(std::make_index_sequence<Event::kVariants>{});
  return kReaders[index](v);
}

// Built once on first use and then shared; the initialization of a local static is thread-safe in
// C++. The entries are views, so the names they refer to must outlive every call.
const std::array<std::string_view, Event::kVariants>& kind_names() {
  static const auto names = [] {
    std::array<std::string_view, Event::kVariants> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = zspace_trace_kind_name(i);
    return out;
  }();
  return names;
}

}  // namespace

TraceDecoded zspace_trace_event_from_json(const TraceJson& value) {
  // "event" is the place named in errors until the variant is known; after that read_event uses
  // the kind's name.
  auto index = variant_tag(value, kind_names(), "struct variant", "event");
  if (!index) return std::unexpected(index.error());
  return read_variant_at(*index, value.begin().value());
}

TraceDecoded zspace_trace_event_from_bus_value(const TraceJson& value) {
  if (value.is_object()) {
    const auto kind = value.find("kind");
    const auto payload = value.find("payload");
    // Both members must have the right type for the record form to be chosen. Otherwise the value
    // goes to the tagged form below, where an object with kind and a non-object payload fails for
    // having more than one key.
    if (kind != value.end() && kind->is_string() && payload != value.end() && payload->is_object()) {
      auto index = variant_index(kind->get<std::string>(), kind_names(), "event");
      if (!index) return std::unexpected(index.error());
      // Extra payload members, such as a non-collapse card, match no table row and are ignored.
      return read_variant_at(*index, *payload);
    }
  }
  return zspace_trace_event_from_json(value);
}

// Converts to JSON first, so both kinds of bus value follow the same rules and give the same
// errors.
TraceDecoded zspace_trace_event_from_bus_value(const tensor::MetaValue& value) {
  return zspace_trace_event_from_bus_value(tensor::meta_value_to_json(value));
}

}  // namespace qn::nn
