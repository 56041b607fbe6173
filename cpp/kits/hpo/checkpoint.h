// The search checkpoint: a SearchLoopState as one pretty JSON document
// (two-space indentation, no final line break), members in declared order.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kits/hpo/search.h"

namespace qn::hpo {

std::string serialize_checkpoint(const SearchLoopState& state);

// Records in object form (members in any order, unknown members skipped,
// duplicates and missing required members refused) or array form (values by
// position). Every error is "<cause> at line L column C". NaN and infinite
// metrics are written null; an Observation's null metric reads back as NaN so
// that every written document reads back.
std::expected<SearchLoopState, std::string> deserialize_checkpoint(std::string_view text);

}  // namespace qn::hpo
