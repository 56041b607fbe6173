#include "tensor/cpu_pool.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <string>

#include <oneapi/tbb/global_control.h>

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

}  // namespace qn::tensor
