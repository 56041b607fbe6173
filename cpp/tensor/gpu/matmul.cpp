// GPU matrix products: the generated tile kernel, its pipeline cache, the
// right-operand uploads (f32 or 8-bit per column) and the five operations.
#include "tensor/gpu/matmul.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "tensor/gpu/shaders.h"
#include "tensor/kernels/packed.h"
#include "util/env.h"

namespace qn::tensor::wgpu_dense {

namespace {

// Each workgroup computes one tile_m x tile_n output tile, one invocation per element, walking the
// inner dimension tile_k values at a time. With tile 8x8x16 there are 64 invocations and 128 slots
// per tile array, so each array loads in two passes; inner 40 takes three steps, the last
// zero-filling k 40..47. The first barrier lets every slot be written before it is read, the
// second stops the next step from overwriting slots still in use. Bias, residual, activation and
// scale are applied once, after the sum is complete.
constexpr std::string_view kMatmulTemplate = R"wgsl({f16_enable}
struct MatmulUniforms {
  rows: u32,
  cols: u32,
  inner: u32,
  flags: u32,
  output_scale: f32,
  _pad0: f32,
  _pad1: f32,
  _pad2: f32,
};

const FLAG_USE_BIAS: u32 = 1u << 0u;
const FLAG_FUSED_RELU: u32 = 1u << 1u;
const FLAG_FUSED_GELU: u32 = 1u << 2u;
const FLAG_FUSED_RESIDUAL: u32 = 1u << 3u;
const FLAG_LHS_TRANSPOSE: u32 = 1u << 6u;

@group(0) @binding(0) var<storage, read> lhs: array<f32>;
@group(0) @binding(1) var<storage, read> rhs_packed: {rhs_storage_type};
@group(0) @binding(2) var<storage, read_write> out: array<f32>;
@group(0) @binding(3) var<storage, read> bias: array<f32>;
@group(0) @binding(4) var<storage, read> residual: array<f32>;
@group(0) @binding(5) var<storage, read> scales: array<f32>;
@group(0) @binding(6) var<uniform> params: MatmulUniforms;

const TILE_M: u32 = {tile_m}u;
const TILE_N: u32 = {tile_n}u;
const TILE_K: u32 = {tile_k}u;
const WG_SIZE_X: u32 = {workgroup_size_x}u;
const WG_SIZE_Y: u32 = {workgroup_size_y}u;
const TILE_MK: u32 = {tile_mk};
const TILE_NK: u32 = {tile_nk};

const WG_INVOCATIONS: u32 = WG_SIZE_X * WG_SIZE_Y;
const LOADS_A: u32 = (TILE_MK + WG_INVOCATIONS - 1u) / WG_INVOCATIONS;
const LOADS_B: u32 = (TILE_NK + WG_INVOCATIONS - 1u) / WG_INVOCATIONS;

var<workgroup> tile_a: array<f32, TILE_MK>;
var<workgroup> tile_b: array<f32, TILE_NK>;

fn load_rhs_value(k: u32, col: u32) -> f32 {
  {rhs_load_body}
}

// NaN test on the bits: compilers may treat float comparisons with NaN as
// unordered-false or fold them away.
fn is_nan_value(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7fffffffu) > 0x7f800000u;
}

fn apply_fusions(acc: f32, index: u32, col: u32) -> f32 {
  var value = acc;
  if ((params.flags & FLAG_USE_BIAS) != 0u) {
    value = value + bias[col];
  }
  if ((params.flags & FLAG_FUSED_RESIDUAL) != 0u) {
    value = value + residual[index];
  }
  if ((params.flags & FLAG_FUSED_GELU) != 0u) {
    let x = value;
    value = 0.5 * x * (1.0 + tanh(clamp(0.7978845834732056 * (x + 0.044715 * x * x * x), -20.0, 20.0)));
  } else if ((params.flags & FLAG_FUSED_RELU) != 0u) {
    // A NaN here is a product that overflowed (inf - inf); max() may give 0
    // for it, which would hide the failure from the output check.
    if (!is_nan_value(value)) {
      value = max(value, 0.0);
    }
  }
  return value * params.output_scale;
}

@compute @workgroup_size({workgroup_size_x}, {workgroup_size_y}, 1)
fn main(@builtin(workgroup_id) workgroup_id: vec3<u32>, @builtin(num_workgroups) num_workgroups: vec3<u32>,
        @builtin(local_invocation_id) local_invocation_id: vec3<u32>) {
  // Output tile of this workgroup; equal to the workgroup id when the grid
  // is dispatched as (column tiles, row tiles).
  let tiles_x = max((params.cols + TILE_N - 1u) / TILE_N, 1u);
  let linear = workgroup_id.x + workgroup_id.y * num_workgroups.x;
  let tile_row = (linear / tiles_x) * TILE_M;
  let tile_col = (linear % tiles_x) * TILE_N;
  let local_row = local_invocation_id.y;
  let local_col = local_invocation_id.x;
  let row = tile_row + local_row;
  let col = tile_col + local_col;
  let transposed = (params.flags & FLAG_LHS_TRANSPOSE) != 0u;
  let local_index = local_row * WG_SIZE_X + local_col;
  var acc = 0.0;
  let steps = (params.inner + TILE_K - 1u) / TILE_K;
  for (var step_index = 0u; step_index < steps; step_index = step_index + 1u) {
    let k_base = step_index * TILE_K;
    // tile_a[load_row * TILE_K + load_k]: the invocations cover the slots in
    // strides of the workgroup size. The loops have constant trip counts so
    // that they unroll: some drivers cap the loop iterations of one
    // invocation, which the step loop alone must stay within.
    for (var pass_a = 0u; pass_a < LOADS_A; pass_a = pass_a + 1u) {
      let slot = pass_a * WG_INVOCATIONS + local_index;
      if (slot < TILE_MK) {
        let a_row = tile_row + slot / TILE_K;
        let a_k = k_base + slot % TILE_K;
        var value = 0.0;
        if (a_row < params.rows && a_k < params.inner) {
          if (transposed) {
            value = lhs[a_k * params.rows + a_row];
          } else {
            value = lhs[a_row * params.inner + a_k];
          }
        }
        tile_a[slot] = value;
      }
    }
    // tile_b[load_col * TILE_K + load_k], transposed so that both tiles are
    // read along k.
    for (var pass_b = 0u; pass_b < LOADS_B; pass_b = pass_b + 1u) {
      let slot = pass_b * WG_INVOCATIONS + local_index;
      if (slot < TILE_NK) {
        let b_col = tile_col + slot / TILE_K;
        let b_k = k_base + slot % TILE_K;
        var value = 0.0;
        if (b_k < params.inner && b_col < params.cols) {
          value = load_rhs_value(b_k, b_col);
        }
        tile_b[slot] = value;
      }
    }
    workgroupBarrier();
    for (var k = 0u; k < TILE_K; k = k + 1u) {
      if (k_base + k < params.inner) {
        let lhs_val = tile_a[local_row * TILE_K + k];
        let rhs_val = tile_b[local_col * TILE_K + k];
        {fma_line}
      }
    }
    workgroupBarrier();
  }
  if (row < params.rows && col < params.cols) {
    let index = row * params.cols + col;
    out[index] = apply_fusions(acc, index, col);
  }
}
)wgsl";

// Reads one signed byte from the layout the two quantise functions write: each column starts on a
// fresh word and takes ceil(inner / 4) words. For k = 5, inner = 10, col = 2 the word is 2 * 3 + 1
// = 7 and the lane shift is 8. Shifting the byte to the top and back as i32 extends its sign, so
// 0xFD becomes -3 before the column scale is applied.
constexpr std::string_view kInt8LoadBody = R"wgsl(let stride = (params.inner + 3u) / 4u;
  let base = col * stride + (k >> 2u);
  let word = rhs_packed[base];
  let lane = (k & 3u) * 8u;
  let byte = (word >> lane) & 0xFFu;
  let signed_byte = bitcast<i32>(byte << 24u) >> 24u;
  return f32(signed_byte) * scales[col];)wgsl";

// Covers the tile, the fusion values, the operand kind and both device feature flags. A field that
// takes part in key equality but is left out here would only cost collisions, whereas hashing a
// field that equality ignores would break lookups.
struct KeyHash {
  std::size_t operator()(const MatmulPipelineKey& k) const noexcept {
    std::size_t h = k.tile.tile_m;
    auto mix = [&](std::uint64_t v) { h = h * 1000003u ^ std::hash<std::uint64_t>{}(v); };
    mix(k.tile.tile_n);
    mix(k.tile.tile_k);
    mix(k.fusion_word);
    mix(static_cast<std::uint64_t>(k.kind));
    mix(k.subgroups);
    mix(k.f16);
    mix(k.fusion_byte);
    return h;
  }
};

// One cache slot per pipeline key. The once flags let threads wanting the same key wait for a
// single compile while other keys go on, since the work runs outside the map lock. Each stage
// leaves either an object or an error text; a stored error is returned to later callers with the
// same key instead of compiling again.
struct PipelineCell {
  std::once_flag shader_once, pipeline_once;
  std::shared_ptr<OwnedShaderModule> module;
  std::optional<std::string> shader_error;
  std::shared_ptr<OwnedPipeline> pipeline;
  std::optional<std::string> pipeline_error;
};

// Identifies an upload by the address of the host storage, not by its contents, together with
// shape, tile and format. The quantise flag keeps the f32 and 8-bit uploads of the same storage
// apart.
struct PackedKey {
  const void* storage;
  std::size_t cols, inner;
  std::uint32_t tile_m, tile_n, tile_k;
  bool quantise;
  bool operator==(const PackedKey&) const = default;
};
struct PackedKeyHash {
  // Multiplication binds tighter than xor, so each round scales the running hash first and then
  // mixes in the next field, as KeyHash does.
  std::size_t operator()(const PackedKey& k) const noexcept {
    std::size_t h = std::hash<const void*>{}(k.storage);
    for (std::uint64_t v : {std::uint64_t(k.cols), std::uint64_t(k.inner), std::uint64_t(k.tile_m),
                            std::uint64_t(k.tile_n), std::uint64_t(k.tile_k), std::uint64_t(k.quantise)}) {
      h = h * 1000003u ^ std::hash<std::uint64_t>{}(v);
    }
    return h;
  }
};

// Byte-for-byte image of the WGSL struct of the same name, copied raw into the uniform buffer.
// Field order, types and padding must change on both sides together.
struct MatmulUniforms {
  std::uint32_t rows, cols, inner, flags;
  float output_scale, pad0, pad1, pad2;
};
// Eight 4-byte members; the three pads fill the second 16-byte row so that both layouts end at 32
// bytes.
static_assert(sizeof(MatmulUniforms) == 32);

// The divisor must not be zero, and a + b - 1 must fit 64 bits. ceil_div(100, 8) is 107 / 8 = 13,
// and a zero dividend gives 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Gives for example "8x8x16", in the order m, n, k; it ends up in shader and pipeline labels and
// in error texts.
std::string tile_text(MatmulTileConfig t) {
  return std::to_string(t.tile_m) + "x" + std::to_string(t.tile_n) + "x" + std::to_string(t.tile_k);
}

}  // namespace

// State kept per context, with a mutex for each map so that a pipeline lookup does not wait for an
// upload lookup. Packed uploads are held weakly: the cache finds a record while someone else owns
// it but does not keep its GPU buffers alive.
struct MatmulCaches {
  std::mutex pipelines_mutex;
  std::unordered_map<MatmulPipelineKey, std::shared_ptr<PipelineCell>, KeyHash> pipelines;
  std::mutex packed_mutex;
  std::unordered_map<PackedKey, std::weak_ptr<GpuPackedRhs>, PackedKeyHash> packed;
  std::mutex tiles_mutex;
  std::unordered_map<std::string, MatmulTileConfig> tiles;
};

// Built on first use, exactly once even when several threads arrive together. The reference is
// valid as long as the context keeps its pointer, so callers must not hold it beyond the context.
MatmulCaches& WgpuDenseContext::matmul_caches() {
  std::call_once(matmul_caches_once_, [&] { matmul_caches_ = std::make_shared<MatmulCaches>(); });
  return *matmul_caches_;
}

// Exposed to matmul_tune.cpp.
std::optional<MatmulTileConfig> cached_tile(WgpuDenseContext& ctx, const std::string& key) {
  // The result is copied out under the lock, so a concurrent cache_tile that changes the map
  // cannot leave the caller with a dangling reference.
  MatmulCaches& caches = ctx.matmul_caches();
  std::lock_guard lock(caches.tiles_mutex);
  auto it = caches.tiles.find(key);
  if (it == caches.tiles.end()) return std::nullopt;
  return it->second;
}

void cache_tile(WgpuDenseContext& ctx, const std::string& key, MatmulTileConfig tile) {
  MatmulCaches& caches = ctx.matmul_caches();
  std::lock_guard lock(caches.tiles_mutex);
  // A later choice for the same key replaces the earlier one.
  caches.tiles.insert_or_assign(key, tile);
}

// Counts slots rather than working pipelines: encode_matmul inserts the slot before compiling, so
// a key whose shader or pipeline failed is included.
std::size_t matmul_pipeline_cache_size(WgpuDenseContext& ctx) {
  MatmulCaches& caches = ctx.matmul_caches();
  std::lock_guard lock(caches.pipelines_mutex);
  return caches.pipelines.size();
}

const char* rhs_kind_text(MatmulRhsKind kind) { return kind == MatmulRhsKind::F32 ? "F32" : "QuantizedI8"; }

// The text depends only on the tile and the operand kind. Fusions and the transposed left operand
// are chosen at run time through the uniform flags, so they need no text of their own.
std::string generate_matmul_shader(const MatmulPipelineKey& key) {
  const MatmulTileConfig t = key.tile;
  const bool int8 = key.kind == MatmulRhsKind::QuantizedI8;
  // The workgroup is tile_n wide and tile_m high because the shader takes the column from local x
  // and the row from local y; swapping them would break non-square tiles. The two products carry
  // their own "u" suffix, which the template adds itself for the plain tile sizes.
  const std::pair<std::string_view, std::string> values[] = {
      {"{f16_enable}", ""},
      {"{rhs_storage_type}", int8 ? "array<u32>" : "array<f32>"},
      {"{rhs_load_body}", int8 ? std::string(kInt8LoadBody) : "return rhs_packed[k * params.cols + col];"},
      {"{tile_m}", std::to_string(t.tile_m)},
      {"{tile_n}", std::to_string(t.tile_n)},
      {"{tile_k}", std::to_string(t.tile_k)},
      {"{tile_mk}", std::to_string(static_cast<std::uint32_t>(t.tile_m * t.tile_k)) + "u"},
      {"{tile_nk}", std::to_string(static_cast<std::uint32_t>(t.tile_k * t.tile_n)) + "u"},
      {"{workgroup_size_x}", std::to_string(t.tile_n)},
      {"{workgroup_size_y}", std::to_string(t.tile_m)},
      {"{fma_line}", "acc = acc + lhs_val * rhs_val;"},
  };
  return shaders::fill_placeholders(kMatmulTemplate, values);
}

// ---- uploads ----------------------------------------------------------------

namespace {
// Places q in lane k % 4, lowest byte first, matching the shift in the shader's load body. The
// lane must still be zero because the bits are or-ed in. For k = 5 and q = -3 the byte 0xFD lands
// at bits 8 to 15, giving 0xFD00.
std::uint32_t put_byte(std::uint32_t word, std::size_t k, std::int32_t q) {
  const std::uint32_t byte = static_cast<std::uint32_t>(q) & 0xFFu;
  return word | (byte << (8 * (k % 4)));
}
}  // namespace

// Takes a row-major inner x cols operand and stores it by column, so that the kernel reads
// consecutive k from neighbouring bytes. Every column gets its own scale, which keeps a column of
// small values precise next to one of large values.
QuantizedColumns quantize_rhs_rows(std::span<const float> rhs, std::size_t inner, std::size_t cols) {
  // Words per column, rounded up: inner 10 needs 3 words, and the two spare bytes of the last one
  // stay zero.
  const std::size_t stride = (inner + 3) / 4;
  QuantizedColumns q;
  q.words.assign(cols * stride, 0u);
  q.scales.assign(cols, 0.0f);
  for (std::size_t c = 0; c < cols; ++c) {
    float m = 0.0f;
    for (std::size_t k = 0; k < inner; ++k) {
      const float a = std::fabs(rhs[k * cols + c]);
      if (a > m) m = a;  // NaN never wins
    }
    // The largest magnitude maps to 127. For a column holding 0.5 and -2.0 the scale is 2 / 127,
    // about 0.01575; 0.5 becomes 31.75, stored as 32 and read back as about 0.504, while -2.0
    // becomes -127.
    const float scale = m > 0.0f ? m / 127.0f : 0.0f;
    q.scales[c] = scale;
    // A column without a non-zero magnitude keeps its zero words and zero scale, so the kernel
    // reads zeros; going on would divide by zero.
    if (scale == 0.0f) continue;
    for (std::size_t k = 0; k < inner; ++k) {
      float r = std::round(rhs[k * cols + c] / scale);
      // NaN has to be replaced before the cast, because converting it to an integer is undefined
      // behaviour and clamp would let it through. The clamp likewise keeps the cast in range.
      std::int32_t v = std::isnan(r) ? 0 : static_cast<std::int32_t>(std::clamp(r, -128.0f, 127.0f));
      auto& word = q.words[c * stride + k / 4];
      word = put_byte(word, k, v);
    }
  }
  return q;
}

// Counterpart of quantize_rhs_rows for operands already stored by column, with the same word
// layout. The arithmetic differs in three ways: it multiplies by the reciprocal, clamps at -127,
// and gives a zero column scale 1. The two may therefore round a borderline value differently.
QuantizedColumns quantize_packed_columns(std::span<const float> col_major, std::size_t inner, std::size_t cols) {
  const std::size_t stride = (inner + 3) / 4;
  QuantizedColumns q;
  q.words.assign(cols * stride, 0u);
  q.scales.assign(cols, 1.0f);
  for (std::size_t c = 0; c < cols; ++c) {
    float m = 0.0f;
    for (std::size_t k = 0; k < inner; ++k) {
      const float a = std::fabs(col_major[c * inner + k]);
      if (a > m) m = a;
    }
    // Scale 1 for a zero column keeps the reciprocal below finite; the bytes are zero, so the
    // product is the same as with scale 0.
    const float scale = m != 0.0f ? m / 127.0f : 1.0f;
    q.scales[c] = scale;
    const float inv = 1.0f / scale;
    for (std::size_t k = 0; k < inner; ++k) {
      float r = std::round(col_major[c * inner + k] * inv);
      std::int32_t v = std::isnan(r) ? 0 : static_cast<std::int32_t>(std::clamp(r, -127.0f, 127.0f));
      auto& word = q.words[c * stride + k / 4];
      word = put_byte(word, k, v);
    }
  }
  return q;
}

namespace {
// Shared ownership lets a cached packed record and the product using it hold the same buffer:
// copying a MatmulRhsUpload copies handles, not data.
std::shared_ptr<OwnedBuffer> shared_buffer(WgpuDenseContext& ctx, std::string_view label, const void* data,
                                           std::size_t bytes) {
  return std::make_shared<OwnedBuffer>(create_buffer_init(ctx, label, data, bytes, api::buffer_usage::Storage));
}

// An overflowing product counts as not below the limit, so quantises_rhs treats such a shape as
// large instead of judging it by a wrapped value.
bool product_below(std::size_t a, std::size_t b, std::size_t limit) {
  std::size_t p = 0;
  return !__builtin_mul_overflow(a, b, &p) && p < limit;
}
}  // namespace

bool rhs_quantisation_enabled() {
  // Only the exact value "1" turns quantisation on; an unset variable or a text such as "true"
  // leaves it off.
  return qn::util::env_get("QUENLITH_WGPU_QUANTIZE_RHS") == std::optional<std::string>("1");
}

// The single rule for the upload format, used by the size check in run_matmul, by
// upload_matmul_rhs and by gpu_packed_rhs, which have to agree. The size is tested first, so small
// operands never look at the environment.
bool quantises_rhs(std::size_t inner, std::size_t cols) {
  return !product_below(inner, cols, kQuantizeMinValues) && rhs_quantisation_enabled();
}

// Uploads a row-major operand. The returned kind must travel with the buffer to encode_matmul,
// since it selects the shader that can read that layout. It opens no error scope of its own:
// run_matmul calls it inside one, and that is where a failed buffer creation shows up.
MatmulRhsUpload upload_matmul_rhs(WgpuDenseContext& ctx, std::span<const float> rhs, std::size_t inner,
                                  std::size_t cols) {
  MatmulRhsUpload up;
  if (!quantises_rhs(inner, cols)) {
    // The f32 layout is the caller's own row-major order, so no copy is needed on the host; scales
    // stays unset.
    up.buffer = shared_buffer(ctx, "qn.tensor.wgpu_dense.rhs", rhs.data(), rhs.size_bytes());
    up.kind = MatmulRhsKind::F32;
    return up;
  }
  QuantizedColumns q = quantize_rhs_rows(rhs, inner, cols);
  up.buffer = shared_buffer(ctx, "qn.tensor.wgpu_dense.rhs.quantized", q.words.data(), q.words.size() * 4);
  up.scales = shared_buffer(ctx, "qn.tensor.wgpu_dense.rhs.scales", q.scales.data(), q.scales.size() * 4);
  up.kind = MatmulRhsKind::QuantizedI8;
  return up;
}

// ---- encoding -----------------------------------------------------------------

bool tile_fits_device(const WgpuDenseContext& ctx, MatmulTileConfig tile) {
  // Rejects tiles that would otherwise pass every upper limit below, as zero is under all of them.
  if (tile.tile_m == 0 || tile.tile_n == 0 || tile.tile_k == 0) return false;
  // Widened to 64 bits before multiplying so that a large tile cannot wrap round and appear to
  // fit.
  const std::uint64_t invocations = std::uint64_t(tile.tile_m) * tile.tile_n;
  // tile_a and tile_b: (tile_m + tile_n) x tile_k f32 of workgroup memory.
  const std::uint64_t shared_bytes = (std::uint64_t(tile.tile_m) + tile.tile_n) * tile.tile_k * 4;
  // Width is compared with tile_n and height with tile_m, as in the generated workgroup size. Tile
  // 8x8x16 needs 64 invocations and (8 + 8) * 16 * 4 = 1024 bytes of workgroup memory.
  return tile.tile_n <= ctx.limits.maxComputeWorkgroupSizeX && tile.tile_m <= ctx.limits.maxComputeWorkgroupSizeY &&
         invocations <= ctx.limits.maxComputeInvocationsPerWorkgroup &&
         shared_bytes <= ctx.limits.maxComputeWorkgroupStorageSize;
}

// Estimates the loop iterations one invocation runs for a whole product. A zero tile or an
// overflow returns the largest value, so that a comparison with a budget fails instead of passing
// on a wrapped number.
std::uint64_t matmul_loop_iterations(MatmulTileConfig tile, std::uint64_t inner) {
  if (tile.tile_m == 0 || tile.tile_n == 0 || tile.tile_k == 0) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t m = tile.tile_m, n = tile.tile_n, k = tile.tile_k;
  const std::uint64_t steps = ceil_div(inner, k);
  // Per step: the two load loops (LOADS_A, LOADS_B passes) and the k loop.
  const std::uint64_t loads_a = ceil_div(m * k, m * n), loads_b = ceil_div(k * n, m * n);
  // The compiler unrolls loops as short as those of the static candidates
  // (depth 16, two load passes); longer ones may stay loops, and then every
  // iteration of them counts.
  const bool unrolled = k <= 16 && loads_a <= 2 && loads_b <= 2;
  // Tile 8x8x16 counts as unrolled, so inner 1000 costs 63 steps of 1, in all 63. Tile 8x8x32
  // needs four passes per load loop, so a step costs 1 + 4 + 4 + 32 = 41, and 32 steps make 1312.
  const std::uint64_t per_step = 1 + (unrolled ? 0 : loads_a + loads_b + k);
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(steps, per_step, &total)) return std::numeric_limits<std::uint64_t>::max();
  return total;
}

// The budget binds software adapters only; on other adapters any tile and inner dimension pass.
bool matmul_fits_loop_budget(const WgpuDenseContext& ctx, MatmulTileConfig tile, std::uint64_t inner) {
  return !ctx.adapter_info.is_software || matmul_loop_iterations(tile, inner) <= kLoopIterationBudget;
}

// Records one product into the encoder without submitting it, and returns nothing on success. Null
// is accepted for bias, residual and scales, but the fusion bits must match what is passed: a bias
// without bit 1 is bound and ignored, and the bit without a bias adds the placeholder buffer's
// contents.
std::optional<WgpuDenseError> encode_matmul(WgpuDenseContext& ctx, api::CommandEncoder encoder, api::Buffer lhs,
                                            api::Buffer rhs, MatmulRhsKind kind, float output_scale,
                                            api::Buffer scales, api::Buffer out, std::size_t rows,
                                            std::size_t inner, std::size_t cols, MatmulTileConfig tile,
                                            std::uint8_t fusion_byte, std::uint32_t fusion_word, api::Buffer bias,
                                            api::Buffer residual, bool lhs_transpose) {
  // Must come before the tile counts below, which divide by tile_n and tile_m. The budget test
  // does not catch a zero tile on a hardware adapter.
  if (tile.tile_m == 0 || tile.tile_n == 0 || tile.tile_k == 0) {
    return WgpuDenseError("matmul tile " + tile_text(tile) + " has a zero dimension");
  }
  // Software rasterisers end the loops of an invocation after 65535
  // iterations in all; longer loops would stop early and give a wrong product.
  if (!matmul_fits_loop_budget(ctx, tile, inner)) {
    // Only picks the wording: "steps" when the step count alone exceeds the budget, "loop
    // iterations" when the inner loops of each step push it over.
    const bool steps_alone = ceil_div(inner, tile.tile_k) > kLoopIterationBudget;
    return WgpuDenseError("matmul inner dimension " + std::to_string(inner) + " needs more than " +
                          std::to_string(kLoopIterationBudget) + (steps_alone ? " steps" : " loop iterations") +
                          " of tile " + tile_text(tile) + " on a software adapter");
  }
  // Grid: (column tiles, row tiles), spread over two dimensions when a
  // dimension exceeds the device limit.
  const std::uint64_t tiles_x = std::max<std::uint64_t>(ceil_div(cols, tile.tile_n), 1);
  // With 100 columns, 20 rows and tile 8x8 the grid is 13 x 3. Workgroup (12, 2) has linear index
  // 12 + 2 * 13 = 38, which the shader turns back into tile row 2 and tile column 12; it writes
  // columns 96 to 99 and skips 100 to 103.
  const std::uint64_t tiles_y = std::max<std::uint64_t>(ceil_div(rows, tile.tile_m), 1);
  const std::uint32_t limit = ctx.max_workgroups_per_dimension();
  // Narrowing is harmless here: a count that does not fit 32 bits also exceeds the limit, and then
  // this grid is replaced.
  Grid grid{static_cast<std::uint32_t>(tiles_x), static_cast<std::uint32_t>(tiles_y)};
  if (tiles_x > limit || tiles_y > limit) {
    // The reshaped grid no longer mirrors the tile layout. The product stays correct because the
    // shader derives its tile from the linear workgroup index and the number of column tiles, and
    // a workgroup past the last row writes nothing.
    auto g = grid_for(ctx, tiles_x * tiles_y, "matmul");
    if (!g) return g.error();
    grid = *g;
  }

  // Matrix sizes, output scale and the transpose flag are absent because they are passed as
  // uniforms, so one pipeline serves every shape that uses the same tile, kind and fusions.
  const MatmulPipelineKey key{tile, fusion_word, kind, ctx.supports_subgroups, ctx.f16_enabled, fusion_byte};
  std::shared_ptr<PipelineCell> cell;
  {
    MatmulCaches& caches = ctx.matmul_caches();
    // Held only to find or insert the slot. The shared pointer taken here keeps the cell valid
    // after the lock is released, and the slow compile then runs without blocking other keys.
    std::lock_guard lock(caches.pipelines_mutex);
    auto& slot = caches.pipelines[key];
    if (!slot) slot = std::make_shared<PipelineCell>();
    cell = slot;
  }
  const std::string suffix = std::string(rhs_kind_text(kind)) + ".tile" + tile_text(tile);
  std::call_once(cell->shader_once, [&] {
    auto module = compile_shader_module(ctx, "qn.tensor.wgpu_dense.matmul_shader." + suffix,
                                        generate_matmul_shader(key));
    if (module) {
      cell->module = std::make_shared<OwnedShaderModule>(std::move(*module));
    } else {
      cell->shader_error = module.error().message;
    }
  });
  // Has to return before the pipeline stage, which dereferences the module.
  if (cell->shader_error) return WgpuDenseError(*cell->shader_error);
  std::call_once(cell->pipeline_once, [&] {
    auto pipeline = build_compute_pipeline(ctx, "qn.tensor.wgpu_dense.matmul_pipeline." + suffix,
                                           ctx.matmul_pipeline_layout.get(), cell->module->get(), "main");
    if (pipeline) {
      cell->pipeline = std::make_shared<OwnedPipeline>(std::move(*pipeline));
    } else {
      cell->pipeline_error = pipeline.error().message;
    }
  });
  if (cell->pipeline_error) return WgpuDenseError(*cell->pipeline_error);

  // Bit 1 is the bias, 2 ReLU, 4 GELU, 8 the residual and 64 the transposed left operand, matching
  // the FLAG constants of the shader. The shader tests neither 16 nor 32: the operand kind is
  // already fixed in its generated text.
  std::uint32_t flags = fusion_byte | fusion_word;
  if (kind == MatmulRhsKind::QuantizedI8) flags |= 16u;
  if (ctx.f16_enabled) flags |= 32u;
  if (lhs_transpose) flags |= 64u;
  const MatmulUniforms u{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols),
                         static_cast<std::uint32_t>(inner), flags, output_scale, 0, 0, 0};
  OwnedBuffer params = create_buffer_init(ctx, "qn.tensor.wgpu_dense.matmul.params", &u, sizeof u,
                                          api::buffer_usage::Uniform);
  // The order is that of binding 0 to 6 in the shader. WebGPU requires a buffer for every entry of
  // the layout, so unused operands get a placeholder; the flags, or the f32 load body in the case
  // of the scales, keep the shader from reading it.
  const api::Buffer bindings[] = {lhs,
                                  rhs,
                                  out,
                                  bias != nullptr ? bias : ctx.zeros_buffer(),
                                  residual != nullptr ? residual : ctx.zeros_buffer(),
                                  (kind == MatmulRhsKind::QuantizedI8 && scales != nullptr) ? scales
                                                                                            : ctx.zero_scales_buffer(),
                                  params.get()};
  OwnedBindGroup group = make_bind_group(ctx, "qn.tensor.wgpu_dense.bind_group", ctx.matmul_bind_group_layout.get(),
                                         bindings);
  record_dispatch(ctx, encoder, "", cell->pipeline->get(), group.get(), grid);
  return std::nullopt;
}

// ---- packed operands ------------------------------------------------------------

WgpuResult<std::shared_ptr<GpuPackedRhs>> gpu_packed_rhs(WgpuDenseContext& ctx, const PackedRhs& packed,
                                                         MatmulTileConfig tile) {
  // Ahead of the cache and the device work, since an empty operand would ask for empty buffers.
  if (packed.inner == 0 || packed.cols == 0) {
    return std::unexpected(WgpuDenseError("packed matrix dimensions must be positive"));
  }
  const bool quantise = quantises_rhs(packed.inner, packed.cols);
  // Keyed by the identity of the host storage. A live record pins that
  // storage (`source`), so its address cannot be reused while the record can
  // be returned; records nobody holds any more are dropped.
  const PackedKey key{packed.data.get(), packed.cols, packed.inner, tile.tile_m, tile.tile_n, tile.tile_k, quantise};
  MatmulCaches& caches = ctx.matmul_caches();
  {
    // Released before the upload is built, so a large conversion does not hold up other lookups.
    // Two threads missing on the same key may both build a record; both are usable, and the one
    // stored last is the one found afterwards.
    std::lock_guard lock(caches.packed_mutex);
    auto it = caches.packed.find(key);
    if (it != caches.packed.end()) {
      // Locking the weak pointer either secures ownership for the caller or shows that the last
      // owner has gone, in which case the stale entry is dropped and the upload redone.
      if (auto live = it->second.lock()) return live;
      caches.packed.erase(it);
    }
  }
  auto record = std::make_shared<GpuPackedRhs>();
  record->cols = packed.cols;
  record->inner = packed.inner;
  record->tile = tile;
  // Shares ownership of the host storage, which is what keeps the address in the key unique while
  // this record lives.
  record->source = packed.data;
  const std::span<const float> values = packed.values();
  ErrorScope scope(ctx);
  if (!quantise) {
    // Packed values are stored by column, but the f32 shader reads k * cols + col, so they are
    // transposed first. With inner 2 and cols 3, the value for column 1, k 0 moves from index 2 to
    // index 1.
    std::vector<float> row_major(packed.inner * packed.cols);
    for (std::size_t k = 0; k < packed.inner; ++k)
      for (std::size_t c = 0; c < packed.cols; ++c) row_major[k * packed.cols + c] = values[c * packed.inner + k];
    record->upload.buffer = shared_buffer(ctx, "qn.tensor.wgpu_dense.packed_rhs.f32", row_major.data(),
                                          row_major.size() * 4);
    record->upload.kind = MatmulRhsKind::F32;
  } else {
    // No transposing here, because the 8-bit layout is by column as well.
    QuantizedColumns q = quantize_packed_columns(values, packed.inner, packed.cols);
    record->upload.buffer = shared_buffer(ctx, "qn.tensor.wgpu_dense.packed_rhs.int8", q.words.data(),
                                          q.words.size() * 4);
    record->upload.scales = shared_buffer(ctx, "qn.tensor.wgpu_dense.packed_rhs.scales", q.scales.data(),
                                          q.scales.size() * 4);
    record->upload.kind = MatmulRhsKind::QuantizedI8;
  }
  // Checked before the record enters the cache, so that a failed upload is not handed to later
  // callers.
  if (auto error = scope.finish()) return std::unexpected(WgpuDenseError("packed rhs upload GPU error: " + *error));
  {
    std::lock_guard lock(caches.packed_mutex);
    // Sweeping on each insert keeps the map from filling up with entries whose records have been
    // released.
    std::erase_if(caches.packed, [](const auto& entry) { return entry.second.expired(); });
    caches.packed.insert_or_assign(key, std::weak_ptr<GpuPackedRhs>(record));
  }
  return record;
}

// ---- operations -------------------------------------------------------------------

namespace {

// Shared wording of the operand length errors; the counts are elements, not bytes.
std::string length_text(std::string_view what, std::size_t expected, std::size_t got) {
  return std::string(what) + " length mismatch: expected " + std::to_string(expected) + " elements, got " +
         std::to_string(got);
}

// What distinguishes one public operation from another once its arguments are checked: the label
// prefix, the flag bits for encode_matmul, the orientation of the left operand and the final
// factor.
struct Member {
  std::string_view prefix;
  std::uint8_t fusion_byte;
  std::uint32_t fusion_word;
  bool lhs_transpose;
  float output_scale;
};

// Steps 2 to 10 of every product once its checks have passed. Exactly one
// of `rhs` (plain operand) and `packed` is given.
WgpuResult<Values> run_matmul(const Member& m, std::span<const float> lhs, std::optional<std::span<const float>> rhs,
                              const PackedRhs* packed, OptSpan bias, OptSpan residual, std::size_t rows,
                              std::size_t inner, std::size_t cols) {
  // Fetched after the callers' argument checks, so a shape or length mismatch is reported as such
  // even where no GPU context can be had.
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  WgpuDenseContext& ctx = **handle;
  const std::string prefix(m.prefix);
  // A quantised right operand travels as one byte per value.
  const std::uint64_t rhs_bytes = quantises_rhs(inner, cols) ? cols * ((inner + 3) / 4) * 4ull : inner * cols * 4ull;
  // Compares the real upload size: for inner 10 and 4 columns that is 4 * 3 * 4 = 48 bytes
  // quantised against 160 as f32. Running it first avoids choosing a tile or uploading anything
  // for a product that cannot be bound.
  if (auto e = check_storage_sizes(ctx, m.prefix, {lhs.size_bytes(), rhs_bytes, rows * cols * 4ull})) {
    return std::unexpected(*e);
  }
  const MatmulTileConfig tile = select_matmul_tile(ctx, rows, inner, cols);
  std::shared_ptr<GpuPackedRhs> packed_record;
  if (packed != nullptr) {
    // Done before the error scope below is opened, because gpu_packed_rhs uses a scope of its own
    // and reports upload errors under its own text.
    auto rec = gpu_packed_rhs(ctx, *packed, tile);
    if (!rec) return std::unexpected(rec.error());
    packed_record = std::move(*rec);
  }
  // Declared outside the block because the readback needs it after the scope and the input buffers
  // are gone.
  OwnedBuffer out;
  {
    ErrorScope scope(ctx);
    OwnedBuffer lhs_buffer = create_buffer_init(ctx, prefix + ".lhs", lhs.data(), lhs.size_bytes(),
                                                api::buffer_usage::Storage);
    // For a packed operand this copies only the handles of the cached buffers. The plain operand
    // is dereferenced unchecked, so it must be present whenever no packed one is given.
    MatmulRhsUpload upload = packed_record ? packed_record->upload : upload_matmul_rhs(ctx, *rhs, inner, cols);
    OwnedBuffer bias_buffer, residual_buffer;
    if (bias) {
      bias_buffer = create_buffer_init(ctx, prefix + ".bias", bias->data(), bias->size_bytes(),
                                       api::buffer_usage::Storage);
    }
    if (residual) {
      residual_buffer = create_buffer_init(ctx, prefix + ".residual", residual->data(), residual->size_bytes(),
                                           api::buffer_usage::Storage);
    }
    // CopySrc allows the result to be copied out of the storage buffer for the readback.
    out = create_buffer(ctx, prefix + ".out", rows * cols * 4, api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    OwnedEncoder encoder = create_encoder(ctx, prefix + ".encoder");
    // The record's tile is part of its cache key, so it equals the tile selected above.
    const MatmulTileConfig used = packed_record ? packed_record->tile : tile;
    // Absent operands go in as null, and encode_matmul substitutes its placeholders. The fusion
    // bits in m must already agree with which of them are present.
    if (auto error = encode_matmul(ctx, encoder.get(), lhs_buffer.get(), upload.buffer->get(), upload.kind,
                                   m.output_scale, upload.scales ? upload.scales->get() : nullptr, out.get(), rows,
                                   inner, cols, used, m.fusion_byte, m.fusion_word,
                                   bias ? bias_buffer.get() : nullptr, residual ? residual_buffer.get() : nullptr,
                                   m.lhs_transpose)) {
      return std::unexpected(*error);
    }
    // Consumes the encoder and settles the scope, so errors from the buffer creations above
    // surface here too, before a result is read.
    if (auto error = finish_and_submit(ctx, scope, std::move(encoder), m.prefix)) {
      return std::unexpected(WgpuDenseError(*error));
    }
  }
  // The input buffers have left scope by now; WebGPU lets work already submitted finish with them.
  return readback(ctx, out.get(), rows * cols);
}

// Rejecting zero sizes up front means the steps that follow deal with non-empty operands and at
// least one output tile.
std::optional<std::string> check_dims(std::size_t rows, std::size_t inner, std::size_t cols) {
  if (rows == 0 || inner == 0 || cols == 0) return std::string("matrix dimensions must be positive");
  return std::nullopt;
}

}  // namespace

// Row-major rows x inner times inner x cols, giving rows x cols values. The length checks matter
// because the shader indexes by the dimensions alone and knows nothing of the spans.
WgpuResult<Values> matmul(std::span<const float> lhs, std::span<const float> rhs, std::size_t rows, std::size_t inner,
                          std::size_t cols) {
  if (auto e = check_dims(rows, inner, cols)) return std::unexpected(WgpuDenseError(*e));
  if (lhs.size() != rows * inner) return std::unexpected(WgpuDenseError(length_text("lhs buffer", rows * inner, lhs.size())));
  if (rhs.size() != inner * cols) return std::unexpected(WgpuDenseError(length_text("rhs buffer", inner * cols, rhs.size())));
  return run_matmul({"qn.tensor.wgpu_dense.matmul", 0, 0, false, 1.0f}, lhs, rhs, nullptr, std::nullopt, std::nullopt,
                    rows, inner, cols);
}

// Computes activation(lhs * rhs + bias + residual) in one dispatch. One activation is always
// applied, GELU or otherwise ReLU; bias is one value per column, while the residual has one per
// output element.
WgpuResult<Values> matmul_fused(std::span<const float> lhs, std::span<const float> rhs, std::span<const float> bias,
                                std::size_t rows, std::size_t inner, std::size_t cols, bool gelu, OptSpan residual) {
  if (auto e = check_dims(rows, inner, cols)) return std::unexpected(WgpuDenseError(*e));
  if (lhs.size() != rows * inner) return std::unexpected(WgpuDenseError(length_text("lhs buffer", rows * inner, lhs.size())));
  if (rhs.size() != inner * cols) return std::unexpected(WgpuDenseError(length_text("rhs buffer", inner * cols, rhs.size())));
  if (bias.size() != cols) return std::unexpected(WgpuDenseError(length_text("bias", cols, bias.size())));
  if (residual && residual->size() != rows * cols) {
    return std::unexpected(WgpuDenseError(length_text("residual", rows * cols, residual->size())));
  }
  // GELU with a residual gives 4 + 8 = 12; together with the bias bit passed as the fusion byte,
  // the shader sees 13.
  const std::uint32_t word = (gelu ? 4u : 2u) + (residual ? 8u : 0u);
  return run_matmul({"qn.tensor.wgpu_dense.fused", 1, word, false, 1.0f}, lhs, rhs, nullptr, bias, residual, rows,
                    inner, cols);
}

// Here lhs is stored as inner x rows, and note that inner comes before rows in the parameters. The
// shader reads it with swapped indices, so no transposed copy is made, and the factor multiplies
// each finished output element.
WgpuResult<Values> matmul_lhs_transpose_scaled(std::span<const float> lhs, std::span<const float> rhs,
                                               std::size_t inner, std::size_t rows, std::size_t cols, float factor) {
  if (auto e = check_dims(rows, inner, cols)) return std::unexpected(WgpuDenseError(*e));
  if (lhs.size() != inner * rows) return std::unexpected(WgpuDenseError(length_text("lhs buffer", inner * rows, lhs.size())));
  if (rhs.size() != inner * cols) return std::unexpected(WgpuDenseError(length_text("rhs buffer", inner * cols, rhs.size())));
  return run_matmul({"qn.tensor.wgpu_dense.matmul_lhs_t_scaled", 0, 0, true, factor}, lhs, rhs, nullptr, std::nullopt,
                    std::nullopt, rows, inner, cols);
}

// Same product as matmul, but the right operand's upload is reused while a record for that
// storage, tile and format is alive, which saves converting and sending it again.
WgpuResult<Values> matmul_prepacked(std::span<const float> lhs, const PackedRhs& packed, std::size_t rows,
                                    std::size_t inner, std::size_t cols) {
  if (auto e = check_dims(rows, inner, cols)) return std::unexpected(WgpuDenseError(*e));
  if (lhs.size() != rows * inner) return std::unexpected(WgpuDenseError(length_text("lhs buffer", rows * inner, lhs.size())));
  // The packed operand carries its own shape, which is compared with the requested one because the
  // upload is laid out by the former and the dispatch sized by the latter.
  if (packed.inner != inner) return std::unexpected(WgpuDenseError("packed rhs inner dimension mismatch"));
  if (packed.cols != cols) return std::unexpected(WgpuDenseError("packed rhs column dimension mismatch"));
  return run_matmul({"qn.tensor.wgpu_dense.prepacked", 0, 0, false, 1.0f}, lhs, std::nullopt, &packed, std::nullopt,
                    std::nullopt, rows, inner, cols);
}

// As matmul_prepacked with a per-column bias added. The fusion byte is 1 and the word 0, so unlike
// matmul_fused no activation follows.
WgpuResult<Values> matmul_prepacked_bias(std::span<const float> lhs, const PackedRhs& packed,
                                         std::span<const float> bias, std::size_t rows, std::size_t inner,
                                         std::size_t cols) {
  if (auto e = check_dims(rows, inner, cols)) return std::unexpected(WgpuDenseError(*e));
  if (lhs.size() != rows * inner) return std::unexpected(WgpuDenseError(length_text("lhs buffer", rows * inner, lhs.size())));
  if (packed.inner != inner) return std::unexpected(WgpuDenseError("packed rhs inner dimension mismatch"));
  if (packed.cols != cols) return std::unexpected(WgpuDenseError("packed rhs column dimension mismatch"));
  if (bias.size() != cols) return std::unexpected(WgpuDenseError(length_text("bias", cols, bias.size())));
  return run_matmul({"qn.tensor.wgpu_dense.prepacked_bias", 1, 0, false, 1.0f}, lhs, std::nullopt, &packed, bias,
                    std::nullopt, rows, inner, cols);
}

}  // namespace qn::tensor::wgpu_dense
