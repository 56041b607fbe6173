/*
 * Probes by making the mapping and undoing it at once.
 */
#include "util/map_room.h"

#include <sys/mman.h>

namespace qn::util {

bool can_map(std::size_t bytes, bool reserve) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (reserve ? 0 : MAP_NORESERVE);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  // Zero `bytes` also ends here, since mmap refuses an empty length.
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

}  // namespace qn::util
