// JSON forms of recorded plugin events, shared by the recorder, the JSON
// Lines writer and the Python layer.
//
// Objects and their members, in written order:
//   event:    "kind" (the variant name), then "data" (absent for SystemInit
//             and SystemShutdown) with the payload object:
//               PluginLoaded / PluginUnloaded  "plugin_id"
//               TensorOp                       "op_name", "input_shape", "output_shape"
//               EpochStart                     "epoch"
//               EpochEnd                       "epoch", "loss"
//               BackendChanged                 "backend"
//               Telemetry                      "data" (name -> number, in map order)
//               Custom                         "event_type", "data" (the JSON value or null)
//   record:   "idx", "elapsed_ms", "event"
//   snapshot: "dropped_events", "events" (records, oldest first)
// 32-bit floats are written with util::json_f32_text (non-finite as null);
// custom JSON values keep their own (key-ordered) member order and write
// their doubles with util::json_double_text. The JSON value forms
// (to_json_value) hold the same values with every object ordered by key.
#pragma once

#include <string>
#include <string_view>

#include "plugin/recorder.h"
#include "util/json_writer.h"

namespace qn::plugin {

void write_json(util::JsonTextWriter& w, const MetaValue& value);
void write_json(util::JsonTextWriter& w, const PluginEventSnapshot& event);
void write_json(util::JsonTextWriter& w, const PluginEventRecord& record);
void write_json(util::JsonTextWriter& w, const RecorderSnapshot& snapshot);

// Saves JSON Lines text whole (util::save_file_whole); a file name holding a
// NUL byte and a failed save are generic errors with the system's text.
tensor::Status save_jsonl_whole(const std::string& path, std::string_view text);

template <class T>
std::string to_json_text(const T& value, util::JsonLayout layout) {
  std::string out;
  util::JsonTextWriter w(out, layout);
  write_json(w, value);
  return out;
}

}  // namespace qn::plugin
