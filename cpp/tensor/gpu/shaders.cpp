// WGSL sources of the fixed kernels.
//
// Every kernel reads its workgroup index as x + y × (grid x), so a host that
// needs more workgroups than one dispatch dimension allows spreads them over
// a two-dimensional grid; spare workgroups of the last grid row return early.
#include "tensor/gpu/shaders.h"

#include <array>

#include <fmt/format.h>

#include "tensor/kernels/tanh_f32.h"

namespace qn::tensor::wgpu_dense::shaders {
namespace {

// Holds the WGSL text of the fixed compute kernels and hands it out as string views. The general
// kernels are generated: a shared prelude is followed by one entry point for each row of kEntries,
// wrapped according to its kind. The softmax and vellix shaders are joined from constant pieces
// because they share the column layout function, while the others are constants returned as they
// stand. The fused GELU, reduction and attention texts still contain brace placeholders and must
// go through fill_placeholders before they can be compiled. Uniform structs and the packing of
// several arrays into one binding are contracts with the host that fills the buffers.
constexpr std::string_view kUtilPrelude = R"wgsl(
struct Params {
  rows: u32,
  cols: u32,
  values: u32,
  flags: u32,
  scalar: f32,
  saturation: f32,
  porosity: f32,
  pad2: f32,
};

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read> aux: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<uniform> params: Params;

var<workgroup> scratch: array<f32, 256>;

const WG: u32 = 256u;
const EPS: f32 = 0.00000011920929;
const F32_LOWEST: f32 = -3.402823e38;

fn group_index(wid: vec3<u32>, nwg: vec3<u32>) -> u32 {
  return wid.x + wid.y * nwg.x;
}

fn value_index(wid: vec3<u32>, nwg: vec3<u32>, lid: vec3<u32>) -> u32 {
  return group_index(wid, nwg) * WG + lid.x;
}

fn is_nan(x: f32) -> bool {
  let b = bitcast<u32>(x);
  return (b & 0x7f800000u) == 0x7f800000u && (b & 0x007fffffu) != 0u;
}

fn is_finite(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7f800000u) != 0x7f800000u;
}

// tanh that stays finite for large arguments (tanh(±20) is ±1 in f32) and
// keeps its relative accuracy for small ones: a driver's tanh may carry an
// absolute error of about 3e-8 near 0 (llvmpipe gives 2^-25 for tanh(1e-20)),
// so |x| < 0.625 takes the odd polynomial x + x^3 P(x^2) of the CPU's tanh
// (TANH_P0 .. TANH_P4, its coefficients, are put in front of this text).
fn safe_tanh(x: f32) -> f32 {
  if (is_nan(x)) { return x; }
  let a = abs(x);
  if (a < 0.625) {
    let z = a * a;
    let p = ((((TANH_P0 * z + TANH_P1) * z + TANH_P2) * z + TANH_P3) * z + TANH_P4) * z * a + a;
    return bitcast<f32>(bitcast<u32>(p) | (bitcast<u32>(x) & 0x80000000u));
  }
  return tanh(clamp(x, -20.0, 20.0));
}

fn finite_sign(x: f32) -> f32 {
  if (x < 0.0) { return -1.0; }
  return 1.0;
}

fn porous_mix(x: f32, saturation: f32, porosity: f32) -> f32 {
  if (is_nan(x) || saturation <= 0.0) { return 0.0; }
  let limit = abs(saturation);
  let m = abs(x);
  if (m <= limit) { return x; }
  if (porosity <= EPS) { return finite_sign(x) * limit; }
  let bleed = (m - limit) / (m + limit);
  let absorb = min(porosity * 0.25, 1.0);
  return finite_sign(x) * limit * max(1.0 - absorb * min(bleed, 1.0), 0.0);
}

fn porous_mix_backward_factor(x: f32, saturation: f32, porosity: f32) -> f32 {
  if (is_nan(x) || saturation <= 0.0) { return 0.0; }
  let limit = abs(saturation);
  let m = abs(x);
  if (m <= limit) { return 1.0; }
  if (porosity <= EPS) { return 0.0; }
  let absorb = min(porosity * 0.25, 1.0);
  let denom = m + limit;
  if (denom <= EPS) { return 0.0; }
  return -2.0 * limit * limit * absorb / (denom * denom);
}

fn probability_clamp(p: f32, e: f32) -> f32 {
  return min(max(p, e), 1.0);
}

fn binary_probability_clamp(p: f32, e: f32) -> f32 {
  return min(max(p, e), 1.0 - e);
}

fn stable_softplus(x: f32) -> f32 {
  if (x > 0.0) { return x + log(1.0 + exp(-x)); }
  return log(1.0 + exp(x));
}

fn stable_sigmoid(x: f32) -> f32 {
  if (x >= 0.0) { return 1.0 / (1.0 + exp(-x)); }
  let e = exp(x);
  return e / (1.0 + e);
}

// Tree sum of scratch[0..256) after every lane stored its partial; every lane
// returns the total. Callers reusing scratch afterwards must barrier first.
fn reduce_sum(lane: u32) -> f32 {
  workgroupBarrier();
  for (var stride = 128u; stride > 0u; stride = stride >> 1u) {
    if (lane < stride) {
      scratch[lane] = scratch[lane] + scratch[lane + stride];
    }
    workgroupBarrier();
  }
  let total = scratch[0];
  workgroupBarrier();
  return total;
}

fn reduce_max(lane: u32) -> f32 {
  workgroupBarrier();
  for (var stride = 128u; stride > 0u; stride = stride >> 1u) {
    if (lane < stride) {
      scratch[lane] = max(scratch[lane], scratch[lane + stride]);
    }
    workgroupBarrier();
  }
  let best = scratch[0];
  workgroupBarrier();
  return best;
}

// ---- pooling geometry (aux[0..11], f32 values read as u32) ----
struct Pool {
  ch: u32, ih: u32, iw: u32, oh: u32, ow: u32,
  kh: u32, kw: u32, sh: u32, sw: u32, ph: u32, pw: u32,
};

fn pool_geometry() -> Pool {
  return Pool(u32(aux[0]), u32(aux[1]), u32(aux[2]), u32(aux[3]), u32(aux[4]),
              u32(aux[5]), u32(aux[6]), u32(aux[7]), u32(aux[8]), u32(aux[9]), u32(aux[10]));
}

// Index within the sample of the first strictly greatest value of window
// (oy, ox) of channel c in sample n.
fn pool_best_index(g: Pool, n: u32, c: u32, oy: u32, ox: u32) -> u32 {
  let plane = g.ih * g.iw;
  let sample = g.ch * plane;
  var best = F32_LOWEST;
  var best_idx = c * plane;
  for (var ky = 0u; ky < g.kh; ky = ky + 1u) {
    for (var kx = 0u; kx < g.kw; kx = kx + 1u) {
      let py = oy * g.sh + ky;
      let px = ox * g.sw + kx;
      if (py >= g.ph && py - g.ph < g.ih && px >= g.pw && px - g.pw < g.iw) {
        let idx = c * plane + (py - g.ph) * g.iw + (px - g.pw);
        let v = input[n * sample + idx];
        if (v > best) {
          best = v;
          best_idx = idx;
        }
      }
    }
  }
  return best_idx;
}

fn pool_window_contains(g: Pool, oy: u32, ox: u32, y: u32, x: u32) -> bool {
  let py = y + g.ph;
  let px = x + g.pw;
  return oy * g.sh <= py && py < oy * g.sh + g.kh && ox * g.sw <= px && px < ox * g.sw + g.kw;
}

// ---- coherence scan (rows = batch, cols = dim, flags = steps << 16 | memory) ----
fn scan_steps() -> u32 { return params.flags >> 16u; }
fn scan_memory() -> u32 { return params.flags & 65535u; }
fn scan_start() -> u32 {
  let s = scan_steps();
  let m = scan_memory();
  if (m >= s) { return 0u; }
  return s - m;
}
fn scan_order() -> f32 { return 1.0 + min(sqrt(-params.scalar), 4.0); }
fn scan_alpha() -> f32 { return sqrt(-params.scalar) / params.saturation; }

fn scan_mean(b: u32, t: u32) -> f32 {
  let dim = params.cols;
  let steps = scan_steps();
  let q = steps - 1u;
  var acc = 0.0;
  for (var c = 0u; c < dim; c = c + 1u) {
    let d = input[(b * steps + q) * dim + c] - input[(b * steps + t) * dim + c];
    acc = acc + d * d;
  }
  return acc / f32(max(dim, 1u));
}

fn scan_scaled_score(b: u32, t: u32) -> f32 {
  let dist = max(sqrt(scan_mean(b, t)) * scan_alpha(), 0.000001);
  var score = 1.0 / (pow(dist, scan_order()) + 0.000000000001);
  if (!is_finite(score)) { score = 0.0; }
  if (t == scan_steps() - 1u) { score = score * params.porosity; }
  return score;
}

fn scan_total(b: u32) -> f32 {
  var total = 0.0;
  for (var t = scan_start(); t < scan_steps(); t = t + 1u) {
    total = total + scan_scaled_score(b, t);
  }
  return total;
}

fn scan_weight(b: u32, t: u32, total: f32) -> f32 {
  let steps = scan_steps();
  if (t < scan_start() || t >= steps) { return 0.0; }
  if (is_finite(total) && total > 0.0) { return scan_scaled_score(b, t) / total; }
  let memory = scan_memory();
  if (params.porosity > 0.0) { return 1.0 / f32(max(memory, 1u)); }
  if (t == steps - 1u && memory > 1u) { return 0.0; }
  var rest = 1u;
  if (memory > 1u) { rest = memory - 1u; }
  return 1.0 / f32(rest);
}
)wgsl";

// One generated entry point. The name becomes the WGSL function name, so it must be a valid
// identifier, unique in the module and different from the prelude's functions.
struct Entry {
  std::string_view name;
  // A third kind, "single", runs its body for each j and adds to acc, giving one total in
  // output[0]. Any text other than "value" and "single" falls into the raw branch of
  // build_tensor_util, so a misspelt kind drops the index setup without an error on the C++ side.
  std::string_view kind;  // "value": body runs for i < values; "group": raw body
  // The names in scope depend on the kind. "value" bodies have i and the short lets, "single"
  // bodies have j, lane and acc but must spell out params.scalar, and "group" bodies see just the
  // three builtins and the prelude.
  std::string_view body;
};

// Bodies of the per-value kernels see `i` (the value index), `lid`, and
// shorthand lets v, C, R, s, sat, por, p2.
constexpr std::string_view kValueLets = R"wgsl(
  let v = params.values;
  let C = params.cols;
  let R = params.rows;
  let s = params.scalar;
  let sat = params.saturation;
  let por = params.porosity;
  let p2 = params.pad2;
)wgsl";

// Kernels needing more arrays than the two inputs pack them one after another. The Klein-Gordon
// backward kernel reads v gradients, then C masses, then C spins from aux, and writes v input
// gradients followed by two blocks of C parameter gradients. The Schrodinger forward kernel writes
// three blocks of v (result, amplitude, decoherence), and its backward kernel takes the amplitudes
// as input and the decoherence after the gradients in aux. Parameter gradients are summed over the
// rows by the invocations with i < C alone. Buffers must be sized for these blocks, not for
// params.values.
constexpr Entry kEntries[] = {
    {"scale", "value", "output[i] = input[i] * s;"},
    {"add", "value", "output[i] = input[i] + aux[i];"},
    {"hadamard", "value", "output[i] = input[i] * aux[i];"},
    {"mul_row", "value", "output[i] = input[i] * aux[i % C];"},
    {"row_affine", "value", "let c = i % C;\n  output[i] = input[i] * aux[c] + aux[C + c];"},
    {"dynamic_klein_gordon_forward", "value", R"wgsl(
  let c = i % C;
  let w = input[i];
  let mass = aux[c];
  let spin = aux[C + c];
  let kg = 1.0 - s * sat - s * s * mass;
  output[i] = w * kg + s * spin * safe_tanh(w);)wgsl"},
    {"dynamic_klein_gordon_backward", "value", R"wgsl(
  let c = i % C;
  let w = input[i];
  let g = aux[i];
  let mass = aux[v + c];
  let spin = aux[v + C + c];
  let kg = 1.0 - s * sat - s * s * mass;
  let a = safe_tanh(w);
  output[i] = g * (kg + s * spin * (1.0 - a * a));
  if (i < C) {
    var dmass = 0.0;
    var dspin = 0.0;
    for (var r = 0u; r < R; r = r + 1u) {
      let j = r * C + i;
      dmass = dmass + aux[j] * (-s * s * input[j]);
      dspin = dspin + aux[j] * s * safe_tanh(input[j]);
    }
    output[v + i] = dmass;
    output[v + C + i] = dspin;
  })wgsl"},
    {"dynamic_hamilton_jacobi_forward", "value", R"wgsl(
  let r = i / C;
  let c = i % C;
  var prev = input[i];
  if (r > 0u) { prev = input[i - C]; }
  var next = input[i];
  if (r + 1u < R) { next = input[i + C]; }
  let grad = (2.0 * input[i] - prev - next) + aux[c] * input[i];
  output[i] = input[i] - s * grad;)wgsl"},
    {"dynamic_hamilton_jacobi_backward", "value", R"wgsl(
  let r = i / C;
  let c = i % C;
  let pot = aux[v + c];
  var factor = 1.0 - s * (2.0 + pot);
  if (R == 1u) {
    factor = 1.0 - s * pot;
  } else if (r == 0u || r + 1u == R) {
    factor = 1.0 - s * (1.0 + pot);
  }
  var out = aux[i] * factor;
  if (r > 0u) { out = out + s * aux[i - C]; }
  if (r + 1u < R) { out = out + s * aux[i + C]; }
  output[i] = out;
  if (i < C) {
    var acc = 0.0;
    for (var row = 0u; row < R; row = row + 1u) {
      let j = row * C + i;
      acc = acc - s * input[j] * aux[j];
    }
    output[v + i] = acc;
  })wgsl"},
    {"dynamic_schrodinger_forward", "value", R"wgsl(
  let amp = safe_tanh(input[i]);
  let deco = 1.0 / (1.0 + s * abs(amp));
  output[i] = amp * aux[i % C] * deco;
  output[v + i] = amp;
  output[2u * v + i] = deco;)wgsl"},
    {"dynamic_schrodinger_backward", "value", R"wgsl(
  let amp = input[i];
  let g = aux[i];
  let deco = aux[v + i];
  let coherence = aux[2u * v + (i % C)];
  let denom = 1.0 + s * abs(amp);
  let base = deco + amp * (-s * finite_sign(amp) / (denom * denom));
  output[i] = g * coherence * base * (1.0 - amp * amp);
  if (i < C) {
    var acc = 0.0;
    for (var row = 0u; row < R; row = row + 1u) {
      let j = row * C + i;
      acc = acc + aux[j] * input[j] * aux[v + j];
    }
    output[v + i] = acc;
  })wgsl"},
    {"sequence_last_step_gather", "value", R"wgsl(
  let T = params.flags;
  let b = i / C;
  let c = i % C;
  output[i] = input[b * T * C + (T - 1u) * C + c];)wgsl"},
    {"sequence_last_step_scatter", "value", R"wgsl(
  let T = params.flags;
  let c = i % C;
  let step_index = (i / C) % T;
  let b = i / (C * T);
  if (step_index + 1u == T) {
    output[i] = input[b * C + c];
  } else {
    output[i] = 0.0;
  })wgsl"},
    {"zspace_coherence_scan_forward", "value", R"wgsl(
  let batch = R;
  let dim = C;
  let steps = scan_steps();
  let q = steps - 1u;
  if (i < batch * dim) {
    let b = i / dim;
    let c = i % dim;
    let total = scan_total(b);
    var acc = 0.0;
    for (var t = 0u; t < steps; t = t + 1u) {
      acc = acc + scan_weight(b, t, total) * input[(b * steps + t) * dim + c];
    }
    if (p2 > 0.0) { acc = acc + p2 * input[(b * steps + q) * dim + c]; }
    output[i] = acc;
  } else {
    let w = i - batch * dim;
    let b = w / steps;
    let t = w % steps;
    output[i] = scan_weight(b, t, scan_total(b));
  })wgsl"},
    {"zspace_coherence_scan_backward", "value", R"wgsl(
  let dim = C;
  let steps = scan_steps();
  let q = steps - 1u;
  let b = i / (steps * dim);
  let t = (i / dim) % steps;
  let c = i % dim;
  let g = aux[b * dim + c];
  let wbase = R * dim + b * steps;
  var grad = aux[wbase + t] * g;
  if (t == q && p2 > 0.0) { grad = grad + p2 * g; }
  let total = scan_total(b);
  if (is_finite(total) && total > 0.0) {
    var wdot = 0.0;
    for (var tp = 0u; tp < steps; tp = tp + 1u) {
      let w = aux[wbase + tp];
      if (w != 0.0) {
        var dotp = 0.0;
        for (var cc = 0u; cc < dim; cc = cc + 1u) {
          dotp = dotp + aux[b * dim + cc] * input[(b * steps + tp) * dim + cc];
        }
        wdot = wdot + w * dotp;
      }
    }
    let order = scan_order();
    let alpha = scan_alpha();
    for (var tp = scan_start(); tp < steps; tp = tp + 1u) {
      if (scan_scaled_score(b, tp) == 0.0) { continue; }
      var dotp = 0.0;
      for (var cc = 0u; cc < dim; cc = cc + 1u) {
        dotp = dotp + aux[b * dim + cc] * input[(b * steps + tp) * dim + cc];
      }
      let dl = (dotp - wdot) / total;
      if (!is_finite(dl) || dl == 0.0) { continue; }
      let mean = scan_mean(b, tp);
      let dist = max(sqrt(mean) * alpha, 0.000001);
      let denom = pow(dist, order) + 0.000000000001;
      var scale = 1.0;
      if (tp == q) { scale = por; }
      var gf = scale * (-order * pow(dist, order - 1.0) / (denom * denom)) * alpha /
               (f32(max(dim, 1u)) * sqrt(mean));
      if (!is_finite(mean) || mean <= 0.0 || !is_finite(dist) || dist <= 0.000001 ||
          !is_finite(denom) || denom <= 0.0 || !is_finite(gf)) {
        gf = 0.0;
      }
      let contribution = dl * gf *
          (input[(b * steps + q) * dim + c] - input[(b * steps + tp) * dim + c]);
      if (is_finite(contribution)) {
        if (t == q) { grad = grad + contribution; }
        if (t == tp) { grad = grad - contribution; }
      }
    }
  }
  output[i] = grad;)wgsl"},
    {"add_scaled", "value", "output[i] = input[i] + aux[i] * s;"},
    {"sub", "value", "output[i] = input[i] - aux[i];"},
    {"transpose", "value", "let r = i / C;\n  let c = i % C;\n  output[c * R + r] = input[i];"},
    {"embedding_gather", "value", R"wgsl(
  let token = u32(input[i / C]);
  output[i] = aux[token * C + i % C];)wgsl"},
    {"embedding_scatter_add", "value", R"wgsl(
  let k = i / C;
  let d = i % C;
  var acc = 0.0;
  for (var t = 0u; t < R; t = t + 1u) {
    if (u32(input[t]) == k) { acc = acc + aux[t * C + d]; }
  }
  output[i] = acc;)wgsl"},
    {"hypergrad_accumulate_wave", "value", R"wgsl(
  let w = aux[i];
  let denom = 1.0 - s * w * w;
  let update = w / max(abs(denom), p2);
  output[i] = porous_mix(input[i] + update, sat, por);)wgsl"},
    {"relu", "value", "output[i] = max(input[i], 0.0);"},
    {"relu_backward", "value", R"wgsl(
  if (input[i] > 0.0) {
    output[i] = aux[i];
  } else {
    output[i] = 0.0;
  })wgsl"},
    {"lstm_forward_gate_step", "value", R"wgsl(
  let H = C / 4u;
  if (i >= H) { return; }
  let u = i;
  let ig = stable_sigmoid(input[u]);
  let fg = stable_sigmoid(input[H + u]);
  let gg = safe_tanh(input[2u * H + u]);
  let og = stable_sigmoid(input[3u * H + u]);
  let cell = fg * aux[u] + ig * gg;
  let hidden = og * safe_tanh(cell);
  output[u] = ig;
  output[H + u] = fg;
  output[2u * H + u] = gg;
  output[3u * H + u] = og;
  output[4u * H + u] = cell;
  output[5u * H + u] = hidden;)wgsl"},
    {"max_pool2d_forward", "value", R"wgsl(
  let g = pool_geometry();
  let per_out = g.ch * g.oh * g.ow;
  let n = i / per_out;
  let rem = i % per_out;
  let c = rem / (g.oh * g.ow);
  let oy = (rem % (g.oh * g.ow)) / g.ow;
  let ox = rem % g.ow;
  let best_idx = pool_best_index(g, n, c, oy, ox);
  var best = F32_LOWEST;
  // The best index is the channel's first index when no position counted.
  for (var ky = 0u; ky < g.kh; ky = ky + 1u) {
    for (var kx = 0u; kx < g.kw; kx = kx + 1u) {
      let py = oy * g.sh + ky;
      let px = ox * g.sw + kx;
      if (py >= g.ph && py - g.ph < g.ih && px >= g.pw && px - g.pw < g.iw) {
        best = max(best, input[n * g.ch * g.ih * g.iw + c * g.ih * g.iw + (py - g.ph) * g.iw + (px - g.pw)]);
      }
    }
  }
  output[i] = best;
  output[v + i] = f32(best_idx);)wgsl"},
    {"max_pool2d_backward", "value", R"wgsl(
  let g = pool_geometry();
  let plane = g.ih * g.iw;
  let per_in = g.ch * plane;
  let n = i / per_in;
  let idx = i % per_in;
  let c = idx / plane;
  let y = (idx % plane) / g.iw;
  let x = idx % g.iw;
  var acc = 0.0;
  for (var oy = 0u; oy < g.oh; oy = oy + 1u) {
    for (var ox = 0u; ox < g.ow; ox = ox + 1u) {
      if (pool_window_contains(g, oy, ox, y, x) && pool_best_index(g, n, c, oy, ox) == idx) {
        acc = acc + aux[11u + n * g.ch * g.oh * g.ow + c * g.oh * g.ow + oy * g.ow + ox];
      }
    }
  }
  output[i] = acc;)wgsl"},
    {"avg_pool2d_forward", "value", R"wgsl(
  let g = pool_geometry();
  let per_out = g.ch * g.oh * g.ow;
  let n = i / per_out;
  let rem = i % per_out;
  let c = rem / (g.oh * g.ow);
  let oy = (rem % (g.oh * g.ow)) / g.ow;
  let ox = rem % g.ow;
  var acc = 0.0;
  for (var ky = 0u; ky < g.kh; ky = ky + 1u) {
    for (var kx = 0u; kx < g.kw; kx = kx + 1u) {
      let py = oy * g.sh + ky;
      let px = ox * g.sw + kx;
      if (py >= g.ph && py - g.ph < g.ih && px >= g.pw && px - g.pw < g.iw) {
        acc = acc + input[n * g.ch * g.ih * g.iw + c * g.ih * g.iw + (py - g.ph) * g.iw + (px - g.pw)];
      }
    }
  }
  output[i] = acc / f32(g.kh * g.kw);)wgsl"},
    {"avg_pool2d_backward", "value", R"wgsl(
  let g = pool_geometry();
  let plane = g.ih * g.iw;
  let per_in = g.ch * plane;
  let n = i / per_in;
  let idx = i % per_in;
  let c = idx / plane;
  let y = (idx % plane) / g.iw;
  let x = idx % g.iw;
  var acc = 0.0;
  for (var oy = 0u; oy < g.oh; oy = oy + 1u) {
    for (var ox = 0u; ox < g.ow; ox = ox + 1u) {
      if (pool_window_contains(g, oy, ox, y, x)) {
        acc = acc + aux[11u + n * g.ch * g.oh * g.ow + c * g.oh * g.ow + oy * g.ow + ox] / f32(g.kh * g.kw);
      }
    }
  }
  output[i] = acc;)wgsl"},
    {"sum_squares", "single", "let x = input[j];\n    acc = acc + x * x;"},
    {"sum_abs", "single", "acc = acc + abs(input[j]);"},
    {"mse_loss_forward", "single", "let d = input[j] - aux[j];\n    acc = acc + d * d;"},
    {"mse_loss_backward", "value", "output[i] = (input[i] - aux[i]) * s;"},
    {"categorical_cross_entropy_forward", "single",
     "acc = acc - aux[j] * log(probability_clamp(input[j], params.scalar));"},
    {"categorical_cross_entropy_backward", "value",
     "output[i] = (-aux[i] / probability_clamp(input[i], s)) * sat;"},
    {"hyperbolic_cross_entropy_forward", "single", R"wgsl(let y = binary_probability_clamp(aux[j], params.saturation);
    let z = input[j] * params.scalar;
    acc = acc + y * stable_softplus(-z) + (1.0 - y) * stable_softplus(z);)wgsl"},
    {"hyperbolic_cross_entropy_backward", "value", R"wgsl(
  let y = binary_probability_clamp(aux[i], sat);
  let z = input[i] * s;
  output[i] = s * (stable_sigmoid(z) - y) * por;)wgsl"},
    {"zspace_softmax_backward_fixed", "group", R"wgsl(
  let r = group_index(wid, nwg);
  if (r >= params.rows) { return; }
  let lane = lid.x;
  let C = params.cols;
  let s = params.scalar;
  let base = r * C;
  var m = F32_LOWEST;
  for (var c = lane; c < C; c = c + WG) { m = max(m, input[base + c] * s); }
  scratch[lane] = m;
  let row_max = reduce_max(lane);
  var e = 0.0;
  for (var c = lane; c < C; c = c + WG) { e = e + exp(input[base + c] * s - row_max); }
  scratch[lane] = e;
  let sum = max(reduce_sum(lane), 0.000000000001);
  var d = 0.0;
  for (var c = lane; c < C; c = c + WG) {
    d = d + aux[base + c] * (exp(input[base + c] * s - row_max) / sum);
  }
  scratch[lane] = d;
  let dotp = reduce_sum(lane);
  for (var c = lane; c < C; c = c + WG) {
    let p = exp(input[base + c] * s - row_max) / sum;
    output[base + c] = s * p * (aux[base + c] - dotp);
  })wgsl"},
    {"add_row", "value", "output[i] = input[i] + aux[i % C];"},
    {"sum_axis0", "group", R"wgsl(
  let c = group_index(wid, nwg);
  if (c >= params.cols) { return; }
  let lane = lid.x;
  var acc = 0.0;
  for (var r = lane; r < params.rows; r = r + WG) { acc = acc + input[r * params.cols + c]; }
  scratch[lane] = acc;
  let total = reduce_sum(lane);
  if (lane == 0u) { output[c] = total; })wgsl"},
    {"sum_axis0_scaled", "group", R"wgsl(
  let c = group_index(wid, nwg);
  if (c >= params.cols) { return; }
  let lane = lid.x;
  var acc = 0.0;
  for (var r = lane; r < params.rows; r = r + WG) { acc = acc + input[r * params.cols + c]; }
  scratch[lane] = acc;
  let total = reduce_sum(lane);
  if (lane == 0u) { output[c] = total * params.scalar; })wgsl"},
    {"project_to_poincare", "group", R"wgsl(
  let r = group_index(wid, nwg);
  if (r >= params.rows) { return; }
  let lane = lid.x;
  let C = params.cols;
  let base = r * C;
  var acc = 0.0;
  for (var c = lane; c < C; c = c + WG) {
    let x = input[base + c];
    acc = acc + x * x;
  }
  scratch[lane] = acc;
  let norm = sqrt(reduce_sum(lane));
  // Only a row whose squared norm is <= 0 stays as it is: a NaN norm (a NaN
  // in the row) scales the whole row to NaN, as on the CPU.
  var factor = 1.0;
  if (norm > 0.0 || is_nan(norm)) { factor = safe_tanh(norm / params.scalar) / norm; }
  for (var c = lane; c < C; c = c + WG) { output[base + c] = input[base + c] * factor; })wgsl"},
    {"wave_gate_project", "group", R"wgsl(
  let r = group_index(wid, nwg);
  if (r >= params.rows) { return; }
  let lane = lid.x;
  let C = params.cols;
  let base = r * C;
  var acc = 0.0;
  for (var c = lane; c < C; c = c + WG) {
    let y = porous_mix(input[base + c] * aux[c] + aux[C + c], params.saturation, params.porosity);
    acc = acc + y * y;
  }
  scratch[lane] = acc;
  let norm = sqrt(reduce_sum(lane));
  var factor = 1.0;
  if (norm > 0.0) { factor = safe_tanh(norm / params.scalar) / norm; }
  for (var c = lane; c < C; c = c + WG) {
    let y = porous_mix(input[base + c] * aux[c] + aux[C + c], params.saturation, params.porosity);
    output[base + c] = y * factor;
  })wgsl"},
    {"wave_gate_backward", "group", R"wgsl(
  let r = group_index(wid, nwg);
  if (r >= params.rows) { return; }
  let lane = lid.x;
  let C = params.cols;
  let v = params.values;
  let s = params.scalar;
  let base = r * C;
  var sq = 0.0;
  var dt = 0.0;
  for (var c = lane; c < C; c = c + WG) {
    let raw = input[base + c] * aux[v + c] + aux[v + C + c];
    let y = porous_mix(raw, params.saturation, params.porosity);
    sq = sq + y * y;
    dt = dt + y * aux[base + c];
  }
  scratch[lane] = sq;
  let norm = sqrt(reduce_sum(lane));
  scratch[lane] = dt;
  let dotp = reduce_sum(lane);
  for (var c = lane; c < C; c = c + WG) {
    let i = base + c;
    let gate = aux[v + c];
    let raw = input[i] * gate + aux[v + C + c];
    let y = porous_mix(raw, params.saturation, params.porosity);
    let upstream = aux[i];
    var gs = upstream / s;
    if (!(norm <= params.pad2 || is_nan(norm))) {
      let t = safe_tanh(norm / s);
      gs = (t / norm) * upstream + (((1.0 - t * t) * norm / s - t) / (norm * norm * norm)) * y * dotp;
    }
    let ga = gs * porous_mix_backward_factor(raw, params.saturation, params.porosity);
    output[i] = ga * gate;
    output[v + i] = ga;
  })wgsl"},
};

// Derived from kEntries at compile time, in table order, so a new row is listed without a second
// edit. The names are views of string literals and the array has static storage, which lets
// tensor_util_entries return a span of it.
constexpr auto kEntryNames = [] {
  std::array<std::string_view, std::size(kEntries)> names{};
  for (std::size_t i = 0; i < std::size(kEntries); ++i) names[i] = kEntries[i].name;
  return names;
}();

// Puts the whole module together: tanh constants, prelude, then one function per table row. All
// entry points share the prelude's bindings 0 to 3 and its Params struct, so changing a field or a
// binding there affects every general kernel and the host code that fills them.
std::string build_tensor_util() {
  std::string out;
  // The CPU's tanh coefficients, each as the shortest decimal that reads back
  // as the same f32.
  for (std::size_t k = 0; k < std::size(detail::kTanhSmallPoly); ++k) {
    // The index follows Horner order in safe_tanh: TANH_P0 multiplies z^4 and TANH_P4 is the
    // constant term, with z = x^2. The table must therefore run from the highest power down, and
    // with fewer than five coefficients the module would name an undefined constant.
    out += fmt::format("const TANH_P{}: f32 = {};\n", k, detail::kTanhSmallPoly[k]);
  }
  // The prelude tests NaN and infinity on the bits, since WGSL lets an implementation assume that
  // neither occurs, and x != x could then be folded away. porous_mix passes values within the
  // limit and lets larger ones sink slightly below it: x = 3, saturation 1, porosity 0.4 gives
  // bleed 2/4 = 0.5, absorb 0.1 and a result of 0.95. Its backward factor is the slope at that
  // point, -2 x 0.1 / 4^2 = -0.0125, so the two functions must change together.
  out += kUtilPrelude;
  // The parameter names are part of the contract with the table: raw bodies use wid, nwg and lid
  // directly, and so does the generated index line. The text ends with the opening brace, which
  // each branch below closes.
  constexpr std::string_view kSignature =
      "(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>, "
      "@builtin(local_invocation_id) lid: vec3<u32>) {\n";
  for (const Entry& e : kEntries) {
    // The size 256 is tied to the prelude's WG constant, to the length of scratch and to the first
    // stride of 128 in the reductions. Changing it here alone would skip values or leave partial
    // sums out.
    out += "\n@compute @workgroup_size(256)\nfn ";
    out += e.name;
    out += kSignature;
    if (e.kind == "value") {
      // One invocation handles one value. With 600 values the host needs 3 workgroups, and the
      // last 168 of their 768 invocations return here. The early return is also what keeps spare
      // workgroups of a two-dimensional grid from writing past the end.
      out += "  let i = value_index(wid, nwg, lid);\n  if (i >= params.values) { return; }\n";
      // These lets stand in the function's own scope, where WGSL forbids a second declaration of a
      // name. A "value" body therefore cannot declare i, v, C, R, s, sat, por or p2 at its top
      // level.
      out += kValueLets;
      // Each body needs just some of the lets; the phony assignments count as a use of the
      // remaining ones.
      out += "  _ = v; _ = C; _ = R; _ = s; _ = sat; _ = por; _ = p2;\n  ";
      // The coherence scan weighs earlier steps by closeness to the last one. With a scalar of -1
      // and a saturation of 1 the order is 2 and alpha is 1, so a mean squared difference of 4
      // gives distance 2 and score 1/4. The last step is compared with itself, its distance is
      // floored at 0.000001 and its score is multiplied by porosity, so porosity 0 removes it. The
      // forward kernel writes the weights after the batch x dim results, and the backward kernel
      // expects them in aux after the gradients.
      out += e.body;
      out += "\n}\n";
    } else if (e.kind == "single") {
      // One workgroup reduces every value; lane 0 writes the scaled total.
      out += "  let lane = lid.x;\n  var acc = 0.0;\n";
      // Lane 3 of 256 takes values 3, 259, 515 and so on, so the lanes split the input without
      // overlap and one workgroup covers any count. Dispatching more than one would have each of
      // them write the same output[0].
      out += "  for (var j = lane; j < params.values; j = j + WG) {\n    ";
      // The body adds its term to this lane's acc. The loss bodies clamp probabilities before the
      // logarithm or the product, so a prediction of 0 costs log(epsilon) at worst rather than
      // infinity.
      out += e.body;
      // Each lane must store its partial, even one that had no values and stores 0, because
      // reduce_sum adds all 256 entries of scratch.
      out += "\n  }\n  scratch[lane] = acc;\n  let total = reduce_sum(lane);\n";
      // The losses keep their scale in different parameters because the earlier ones are taken:
      // cross entropy uses scalar as its clamp, and the hyperbolic loss uses scalar to multiply
      // the logit and saturation as its clamp. The matching backward kernels read the same slots,
      // so both directions see one set of parameters. A new "single" entry is left unscaled unless
      // its name is added here.
      std::string_view factor = "1.0";
      if (e.name == "mse_loss_forward") factor = "params.scalar";
      if (e.name == "categorical_cross_entropy_forward") factor = "params.saturation";
      if (e.name == "hyperbolic_cross_entropy_forward") factor = "params.porosity";
      // reduce_sum gives the total to every lane; writing it from one lane avoids 256 writes to
      // the same element.
      out += "  if (lane == 0u) { output[0] = total * ";
      out += factor;
      out += "; }\n}\n";
    } else {
      // Raw bodies give one workgroup to each row, or to each column in the sum_axis0 kernels, so
      // the host dispatches by row or column count and not by values. The lanes stride through the
      // row and meet in reduce_sum. project_to_poincare scales a row to the length tanh(norm /
      // scalar): (3, 4) with scalar 5 has norm 5, factor 0.7616 / 5 = 0.1523, and becomes about
      // (0.457, 0.609). wave_gate_backward uses the limit 1 / s of that factor once the norm is at
      // most pad2, where its general formula would divide by a vanishing cube.
      out += e.body;
      out += "\n}\n";
    }
  }
  return out;
}


// Shared by the row-softmax shaders: their parameters and bindings, and the
// column position under the chimera stripe layout.
constexpr std::string_view kSoftmaxHeader = R"wgsl(
struct Params {
  rows: u32,
  cols: u32,
  in_stride: u32,
  out_stride: u32,
  chimera_tile: u32,
  chimera_stripes: u32,
  flags: u32,
  mask_stride: u32,
};

const FLAG_CHIMERA: u32 = 1u;
const FLAG_HARDMAX_ONLY: u32 = 2u;
const FLAG_HARDMAX_MASK: u32 = 4u;
const WG: u32 = 256u;
// Start of the running maximum: the lowest finite f32, so that every finite
// row keeps its own maximum and its exponentials sum to at least 1.
const LOWEST: f32 = -3.40282347e38;
// No column of this thread holds the row maximum.
const NO_COLUMN: u32 = 0xffffffffu;

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> output: array<f32>;
@group(0) @binding(2) var<uniform> params: Params;
@group(0) @binding(3) var<storage, read_write> mask_output: array<f32>;

)wgsl";

// The chimera layout interleaves stripes of tile columns. With tile 4 and 2 stripes, logical
// column 5 lies in stripe 1 at place 1 and is stored at 1 x 2 + 1 = 3; columns 0 to 7 go to 0, 2,
// 4, 6, 1, 3, 5, 7. The mapping fills a row exactly when cols equals tile x stripes: with other
// widths positions collide or pass the end of the row. The tile must not be zero, which the
// shaders ensure by raising it to at least 1 before the call.
constexpr std::string_view kColumnOffset = R"wgsl(
// Position of logical column idx within its row.
fn column_offset(idx: u32, use_chimera: bool, tile: u32, stripes: u32) -> u32 {
  if (!use_chimera) { return idx; }
  let stripe = idx / tile;
  let within = idx - stripe * tile;
  return within * stripes + stripe;
}
)wgsl";

// Subtracting the row maximum first keeps every exponent at or below 0. A row (1, 3, 3) gives
// exponentials 0.1353, 1, 1, their sum 2.1353, the result 0.0634, 0.4683, 0.4683 and the mask 0,
// 1, 0. The output row holds the raw exponentials until the last loop scales them. Every step of a
// tree needs its barrier, so that a lane sees its partner's finished value. The extra barrier
// after reading row_max matters too: partial is reused for the sums, and lane 0 could otherwise
// overwrite the maximum before others read it.
constexpr std::string_view kSoftmaxBody = R"wgsl(
var<workgroup> partial: array<f32, 256>;
var<workgroup> first_hit: array<u32, 256>;


@compute @workgroup_size(256)
fn main_cs(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
           @builtin(local_invocation_id) lid: vec3<u32>) {
  // One workgroup per row; rows past one grid dimension continue in y.
  let row = wid.x + wid.y * nwg.x;
  let cols = params.cols;
  if (row >= params.rows || cols == 0u) { return; }
  let tid = lid.x;
  let use_chimera = (params.flags & FLAG_CHIMERA) != 0u;
  var tile = 1u;
  var stripes = 1u;
  if (use_chimera) {
    tile = max(params.chimera_tile, 1u);
    stripes = max(params.chimera_stripes, 1u);
  }
  let in_base = row * params.in_stride;
  let out_base = row * params.out_stride;
  let mask_base = row * params.mask_stride;
  let with_mask = (params.flags & FLAG_HARDMAX_MASK) != 0u;
  let hardmax_only = (params.flags & FLAG_HARDMAX_ONLY) != 0u;

  var m = LOWEST;
  for (var c = tid; c < cols; c = c + WG) {
    m = max(m, input[in_base + column_offset(c, use_chimera, tile, stripes)]);
  }
  partial[tid] = m;
  for (var stride = 128u; stride > 0u; stride = stride >> 1u) {
    workgroupBarrier();
    if (tid < stride) {
      partial[tid] = max(partial[tid], partial[tid + stride]);
    }
  }
  workgroupBarrier();
  let row_max = partial[0];
  workgroupBarrier();

  // The hard maximum is the first logical column holding the row maximum:
  // each thread finds its first such column, the smallest one wins.
  var first = NO_COLUMN;
  if (hardmax_only || with_mask) {
    var mine = NO_COLUMN;
    for (var c = tid; c < cols; c = c + WG) {
      if (input[in_base + column_offset(c, use_chimera, tile, stripes)] == row_max) {
        mine = c;
        break;
      }
    }
    first_hit[tid] = mine;
    for (var stride = 128u; stride > 0u; stride = stride >> 1u) {
      workgroupBarrier();
      if (tid < stride) {
        first_hit[tid] = min(first_hit[tid], first_hit[tid + stride]);
      }
    }
    workgroupBarrier();
    first = first_hit[0];
  }

  if (hardmax_only) {
    for (var c = tid; c < cols; c = c + WG) {
      let off = column_offset(c, use_chimera, tile, stripes);
      let hit = select(0.0, 1.0, c == first);
      output[out_base + off] = hit;
      if (with_mask) { mask_output[mask_base + off] = hit; }
    }
    return;
  }

  var s = 0.0;
  for (var c = tid; c < cols; c = c + WG) {
    let off = column_offset(c, use_chimera, tile, stripes);
    let x = input[in_base + off];
    let e = exp(x - row_max);
    output[out_base + off] = e;
    if (with_mask) { mask_output[mask_base + off] = select(0.0, 1.0, c == first); }
    s = s + e;
  }
  partial[tid] = s;
  for (var stride = 128u; stride > 0u; stride = stride >> 1u) {
    workgroupBarrier();
    if (tid < stride) {
      partial[tid] = partial[tid] + partial[tid + stride];
    }
  }
  workgroupBarrier();
  let row_sum = partial[0];
  var inv_sum = 0.0;
  if (row_sum > 0.0) { inv_sum = 1.0 / row_sum; }
  for (var c = tid; c < cols; c = c + WG) {
    let off = column_offset(c, use_chimera, tile, stripes);
    output[out_base + off] = output[out_base + off] * inv_sum;
  }
}
)wgsl";


// The subgroup operations are allowed by the device feature; the shader
// compiler takes no enable directive for them.
constexpr std::string_view kSoftmaxSubgroupBody = R"wgsl(
var<workgroup> sub_max: array<f32, 256>;
var<workgroup> sub_sum: array<f32, 256>;
var<workgroup> sub_first: array<u32, 256>;

@compute @workgroup_size(256)
fn main_cs(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
           @builtin(local_invocation_id) lid: vec3<u32>, @builtin(subgroup_size) sg_size: u32,
           @builtin(subgroup_invocation_id) sg_lane: u32) {
  let row = wid.x + wid.y * nwg.x;
  let cols = params.cols;
  if (row >= params.rows || cols == 0u) { return; }
  let tid = lid.x;
  let use_chimera = (params.flags & FLAG_CHIMERA) != 0u;
  var tile = 1u;
  var stripes = 1u;
  if (use_chimera) {
    tile = max(params.chimera_tile, 1u);
    stripes = max(params.chimera_stripes, 1u);
  }
  let in_base = row * params.in_stride;
  let out_base = row * params.out_stride;
  let mask_base = row * params.mask_stride;
  let with_mask = (params.flags & FLAG_HARDMAX_MASK) != 0u;
  let hardmax_only = (params.flags & FLAG_HARDMAX_ONLY) != 0u;
  let groups = (WG + sg_size - 1u) / sg_size;

  var m = LOWEST;
  for (var c = tid; c < cols; c = c + WG) {
    m = max(m, input[in_base + column_offset(c, use_chimera, tile, stripes)]);
  }
  let group_max = subgroupMax(m);
  if (sg_lane == 0u) { sub_max[tid / sg_size] = group_max; }
  workgroupBarrier();
  if (tid == 0u) {
    var acc = LOWEST;
    for (var i = 0u; i < groups; i = i + 1u) { acc = max(acc, sub_max[i]); }
    sub_max[0] = acc;
  }
  workgroupBarrier();
  let row_max = sub_max[0];

  // The hard maximum is the first logical column holding the row maximum.
  var first = NO_COLUMN;
  if (hardmax_only || with_mask) {
    var mine = NO_COLUMN;
    for (var c = tid; c < cols; c = c + WG) {
      if (input[in_base + column_offset(c, use_chimera, tile, stripes)] == row_max) {
        mine = c;
        break;
      }
    }
    let group_first = subgroupMin(mine);
    if (sg_lane == 0u) { sub_first[tid / sg_size] = group_first; }
    workgroupBarrier();
    if (tid == 0u) {
      var acc = NO_COLUMN;
      for (var i = 0u; i < groups; i = i + 1u) { acc = min(acc, sub_first[i]); }
      sub_first[0] = acc;
    }
    workgroupBarrier();
    first = sub_first[0];
  }

  if (hardmax_only) {
    for (var c = tid; c < cols; c = c + WG) {
      let off = column_offset(c, use_chimera, tile, stripes);
      let hit = select(0.0, 1.0, c == first);
      output[out_base + off] = hit;
      if (with_mask) { mask_output[mask_base + off] = hit; }
    }
    return;
  }

  var s = 0.0;
  for (var c = tid; c < cols; c = c + WG) {
    let off = column_offset(c, use_chimera, tile, stripes);
    let x = input[in_base + off];
    let e = exp(x - row_max);
    output[out_base + off] = e;
    if (with_mask) { mask_output[mask_base + off] = select(0.0, 1.0, c == first); }
    s = s + e;
  }
  let group_sum = subgroupAdd(s);
  if (sg_lane == 0u) { sub_sum[tid / sg_size] = group_sum; }
  workgroupBarrier();
  if (tid == 0u) {
    var acc = 0.0;
    for (var i = 0u; i < groups; i = i + 1u) { acc = acc + sub_sum[i]; }
    sub_sum[0] = acc;
  }
  workgroupBarrier();
  let row_sum = sub_sum[0];
  var inv_sum = 0.0;
  if (row_sum > 0.0) { inv_sum = 1.0 / row_sum; }
  for (var c = tid; c < cols; c = c + WG) {
    let off = column_offset(c, use_chimera, tile, stripes);
    output[out_base + off] = output[out_base + off] * inv_sum;
  }
}
)wgsl";

// Summarises each softmax row in one invocation. The columns are split into three bands: with
// golden_ratio 1.618, ten columns give floor(6.18) = 6 above, floor(3.82) = 3 here and the last
// one beneath. Narrow rows keep at least one column above, and the second band is cut so that both
// fit. The metrics are focus, above, here and swirl, each divided by the energy; the beneath share
// is not stored, as it is 1 minus the two others. Empty rows and rows at or below min_energy get
// fixed thirds instead of a division by almost nothing.
constexpr std::string_view kSoftmaxZspace = R"wgsl(
struct Params {
  rows: u32,
  cols: u32,
  stride: u32,
  pad0: u32,
  golden_ratio: f32,
  golden_angle: f32,
  min_energy: f32,
  pad1: f32,
};

@group(0) @binding(0) var<storage, read> softmax_output: array<f32>;
@group(0) @binding(1) var<storage, read_write> zspace_metrics: array<vec4<f32>>;
@group(0) @binding(2) var<uniform> params: Params;

@compute @workgroup_size(128)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
  let row = gid.x + gid.y * nwg.x * 128u;
  if (row >= params.rows) { return; }
  let cols = params.cols;
  if (cols == 0u) {
    zspace_metrics[row] = vec4<f32>(0.0, 0.33333334, 0.33333334, 0.0);
    return;
  }
  let phi = params.golden_ratio;
  var band_above = u32(max(1.0, floor(f32(cols) / phi)));
  var band_here = u32(max(1.0, floor(f32(cols) / (phi * phi))));
  if (band_above >= cols) {
    band_above = cols;
    band_here = 0u;
  } else if (band_above + band_here >= cols) {
    band_here = cols - band_above;
  }
  let band_split = band_above + band_here;
  var focus = 0.0;
  var swirl = 0.0;
  var above = 0.0;
  var here = 0.0;
  var beneath = 0.0;
  for (var c = 0u; c < cols; c = c + 1u) {
    let value = softmax_output[row * params.stride + c];
    focus = focus + value * value;
    swirl = swirl + value * sin(f32(c) * params.golden_angle);
    if (c < band_above) {
      above = above + value;
    } else if (c < band_split) {
      here = here + value;
    } else {
      beneath = beneath + value;
    }
  }
  let energy = above + here + beneath;
  if (energy <= params.min_energy) {
    zspace_metrics[row] = vec4<f32>(0.0, 0.33333334, 0.33333334, 0.0);
    return;
  }
  zspace_metrics[row] = vec4<f32>(focus / energy, above / energy, here / energy, swirl / energy);
}
)wgsl";

// Mixes softmax and hardmax rows under a factor taken from the row's own statistics. For softmax
// (0.5, 0.5) and mask (1, 0) the entropy is 0.693 and the mass 1; with ramanujan_ratio and phi
// both 1 and leech_scale 0.1, the geodesic is 1.693, the enrichment 0.169 and the factor 1.169.
// Lane 0 computes this and shares it through row_scale, so the barrier before reading it is
// required. The floor inside the logarithm makes a zero probability contribute 0. Negative inputs
// count as 0 in the statistics but enter the output unchanged.
constexpr std::string_view kSoftmaxVellixBody = R"wgsl(
struct Params {
  rows: u32,
  cols: u32,
  soft_stride: u32,
  mask_stride: u32,
  vellix_stride: u32,
  chimera_tile: u32,
  chimera_stripes: u32,
  flags: u32,
  phi: f32,
  phi_conjugate: f32,
  phi_bias: f32,
  leech_scale: f32,
  ramanujan_ratio: f32,
  inv_cols: f32,
  entropy_epsilon: f32,
  pad0: f32,
};

const FLAG_CHIMERA: u32 = 1u;
const WG: u32 = 256u;

@group(0) @binding(0) var<storage, read> softmax_input: array<f32>;
@group(0) @binding(1) var<storage, read> hardmax_input: array<f32>;
@group(0) @binding(2) var<storage, read_write> vellix_output: array<f32>;
@group(0) @binding(3) var<storage, read_write> metrics_output: array<vec4<f32>>;
@group(0) @binding(4) var<uniform> params: Params;

var<workgroup> partial_entropy: array<f32, 256>;
var<workgroup> partial_mass: array<f32, 256>;
var<workgroup> row_scale: f32;


@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>) {
  let row = wid.x + wid.y * nwg.x;
  let cols = params.cols;
  if (row >= params.rows || cols == 0u) { return; }
  let tid = lid.x;
  let use_chimera = (params.flags & FLAG_CHIMERA) != 0u;
  var tile = 1u;
  var stripes = 1u;
  if (use_chimera) {
    tile = max(params.chimera_tile, 1u);
    stripes = max(params.chimera_stripes, 1u);
  }
  let soft_base = row * params.soft_stride;
  let mask_base = row * params.mask_stride;
  let out_base = row * params.vellix_stride;
  var entropy = 0.0;
  var mass = 0.0;
  for (var c = tid; c < cols; c = c + WG) {
    let off = column_offset(c, use_chimera, tile, stripes);
    let prob = max(softmax_input[soft_base + off], 0.0);
    entropy = entropy - prob * log(max(prob, params.entropy_epsilon));
    mass = mass + max(hardmax_input[mask_base + off], 0.0);
  }
  partial_entropy[tid] = entropy;
  partial_mass[tid] = mass;
  for (var stride = 128u; stride > 0u; stride = stride >> 1u) {
    workgroupBarrier();
    if (tid < stride) {
      partial_entropy[tid] = partial_entropy[tid] + partial_entropy[tid + stride];
      partial_mass[tid] = partial_mass[tid] + partial_mass[tid + stride];
    }
  }
  workgroupBarrier();
  if (tid == 0u) {
    let row_entropy = partial_entropy[0];
    let row_mass = partial_mass[0];
    let geodesic = row_entropy * params.ramanujan_ratio + row_mass * params.phi;
    var enrichment = 0.0;
    if (abs(geodesic) > params.entropy_epsilon) { enrichment = params.leech_scale * geodesic; }
    let entropy_norm = clamp(row_entropy / (row_entropy + 1.0), 0.0, 1.0);
    let mass_norm = clamp(row_mass * params.inv_cols, 0.0, 1.0);
    let enrichment_norm = clamp(enrichment / (1.0 + abs(enrichment)), 0.0, 1.0);
    let coherence = (entropy_norm + mass_norm + enrichment_norm) / 3.0;
    row_scale = 1.0 + enrichment;
    metrics_output[row] = vec4<f32>(row_entropy, row_mass, enrichment, coherence);
  }
  workgroupBarrier();
  let scale = row_scale;
  for (var c = tid; c < cols; c = c + WG) {
    let off = column_offset(c, use_chimera, tile, stripes);
    vellix_output[out_base + off] =
        scale * (params.phi_conjugate * softmax_input[soft_base + off] + params.phi_bias * hardmax_input[mask_base + off]);
  }
}
)wgsl";

constexpr std::string_view kLayerNorm = R"wgsl(
struct LayerNormParams {
  rows: u32,
  cols: u32,
  flags: u32,
  pad0: u32,
  epsilon: f32,
  pad1: f32,
  pad2: f32,
  pad3: f32,
};

const WG_SIZE: u32 = 256u;
const FLAG_USE_RESIDUAL: u32 = 1u;

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read> residual: array<f32>;
@group(0) @binding(2) var<storage, read> gamma: array<f32>;
@group(0) @binding(3) var<storage, read> beta: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;
@group(0) @binding(5) var<uniform> params: LayerNormParams;

// Row statistics in f32 without f64: the row is shifted by its first value
// so that a large common offset cancels exactly, rows of huge values are
// first scaled by a power of two (exact) so that no square can overflow, and
// both sums are compensated (Neumaier) in every thread and every step of the
// tree. The shifted values are kept in the output row: read back from
// memory, they enter the deviations as they stand, whatever the shader
// compiler does with the arithmetic around them.
var<workgroup> red_hi: array<f32, 256>;
var<workgroup> red_lo: array<f32, 256>;
var<workgroup> red_max: array<f32, 256>;
var<workgroup> row_shift: i32;
var<workgroup> stats: vec4<f32>;

fn load(index: u32) -> f32 {
  var v = input[index];
  if ((params.flags & FLAG_USE_RESIDUAL) != 0u) {
    v = v + residual[index];
  }
  return v;
}

// (hi, lo) + x with the rounding error of the addition kept in lo.
fn neumaier(acc: vec2<f32>, x: f32) -> vec2<f32> {
  let t = acc.x + x;
  let err = select((x - t) + acc.x, (acc.x - t) + x, abs(acc.x) >= abs(x));
  return vec2<f32>(t, acc.y + err);
}

// Folds the 256 compensated partials (and the largest magnitudes) into
// entry 0.
fn fold(tid: u32) {
  for (var stride = 128u; stride > 0u; stride = stride >> 1u) {
    workgroupBarrier();
    if (tid < stride) {
      let merged = neumaier(vec2<f32>(red_hi[tid], red_lo[tid] + red_lo[tid + stride]), red_hi[tid + stride]);
      red_hi[tid] = merged.x;
      red_lo[tid] = merged.y;
      red_max[tid] = max(red_max[tid], red_max[tid + stride]);
    }
  }
  workgroupBarrier();
}

// Sum of the row shifted by `origin` after scaling by `scale`, each shifted
// value stored in the output row; also the largest magnitude of the row.
fn shifted_sum(tid: u32, base: u32, cols: u32, scale: f32, origin: f32) {
  var acc = vec2<f32>(0.0, 0.0);
  var big = 0.0;
  for (var c = tid; c < cols; c = c + WG_SIZE) {
    let v = load(base + c);
    big = max(big, abs(v));
    let shifted = v * scale - origin;
    output[base + c] = shifted;
    acc = neumaier(acc, shifted);
  }
  red_hi[tid] = acc.x;
  red_lo[tid] = acc.y;
  red_max[tid] = big;
  fold(tid);
}

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>) {
  let row = wid.x + wid.y * nwg.x;
  if (row >= params.rows) { return; }
  let tid = lid.x;
  let cols = params.cols;
  let base = row * cols;
  let n = f32(cols);

  // Mean of the shifted row, unscaled.
  let first = load(base);
  shifted_sum(tid, base, cols, 1.0, first);
  if (tid == 0u) {
    // A row reaching 2^41 is scaled by 2^-k so that its magnitudes stay
    // below 2^41, its deviations below 2^42 and a sum of up to 2^32 squares
    // below 2^116.
    let exponent = i32((bitcast<u32>(red_max[0]) >> 23u) & 0xffu) - 127;
    row_shift = clamp(exponent - 40, 0, 88);
  }
  let k = workgroupUniformLoad(&row_shift);
  var scale = 1.0;
  var shifted_mean = (red_hi[0] + red_lo[0]) / n;
  if (k > 0) {
    scale = bitcast<f32>(u32(127 - k) << 23u);
    workgroupBarrier();
    shifted_sum(tid, base, cols, scale, first * scale);
    shifted_mean = (red_hi[0] + red_lo[0]) / n;
  }
  workgroupBarrier();

  // Mean of the squared deviations from it.
  var acc = vec2<f32>(0.0, 0.0);
  for (var c = tid; c < cols; c = c + WG_SIZE) {
    let d = output[base + c] - shifted_mean;
    acc = neumaier(acc, d * d);
  }
  red_hi[tid] = acc.x;
  red_lo[tid] = acc.y;
  fold(tid);
  if (tid == 0u) {
    let variance = (red_hi[0] + red_lo[0]) / n;
    // The epsilon in the scaled units is epsilon * scale^2; where that
    // underflows, the smallest normal number keeps a zero variance from
    // dividing by zero (the deviations are then all zero).
    var eps = params.epsilon * scale * scale;
    if (params.epsilon > 0.0 && eps == 0.0) { eps = 1.17549435e-38; }
    stats = vec4<f32>(shifted_mean, inverseSqrt(variance + eps), 0.0, 0.0);
  }
  workgroupBarrier();
  let st = stats;
  for (var c = tid; c < cols; c = c + WG_SIZE) {
    let d = output[base + c] - st.x;
    output[base + c] = d * st.y * gamma[c] + beta[c];
  }
}
)wgsl";

// Multiplies the incoming gradient by the slope of the tanh form of GELU and, in the same pass,
// begins the column sums for the bias gradient. At z = 0 the slope is 0.5, so G = 2 gives gz = 1.
// Positions outside B x O store 0 in the workgroup tile, so edge tiles sum correctly without
// special cases. A workgroup can add up just its own rows, hence one partial per tile and column
// in db_partials. add_dR chooses between adding to the residual gradient and replacing it.
constexpr std::string_view kFusedGeluBack = R"wgsl(
struct Uniforms {
  B: u32,
  O: u32,
  stride: u32,
  num_wg_x: u32,
  num_wg_y: u32,
  add_dR: u32,
  pad0: u32,
  pad1: u32,
};

const WG_ROWS: u32 = {WG_ROWS}u;
const WG_COLS: u32 = {WG_COLS}u;
const WG_TILE: u32 = {WG_TILE}u;

@group(0) @binding(0) var<storage, read> Z: array<f32>;
@group(0) @binding(1) var<storage, read> G: array<f32>;
@group(0) @binding(2) var<storage, read_write> gZ_out: array<f32>;
@group(0) @binding(3) var<storage, read_write> dR_buf: array<f32>;
@group(0) @binding(4) var<storage, read_write> db_partials: array<f32>;
@group(0) @binding(5) var<uniform> U: Uniforms;

var<workgroup> tile: array<f32, WG_TILE>;

fn gelu_grad(z: f32) -> f32 {
  let k0 = 0.7978845608028654;
  let k1 = 0.044715;
  let u = k0 * (z + k1 * z * z * z);
  let t = tanh(clamp(u, -20.0, 20.0));
  return 0.5 * (1.0 + t) + 0.5 * z * (1.0 - t * t) * k0 * (1.0 + 3.0 * k1 * z * z);
}

@compute @workgroup_size({WG_COLS}, {WG_ROWS}, 1)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>) {
  // Tile (tx, ty) of the num_wg_x × num_wg_y grid; equal to the workgroup id
  // when the grid is dispatched as is.
  let linear = wid.x + wid.y * nwg.x;
  if (linear >= U.num_wg_x * U.num_wg_y) { return; }
  let tx = linear % U.num_wg_x;
  let ty = linear / U.num_wg_x;
  let row = ty * WG_ROWS + lid.y;
  let col = tx * WG_COLS + lid.x;
  let local_index = lid.y * WG_COLS + lid.x;
  var gz = 0.0;
  if (row < U.B && col < U.O) {
    let idx = row * U.stride + col;
    gz = G[idx] * gelu_grad(Z[idx]);
    gZ_out[idx] = gz;
    if (U.add_dR != 0u) {
      dR_buf[idx] = dR_buf[idx] + gz;
    } else {
      dR_buf[idx] = gz;
    }
  }
  tile[local_index] = gz;
  workgroupBarrier();
  if (lid.y == 0u && col < U.O) {
    var s = 0.0;
    for (var r = 0u; r < WG_ROWS; r = r + 1u) {
      s = s + tile[r * WG_COLS + lid.x];
    }
    db_partials[(ty * U.num_wg_x + tx) * WG_COLS + lid.x] = s;
  }
}
)wgsl";

// Second half of the bias gradient: adds the partials of all vertical tiles for each column. With
// WG_COLS 8 and num_wg_x 2, column 11 is column 3 of tile 1, and its partials lie at (0 x 2 + 1) x
// 8 + 3 = 11, (1 x 2 + 1) x 8 + 3 = 27 and so on. This index repeats the one the GELU kernel
// writes with, so WG_COLS and the grid size must be the same in both, and that pass has to run
// first.
constexpr std::string_view kReduceDb = R"wgsl(
struct ReduceUniforms {
  O: u32,
  num_wg_x: u32,
  num_wg_y: u32,
  pad0: u32,
};

const WG_COLS: u32 = {WG_COLS}u;
const REDUCE_WG: u32 = {REDUCE_WG}u;

@group(0) @binding(0) var<storage, read> db_partials: array<f32>;
@group(0) @binding(1) var<storage, read_write> db: array<f32>;
@group(0) @binding(2) var<uniform> U: ReduceUniforms;

@compute @workgroup_size({REDUCE_WG})
fn reduce(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
          @builtin(local_invocation_id) lid: vec3<u32>) {
  let c = (wid.x + wid.y * nwg.x) * REDUCE_WG + lid.x;
  if (c >= U.O) { return; }
  let tile_x = c / WG_COLS;
  let col_in_tile = c % WG_COLS;
  var sum = 0.0;
  for (var ty = 0u; ty < U.num_wg_y; ty = ty + 1u) {
    sum = sum + db_partials[(ty * U.num_wg_x + tile_x) * WG_COLS + col_in_tile];
  }
  db[c] = sum;
}
)wgsl";

// Computes softmax attention without storing a row of logits: a running maximum and sum are kept,
// and each new key rescales what has been accumulated. For logits 1 then 2, the first key gets
// weight 1; the second step scales the old sum by exp(-1) = 0.3679, so alpha is 0.3679 / 1.3679 =
// 0.2689 and the new weight 0.7311, the exact softmax. Lane 0 updates this state between barriers
// and the other lanes just read it. A bias of minus infinity sets the overflow flag too, so masked
// keys need a large finite negative value.
constexpr std::string_view kFusedAttention = R"wgsl(
struct Params {
  contexts: u32,
  sequence: u32,
  head_dim: u32,
  flags: u32,
  scale: f32,
  pad0: f32,
  pad1: f32,
  pad2: f32,
};

const WORKGROUP_SIZE: u32 = {WORKGROUP_SIZE}u;
const MAX_HEAD_DIM: u32 = {MAX_HEAD_DIM}u;
const FLAG_USE_Z_BIAS: u32 = 1u;
const FLAG_USE_ATTN_BIAS: u32 = 2u;

@group(0) @binding(0) var<storage, read> queries: array<f32>;
@group(0) @binding(1) var<storage, read> keys: array<f32>;
@group(0) @binding(2) var<storage, read> values: array<f32>;
@group(0) @binding(3) var<storage, read> z_bias: array<f32>;
@group(0) @binding(4) var<storage, read> attn_bias: array<f32>;
@group(0) @binding(5) var<storage, read_write> output: array<f32>;
@group(0) @binding(6) var<uniform> params: Params;

var<workgroup> shared_q: array<f32, MAX_HEAD_DIM>;
var<workgroup> shared_k: array<f32, MAX_HEAD_DIM>;
var<workgroup> accum: array<f32, MAX_HEAD_DIM>;
var<workgroup> partials: array<f32, WORKGROUP_SIZE>;
var<workgroup> shared_running_max: f32;
var<workgroup> shared_running_sum: f32;
var<workgroup> shared_alpha: f32;
var<workgroup> shared_weight: f32;
var<workgroup> shared_logit: f32;
var<workgroup> shared_overflow: bool;

@compute @workgroup_size({WORKGROUP_SIZE}, 1, 1)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>) {
  // Workgroup (query, context); equal to (x, y) when dispatched as
  // (sequence, contexts, 1).
  let linear = wid.x + wid.y * nwg.x;
  let sequence = params.sequence;
  let head_dim = params.head_dim;
  if (sequence == 0u) { return; }
  let query = linear % sequence;
  let context = linear / sequence;
  if (context >= params.contexts || head_dim == 0u) { return; }
  // Heads up to MAX_HEAD_DIM keep the query, the key and the accumulator in
  // workgroup memory; wider heads read the query and key rows from storage
  // and accumulate in the output row itself (each lane owns its columns).
  let wide = head_dim > MAX_HEAD_DIM;
  let lane = lid.x;
  let q_base = (context * sequence + query) * head_dim;
  for (var d = lane; d < head_dim; d = d + WORKGROUP_SIZE) {
    if (wide) {
      output[q_base + d] = 0.0;
    } else {
      shared_q[d] = queries[q_base + d];
      accum[d] = 0.0;
    }
  }
  workgroupBarrier();
  if (lane == 0u) {
    shared_running_max = -3.40282347e38;
    shared_running_sum = 0.0;
    shared_overflow = false;
  }
  workgroupBarrier();
  for (var k = 0u; k < sequence; k = k + 1u) {
    let k_base = (context * sequence + k) * head_dim;
    if (!wide) {
      for (var d = lane; d < head_dim; d = d + WORKGROUP_SIZE) {
        shared_k[d] = keys[k_base + d];
      }
    }
    workgroupBarrier();
    var p = 0.0;
    for (var d = lane; d < head_dim; d = d + WORKGROUP_SIZE) {
      if (wide) {
        p = p + queries[q_base + d] * keys[k_base + d];
      } else {
        p = p + shared_q[d] * shared_k[d];
      }
    }
    partials[lane] = p;
    workgroupBarrier();
    var remaining = WORKGROUP_SIZE;
    while (remaining > 1u) {
      let half = (remaining + 1u) >> 1u;
      if (lane < half && lane + half < remaining) {
        partials[lane] = partials[lane] + partials[lane + half];
      }
      remaining = half;
      workgroupBarrier();
    }
    if (lane == 0u) {
      var logit = partials[0] * params.scale;
      if ((params.flags & FLAG_USE_Z_BIAS) != 0u) {
        logit = logit + z_bias[context * sequence + k];
      }
      if ((params.flags & FLAG_USE_ATTN_BIAS) != 0u) {
        logit = logit + attn_bias[(context * sequence + query) * sequence + k];
      }
      // An overflowing logit has no softmax: the row becomes NaN so that the
      // output check reports it instead of a finite stand-in.
      if (!(abs(logit) <= 3.40282347e38)) { shared_overflow = true; }
      shared_logit = logit;
    }
    workgroupBarrier();
    if (lane == 0u) {
      let logit = shared_logit;
      let old_max = shared_running_max;
      let new_max = max(old_max, logit);
      var scaled = 0.0;
      if (shared_running_sum > 0.0) {
        scaled = shared_running_sum * exp(old_max - new_max);
      }
      let e = exp(logit - new_max);
      let denom = scaled + e;
      shared_running_max = new_max;
      shared_running_sum = denom;
      if (denom > 0.0) {
        shared_alpha = scaled / denom;
        shared_weight = e / denom;
      } else {
        shared_alpha = 0.0;
        shared_weight = 0.0;
      }
    }
    workgroupBarrier();
    let alpha = shared_alpha;
    let weight = shared_weight;
    for (var d = lane; d < head_dim; d = d + WORKGROUP_SIZE) {
      if (wide) {
        output[q_base + d] = output[q_base + d] * alpha + weight * values[k_base + d];
      } else {
        accum[d] = accum[d] * alpha + weight * values[k_base + d];
      }
    }
    workgroupBarrier();
  }
  let poisoned = workgroupUniformLoad(&shared_overflow);
  for (var d = lane; d < head_dim; d = d + WORKGROUP_SIZE) {
    var out = 0.0;
    if (wide) { out = output[q_base + d]; } else { out = accum[d]; }
    if (poisoned) { out = bitcast<f32>(0x7fc00000u); }
    output[q_base + d] = out;
  }
}
)wgsl";

}  // namespace

// Built on the first call and kept for the life of the process, so the returned view stays valid.
// C++ initialises a local static once even when several threads arrive together.
std::string_view tensor_util() {
  static const std::string source = build_tensor_util();
  return source;
}

// The names follow kEntries order, and each one is also an entry point in the text of tensor_util.
std::span<const std::string_view> tensor_util_entries() { return kEntryNames; }

// The pieces are joined in a local static because a view of a temporary string would dangle. The
// header declares the constants and bindings that the body uses, and both softmax variants rely on
// the same header.
std::string_view softmax() {
  static const std::string source = std::string(kSoftmaxHeader) + std::string(kColumnOffset) + std::string(kSoftmaxBody);
  return source;
}
// Same bindings, parameters and entry point name as softmax(), so the host can exchange the two
// where the device supports subgroups. Each subgroup reduces its lanes with one operation and
// leaves a single value; lane 0 then folds those values in a loop. With a subgroup size of 32 that
// is 256 / 32 = 8 values instead of the eight barrier steps of the tree. The remaining steps match
// the plain version, including the early return for a hard maximum, so a change in one belongs in
// the other.
std::string_view softmax_subgroup() {
  static const std::string source =
      std::string(kSoftmaxHeader) + std::string(kColumnOffset) + std::string(kSoftmaxSubgroupBody);
  return source;
}
// Meant to run on a finished softmax buffer. It handles one row per invocation, 128 to a
// workgroup, so the host divides the row count by 128, unlike the softmax shaders with their one
// workgroup per row.
std::string_view softmax_zspace() { return kSoftmaxZspace; }
std::string_view softmax_vellix() {
  // The body calls column_offset but does not define it. The softmax header cannot be added here,
  // because its Params struct, bindings and constants would clash with those of this shader.
  static const std::string source = std::string(kColumnOffset) + std::string(kSoftmaxVellixBody);
  return source;
}
// Usable without substitution. One workgroup handles one row, and the layout has no separate
// strides: rows are cols values apart in the input, the residual and the output, while gamma and
// beta hold one value per column.
std::string_view layer_norm() { return kLayerNorm; }
// Needs WG_ROWS, WG_COLS and WG_TILE filled in. WG_TILE has to be at least WG_ROWS x WG_COLS,
// since the local index runs up to that product minus 1: 16 rows and 8 columns need 128 elements.
// db_partials needs WG_COLS values for each tile of the grid.
std::string_view fused_gelu_back() { return kFusedGeluBack; }
// Needs WG_COLS, with the value given to the GELU text, and REDUCE_WG, which sets just how many
// columns one workgroup handles and can be chosen freely within the device limits.
std::string_view reduce_db() { return kReduceDb; }
// Needs WORKGROUP_SIZE and MAX_HEAD_DIM. The first need not be a power of two: the reduction
// halves with rounding up, so 5 lanes shrink to 3, 2 and 1, and a lane without a partner keeps its
// value. The second sizes three workgroup arrays and so is bounded by the device's workgroup
// storage; wider heads still work, through storage reads.
std::string_view fused_attention() { return kFusedAttention; }

// Replaces every occurrence of each placeholder by exact text match. The pairs are applied in
// turn, so a value containing a later placeholder is expanded again. Keys should include their
// braces: a bare WG_ROWS would also replace the name of the constant being declared. A formatting
// library would not serve here, since it would take WGSL's own braces as fields. A placeholder
// that no pair names stays in the text and fails when the shader is compiled.
std::string fill_placeholders(std::string_view source,
                              std::span<const std::pair<std::string_view, std::string>> values) {
  std::string out(source);
  for (const auto& [placeholder, value] : values) {
    // An empty string is found at every position and has no length to advance by, so the loop
    // below would not end.
    if (placeholder.empty()) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    while (true) {
      const std::size_t hit = out.find(placeholder, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += value;
      // Continues after the match in the old text, so an inserted value is not searched again for
      // the same placeholder.
      pos = hit + placeholder.size();
    }
    // Copies what follows the last match, or the whole text when there was none.
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace qn::tensor::wgpu_dense::shaders
