#include "tensor/cpu_pool.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "tensor/determinism.h"
#include "util/env.h"

namespace qn::tensor {
namespace {

std::unique_ptr<oneapi::tbb::global_control>& pool_limit() {
    static std::unique_ptr<oneapi::tbb::global_control> limit;
    return limit;
}

void init_pool_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        load_determinism_settings();  // may set QUENLITH_NUM_THREADS=1 first
        auto text = qn::util::env_get(kNumThreadsEnv);
        if (!text) return;
        std::size_t n = 0;
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
        if (ec != std::errc() || ptr != text->data() + text->size() || n == 0) return;  // unparsable: default
        pool_limit() = std::make_unique<oneapi::tbb::global_control>(
            oneapi::tbb::global_control::max_allowed_parallelism, n);
    });
}

}  // namespace

std::size_t pool_thread_count() {
    init_pool_once();
    std::size_t n = oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
    return n == 0 ? 1 : n;
}

void for_each_chunk(std::size_t items, std::size_t cost_per_item, std::size_t min_work,
                    const std::function<void(std::size_t, std::size_t)>& body) {
    if (items == 0) return;
    const std::size_t threads = pool_thread_count();
    if (threads < 2 || items < 2 || items * cost_per_item < min_work) {
        body(0, items);
        return;
    }
    // About four chunks per thread balance the load without tiny tasks.
    const std::size_t grain = std::max<std::size_t>(1, items / (threads * 4));
    const oneapi::tbb::blocked_range<std::size_t> range(0, items, grain);
    auto run = [&](const oneapi::tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); };
    // A calling thread replays the chunk-to-thread mapping of its previous
    // call, so repeated operations over the same rows find them in the same
    // cores' caches. The partitioner is per calling thread and not re-entrant:
    // a nested call on the same thread partitions afresh.
    thread_local oneapi::tbb::affinity_partitioner affinity;
    thread_local bool affinity_in_use = false;
    oneapi::tbb::this_task_arena::isolate([&] {
        if (affinity_in_use) {
            oneapi::tbb::parallel_for(range, run);
            return;
        }
        affinity_in_use = true;
        struct Release {
            ~Release() { affinity_in_use = false; }
        } release;
        oneapi::tbb::parallel_for(range, run, affinity);
    });
}

}  // namespace qn::tensor
