#include <cxxabi.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "op_capture.h"
#include "tensor/kernels/kernel_choice.h"
#include "tensor/kernels/kernel_store.h"
#include "tensor/kernels/autotune_store.h"
#include "util/fork_while_busy.h"
#include "util/log.h"

namespace fs = std::filesystem;

namespace qn::tensor {
namespace {

using optest::pattern;
using optest::ref_ascending;
using optest::ScopedEnv;

// Every test of this executable tunes into a private store, never into the
// user's home directory.
class PrivateStoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qn_tensor_store_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        qn::util::env_set("QUENLITH_AUTOTUNE_STORE", (dir_ / "kernels.json").string());
    }
    void TearDown() override { fs::remove_all(dir_); }

private:
    fs::path dir_;
};
[[maybe_unused]] const auto* const kPrivateStore = ::testing::AddGlobalTestEnvironment(new PrivateStoreEnvironment);

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class StoreFile {
public:
    StoreFile() {
        static int n = 0;
        path_ = fs::temp_directory_path() / ("qn_choice_" + std::to_string(::getpid()) + "_" + std::to_string(n++)) /
                "kernels.json";
        fs::remove_all(path_.parent_path());
    }
    ~StoreFile() { fs::remove_all(path_.parent_path()); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(CpuSimdMatmul, LengthErrorsInOrderAndNothingWritten) {
    struct Case {
        std::size_t dest, lhs, rhs;
        const char* message;
    };
    const Case cases[] = {
        {5, 4, 6, "destination length mismatch: expected 6 elements, got 5"},
        {6, 3, 6, "lhs length mismatch: expected 4 elements, got 3"},
        {6, 4, 7, "rhs length mismatch: expected 6 elements, got 7"},
        {5, 3, 7, "destination length mismatch: expected 6 elements, got 5"},
    };
    for (const Case& c : cases) {
        std::vector<float> dest(c.dest, 9.0f), lhs(c.lhs, 1.0f), rhs(c.rhs, 1.0f);
        auto st = cpu_simd_matmul(dest, lhs, rhs, 2, 2, 3);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.message);
        EXPECT_EQ(dest, std::vector<float>(c.dest, 9.0f));
    }
    std::vector<float> dest(6), lhs(4), packed(5);
    EXPECT_EQ(cpu_simd_matmul_prepacked(dest, lhs, packed, 2, 2, 3).error(),
              "packed rhs length mismatch: expected 6 elements, got 5");
    EXPECT_EQ(CpuSimdPackedRhs::from_row_major(packed, 2, 3).error(), "rhs length mismatch: expected 6 elements, got 5");
}

TEST(CpuSimdMatmul, EmptyDimensionsZeroFill) {
    for (auto [m, k, n] : {std::tuple<std::size_t, std::size_t, std::size_t>{3, 0, 2}, {0, 3, 2}, {3, 2, 0}}) {
        std::vector<float> dest(m * n, 4.0f), lhs(m * k, 1.0f), rhs(k * n, 1.0f);
        ASSERT_TRUE(cpu_simd_matmul(dest, lhs, rhs, m, k, n));
        EXPECT_EQ(dest, std::vector<float>(m * n, 0.0f));
    }
}

TEST(CpuSimdMatmul, RowMajorAndPackedOperandsGiveThePlainSums) {
    // cols = 13: one full 12-column block and one left-over column.
    for (auto [m, k, n] : {std::tuple<std::size_t, std::size_t, std::size_t>{9, 7, 13}, {5, 40, 1}, {17, 33, 29}}) {
        auto a = pattern(m * k), b = pattern(k * n);
        auto want = ref_ascending(a, b, m, k, n);
        std::vector<float> dest(m * n);
        ASSERT_TRUE(cpu_simd_matmul(dest, a, b, m, k, n));
        EXPECT_EQ(dest, want);
        auto packed = CpuSimdPackedRhs::from_row_major(b, k, n);
        ASSERT_TRUE(packed);
        EXPECT_EQ(packed->values[(n - 1) * k + (k - 1)], b[(k - 1) * n + (n - 1)]);  // column-major
        std::vector<float> dest2(m * n);
        ASSERT_TRUE(cpu_simd_matmul_prepacked(dest2, a, packed->values, m, k, n));
        EXPECT_EQ(dest2, want);
    }
}

TEST(KernelKey, FormatAndContext) {
    const std::string& f = cpu_feature_text();
    EXPECT_FALSE(f.empty());
    EXPECT_EQ(cpu_kernel_key(60, 100, 1000), "cpu.matmul.v01|x86_64|linux|" + f + "|64x96x992|runs3");
    EXPECT_EQ(cpu_kernel_key(500, 250, 1000), "cpu.matmul.v01|x86_64|linux|" + f + "|512x256x992|runs3");
    KernelTuneContext ctx = cpu_tune_context(3000, 100, 60);
    EXPECT_EQ(ctx, (KernelTuneContext{3008, 96, 64, 2048, 96, 64, 1, 3}));
    EXPECT_EQ(cpu_kernels()[0].name, std::string("m8n12"));
    EXPECT_EQ(cpu_kernels()[1].name, std::string("m4n16"));
    EXPECT_EQ(cpu_kernel_name(2), nullptr);
}

// A stored choice belongs to the tiles of the level the engine runs: with the
// engine held to a lower level, the key names only that level's features.
TEST(KernelKey, FollowsTheEngineLevel) {
    const std::string native = cpu_feature_text();
    struct Case {
        std::int64_t targets;
        const char* level;
        bool avx512f, avx2;
    };
    const Case cases[] = {{HWY_AVX3, "avx512", true, true}, {HWY_AVX2, "avx2", false, true},
                          {HWY_SSE4, "sse4", false, false}};
    for (const Case& c : cases) {
        if (!(hwy::SupportedTargets() & c.targets)) continue;
        hwy::SetSupportedTargetsForTest(c.targets);
        ASSERT_STREQ(detail::simd_engine_level(), c.level);
        const std::string f = cpu_feature_text();
        EXPECT_EQ(f.find("avx512f") != std::string::npos, c.avx512f) << c.level << ": " << f;
        EXPECT_EQ(f.find("avx2") != std::string::npos, c.avx2) << c.level << ": " << f;
        EXPECT_NE(f.find("sse4_2"), std::string::npos) << c.level << ": " << f;
        EXPECT_EQ(cpu_kernel_key(60, 100, 1000), "cpu.matmul.v01|x86_64|linux|" + f + "|64x96x992|runs3");
    }
    hwy::SetSupportedTargetsForTest(0);
    EXPECT_EQ(cpu_feature_text(), native);
}

// A child forked while another thread of the parent held the lock of the exit
// handlers (registering one, a GPU driver loading, say) holds it for no
// thread: the key's first use there used to register the destructor of its
// texts and wait for ever. Here the other threads keep the lock busy, scanning
// a long handler list; the key is first used in the children.
void NoExitHandler(void*) {}
int handler_owner, other_owner;
TEST(KernelKey, FirstUseInAChildForkedWhileTheExitHandlersAreBusy) {
    for (int i = 0; i < 20000; ++i) abi::__cxa_atexit(NoExitHandler, nullptr, &handler_owner);
    const std::string failure = testfs::fork_while_busy([] { abi::__cxa_finalize(&other_owner); },
                                                        [] { return !cpu_kernel_key(60, 100, 1000).empty(); });
    EXPECT_EQ(failure, "");
}

// Each test below uses its own problem size class: the choice cache lives for
// the whole process.
TEST(SelectCpuKernel, SmallProblemsTakeTheDefaultWithoutTheStore) {
    StoreFile store;
    ScopedEnv path("QUENLITH_AUTOTUNE_STORE", store.path().string());
    EXPECT_STREQ(select_cpu_kernel(131071, 1, 1).name, "m8n12");
    EXPECT_FALSE(fs::exists(store.path()));
    // 131072 multiply-adds go on to the store: a timing is recorded.
    select_cpu_kernel(131072, 1, 1);
    auto loaded = qn::util::AutoTuneStore::load_checked(store.path());
    ASSERT_EQ(loaded.status, qn::util::StoreLoadStatus::Loaded);
    const auto* bucket = loaded.store.find(cpu_kernel_key(131072, 1, 1));
    ASSERT_NE(bucket, nullptr);
    ASSERT_EQ(bucket->entries.size(), 1u);
    auto rec = StoredCpuKernel::from_json(bucket->entries[0].params);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->kernel == "m8n12" || rec->kernel == "m4n16");
    EXPECT_EQ(KernelTuneContext::from_json(bucket->entries[0].context), cpu_tune_context(131072, 1, 1));
    EXPECT_GT(bucket->entries[0].score, 0.0);
}

TEST(SelectCpuKernel, NoStorePathMeansDefaultWithoutTiming) {
    ScopedEnv path("QUENLITH_AUTOTUNE_STORE", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_STREQ(select_cpu_kernel(70, 70, 70).name, "m8n12");
}

TEST(SelectCpuKernel, StoredNearestEntryIsUsedWithoutTiming) {
    StoreFile store;
    ScopedEnv path("QUENLITH_AUTOTUNE_STORE", store.path().string());
    const std::size_t m = 90, k = 90, n = 90;
    ASSERT_TRUE(kernel_store::record_cpu_kernel(store.path(), cpu_kernel_key(m, k, n), cpu_tune_context(m, k, n), 1.0,
                                                StoredCpuKernel{"m4n16"}));
    const std::string before = read_file(store.path());
    EXPECT_STREQ(select_cpu_kernel(m, k, n).name, "m4n16");
    EXPECT_EQ(read_file(store.path()), before);  // no timing, so nothing recorded
    EXPECT_STREQ(select_cpu_kernel(m + 1, k, n).name, "m4n16");  // same size class: cached
}

TEST(SelectCpuKernel, AutotuneZeroNeverTouchesTheStore) {
    struct Case {
        const char* value;
        bool store_used;
    };
    const Case cases[] = {{"0", false}, {"false", true}, {"no", true}};
    std::size_t n = 200;
    for (const Case& c : cases) {
        StoreFile store;
        ScopedEnv path("QUENLITH_AUTOTUNE_STORE", store.path().string());
        ScopedEnv tune("QUENLITH_AUTOTUNE", c.value);
        fs::create_directories(store.path().parent_path());
        // A stored choice that apply=false must not read, in a file it must not write.
        ASSERT_TRUE(kernel_store::record_cpu_kernel(store.path(), cpu_kernel_key(64, 64, n), cpu_tune_context(64, 64, n),
                                                    1.0, StoredCpuKernel{"m4n16"}));
        const std::string before = read_file(store.path());
        const CpuKernel& chosen = select_cpu_kernel(64, 64, n);
        if (c.store_used) {
            EXPECT_STREQ(chosen.name, "m4n16") << c.value;
        } else {
            EXPECT_EQ(read_file(store.path()), before) << c.value;
            // The timed result is cached for the process.
            EXPECT_STREQ(select_cpu_kernel(64, 64, n).name, chosen.name);
        }
        n += 100;  // next size class
    }
}

TEST(SelectCpuKernel, CorruptStoreIsReplacedWithAWarning) {
    StoreFile store;
    ScopedEnv path("QUENLITH_AUTOTUNE_STORE", store.path().string());
    fs::create_directories(store.path().parent_path());
    {
        std::ofstream out(store.path());
        out << "{\"broken\": ";
    }
    std::vector<std::string> warnings;
    auto previous = qn::util::set_log_sink([&](const qn::util::LogRecord& r) {
        if (r.level == qn::util::LogLevel::Warn) warnings.push_back(r.target);
    });
    select_cpu_kernel(48, 48, 80);
    qn::util::set_log_sink(previous);
    EXPECT_EQ(warnings, (std::vector<std::string>{"quenlith::autotune_store"}));
    auto loaded = qn::util::AutoTuneStore::load_checked(store.path());
    EXPECT_EQ(loaded.status, qn::util::StoreLoadStatus::Loaded);
    EXPECT_NE(loaded.store.find(cpu_kernel_key(48, 48, 80)), nullptr);
}

}  // namespace
}  // namespace qn::tensor
