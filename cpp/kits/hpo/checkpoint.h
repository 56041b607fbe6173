// The search checkpoint: a SearchLoopState as one pretty JSON document
// (two-space indentation, no final line break), members in declared order.
#pragma once

#include <string>

#include "kits/hpo/search.h"

namespace qn::hpo {

std::string serialize_checkpoint(const SearchLoopState& state);

}  // namespace qn::hpo
