// Module state files: a state dict kept at a caller-given path as pretty JSON
// or as compact little-endian binary, and read back.
//
// JSON: {"parameters": {name: {"rows": r, "cols": c, "data": [values]}}},
// two-space indentation, no line break at the end; values as the shortest
// decimal that reads back to the same float. Binary, without a header: the
// entry count, then per entry the name's length and bytes, rows, cols, the
// value count and the values (u64 and f32, little-endian): 8 + sum of
// (32 + name bytes + 4 x values) bytes.
//
// Both writers list entries in ascending byte order of their names, so equal
// states give equal files. A save builds the whole content first and then
// replaces the file whole (a temporary file beside it, renamed over it): a
// failed save leaves an existing file as it was, and a replaced file keeps its
// permission bits. JSON cannot hold NaN or infinities: such a save fails with
// SerializationError naming the entry before any file is touched (the binary
// form keeps every value bit for bit).
//
// Failures: a path that cannot be opened (or holds a NUL byte) is IoError with
// the system's text; an undecodable file, or a read or write failing after
// the open, is SerializationError (JSON reader messages end in " at line L
// column C"); an entry whose value count is not rows x cols is DataLength.
// A load hands the module the state only once the whole file was read and
// converted.
//
// Thread safety: plain functions; each call uses its own file handles.
#pragma once

#include <string>
#include <string_view>

#include "nn/module/module.h"
#include "nn/state/snapshot.h"
#include "tensor/error.h"

namespace qn::nn {

// The file contents the savers write (for a JSON text the NaN check included).
tensor::Result<std::string> state_dict_json_text(const StateDict& state);
std::string state_dict_binary_bytes(const StateDict& state);

// Decoding a file's contents.
tensor::Result<ModuleSnapshot> read_module_snapshot_json(std::string_view text);
tensor::Result<ModuleSnapshot> read_module_snapshot_binary(std::string_view bytes);

tensor::Status write_state_dict_json_file(const StateDict& state, const std::string& path);
tensor::Status write_state_dict_binary_file(const StateDict& state, const std::string& path);
tensor::Result<StateDict> read_state_dict_json_file(const std::string& path);
tensor::Result<StateDict> read_state_dict_binary_file(const std::string& path);

// The module's state_dict (its failure returned before any file is touched),
// written as above.
tensor::Status save_module_json_file(const Module& module, const std::string& path);
tensor::Status save_module_binary_file(const Module& module, const std::string& path);
// The file read and converted whole, then handed to the module's
// load_state_dict, whose result is returned.
tensor::Status load_module_json_file(Module& module, const std::string& path);
tensor::Status load_module_binary_file(Module& module, const std::string& path);

}  // namespace qn::nn
