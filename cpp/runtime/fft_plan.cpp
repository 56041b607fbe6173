/*
 * Turns the FFT fields of a rank plan into a bounded value and renders it as soft rules or as WGSL
 * text. The bounds are applied once, in from_rank_plan; the emitters print the fields as they
 * stand, so a plan filled in by hand skips them.
 */
#include "runtime/fft_plan.h"

#include <algorithm>

namespace qn::runtime {

// A radix of 0 becomes 2 and 8 becomes 4, while 3 passes unchanged; a tile or segment count of 0
// becomes 1.
VellixKFftPlan VellixKFftPlan::from_rank_plan(std::uint32_t fft_radix, std::uint32_t fft_tile,
                                              std::uint32_t fft_segments, bool subgroup) {
  return VellixKFftPlan{std::clamp<std::uint32_t>(fft_radix, 2, 4), std::max<std::uint32_t>(fft_tile, 1),
                        std::max<std::uint32_t>(fft_segments, 1), subgroup};
}

// The tile doubles as the column threshold of its own rule: 512 gives the condition c >= 512. The
// last rule ends without a newline.
std::string VellixKFftPlan::emit_vellixk_hint() const {
  const std::string tile = std::to_string(tile_cols);
  return "soft (tile_cols, " + tile + ", 0.85, c >= " + tile + ");\n" + "soft (radix, " + std::to_string(radix) +
         ", 0.90, true);\n" + "soft (segments, " + std::to_string(segments) + ", 0.75, true);";
}

// The generated loop multiplies stride by the radix until it exceeds the tile, so it ends only for
// a radix of at least 2. Radix 2 with tile 16 runs strides 2, 4, 8 and 16.
std::string VellixKFftPlan::emit_wgsl() const {
  const std::string r = std::to_string(radix);
  const std::string t = std::to_string(tile_cols);
  const std::string s = std::to_string(segments);
  const std::string w = std::to_string(workgroup_size());
  const std::string lines[] = {
      "// Auto-generated WGSL kernel (radix " + r + ", tile " + t + ", segments " + s + ")",
      "struct Complex { re: f32, im: f32 };",
      "@group(0) @binding(0) var<storage, read_write> data: array<Complex>;",
      "fn twiddle(k: u32, stride: u32) -> Complex {",
      "let angle = 6.2831855 * f32(k) / f32(stride);",
      "return Complex( cos(angle), -sin(angle) );",
      "}",
      "fn mul(a: Complex, b: Complex) -> Complex {",
      "return Complex(a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re);",
      "}",
      "fn add(a: Complex, b: Complex) -> Complex {",
      "return Complex(a.re + b.re, a.im + b.im);",
      "}",
      "fn sub(a: Complex, b: Complex) -> Complex {",
      "return Complex(a.re - b.re, a.im - b.im);",
      "}",
      "@compute @workgroup_size(" + w + ")",
      "fn main(@builtin(global_invocation_id) gid: vec3<u32>) {",
      "if (gid.x >= " + t + "u || gid.y >= " + s + "u) {",
      "return;",
      "}",
      "let base = gid.y * " + t + "u + gid.x;",
      "var stride = " + r + "u;",
      "loop {",
      "if (stride > " + t + "u) { break; }",
      "let tw = twiddle(gid.x % stride, stride);",
      "let a = data[base];",
      "let b = data[base + stride / " + r + "u];",
      "let top = add(a, mul(b, tw));",
      "let bottom = sub(a, mul(b, tw));",
      "data[base] = top;",
      "data[base + stride / " + r + "u] = bottom;",
      "stride = stride * " + r + "u;",
      "}",
      "}",
  };
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out.push_back('\n');
  }
  return out;
}

}  // namespace qn::runtime
