/*
 * Turns the hint program from the environment into a rank proposal and reports each call as an op
 * event followed by its metadata event. In kdsl_env_bridge one hard hint is enough for a full
 * proposal, with size-based defaults for the rest, while soft hints are passed on without shaping
 * it. kdsl_kv_bridge only reports and yields no proposal.
 */
#include "runtime/kdsl_bridge.h"

#include <algorithm>
#include <bit>

#include "kdsl/eval.h"
#include "runtime/heuristic_events.h"
#include "runtime/tuner_table.h"
#include "tensor/observe.h"
#include "util/env.h"
#include "util/text_trim.h"

namespace qn::runtime {

namespace {


// A value outside the listed targets falls through to the last return and is labelled like Wg.
std::string_view soft_name(kdsl::HintTarget t) {
  switch (t) {
    case kdsl::HintTarget::U2: return "use_2ce";
    case kdsl::HintTarget::Wg: return "wg";
    case kdsl::HintTarget::Kl: return "kl";
    case kdsl::HintTarget::Ch: return "ch";
    case kdsl::HintTarget::Algo: return "algo_topk";
    case kdsl::HintTarget::Midk: return "mode_midk";
    case kdsl::HintTarget::Bottomk: return "mode_bottomk";
    case kdsl::HintTarget::Ctile: return "ctile";
    case kdsl::HintTarget::TileCols: return "tile_cols";
    case kdsl::HintTarget::Radix: return "radix";
    case kdsl::HintTarget::Segments: return "segments";
  }
  return "wg";
}

// Tests whether a hint is present, not its value: a hint set to 0 or false still counts.
bool any_hard(const kdsl::HintSet& h) {
  return h.use_2ce || h.workgroup || h.lanes || h.channel_stride || h.algo || h.midk_mode || h.bottomk_mode ||
         h.compaction_tile || h.tile_cols || h.radix || h.segments;
}

}  // namespace

// bit_width(v - 1) gives the exponent: 5 gives bit_width(4) = 3 and 8 gives bit_width(7) = 3. The
// guard keeps v = 0 from wrapping to the largest value.
std::uint32_t ceil_log2(std::uint32_t v) { return v <= 1 ? 0 : static_cast<std::uint32_t>(std::bit_width(v - 1)); }

KdslEnvOutcome kdsl_env_bridge(std::uint32_t rows, std::uint32_t cols, std::uint32_t k, bool subgroup,
                               std::string_view kind_label) {
  // Held as an owned string because source below is a view into it.
  const std::string program = util::env_get("VELLIX_HEUR_K").value_or(std::string());
  const std::uint32_t kc = load_sweet_bands(kind_label, k);
  KdslEnvOutcome out;
  // The program is evaluated without its surrounding Unicode white space,
  // the same text whose emptiness decides the "empty" outcome.
  const std::string_view source = util::trim_unicode_whitespace(program);
  if (!source.empty()) {
    kdsl::VellixKContext ctx;
    ctx.rows = rows;
    ctx.cols = cols;
    ctx.k = k;
    ctx.subgroup = subgroup;
    ctx.subgroup_capacity = subgroup ? 8 : 1;
    ctx.kernel_capacity = kc;
    const std::uint32_t c1 = std::max<std::uint32_t>(cols, 1);
    // Division rounding up without an addition that could overflow: 1000 columns give 3 + 1 = 4,
    // and 0 columns count as 1 and give 1.
    ctx.tile_cols = c1 / 256 + (c1 % 256 != 0 ? 1 : 0);
    ctx.radix = fft_radix_for_k(k);
    ctx.segments = fft_segments_for_cols(cols);
    auto hints = kdsl::vellixk_eval(source, ctx);
    if (!hints) {
      // The proposal stays absent and the raw hints stay 0, so the planner goes on as if there
      // were no program.
      out.outcome = "eval_error";
    } else {
      out.outcome = "evaluated";
      const kdsl::HintSet& h = *hints;
      for (const auto& s : h.soft) {
        float value = static_cast<float>(s.value);
        // A soft U2 hint becomes a signed vote: nonzero gives 1, zero gives -1.
        if (s.target == kdsl::HintTarget::U2) value = s.value != 0 ? 1.0f : -1.0f;
        out.soft.push_back({std::string(soft_name(s.target)), value, s.weight});
      }
      out.raw = {h.compaction_tile.value_or(0), h.tile_cols.value_or(0), h.radix.value_or(0),
                 h.segments.value_or(0),        h.algo.value_or(0),      h.midk_mode.value_or(0),
                 h.bottomk_mode.value_or(0)};
      // Without a hard hint there is no proposal, even if soft hints exist.
      if (any_hard(h)) {
        RankOverrides o;
        o.workgroup = h.workgroup.value_or(subgroup ? 256 : 128);
        o.lanes = h.lanes.value_or(k < 16 ? 8 : k < 64 ? 16 : 32);
        o.channel_stride = h.channel_stride.value_or(cols <= 16384 ? 0 : 8192);
        // A 0 here is later filled from the baseline by normalise_candidate.
        o.compaction_tile = h.compaction_tile.value_or(0);
        o.tile_cols = h.tile_cols.value_or(detail::round_up(c1, 1024));
        o.radix = h.radix.value_or(ctx.radix);
        o.segments = h.segments.value_or(ctx.segments);
        o.algo = h.algo.value_or(0);
        o.midk_mode = h.midk_mode.value_or(0);
        o.bottomk_mode = h.bottomk_mode.value_or(0);
        o.use_2ce = h.use_2ce.value_or(false);
        out.proposal = o;
      }
    }
  }
  tensor::emit_op_event("kdsl_env_bridge", {rows, cols, k},
                        {out.proposal ? 1u : 0u, out.soft.size()});
  // The event carries the untrimmed program text.
  emit_kdsl_env_bridge_metadata("kdsl_env_bridge", rows, cols, k, subgroup, kind_label, kc, program, out);
  return out;
}

std::optional<RankOverrides> kdsl_kv_bridge(std::uint32_t rows, std::uint32_t cols, std::uint32_t k, bool subgroup) {
  const bool redis_url_present = util::env_present("REDIS_URL");
  const std::uint32_t lg2c = ceil_log2(cols), lg2k = ceil_log2(k);
  tensor::emit_op_event("kdsl_kv_bridge", {rows, cols, k}, {0, lg2c, lg2k});
  emit_kdsl_kv_bridge_metadata("kdsl_kv_bridge", std::nullopt, rows, cols, k, subgroup, redis_url_present,
                               "feature_disabled", lg2c, lg2k);
  return std::nullopt;
}

}  // namespace qn::runtime
