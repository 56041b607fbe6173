// Run-time dispatch of the transposed-left product's register tiles.
#include "tensor/kernels/lhs_transpose_kernel.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each enabled target, so the path must
// stay this file's own. The toggled guard in the -inl.h lets its kernels compile anew on each
// pass.
#define HWY_TARGET_INCLUDE "tensor/kernels/lhs_transpose_kernel.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/lhs_transpose_kernel-inl.h"

#if HWY_ONCE
namespace qn::tensor {
// Each export builds a table of the per-target copies for HWY_DYNAMIC_DISPATCH to pick from;
// HWY_ONCE keeps the tables and the public functions to a single definition.
HWY_EXPORT(LhsTTileRows);
HWY_EXPORT(LhsTTileCols);
HWY_EXPORT(LhsTBlock);
HWY_EXPORT(LhsTPackLhs);
HWY_EXPORT(LhsTPackRhs);

std::size_t lhs_t_tile_rows() { return HWY_DYNAMIC_DISPATCH(LhsTTileRows)(); }
// The width depends on the CPU: with 16-lane vectors it is 2 x 16 = 32 columns, or 3 x 8 = 24 at
// half width, so rhs strides must be derived from this call.
std::size_t lhs_t_tile_cols() { return HWY_DYNAMIC_DISPATCH(LhsTTileCols)(); }

std::uint32_t lhs_t_block_bits(float* out, std::size_t ldo, std::size_t rows, std::size_t cols, const float* a,
                               std::size_t a_tile_stride, std::size_t a_step, const float* b,
                               std::size_t b_tile_stride, std::size_t b_step, std::size_t kk, float factor,
                               bool resume, bool finish, bool plus_zero) {
  return HWY_DYNAMIC_DISPATCH(LhsTBlock)(out, ldo, rows, cols, a, a_tile_stride, a_step, b, b_tile_stride, b_step, kk,
                                         factor, resume, finish, plus_zero);
}

bool lhs_t_block(float* out, std::size_t ldo, std::size_t rows, std::size_t cols, const float* a,
                 std::size_t a_tile_stride, std::size_t a_step, const float* b, std::size_t b_tile_stride,
                 std::size_t b_step, std::size_t kk, float factor, bool resume, bool finish) {
  // Infinity's bits are 0x7f800000 and NaN magnitudes lie above, so one integer comparison finds
  // both. Without `finish` the bits are 0 and the result is false.
  return lhs_t_block_bits(out, ldo, rows, cols, a, a_tile_stride, a_step, b, b_tile_stride, b_step, kk, factor,
                          resume, finish, false) >= 0x7f800000u;
}

void lhs_t_pack_lhs(float* dst, const float* src, std::size_t stride, std::size_t width, std::size_t kk,
                    std::size_t tile_rows) {
  // With 8-row tiles, width 10 gives two tiles, the second holding 2 values and 6 zeros per t, so
  // dst needs 2 x 8 x tile_rows floats.
  HWY_DYNAMIC_DISPATCH(LhsTPackLhs)(dst, src, stride, width, kk, tile_rows);
}

void lhs_t_pack_rhs(float* dst, const float* src, std::size_t stride, std::size_t width, std::size_t kk,
                    std::size_t tile_rows) {
  HWY_DYNAMIC_DISPATCH(LhsTPackRhs)(dst, src, stride, width, kk, tile_rows);
}
}  // namespace qn::tensor
#endif
