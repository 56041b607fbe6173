// The FFT tiling of a rank plan in a form that can be handed on: three VellixK
// soft rules, or the text of a WGSL radix-butterfly kernel.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>

namespace qn::runtime {

struct VellixKFftPlan {
  std::uint32_t radix = 2;
  std::uint32_t tile_cols = 1;
  std::uint32_t segments = 1;
  bool subgroup = false;

  // radix clamped to [2, 4], tile and segments raised to 1, from the FFT
  // fields of a rank plan.
  static VellixKFftPlan from_rank_plan(std::uint32_t fft_radix, std::uint32_t fft_tile, std::uint32_t fft_segments,
                                       bool subgroup);

  // 32 with subgroups, 64 without.
  std::uint32_t workgroup_size() const { return subgroup ? 32 : 64; }
  std::string emit_vellixk_hint() const;
  std::string emit_wgsl() const;
};

}  // namespace qn::runtime
