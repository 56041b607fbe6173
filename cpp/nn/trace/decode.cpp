#include "nn/trace/decode.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/meta_json.h"

namespace qn::nn {
namespace {

using Json = TraceJson;
using Event = ZSpaceTraceEvent;
using Status = std::expected<void, TraceDecodeError>;

std::unexpected<TraceDecodeError> fail(std::string_view where, const std::string& what) {
  return std::unexpected(TraceDecodeError{std::string(where) + ": " + what});
}

// How a value is named in an error.
std::string describe(const Json& v) {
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

std::unexpected<TraceDecodeError> wrong_length(std::string_view where, std::size_t n, std::string_view expected) {
  return fail(where, "invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// The nearest f32, with magnitudes beyond its range becoming infinities.
float to_f32(double d) {
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // the largest f32 plus half an ulp
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  if (d <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
  if (d > kMax) return static_cast<float>(kMax);
  if (d < -kMax) return static_cast<float>(-kMax);
  return static_cast<float>(d);
}

// ---------------------------------------------------------------------------
// Field classes.

Status read(const Json& v, std::uint64_t& out, std::string_view where) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return fail(where, "invalid value: " + describe(v) + ", expected u64");
    out = static_cast<std::uint64_t>(i);
    return {};
  }
  return wrong_type(where, v, "u64");
}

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
  out = v.is_number_unsigned()  ? static_cast<double>(v.get<std::uint64_t>())
        : v.is_number_integer() ? static_cast<double>(v.get<std::int64_t>())
                                : v.get<double>();
  return {};
}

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
  if (v.size() < 2) return wrong_length(where, v.size(), "a tuple of size 2");
  if (v.size() > 2) return wrong_length(where, v.size(), "fewer elements in array");
  if (auto s = read(v[0], out.first, where); !s) return s;
  return read(v[1], out.second, where);
}

Status read(const Json& v, std::array<float, 3>& out, std::string_view where) {
  if (!v.is_array()) return wrong_type(where, v, "an array of length 3");
  if (v.size() != 3) return wrong_length(where, v.size(), "an array of length 3");
  for (std::size_t i = 0; i < 3; ++i)
    if (auto s = read(v[i], out[i], where); !s) return s;
  return {};
}

// Records and hints below are read by their own overloads (declared here so
// that lists and optionals of them resolve).
Status read(const Json& v, CoherenceDiagnosticsSummary& out, std::string_view where);
Status read(const Json& v, PreDiscardTelemetrySummary& out, std::string_view where);
Status read(const Json& v, MaxwellZPulseSummary& out, std::string_view where);
Status read(const Json& v, LinguisticChannelReportSummary& out, std::string_view where);
Status read(const Json& v, LinguisticContourSummary& out, std::string_view where);
Status read(const Json& v, LinguisticProfileSummary& out, std::string_view where);
Status read(const Json& v, NarrativeHint& out, std::string_view where);
Status read(const Json& v, ConceptHintSnapshot& out, std::string_view where);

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
// Records: members by name (object) or by position (array, summaries only).

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T>
struct FieldSpec {
  std::string_view name;
  Presence presence;
  Status (*read)(const Json&, T&);
};

// `out` starts with the defaults of the defaulted fields.
template <class T>
Status read_struct(const Json& v, T& out, std::string_view struct_name, std::span<const FieldSpec<T>> fields,
                   bool positional, std::string_view where) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (auto s = fields[i].read(value, out); !s) return s;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) {
        return fail(where, "missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return {};
  }
  const std::string expected = "struct " + std::string(struct_name);
  if (!positional || !v.is_array()) return wrong_type(where, v, positional ? expected : "struct variant");
  if (v.size() > fields.size()) return wrong_length(where, v.size(), "fewer elements in array");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < v.size()) {
      if (auto s = fields[i].read(v[i], out); !s) return s;
    } else if (fields[i].presence != Presence::Defaulted) {
      return wrong_length(where, v.size(), expected + " with " + std::to_string(fields.size()) + " elements");
    }
  }
  return {};
}

#define QN_FIELD(T, json_name, member, presence) \
  FieldSpec<T> { json_name, Presence::presence, [](const Json& v, T& o) { return read(v, o.member, json_name); } }

template <class T, std::size_t N>
Status read_summary(const Json& v, T& out, std::string_view name, const std::array<FieldSpec<T>, N>& fields,
                    std::string_view where) {
  return read_struct<T>(v, out, name, fields, true, where);
}

Status read(const Json& v, CoherenceDiagnosticsSummary& out, std::string_view where) {
  using T = CoherenceDiagnosticsSummary;
  static const std::array<FieldSpec<T>, 15> fields = {
      QN_FIELD(T, "dominant_channel", dominant_channel, Optional),
      QN_FIELD(T, "mean_coherence", mean_coherence, Required),
      QN_FIELD(T, "energy_ratio", energy_ratio, Required),
      QN_FIELD(T, "entropy", entropy, Required),
      QN_FIELD(T, "fractional_order", fractional_order, Required),
      QN_FIELD(T, "z_bias", z_bias, Required),
      QN_FIELD(T, "preserved_channels", preserved_channels, Required),
      QN_FIELD(T, "discarded_channels", discarded_channels, Required),
      QN_FIELD(T, "repaired_non_finite_weights", repaired_non_finite_weights, Defaulted),
      QN_FIELD(T, "repaired_negative_weights", repaired_negative_weights, Defaulted),
      QN_FIELD(T, "repaired_weights_total", repaired_weights_total, Defaulted),
      QN_FIELD(T, "pre_discard_repaired_non_finite", pre_discard_repaired_non_finite, Defaulted),
      QN_FIELD(T, "pre_discard_repaired_negative", pre_discard_repaired_negative, Defaulted),
      QN_FIELD(T, "pre_discard_repairs_total", pre_discard_repairs_total, Defaulted),
      QN_FIELD(T, "label", label, Required),
  };
  out = T{};
  return read_summary(v, out, "CoherenceDiagnosticsSummary", fields, where);
}

Status read(const Json& v, PreDiscardTelemetrySummary& out, std::string_view where) {
  using T = PreDiscardTelemetrySummary;
  static const std::array<FieldSpec<T>, 13> fields = {
      QN_FIELD(T, "dominance_ratio", dominance_ratio, Required),
      QN_FIELD(T, "energy_floor", energy_floor, Required),
      QN_FIELD(T, "discarded", discarded, Required),
      QN_FIELD(T, "preserved", preserved, Required),
      QN_FIELD(T, "used_fallback", used_fallback, Required),
      QN_FIELD(T, "survivor_energy", survivor_energy, Required),
      QN_FIELD(T, "discarded_energy", discarded_energy, Required),
      QN_FIELD(T, "dominant_weight", dominant_weight, Required),
      QN_FIELD(T, "preserved_ratio", preserved_ratio, Required),
      QN_FIELD(T, "survivor_energy_ratio", survivor_energy_ratio, Required),
      QN_FIELD(T, "repaired_non_finite", repaired_non_finite, Defaulted),
      QN_FIELD(T, "repaired_negative", repaired_negative, Defaulted),
      QN_FIELD(T, "repairs_total", repairs_total, Defaulted),
  };
  out = T{};
  return read_summary(v, out, "PreDiscardTelemetrySummary", fields, where);
}

Status read(const Json& v, MaxwellZPulseSummary& out, std::string_view where) {
  using T = MaxwellZPulseSummary;
  static const std::array<FieldSpec<T>, 6> fields = {
      QN_FIELD(T, "blocks", blocks, Required),
      QN_FIELD(T, "mean", mean, Required),
      QN_FIELD(T, "standard_error", standard_error, Required),
      QN_FIELD(T, "z_score", z_score, Required),
      QN_FIELD(T, "band_energy", band_energy, Required),
      QN_FIELD(T, "z_bias", z_bias, Required),
  };
  out = T{};
  return read_summary(v, out, "MaxwellZPulseSummary", fields, where);
}

Status read(const Json& v, LinguisticChannelReportSummary& out, std::string_view where) {
  using T = LinguisticChannelReportSummary;
  static const std::array<FieldSpec<T>, 6> fields = {
      QN_FIELD(T, "channel", channel, Required),
      QN_FIELD(T, "weight", weight, Required),
      QN_FIELD(T, "backend", backend, Required),
      QN_FIELD(T, "dominant_concept", dominant_concept, Optional),
      QN_FIELD(T, "emphasis", emphasis, Required),
      QN_FIELD(T, "descriptor", descriptor, Optional),
  };
  out = T{};
  return read_summary(v, out, "LinguisticChannelReportSummary", fields, where);
}

Status read(const Json& v, LinguisticContourSummary& out, std::string_view where) {
  using T = LinguisticContourSummary;
  static const std::array<FieldSpec<T>, 4> fields = {
      QN_FIELD(T, "coherence_strength", coherence_strength, Required),
      QN_FIELD(T, "articulation_bias", articulation_bias, Required),
      QN_FIELD(T, "prosody_index", prosody_index, Required),
      QN_FIELD(T, "timbre_spread", timbre_spread, Required),
  };
  out = T{};
  return read_summary(v, out, "LinguisticContourSummary", fields, where);
}

Status read(const Json& v, LinguisticProfileSummary& out, std::string_view where) {
  using T = LinguisticProfileSummary;
  static const std::array<FieldSpec<T>, 4> fields = {
      QN_FIELD(T, "concept", concept_label, Required),
      QN_FIELD(T, "emphasis", emphasis, Required),
      QN_FIELD(T, "harmonic_bias_len", harmonic_bias_len, Optional),
      QN_FIELD(T, "descriptor", descriptor, Optional),
  };
  out = T{};
  return read_summary(v, out, "LinguisticProfileSummary", fields, where);
}

Status read(const Json& v, NarrativeHint& out, std::string_view where) {
  using T = NarrativeHint;
  static const std::array<FieldSpec<T>, 8> fields = {
      QN_FIELD(T, "channel", channel, Required),
      QN_FIELD(T, "tags", tags, Required),
      QN_FIELD(T, "intensity", intensity, Required),
      QN_FIELD(T, "amplitude", amplitude, Defaulted),
      QN_FIELD(T, "phase", phase, Defaulted),
      QN_FIELD(T, "coherence", coherence, Defaulted),
      QN_FIELD(T, "decoherence", decoherence, Defaulted),
      QN_FIELD(T, "collapsed_tag", collapsed_tag, Defaulted),
  };
  out = T{};
  out.coherence = 1.0f;  // the one default that is not zero
  return read_summary(v, out, "NarrativeHint", fields, where);
}

// The index of `name` among a tagged union's variant names.
std::expected<std::size_t, TraceDecodeError> variant_index(const std::string& name,
                                                           std::span<const std::string_view> names,
                                                           std::string_view where) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  std::string expected;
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
  if (v.is_string()) {
    auto index = variant_index(v.get<std::string>(), names, where);
    if (!index) return index;
    return fail(where, "invalid type: unit variant, expected " + std::string(content_kind));
  }
  return wrong_type(where, v, "string or map");
}

Status read(const Json& v, ConceptHintSnapshot& out, std::string_view where) {
  static constexpr std::array<std::string_view, 2> kNames = {"Distribution", "Window"};
  auto index = variant_tag(v, kNames, "newtype variant", where);
  if (!index) return std::unexpected(index.error());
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

template <class V, std::size_t N>
TraceDecoded read_variant(const Json& v, std::string_view name, const std::array<FieldSpec<V>, N>& fields) {
  V out{};
  if (auto s = read_struct<V>(v, out, name, fields, false, name); !s) return std::unexpected(s.error());
  return Event(std::move(out));
}

TraceDecoded read_variant_at(std::size_t index, const Json& v) {
  const std::string_view name = zspace_trace_kind_name(index);
  switch (index) {
    case 0: {
      using T = Event::Projected;
      static const std::array<FieldSpec<T>, 3> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "input_shape", input_shape, Required),
                                                    QN_FIELD(T, "projected_shape", projected_shape, Required)};
      return read_variant(v, name, f);
    }
    case 1: {
      using T = Event::CoherenceMeasured;
      static const std::array<FieldSpec<T>, 2> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "coherence", coherence, Required)};
      return read_variant(v, name, f);
    }
    case 2: {
      using T = Event::Aggregated;
      static const std::array<FieldSpec<T>, 4> f = {
          QN_FIELD(T, "step", step, Required), QN_FIELD(T, "aggregated_shape", aggregated_shape, Required),
          QN_FIELD(T, "coherence", coherence, Required), QN_FIELD(T, "diagnostics", diagnostics, Required)};
      return read_variant(v, name, f);
    }
    case 3: {
      using T = Event::PreDiscardApplied;
      static const std::array<FieldSpec<T>, 6> f = {
          QN_FIELD(T, "step", step, Required),           QN_FIELD(T, "original", original, Required),
          QN_FIELD(T, "filtered", filtered, Required),   QN_FIELD(T, "telemetry", telemetry, Required),
          QN_FIELD(T, "survivors", survivors, Required), QN_FIELD(T, "discarded", discarded, Required)};
      return read_variant(v, name, f);
    }
    case 4: {
      using T = Event::LanguageBridged;
      static const std::array<FieldSpec<T>, 5> f = {
          QN_FIELD(T, "step", step, Required), QN_FIELD(T, "coherence", coherence, Required),
          QN_FIELD(T, "concept", concept_hint, Required), QN_FIELD(T, "narrative", narrative, Optional),
          QN_FIELD(T, "pulse", pulse, Required)};
      return read_variant(v, name, f);
    }
    case 5: {
      using T = Event::BackendConfigured;
      static const std::array<FieldSpec<T>, 2> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "backend", backend, Required)};
      return read_variant(v, name, f);
    }
    case 6: {
      using T = Event::LinguisticProfileRegistered;
      static const std::array<FieldSpec<T>, 2> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "profile", profile, Required)};
      return read_variant(v, name, f);
    }
    case 7: {
      using T = Event::LinguisticProfilesCleared;
      static const std::array<FieldSpec<T>, 1> f = {QN_FIELD(T, "step", step, Required)};
      return read_variant(v, name, f);
    }
    case 8: {
      using T = Event::SemanticWindowDerived;
      static const std::array<FieldSpec<T>, 3> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "window", window, Required),
                                                    QN_FIELD(T, "tokens", tokens, Required)};
      return read_variant(v, name, f);
    }
    case 9: {
      using T = Event::SemanticDistributionDerived;
      static const std::array<FieldSpec<T>, 3> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "distribution", distribution, Required),
                                                    QN_FIELD(T, "window", window, Required)};
      return read_variant(v, name, f);
    }
    case 10: {
      using T = Event::CanonicalConceptSelected;
      static const std::array<FieldSpec<T>, 3> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "concept", concept_label, Required),
                                                    QN_FIELD(T, "channel", channel, Required)};
      return read_variant(v, name, f);
    }
    case 11: {
      using T = Event::MaxwellBridgeEmitted;
      static const std::array<FieldSpec<T>, 5> f = {
          QN_FIELD(T, "step", step, Required), QN_FIELD(T, "channel", channel, Required),
          QN_FIELD(T, "pulse", pulse, Required), QN_FIELD(T, "hint", hint, Required),
          QN_FIELD(T, "narrative", narrative, Optional)};
      return read_variant(v, name, f);
    }
    case 12: {
      using T = Event::LinguisticContourEmitted;
      static const std::array<FieldSpec<T>, 3> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "coherence", coherence, Required),
                                                    QN_FIELD(T, "contour", contour, Required)};
      return read_variant(v, name, f);
    }
    case 13: {
      using T = Event::ChannelsDescribed;
      static const std::array<FieldSpec<T>, 3> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "coherence", coherence, Required),
                                                    QN_FIELD(T, "reports", reports, Required)};
      return read_variant(v, name, f);
    }
    case 14: {
      using T = Event::SemanticWindowFused;
      static const std::array<FieldSpec<T>, 2> f = {QN_FIELD(T, "step", step, Required),
                                                    QN_FIELD(T, "concept", concept_hint, Required)};
      return read_variant(v, name, f);
    }
    default: {
      using T = Event::PsiTelemetryPublished;
      static const std::array<FieldSpec<T>, 4> f = {
          QN_FIELD(T, "step", step, Required), QN_FIELD(T, "pulse", pulse, Required),
          QN_FIELD(T, "events", events, Required), QN_FIELD(T, "reading_present", reading_present, Required)};
      return read_variant(v, name, f);
    }
  }
}

#undef QN_FIELD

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
  auto index = variant_tag(value, kind_names(), "struct variant", "event");
  if (!index) return std::unexpected(index.error());
  return read_variant_at(*index, value.begin().value());
}

TraceDecoded zspace_trace_event_from_bus_value(const TraceJson& value) {
  if (value.is_object()) {
    const auto kind = value.find("kind");
    const auto payload = value.find("payload");
    if (kind != value.end() && kind->is_string() && payload != value.end() && payload->is_object()) {
      auto index = variant_index(kind->get<std::string>(), kind_names(), "event");
      if (!index) return std::unexpected(index.error());
      return read_variant_at(*index, *payload);
    }
  }
  return zspace_trace_event_from_json(value);
}

TraceDecoded zspace_trace_event_from_bus_value(const tensor::MetaValue& value) {
  return zspace_trace_event_from_bus_value(tensor::meta_value_to_json(value));
}

}  // namespace qn::nn
