// State dicts between Python and the network library: reading a Python value
// as a state dict, parsing a key map, and the two dict forms of a
// compatibility report. Every layer binding that checks or remaps a state dict
// goes through these; the checks themselves live in nn/state_dict.h.
#pragma once

#include <optional>
#include <vector>

#include "nn/state/state_dict.h"
#include "python/frame/frame.h"

namespace qn::py {

// A sequence (not a str, not a dict) of (str, Tensor) 2-tuples, a later name
// replacing an earlier one, or else a dict (subclasses included) {str: Tensor};
// each value a clone sharing storage. nullopt for any other form, without
// raising. A Tensor held for writing by another call at that moment raises the
// panic exception "Already mutably borrowed".
std::optional<nn::StateDict> state_dict_from_py(nb::handle value);
// state_dict_from_py, or TypeError "state dict must be a mapping of str ->
// Tensor or a sequence of (str, Tensor)".
nn::StateDict state_dict_or_throw(nb::handle value);

// A dict {source: target} or {source: {"target": str, "transform": str}}, every
// item parsed in dict order before any rule is applied; the first bad item
// raises (TypeError or ValueError with the fixed texts).
std::vector<nn::KeyMapRule> key_map_from_py(nb::handle key_map);

// The key-map check over a Python checkpoint and key map: a bad checkpoint
// raises before a bad key map, parse errors before any transform, and an
// unknown transform (ValueError "unsupported state_dict transform '{}'") only
// when its rule is applied. Nothing is returned after an error.
nn::StateDictMapping check_state_dict_compat_with_key_map(const nn::StateDict& expected, nb::handle checkpoint,
                                                          nb::handle key_map);

// (rows, cols) as a tuple of two ints, or None.
nb::object shape_to_py(const std::optional<tensor::Shape>& shape);
// {"matched": bool (= compatible), "compatible", "matched_count", "missing",
//  "shape_mismatched", "extra", "source": {"hash"}, "matched_subset": {"hash"}}.
nb::object to_summary_dict(const nn::StateDictCompatReport& report);
// {"compatible", "matched": count, "missing", "shape_mismatched", "extra",
//  "source": {"hash"}, "matched_subset": {"hash"}, "entries": [row dicts]}.
nb::object to_report_dict(const nn::StateDictCompatReport& report);

}  // namespace qn::py
