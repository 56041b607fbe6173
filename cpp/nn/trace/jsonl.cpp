/*
 * Writes trace records as compact JSON text and saves the joined lines as one file.
 * write_trace_jsonl takes the whole text from trace_jsonl_text, which builds it line by line
 * through trace_record_jsonl_line. Members are streamed in the order of the calls, so reordering
 * the calls changes the file format.
 */
#include "nn/trace/jsonl.h"

#include "plugin/event_json.h"
#include "telemetry/noncollapse.h"
#include "tensor/meta_json.h"
#include "util/json_writer.h"

namespace qn::nn {
namespace {

// The key is written before the value is tested, so an absent field still appears, as null.
void opt(util::JsonTextWriter& w, const char* key, const std::optional<float>& v) {
  w.key(key);
  if (v) w.f32(*v);
  else w.null();
}
void opt(util::JsonTextWriter& w, const char* key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) w.u64(*v);
  else w.null();
}

void write_card(util::JsonTextWriter& w, const telemetry::NonCollapseSnapshot& s) {
  w.begin_object();
  opt(w, "coherence_entropy", s.coherence_entropy);
  opt(w, "preserved_channels", s.preserved_channels);
  opt(w, "discarded_channels", s.discarded_channels);
  opt(w, "z_bias", s.z_bias);
  opt(w, "hypergrad_penalty", s.hypergrad_penalty);
  w.key("phase");
  // A phase without a name yields a null pointer, which is written as null and never reaches the
  // string writer.
  if (const char* name = telemetry::noncollapse_phase_name(s.phase)) w.string(name);
  else w.null();
  w.key("band_energy");
  if (s.band_energy) {
    w.begin_array();
    for (float v : *s.band_energy) w.f32(v);
    w.end_array();
  } else {
    w.null();
  }
  opt(w, "dominant_channel", s.dominant_channel);
  opt(w, "energy_ratio", s.energy_ratio);
  opt(w, "mean_coherence", s.mean_coherence);
  opt(w, "hypergrad_l2", s.hypergrad_l2);
  opt(w, "hypergrad_linf", s.hypergrad_linf);
  opt(w, "hypergrad_non_finite_ratio", s.hypergrad_non_finite_ratio);
  opt(w, "pre_discard_preserved_ratio", s.pre_discard_preserved_ratio);
  opt(w, "pre_discard_survivor_energy_ratio", s.pre_discard_survivor_energy_ratio);
  w.end_object();
}

void write_record(util::JsonTextWriter& w, const ZSpaceTraceRecord& r) {
  w.begin_object();
  w.key("schema");
  w.string(r.schema);
  w.key("schema_version");
  w.u64(r.schema_version);
  w.key("kind");
  w.string(r.kind);
  w.key("step");
  w.u64(r.step);
  // Without a snapshot the key itself is left out, unlike the fields inside a card, which are
  // written null.
  if (r.noncollapse) {
    w.key("noncollapse");
    write_card(w, *r.noncollapse);
  }
  w.key("payload");
  plugin::write_json(w, tensor::meta_value_from_json(r.payload));
  w.end_object();
}

}  // namespace

std::string trace_record_jsonl_line(const ZSpaceTraceRecord& record) {
  std::string line;
  // The reservation only saves early regrowth; longer lines grow the string as usual.
  line.reserve(128);
  util::JsonTextWriter w(line, util::JsonLayout::Compact);
  write_record(w, record);
  return line;
}

std::string trace_jsonl_text(const ZSpaceTraceRecorder& recorder) {
  std::string text;
  // records() returns a new vector, which the loop keeps alive, so recording may go on meanwhile
  // without changing this text.
  for (const ZSpaceTraceRecord& r : recorder.records()) {
    text += trace_record_jsonl_line(r);
    text.push_back('\n');
  }
  return text;
}

tensor::Status write_trace_jsonl(const ZSpaceTraceRecorder& recorder, const std::string& path) {
  return plugin::save_jsonl_whole(path, trace_jsonl_text(recorder));
}

}  // namespace qn::nn
