// GPU matrix products: checks, results against CPU references (including the
// 8-bit right operands), quantisation rules, tile rules and tile tuning.
#include <gtest/gtest.h>

#include "tensor/gpu_test_support.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tensor/gpu/matmul.h"
#include "tensor/gpu/softmax_tune.h"
#include "tensor/gpu/tile_store.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/gpu/wgpu_testing.h"
#include "tensor/matmul.h"
#include "tensor/kernels/packed.h"
#include "tensor/tensor.h"
#include "util/env.h"

namespace {

using qn::test::error_of;

namespace wd = qn::tensor::wgpu_dense;
using Values = std::vector<float>;
using wd::MatmulTileConfig;

// The range is -1 to 1 by default, so a product element is at most inner in size. The fixed last
// argument is shared by all operands here, which leaves the seed to tell them apart.
Values sample(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  return qn::test::gpu_sample(n, seed, lo, hi, 5u);
}

// Turns a row-major inner x cols operand into the column-major form of a packed operand. With
// inner 3 and cols 4, element k = 1, c = 2 moves from 1 * 4 + 2 = 6 to 2 * 3 + 1 = 7. Each call
// makes new shared storage, and copies of the result share it; the tests of the upload cache
// depend on both.
qn::tensor::PackedRhs packed_of(const Values& rhs_row_major, std::size_t inner, std::size_t cols) {
  Values col_major(inner * cols);
  for (std::size_t k = 0; k < inner; ++k)
    for (std::size_t c = 0; c < cols; ++c) col_major[c * inner + k] = rhs_row_major[k * cols + c];
  qn::tensor::PackedRhs p;
  p.data = std::make_shared<const qn::tensor::AlignedVec>(qn::tensor::AlignedVec::from_span(col_major));
  p.cols = cols;
  p.inner = inner;
  return p;
}

// The right operand as the kernel sees it on the opt-in 8-bit path:
// dequantised from the plain upload's (or the packed upload's) form.
Values dequantised_rhs(const Values& rhs, std::size_t inner, std::size_t cols, bool packed) {
  Values col_major(inner * cols);
  for (std::size_t k = 0; k < inner; ++k)
    for (std::size_t c = 0; c < cols; ++c) col_major[c * inner + k] = rhs[k * cols + c];
  // The two quantisers expect different layouts: the packed one takes the column-major copy, the
  // plain one the row-major operand as it is. Their rounding and zero-column rules also differ, so
  // the caller has to name the path it compares with.
  const wd::QuantizedColumns q =
      packed ? wd::quantize_packed_columns(col_major, inner, cols) : wd::quantize_rhs_rows(rhs, inner, cols);
  // A column starts on a word boundary and holds four signed bytes to a word, so inner 5 takes (5
  // + 3) / 4 = 2 words and leaves three bytes of padding.
  const std::size_t stride = (inner + 3) / 4;
  Values out(inner * cols);
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t k = 0; k < inner; ++k) {
      // k / 4 picks the word and k % 4 the byte, lowest first. The cast to a signed byte restores
      // the sign: 0x81 becomes -127.
      const std::int8_t b = static_cast<std::int8_t>((q.words[c * stride + k / 4] >> (8 * (k % 4))) & 0xFF);
      out[k * cols + c] = float(b) * q.scales[c];
    }
  return out;
}

enum class Act { None, Relu, Gelu };

// The reference for all product variants. The order is fixed: sum in f64, bias, residual,
// activation, then scale, so the scale also multiplies the activated value. A null bias or
// residual is left out.
Values matmul_cpu(const Values& a, const Values& b, std::size_t rows, std::size_t inner, std::size_t cols,
                  const Values* bias, const Values* residual, Act act, float scale, bool a_transposed) {
  Values out(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      double acc = 0;
      for (std::size_t k = 0; k < inner; ++k) {
        // The transposed form stores the left operand as inner x rows, so the element for row r
        // and step k is at k * rows + r.
        const float av = a_transposed ? a[k * rows + r] : a[r * inner + k];
        acc += double(av) * b[k * cols + c];
      }
      if (bias) acc += (*bias)[c];
      if (residual) acc += (*residual)[r * cols + c];
      if (act == Act::Relu) acc = std::max(acc, 0.0);
      // The tanh approximation of GELU, applied to the sum after bias and residual have been
      // added. Applying it earlier would give a different function, not just a rounding
      // difference.
      if (act == Act::Gelu) acc = 0.5 * acc * (1 + std::tanh(0.7978845834732056 * (acc + 0.044715 * acc * acc * acc)));
      out[r * cols + c] = static_cast<float>(acc * scale);
    }
  return out;
}

// The error may be tol for references up to 1 in size and tol times the reference above that. The
// tolerance is a double since callers derive it from the inner dimension.
void expect_close(const Values& got, const Values& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(double(want[i])))) << what << " at " << i;
  }
}

// Sets an environment variable for the lifetime of the guard.
struct EnvGuard {
  std::string name;
  // Empty means the variable was not set, which is kept apart from a variable set to an empty
  // string, so that the destructor can restore either state.
  std::optional<std::string> saved;
  // saved is read through the member name, which works because name is declared, and so
  // initialised, first. Swapping the two members would read an unbuilt string. A value of
  // std::nullopt removes the variable for the life of the guard.
  EnvGuard(std::string n, std::optional<std::string> value) : name(std::move(n)), saved(qn::util::env_get(name.c_str())) {
    if (value) {
      qn::util::env_set(name.c_str(), *value);
    } else {
      qn::util::env_unset(name.c_str());
    }
  }
  // Guards on the same variable have to end in the reverse order of their making, as each one
  // restores what it found. The environment belongs to the whole process, so a guard that outlived
  // its test would change later ones.
  ~EnvGuard() {
    if (saved) {
      qn::util::env_set(name.c_str(), *saved);
    } else {
      qn::util::env_unset(name.c_str());
    }
  }
};

// Sets the limit back to 0 even when an ASSERT_ leaves the test early, so that later tests in the
// process run with the device's own limit.
struct LimitOverride {
  explicit LimitOverride(std::uint32_t n) { wd::testing::set_workgroup_limit_override(n); }
  ~LimitOverride() { wd::testing::set_workgroup_limit_override(0); }
};

// ---- checks -----------------------------------------------------------------

TEST(GpuMatmulErrors, ChecksRunInOrderBeforeTheDevice) {
  // The shapes make six and twelve the right lengths for the left and right operand, and four and
  // eight those for bias and residual. The zero-dimension case passes two wrong lengths as well,
  // and the text shows that the dimensions are checked before them.
  const Values six = sample(6, 1), five = sample(5, 2), twelve = sample(12, 3), eleven = sample(11, 4);
  const Values four = sample(4, 5), three = sample(3, 6), seven = sample(7, 7);
  // A packed operand carries its own sizes, which must agree with the arguments. The case with
  // inner 4 and cols 3 gets both wrong and expects the complaint about the inner dimension.
  const auto packed = packed_of(twelve, 3, 4);  // inner 3, cols 4
  // Shapes: rows 2, inner 3, cols 4.
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"zero dim first", [&] { return error_of(wd::matmul(five, eleven, 0, 3, 4)); }, "matrix dimensions must be positive"},
      {"lhs", [&] { return error_of(wd::matmul(five, twelve, 2, 3, 4)); }, "lhs buffer length mismatch: expected 6 elements, got 5"},
      {"rhs", [&] { return error_of(wd::matmul(six, eleven, 2, 3, 4)); }, "rhs buffer length mismatch: expected 12 elements, got 11"},
      {"fused bias before residual", [&] { return error_of(wd::matmul_fused(six, twelve, Values(5), 2, 3, 4, false, seven)); }, "bias length mismatch: expected 4 elements, got 5"},
      {"fused residual", [&] { return error_of(wd::matmul_fused(six, twelve, four, 2, 3, 4, true, seven)); }, "residual length mismatch: expected 8 elements, got 7"},
      {"fused zero", [&] { return error_of(wd::matmul_fused(six, twelve, four, 2, 0, 4, true)); }, "matrix dimensions must be positive"},
      {"lhs_t lhs", [&] { return error_of(wd::matmul_lhs_transpose_scaled(five, twelve, 3, 2, 4, 1.0f)); }, "lhs buffer length mismatch: expected 6 elements, got 5"},
      {"lhs_t rhs", [&] { return error_of(wd::matmul_lhs_transpose_scaled(six, eleven, 3, 2, 4, 1.0f)); }, "rhs buffer length mismatch: expected 12 elements, got 11"},
      {"packed inner first", [&] { return error_of(wd::matmul_prepacked(Values(8), packed, 2, 4, 3)); }, "packed rhs inner dimension mismatch"},
      {"packed cols", [&] { return error_of(wd::matmul_prepacked(six, packed, 2, 3, 5)); }, "packed rhs column dimension mismatch"},
      {"packed lhs", [&] { return error_of(wd::matmul_prepacked(five, packed, 2, 3, 4)); }, "lhs buffer length mismatch: expected 6 elements, got 5"},
      {"packed bias", [&] { return error_of(wd::matmul_prepacked_bias(six, packed, three, 2, 3, 4)); }, "bias length mismatch: expected 4 elements, got 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// ---- quantisation -------------------------------------------------------------

TEST(GpuMatmulQuantize, PlainUploadRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // inner 5, cols 3 (row-major): column 0 regular, column 1 zeros, column 2 with a NaN.
  const Values rhs = {1.0f, 0, 2.0f, -0.5f, 0, nan, 0.25f, 0, -4.0f, -1.0f, 0, 1.0f, 0.1f, 0, 0.0f};
  // The largest sizes per column are 1, 0 and 4, the last because the NaN is passed over, and the
  // scale is that size divided by 127. A zero column keeps scale 0 on this path.
  const wd::QuantizedColumns q = wd::quantize_rhs_rows(rhs, 5, 3);
  ASSERT_EQ(q.words.size(), 6u);  // two words per column
  EXPECT_FLOAT_EQ(q.scales[0], 1.0f / 127.0f);
  EXPECT_EQ(q.scales[1], 0.0f);
  EXPECT_FLOAT_EQ(q.scales[2], 4.0f / 127.0f);  // the NaN does not count
  // Five values need two words, so column c starts at word 2 * c. The cast brings back the sign of
  // the byte.
  auto byte = [&](std::size_t c, std::size_t k) {
    return static_cast<std::int8_t>((q.words[c * 2 + k / 4] >> (8 * (k % 4))) & 0xFF);
  };
  // Times 127 the column is 127, -63.5, 31.75, -127 and 12.7. The tie at -63.5 goes to -64, which
  // tells rounding away from zero from rounding up.
  const int col0[] = {127, -64, 32, -127, 13};  // x / scale rounded half away from zero
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(byte(0, k), col0[k]) << k;
  // Bytes 5 to 7 of the second word belong to no value. They must be zero so that a kernel reading
  // whole words adds nothing for them.
  for (std::size_t k = 5; k < 8; ++k) EXPECT_EQ(byte(0, k), 0) << "padding " << k;
  // Words 2 and 3 are the zero column. Dividing its values by their scale of 0 would give NaN, so
  // the quantiser has to treat this column on its own.
  EXPECT_EQ(q.words[2], 0u);
  EXPECT_EQ(q.words[3], 0u);
  EXPECT_EQ(byte(2, 1), 0) << "NaN becomes 0";
  EXPECT_EQ(byte(2, 2), -127);
}

TEST(GpuMatmulQuantize, PackedUploadRulesDiffer) {
  // Column-major inner 2, cols 2: column 0 zeros, column 1 = {-3, 1.5}.
  const Values col_major = {0, 0, -3.0f, 1.5f};
  // Inner 2 fits into one word, so word 0 is the zero column and word 1 holds -3 and 1.5 in its
  // two low bytes.
  const wd::QuantizedColumns q = wd::quantize_packed_columns(col_major, 2, 2);
  EXPECT_EQ(q.scales[0], 1.0f) << "an all-zero column gets scale 1";
  EXPECT_FLOAT_EQ(q.scales[1], 3.0f / 127.0f);
  EXPECT_EQ(q.words[0], 0u);
  EXPECT_EQ(static_cast<std::int8_t>(q.words[1] & 0xFF), -127) << "clamped to -127, not -128";
  // 1.5 divided by 3 / 127 is 63.5, a tie that the f32 division may leave on either side, so both
  // 63 and 64 are accepted.
  EXPECT_NEAR(static_cast<std::int8_t>((q.words[1] >> 8) & 0xFF), 63.5, 0.5);
}

TEST(GpuMatmulQuantize, UploadKindFollowsTheSwitchAndTheElementCount) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  using Kind = wd::MatmulRhsKind;
  // The 8-bit form needs the switch set to exactly 1 and at least 4096 elements in all: 64 x 64 =
  // 4096 qualifies, 63 x 65 = 4095 does not. The last two rows show that a large operand stays f32
  // when the switch says 0 or true.
  struct Case {
    std::optional<std::string> quantize;
    std::size_t inner, cols;
    Kind want;
  } cases[] = {{"1", 4095, 1, Kind::F32},       {"1", 4096, 1, Kind::QuantizedI8}, {"1", 64, 64, Kind::QuantizedI8},
               {"1", 63, 65, Kind::F32},        {std::nullopt, 4096, 1, Kind::F32}, {std::nullopt, 64, 64, Kind::F32},
               {"0", 128, 128, Kind::F32},      {"true", 128, 128, Kind::F32}};
  for (const Case& c : cases) {
    // The guard lives for one round and has to exist before the uploads, because the switch is
    // looked up while they run. A value of std::nullopt tests the unset variable.
    EnvGuard env("QUENLITH_WGPU_QUANTIZE_RHS", c.quantize);
    const std::string what = c.quantize.value_or("<unset>") + " " + std::to_string(c.inner) + "x" + std::to_string(c.cols);
    const Values rhs = sample(c.inner * c.cols, 9);
    auto up = wd::upload_matmul_rhs(*ctx, rhs, c.inner, c.cols);
    EXPECT_EQ(up.kind, c.want) << what;
    // The scales buffer exists for the 8-bit kind only. A caller such as run_with_tile tests it
    // for null before taking its handle.
    EXPECT_EQ(up.scales != nullptr, c.want == Kind::QuantizedI8) << what;
    // New packed storage is made in every round, so the record fetched below cannot be one that
    // was uploaded under the switch setting of an earlier case.
    qn::tensor::PackedRhs packed = packed_of(rhs, c.inner, c.cols);
    auto record = wd::gpu_packed_rhs(*ctx, packed, {8, 8, 8});
    ASSERT_TRUE(record) << what << ": " << record.error().message;
    EXPECT_EQ((*record)->upload.kind, c.want) << what << " packed";
  }
}

// ---- tile rules -----------------------------------------------------------------

TEST(GpuMatmulTiles, DefaultRule) {
  // r and c choose the footprint and k the depth. In this table 100 x 20 gets 32 x 8, 10 x 100
  // gets 8 x 32, and equal sides get 8 x 8 at 32 but 16 x 16 at 40. The depth is 16 for k of 65
  // and 100 and 8 for k up to 64.
  struct Case {
    std::uint64_t r, k, c;
    MatmulTileConfig want;
  } cases[] = {
      {31, 31, 31, {8, 8, 8}},   {32, 32, 32, {8, 8, 8}},   {100, 100, 20, {32, 8, 16}},
      {40, 10, 40, {16, 16, 8}}, {10, 65, 100, {8, 32, 16}}, {64, 64, 64, {16, 16, 8}},
  };
  for (const Case& c : cases) {
    const MatmulTileConfig t = wd::default_matmul_tile(c.r, c.k, c.c);
    EXPECT_EQ(t, c.want) << c.r << "x" << c.k << "x" << c.c;
  }
}

TEST(GpuMatmulTiles, CandidateOrder) {
  // The static list is the base of each ranking: with no stored entry the ranked list holds the
  // same 12 tiles, and for a square sample also in the same order.
  const auto statics = wd::static_tile_candidates();
  ASSERT_EQ(statics.size(), 12u);
  EXPECT_EQ(wd::ranked_tile_candidates(64, 64, {}), statics) << "square samples: static order";
  // The order follows the shape of the sample. 512 rows by 64 columns bring the tall tiles to the
  // front, and the swapped sample further down brings their mirror images.
  auto tall = wd::ranked_tile_candidates(512, 64, {});
  ASSERT_EQ(tall.size(), 12u);
  EXPECT_EQ(tall[0], (MatmulTileConfig{32, 8, 16}));
  EXPECT_EQ(tall[1], (MatmulTileConfig{24, 12, 16}));
  auto wide = wd::ranked_tile_candidates(64, 512, {});
  EXPECT_EQ(wide[0], (MatmulTileConfig{8, 32, 16}));
  EXPECT_EQ(wide[1], (MatmulTileConfig{12, 24, 16}));
  // A stored tile outside the static list joins them; ranking by distance
  // plus score puts it (distance 0) first.
  qn::tensor::ScoredEntry stored;
  // 4 x 4 x 4 is not in the static list, so the result grows from 12 to 13 entries. The score is
  // kept tiny so that the distance decides the place of the tile.
  stored.entry.params = qn::tensor::StoredTileConfig{4, 4, 4}.to_json();
  stored.entry.score = 0.001;
  auto ranked = wd::ranked_tile_candidates(64, 64, {stored});
  ASSERT_EQ(ranked.size(), 13u);
  EXPECT_EQ(ranked[0], (MatmulTileConfig{4, 4, 4}));
  EXPECT_EQ(ranked[1], (MatmulTileConfig{8, 8, 8})) << "the nearest static tile follows";
}

TEST(GpuMatmulTiles, KeyAndContext) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  // Dimensions enter the key as buckets and not as given: 100, 300 and 2000 become 96, 288 and
  // 1984. Products of similar size therefore share one measurement.
  const std::string key = wd::gpu_matmul_key(*ctx, 100, 300, 2000);
  EXPECT_TRUE(key.starts_with("wgpu.matmul.v01|")) << key;
  EXPECT_TRUE(key.ends_with("|96x288x1984|runs3")) << key;
  EXPECT_EQ(key.find(' '), std::string::npos) << key;
  // The tuning context uses the same buckets as the key. The cap applies to the sample alone: the
  // 1984 columns stay in cols while sample_cols drops to 1024, and the 96 rows are below the cap
  // and stay.
  const auto tune = wd::matmul_tune_context(100, 300, 2000);
  EXPECT_EQ(tune.rows, 96u);
  EXPECT_EQ(tune.inner, 288u);
  EXPECT_EQ(tune.cols, 1984u);
  EXPECT_EQ(tune.sample_cols, 1024u) << "samples are capped at 1024";
  EXPECT_EQ(tune.sample_rows, 96u);
}

// Both GPU keys spell the adapter through the sanitiser, ids in lower-case
// hexadecimal of at least four digits, and bucket the dimensions.
TEST(GpuMatmulTiles, KeysSpellTheAdapterExactly) {
  // Builds a context of its own and does not take the shared one, because the test overwrites the
  // adapter fields. On the shared context the false adapter would end up in the keys of later
  // tests.
  auto built = wd::build_wgpu_dense_context();
  if (!built) GTEST_SKIP() << "no GPU adapter: " << built.error().message;
  wd::WgpuDenseContext& ctx = **built;
  ctx.adapter_info.name = "Foo Bar/1.0";
  ctx.adapter_info.vendor_id = 0x10;
  ctx.adapter_info.device_id = 0x12345;
  ctx.adapter_info.backend_type = static_cast<std::uint32_t>(wd::api::BackendType::Vulkan);
  ctx.adapter_info.driver = "drv|x";
  ctx.adapter_info.driver_info = "info 1\xc3\xa9";
  // A blank becomes a dash, while the slash, the bar and the two-byte character each become one
  // underscore. The bar separates the fields of a key, so it may not survive inside one. 0x10 is
  // padded to 0010 and 0x12345 keeps its five digits.
  const std::string adapter = "|Foo-Bar_1.0|0010|12345|Vulkan|drv_x|info-1_|";
  EXPECT_EQ(wd::gpu_matmul_key(ctx, 100, 300, 2000), "wgpu.matmul.v01" + adapter + "96x288x1984|runs3");
  EXPECT_EQ(wd::softmax_variant_key(ctx, 3, 0, {0, 0, 2, 3, 5}),
            "wgpu.softmax.v02" + adapter + "8x0|flags5|tile2|stripes3|samples3");
}

// Gives each test an empty tile store in a directory of its own and leaves tuning on, whatever the
// environment said before. The tile cache inside the process is not cleared between tests, so a
// test that expects a measurement needs a shape bucket that no other test has used.
class GpuMatmulTuning : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = wd::context();
    // A skip in SetUp keeps the test body from running, but TearDown is still called. The guards
    // are optionals for that reason: they may be empty by then.
    if (!ctx) GTEST_SKIP() << "no GPU adapter: " << ctx.error().message;
    ctx_ = *ctx;
    // The process id and the test name keep runs in parallel apart, and the removal below clears
    // what a stopped run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() / ("qn_gpu_tune_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    store_ = dir_ / "kernels.json";
    store_env_.emplace("QUENLITH_AUTOTUNE_STORE", store_.string());
    // Tuning is on when the variable is unset, so it is removed rather than set to some value.
    tune_env_.emplace("QUENLITH_AUTOTUNE", std::nullopt);
  }
  void TearDown() override {
    store_env_.reset();
    tune_env_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<wd::WgpuDenseContext> ctx_;
  std::filesystem::path dir_, store_;
  // Optional so that SetUp can build them once the store path is known, and so that TearDown can
  // restore the environment before the directory goes.
  std::optional<EnvGuard> store_env_, tune_env_;
};

TEST_F(GpuMatmulTuning, SmallProblemsAndDisabledTuningUseTheRule) {
  ::testing::internal::CaptureStderr();
  // 31 x 31 x 31 gets the rule's tile with tuning on. The second product is large enough to be
  // tuned and therefore needs the switch to show the rule.
  EXPECT_EQ(wd::select_matmul_tile(*ctx_, 31, 31, 31), (MatmulTileConfig{8, 8, 8}));
  {
    EnvGuard off("QUENLITH_AUTOTUNE", "0");
    EXPECT_EQ(wd::select_matmul_tile(*ctx_, 100, 100, 20), (MatmulTileConfig{32, 8, 16}));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Both signs of a measurement must be missing, the log line and the store file. Comparing tiles
  // alone would not do, as a measurement can pick the same tile as the rule.
  EXPECT_EQ(log.find("[autotune]"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(store_));
}

// Only exactly "0" switches tuning off.
TEST_F(GpuMatmulTuning, OnlyExactlyZeroSwitchesTuningOff) {
  struct Case {
    std::string value;
    std::size_t inner;  // a shape bucket of its own per case
    bool tuned;
  } cases[] = {{"0", 1100, false}, {"00", 1200, true}, {"false", 1300, true}, {"", 1400, true}};
  for (const Case& c : cases) {
    // This guard sits inside the fixture's guard on the same variable and ends with the round, so
    // each case starts from the unset state.
    EnvGuard tune("QUENLITH_AUTOTUNE", c.value);
    ::testing::internal::CaptureStderr();
    (void)wd::select_matmul_tile(*ctx_, 40, c.inner, 40);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string key = wd::gpu_matmul_key(*ctx_, 40, c.inner, 40);
    // The whole captured text is compared, so a second log line would fail too. The store is asked
    // as well: a tuned shape must have left an entry under its key and an untuned one must not.
    EXPECT_EQ(log, c.tuned ? "[autotune] key=" + key + " apply=true\n" : "") << "'" << c.value << "'";
    EXPECT_EQ(qn::tensor::kernel_store::best_tile_config(store_, key, wd::matmul_tune_context(40, c.inner, 40),
                                                         std::nullopt)
                  .has_value(),
              c.tuned)
        << "'" << c.value << "'";
  }
}

TEST_F(GpuMatmulTuning, MeasuresOnceRecordsAndCaches) {
  // A shape bucket no other test uses: 40 x 824 x 40.
  ::testing::internal::CaptureStderr();
  // The store is empty and the bucket is new, so this call has to measure. The expected log line
  // consists of the key and the note that the result was applied.
  const MatmulTileConfig first = wd::select_matmul_tile(*ctx_, 40, 820, 40);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string key = wd::gpu_matmul_key(*ctx_, 40, 820, 40);
  EXPECT_EQ(log, "[autotune] key=" + key + " apply=true\n");
  EXPECT_TRUE(wd::tile_fits_device(*ctx_, first));
  const auto statics = wd::static_tile_candidates();
  // With nothing stored, the candidates are the static tiles alone, so the winner must be one of
  // them. Which one wins depends on timing and is not checked.
  EXPECT_NE(std::find(statics.begin(), statics.end(), first), statics.end());
  // The winner is in the store under the key, with the tuning context.
  const auto tune = wd::matmul_tune_context(40, 820, 40);
  auto best = qn::tensor::kernel_store::best_tile_config(store_, key, tune, std::nullopt);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, first);
  // Same bucket again: the process cache answers, with no log line and no store read.
  std::filesystem::remove(store_);
  ::testing::internal::CaptureStderr();
  // 41 x 823 x 39 falls into the same bucket as 40 x 820 x 40, so it must get the same tile. As
  // the store file was removed just before, the answer cannot come from it, and its absence
  // afterwards shows that nothing was measured and written again.
  EXPECT_EQ(wd::select_matmul_tile(*ctx_, 41, 823, 39), first);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(store_));
}

// Stored tiles are validated before use; an invalid one is measured over,
// and the measured winner (a valid tile) replaces it in the process cache.
TEST_F(GpuMatmulTuning, StoredTileIsUsedOnlyWhenValid) {
  // The device limit is in bytes and an f32 takes four. The last case needs (8 + 8) x tile_k
  // floats, so storage_floats / 16 + 1 is the first depth that does not fit: 16384 bytes are 4096
  // floats, the depth is 257, and 16 x 257 = 4112 is too many.
  const std::uint32_t storage_floats = ctx_->limits.maxComputeWorkgroupStorageSize / 4;
  struct Case {
    std::string name;
    std::size_t rows, inner, cols;  // a shape bucket of its own
    MatmulTileConfig stored;
    bool used;
  } cases[] = {
      {"fits", 48, 900, 48, {4, 4, 4}, true},
      {"too many invocations", 56, 960, 56, {64, 64, 8}, false},
      {"zero rows", 48, 1000, 40, {0, 8, 8}, false},
      {"zero depth", 40, 1000, 48, {8, 8, 0}, false},
      // (8 + 8) x tile_k floats of workgroup memory exceed the device's storage.
      {"workgroup storage", 56, 1000, 40, {8, 8, storage_floats / 16 + 1}, false},
  };
  for (const Case& c : cases) {
    const auto tune = wd::matmul_tune_context(c.rows, c.inner, c.cols);
    const std::string key = wd::gpu_matmul_key(*ctx_, c.rows, c.inner, c.cols);
    // The entry is written straight into the store before the shape is first selected, in the
    // place where an earlier process would have left it.
    ASSERT_TRUE(qn::tensor::kernel_store::record_tile_config(
        store_, key, tune, 0.5, {c.stored.tile_m, c.stored.tile_n, c.stored.tile_k}));
    ::testing::internal::CaptureStderr();
    const MatmulTileConfig chosen = wd::select_matmul_tile(*ctx_, c.rows, c.inner, c.cols);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(wd::tile_fits_device(*ctx_, c.stored), c.used) << c.name;
    if (c.used) {
      // 4 x 4 x 4 is outside the static list, so a measurement without the store could not have
      // produced it: this result shows that the stored tile was used.
      EXPECT_EQ(chosen, c.stored) << c.name;
      continue;
    }
    EXPECT_NE(chosen, c.stored) << c.name;
    EXPECT_TRUE(wd::tile_fits_device(*ctx_, chosen)) << c.name;
    // The measured winner is recorded and is what later calls get.
    auto best = qn::tensor::kernel_store::best_tile_config(store_, key, tune, std::nullopt);
    ASSERT_TRUE(best) << c.name;
    EXPECT_EQ(*best, chosen) << c.name;
    // The second call must not fall back to the invalid entry, even though it was recorded first
    // and under the same key.
    EXPECT_EQ(wd::select_matmul_tile(*ctx_, c.rows, c.inner, c.cols), chosen) << c.name;
  }
}

// A stored tile whose per-step loops are too long for the software adapter's
// loop budget at the product's inner dimension (it fits the device and would
// run the shallow samples) is measured over, and the product is right.
TEST_F(GpuMatmulTuning, StoredTileBeyondTheLoopBudgetIsMeasuredOver) {
  if (!ctx_->adapter_info.is_software) GTEST_SKIP() << "not a software adapter";
  // 25600 right-hand values are above the 4096 from which the 8-bit form applies, so the switch
  // has to be off for the f32 tolerance to hold.
  EnvGuard quant("QUENLITH_WGPU_QUANTIZE_RHS", std::nullopt);
  // At depth 64 the product takes 25600 / 64 = 400 steps of 193 loop iterations, 77200 in all
  // against a cap of 65535. The depth itself is no problem for the device, so only a check that
  // knows the inner dimension can turn this tile down.
  const std::size_t rows = 4, inner = 25600, cols = 1;
  const MatmulTileConfig deep{1, 1, 64};
  ASSERT_TRUE(wd::tile_fits_device(*ctx_, deep));
  const auto tune = wd::matmul_tune_context(rows, inner, cols);
  const std::string key = wd::gpu_matmul_key(*ctx_, rows, inner, cols);
  // The tiny score of 1e-9 makes the deep tile look like the best one on record, so it can lose
  // only through validation.
  ASSERT_TRUE(qn::tensor::kernel_store::record_tile_config(store_, key, tune, 1e-9, {1, 1, 64}));
  const Values a = sample(rows * inner, 131), b = sample(inner * cols, 132);
  ::testing::internal::CaptureStderr();
  const MatmulTileConfig chosen = wd::select_matmul_tile(*ctx_, rows, inner, cols);
  auto got = wd::matmul(a, b, rows, inner, cols);
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(chosen, deep);
  // The replacement is tested against the real inner dimension. That it ran a shallow sample
  // during tuning says nothing about 25600.
  EXPECT_TRUE(wd::matmul_fits_loop_budget(*ctx_, chosen, inner));
  ASSERT_TRUE(got) << got.error().message;
  expect_close(*got, matmul_cpu(a, b, rows, inner, cols, nullptr, nullptr, Act::None, 1.0f, false),
               2e-6 * double(inner) + 1e-6, "4x25600x1");
}

// With tuning on, whichever tile the tuner settles on gives the f32 product.
TEST_F(GpuMatmulTuning, TunedProductsMatchTheF32Product) {
  EnvGuard quant("QUENLITH_WGPU_QUANTIZE_RHS", std::nullopt);
  struct Case {
    // The last two shapes have a single column and a long inner dimension, where most of the work
    // is in the steps over the depth and not in the number of tiles.
    std::size_t rows, inner, cols;
  } cases[] = {{64, 64, 64}, {128, 128, 128}, {200, 130, 70}, {33, 1000, 1}, {1, 40000, 1}};
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.inner) + "x" + std::to_string(c.cols);
    const Values a = sample(c.rows * c.inner, 101), b = sample(c.inner * c.cols, 102);
    ::testing::internal::CaptureStderr();
    auto got = wd::matmul(a, b, c.rows, c.inner, c.cols);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Without this check the test could pass on tiles from the cache or the rule. It also means
    // that these buckets must not have been tuned earlier in the same process.
    EXPECT_NE(log.find("[autotune] key=" + wd::gpu_matmul_key(*ctx_, c.rows, c.inner, c.cols)), std::string::npos)
        << what << ": the shape was tuned";
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    const Values want = matmul_cpu(a, b, c.rows, c.inner, c.cols, nullptr, nullptr, Act::None, 1.0f, false);
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The tolerance is absolute here and not scaled by the size of the reference, so large
      // elements are held to a tighter bound than expect_close would set. At inner 1000 it is
      // 2.001e-3.
      ASSERT_NEAR((*got)[i], want[i], 2e-6 * double(c.inner) + 1e-6) << what << " at " << i;
    }
  }
}

// ---- results ------------------------------------------------------------------

struct Shape {
  // rows x inner for the left operand, inner x cols for the right one and rows x cols for the
  // result.
  std::size_t rows, inner, cols;
};
std::string shape_text(const Shape& s) {
  return std::to_string(s.rows) + "x" + std::to_string(s.inner) + "x" + std::to_string(s.cols);
}
// Single elements, partial tiles, inner not a multiple of tile_k, right
// operands of 4096 values and more (where the 8-bit form would apply if the
// caller opted in; by default they stay f32), and an inner dimension long
// enough to exceed a per-invocation loop iteration cap of 65535 unless the
// tile loops unroll.
const Shape kShapes[] = {{1, 1, 1},      {3, 5, 7},       {17, 33, 9},    {130, 20, 40}, {64, 70, 65}, {5, 300, 30},
                         {64, 64, 64},   {128, 128, 128}, {200, 130, 70}, {1, 4096, 1},  {2, 40000, 3}};

// f32 accumulation error grows with the inner dimension; an 8-bit right
// operand misses this by orders of magnitude.
double f32_tolerance(std::size_t inner) { return 2e-6 * double(inner) + 1e-6; }

// Products on the default (f32) path: quantisation not requested.
class GpuMatmulF32 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = wd::context();
    if (!ctx) GTEST_SKIP() << "no GPU adapter: " << ctx.error().message;
  }
  // Member initialisers run before SetUp, so both variables are settled before the context is
  // first asked for and before any upload in the test.
  EnvGuard quant_{"QUENLITH_WGPU_QUANTIZE_RHS", std::nullopt};
  // With tuning off the tile comes from the fixed rule, so which tile is tested does not depend on
  // how fast the machine runs.
  EnvGuard tune_{"QUENLITH_AUTOTUNE", "0"};
};

TEST_F(GpuMatmulF32, PlainProductMatchesCpu) {
  for (const Shape& s : kShapes) {
    const Values a = sample(s.rows * s.inner, 11), b = sample(s.inner * s.cols, 12);
    auto got = wd::matmul(a, b, s.rows, s.inner, s.cols);
    ASSERT_TRUE(got) << shape_text(s) << ": " << got.error().message;
    // The tolerance follows the inner dimension of the shape: 3e-6 at inner 1 and about 0.08 at
    // inner 40000.
    expect_close(*got, matmul_cpu(a, b, s.rows, s.inner, s.cols, nullptr, nullptr, Act::None, 1.0f, false),
                 f32_tolerance(s.inner), shape_text(s));
  }
}

TEST_F(GpuMatmulF32, FusedEpilogues) {
  for (const Shape& s : kShapes) {
    const Values a = sample(s.rows * s.inner, 21), b = sample(s.inner * s.cols, 22);
    const Values bias = sample(s.cols, 23), res = sample(s.rows * s.cols, 24);
    for (int mode = 0; mode < 4; ++mode) {
      // Bit 0 picks GELU instead of ReLU and bit 1 adds the residual; the bias is present in all
      // four modes. Both inputs are added before the activation, so negative sums show whether the
      // kernel keeps that order.
      const bool gelu = mode & 1, with_res = mode & 2;
      auto got = wd::matmul_fused(a, b, bias, s.rows, s.inner, s.cols, gelu,
                                  with_res ? wd::OptSpan(std::span<const float>(res)) : std::nullopt);
      const std::string what = shape_text(s) + (gelu ? " gelu" : " relu") + (with_res ? " residual" : "");
      ASSERT_TRUE(got) << what << ": " << got.error().message;
      expect_close(*got,
                   matmul_cpu(a, b, s.rows, s.inner, s.cols, &bias, with_res ? &res : nullptr,
                              gelu ? Act::Gelu : Act::Relu, 1.0f, false),
                   f32_tolerance(s.inner), what);
    }
  }
}

TEST_F(GpuMatmulF32, TransposedLeftOperandScaled) {
  for (const Shape& s : kShapes) {
    // The left operand is stored as inner x rows here, and the call below takes its sizes in that
    // order too: inner, rows, cols. Swapping the first two passes the length check, since the
    // product is the same, and then gives wrong values.
    const Values a = sample(s.inner * s.rows, 31), b = sample(s.inner * s.cols, 32);
    // Factor 0 must give zeros for the whole result, and 0.5 shows that the factor is applied once
    // and not twice.
    for (float factor : {0.5f, 0.0f}) {
      auto got = wd::matmul_lhs_transpose_scaled(a, b, s.inner, s.rows, s.cols, factor);
      ASSERT_TRUE(got) << shape_text(s) << ": " << got.error().message;
      expect_close(*got, matmul_cpu(a, b, s.rows, s.inner, s.cols, nullptr, nullptr, Act::None, factor, true),
                   f32_tolerance(s.inner), shape_text(s));
    }
  }
}

TEST_F(GpuMatmulF32, PrepackedWithAndWithoutBias) {
  for (const Shape& s : kShapes) {
    const Values a = sample(s.rows * s.inner, 41), b = sample(s.inner * s.cols, 42), bias = sample(s.cols, 43);
    // One packed operand serves both calls, so the biased product can run on an upload that the
    // plain one has already made.
    const auto packed = packed_of(b, s.inner, s.cols);
    auto plain = wd::matmul_prepacked(a, packed, s.rows, s.inner, s.cols);
    ASSERT_TRUE(plain) << shape_text(s) << ": " << plain.error().message;
    expect_close(*plain, matmul_cpu(a, b, s.rows, s.inner, s.cols, nullptr, nullptr, Act::None, 1.0f, false),
                 f32_tolerance(s.inner), shape_text(s));
    auto biased = wd::matmul_prepacked_bias(a, packed, bias, s.rows, s.inner, s.cols);
    ASSERT_TRUE(biased) << shape_text(s) << ": " << biased.error().message;
    expect_close(*biased, matmul_cpu(a, b, s.rows, s.inner, s.cols, &bias, nullptr, Act::None, 1.0f, false),
                 f32_tolerance(s.inner), shape_text(s) + " bias");
  }
}

// Runs the generated kernel with a given tile on the plain upload.
wd::WgpuResult<Values> run_with_tile(wd::WgpuDenseContext& ctx, const Values& a, const Values& b, const Shape& s,
                                     MatmulTileConfig tile) {
  namespace usage = qn::tensor::wgpu_dense::api::buffer_usage;
  // Declared outside the block because the readback needs it after the block has ended. The error
  // scope, the operand buffers and the encoder are gone by then, when the work has been submitted.
  wd::OwnedBuffer out;
  {
    wd::ErrorScope scope(ctx);
    wd::OwnedBuffer lhs = wd::create_buffer_init(ctx, "test.lhs", a.data(), a.size() * 4, usage::Storage);
    wd::MatmulRhsUpload rhs = wd::upload_matmul_rhs(ctx, b, s.inner, s.cols);
    // Storage lets the kernel write the buffer and CopySrc lets the readback copy from it; a
    // storage buffer alone is not a valid source for a copy.
    out = wd::create_buffer(ctx, "test.out", s.rows * s.cols * 4, usage::Storage | usage::CopySrc);
    wd::OwnedEncoder encoder = wd::create_encoder(ctx, "test.encoder");
    // encode_matmul reports failure through a filled optional, so a true condition is the error
    // path. Both fusion arguments are 0 and their buffers null, which asks for the plain product.
    // The scales handle is null unless the upload took the 8-bit form.
    if (auto e = wd::encode_matmul(ctx, encoder.get(), lhs.get(), rhs.buffer->get(), rhs.kind, 1.0f,
                                   rhs.scales ? rhs.scales->get() : nullptr, out.get(), s.rows, s.inner, s.cols, tile,
                                   0, 0, nullptr, nullptr, false)) {
      return std::unexpected(*e);
    }
    // The scope opened at the top of the block is handed over here, so errors from creating the
    // buffers are reported together with those of the submission.
    if (auto e = wd::finish_and_submit(ctx, scope, std::move(encoder), "test")) {
      return std::unexpected(wd::WgpuDenseError(*e));
    }
  }
  return wd::readback(ctx, out.get(), s.rows * s.cols);
}

// Whatever tile the tuner picks must give the same product.
TEST_F(GpuMatmulF32, EveryCandidateTileGivesTheProduct) {
  auto ctx = *wd::context();
  // 13, 29 and 35 leave partial tiles in all three directions, 50 x 17 x 3 has fewer columns than
  // a tile is wide, and 1 x 1 x 1 has almost nothing but padding.
  const Shape shapes[] = {{1, 1, 1}, {13, 29, 35}, {64, 64, 64}, {50, 17, 3}};
  for (const MatmulTileConfig& tile : wd::static_tile_candidates()) {
    // A candidate that is too large for this device is passed over, as the tuner could not run it
    // here either.
    if (!wd::tile_fits_device(*ctx, tile)) continue;
    for (const Shape& s : shapes) {
      const Values a = sample(s.rows * s.inner, 81), b = sample(s.inner * s.cols, 82);
      const std::string what = shape_text(s) + " tile " + std::to_string(tile.tile_m) + "x" +
                               std::to_string(tile.tile_n) + "x" + std::to_string(tile.tile_k);
      auto got = run_with_tile(*ctx, a, b, s, tile);
      ASSERT_TRUE(got) << what << ": " << got.error().message;
      expect_close(*got, matmul_cpu(a, b, s.rows, s.inner, s.cols, nullptr, nullptr, Act::None, 1.0f, false),
                   f32_tolerance(s.inner), what);
    }
  }
}

// A software adapter stops every loop of an invocation after 65535
// iterations in all: a product needing more steps of its tile, or more
// iterations of a tile's per-step loops where they are too long to unroll
// (depth 64: 64 + 64 + 64 per step), is refused rather than cut short.
TEST_F(GpuMatmulF32, SoftwareAdapterRefusesProductsBeyondItsLoopCap) {
  auto ctx = *wd::context();
  if (!ctx->adapter_info.is_software) GTEST_SKIP() << "not a software adapter";
  // With tile 1x1x1 the steps equal the inner dimension, so 65535 is the last one allowed. At
  // depth 64 in a 1x1 tile a step costs 1 + 3 x 64 = 193: 19200 / 64 = 300 steps make 57900
  // iterations and pass, 400 steps make 77200 and do not. The 8x8 tile needs 68096 / 64 = 1064
  // steps of 65, which is 69160.
  struct Case {
    MatmulTileConfig tile;
    std::size_t rows, inner;
    std::string refusal;  // empty: computed
  } cases[] = {
      {{1, 1, 1}, 1, 65535, ""},
      {{1, 1, 1}, 1, 65536,
       "matmul inner dimension 65536 needs more than 65535 steps of tile 1x1x1 on a software adapter"},
      // 300 and 400 steps of 193 iterations each.
      {{1, 1, 64}, 4, 19200, ""},
      {{1, 1, 64}, 4, 25600,
       "matmul inner dimension 25600 needs more than 65535 loop iterations of tile 1x1x64 on a software adapter"},
      // 1064 steps of 1 + 64 iterations (the 8-pass load loops unroll or not:
      // counted either way).
      {{8, 8, 64}, 4, 68096,
       "matmul inner dimension 68096 needs more than 65535 loop iterations of tile 8x8x64 on a software adapter"},
  };
  for (const Case& c : cases) {
    const Shape s{c.rows, c.inner, 1};
    const std::string what = shape_text(s) + " tile " + std::to_string(c.tile.tile_m) + "x" +
                             std::to_string(c.tile.tile_n) + "x" + std::to_string(c.tile.tile_k);
    const Values a = sample(c.rows * c.inner, 121), b = sample(c.inner, 122);
    auto got = run_with_tile(*ctx, a, b, s, c.tile);
    // A refusal is checked by its full text, which names the limit that was hit: steps of the tile
    // or iterations of its inner loops. There is no product to compare after it.
    if (!c.refusal.empty()) {
      EXPECT_EQ(error_of(got), c.refusal) << what;
      continue;
    }
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    expect_close(*got, matmul_cpu(a, b, c.rows, c.inner, 1, nullptr, nullptr, Act::None, 1.0f, false),
                 f32_tolerance(c.inner), what);
  }
}

// ---- opt-in 8-bit right operands ---------------------------------------------------

class GpuMatmulQuantized : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = wd::context();
    if (!ctx) GTEST_SKIP() << "no GPU adapter: " << ctx.error().message;
  }
  // The switch alone is not enough: the right operand needs 4096 elements too, so the tests on
  // this fixture have to pick shapes at or above that.
  EnvGuard quant_{"QUENLITH_WGPU_QUANTIZE_RHS", "1"};
  EnvGuard tune_{"QUENLITH_AUTOTUNE", "0"};
};

// The documented bound of the 8-bit path: per output element
// sum_k |lhs(r, k)| x scale(c) / 2, scale(c) = largest |rhs| of column c / 127.
void expect_within_quantisation_bound(const Values& got, const Values& a, const Values& b, const Shape& s,
                                      const std::string& what) {
  // Rounding to the nearest step moves a right-hand value by at most half a step, and each such
  // error is multiplied by the left value it meets. Adding up the left sizes gives the worst case,
  // in which no errors cancel.
  const Values exact = matmul_cpu(a, b, s.rows, s.inner, s.cols, nullptr, nullptr, Act::None, 1.0f, false);
  ASSERT_EQ(got.size(), exact.size()) << what;
  for (std::size_t r = 0; r < s.rows; ++r)
    for (std::size_t c = 0; c < s.cols; ++c) {
      double col_max = 0, lhs_abs = 0;
      for (std::size_t k = 0; k < s.inner; ++k) col_max = std::max(col_max, std::fabs(double(b[k * s.cols + c])));
      for (std::size_t k = 0; k < s.inner; ++k) lhs_abs += std::fabs(double(a[r * s.inner + k]));
      // For inner 64 with left values of average size 0.5, lhs_abs is 32; with a column maximum of
      // 1 the bound is 32 / 254, about 0.126. The f32 tolerance is added for the rounding of the
      // sum itself.
      const double bound = lhs_abs * col_max / 127.0 / 2.0 + f32_tolerance(s.inner);
      ASSERT_LE(std::fabs(double(got[r * s.cols + c]) - exact[r * s.cols + c]), bound) << what << " at " << r << "," << c;
    }
}

TEST_F(GpuMatmulQuantized, PlainAndPackedProductsStayWithinTheBound) {
  // The right operands have 4096, 5000, 4096 and 9100 values, so each of them takes the 8-bit
  // form. A smaller shape would stay f32 and pass without testing anything here.
  const Shape shapes[] = {{64, 64, 64}, {3, 100, 50}, {17, 4096, 1}, {200, 130, 70}};
  for (const Shape& s : shapes) {
    const Values a = sample(s.rows * s.inner, 91), b = sample(s.inner * s.cols, 92);
    auto plain = wd::matmul(a, b, s.rows, s.inner, s.cols);
    ASSERT_TRUE(plain) << shape_text(s) << ": " << plain.error().message;
    // The kernel read the 8-bit form exactly...
    expect_close(*plain,
                 matmul_cpu(a, dequantised_rhs(b, s.inner, s.cols, false), s.rows, s.inner, s.cols, nullptr, nullptr,
                            Act::None, 1.0f, false),
                 f32_tolerance(s.inner), shape_text(s) + " plain vs dequantised");
    // ... which stays within the bound of the f32 product.
    expect_within_quantisation_bound(*plain, a, b, s, shape_text(s) + " plain");
    auto packed = wd::matmul_prepacked(a, packed_of(b, s.inner, s.cols), s.rows, s.inner, s.cols);
    ASSERT_TRUE(packed) << shape_text(s) << ": " << packed.error().message;
    // The packed path has its own quantiser, so it is compared with its own dequantised form and
    // not with that of the plain path.
    expect_close(*packed,
                 matmul_cpu(a, dequantised_rhs(b, s.inner, s.cols, true), s.rows, s.inner, s.cols, nullptr, nullptr,
                            Act::None, 1.0f, false),
                 f32_tolerance(s.inner), shape_text(s) + " packed vs dequantised");
    expect_within_quantisation_bound(*packed, a, b, s, shape_text(s) + " packed");
  }
}

TEST_F(GpuMatmulQuantized, ZeroColumnGivesExactZeros) {
  const std::size_t rows = 3, inner = 100, cols = 50;  // 5000 values: quantised
  Values b = sample(inner * cols, 51);
  // Clears one column in the middle. Its neighbours keep their values, so a kernel that took the
  // scale or the words of another column would give something other than zero.
  for (std::size_t k = 0; k < inner; ++k) b[k * cols + 7] = 0.0f;
  auto got = wd::matmul(sample(rows * inner, 52), b, rows, inner, cols);
  ASSERT_TRUE(got) << got.error().message;
  // Equality is right here: the column's bytes are all zero, so each product and the sum are
  // exactly 0 whatever the left operand holds.
  for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ((*got)[r * cols + 7], 0.0f);
}

TEST(GpuMatmul, TiledGridMatchesCpu) {
  QN_REQUIRE_GPU();
  EnvGuard off("QUENLITH_AUTOTUNE", "0");
  LimitOverride cap(3);  // tile (32, 8, 8): 2 x 4 tiles, the 4 rows of tiles exceed the limit
  // 100 rows make ceil(100 / 32) = 4 tiles and 10 columns make ceil(10 / 8) = 2, so the split is
  // needed in the row direction only, with a last tile of just 4 rows.
  const std::size_t rows = 100, inner = 8, cols = 10;
  const Values a = sample(rows * inner, 61), b = sample(inner * cols, 62);
  auto got = wd::matmul(a, b, rows, inner, cols);
  ASSERT_TRUE(got) << got.error().message;
  expect_close(*got, matmul_cpu(a, b, rows, inner, cols, nullptr, nullptr, Act::None, 1.0f, false), 1e-5, "tiled");
}

TEST(GpuMatmul, FusionFlagsArePartOfThePipelineKey) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  // A tile no operation picks, so that the cache holds no cell of it yet.
  const MatmulTileConfig tile{5, 5, 5};
  // Encodes a 1 x 1 x 1 product without submitting it, as only the pipeline made along the way
  // matters. The zeros buffer fills the places of both operands and the result, and the outcome of
  // the error scope is dropped on purpose.
  auto encode = [&](std::uint8_t byte, std::uint32_t word) {
    wd::ErrorScope scope(*ctx);
    auto encoder = wd::create_encoder(*ctx, "test");
    auto z = ctx->zeros_buffer();
    auto err = wd::encode_matmul(*ctx, encoder.get(), z, z, wd::MatmulRhsKind::F32, 1.0f, nullptr, z, 1, 1, 1, tile,
                                 byte, word, nullptr, nullptr, false);
    (void)scope.finish();
    return !err.has_value();
  };
  // The cache is shared by all tests of the process, so the test counts from the size it finds and
  // not from zero.
  const std::size_t before = wd::matmul_pipeline_cache_size(*ctx);
  ASSERT_TRUE(encode(1, 2));  // bias + ReLU
  EXPECT_EQ(wd::matmul_pipeline_cache_size(*ctx), before + 1);
  ASSERT_TRUE(encode(1, 4));  // bias + GELU: another pipeline
  EXPECT_EQ(wd::matmul_pipeline_cache_size(*ctx), before + 2);
  ASSERT_TRUE(encode(1, 4));  // the same key again
  EXPECT_EQ(wd::matmul_pipeline_cache_size(*ctx), before + 2);
}

TEST(GpuMatmul, PackedOperandIsSharedWhileHeld) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  // Held for the whole test, so that both requests below refer to the same live storage.
  const auto packed = packed_of(sample(20, 71), 4, 5);
  auto first = wd::gpu_packed_rhs(*ctx, packed, {8, 8, 8});
  auto second = wd::gpu_packed_rhs(*ctx, packed, {8, 8, 8});
  ASSERT_TRUE(first && second);
  // Pointer equality shows that the second request got the first record and did not upload again.
  // The tile is part of what identifies a record, so another tile gets its own.
  EXPECT_EQ(first->get(), second->get());
  auto other_tile = wd::gpu_packed_rhs(*ctx, packed, {16, 16, 8});
  ASSERT_TRUE(other_tile);
  EXPECT_NE(other_tile->get(), first->get());
  qn::tensor::PackedRhs empty;
  EXPECT_EQ(error_of(wd::gpu_packed_rhs(*ctx, empty, {8, 8, 8})), "packed matrix dimensions must be positive");
}

TEST(GpuMatmul, BrokenTileFailsWithTheShaderTextEveryTime) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  // A tile of zero depth cannot be encoded.
  auto enc = wd::create_encoder(*ctx, "test");
  // The null buffers show that the tile is checked before they are looked at. The returned value
  // is the error, so the assertion after it expects one.
  auto zero = wd::encode_matmul(*ctx, enc.get(), nullptr, nullptr, wd::MatmulRhsKind::F32, 1.0f, nullptr, nullptr, 1,
                                1, 1, {8, 8, 0}, 0, 0, nullptr, nullptr, false);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->message, "matmul tile 8x8x0 has a zero dimension");
  // A workgroup of 4096 x 1 invocations exceeds every device's limit: the
  // pipeline fails, and the cached failure is returned again.
  const MatmulTileConfig huge{4096, 1, 1};
  std::string texts[2];
  // Each round gets its own encoder, so the second attempt cannot fail merely because the first
  // one left an encoder in a bad state.
  for (std::string& text : texts) {
    auto e = wd::create_encoder(*ctx, "test");
    auto err = wd::encode_matmul(*ctx, e.get(), ctx->zeros_buffer(), ctx->zeros_buffer(), wd::MatmulRhsKind::F32, 1.0f,
                                 nullptr, ctx->zeros_buffer(), 1, 1, 1, huge, 0, 0, nullptr, nullptr, false);
    ASSERT_TRUE(err);
    text = err->message;
  }
  // Implementations may reject the workgroup size when the shader is compiled or when the pipeline
  // is made, so either text is accepted. Both name the tile.
  EXPECT_TRUE(texts[0].starts_with("WGSL parse error (qn.tensor.wgpu_dense.matmul_shader.F32.tile4096x1x1): ") ||
              texts[0].starts_with("WGPU pipeline error (qn.tensor.wgpu_dense.matmul_pipeline.F32.tile4096x1x1): "))
      << texts[0];
  // The two texts must be identical: the second attempt may neither succeed nor come back with an
  // empty or shortened message.
  EXPECT_EQ(texts[0], texts[1]);
}

// A packed operand released and replaced by another (whose storage may
// reuse the same address) is uploaded anew, never served from a dead record.
TEST(GpuMatmul, ReplacedPackedOperandIsNeverStale) {
  QN_REQUIRE_GPU();
  EnvGuard off("QUENLITH_AUTOTUNE", "0");
  const std::size_t rows = 4, inner = 6, cols = 5;
  const Values a = sample(rows * inner, 111);
  // The left operand stays the same while the right one changes with the seed, so a product from
  // an old upload differs from the reference and is noticed.
  for (std::uint32_t round = 0; round < 4; ++round) {
    const Values b = sample(inner * cols, 200 + round);
    // The packed operand is a temporary that is destroyed at the end of this statement. The next
    // round can therefore get the same address, which must not be enough to find the old record.
    auto got = wd::matmul_prepacked(a, packed_of(b, inner, cols), rows, inner, cols);
    ASSERT_TRUE(got) << got.error().message;
    expect_close(*got, matmul_cpu(a, b, rows, inner, cols, nullptr, nullptr, Act::None, 1.0f, false), 1e-5,
                 "round " + std::to_string(round));
  }
}

// An explicit GPU request for an empty product gets the GPU's own rejection
// as a backend failure (the automatic road computes zeros instead).
TEST(GpuMatmul, ExplicitRequestForAnEmptyProductFails) {
  QN_REQUIRE_GPU();
  using qn::tensor::MatmulBackend;
  // 3 x 0 times 0 x 2 is a well-formed product with inner dimension 0, and its result is 3 x 2.
  auto lhs = qn::tensor::Tensor::zeros(3, 0), rhs = qn::tensor::Tensor::zeros(0, 2);
  ASSERT_TRUE(lhs && rhs);
  auto explicit_gpu = qn::tensor::matmul_with_backend(*lhs, *rhs, MatmulBackend::Wgpu);
  ASSERT_FALSE(explicit_gpu);
  // The GPU's own text is wrapped with a prefix and the kind BackendFailure, which lets a caller
  // tell it from a mismatch of the operands' shapes.
  EXPECT_EQ(explicit_gpu.error().kind(), qn::tensor::TensorError::Kind::BackendFailure);
  EXPECT_EQ(explicit_gpu.error().message(), "wgpu backend failure: matrix dimensions must be positive");
  auto automatic = qn::tensor::matmul_with_backend(*lhs, *rhs, MatmulBackend::Auto);
  ASSERT_TRUE(automatic) << automatic.error().message();
  // Each element is a sum over no terms, which is 0, so the automatic choice has to return a full
  // 3 x 2 tensor of zeros and not an empty one.
  EXPECT_EQ(automatic->rows(), 3u);
  EXPECT_EQ(automatic->cols(), 2u);
  for (float v : automatic->data()) EXPECT_EQ(v, 0.0f);
}

}  // namespace
