#include "tensor/kernels/cpu_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <oneapi/tbb/global_control.h>

#include "tensor/kernels/determinism.h"
#include "util/env.h"
#include "util/fork_safe_mutex.h"

namespace qn::tensor {
namespace {

std::unique_ptr<oneapi::tbb::global_control>& pool_limit() {
    static std::unique_ptr<oneapi::tbb::global_control> limit;
    return limit;
}

// TBB reads and sets the thread count under a spin lock of its own, which a
// child forked while another thread held it would spin on for ever. The reads
// and the setting are made under this lock, which is held across a fork.
qn::util::ForkSafeMutex& thread_count_mutex() {
    static qn::util::ForkSafeMutex m;
    return m;
}
[[maybe_unused]] const bool kThreadCountMutexAtLoad = (thread_count_mutex(), true);  // see util::ForkSafeMutex

void init_pool_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        load_determinism_settings();  // may set QUENLITH_NUM_THREADS=1 first
        auto text = qn::util::env_get(kNumThreadsEnv);
        if (!text) return;
        std::size_t n = 0;
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
        if (ec != std::errc() || ptr != text->data() + text->size() || n == 0) return;  // unparsable: default
        std::lock_guard lock(thread_count_mutex());
        pool_limit() = std::make_unique<oneapi::tbb::global_control>(
            oneapi::tbb::global_control::max_allowed_parallelism, n);
    });
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// The SSE control bits (rounding mode, flush-to-zero, denormals-are-zero,
// exception masks) of the calling thread. A worker runs a job's chunks under
// the caller's bits, so a caller that changed them gets the same results on
// any thread count; the status flags stay each thread's own.
#if defined(__x86_64__) || defined(__i386__)
constexpr std::uint32_t kCsrControl = 0xffc0u;
inline std::uint32_t fp_control() { return _mm_getcsr() & kCsrControl; }

class FpControlScope {
public:
    explicit FpControlScope(std::uint32_t control) : saved_(_mm_getcsr()) {
        if ((saved_ & kCsrControl) != control) {
            _mm_setcsr((saved_ & ~kCsrControl) | control);
            changed_ = true;
        }
    }
    ~FpControlScope() {
        if (changed_) _mm_setcsr((_mm_getcsr() & ~kCsrControl) | (saved_ & kCsrControl));
    }
    FpControlScope(const FpControlScope&) = delete;
    FpControlScope& operator=(const FpControlScope&) = delete;

private:
    std::uint32_t saved_;
    bool changed_ = false;
};
#else
inline std::uint32_t fp_control() { return 0; }
struct FpControlScope {
    explicit FpControlScope(std::uint32_t) {}
};
#endif

using Clock = std::chrono::steady_clock;

// A cheap monotonic tick count for timing chunks within one job.
inline std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
#endif
}

// How long an idle worker keeps polling for the next job before it sleeps.
// Waking a sleeping worker takes tens of microseconds here (more on a virtual
// machine), and a job whose share starts late takes that much longer, so the
// workers stay awake across the gaps between the operations of a loop,
// including the wait for the slowest share of a long job. Past its first few
// microseconds the poll offers the core to any other runnable thread between
// polls, so a waiting worker costs other work little; an idle process stops
// using the cores a few milliseconds after its last operation.
constexpr auto kWorkerSpin = std::chrono::milliseconds(4);
// How long the calling thread polls for the last chunks before it yields
// its core between polls (a worker holding a chunk may have been preempted),
// and how long it polls in all before it sleeps until the last chunk is done.
constexpr auto kCallerSpin = std::chrono::microseconds(50);
constexpr auto kCallerPoll = std::chrono::milliseconds(4);

constexpr unsigned kBusyPolls = 256;  // a few microseconds of pause instructions
constexpr std::size_t kChunksPerThread = 8;
constexpr std::size_t kMaxThreads = 512;

// Pools of up to this many participants remember, for recent sticky jobs,
// which participant ran each chunk, and deal the next such job of the same
// size accordingly (see Pool::deal); histories are kept for a few item counts.
constexpr std::size_t kHistoryParts = 64;
constexpr std::size_t kHistoryChunks = kHistoryParts * kChunksPerThread;
constexpr unsigned kHistoryBits = 3;
constexpr std::size_t kHistories = std::size_t{1} << kHistoryBits;

// One slot per participant: the positions [next, end) of the job's chunk
// order that it still owns in job `generation`, packed in one word so that a
// claim is a single exchange and a participant still looking at an earlier
// job can never take a chunk of the current one.
struct SlotWord {
    static std::uint64_t pack(std::uint32_t generation, std::uint32_t next, std::uint32_t end) {
        return (std::uint64_t{generation} << 32) | (std::uint64_t{next} << 16) | end;
    }
    static std::uint32_t generation(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
    static std::uint32_t next(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 16) & 0xffffu; }
    static std::uint32_t end(std::uint64_t w) { return static_cast<std::uint32_t>(w) & 0xffffu; }
};

thread_local bool tl_in_chunk = false;  // this thread is running a chunk body

// Fork-join pool: the calling thread is participant 0, the workers 1 .. n-1.
// A job is published by bumping `generation_`; idle workers poll it for a
// while, then sleep on it. Chunks are consecutive item ranges (their bounds
// depend on the item count and the participant count only). Each participant
// first runs its own share, from the front (participant t's share is the t-th
// of even consecutive runs, so repeated operations over the same data keep it
// in the same cores' caches); the others take over chunks from the back of a
// share whose owner falls behind. A sticky job dealt after one of the same
// size gives each participant the chunks it ran last time instead, so the
// data stays put also when a participant keeps missing jobs (its core is
// shared with another thread) or runs slower than the others.
class Pool {
public:
    explicit Pool(std::size_t workers)
        : slots_(new Slot[workers + 1]),
          size_(workers + 1),
          order_(new std::uint16_t[size_ * kChunksPerThread]),
          bounds_(new std::uint32_t[size_ + 1]),
          taken_(size_ <= kHistoryParts ? new Taken[size_] : nullptr) {
        // Workers count jobs from the generation at construction: one that
        // starts after the first job was published still takes part in it.
        const std::uint32_t start = generation_.load(std::memory_order_relaxed);
        for (std::size_t i = 1; i < size_; ++i) {
            try {
                std::thread([this, i, start] { worker_loop(i, start); }).detach();
            } catch (const std::exception&) {
                // The system refuses another thread (a thread, process or
                // memory limit). The workers started hold this pool, so it
                // must not fail: it runs with the participants it has. No job
                // is published before construction ends, so none reads size_.
                size_ = i;
                break;
            }
        }
    }

    std::size_t size() const { return size_; }

    // Returns false, doing nothing, when another job holds the pool.
    bool try_run(std::size_t items, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& body,
                 ChunkPlacement placement) {
        std::unique_lock lock(run_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        const std::size_t parts = std::min(threads, size_);
        const std::size_t chunks = std::min(items, parts * kChunksPerThread);
        body_ = &body;
        fp_control_.store(fp_control(), std::memory_order_relaxed);
        items_ = items;
        chunks_ = chunks;
        error_ = nullptr;
        failed_.store(false, std::memory_order_relaxed);
        pending_.store(chunks, std::memory_order_relaxed);
        const std::uint32_t gen = generation_.load(std::memory_order_relaxed) + 1;
        sticky_ = taken_ && placement == ChunkPlacement::Sticky;
        History* history = sticky_ ? &histories_[(items * 0x9E3779B97F4A7C15ull) >> (64 - kHistoryBits)] : nullptr;
        deal(chunks, parts,
             history && history->items == items && history->parts == parts ? history->runner : nullptr);
        for (std::size_t t = 0; t < parts; ++t) {
            slots_[t].first.store(bounds_[t], std::memory_order_relaxed);
            slots_[t].word.store(SlotWord::pack(gen, bounds_[t], bounds_[t + 1]), std::memory_order_release);
        }
        participants_.store(parts, std::memory_order_relaxed);
        generation_.store(gen, std::memory_order_seq_cst);
        // The caller wakes one sleeper; each woken worker wakes two more, so
        // the wake-ups are spread over the workers instead of the caller.
        if (sleepers_.load(std::memory_order_seq_cst) != 0) generation_.notify_one();

        const std::uint64_t per_chunk = work(0, gen, parts);
        wait_for_chunks(gen, parts, per_chunk);
        if (history) remember(*history, items, parts, gen);
        if (failed_.load(std::memory_order_relaxed)) std::rethrow_exception(error_);
        return true;
    }

private:
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> word{0};
        std::atomic<std::uint32_t> first{0};  // the slot's first position in the job of `word`
    };

    // The chunks participant q took over from others in job `gen` (written
    // by q only, before it counts them done).
    struct alignas(64) Taken {
        std::uint32_t gen = 0;
        std::uint32_t count = 0;
        std::uint16_t chunks[kHistoryChunks];
    };

    // Which participant ran each chunk of the last job of `items` items on
    // `parts` participants.
    struct History {
        std::size_t items = 0;
        std::size_t parts = 0;
        std::uint8_t runner[kHistoryChunks];
    };

    // Fills the chunk order and the shares' bounds in it: without a history,
    // participant t owns the t-th of `parts` consecutive runs of chunks; with
    // one, each participant owns the chunks it ran last time, in order.
    void deal(std::size_t chunks, std::size_t parts, const std::uint8_t* runner) {
        if (runner == nullptr) {
            for (std::size_t t = 0; t <= parts; ++t) bounds_[t] = static_cast<std::uint32_t>(chunks * t / parts);
            for (std::size_t c = 0; c < chunks; ++c) order_[c] = static_cast<std::uint16_t>(c);
            return;
        }
        std::fill(bounds_.get(), bounds_.get() + parts + 1, 0u);
        for (std::size_t c = 0; c < chunks; ++c) ++bounds_[runner[c] + 1];
        for (std::size_t t = 0; t < parts; ++t) bounds_[t + 1] += bounds_[t];
        std::uint32_t fill[kHistoryParts];
        std::copy(bounds_.get(), bounds_.get() + parts, fill);
        for (std::size_t c = 0; c < chunks; ++c) order_[fill[runner[c]]++] = static_cast<std::uint16_t>(c);
    }

    // Records who ran each chunk of the job just done: an owner ran its
    // share's front up to where the takers met it, the takers the rest.
    void remember(History& h, std::size_t items, std::size_t parts, std::uint32_t gen) {
        for (std::size_t t = 0; t < parts; ++t) {
            const std::uint32_t met = SlotWord::next(slots_[t].word.load(std::memory_order_relaxed));
            for (std::uint32_t pos = bounds_[t]; pos < met; ++pos) h.runner[order_[pos]] = static_cast<std::uint8_t>(t);
        }
        for (std::size_t q = 0; q < parts; ++q)
            if (taken_[q].gen == gen)
                for (std::uint32_t i = 0; i < taken_[q].count; ++i)
                    h.runner[taken_[q].chunks[i]] = static_cast<std::uint8_t>(q);
        h.items = items;
        h.parts = parts;
    }

    // Claims the next chunk of participant `self`'s own slot in job `gen`
    // (from the front); false when it has none left.
    bool claim_own(std::size_t self, std::uint32_t gen, std::uint32_t* chunk) {
        std::uint64_t w = slots_[self].word.load(std::memory_order_acquire);
        for (;;) {
            if (SlotWord::generation(w) != gen || SlotWord::next(w) >= SlotWord::end(w)) return false;
            const std::uint64_t taken = SlotWord::pack(gen, SlotWord::next(w) + 1, SlotWord::end(w));
            if (slots_[self].word.compare_exchange_weak(w, taken, std::memory_order_acquire,
                                                        std::memory_order_acquire)) {
                *chunk = order_[SlotWord::next(w)];
                return true;
            }
        }
    }

    // Takes over the last chunk of slot `t` in job `gen` (its owner works from
    // the front, so the two meet only at the slot's final chunk). Unless
    // `take_last`, a slot whose owner has started keeps its final chunk: the
    // owner is about to reach it, and a chunk run on another core than in the
    // previous job takes about twice as long, its data being in that core's
    // cache.
    bool claim_back(std::size_t t, std::uint32_t gen, bool take_last, std::uint32_t* chunk) {
        std::uint64_t w = slots_[t].word.load(std::memory_order_acquire);
        // Read after a word of job `gen`: it belongs to that job or a later
        // one, and then the exchange below fails.
        const std::uint32_t first = slots_[t].first.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint32_t next = SlotWord::next(w), end = SlotWord::end(w);
            if (SlotWord::generation(w) != gen || next >= end) return false;
            if (!take_last && end - next < 2 && next != first) return false;
            const std::uint64_t taken = SlotWord::pack(gen, next, end - 1);
            if (slots_[t].word.compare_exchange_weak(w, taken, std::memory_order_acquire,
                                                     std::memory_order_acquire)) {
                *chunk = order_[end - 1];
                return true;
            }
        }
    }

    // Runs chunks of the others' slots in job `gen` (see claim_back);
    // returns how many.
    std::size_t take_over(std::size_t self, std::uint32_t gen, std::size_t parts, bool take_last) {
        std::size_t ran = 0;
        for (std::size_t k = 1; k < parts; ++k) {
            const std::size_t t = (self + k) % parts;
            std::uint32_t c = 0;
            for (; claim_back(t, gen, take_last, &c); ++ran) {
                if (sticky_) {  // read by the caller to remember who ran what
                    Taken& mine = taken_[self];
                    if (mine.gen != gen) mine.gen = gen, mine.count = 0;
                    mine.chunks[mine.count++] = static_cast<std::uint16_t>(c);
                }
                run_chunk(c);
            }
        }
        return ran;
    }

    // Runs participant `self`'s own chunks of job `gen`, then takes over
    // chunks of the others, then counts them done; returns the ticks its own
    // chunks took each on average (0 when it ran none).
    std::uint64_t work(std::size_t self, std::uint32_t gen, std::size_t parts) {
        const std::uint64_t start = ticks();
        std::size_t own = 0;
        std::uint32_t c = 0;
        for (; claim_own(self, gen, &c); ++own) run_chunk(c);
        const std::uint64_t per_chunk = own == 0 ? 0 : (ticks() - start) / own;
        count_done(own + take_over(self, gen, parts, false));
        return per_chunk;
    }

    // Counts `ran` chunks done (once per participant and pass, so that the
    // chunks do not all contend for one counter); the participant counting
    // the job's last chunk wakes the caller if it sleeps. The job's fields
    // are not touched after this.
    void count_done(std::size_t ran) {
        if (ran != 0 && pending_.fetch_sub(ran, std::memory_order_seq_cst) == ran &&
            caller_asleep_.load(std::memory_order_seq_cst)) {
            all_done_.store(1, std::memory_order_seq_cst);
            all_done_.notify_one();
        }
    }

    void run_chunk(std::uint32_t c) {
        // The job's fields were written before its slots were published and
        // stay until its last chunk is counted done.
        if (!failed_.load(std::memory_order_relaxed)) {
            const std::size_t base = items_ / chunks_, extra = items_ % chunks_;
            const std::size_t begin = c * base + std::min<std::size_t>(c, extra);
            const std::size_t end = begin + base + (c < extra ? 1 : 0);
            const bool outer = tl_in_chunk;
            tl_in_chunk = true;
            try {
                (*body_)(begin, end);
            } catch (...) {
                std::lock_guard guard(error_mutex_);
                if (!failed_.load(std::memory_order_relaxed)) {
                    error_ = std::current_exception();
                    failed_.store(true, std::memory_order_relaxed);
                }
            }
            tl_in_chunk = outer;
        }
    }

    // The caller's wait for the chunks others still run: polls, then sleeps
    // until the participant finishing the last chunk wakes it. (A wake-up
    // meant for an earlier job only makes it look again.) A final chunk its
    // owner has not claimed within two of the caller's own chunk times is
    // taken over: the owner has most likely lost its core. That pass empties
    // every slot, leaving only chunks being run, so it is also made before
    // the caller sleeps (its own chunk time may have been long, the caller
    // having lost its core): a chunk no one holds never waits for a stalled
    // owner.
    void wait_for_chunks(std::uint32_t gen, std::size_t parts, std::uint64_t per_chunk) {
        const auto start = Clock::now();
        const std::uint64_t start_ticks = ticks();
        bool took_last = false;
        for (unsigned polls = 0; pending_.load(std::memory_order_acquire) != 0; ++polls) {
            if (!took_last && ticks() - start_ticks >= 2 * per_chunk) {
                count_done(take_over(0, gen, parts, true));
                took_last = true;
                continue;
            }
            if (polls < 64) {
                cpu_relax();
                continue;
            }
            const auto waited = Clock::now() - start;
            if (waited < kCallerSpin) {
                cpu_relax();
            } else if (waited < kCallerPoll) {
                std::this_thread::yield();
            } else if (!took_last) {
                count_done(take_over(0, gen, parts, true));
                took_last = true;
            } else {
                all_done_.store(0, std::memory_order_seq_cst);
                caller_asleep_.store(true, std::memory_order_seq_cst);
                if (pending_.load(std::memory_order_seq_cst) != 0) all_done_.wait(0, std::memory_order_seq_cst);
                caller_asleep_.store(false, std::memory_order_relaxed);
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);
    }

    void worker_loop(std::size_t self, std::uint32_t seen) {
        tl_in_chunk = true;  // a body's own nested calls from here run inline
        for (;;) {
            std::uint32_t gen = wait_for_job(seen);
            seen = gen;
            const std::size_t parts = participants_.load(std::memory_order_relaxed);
            if (self < parts) {
                const FpControlScope caller_fp(fp_control_.load(std::memory_order_relaxed));
                work(self, gen, parts);
            }
        }
    }

    std::uint32_t wait_for_job(std::uint32_t seen) {
        // A short busy poll, then polls that offer the core to other
        // runnable threads in between, then sleep.
        const auto start = Clock::now();
        for (unsigned polls = 0;; ++polls) {
            const std::uint32_t gen = generation_.load(std::memory_order_acquire);
            if (gen != seen) return gen;
            if (polls < kBusyPolls) {
                cpu_relax();
                continue;
            }
            if (Clock::now() - start > kWorkerSpin) break;
            std::this_thread::yield();
        }
        for (;;) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            std::uint32_t gen = generation_.load(std::memory_order_seq_cst);
            if (gen == seen) {
                generation_.wait(seen, std::memory_order_acquire);
                gen = generation_.load(std::memory_order_acquire);
            }
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            if (gen != seen) {
                for (int i = 0; i < 2 && sleepers_.load(std::memory_order_seq_cst) != 0; ++i)
                    generation_.notify_one();
                return gen;
            }
        }
    }

    std::unique_ptr<Slot[]> slots_;
    std::size_t size_;  // lowered by the constructor when a worker cannot be started
    // The job's chunk order (each share a run of positions in it) and the
    // shares' bounds; written by the caller before it publishes a job.
    std::unique_ptr<std::uint16_t[]> order_;
    std::unique_ptr<std::uint32_t[]> bounds_;
    std::unique_ptr<Taken[]> taken_;  // none above kHistoryParts participants
    History histories_[kHistories];   // used by the caller holding run_mutex_
    std::mutex run_mutex_;
    alignas(64) std::atomic<std::uint32_t> generation_{0};
    alignas(64) std::atomic<std::uint32_t> sleepers_{0};
    // The completion count, which the caller polls, on a line of its own
    // away from the job's fields that every chunk reads.
    alignas(64) std::atomic<std::size_t> pending_{0};
    std::atomic<bool> caller_asleep_{false};
    std::atomic<std::uint32_t> all_done_{0};
    alignas(64) std::atomic<std::size_t> participants_{0};
    std::atomic<bool> failed_{false};
    const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
    // The caller's floating-point control bits for the job (atomic: a worker
    // late for one job may read it while the next one is being set up, and
    // then finds no chunk of its job left to run).
    std::atomic<std::uint32_t> fp_control_{0};
    bool sticky_ = false;  // the job is dealt and remembered by history
    std::size_t items_ = 0;
    std::size_t chunks_ = 1;
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

// The process's pool, created at the first parallel call with one thread per
// allowed thread at that time. It lives until the process ends (its workers
// are detached and never touch anything else). A child process made by fork
// has none of the parent's workers and builds its own.
std::atomic<Pool*> g_pool{nullptr};
std::mutex g_pool_mutex;

void forget_pool_in_child() {
    g_pool.store(nullptr, std::memory_order_relaxed);
    new (&g_pool_mutex) std::mutex();
}
// Registered while the library loads. One registered at the first pool could
// miss a fork that had begun: the C library runs its prepare handlers without
// holding its handler list, so the registration completes meanwhile and the
// child, which skips it, inherits the new pool without its workers.
[[maybe_unused]] const bool kPoolForkHandler = (pthread_atfork(nullptr, nullptr, forget_pool_in_child), true);

Pool& shared_pool(std::size_t threads) {
    if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(g_pool_mutex);
    if (Pool* p = g_pool.load(std::memory_order_relaxed)) return *p;
    auto* p = new Pool(std::min(threads, kMaxThreads) - 1);
    g_pool.store(p, std::memory_order_release);
    return *p;
}

}  // namespace

std::size_t pool_thread_count() {
    init_pool_once();
    std::size_t n = 0;
    {
        std::lock_guard lock(thread_count_mutex());
        n = oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
    }
    return n == 0 ? 1 : n;
}

bool in_pool_chunk() { return tl_in_chunk; }

void for_each_chunk(std::size_t items, std::size_t cost_per_item, std::size_t min_work,
                    const std::function<void(std::size_t, std::size_t)>& body, ChunkPlacement placement) {
    if (items == 0) return;
    const std::size_t threads = pool_thread_count();
    // A nested call (from inside a chunk) and a call made while another
    // thread's job holds the pool run on the calling thread.
    if (threads < 2 || items < 2 || items * cost_per_item < min_work || tl_in_chunk ||
        !shared_pool(threads).try_run(items, threads, body, placement))
        body(0, items);
}

void for_each_run(std::size_t items, std::size_t cost_per_item, std::size_t min_work,
                  const std::function<void(std::size_t, std::size_t)>& body) {
    if (items == 0) return;
    // Quotients rounded up without forming items + divisor - 1, which wraps
    // for an item count near SIZE_MAX (rows of an n x 0 tensor).
    const auto ceil_div = [](std::size_t a, std::size_t b) { return a / b + (a % b != 0); };
    const std::size_t parts = std::min(items, pool_thread_count());
    const std::size_t run = ceil_div(items, parts);
    for_each_chunk(ceil_div(items, run), run * cost_per_item, min_work, [&](std::size_t begin, std::size_t end) {
        body(begin * run, end > items / run ? items : end * run);
    });
}

}  // namespace qn::tensor
