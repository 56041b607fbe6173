// State-dict comparison before a load: an order-independent content hash, the
// name-by-name check, and the key-map check that renames, transposes or
// overlap-copies checkpoint entries onto a module's own names.
//
// Both checks produce the same report. Rows about expected names that the
// check walks itself (the plain check's rows, the key-map check's
// "missing_rule" rows) come in ascending byte order of the name, so that equal
// inputs give equal reports.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nn/module/module.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

// 64-bit FNV-1a over the entries in ascending byte order of the name: per entry
// the name's bytes, rows and cols as 8 little-endian bytes each, then every
// value in row-major order as its 4 little-endian IEEE-754 bytes. Written as 16
// lower-case hexadecimal digits.
std::string state_dict_hash(const StateDict& state);

struct StateDictCompatEntry {
  std::string name;         // expected-side (target) name
  std::string status;       // "matched", "shape_mismatch", "missing_source", "unexpected_target", "missing_rule"
  std::string source_name;  // empty when there is none
  std::string transform;    // "identity" in the plain check
  std::optional<tensor::Shape> expected_shape;
  std::optional<tensor::Shape> source_shape;           // after the transform
  std::optional<tensor::Shape> original_source_shape;  // before the transform
};

struct StateDictCompatReport {
  std::vector<StateDictCompatEntry> entries;
  std::string source_hash;
  std::string matched_subset_hash;
  std::uint64_t matched = 0;
  std::uint64_t missing = 0;  // "missing_source" and "missing_rule" rows
  std::uint64_t shape_mismatched = 0;
  std::uint64_t extra = 0;
  bool compatible = false;
};

// Each expected name looked up in `given`. extra counts given names that are
// not expected; compatible when nothing is missing or mismatched (an empty
// expected side is compatible with anything). Both hashes are the hash of
// `given`, which a checked load hands over whole.
StateDictCompatReport check_state_dict_compat(const StateDict& expected, const StateDict& given);

// A new rows x cols row-major tensor of zeros holding the top-left overlap of
// `source`.
tensor::Result<tensor::Tensor> copy_overlap(const tensor::Tensor& source, std::size_t rows, std::size_t cols);

struct KeyMapRule {
  std::string source;  // checkpoint name
  std::string target;  // expected name
  std::string transform = "identity";
};

struct StateDictMapping {
  StateDictCompatReport report;
  StateDict mapped;  // target name -> transformed tensor that fits it
};

// Why a key-map check failed: a rule reached its transform with a name that is
// not one of the known transforms, or building a transformed tensor failed.
struct KeyMapError {
  enum class Kind : std::uint8_t { UnsupportedTransform, Tensor };
  Kind kind = Kind::Tensor;
  std::string transform;           // UnsupportedTransform
  std::optional<tensor::TensorError> tensor;  // Tensor

  // "unsupported state_dict transform '{name}'" or the tensor error's message.
  std::string message() const;
};

// The key-map check: one row per rule in rule order, then one "missing_rule"
// row per expected name no rule targets. A transform name is checked only when
// its rule has a known target and an existing source. extra = checkpoint names
// no rule names + rules with an unknown target; compatible needs at least one
// match and nothing missing or mismatched. On error nothing is returned.
std::expected<StateDictMapping, KeyMapError> check_state_dict_compat_with_key_map(
    const StateDict& expected, const StateDict& checkpoint, const std::vector<KeyMapRule>& rules);

}  // namespace qn::nn
