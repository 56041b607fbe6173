/*
 * Plans how a rank selection runs on a device. RankContext::make derives the limits for the
 * problem, and baseline_plan builds a complete plan from them. unison_rank_choice then lets
 * override proposals compete: each is turned into a plan, completed and bounded by
 * normalise_candidate, and scored against the baseline, and the highest score wins. The context
 * must come first, because the later steps read its lane step, tile limits and compaction bounds.
 * In a candidate, 0 mostly means "not set" until normalisation fills it.
 */
#include "runtime/rank_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "runtime/heuristic_events.h"
#include "runtime/kdsl_bridge.h"
#include "runtime/temporal_fusion.h"
#include "runtime/tuner_table.h"
#include "tensor/observe.h"
#include "util/panic.h"

namespace qn::runtime {

namespace {

using detail::align_into;
using detail::round_up;
using detail::sat_mul;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A step of 0 or 1 returns v unchanged, which also avoids dividing by zero.
std::uint32_t round_down(std::uint32_t v, std::uint32_t step) { return step <= 1 ? v : v / step * step; }

// Compares against the remaining room first, so the test itself cannot overflow.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }

// 1 for equal values, falling in a straight line to 0 at a distance of ref: for ref 64, 96 gives
// 0.5 and 128 or more gives 0. A ref of 0 gives 0 whatever x is.
float closeness(std::uint32_t ref, std::uint32_t x) {
  if (ref == 0) return 0.0f;
  const float diff = std::fabs(static_cast<float>(x) - static_cast<float>(ref)) / static_cast<float>(ref);
  return std::max(0.0f, 1.0f - std::min(diff, 1.0f));
}

std::uint32_t size_default_tile(std::uint32_t cols) {
  return cols > 131072 ? 4096 : cols > 65536 ? 2048 : cols > 8192 ? 1024 : cols >= 4097 ? 512 : 256;
}

std::uint32_t size_default_compaction(std::uint32_t cols) {
  return cols > 65536 ? 1024 : cols >= 8193 ? 512 : 256;
}


// The bounds are inclusive: Shared uses Heap for k = 1024 and Kway from 1025.
std::uint32_t detail_for(MergeStrategy s, std::uint32_t k) {
  switch (s) {
    case MergeStrategy::Shared:
      return static_cast<std::uint32_t>(k <= 1024 ? MergeDetail::Heap : MergeDetail::Kway);
    case MergeStrategy::Warp:
      return static_cast<std::uint32_t>(k <= 128 ? MergeDetail::WarpHeap : MergeDetail::WarpBitonic);
    case MergeStrategy::Bitonic: break;
  }
  return static_cast<std::uint32_t>(MergeDetail::Bitonic);
}

// The backend's merge rule, without the low-latency rule.
std::pair<MergeStrategy, std::uint32_t> merge_rule(const RankContext& ctx) {
  const std::uint32_t k = ctx.k;
  const BackendKind b = ctx.caps.backend;
  MergeStrategy s = MergeStrategy::Bitonic;
  if (b == BackendKind::Cuda || b == BackendKind::Hip) {
    const std::uint32_t x = b == BackendKind::Cuda ? 4 : 2;
    // With 32 lanes, Cuda uses Warp up to k = 128, Shared up to 4096 and Bitonic above that. Hip
    // has half the multiplier, so its Warp range ends at 64.
    if (sat_mul(ctx.step, x) < k) {
      if (k > 4096) return {MergeStrategy::Bitonic, static_cast<std::uint32_t>(MergeDetail::Bitonic)};
      s = MergeStrategy::Shared;
    } else {
      s = MergeStrategy::Warp;
    }
  } else if (b == BackendKind::Cpu) {
    s = MergeStrategy::Bitonic;
  } else {
    // Wgpu and Mps: with subgroups Warp serves k up to 256; otherwise Shared serves k up to 2048,
    // and Bitonic the rest.
    if (ctx.caps.subgroup && k <= 256) s = MergeStrategy::Warp;
    else if (k <= 2048) s = MergeStrategy::Shared;
    else s = MergeStrategy::Bitonic;
  }
  return {s, detail_for(s, k)};
}

// The distance from the target that a latency window allows, in whole lanes. With 32 lanes, 100
// rows, k = 50 and 10000 columns the first test fails as 100 > 64; neither size exceeds 192, so e
// and the result are 64. With 200 rows it would be 96.
std::uint32_t slack_for(std::uint32_t rows, std::uint32_t cols, std::uint32_t k, std::uint32_t l) {
  if (rows <= sat_mul(2, l) && k <= sat_mul(2, l)) {
    return cols <= 16384 ? l : cols <= 65536 ? sat_mul(2, l) : sat_mul(3, l);
  }
  const std::uint32_t e = (rows > sat_mul(6, l) || k > sat_mul(6, l)) ? sat_mul(3, l) : sat_mul(2, l);
  return cols <= 4096 ? sat_mul(2, l) : cols <= 65536 ? e : sat_mul(3, l);
}

// Grows in steps of lanes and stops at ten: with 32 lanes, 60 gives 128, 100 gives 192, 200 gives
// 256 and anything above 256 gives 320.
std::uint32_t size_target(std::uint32_t v, std::uint32_t l) {
  return v <= sat_mul(2, l) ? sat_mul(4, l) : v <= sat_mul(4, l) ? sat_mul(6, l) : v <= sat_mul(8, l) ? sat_mul(8, l)
                                                                                                      : sat_mul(10, l);
}

// Subtracts the smaller from the larger, as an unsigned difference would wrap.
std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// Snap v onto the window's grid; keep it when it lies inside, near enough the
// target, else take the snapped target; then clamp into the window.
std::uint32_t settle_in_window(std::uint32_t v, const LatencyWindow& w) {
  std::uint32_t s = snap_to_lane_grid(v, w.step, w.floor, w.ceiling);
  // A distance equal to the slack already counts as too far. For a window of 128 to 256 with step
  // 32, target 192 and slack 64, 150 snaps to 160 and stays, while 140 snaps to 128, is 64 away
  // and becomes 192.
  if (s < w.lower || s > w.upper || abs_diff(s, w.target) >= w.slack) {
    s = snap_to_lane_grid(w.target, w.step, w.floor, w.ceiling);
  }
  // The inner max keeps the bounds in order, which std::clamp requires.
  return std::clamp(s, w.lower, std::max(w.lower, w.upper));
}

// Panics unless the context was made for MidK or BottomK, the kinds for which make sets the
// bounds; callers test ctx.compaction first. The same holds for ceiling_of.
std::uint32_t floor_of(const RankContext& ctx) {
  if (!ctx.compaction_floor) panic("latency bounds should exist for compaction");
  return *ctx.compaction_floor;
}
std::uint32_t ceiling_of(const RankContext& ctx) {
  if (!ctx.compaction_ceiling) panic("latency bounds should exist for compaction");
  return *ctx.compaction_ceiling;
}

// tile / 2 rounded down to a multiple of lane' (lane' when smaller); plain
// tile / 2 when lane' < 2.
std::uint32_t half_tile(std::uint32_t tile, std::uint32_t lane) {
  const std::uint32_t h = tile / 2;
  if (lane < 2) return h;
  // The max matters for small tiles: tile 32 with lane 32 halves to 16, rounds down to 0 and is
  // raised to 32.
  return std::max(round_down(h, lane), lane);
}

}  // namespace

// Powers of two, 1 included, give 4; other values, 0 included, give 2.
std::uint32_t fft_radix_for_k(std::uint32_t k) { return k >= 1 && std::has_single_bit(k) ? 4 : 2; }

std::uint32_t fft_segments_for_cols(std::uint64_t cols) { return cols <= 32768 ? 1 : cols <= 131072 ? 2 : 4; }

std::string_view rank_kind_label(RankKind kind) {
  switch (kind) {
    case RankKind::TopK: return "topk";
    case RankKind::MidK: return "midk";
    case RankKind::BottomK: return "bottomk";
  }
  return "topk";
}

std::string_view merge_strategy_label(MergeStrategy s) {
  switch (s) {
    case MergeStrategy::Bitonic: return "bitonic";
    case MergeStrategy::Shared: return "shared";
    case MergeStrategy::Warp: return "warp";
  }
  return "bitonic";
}

// These numbers must stay in step with the MergeDetail values, which detail_for stores as plain
// integers. 0 means not yet chosen and prints as "auto".
std::string_view merge_detail_label(std::uint32_t detail) {
  switch (detail) {
    case 1: return "heap";
    case 2: return "kway";
    case 3: return "bitonic";
    case 4: return "warp_heap";
    case 5: return "warp_bitonic";
    default: return "auto";
  }
}

// Fills the limits that the other planning steps share, mostly as multiples of the lane count l.
// With 32 lanes, low latency means 1 to 128 rows, at most 131072 columns and k up to 256. The
// products saturate, so a huge lane count cannot wrap a limit to a small one.
RankContext RankContext::make(std::uint32_t rows, std::uint32_t cols, std::uint32_t k, const DeviceCaps& caps,
                              RankKind kind) {
  RankContext ctx;
  ctx.rows = rows;
  ctx.cols = cols;
  ctx.k = k;
  ctx.kind = kind;
  ctx.caps = caps;
  const std::uint32_t l = caps.lanes();
  const bool wide = caps.lane_width >= 2;
  ctx.step = l;
  ctx.low_latency =
      rows != 0 && rows <= std::max<std::uint32_t>(sat_mul(4, l), 64) && cols <= 131072 && k <= sat_mul(8, l);
  if (ctx.low_latency) {
    std::uint32_t lo = 128, cap = cols > 16384 ? 1024 : 512;
    if (wide) {
      lo = round_up(lo, l);
      cap = round_up(cap, l);
    }
    // Both limits are set only for low latency and are at least one lane group; baseline_plan
    // panics if it needs them and they are absent.
    ctx.latency_tile_min = std::max(lo, l);
    ctx.latency_tile_cap = std::max(cap, l);
  }
  const std::uint32_t four_l = sat_mul(4, l);
  if (rows == 0) {
    // With no rows the backend rules are skipped and k or the width alone decides.
    ctx.two_stage = k > four_l || cols > 32768;
  } else {
    switch (caps.backend) {
      case BackendKind::Wgpu:
      case BackendKind::Mps: ctx.two_stage = (rows >= 256 && k > four_l) || cols > 32768; break;
      case BackendKind::Cuda:
      case BackendKind::Hip: ctx.two_stage = cols > 32768 || (k > four_l && rows > sat_mul(8, l)); break;
      // On the CPU both many rows and a wide input are needed; on the other backends more than
      // 32768 columns are enough.
      case BackendKind::Cpu: ctx.two_stage = rows > 512 && cols > 32768; break;
    }
  }
  ctx.compaction = kind == RankKind::MidK || kind == RankKind::BottomK;
  if (ctx.compaction) {
    // Floor, ceiling and slack exist only for the compaction kinds. With 32 lanes the ceiling is
    // 256 up to 16384 columns and 512 beyond.
    ctx.compaction_floor = wide ? std::max(round_up(64, l), l) : 64u;
    std::uint32_t ceiling = cols > 16384 ? sat_mul(16, l) : sat_mul(8, l);
    if (wide) ceiling = std::max(ceiling, l);
    ctx.compaction_ceiling = ceiling;
    ctx.slack = slack_for(rows, cols, k, l);
  }
  return ctx;
}

// Moves v to the nearest multiple of step within the bounds; a tie goes down. With step 32, floor
// 64 and ceiling 250 the grid runs from 64 to 224: 112 lies midway between 96 and 128 and gives
// 96.
std::uint32_t snap_to_lane_grid(std::uint32_t v, std::uint32_t step, std::uint32_t floor, std::uint32_t ceiling) {
  // Without a real grid this is a plain clamp, with a lower bound of at least 1.
  if (step < 2) {
    const std::uint32_t lo = std::max<std::uint32_t>(floor, 1);
    return std::clamp(v, lo, std::max(std::max(ceiling, floor), lo));
  }
  const std::uint32_t lo = round_up(std::max(floor, step), step);
  // If no grid point lies between the bounds, hi becomes lo and the result is lo, even when that
  // exceeds the ceiling.
  const std::uint32_t hi = std::max(lo, round_down(std::max(ceiling, step), step));
  if (v <= lo) return lo;
  if (v >= hi) return hi;
  const std::uint32_t down = round_down(v, step);
  const std::uint32_t up = down + step;  // <= hi, since v < hi and hi is on the grid
  return v - down <= up - v ? down : up;
}

// Builds the range of good compaction tiles around a target, which is the largest of the wishes of
// rows, k and columns. With 32 lanes, 100 rows, k = 50, 10000 columns and bounds 64 to 256, the
// wishes are 192, 128 and 128, so the target is 192; a slack of 64 gives the window 128 to 256.
LatencyWindow latency_window(const RankContext& ctx, std::uint32_t floor, std::uint32_t ceiling) {
  const std::uint32_t l = ctx.step;
  const std::uint32_t slack = ctx.slack ? *ctx.slack : slack_for(ctx.rows, ctx.cols, ctx.k, l);
  std::uint32_t lo, hi;
  if (l == 1) {
    lo = std::max<std::uint32_t>(floor, 1);
    hi = std::max(ceiling, lo);
  } else {
    lo = std::max(round_up(floor, l), l);
    hi = std::max(lo, std::max(round_down(ceiling, l), l));
  }
  const std::uint32_t t_rows = size_target(ctx.rows, l);
  const std::uint32_t t_k = size_target(ctx.k, l);
  const std::uint32_t t_cols = ctx.cols <= 4096    ? sat_mul(3, l)
                               : ctx.cols <= 16384 ? sat_mul(4, l)
                               : ctx.cols <= 65536 ? sat_mul(6, l)
                                                   : sat_mul(8, l);
  const std::uint32_t target =
      snap_to_lane_grid(std::clamp(std::max({t_rows, t_k, t_cols}), lo, hi), l, lo, hi);
  // Stops at 0 instead of wrapping when the slack exceeds the target.
  std::uint32_t a = target > slack ? target - slack : 0;
  std::uint32_t b = sat_add(target, slack);
  // Rounds outwards, so that aligning to the grid does not cut into the slack.
  if (l >= 2) {
    a = std::max(round_down(a, l), l);
    b = round_up(b, l);
  }
  LatencyWindow w;
  w.target = target;
  w.lower = std::max(lo, a);
  w.upper = std::min(b, hi);
  if (w.upper < w.lower) w.lower = w.upper = lo;
  w.floor = lo;
  w.ceiling = hi;
  w.slack = slack;
  w.step = l;
  // Runs last, once the window's fields are set.
  temporal_spectral_fusion(w, ctx.rows, ctx.cols, ctx.k, l);
  return w;
}

// Builds the plan used when no proposal scores higher, and also the source from which
// normalise_candidate fills unset fields. The low-latency and BottomK steps depend on order: each
// narrows the tiles chosen before it.
RankPlan baseline_plan(const RankContext& ctx) {
  const DeviceCaps& caps = ctx.caps;
  const std::uint32_t l = ctx.step;
  RankPlan p;
  // Workgroup.
  const std::uint32_t w = std::max<std::uint32_t>(caps.subgroup ? sat_mul(8, l) : sat_mul(4, l), 64);
  std::uint32_t wg = std::min(std::max<std::uint32_t>(caps.max_workgroup, 64), w);
  // Few rows shrink the group to about the row count, but not below one lane group or 64.
  if (ctx.rows != 0 && ctx.rows < wg) wg = std::min(wg, std::max({round_up(ctx.rows, l), l, 64u}));
  p.workgroup = wg;
  // With 32 lanes, k up to 64 gives 8, up to 128 gives 16 and above that 32.
  p.lanes = ctx.k > sat_mul(4, l) ? 32 : ctx.k > sat_mul(2, l) ? 16 : 8;
  if (ctx.cols <= 16384) p.channel_stride = 0;
  else if (caps.backend == BackendKind::Cpu) p.channel_stride = 4096;
  else if (caps.shared_mem_per_workgroup && *caps.shared_mem_per_workgroup < 49152) p.channel_stride = 4096;
  else p.channel_stride = 8192;
  std::tie(p.tile, p.compaction_tile) = caps.tile_defaults(ctx.cols);
  if (ctx.low_latency) {
    if (!ctx.latency_tile_min || !ctx.latency_tile_cap) panic("latency tile caps only available in low-latency scenarios");
    // The minimum is applied last, so it wins if the two limits conflict.
    p.tile = std::max(std::min(p.tile, *ctx.latency_tile_cap), *ctx.latency_tile_min);
    // Low latency drops the stride chosen above, even for wide inputs.
    p.channel_stride = 0;
    if (ctx.compaction) {
      const LatencyWindow window = latency_window(ctx, floor_of(ctx), ceiling_of(ctx));
      p.compaction_tile = settle_in_window(p.compaction_tile, window);
      p.latency_window = window;
    }
  }
  if (ctx.kind == RankKind::BottomK) {
    // BottomK keeps the compaction tile to about half the tile, yet not below 128: tile 512 allows
    // at most 256, tile 257 gives 128.
    std::uint32_t c = std::max<std::uint32_t>(std::min(p.tile > 257 ? p.tile / 2 : 128u, p.compaction_tile), 128);
    std::uint32_t h = p.tile / 2;
    if (caps.lane_width >= 2 && p.tile >= 2) {
      h = half_tile(p.tile, l);
      c = std::min(c, std::max<std::uint32_t>(h, 128));
    }
    if (ctx.low_latency) {
      const std::uint32_t fl = floor_of(ctx);
      // The window set above is replaced by one whose ceiling is the half tile, so the settled
      // value respects the BottomK limit too.
      const LatencyWindow window = latency_window(ctx, fl, std::max(h, fl));
      const std::uint32_t v = std::max(std::min(window.ceiling, c), fl);
      p.compaction_tile = settle_in_window(v, window);
      p.latency_window = window;
    } else {
      p.compaction_tile = c;
    }
  }
  std::tie(p.merge_strategy, p.merge_detail) = merge_rule(ctx);
  // Prefers Warp over the backend's rule for small k. On Cuda with 32 lanes, k = 200 would get
  // Shared, as 128 < 200, but here becomes Warp, as 256 >= 200, with the WarpBitonic detail.
  if (ctx.low_latency && ctx.kind == RankKind::TopK && caps.subgroup && sat_mul(8, l) >= ctx.k) {
    p.merge_strategy = MergeStrategy::Warp;
    p.merge_detail = detail_for(MergeStrategy::Warp, ctx.k);
  }
  p.fft_tile = round_up(std::max<std::uint32_t>(ctx.cols, 1), 1024);
  p.fft_radix = fft_radix_for_k(ctx.k);
  p.fft_segments = fft_segments_for_cols(ctx.cols);
  p.use_two_stage = ctx.two_stage && !ctx.low_latency;
  p.subgroup = caps.subgroup;
  return p;
}

// Copies a proposal without checks; normalise_candidate must run before the plan is scored or
// used. tile_cols feeds both tile and fft_tile, the algorithm and mode overrides are not carried
// over, and Bitonic with detail 0 stands for "no merge chosen".
RankPlan candidate_from_overrides(const RankOverrides& o, const DeviceCaps& caps) {
  RankPlan p;
  p.workgroup = o.workgroup;
  p.lanes = o.lanes;
  p.channel_stride = o.channel_stride;
  p.compaction_tile = o.compaction_tile;
  p.tile = o.tile_cols;
  p.fft_tile = o.tile_cols;
  p.fft_radix = o.radix;
  p.fft_segments = o.segments;
  p.use_two_stage = o.use_2ce;
  p.merge_strategy = MergeStrategy::Bitonic;
  p.merge_detail = 0;
  p.subgroup = caps.subgroup;
  return p;
}

// Makes a candidate complete and fit for the device. Unset fields come from the baseline first, so
// that the alignment, caps and latency limits that follow act on final values. The merge detail is
// derived only after the strategy is settled.
RankPlan normalise_candidate(const RankPlan& candidate, const RankPlan& base, const RankContext& ctx) {
  const DeviceCaps& caps = ctx.caps;
  const std::uint32_t l = ctx.step;
  const bool cpu = caps.backend == BackendKind::Cpu;
  RankPlan c = candidate;
  auto fill = [](std::uint32_t& v, std::uint32_t from) {
    if (v == 0) v = from;
  };
  fill(c.workgroup, base.workgroup);
  fill(c.lanes, base.lanes);
  fill(c.channel_stride, base.channel_stride);
  // Bitonic counts as unset, so a candidate that names it takes the baseline's strategy.
  if (c.merge_strategy == MergeStrategy::Bitonic) c.merge_strategy = base.merge_strategy;
  if (!c.subgroup) c.subgroup = base.subgroup;
  fill(c.tile, base.tile);
  fill(c.compaction_tile, base.compaction_tile);
  fill(c.fft_tile, base.fft_tile);
  fill(c.fft_radix, base.fft_radix);
  fill(c.fft_segments, base.fft_segments);
  // A window belongs to the tile it was computed for; a new one is built below when low latency
  // needs it.
  c.latency_window.reset();

  c.workgroup = align_into(c.workgroup, caps.lane_width, std::max(caps.max_workgroup, l));
  if (c.merge_detail == 0) c.merge_detail = detail_for(c.merge_strategy, ctx.k);
  const std::uint32_t cap = std::max<std::uint32_t>(caps.lane_width, cpu ? 1024 : 8192);
  if (c.tile == 0) c.tile = size_default_tile(ctx.cols);
  c.tile = align_into(c.tile, caps.lane_width, cap);
  if (ctx.low_latency) {
    c.use_two_stage = false;
    if (base.channel_stride == 0) c.channel_stride = 0;
    // The baseline tile already lies within the latency limits, so it serves as the upper bound.
    c.tile = std::min(c.tile, base.tile);
  }
  if (ctx.compaction) {
    if (c.compaction_tile == 0) c.compaction_tile = size_default_compaction(ctx.cols);
    const std::uint32_t cap2 = std::max<std::uint32_t>(caps.lane_width, cpu ? 1024 : 4096);
    c.compaction_tile = align_into(c.compaction_tile, caps.lane_width, cap2);
    std::uint32_t h = c.tile / 2;
    if (ctx.kind == RankKind::BottomK) {
      if (c.tile > 1) {
        h = half_tile(c.tile, l);
        // Tile 512 with 32 lanes gives h = 256, so a compaction tile of 512 is cut to 256; h is
        // used again for the window ceiling below.
        c.compaction_tile = std::min(c.compaction_tile, std::max<std::uint32_t>(h, 128));
      }
      c.compaction_tile = std::max<std::uint32_t>(std::min(c.tile < 258 ? 128u : c.tile / 2, c.compaction_tile), 128);
    }
    if (ctx.low_latency) {
      c.compaction_tile = std::min(c.compaction_tile, base.compaction_tile);
      const std::uint32_t fl = floor_of(ctx);
      std::uint32_t ceiling = ceiling_of(ctx);
      if (ctx.kind == RankKind::BottomK && c.tile > 1) ceiling = std::min(ceiling, std::max(h, fl));
      // Raised to the floor so that the window's bounds stay in order.
      ceiling = std::max(ceiling, fl);
      const LatencyWindow window = latency_window(ctx, fl, ceiling);
      c.compaction_tile = settle_in_window(c.compaction_tile, window);
      c.latency_window = window;
    }
  } else {
    // Other kinds do no compaction, and 0 keeps the field out of the script.
    c.compaction_tile = 0;
  }
  if (c.fft_tile == 0) c.fft_tile = size_default_tile(ctx.cols);
  c.fft_tile = align_into(c.fft_tile, caps.lane_width, cap);
  c.fft_radix = std::clamp<std::uint32_t>(c.fft_radix, 2, 4);
  c.fft_segments = c.fft_segments == 0 ? 1 : std::min<std::uint32_t>(c.fft_segments, 4);
  // A candidate gets two stages only if the context allows them. A false value counts as unset and
  // takes the baseline's choice, so a proposal cannot switch them off.
  if (!ctx.two_stage) c.use_two_stage = false;
  else if (!c.use_two_stage) c.use_two_stage = base.use_two_stage;
  if (ctx.low_latency) c.use_two_stage = false;
  if (caps.shared_mem_per_workgroup) {
    const std::uint32_t shared = *caps.shared_mem_per_workgroup;
    if (shared < 32768) c.use_two_stage = false;
    const auto d = static_cast<MergeDetail>(c.merge_detail);
    const bool shared_family = c.merge_strategy == MergeStrategy::Shared || d == MergeDetail::Heap ||
                               d == MergeDetail::Kway || d == MergeDetail::WarpHeap || d == MergeDetail::WarpBitonic;
    // With little shared memory, a merge that relies on it is replaced by the backend rule's
    // strategy and detail together, so the two still match.
    if (shared <= 49151 && shared_family) std::tie(c.merge_strategy, c.merge_detail) = merge_rule(ctx);
  }
  return c;
}

// Adds up how near a candidate is to the baseline and to the device's rules. Outside low latency,
// a TopK baseline with a nonzero tile scores 1.0 plus 0.2 times its own workgroup score. Those
// closeness terms are then at their maximum, so a candidate can beat it only through a better
// workgroup score.
float score_candidate(const RankPlan& c, const RankPlan& base, const RankContext& ctx) {
  float s = c.use_two_stage == ctx.two_stage ? 0.25f : -0.1f;
  if (c.workgroup != 0) {
    s += 0.2f * closeness(base.workgroup, c.workgroup) + 0.2f * ctx.caps.workgroup_score(c.workgroup);
  }
  if (c.lanes != 0) s += 0.15f * closeness(base.lanes, c.lanes);
  if (c.tile != 0) s += 0.1f * closeness(base.tile, c.tile);
  if (ctx.compaction && c.compaction_tile != 0) s += 0.1f * closeness(base.compaction_tile, c.compaction_tile);
  if (c.fft_tile != 0) s += 0.05f * closeness(base.fft_tile, c.fft_tile);
  if (c.fft_radix == base.fft_radix) s += 0.025f;
  if (c.fft_segments == base.fft_segments) s += 0.025f;
  if (c.merge_strategy == merge_rule(ctx).first) s += 0.1f;
  if (c.merge_detail == detail_for(c.merge_strategy, ctx.k)) s += 0.1f;
  if (ctx.low_latency) {
    s += c.use_two_stage ? -0.05f : 0.05f;
    s += c.channel_stride == 0 ? 0.025f : -0.025f;
    if (c.tile != 0 && ctx.latency_tile_cap) s += 0.05f * closeness(*ctx.latency_tile_cap, c.tile);
    if (c.merge_strategy == MergeStrategy::Warp) s += 0.025f;
    if (ctx.compaction) {
      const std::uint32_t fl = floor_of(ctx), ce = ceiling_of(ctx);
      // A low-latency candidate brings the window normalise_candidate stored; one is computed only
      // for a plan without it.
      const LatencyWindow w = c.latency_window ? *c.latency_window : latency_window(ctx, fl, ce);
      const std::uint32_t k = c.compaction_tile;
      if (k != 0 && w.target != 0) s += 0.05f * closeness(w.target, k);
      // The next three terms add 0.045 for a tile on the grid, inside the window and within the
      // slack, and take away 0.065 if it fails all three tests.
      s += snap_to_lane_grid(k, w.step, w.floor, w.ceiling) == k ? 0.02f : -0.02f;
      s += k < w.lower ? -0.03f : k <= w.upper ? 0.015f : -0.03f;
      s += abs_diff(k, w.target) > w.slack ? -0.015f : 0.01f;
      const std::uint32_t hi = std::max(ce, fl);
      // This second target looks at rows and k only, without the columns, and so carries less
      // weight.
      const std::uint32_t t = snap_to_lane_grid(
          std::clamp(std::max(size_target(ctx.rows, ctx.step), size_target(ctx.k, ctx.step)), fl, hi), ctx.step, fl,
          hi);
      if (k != 0 && t != 0) s += 0.02f * closeness(t, k);
    }
  }
  return s;
}

RankPlan unison_rank_choice(std::uint32_t rows, std::uint32_t cols, std::uint32_t k, const DeviceCaps& caps,
                            RankKind kind) {
  const RankContext ctx = RankContext::make(rows, cols, k, caps, kind);
  const RankPlan baseline = baseline_plan(ctx);
  RankChoiceReport report;
  // The report points at locals of this function, so it is valid only during the emit call below.
  report.context = &ctx;
  report.baseline = &baseline;
  report.baseline_score = score_candidate(baseline, baseline, ctx);
  report.best_score = report.baseline_score;
  RankPlan best = baseline;
  // Leaves the slot and the count untouched when a source has no proposal. The comparison is
  // strict, so a tie keeps the baseline or the earlier source.
  auto consider = [&](const std::optional<RankOverrides>& proposal, std::string_view source, RankSourceScore& slot) {
    if (!proposal) return;
    ++report.candidate_count;
    const RankPlan candidate = normalise_candidate(candidate_from_overrides(*proposal, caps), baseline, ctx);
    const float score = score_candidate(candidate, baseline, ctx);
    slot = {true, score};
    if (score > report.best_score) {
      report.best_score = score;
      report.source = source;
      best = candidate;
    }
  };
  consider(kdsl_env_bridge(rows, cols, k, caps.subgroup, rank_kind_label(kind)).proposal, "kdsl_env",
           report.kdsl_env);
  consider(kdsl_kv_bridge(rows, cols, k, caps.subgroup), "kdsl_kv", report.kdsl_kv);
  // The generated table is consulted for these two backends only; the two bridges above run for
  // each backend and report their events even without a proposal.
  if (caps.backend == BackendKind::Wgpu || caps.backend == BackendKind::Mps) {
    consider(wasm_tuner_choice(rows, cols, k, caps.subgroup), "wgpu_generated", report.wgpu_generated);
  }
  report.chosen = &best;
  tensor::emit_op_event("unison_rank_choice", {rows, cols, k}, {best.workgroup, best.lanes});
  emit_unison_rank_choice_metadata("unison_rank_choice", report);
  return best;
}

// The planning steps leave sizes and kind unset, so they are stored here; call this rather than
// unison_rank_choice when the plan must describe its own problem.
RankPlan plan_rank(RankKind kind, std::uint32_t rows, std::uint32_t cols, std::uint32_t k, const DeviceCaps& caps) {
  RankPlan p = unison_rank_choice(rows, cols, k, caps, kind);
  p.rows = rows;
  p.cols = cols;
  p.k = k;
  p.kind = kind;
  return p;
}

// Writes the plan as text in a fixed order. Optional numeric fields that are 0 are left out, while
// workgroup, lanes, merge and two_stage are written in any case.
std::string RankPlan::to_unison_script() const {
  std::string s;
  auto line = [&](std::string_view name, std::uint32_t v) {
    s += "  ";
    s += name;
    s += ' ';
    s += std::to_string(v);
    s += '\n';
  };
  s += "unison ";
  s += rank_kind_label(kind);
  s += " {\n";
  line("workgroup", workgroup);
  line("lanes", lanes);
  if (channel_stride != 0) line("channel_stride", channel_stride);
  s += "  merge ";
  s += merge_strategy_label(merge_strategy);
  s += ' ';
  s += merge_detail_label(merge_detail);
  s += '\n';
  if (tile != 0) line("tile", tile);
  if (compaction_tile != 0) {
    line("compaction_tile", compaction_tile);
    // Written only beneath a compaction tile, as lower:step:upper, for example 128:32:256 (target
    // 192).
    if (latency_window) {
      const LatencyWindow& w = *latency_window;
      s += "  #= latency window " + std::to_string(w.lower) + ":" + std::to_string(w.step) + ":" +
           std::to_string(w.upper) + " (target " + std::to_string(w.target) + ") =#\n";
    }
  }
  s += use_two_stage ? "  two_stage true\n" : "  two_stage false\n";
  if (fft_tile != 0) line("fft_tile", fft_tile);
  if (fft_radix != 0) line("fft_radix", fft_radix);
  if (fft_segments != 0) line("fft_segments", fft_segments);
  s += "}\n";
  return s;
}

}  // namespace qn::runtime
