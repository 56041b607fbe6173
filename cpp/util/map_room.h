// Whether the address space has room for a mapping now: for code that calls
// into libraries which end the process, or crash, when their own mapping
// fails (an address-space limit, strict overcommit), so that it can refuse
// first.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>

namespace qn::util {

// Maps `bytes` of private anonymous memory and unmaps them again, touching
// nothing. With `reserve` the mapping is charged to the system's commit limit
// as a writable mapping that a library then uses would be; without it
// (MAP_NORESERVE) only the address-space limit counts.
bool can_map(std::size_t bytes, bool reserve);

}  // namespace qn::util
