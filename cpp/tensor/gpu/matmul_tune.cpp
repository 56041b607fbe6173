// Tile choice of the GPU matrix products: a fixed rule for small or untuned
// problems; otherwise a per-device, per-shape-bucket choice kept in the
// process and in the autotune store, measured once on zero-filled samples.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "tensor/gpu/tile_store.h"
#include "util/env.h"

namespace qn::tensor::kernel_store {

// Chooses the workgroup tile of a GPU matrix product and keeps the choice, so that a shape bucket
// is measured and from then on looked up. select_matmul_tile drives it: small products and
// disabled tuning take the fixed rule, then come the process cache and the store, and after them a
// timed sweep over candidates. The same key and tuning context, both built from bucketed
// dimensions, serve the lookups and the final record, so a change to either orphans stored
// entries. The sample helpers supply zero-filled buffers, shrunk until a slow device can run them
// within the time budget.
std::expected<bool, StoreIoError> record_tile_config(const std::filesystem::path& path, const std::string& key,
                                                     const KernelTuneContext& context, double score,
                                                     const StoredTileConfig& value) {
  return record_entry(path, key, context.to_json(), score, value.to_json());
}

std::vector<ScoredEntry> lookup_tile_configs(const std::filesystem::path& path, const std::string& key,
                                             const KernelTuneContext& context, std::size_t limit) {
  return lookup_entries(path, key, context.to_json(), limit);
}

std::optional<wgpu_dense::MatmulTileConfig> best_tile_config(const std::filesystem::path& path,
                                                             const std::string& key,
                                                             const KernelTuneContext& context,
                                                             std::optional<wgpu_dense::MatmulTileConfig> fallback) {
  // One entry is asked for, the nearest to this context. An absent entry and unreadable parameters
  // both lead to the fallback.
  auto nearest = lookup_entries(path, key, context.to_json(), 1);
  if (nearest.empty()) return fallback;
  const StoreJson& params = nearest.front().entry.params;
  // A null parameter value yields no tile even when the caller gave a fallback; select_matmul_tile
  // passes no fallback, so there each of these outcomes leads on to measuring.
  if (params.is_null()) return std::nullopt;
  auto tile = StoredTileConfig::from_json(params);
  if (!tile) return fallback;
  return wgpu_dense::MatmulTileConfig{tile->tile_m, tile->tile_n, tile->tile_k};
}

}  // namespace qn::tensor::kernel_store

namespace qn::tensor::wgpu_dense {

// Process cache of chosen tiles (matmul.cpp).
std::optional<MatmulTileConfig> cached_tile(WgpuDenseContext& ctx, const std::string& key);
void cache_tile(WgpuDenseContext& ctx, const std::string& key, MatmulTileConfig tile);

namespace {

// Sum of the relative differences of the three dimensions, each between 0 and 1, so the result
// lies between 0 and 3. (32, 8, 16) against (16, 16, 16) gives 16/32 + 8/16 + 0 = 1.0. The 1.0 in
// the maximum avoids 0/0 when both dimensions are zero.
double tile_distance(MatmulTileConfig a, MatmulTileConfig b) {
  auto part = [](std::uint32_t x, std::uint32_t y) {
    const double hi = std::max({double(x), double(y), 1.0});
    return std::fabs(double(x) - double(y)) / hi;
  };
  return part(a.tile_m, b.tile_m) + part(a.tile_n, b.tile_n) + part(a.tile_k, b.tile_k);
}

// Tuning is on unless the variable is exactly "0"; an unset variable differs from that value and
// so leaves it on.
bool autotune_enabled() { return qn::util::env_get("QUENLITH_AUTOTUNE") != std::optional<std::string>("0"); }

// Runs one product of the samples with `tile`; returns its time in seconds
// (when `timed`) or an error text.
std::expected<double, std::string> run_sample(WgpuDenseContext& ctx, MatmulTileConfig tile, api::Buffer lhs,
                                              const MatmulRhsUpload& rhs, api::Buffer out, std::uint64_t rows,
                                              std::uint64_t inner, std::uint64_t cols, const char* label) {
  // The error scope covers recording and closing the command buffer. It is finished before the
  // clock starts, so an invalid tile is reported as an error and validation does not count in the
  // time.
  ErrorScope scope(ctx);
  OwnedEncoder encoder = create_encoder(ctx, label);
  if (auto error = encode_matmul(ctx, encoder.get(), lhs, rhs.buffer->get(), rhs.kind, 1.0f,
                                 rhs.scales ? rhs.scales->get() : nullptr, out, rows, inner, cols, tile, 0, 0, nullptr,
                                 nullptr, false)) {
    return std::unexpected(error->message);
  }
  api::CommandBufferDescriptor desc{nullptr, {"", 0}};
  OwnedCommandBuffer commands(ctx.fn->commandEncoderFinish(encoder.get(), &desc), ctx.fn->commandBufferRelease);
  if (auto error = scope.finish()) return std::unexpected(*error);
  api::CommandBuffer handle = commands.get();
  const auto start = std::chrono::steady_clock::now();
  ctx.fn->queueSubmit(ctx.queue, 1, &handle);
  // The second argument makes the poll wait for the submitted work; without it the measured time
  // would cover little more than the submission itself.
  ctx.fn->devicePoll(ctx.device, 1, nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Zero-filled operands and output of one sample shape.
struct SampleBuffers {
  OwnedBuffer lhs, out;
  MatmulRhsUpload rhs;
};

// Sample dimensions come from matmul_tune_context, at most 1024 each, so one operand is at most
// 1024 x 1024 x 4 bytes = 4 MiB. The right operand takes the normal upload path, so with 8-bit
// operands enabled a sample of at least kQuantizeMinValues values is timed in that form.
std::optional<SampleBuffers> sample_buffers(WgpuDenseContext& ctx, const TuningSample& s) {
  std::vector<float> zeros_lhs(s.rows * s.inner, 0.0f), zeros_rhs(s.inner * s.cols, 0.0f);
  SampleBuffers b;
  ErrorScope scope(ctx);
  b.lhs = create_buffer_init(ctx, "qn.tensor.wgpu_dense.autotune.lhs", zeros_lhs.data(), zeros_lhs.size() * 4,
                             api::buffer_usage::Storage);
  b.rhs = upload_matmul_rhs(ctx, zeros_rhs, s.inner, s.cols);
  b.out = create_buffer(ctx, "qn.tensor.wgpu_dense.autotune.out", s.rows * s.cols * 4,
                        api::buffer_usage::Storage | api::buffer_usage::CopySrc);
  if (scope.finish()) return std::nullopt;
  return b;
}

// One sample run of the sweep may take this long: the sweep makes four runs
// of up to sixteen candidates, so it stays within about three seconds on
// any device.
constexpr double kSampleRunBudgetSeconds = 0.05;

}  // namespace

// Shrinks the tuning context's sample to what this device can run quickly, timing the probe tile
// at growing sizes. A 1024 cube starts at 64 x 64 x 64 and may grow through 128, 256 and 512 to
// the full size. A probe tile the device cannot run gives no timing, so the full sample is
// returned.
TuningSample matmul_tuning_sample(WgpuDenseContext& ctx, const KernelTuneContext& tune, MatmulTileConfig probe_tile) {
  const TuningSample full{tune.sample_rows, tune.sample_inner, tune.sample_cols};
  if (!tile_fits_device(ctx, probe_tile)) return full;
  // Each dimension divided by 16, 8, 4, 2 and 1 in turn (each step at most
  // eight times the work of the last); the next step is taken only while it
  // would stay within the budget.
  auto scaled = [&](std::uint64_t divisor) {
    // Rounds up, so a dimension of 20 divided by 16 becomes 2, and none falls below 1.
    auto part = [&](std::uint64_t d) { return std::max<std::uint64_t>(1, (d + divisor - 1) / divisor); };
    return TuningSample{part(full.rows), part(full.inner), part(full.cols)};
  };
  TuningSample chosen = scaled(16);
  bool warmed = false;
  for (std::uint64_t divisor = 16; divisor > 1; divisor /= 2) {
    auto buffers = sample_buffers(ctx, chosen);
    if (!buffers) return chosen;
    auto run = [&] {
      return run_sample(ctx, probe_tile, buffers->lhs.get(), buffers->rhs, buffers->out.get(), chosen.rows,
                        chosen.inner, chosen.cols, "qn.tensor.wgpu_dense.autotune.probe");
    };
    if (!warmed) {
      if (!run()) return chosen;  // compiles the pipeline; untimed
      warmed = true;
    }
    auto seconds = run();
    // The next size is up to 2 x 2 x 2 = 8 times the work, so growth stops once a run exceeds 0.05
    // / 8 = 6.25 ms. A failed run also keeps the current size.
    if (!seconds || *seconds * 8.0 > kSampleRunBudgetSeconds) return chosen;
    chosen = scaled(divisor / 2);
  }
  return chosen;
}

std::vector<MatmulTileConfig> static_tile_candidates() {
  return {{8, 8, 8},    {8, 12, 16},  {12, 8, 16}, {16, 16, 8},  {16, 16, 16}, {32, 8, 8},
          {8, 32, 8},   {24, 12, 16}, {12, 24, 16}, {32, 8, 16}, {8, 32, 16},  {16, 24, 16}};
}

// Tall results get tall tiles and wide results wide ones, with a factor of two as the border: 100
// x 40 has 2 x 40 < 100 and takes 32 x 8, while 100 x 50 misses the strict comparison and takes 16
// x 16. Results below 33 in both directions use the 8-cube whatever the inner dimension.
MatmulTileConfig default_matmul_tile(std::uint64_t rows, std::uint64_t inner, std::uint64_t cols) {
  const std::uint32_t r = static_cast<std::uint32_t>(rows), k = static_cast<std::uint32_t>(inner),
                      c = static_cast<std::uint32_t>(cols);
  if (r < 33 && c < 33) return {8, 8, 8};
  MatmulTileConfig t;
  if (2ull * c < r) {
    t.tile_m = 32, t.tile_n = 8;
  } else if (2ull * r < c) {
    t.tile_m = 8, t.tile_n = 32;
  } else {
    t.tile_m = 16, t.tile_n = 16;
  }
  t.tile_k = k > 64 ? 16 : 8;
  return t;
}

// Shapes whose dimensions fall in the same buckets share one key, and so one tile. The run count
// is part of the text: it has to change together with c.runs, the timing loop and the divisor of
// the mean.
std::string gpu_matmul_key(const WgpuDenseContext& ctx, std::size_t rows, std::size_t inner, std::size_t cols) {
  const AdapterSummary& a = ctx.adapter_info;
  std::string key = "wgpu.matmul.v01|" + adapter_key_prefix(a);
  key += std::to_string(bucket_dim(rows)) + "x" + std::to_string(bucket_dim(inner)) + "x" +
         std::to_string(bucket_dim(cols)) + "|runs3";
  return key;
}

KernelTuneContext matmul_tune_context(std::size_t rows, std::size_t inner, std::size_t cols) {
  // Caps a sample dimension at 1024, so large products are judged on a smaller one.
  auto sample = [](std::uint64_t b) { return std::clamp<std::uint64_t>(bucket_dim(b), 1, 1024); };
  KernelTuneContext c;
  c.rows = bucket_dim(rows);
  c.inner = bucket_dim(inner);
  c.cols = bucket_dim(cols);
  c.sample_rows = sample(c.rows);
  c.sample_inner = sample(c.inner);
  c.sample_cols = sample(c.cols);
  c.revision = 1;
  c.runs = 3;
  return c;
}

// Orders the tiles to measure. Every listed tile is still tried, so the order decides between
// equal times, where the earlier one wins. Four stored entries plus the twelve static tiles give
// at most sixteen.
std::vector<MatmulTileConfig> ranked_tile_candidates(std::uint64_t sample_rows, std::uint64_t sample_cols,
                                                     const std::vector<ScoredEntry>& stored) {
  std::vector<MatmulTileConfig> list;
  if (sample_rows > 2 * sample_cols) {
    list = {{32, 8, 16}, {24, 12, 16}};
  } else if (sample_cols > 2 * sample_rows) {
    list = {{8, 32, 16}, {12, 24, 16}};
  }
  std::vector<std::pair<MatmulTileConfig, double>> remembered;
  for (const ScoredEntry& e : stored) {
    auto tile = StoredTileConfig::from_json(e.entry.params);
    if (!tile) continue;
    const MatmulTileConfig t{tile->tile_m, tile->tile_n, tile->tile_k};
    remembered.emplace_back(t, e.entry.score);
    if (std::find(list.begin(), list.end(), t) == list.end()) list.insert(list.begin(), t);
  }
  for (const MatmulTileConfig& t : static_tile_candidates()) {
    if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
  }
  if (remembered.empty()) return list;
  std::vector<std::pair<double, MatmulTileConfig>> ranked;
  for (const MatmulTileConfig& c : list) {
    double best = std::numeric_limits<double>::infinity();
    // Distance to a remembered tile plus that tile's score in seconds: a tile at distance 0 from
    // one that took 0.002 s ranks at 0.002, ahead of a tile 0.5 away from it. A stable sort keeps
    // list order among equal ranks.
    for (const auto& [t, s] : remembered) best = std::min(best, tile_distance(c, t) + s);
    ranked.emplace_back(best, c);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MatmulTileConfig> out;
  for (const auto& [v, c] : ranked) out.push_back(c);
  return out;
}

namespace {
// Whether the device can run this product with `tile`: the workgroup fits and
// the full inner dimension stays within the loop budget (the samples a tile
// is measured on are shallower than the products it then serves).
bool tile_runs_product(const WgpuDenseContext& ctx, MatmulTileConfig tile, std::uint64_t inner) {
  return tile_fits_device(ctx, tile) && matmul_fits_loop_budget(ctx, tile, inner);
}
}  // namespace

MatmulTileConfig select_matmul_tile(WgpuDenseContext& ctx, std::size_t rows, std::size_t inner, std::size_t cols) {
  std::size_t volume = 0;
  // The volume limit equals 32 x 32 x 32. A zero dimension or an overflowing product also counts
  // as not large, so neither reaches the tuning code.
  const bool large = rows != 0 && inner != 0 && cols != 0 && !__builtin_mul_overflow(rows, inner, &volume) &&
                     !__builtin_mul_overflow(volume, cols, &volume) && volume >= 32768;
  if (!large || !autotune_enabled()) return default_matmul_tile(rows, inner, cols);
  const auto path = kernel_store_path();
  if (!path) return default_matmul_tile(rows, inner, cols);

  const std::string key = gpu_matmul_key(ctx, rows, inner, cols);
  // A tile cached for the bucket may have been chosen for a shallower inner
  // dimension of it.
  if (auto hit = cached_tile(ctx, key)) {
    return tile_runs_product(ctx, *hit, inner) ? *hit : default_matmul_tile(rows, inner, cols);
  }
  const KernelTuneContext tune = matmul_tune_context(rows, inner, cols);
  std::fprintf(stderr, "[autotune] key=%s apply=true\n", key.c_str());

  const auto stored = kernel_store::lookup_tile_configs(*path, key, tune, 4);
  // The stored tile was measured for the bucket, so it must also pass for this product's own inner
  // dimension; otherwise the sweep runs again.
  if (auto best = kernel_store::best_tile_config(*path, key, tune, std::nullopt); best && tile_runs_product(ctx, *best, inner)) {
    cache_tile(ctx, key, *best);
    return *best;
  }

  const std::vector<MatmulTileConfig> candidates = ranked_tile_candidates(tune.sample_rows, tune.sample_cols, stored);
  // The measured samples are the tuning context's, made smaller on a device
  // too slow to run them within the budget.
  const TuningSample sample =
      matmul_tuning_sample(ctx, tune, default_matmul_tile(tune.sample_rows, tune.sample_inner, tune.sample_cols));
  const std::uint64_t sr = sample.rows, si = sample.inner, sc = sample.cols;
  std::optional<MatmulTileConfig> winner;
  double winner_time = 0;
  {
    auto buffers = sample_buffers(ctx, sample);
    if (!buffers) return default_matmul_tile(rows, inner, cols);
    const api::Buffer lhs = buffers->lhs.get(), out = buffers->out.get();
    const MatmulRhsUpload& rhs = buffers->rhs;
    for (const MatmulTileConfig& tile : candidates) {
      if (!tile_runs_product(ctx, tile, inner)) continue;
      // An untimed run first, so that building this tile's pipeline does not count in the three
      // timed ones. A tile that fails here is passed over.
      if (!run_sample(ctx, tile, lhs, rhs, out, sr, si, sc, "qn.tensor.wgpu_dense.autotune.warmup")) {
        continue;
      }
      double total = 0;
      bool failed = false;
      for (int run = 0; run < 3 && !failed; ++run) {
        auto t = run_sample(ctx, tile, lhs, rhs, out, sr, si, sc, "qn.tensor.wgpu_dense.autotune.sample");
        if (!t) {
          failed = true;
        } else {
          total += *t;
        }
      }
      if (failed) continue;
      const double mean = total / 3.0;
      // The strict comparison keeps the earlier candidate on a tie.
      if (!winner || mean < winner_time) {
        winner = tile;
        winner_time = mean;
      }
    }
  }
  if (winner) {
    // Cached before the store is written, and the store's result is ignored: a failed write costs
    // a new measurement in a later process, not this product.
    cache_tile(ctx, key, *winner);
    (void)kernel_store::record_tile_config(*path, key, tune, winner_time,
                                           StoredTileConfig{winner->tile_m, winner->tile_n, winner->tile_k});
    return *winner;
  }
  // No candidate could be measured. The rule is applied to the bucketed dimensions because the
  // cached tile serves the whole bucket; it is not stored, so a later process tries to measure
  // again.
  const MatmulTileConfig bucketed = default_matmul_tile(tune.rows, tune.inner, tune.cols);
  if (tile_fits_device(ctx, bucketed)) {
    cache_tile(ctx, key, bucketed);
    return bucketed;
  }
  return default_matmul_tile(rows, inner, cols);
}

}  // namespace qn::tensor::wgpu_dense
