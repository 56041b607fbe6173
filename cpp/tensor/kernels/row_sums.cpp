// Dispatch of the row-sum kernel (row_sums-inl.h) to the best SIMD target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/kernels/row_sums-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/row_sums-inl.h"

#if HWY_ONCE
#include <atomic>

#if HWY_ARCH_X86
#include <cpuid.h>
#endif

namespace qn::tensor::detail {

HWY_EXPORT(RowSums);

namespace {

using RowSumsFn = void (*)(const float*, std::size_t, std::size_t, std::size_t, float*, std::size_t, bool);

// hold_row_sums_width_for_test's setting: -1 for none.
std::atomic<int> held_width{-1};

#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX3) && (HWY_TARGETS & HWY_AVX2)
constexpr RowSumsFn kWide = HWY_CHOOSE_AVX3(RowSums);
constexpr RowSumsFn kNarrow = HWY_CHOOSE_AVX2(RowSums);

// Whether the core runs each 512-bit operation as two 256-bit halves: AMD's
// family 19h parts with the 512-bit instructions (Zen 4). There the wide
// copy's 16-lane register transposes take twice the shuffle slots of the
// narrow copy's 8-lane ones: its loads, inserts, interleaves and adds cap
// one core at 3.1 values a cycle, the narrow copy's at 5.6 (10.6 against
// 12.7-13.4 G values/s measured). Both copies give the same bits.
bool splits_wide_operations() {
  static const bool splits = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    const bool amd = b == 0x68747541u && d == 0x69746e65u && c == 0x444d4163u;  // "AuthenticAMD"
    if (!amd || !__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned base = (a >> 8) & 0xfu;
    const unsigned family = base == 0xfu ? base + ((a >> 20) & 0xffu) : base;
    return family == 0x19u;
  }();
  return splits;
}
#endif

// Whether the 16-lane streams prefetch data the caches hold: not on Intel's
// Skylake-SP cores (family 6, model 85; also sold as Cascade Lake and Cooper
// Lake). On one such core, both forms alternated in one process, cached
// data (1 to 8 MB, one thread) summed at 3.1-4.3 G values/s without the
// prefetches and 2.4-2.9 with them from 64-byte aligned rows, 2.8-3.1
// against 2.5-2.6 at numpy's 16-byte alignment; from memory the prefetches
// still pay (4096 x 4096 2.1-2.5 against 1.8-2.3, 64 x 65536 1.8-2.2
// against 1.2-1.6), and such jobs keep them (kPrefetchFrom16 in
// row_sums-inl.h).
bool prefetches_cached_rows() {
  static const bool prefetch = [] {
#if HWY_ARCH_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return true;
    const bool intel = b == 0x756e6547u && d == 0x49656e69u && c == 0x6c65746eu;  // "GenuineIntel"
    if (!intel || !__get_cpuid(1, &a, &b, &c, &d)) return true;
    const unsigned family = (a >> 8) & 0xfu;
    const unsigned model = ((a >> 4) & 0xfu) | (((a >> 16) & 0xfu) << 4);
    return !(family == 6u && model == 85u);
#else
    return true;
#endif
  }();
  return prefetch;
}

}  // namespace

bool full_width_row_sums_pay() {
  const int held = held_width.load(std::memory_order_relaxed);
  if (held >= 0) return held != 0;
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX3) && (HWY_TARGETS & HWY_AVX2)
  return !splits_wide_operations();
#else
  return true;
#endif
}

void hold_row_sums_width_for_test(int full) { held_width.store(full < 0 ? -1 : full != 0 ? 1 : 0); }

void row_sums(const float* p, std::size_t stride, std::size_t rows, std::size_t cols, float* out,
              std::size_t job_values) {
  // The copy Highway's dispatch runs, read from its table, or the 256-bit
  // copy in its place where that is faster.
  hwy::ChosenTarget& chosen = hwy::GetChosenTarget();
  if (!chosen.IsInitialized()) chosen.Update(hwy::SupportedTargets());
  RowSumsFn fn = HWY_DISPATCH_TABLE(RowSums)[chosen.GetIndex()];
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX3) && (HWY_TARGETS & HWY_AVX2)
  if (fn == kWide && !full_width_row_sums_pay()) fn = kNarrow;
#endif
  fn(p, stride, rows, cols, out, job_values, prefetches_cached_rows());
}

}  // namespace qn::tensor::detail
#endif
