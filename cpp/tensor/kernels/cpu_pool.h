// The shared data-parallel pool (its own workers; oneTBB keeps the thread
// limit). Its thread count comes from QUENLITH_NUM_THREADS, read once when the
// pool is first needed (after the deterministic-execution settings, which may
// set that variable to "1").
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>

namespace qn::tensor {

// Current number of threads the pool may use (at least 1). Creates the
// process-wide limit from QUENLITH_NUM_THREADS on first use.
std::size_t pool_thread_count();

// How the chunks of a job are dealt to the pool's threads.
enum class ChunkPlacement {
    // Each thread first runs one of even consecutive shares of the chunks.
    Even,
    // A job of an item count seen before gives each thread the chunks it ran
    // in the last such job. For passes that touch the same buffers by item
    // each call (an activation over the same input): each part of the data
    // stays in one core's cache, also when a thread keeps missing jobs or
    // runs slower than the others.
    Sticky,
};

// Runs body(begin, end) over consecutive chunks of [0, items) on the pool when
// the work (items x cost_per_item) is at least min_work and the pool has two or
// more threads; otherwise once over the whole range on the calling thread.
// Chunks never split an item, and their bounds depend on the item count and
// the thread count only (not on the placement), so results do not depend on
// which thread runs a chunk or on the thread count.
void for_each_chunk(std::size_t items, std::size_t cost_per_item, std::size_t min_work,
                    const std::function<void(std::size_t, std::size_t)>& body,
                    ChunkPlacement placement = ChunkPlacement::Even);

// for_each_chunk over [0, items) in at most one run of items per pool thread,
// the runs equal but the last (body gets the bounds of whole runs): for a few
// large items (long rows) that a kernel takes together, as many at once as
// each thread can have.
void for_each_run(std::size_t items, std::size_t cost_per_item, std::size_t min_work,
                  const std::function<void(std::size_t, std::size_t)>& body);

// True on a pool worker and on a thread running a chunk of for_each_chunk.
bool in_pool_chunk();

}  // namespace qn::tensor
