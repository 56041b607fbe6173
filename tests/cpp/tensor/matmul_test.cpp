#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include "op_capture.h"
#include "tensor/kernels/cpu_matmul.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/determinism.h"
#include "tensor/kernels/kernel_choice.h"
#include "tensor/matmul.h"

namespace qn::tensor {
namespace {

using namespace optest;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- references ---------------------------------------------------------------------

// The packed naive kernel's orders: groups of four columns ascending, the
// last cols mod 4 columns with four partial sums.
std::vector<float> ref_packed_naive(const std::vector<float>& a, const std::vector<float>& b, std::size_t m,
                                    std::size_t k, std::size_t n) {
    std::vector<float> c = ref_ascending(a, b, m, k, n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = n / 4 * 4; j < n; ++j) {
            if (k < 4) continue;
            float s[4] = {0, 0, 0, 0};
            std::size_t full = k / 4 * 4;
            for (std::size_t t = 0; t < full; ++t) {
                float p = a[i * k + t] * b[t * n + j];
                s[t % 4] = s[t % 4] + p;
            }
            float sum = ((s[0] + s[1]) + s[2]) + s[3];
            for (std::size_t t = full; t < k; ++t) {
                float p = a[i * k + t] * b[t * n + j];
                sum = sum + p;
            }
            c[i * n + j] = sum;
        }
    return c;
}

void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
            ADD_FAILURE() << what << " differs at " << i << ": " << got[i] << " vs " << want[i];
            return;
        }
    }
}

// Dense-library results: any summation order, so a relative tolerance
// against the double-precision product.
void expect_close(const std::vector<float>& got, const std::vector<float>& a, const std::vector<float>& b,
                  std::size_t m, std::size_t k, std::size_t n, const std::string& what) {
    ASSERT_EQ(got.size(), m * n) << what;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0, mag = 0.0;
            for (std::size_t t = 0; t < k; ++t) {
                s += double(a[i * k + t]) * b[t * n + j];
                mag += std::fabs(double(a[i * k + t]) * b[t * n + j]);
            }
            ASSERT_NEAR(got[i * n + j], s, 1e-5 * mag + 1e-6) << what << " at " << i << "," << j;
        }
}

Tensor col_major_of(const Tensor& t) { return optest::in_layout(t, Layout::col_major()); }

Tensor with_layout(std::size_t rows, std::size_t cols, std::vector<float> raw, Layout layout) {
    auto t = Tensor::from_aligned(rows, cols, AlignedVec::from_vec(std::move(raw)), layout);
    EXPECT_TRUE(t.has_value());
    return *t;
}

struct Dims {
    std::size_t m, k, n;
};

// Zero dims, 1x1, tile multiples and non-multiples of every kernel tile, one
// and several depth blocks, sizes on both sides of the parallel thresholds.
const Dims kShapes[] = {{3, 0, 2},   {0, 3, 2},   {3, 2, 0},    {1, 1, 1},    {4, 4, 12},   {4, 4, 11},
                        {5, 6, 5},   {7, 13, 17}, {8, 8, 48},   {12, 9, 32},  {33, 65, 47}, {64, 129, 100},
                        {130, 70, 200}, {1, 300, 13}, {97, 257, 61}, {9, 1100, 20}};

std::string dims_name(const Dims& d) {
    return std::to_string(d.m) + "x" + std::to_string(d.k) + "x" + std::to_string(d.n);
}

// (aᵀ x b) x factor by the plain ascending loop, for a (k x m) and b (k x n)
// row-major: the transposed-left product's reference.
std::vector<float> ref_lhs_transposed(const std::vector<float>& a, const std::vector<float>& b, const Dims& d,
                                      float factor) {
    std::vector<float> at(d.m * d.k);
    for (std::size_t t = 0; t < d.k; ++t)
        for (std::size_t i = 0; i < d.m; ++i) at[i * d.k + t] = a[t * d.m + i];
    auto want = ref_ascending(at, b, d.m, d.k, d.n);
    for (auto& v : want) v = v * factor;
    return want;
}

// ---- plain product -----------------------------------------------------------------------

TEST(Matmul, EveryBackendMatchesItsReferenceOnAllShapes) {
    for (const Dims& d : kShapes) {
        auto a = pattern(d.m * d.k, 2.0f);
        auto b = pattern(d.k * d.n + 7, 2.0f);
        b.resize(d.k * d.n);
        Tensor lhs = make(d.m, d.k, a), rhs = make(d.k, d.n, b);
        const std::string name = dims_name(d);

        auto simd = matmul_with_backend(lhs, rhs, MatmulBackend::CpuSimd);
        ASSERT_TRUE(simd) << name;
        expect_bits(values(*simd), ref_ascending(a, b, d.m, d.k, d.n), "simd " + name);

        auto naive = matmul_with_backend(lhs, rhs, MatmulBackend::Naive);
        ASSERT_TRUE(naive) << name;
        expect_bits(values(*naive), ref_packed_naive(a, b, d.m, d.k, d.n), "naive " + name);

        auto dense = matmul_with_backend(lhs, rhs, MatmulBackend::Dense);
        ASSERT_TRUE(dense) << name;
        expect_close(values(*dense), a, b, d.m, d.k, d.n, "dense " + name);

        // A column-major right operand gives the same products on the paths
        // that accept it.
        Tensor rhs_cm = col_major_of(rhs);
        auto naive_cm = matmul_with_backend(lhs, rhs_cm, MatmulBackend::Naive);
        ASSERT_TRUE(naive_cm) << name;
        expect_bits(values(*naive_cm), values(*naive), "naive col-major " + name);
        auto dense_cm = matmul_with_backend(lhs, rhs_cm, MatmulBackend::Dense);
        ASSERT_TRUE(dense_cm) << name;
        expect_close(values(*dense_cm), a, b, d.m, d.k, d.n, "dense col-major " + name);
        auto auto_cm = matmul(lhs, rhs_cm);
        ASSERT_TRUE(auto_cm) << name;
        expect_close(values(*auto_cm), a, b, d.m, d.k, d.n, "auto col-major " + name);
        EXPECT_EQ(auto_cm->layout(), Layout::row_major());
    }
}

TEST(Matmul, AutoPicksTheKernelBySize) {
    struct Case {
        Dims d;
        bool col_major_rhs;
        const char* runtime;
    };
    const Case cases[] = {
        {{4, 4, 12}, false, "cpu_simd"},  // 192 multiply-adds
        {{4, 4, 11}, false, "naive"},     // cols < 12, 176 < 512
        {{3, 0, 2}, false, "naive"},
        {{3, 4, 12}, false, "naive"},     // rows < 4 and 144 < 512
        {{8, 8, 8}, false, "faer"},       // cols < 12, 512 multiply-adds
        {{3, 200, 3}, false, "naive"},    // large, but fewer than 4 rows and 4 cols
        {{64, 64, 64}, true, "faer"},     // not row-major: straight to the packed chain
        {{4, 4, 12}, true, "naive"},
        {{100, 3, 50}, false, "faer"},    // inner < 4
        {{1, 300, 40}, false, "faer"},    // one row
        {{3, 64, 500}, false, "faer"},    // rows < 4
    };
    for (const Case& c : cases) {
        Tensor lhs = make(c.d.m, c.d.k, pattern(c.d.m * c.d.k));
        Tensor rhs = make(c.d.k, c.d.n, pattern(c.d.k * c.d.n));
        if (c.col_major_rhs) rhs = col_major_of(rhs);
        OpCapture cap;
        auto out = matmul(lhs, rhs);
        ASSERT_TRUE(out) << dims_name(c.d);
        MetaValue meta = cap.single_meta();
        EXPECT_EQ(str_of(meta, "backend"), c.runtime) << dims_name(c.d);
        EXPECT_EQ(str_of(meta, "requested_backend"), "auto");
        EXPECT_EQ(str_of(meta, "rhs_layout"), c.col_major_rhs ? "col_major" : "row_major");
        ASSERT_NE(meta.find("fallback"), nullptr);
        EXPECT_TRUE(meta.find("fallback")->is_null());
        ASSERT_EQ(cap.ops().size(), 1u);
        EXPECT_EQ(cap.ops()[0].op, "matmul");
        EXPECT_EQ(cap.ops()[0].input, (std::vector<std::size_t>{c.d.m, c.d.k, c.d.k, c.d.n}));
        EXPECT_EQ(cap.ops()[0].output, (std::vector<std::size_t>{c.d.m, c.d.n}));
        if (std::string_view(c.runtime) == "faer") {
            // The dense step takes the operand as the explicit request does.
            auto dense = matmul_with_backend(lhs, rhs, MatmulBackend::Dense);
            ASSERT_TRUE(dense);
            EXPECT_TRUE(std::ranges::equal(out->data(), dense->data())) << dims_name(c.d);
        }
    }
}

TEST(Matmul, ExplicitRequestsReportTheirRuntime) {
    const std::pair<MatmulBackend, const char*> cases[] = {
        {MatmulBackend::Dense, "faer"}, {MatmulBackend::CpuSimd, "cpu_simd"}, {MatmulBackend::Naive, "naive"}};
    Tensor lhs = make(2, 3, pattern(6)), rhs = make(3, 2, pattern(6));
    for (auto [backend, runtime] : cases) {
        OpCapture cap;
        ASSERT_TRUE(matmul_with_backend(lhs, rhs, backend));
        MetaValue meta = cap.single_meta();
        EXPECT_EQ(str_of(meta, "backend"), runtime);
        EXPECT_EQ(str_of(meta, "requested_backend"), matmul_backend_label(backend));
        EXPECT_EQ(meta.keys(), (std::vector<std::string>{"backend", "cols", "fallback", "inner", "lhs_layout",
                                                         "requested_backend", "rhs_layout", "rows"}));
    }
}

TEST(Matmul, ErrorsLeaveTheDestinationAndEmitNothing) {
    Tensor lhs = make(2, 3, pattern(6)), rhs = make(3, 4, pattern(12));
    Tensor tiled_rhs = with_layout(3, 4, pattern(12), Layout::tiled(2, 2, 2));
    Tensor cm_rhs = col_major_of(rhs);
    Tensor cm_lhs = col_major_of(lhs);
    struct Case {
        const char* name;
        const Tensor* lhs;
        const Tensor* rhs;
        std::optional<Shape> dest_shape;  // destination form when set
        MatmulBackend backend;
        TensorError want;
    };
    Tensor wrong_inner = make(4, 5, pattern(20));
    const Case cases[] = {
        {"inner mismatch", &lhs, &wrong_inner, std::nullopt, MatmulBackend::Auto,
         TensorError::shape_mismatch({2, 3}, {4, 5})},
        {"inner mismatch into", &lhs, &wrong_inner, Shape{2, 5}, MatmulBackend::Auto,
         TensorError::shape_mismatch({2, 3}, {4, 5})},
        {"destination shape", &lhs, &rhs, Shape{2, 3}, MatmulBackend::Auto,
         TensorError::shape_mismatch({2, 4}, {2, 3})},
        {"lhs layout", &cm_lhs, &rhs, std::nullopt, MatmulBackend::Auto, TensorError::unsupported_layout("matmul lhs")},
        {"simd col-major rhs", &lhs, &cm_rhs, std::nullopt, MatmulBackend::CpuSimd,
         TensorError::unsupported_layout("simd matmul expects row-major rhs")},
        {"wgpu col-major rhs", &lhs, &cm_rhs, std::nullopt, MatmulBackend::Wgpu,
         TensorError::unsupported_layout("wgpu matmul expects row-major rhs")},
        {"tiled rhs auto", &lhs, &tiled_rhs, std::nullopt, MatmulBackend::Auto,
         TensorError::unsupported_layout("packing tiled tensors is not yet supported")},
        {"tiled rhs naive into", &lhs, &tiled_rhs, Shape{2, 4}, MatmulBackend::Naive,
         TensorError::unsupported_layout("packing tiled tensors is not yet supported")},
    };
    for (const Case& c : cases) {
        OpCapture cap;
        if (c.dest_shape) {
            Tensor dest = make(c.dest_shape->rows, c.dest_shape->cols, std::vector<float>(c.dest_shape->rows * c.dest_shape->cols, 7.0f));
            auto st = matmul_into(*c.lhs, *c.rhs, dest, c.backend);
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error(), c.want) << c.name << ": " << st.error().message();
            EXPECT_EQ(values(dest), std::vector<float>(dest.rows() * dest.cols(), 7.0f)) << c.name;
        } else {
            auto r = matmul_with_backend(*c.lhs, *c.rhs, c.backend);
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().message();
        }
        EXPECT_TRUE(cap.ops().empty() && cap.metas().empty()) << c.name;
    }
}

TEST(Matmul, DestinationAliasingAndSharing) {
    Tensor lhs = make(2, 2, {1, 2, 3, 4}), rhs = make(2, 2, {5, 6, 7, 8});
    Tensor lhs_copy = lhs;
    auto lhs_view = reshape(lhs, 2, 2);
    ASSERT_TRUE(lhs_view);
    Tensor rhs_copy = rhs;
    for (Tensor* dest : {&lhs_copy, &*lhs_view, &rhs_copy}) {
        auto st = matmul_into(lhs, rhs, *dest, MatmulBackend::Auto);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), TensorError::invalid_value("matmul_out_alias"));
    }
    EXPECT_EQ(values(lhs), (std::vector<float>{1, 2, 3, 4}));

    // A destination sharing its buffer with an unrelated tensor gets a private copy.
    Tensor unrelated = make(2, 2, {9, 9, 9, 9});
    Tensor dest = unrelated;
    ASSERT_TRUE(matmul_into(lhs, rhs, dest, MatmulBackend::Naive));
    EXPECT_EQ(values(dest), (std::vector<float>{19, 22, 43, 50}));
    EXPECT_EQ(values(unrelated), (std::vector<float>{9, 9, 9, 9}));

    // A destination large enough to be copied in chunks over the pool, with
    // a last chunk shorter than the others: every value arrives, the sharer
    // keeps its own.
    Tensor big_lhs = make(300, 8, pattern(300 * 8)), big_rhs = make(8, 257, pattern(8 * 257));
    auto want = matmul_with_backend(big_lhs, big_rhs, MatmulBackend::Dense);
    ASSERT_TRUE(want);
    Tensor big_sharer = make(300, 257, std::vector<float>(300 * 257, 3.0f));
    Tensor big_dest = big_sharer;
    ASSERT_TRUE(matmul_into(big_lhs, big_rhs, big_dest, MatmulBackend::Dense));
    EXPECT_EQ(values(big_dest), values(*want));
    EXPECT_EQ(values(big_sharer), std::vector<float>(300 * 257, 3.0f));

    Tensor cm_dest = with_layout(2, 2, {0, 0, 0, 0}, Layout::col_major());
    auto st = matmul_into(lhs, rhs, cm_dest, MatmulBackend::Auto);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), TensorError::unsupported_layout("matmul destination"));
}

TEST(Matmul, NonFiniteOutputFailsWithTheFirstOffender) {
    Tensor lhs = make(1, 2, {1, 1}), rhs = make(2, 2, {kInf, 1, 1, 1});
    auto r = matmul_with_backend(lhs, rhs, MatmulBackend::Naive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TensorError::non_finite_value("matmul_output", kInf));
    // The row-major naive kernel skips zero lhs values: 0 x inf never happens.
    std::vector<float> row(1);
    matmul_naive_blocked(row, std::vector<float>{0, 1}, std::vector<float>{kInf, 2}, 2, 1);
    EXPECT_EQ(row[0], 2.0f);
    matmul_packed_cpu(row, std::vector<float>{0, 1}, 2, 1, std::vector<float>{kInf, 2});
    EXPECT_TRUE(std::isnan(row[0]));
}

// ---- GPU request rules (the GPU is replaced by an injected failure) -------------------------

TEST(Matmul, ExplicitGpuFallsBackOnlyWhenUnavailable) {
    ScopedEnv strict("QUENLITH_STRICT_GPU", std::nullopt);
    Tensor lhs = make(2, 3, pattern(6)), rhs = make(3, 2, pattern(6));
    const std::string gone = "no suitable WGPU adapter found";
    {
        ScopedGpuFailure gpu(gone);
        OpCapture cap;
        auto r = matmul_with_backend(lhs, rhs, MatmulBackend::Wgpu);
        ASSERT_TRUE(r);
        expect_bits(values(*r), ref_packed_naive(pattern(6), pattern(6), 2, 3, 2), "fallback");
        MetaValue meta = cap.single_meta();
        EXPECT_EQ(str_of(meta, "backend"), "naive");
        const MetaValue* fb = meta.find("fallback");
        ASSERT_TRUE(fb && fb->is_object());
        EXPECT_EQ(str_of(*fb, "reason"), "runtime_unavailable");
        EXPECT_EQ(str_of(*fb, "to"), "naive");
        EXPECT_EQ(str_of(*fb, "message"), TensorError::backend_failure("wgpu", gone).message());

        // Prepacked: the raw GPU text is the message.
        cap.clear();
        auto packed = pack_rhs(rhs);
        ASSERT_TRUE(matmul_prepacked(lhs, *packed, MatmulBackend::Wgpu));
        EXPECT_EQ(str_of(*cap.single_meta().find("fallback"), "message"), gone);

        // Prepacked with bias: the CPU fallback adds the bias the GPU would have added.
        cap.clear();
        const std::vector<float> row{0.5f, -2.0f};
        auto rb = matmul_prepacked_bias(lhs, *packed, row, MatmulBackend::Wgpu);
        ASSERT_TRUE(rb);
        auto want = ref_packed_naive(pattern(6), pattern(6), 2, 3, 2);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = row[i % 2] + want[i];
        expect_bits(values(*rb), want, "bias fallback");
        MetaValue mb = cap.single_meta();
        EXPECT_EQ(str_of(mb, "backend"), "naive");
        EXPECT_EQ(str_of(*mb.find("fallback"), "message"), gone);

        // The transposed-left form falls back to its CPU kernel with the same note.
        cap.clear();
        auto t = matmul_lhs_transpose_scaled(make(3, 2, pattern(6)), make(3, 2, pattern(6)), 2.0f, MatmulBackend::Wgpu);
        ASSERT_TRUE(t);
        MetaValue tm = cap.single_meta();
        EXPECT_EQ(str_of(tm, "backend"), "naive");
        EXPECT_EQ(str_of(*tm.find("fallback"), "message"), TensorError::backend_failure("wgpu", gone).message());

        // Fused forms never fall back.
        std::vector<float> bias(2, 0.0f);
        auto fused = matmul_bias_relu_with_backend(lhs, rhs, bias, MatmulBackend::Wgpu);
        ASSERT_FALSE(fused);
        EXPECT_EQ(fused.error(), TensorError::backend_failure("wgpu", gone));
    }
    {
        ScopedEnv on("QUENLITH_STRICT_GPU", "1");
        ScopedGpuFailure gpu(gone);
        auto r = matmul_with_backend(lhs, rhs, MatmulBackend::Wgpu);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TensorError::backend_failure("wgpu", gone));
    }
    {
        ScopedGpuFailure gpu("lhs buffer length mismatch: expected 6 elements, got 5");
        auto r = matmul_with_backend(lhs, rhs, MatmulBackend::Wgpu);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), TensorError::Kind::BackendFailure);
        auto t = matmul_lhs_transpose_scaled(make(3, 2, pattern(6)), make(3, 2, pattern(6)), 1.0f, MatmulBackend::Wgpu);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind(), TensorError::Kind::BackendFailure);
    }
}

TEST(Matmul, AutoWithStrictModeFailsOnGpuErrorsOfLargeProducts) {
    Tensor lhs = make(32, 32, pattern(32 * 32)), rhs = make(32, 32, pattern(32 * 32));  // 32768
    ScopedGpuFailure gpu("device lost");
    {
        ScopedEnv on("QUENLITH_STRICT_GPU", "1");
        auto r = matmul(lhs, rhs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), strict_fallback_error("matmul", "device lost"));
        auto cm = matmul(lhs, col_major_of(rhs));
        ASSERT_FALSE(cm);
        EXPECT_EQ(cm.error(), strict_fallback_error("matmul_prepacked", "device lost"));
        // Every other family member names itself in the strict error.
        std::vector<float> bias(32, 0.5f);
        auto packed = pack_rhs(rhs);
        ASSERT_TRUE(packed);
        auto error_of = [](Result<Tensor> r) { return r ? std::optional<TensorError>() : r.error(); };
        struct Case {
            const char* op;
            std::optional<TensorError> got;
        };
        Case cases[] = {
            {"matmul_prepacked", error_of(matmul_prepacked(lhs, *packed, MatmulBackend::Auto))},
            {"matmul_prepacked_bias", error_of(matmul_prepacked_bias(lhs, *packed, bias, MatmulBackend::Auto))},
            {"matmul_bias_relu", error_of(matmul_bias_relu_with_backend(lhs, rhs, bias, MatmulBackend::Auto))},
            {"matmul_bias_add_relu",
             error_of(matmul_bias_add_relu_with_backend(lhs, rhs, bias, lhs, MatmulBackend::Auto))},
            {"matmul_bias_gelu", error_of(matmul_bias_gelu_with_backend(lhs, rhs, bias, MatmulBackend::Auto))},
            {"matmul_bias_add_gelu",
             error_of(matmul_bias_add_gelu_with_backend(lhs, rhs, bias, lhs, MatmulBackend::Auto))},
            {"matmul_lhs_transpose_scaled",
             error_of(matmul_lhs_transpose_scaled(lhs, rhs, 2.0f, MatmulBackend::Auto))},
        };
        for (const Case& c : cases) {
            ASSERT_TRUE(c.got.has_value()) << c.op;
            EXPECT_EQ(*c.got, strict_fallback_error(c.op, "device lost")) << c.op << ": " << c.got->message();
        }
        // Below the GPU threshold the GPU is never tried.
        EXPECT_TRUE(matmul(make(4, 4, pattern(16)), make(4, 12, pattern(48))));
    }
    {
        ScopedEnv off("QUENLITH_STRICT_GPU", std::nullopt);
        OpCapture cap;
        ASSERT_TRUE(matmul(lhs, rhs));
        EXPECT_EQ(str_of(cap.single_meta(), "backend"), "cpu_simd");
        EXPECT_TRUE(cap.single_meta().find("fallback")->is_null());
    }
}

// ---- prepacked products ------------------------------------------------------------------------------

TEST(MatmulPrepacked, ValuesLabelsAndMetadata) {
    const Dims d{9, 20, 14};
    auto a = pattern(d.m * d.k), b = pattern(d.k * d.n, 3.0f);
    Tensor lhs = make(d.m, d.k, a), rhs = make(d.k, d.n, b);
    auto packed = pack_rhs(rhs, PackSpec{2, 3, 4});
    ASSERT_TRUE(packed);
    const std::pair<MatmulBackend, const char*> cases[] = {{MatmulBackend::Auto, "faer"},
                                                           {MatmulBackend::Dense, "faer"},
                                                           {MatmulBackend::CpuSimd, "cpu_simd"},
                                                           {MatmulBackend::Naive, "naive"}};
    for (auto [backend, runtime] : cases) {
        OpCapture cap;
        auto r = matmul_prepacked(lhs, *packed, backend);
        ASSERT_TRUE(r) << runtime;
        if (backend == MatmulBackend::CpuSimd) expect_bits(values(*r), ref_ascending(a, b, d.m, d.k, d.n), runtime);
        else if (backend == MatmulBackend::Naive) expect_bits(values(*r), ref_packed_naive(a, b, d.m, d.k, d.n), runtime);
        else expect_close(values(*r), a, b, d.m, d.k, d.n, runtime);
        MetaValue meta = cap.single_meta();
        EXPECT_EQ(str_of(meta, "backend"), runtime);
        EXPECT_EQ(str_of(meta, "rhs_layout"), "packed");
        EXPECT_EQ(str_of(meta, "packed_layout"), "col_major");
        ASSERT_NE(meta.find("packed_tile"), nullptr);
        EXPECT_EQ(meta.find("packed_tile")->find("tk")->as_uint(), 4u);
        EXPECT_EQ(meta.size(), 10u);
        EXPECT_EQ(cap.ops().at(0).op, "matmul_prepacked");

        // Bias form: the same product plus the bias row.
        std::vector<float> bias = pattern(d.n, 1.0f);
        cap.clear();
        auto rb = matmul_prepacked_bias(lhs, *packed, bias, backend);
        ASSERT_TRUE(rb);
        auto want = values(*r);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = bias[i % d.n] + want[i];
        if (backend != MatmulBackend::Auto && backend != MatmulBackend::Dense) expect_bits(values(*rb), want, "bias");
        MetaValue mb = cap.single_meta();
        EXPECT_EQ(str_of(mb, "backend"), runtime);
        EXPECT_TRUE(mb.find("fused_bias")->as_bool());
        EXPECT_EQ(mb.size(), 11u);
    }
    // The destination form writes what the new-tensor form returns.
    Tensor dest = make(d.m, d.n, std::vector<float>(d.m * d.n, 0.0f));
    ASSERT_TRUE(matmul_prepacked_into(lhs, *packed, dest, MatmulBackend::Naive));
    expect_bits(values(dest), ref_packed_naive(a, b, d.m, d.k, d.n), "into");
    Tensor lhs_alias = lhs;
    auto st = matmul_prepacked_into(lhs, *packed, lhs_alias, MatmulBackend::Naive);
    EXPECT_FALSE(st);
}

// A pack of a row-major tensor keeps that tensor's buffer as its row-major
// order, which the dense library reads for small tiles: a later write to the
// tensor must not reach the pack, whose products stay those of the values
// packed.
TEST(MatmulPrepacked, APackKeepsTheValuesItPackedAfterTheTensorChanges) {
    const std::size_t m = 256, k = 64, n = 48;
    const Tensor lhs = make(m, k, pattern(m * k));
    Tensor rhs = make(k, n, pattern(k * n, 3.0f));
    const Tensor original = make(k, n, pattern(k * n, 3.0f));
    auto packed = pack_rhs(rhs);
    ASSERT_TRUE(packed);
    ASSERT_TRUE(packed->row_major);
    const auto before = matmul_prepacked(lhs, *packed, MatmulBackend::Dense);
    ASSERT_TRUE(before);
    for (float& v : rhs.make_data_mut()) v = -v;
    const auto after = matmul_prepacked(lhs, *packed, MatmulBackend::Dense);
    ASSERT_TRUE(after);
    expect_bits(values(*after), values(*before), "pack after the tensor changed");
    const auto plain = matmul_with_backend(lhs, original, MatmulBackend::Dense);
    ASSERT_TRUE(plain);
    for (std::size_t i = 0; i < m * n; ++i)
        ASSERT_NEAR(after->data()[i], plain->data()[i], 1e-4f * (1.0f + std::abs(plain->data()[i]))) << i;
}

TEST(MatmulPrepacked, Errors) {
    Tensor lhs = make(2, 3, pattern(6));
    auto packed = pack_rhs(make(3, 2, pattern(6)));
    ASSERT_TRUE(packed);
    PackedRhs tiled = *packed;
    tiled.layout = PackedLayout::Tiled;
    auto simd = matmul_prepacked(lhs, tiled, MatmulBackend::CpuSimd);
    ASSERT_FALSE(simd);
    EXPECT_EQ(simd.error(), TensorError::unsupported_layout("simd matmul expects col-major packed rhs"));
    auto wrong = matmul_prepacked(make(2, 4, pattern(8)), *packed, MatmulBackend::Auto);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), TensorError::shape_mismatch({2, 4}, {3, 2}));
    std::vector<float> long_bias(3, 0.0f), nan_bias{0.0f, kNaN};
    EXPECT_EQ(matmul_prepacked_bias(lhs, *packed, long_bias, MatmulBackend::Auto).error(), TensorError::data_length(2, 3));
    EXPECT_EQ(matmul_prepacked_bias(lhs, *packed, nan_bias, MatmulBackend::Auto).error(),
              TensorError::non_finite_value("matmul_prepacked_bias_bias", kNaN));
}

// ---- fused products ----------------------------------------------------------------------------------------

float relu_ref(float x) { return x > 0.0f ? x : 0.0f; }

TEST(MatmulFused, EpiloguesOnEveryBackend) {
    const Dims d{6, 10, 13};
    auto a = pattern(d.m * d.k), b = pattern(d.k * d.n);
    auto bias = pattern(d.n, 4.0f), res = pattern(d.m * d.n, 4.0f);
    Tensor lhs = make(d.m, d.k, a), rhs = make(d.k, d.n, b), residual = make(d.m, d.n, res);
    const auto plain = ref_ascending(a, b, d.m, d.k, d.n);
    for (MatmulBackend backend : {MatmulBackend::Auto, MatmulBackend::CpuSimd, MatmulBackend::Naive, MatmulBackend::Dense}) {
        const bool exact = backend != MatmulBackend::Dense;
        struct Form {
            const char* op;
            Result<Tensor> out;
            bool residual;
            bool gelu;
        };
        Form forms[] = {
            {"matmul_bias_relu", matmul_bias_relu_with_backend(lhs, rhs, bias, backend), false, false},
            {"matmul_bias_add_relu", matmul_bias_add_relu_with_backend(lhs, rhs, bias, residual, backend), true, false},
            {"matmul_bias_gelu", matmul_bias_gelu_with_backend(lhs, rhs, bias, backend), false, true},
            {"matmul_bias_add_gelu", matmul_bias_add_gelu_with_backend(lhs, rhs, bias, residual, backend), true, true},
        };
        for (Form& f : forms) {
            ASSERT_TRUE(f.out) << f.op;
            std::vector<float> want(plain.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                float x = plain[i] + bias[i % d.n];
                if (f.residual) x = x + res[i];
                want[i] = f.gelu ? gelu_tanh(x) : relu_ref(x);
            }
            if (exact) {
                expect_bits(values(*f.out), want, f.op);
            } else {
                for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(f.out->data()[i], want[i], 1e-3) << f.op;
            }
        }
    }
    // Destination forms match and keep the destination on error.
    Tensor dest = make(d.m, d.n, std::vector<float>(d.m * d.n, 0.0f));
    ASSERT_TRUE(matmul_bias_add_relu_into(lhs, rhs, bias, residual, dest, MatmulBackend::Naive));
    expect_bits(values(dest), values(*matmul_bias_add_relu_with_backend(lhs, rhs, bias, residual, MatmulBackend::Naive)),
                "into");
    Tensor res_alias = residual;
    auto st = matmul_bias_add_relu_into(lhs, rhs, bias, residual, res_alias, MatmulBackend::Naive);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), TensorError::invalid_value("matmul_out_alias"));
}

TEST(MatmulFused, ActivationOfNonFiniteProducts) {
    // Products -inf and NaN (inf - inf): ReLU makes -inf 0 but keeps the NaN,
    // so both activations fail the output check rather than return a zero.
    Tensor lhs = make(1, 2, {1, 1}), rhs = make(2, 2, {-kInf, kInf, 1, -kInf});
    std::vector<float> bias{0, 0};
    for (auto backend : {MatmulBackend::Naive, MatmulBackend::Dense, MatmulBackend::CpuSimd, MatmulBackend::Auto}) {
        auto relu = matmul_bias_relu_with_backend(lhs, rhs, bias, backend);
        ASSERT_FALSE(relu);
        EXPECT_EQ(relu.error().kind(), TensorError::Kind::NonFiniteValue);
        EXPECT_STREQ(relu.error().label(), "matmul_bias_relu_output");
    }
    Tensor negative = make(2, 2, {-kInf, 1, 1, -kInf});
    auto relu = matmul_bias_relu_with_backend(lhs, negative, bias, MatmulBackend::Naive);
    ASSERT_TRUE(relu);
    EXPECT_EQ(values(*relu), (std::vector<float>{0, 0}));
    for (float x : values(*relu)) EXPECT_FALSE(std::signbit(x));
    auto gelu = matmul_bias_gelu_with_backend(lhs, rhs, bias, MatmulBackend::Naive);
    ASSERT_FALSE(gelu);
    EXPECT_EQ(gelu.error().kind(), TensorError::Kind::NonFiniteValue);
    EXPECT_STREQ(gelu.error().label(), "matmul_bias_gelu_output");
    EXPECT_EQ(gelu_tanh(0.0f), 0.0f);
    EXPECT_NEAR(gelu_tanh(1.0f), 0.8412f, 1e-4);
}

TEST(MatmulFused, ArgumentErrors) {
    Tensor lhs = make(2, 3, pattern(6)), rhs = make(3, 2, pattern(6));
    std::vector<float> bias{1, 2}, long_bias{1, 2, 3}, nan_bias{kNaN, 1};
    Tensor residual_bad = make(2, 3, pattern(6));
    Tensor residual_nan = make(2, 2, {0, kNaN, 0, 0});
    EXPECT_EQ(matmul_bias_relu_with_backend(lhs, rhs, long_bias, MatmulBackend::Auto).error(),
              TensorError::data_length(2, 3));
    EXPECT_EQ(matmul_bias_relu_with_backend(lhs, rhs, nan_bias, MatmulBackend::Auto).error(),
              TensorError::non_finite_value("matmul_bias_relu_bias", kNaN));
    EXPECT_EQ(matmul_bias_add_gelu_with_backend(lhs, rhs, bias, residual_bad, MatmulBackend::Auto).error(),
              TensorError::shape_mismatch({2, 3}, {2, 2}));
    EXPECT_EQ(matmul_bias_add_relu_with_backend(lhs, rhs, bias, residual_nan, MatmulBackend::Auto).error(),
              TensorError::non_finite_value("matmul_bias_add_relu_residual", kNaN));
    EXPECT_EQ(matmul_bias_gelu_with_backend(lhs, make(2, 2, pattern(4)), bias, MatmulBackend::Auto).error(),
              TensorError::shape_mismatch({2, 3}, {2, 2}));
    Tensor small = make(2, 3, pattern(6));
    EXPECT_EQ(matmul_bias_relu_into(lhs, rhs, bias, small, MatmulBackend::Auto).error(),
              TensorError::shape_mismatch({2, 2}, {2, 3}));

    // A NaN bias together with a residual of the wrong shape: the new-tensor
    // ReLU form checks the residual's shape before it reads the bias values
    // (then runs the destination form), while the GELU form and the
    // destination form read the bias values first.
    Tensor dest = make(2, 2, std::vector<float>(4, 0.0f));
    struct Case {
        const char* what;
        Status got;
        TensorError want;
    };
    auto status_of = [](Result<Tensor> r) -> Status {
        if (r) return {};
        return std::unexpected(r.error());
    };
    Case order[] = {
        {"add_relu new", status_of(matmul_bias_add_relu_with_backend(lhs, rhs, nan_bias, residual_bad,
                                                                     MatmulBackend::Naive)),
         TensorError::shape_mismatch({2, 3}, {2, 2})},
        {"add_gelu new", status_of(matmul_bias_add_gelu_with_backend(lhs, rhs, nan_bias, residual_bad,
                                                                     MatmulBackend::Naive)),
         TensorError::non_finite_value("matmul_bias_add_gelu_bias", kNaN)},
        {"add_relu into", matmul_bias_add_relu_into(lhs, rhs, nan_bias, residual_bad, dest, MatmulBackend::Naive),
         TensorError::non_finite_value("matmul_bias_add_relu_bias", kNaN)},
    };
    for (const Case& c : order) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_EQ(c.got.error(), c.want) << c.what << ": " << c.got.error().message();
    }
}

TEST(MatmulFused, EventsOfTheFusedForms) {
    Tensor lhs = make(4, 4, pattern(16)), rhs = make(4, 12, pattern(48)), residual = make(4, 12, pattern(48));
    std::vector<float> bias(12, 0.5f);
    OpCapture cap;
    ASSERT_TRUE(matmul_bias_add_gelu_with_backend(lhs, rhs, bias, residual, MatmulBackend::CpuSimd));
    MetaValue meta = cap.single_meta();
    EXPECT_EQ(cap.metas()[0].op, "matmul_bias_add_gelu");
    EXPECT_EQ(str_of(meta, "backend"), "cpu_simd");
    EXPECT_EQ(str_of(meta, "requested_backend"), "simd");
    EXPECT_EQ(meta.keys(), (std::vector<std::string>{"backend", "cols", "inner", "lhs_layout", "requested_backend",
                                                     "rhs_layout", "rows"}));
    EXPECT_EQ(cap.ops().at(0).input, (std::vector<std::size_t>{4, 4, 4, 12}));
    cap.clear();
    ASSERT_TRUE(matmul_bias_relu_with_backend(lhs, rhs, bias, MatmulBackend::Auto));
    EXPECT_EQ(str_of(cap.single_meta(), "backend"), "cpu_simd");
}

// ---- transposed-left product --------------------------------------------------------------------------------

// Shapes spanning several output tiles, partial tiles and the pool: every
// value keeps the bits of the plain ascending sum.
TEST(MatmulLhsTranspose, TiledProductsKeepTheAscendingSum) {
    struct Shape3 {
        std::size_t k, m, n;
    };
    // k = 300, 512, 600 and 2000 split t into stretches (the last one partial or full); 213 columns
    // mix full register tiles and edge columns.
    // 300 x 64 x 64 and 130 x 48 x 96 are narrow operands in whole tiles, which one thread reads in place.
    for (Shape3 s : {Shape3{300, 19, 130}, Shape3{512, 12, 48}, Shape3{2000, 8, 64}, Shape3{600, 13, 213}, Shape3{7, 33, 1},
                     Shape3{1, 1, 200}, Shape3{300, 64, 64}, Shape3{130, 48, 96}}) {
        SCOPED_TRACE(::testing::Message() << s.k << "x" << s.m << "x" << s.n);
        auto a = pattern(s.k * s.m), b = pattern(s.k * s.n);
        std::vector<float> at(s.m * s.k);
        for (std::size_t t = 0; t < s.k; ++t)
            for (std::size_t i = 0; i < s.m; ++i) at[i * s.k + t] = a[t * s.m + i];
        auto want = ref_ascending(at, b, s.m, s.k, s.n);
        for (auto& v : want) v = v * 0.25f;
        auto r = matmul_lhs_transpose_scaled(make(s.k, s.m, a), make(s.k, s.n, b), 0.25f, MatmulBackend::Dense);
        ASSERT_TRUE(r);
        expect_bits(values(*r), want, "tiled");
        {
            oneapi::tbb::global_control single(oneapi::tbb::global_control::max_allowed_parallelism, 1);
            auto one = matmul_lhs_transpose_scaled(make(s.k, s.m, a), make(s.k, s.n, b), 0.25f, MatmulBackend::Dense);
            ASSERT_TRUE(one);
            expect_bits(values(*one), want, "tiled, one thread");
        }
    }
}

TEST(MatmulLhsTranspose, ValuesErrorsAndLabels) {
    const std::size_t k = 5, m = 3, n = 4;
    auto a = pattern(k * m), b = pattern(k * n);
    std::vector<float> at(m * k);  // lhs transposed, m x k
    for (std::size_t t = 0; t < k; ++t)
        for (std::size_t i = 0; i < m; ++i) at[i * k + t] = a[t * m + i];
    auto want = ref_ascending(at, b, m, k, n);
    for (auto& v : want) v = v * -1.5f;
    for (MatmulBackend backend : {MatmulBackend::Auto, MatmulBackend::Dense, MatmulBackend::CpuSimd, MatmulBackend::Naive}) {
        OpCapture cap;
        auto r = matmul_lhs_transpose_scaled(make(k, m, a), make(k, n, b), -1.5f, backend);
        ASSERT_TRUE(r);
        expect_bits(values(*r), want, matmul_backend_label(backend));
        MetaValue meta = cap.single_meta();
        EXPECT_EQ(str_of(meta, "backend"), "naive");
        EXPECT_TRUE(meta.find("lhs_transpose")->as_bool());
        EXPECT_EQ(meta.find("rows")->as_uint(), m);
        EXPECT_EQ(meta.find("inner")->as_uint(), k);
        EXPECT_EQ(cap.ops().at(0).input, (std::vector<std::size_t>{k, m, k, n}));
    }
    auto zero = matmul_lhs_transpose_scaled(make(0, 3, {}), make(0, 2, {}), -2.0f, MatmulBackend::Auto);
    ASSERT_TRUE(zero);
    ASSERT_EQ(zero->data().size(), 6u);
    for (float v : zero->data()) EXPECT_TRUE(v == 0.0f && std::signbit(v));
    EXPECT_EQ(matmul_lhs_transpose_scaled(make(2, 2, pattern(4)), make(2, 2, pattern(4)), kNaN, MatmulBackend::Auto).error(),
              TensorError::non_finite_value("matmul_lhs_transpose_scaled_factor", kNaN));
    EXPECT_EQ(matmul_lhs_transpose_scaled(make(2, 2, pattern(4)), make(3, 2, pattern(6)), 1.0f, MatmulBackend::Auto).error(),
              TensorError::shape_mismatch({2, 2}, {3, 2}));
    EXPECT_EQ(matmul_lhs_transpose_scaled(make(2, 2, pattern(4)), col_major_of(make(2, 2, pattern(4))), 1.0f,
                                          MatmulBackend::Auto)
                  .error(),
              TensorError::unsupported_layout("matmul rhs"));
}

// An output of more than 2^20 values is checked in blocks on the pool: the
// error still names the first non-finite value in storage order.
TEST(MatmulLhsTranspose, LargeOutputReportsTheFirstNonFiniteValue) {
    const std::size_t k = 2, m = 1100, n = 1100;
    std::vector<float> a(k * m, 1.0f), b(k * n, 1.0f);
    a[900] = -1e30f;          // t = 0, row 900
    a[m + 1000] = 1e30f;      // t = 1, row 1000
    b[7] = 1e30f;             // t = 0, column 7: (900, 7) overflows to -inf
    b[n + 3] = 1e30f;         // t = 1, column 3: (1000, 3) overflows to +inf
    b[n + n - 1] = 1e30f;     // t = 1, last column: (1000, n - 1) +inf as well
    for (MatmulBackend backend : {MatmulBackend::Auto, MatmulBackend::Naive}) {
        OpCapture cap;
        auto r = matmul_lhs_transpose_scaled(make(k, m, a), make(k, n, b), 0.5f, backend);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TensorError::non_finite_value("matmul_lhs_transpose_scaled_output",
                                                           -std::numeric_limits<float>::infinity()));
        EXPECT_TRUE(cap.ops().empty());
    }
    a[900] = 1.0f;
    auto r = matmul_lhs_transpose_scaled(make(k, m, a), make(k, n, b), 0.5f, MatmulBackend::Auto);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TensorError::non_finite_value("matmul_lhs_transpose_scaled_output",
                                                       std::numeric_limits<float>::infinity()));
}

TEST(MatmulLhsTranspose, FirstNonFiniteValueInStorageOrderWhereverItLies) {
    // Two overflowing values, the earlier one in storage order -inf and the
    // later +inf, in register-tile blocks, edge columns and short last row
    // tiles (m = 37: rows 36.. form a short tile; n = 53: the last columns
    // are edges on every vector width), and in a product large enough for
    // the pool.
    struct Case {
        std::size_t m, n, i1, j1, i2, j2;
    };
    const Case cases[] = {{37, 53, 5, 50, 6, 3},    {37, 53, 2, 10, 36, 0}, {37, 53, 36, 1, 36, 52},
                          {37, 53, 0, 52, 1, 0},    {301, 517, 150, 516, 151, 0}, {301, 517, 299, 40, 300, 7},
                          {48, 96, 5, 90, 40, 3},   {48, 96, 0, 1, 47, 95}};  // whole tiles, read in place
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << " (" << c.i1 << "," << c.j1 << ")");
        const std::size_t k = 2;
        std::vector<float> a(k * c.m, 1.0f), b(k * c.n, 1.0f);
        a[c.i1] = -1e30f;
        b[c.j1] = 1e30f;
        a[c.m + c.i2] = 1e30f;
        b[c.n + c.j2] = 1e30f;
        for (MatmulBackend backend : {MatmulBackend::Auto, MatmulBackend::Naive}) {
            auto r = matmul_lhs_transpose_scaled(make(k, c.m, a), make(k, c.n, b), 0.5f, backend);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), TensorError::non_finite_value("matmul_lhs_transpose_scaled_output", -kInf));
        }
    }
}

// The reusing form writes into a spare buffer only when nothing else holds
// it and it has the output's shape; values, errors and events are those of
// the fresh form either way.
TEST(MatmulLhsTranspose, ReusingFormTakesOnlyASoleSpareOfTheOutputShape) {
    const std::size_t k = 70, m = 37, n = 131;
    const Tensor lhs = make(k, m, pattern(k * m)), rhs = make(k, n, pattern(k * n));
    OpCapture fresh_cap;
    auto fresh = matmul_lhs_transpose_scaled(lhs, rhs, 0.25f, MatmulBackend::Auto);
    ASSERT_TRUE(fresh);
    const auto fresh_ops = fresh_cap.ops();
    const auto fresh_metas = fresh_cap.metas();
    struct Case {
        const char* name;
        std::size_t rows, cols;
        bool shared, taken;
    };
    const Case cases[] = {
        {"sole spare", m, n, false, true},
        {"spare shared with another tensor", m, n, true, false},
        {"spare of another shape", n, m, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tensor spare = make(c.rows, c.cols, std::vector<float>(c.rows * c.cols, 7.0f));
        const Tensor sharer = c.shared ? spare : make(1, 1, {0.0f});
        const auto token = spare.storage_token();
        OpCapture cap;
        auto r = matmul_lhs_transpose_scaled_reusing(lhs, rhs, 0.25f, MatmulBackend::Auto, spare);
        ASSERT_TRUE(r);
        expect_bits(values(*r), values(*fresh), c.name);
        EXPECT_EQ(r->storage_token() == token, c.taken);
        EXPECT_EQ(cap.ops().size(), fresh_ops.size());
        EXPECT_EQ(cap.metas().size(), fresh_metas.size());
        EXPECT_EQ(cap.metas().at(0).data.dump(), fresh_metas.at(0).data.dump());
        if (!c.taken) {
            EXPECT_EQ(spare.storage_token(), token);
            for (float v : spare.data()) ASSERT_EQ(v, 7.0f);
        }
        if (c.shared)
            for (float v : sharer.data()) ASSERT_EQ(v, 7.0f);
    }
    std::vector<float> poisoned = pattern(k * n);
    poisoned[5] = std::numeric_limits<float>::infinity();
    Tensor spare = make(m, n, std::vector<float>(m * n, 0.0f));
    OpCapture cap;
    auto bad = matmul_lhs_transpose_scaled_reusing(lhs, make(k, n, poisoned), 0.25f, MatmulBackend::Auto, spare);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), matmul_lhs_transpose_scaled(lhs, make(k, n, poisoned), 0.25f, MatmulBackend::Auto).error());
    EXPECT_TRUE(cap.ops().empty());
}

TEST(MatmulLhsTranspose, TiledKernelKeepsTheAscendingOrderOfEveryValue) {
    // Full register tiles, ragged row and column edges, and products large
    // enough to run on the pool: every value bit for bit the plain loop's.
    const Dims shapes[] = {{4, 1, 16}, {5, 3, 33}, {70, 37, 53}, {130, 300, 97}, {256, 64, 160}};
    for (const Dims& d : shapes) {
        const std::size_t k = d.k, m = d.m, n = d.n;
        auto a = pattern(k * m), b = pattern(k * n);
        auto r = matmul_lhs_transpose_scaled(make(k, m, a), make(k, n, b), 0.375f, MatmulBackend::Naive);
        ASSERT_TRUE(r);
        expect_bits(values(*r), ref_lhs_transposed(a, b, d, 0.375f), "lhs transposed " + dims_name(d));
    }
    // No zero skipping: 0 x inf poisons its sum in a full tile too.
    std::vector<float> a(8 * 4, 0.0f), b(8 * 16, 1.0f);
    b[3 * 16 + 5] = std::numeric_limits<float>::infinity();
    std::vector<float> out(4 * 16);
    matmul_lhs_transpose_scaled_cpu(out, a, b, 1.0f, 8, 4, 16);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(std::isnan(out[i * 16 + j]), j == 5) << i << "," << j;
}

TEST(MatmulLhsTranspose, EveryVectorTargetGivesTheAscendingSum) {
    // Each vector target the machine runs, the 512-bit one at both tile
    // widths (tile widths differ, so do the edge columns): full tiles,
    // several stretches of t, ragged edges, and operands read in place,
    // packed, or one packed and one in place.
    const Dims shapes[] = {{9, 600, 70}, {64, 257, 64}, {5, 3, 130}, {256, 300, 256}, {1024, 260, 16}};
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets())
    for (const int full : {1, 0}) {
        if (!full && target != HWY_AVX3) continue;
        hwy::SetSupportedTargetsForTest(target);
        detail::hold_tile_width_for_test(full);
        SCOPED_TRACE(std::string(hwy::TargetName(target)) + (full ? "" : ", half width"));
        for (const Dims& d : shapes) {
            auto a = pattern(d.k * d.m), b = pattern(d.k * d.n);
            for (std::size_t i = 0; i < b.size(); i += 3) b[i] = -b[i] * 1e-3f;
            std::vector<float> out(d.m * d.n, kNaN);
            std::size_t bad = 0;
            matmul_lhs_transpose_scaled_cpu(out, a, b, -0.125f, d.k, d.m, d.n, &bad);
            expect_bits(out, ref_lhs_transposed(a, b, d, -0.125f), dims_name(d));
            EXPECT_EQ(bad, kNoIndex) << dims_name(d);
        }
        // The kernels flag the blocks whose finished values are not all
        // finite: one overflowing value in a full tile, in the last row and
        // column tiles, and at the last value.
        const std::size_t k = 3, m = 37, n = 70;
        for (const std::size_t at : {std::size_t{0}, 5 * n + 17, 36 * n + 2, 20 * n + 69, m * n - 1}) {
            std::vector<float> a(k * m, 1.0f), b(k * n, 1.0f);
            a[2 * m + at / n] = 3e38f;
            b[2 * n + at % n] = 3e38f;
            std::vector<float> out(m * n);
            std::size_t bad = 0;
            matmul_lhs_transpose_scaled_cpu(out, a, b, 1.0f, k, m, n, &bad);
            EXPECT_EQ(bad, at) << "overflow at " << at;
        }
    }
    detail::hold_tile_width_for_test(-1);
    hwy::SetSupportedTargetsForTest(0);
}

TEST(MatmulLhsTranspose, BlockGridOfEveryThreadCountGivesTheAscendingSum) {
    // The blocks follow the pool's thread count: tall, narrow products (the
    // weight gradient of a large batch) cut into one to a few blocks, a
    // wider one into blocks of both sides, with odd tile counts, partial
    // stretches of t and edge columns; the operands' copies split into runs
    // of t by the thread count, the last run short. Wide operands take t in
    // several reaches, the last one short, the next reach copied while the
    // current one runs. Every count gives the same bits.
    const Dims shapes[] = {{52, 1500, 80}, {64, 700, 64}, {260, 300, 300}, {9, 2100, 33}, {9, 1100, 2100}};
    for (const Dims& d : shapes) {
        auto a = pattern(d.k * d.m), b = pattern(d.k * d.n);
        for (std::size_t i = 0; i < a.size(); i += 5) a[i] = -a[i] * 1e-2f;
        const auto want = ref_lhs_transposed(a, b, d, 0.75f);
        for (std::size_t threads : {1, 2, 3, 5, 8}) {
            oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, threads);
            std::vector<float> out(d.m * d.n, kNaN);
            std::size_t bad = 0;
            matmul_lhs_transpose_scaled_cpu(out, a, b, 0.75f, d.k, d.m, d.n, &bad);
            EXPECT_EQ(bad, kNoIndex);
            expect_bits(out, want, dims_name(d) + " on " + std::to_string(threads) + " threads");
        }
    }
}

// ---- repeatability --------------------------------------------------------------------------------------------

TEST(MatmulRepeatability, ResultsDoNotDependOnThreadsModeOrInstructionSet) {
    // Ragged edges; two depth passes over full and partial row blocks (the
    // later pass resumes from the stored partial sums); more rows than a
    // bounded number of tasks can hold; on one thread, panels wide enough
    // that the rows are copied first, over a depth that is not a multiple
    // of 4.
    const Dims shapes[] = {{130, 300, 97}, {64, 129, 100}, {1, 600, 50},
                           {203, 700, 150}, {100003, 3, 13}, {29, 203, 530}};
    for (const Dims& d : shapes) {
        auto a = pattern(d.m * d.k), b = pattern(d.k * d.n);
        const auto want = ref_ascending(a, b, d.m, d.k, d.n);
        for (std::size_t kernel = 0; kernel < cpu_kernels().size(); ++kernel) {
            for (const char* level : {"scalar", "sse4", "avx2", "avx512"}) {
                for (bool parallel : {false, true}) {
                    std::vector<float> out(d.m * d.n, -1.0f);
                    if (!detail::simd_gemm_at_level(level, kernel, out.data(), a.data(), b.data(), false, d.m, d.k, d.n,
                                                    parallel))
                        continue;  // not on this processor
                    expect_bits(out, want, std::string(level) + " kernel " + std::to_string(kernel) + " " + dims_name(d));
                }
            }
        }
        // Plain drivers: sequential and parallel, one and many pool threads.
        const auto packed_want = ref_packed_naive(a, b, d.m, d.k, d.n);
        std::vector<float> packed(d.k * d.n);
        for (std::size_t t = 0; t < d.k; ++t)
            for (std::size_t j = 0; j < d.n; ++j) packed[j * d.k + t] = b[t * d.n + j];
        for (bool parallel : {false, true}) {
            std::vector<float> out(d.m * d.n), out2(d.m * d.n);
            detail::matmul_packed_naive_mode(out, a, packed, d.m, d.k, d.n, parallel);
            expect_bits(out, packed_want, "packed naive");
            detail::matmul_cpu_mode(out2, a, b, d.m, d.k, d.n, parallel);
            expect_bits(out2, want, "row-major naive");  // pattern() has no zeros
        }
        std::vector<float> many(d.m * d.n), one(d.m * d.n);
        ASSERT_TRUE(cpu_simd_matmul(many, a, b, d.m, d.k, d.n));
        {
            oneapi::tbb::global_control single(oneapi::tbb::global_control::max_allowed_parallelism, 1);
            ASSERT_TRUE(cpu_simd_matmul(one, a, b, d.m, d.k, d.n));
        }
        expect_bits(one, many, "one vs many threads");
    }
}

// Products started from inside pool tasks (a batch of layers, say): a thread
// waiting inside one product must not start another on the same buffers.
TEST(MatmulRepeatability, NestedProductsFromPoolTasks) {
    constexpr std::size_t kCalls = 64;
    std::vector<Dims> dims;
    for (std::size_t i = 0; i < kCalls; ++i) dims.push_back({64 + 3 * i, 200 + 5 * i, 96 + 7 * i});
    std::vector<std::vector<float>> got(kCalls), want(kCalls);
    for (std::size_t i = 0; i < kCalls; ++i) {
        auto a = pattern(dims[i].m * dims[i].k), b = pattern(dims[i].k * dims[i].n, 1.0f + i);
        want[i] = ref_ascending(a, b, dims[i].m, dims[i].k, dims[i].n);
    }
    auto product = [&](std::size_t i) {
        auto a = pattern(dims[i].m * dims[i].k), b = pattern(dims[i].k * dims[i].n, 1.0f + i);
        got[i].assign(dims[i].m * dims[i].n, 0.0f);
        if (!cpu_simd_matmul(got[i], a, b, dims[i].m, dims[i].k, dims[i].n)) got[i].clear();
    };
    oneapi::tbb::parallel_for(std::size_t{0}, kCalls, product);
    for (std::size_t i = 0; i < kCalls; ++i) expect_bits(got[i], want[i], "nested in tbb " + dims_name(dims[i]));
    // Inside the shared pool's chunks a product runs on the chunk's thread.
    for_each_chunk(kCalls, 1, 0, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t i = c0; i < c1; ++i) product(i);
    });
    for (std::size_t i = 0; i < kCalls; ++i) expect_bits(got[i], want[i], "nested in pool " + dims_name(dims[i]));
}

// Products called from several threads at once: one caller's job holds the
// pool, the others run theirs on their own threads, and a job's tasks share
// panel copies across the pool's workers. Each result must still be the plain
// ascending sum. Shapes: panels copied by the first row block's call (small
// right operand) and by a copying pass (large one), row- and column-major.
TEST(MatmulRepeatability, ConcurrentCallersGetThePlainSums) {
    const Dims shapes[] = {{130, 300, 97}, {96, 1030, 520}};
    struct Case {
        Dims d;
        std::vector<float> a, b, b_cols, want;
    };
    std::vector<Case> cases;
    for (const Dims& d : shapes) {
        Case c{d, pattern(d.m * d.k), pattern(d.k * d.n, 3.0f), {}, {}};
        c.b_cols.resize(d.k * d.n);
        for (std::size_t t = 0; t < d.k; ++t)
            for (std::size_t j = 0; j < d.n; ++j) c.b_cols[j * d.k + t] = c.b[t * d.n + j];
        c.want = ref_ascending(c.a, c.b, d.m, d.k, d.n);
        cases.push_back(std::move(c));
    }
    constexpr int kCallers = 4, kRounds = 3;
    std::vector<std::string> failures(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (const Case& c : cases)
                    for (std::size_t kernel = 0; kernel < cpu_kernels().size(); ++kernel)
                        for (bool col_major : {false, true}) {
                            std::vector<float> out(c.d.m * c.d.n, -1.0f);
                            detail::simd_gemm(kernel, out.data(), c.a.data(),
                                              col_major ? c.b_cols.data() : c.b.data(), col_major, c.d.m, c.d.k,
                                              c.d.n, true);
                            if (std::memcmp(out.data(), c.want.data(), out.size() * sizeof(float)) != 0 &&
                                failures[t].empty())
                                failures[t] = dims_name(c.d) + " kernel " + std::to_string(kernel) +
                                              (col_major ? " col-major" : " row-major");
                        }
        });
    }
    for (auto& th : callers) th.join();
    for (int t = 0; t < kCallers; ++t) EXPECT_EQ(failures[t], "") << "caller " << t;
}

// Deterministic mode is read once per process: the products run again in a
// fresh copy of this binary (the "threadsafe" death-test style re-executes
// it) with the mode on, and must equal this process's (parallel) results,
// which the child reads from a file.
TEST(MatmulRepeatability, DeterministicModeGivesTheSameBits) {
    constexpr const char* kExpected = "QN_TEST_MATMUL_EXPECTED";
    const Dims d{130, 300, 97};
    auto a = pattern(d.m * d.k), b = pattern(d.k * d.n);
    Tensor lhs = make(d.m, d.k, a), rhs = make(d.k, d.n, b);
    auto products = [&] {
        std::vector<float> out;
        for (MatmulBackend backend : {MatmulBackend::CpuSimd, MatmulBackend::Naive, MatmulBackend::Auto}) {
            auto r = matmul_with_backend(lhs, rhs, backend);
            if (r) out.insert(out.end(), r->data().begin(), r->data().end());
        }
        return out;
    };
    const bool child = qn::util::env_get(kExpected).has_value();
    std::string path;
    if (!child) {
        ASSERT_FALSE(deterministic_reduction());
        auto parent = products();
        path = (std::filesystem::temp_directory_path() / ("qn_matmul_bits_" + std::to_string(::getpid()))).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(parent.data(), sizeof(float), parent.size(), f);
        std::fclose(f);
        qn::util::env_set(kExpected, path);
        qn::util::env_set("VELLIX_DETERMINISTIC", "1");
    }
    const std::string saved = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = deterministic_reduction();
            auto mine = products();
            std::vector<float> want(mine.size() + 1);
            std::FILE* f = std::fopen(qn::util::env_get(kExpected)->c_str(), "rb");
            std::size_t got = f ? std::fread(want.data(), sizeof(float), want.size(), f) : 0;
            if (f) std::fclose(f);
            ok = ok && got == mine.size() && std::memcmp(want.data(), mine.data(), got * sizeof(float)) == 0;
            std::fprintf(stderr, ok ? "same bits\n" : "differs\n");
            std::fflush(stderr);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "same bits");
    GTEST_FLAG_SET(death_test_style, saved);
    if (!child) {
        qn::util::env_unset(kExpected);
        qn::util::env_unset("VELLIX_DETERMINISTIC");
        std::filesystem::remove(path);
    }
}

TEST(MatmulKernels, DenseLengthCheckAndEpilogueEdges) {
    std::vector<float> out(7);
    auto st = dense_matmul_into(out, std::vector<float>(6, 1.0f), std::vector<float>(9, 1.0f), false, false, 2, 3, 3);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "destination length mismatch: expected 6 elements, got 7");
    EXPECT_EQ(out, std::vector<float>(7, 0.0f));  // untouched

    std::vector<float> zero_inner(6, 5.0f);
    ASSERT_TRUE(dense_matmul_into(zero_inner, {}, {}, false, false, 3, 0, 2));
    EXPECT_EQ(zero_inner, std::vector<float>(6, 0.0f));
    std::vector<float> naive_zero(6, 5.0f);
    matmul_cpu(naive_zero, {}, {}, 3, 0, 2);
    EXPECT_EQ(naive_zero, std::vector<float>(6, 0.0f));

    std::vector<float> v{kNaN, -kInf, -0.0f, -3.0f, kInf, 2.0f};
    add_bias_relu_inplace(v, 1, 6, std::vector<float>(6, 0.0f));
    EXPECT_TRUE(std::isnan(v[0]));  // kept, for the output check to report
    EXPECT_EQ(std::vector<float>(v.begin() + 1, v.end()), (std::vector<float>{0, 0, 0, kInf, 2}));
    for (float x : std::span(v).subspan(1)) EXPECT_FALSE(std::signbit(x));
}

// The dense road cuts the output into tiles of single-threaded library calls.
// Every tiling must cover each value once with the right operand offsets
// (checked against a double-precision product), whichever operand is read
// column-major, and the reported non-finite value must be the first in
// row-major order, not the first in tile order.
TEST(MatmulKernels, DenseTilesCoverTheOutputWithTheRightOffsets) {
    struct Case {
        std::size_t m, k, n;
        detail::DenseTiles tiles;
        bool lhs_cm, rhs_cm;
    };
    const Case cases[] = {
        {70, 33, 90, {16, 16}, false, false},   // ragged last tiles in both directions
        {70, 33, 90, {32, 48}, false, true},    // packed right operand
        {70, 33, 90, {16, 32}, true, false},    // column-major left operand
        {5, 300, 200, {5, 16}, true, true},     // one tile row
        {128, 64, 3, {16, 3}, false, false},    // one tile column
        {256, 256, 256, {0, 0}, false, false},  // the grid the library chooses
        {64, 512, 520, {0, 0}, false, true},    // its grid for a thin output (8 cores: 4 x 7, ragged)
        {300, 40, 1000, {0, 0}, false, false},  // a small product (8 cores: 4 x 8, ragged)
        {1, 300, 200, {1, 48}, false, false},   // one row: the vector kernel on column slices
        {1, 300, 200, {1, 48}, false, true},    // one row against a packed right operand
        {1, 300, 200, {1, 48}, true, true},     // one row of a column-major left operand
        {1, 700, 1000, {0, 0}, false, true},    // one row in the grid the library chooses
        {4096, 64, 64, {0, 0}, false, true},    // a tall, narrow output in its widened tiles
    };
    for (const Case& c : cases) {
        auto a = pattern(c.m * c.k), b = pattern(c.k * c.n, 3.0f);
        auto at = [&](std::size_t i, std::size_t t) { return c.lhs_cm ? a[t * c.m + i] : a[i * c.k + t]; };
        auto bt = [&](std::size_t t, std::size_t j) { return c.rhs_cm ? b[j * c.k + t] : b[t * c.n + j]; };
        const detail::DenseTiles tiles = c.tiles.rows ? c.tiles : detail::dense_tiles(c.m, c.k, c.n);
        std::vector<float> out(c.m * c.n, kNaN);
        std::size_t bad = 0;
        ASSERT_TRUE(detail::dense_matmul_tiled(out, a, b, c.lhs_cm, c.rhs_cm, c.m, c.k, c.n, tiles, &bad));
        EXPECT_EQ(bad, kNoIndex);
        for (std::size_t i = 0; i < c.m; ++i)
            for (std::size_t j = 0; j < c.n; ++j) {
                double want = 0.0;
                for (std::size_t t = 0; t < c.k; ++t) want += double(at(i, t)) * double(bt(t, j));
                ASSERT_NEAR(out[i * c.n + j], want, 1e-4 * (1.0 + std::abs(want)))
                    << c.m << "x" << c.k << "x" << c.n << " at " << i << "," << j;
            }
    }
    // The shape-chosen grid splits a 256^3 product, and one pool thread gives
    // the same bits as many.
    const auto grid = detail::dense_tiles(256, 256, 256);
    EXPECT_LT(grid.rows * grid.cols, 256u * 256u);
    auto a = pattern(256 * 256), b = pattern(256 * 256, 2.0f);
    std::vector<float> many(256 * 256), one(256 * 256);
    ASSERT_TRUE(dense_matmul_into(many, a, b, false, false, 256, 256, 256));
    {
        oneapi::tbb::global_control single(oneapi::tbb::global_control::max_allowed_parallelism, 1);
        ASSERT_TRUE(dense_matmul_into(one, a, b, false, false, 256, 256, 256));
    }
    expect_bits(one, many, "dense one vs many threads");
}

TEST(MatmulKernels, DenseFirstNonFiniteIsTheRowMajorFirst) {
    // 40 x 8 x 64 in 16 x 16 tiles; every lhs value is 1, so a poisoned rhs
    // column or lhs row poisons a whole output column or row.
    struct Case {
        std::size_t lhs_row, rhs_col;  // kNoIndex: not poisoned
        float poison;
        std::size_t want;
    };
    constexpr std::size_t m = 40, k = 8, n = 64;
    const Case cases[] = {
        {kNoIndex, 40, kInf, 40},         // tile (0, 2) holds the first value
        {20, 40, kNaN, 40},               // row 20 lies in tile row 1, which also holds column 0
        {20, kNoIndex, -kInf, 20 * n},    // first value of tile (1, 0)
        {39, 63, kNaN, 63},               // the last tile column
        {kNoIndex, kNoIndex, 0.0f, kNoIndex},
    };
    for (const Case& c : cases) {
        std::vector<float> a(m * k, 1.0f), b = pattern(k * n);
        if (c.lhs_row != kNoIndex) a[c.lhs_row * k + 3] = c.poison;
        if (c.rhs_col != kNoIndex) b[5 * n + c.rhs_col] = c.poison;
        std::vector<float> out(m * n);
        std::size_t bad = 0;
        ASSERT_TRUE(detail::dense_matmul_tiled(out, a, b, false, false, m, k, n, {16, 16}, &bad));
        EXPECT_EQ(bad, c.want) << c.lhs_row << " " << c.rhs_col;
    }
    // Through the product: the error carries the first offender's value.
    std::vector<float> bv = pattern(k * n);
    bv[5 * n + 40] = kInf;
    std::vector<float> av(m * k, 1.0f);
    av[20 * k + 3] = kNaN;
    auto r = matmul_with_backend(make(m, k, av), make(k, n, bv), MatmulBackend::Dense);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TensorError::non_finite_value("matmul_output", kInf));
}

// A single-row product locates its first non-finite value and applies the
// epilogue per column slice like any other tile.
TEST(MatmulKernels, DenseSingleRowNonFiniteAndEpilogue) {
    constexpr std::size_t k = 50, n = 100;
    struct Case {
        bool rhs_cm;
        std::size_t poisoned_col;  // kNoIndex: none
        float poison;
    };
    const Case cases[] = {
        {false, 70, kInf}, {true, 70, kNaN}, {true, 0, -kInf}, {false, 99, kNaN}, {true, kNoIndex, 0.0f},
    };
    const std::vector<float> bias = pattern(n, 5.0f);
    for (const Case& c : cases) {
        const std::vector<float> a = pattern(k);
        std::vector<float> b = pattern(k * n, 3.0f);
        if (c.poisoned_col != kNoIndex) b[c.rhs_cm ? c.poisoned_col * k + 7 : 7 * n + c.poisoned_col] = c.poison;
        std::vector<float> plain(n, kNaN), got(n, kNaN);
        std::size_t bad = 0;
        ASSERT_TRUE(detail::dense_matmul_tiled(plain, a, b, false, c.rhs_cm, 1, k, n, {1, 32}, &bad));
        EXPECT_EQ(bad, c.poisoned_col);
        const DenseEpilogue ep{bias, {}, DenseActivation::None};
        ASSERT_TRUE(detail::dense_matmul_tiled(got, a, b, false, c.rhs_cm, 1, k, n, {1, 32}, &bad, &ep));
        EXPECT_EQ(bad, c.poisoned_col);
        for (std::size_t j = 0; j < n; ++j) {
            if (j == c.poisoned_col) continue;
            double want = 0.0;
            for (std::size_t t = 0; t < k; ++t) want += double(a[t]) * double(c.rhs_cm ? b[j * k + t] : b[t * n + j]);
            ASSERT_NEAR(plain[j], want, 1e-4 * (1.0 + std::abs(want))) << j;
            EXPECT_EQ(got[j], bias[j] + plain[j]) << j;
        }
    }
}

// Slices of fewer than 64 columns run the library at half to two thirds of
// its rate: the chosen grid never cuts an output of 64 columns or more into
// them while tiles 64 wide stay within its small-product kernel, whatever
// the machine's core count (the count of 15 cut 4096 x 64 x 64 into 16-wide
// slices, twice the time of 64-wide ones).
TEST(MatmulKernels, DenseGridKeepsSmallTilesWide) {
    const std::size_t shapes[][3] = {{4096, 64, 64}, {4096, 64, 128}, {1024, 256, 128},
                                     {2048, 256, 64}, {512, 512, 64},  {512, 256, 128}};
    for (const auto& s : shapes) {
        const auto grid = detail::dense_tiles(s[0], s[1], s[2]);
        EXPECT_GE(grid.cols, 64u) << s[0] << "x" << s[1] << "x" << s[2] << ": " << grid.rows << " x " << grid.cols;
        EXPECT_LT(grid.rows * grid.cols, s[0] * s[2]) << "the product still splits";
    }
}

// Tiles of few rows re-read the right operand once per tile row, so where it
// does not stay cached (or the tiles pack it) the grid keeps 64 rows per
// tile, or all of them; small-kernel tiles over a cached operand still split
// the rows. (The narrower products keep tall tiles on machines of up to 44
// cores.)
TEST(MatmulKernels, DenseGridKeepsTallTilesOverAStreamedOperand) {
    struct Case {
        std::size_t m, k, n, max_cores;
        bool tall;
    };
    const Case cases[] = {{128, 1024, 1024, 64, true}, {64, 1024, 1024, 44, true}, {32, 1024, 1024, 44, true},
                          {64, 512, 512, 64, false},   {256, 256, 256, 64, false}};
    const std::size_t cores = detail::dense_grid_cores();
    for (const Case& c : cases) {
        if (cores > c.max_cores) continue;
        const auto grid = detail::dense_tiles(c.m, c.k, c.n);
        const std::string shape = std::to_string(c.m) + "x" + std::to_string(c.k) + "x" + std::to_string(c.n) + ": " +
                                  std::to_string(grid.rows) + " x " + std::to_string(grid.cols);
        EXPECT_LT(grid.rows * grid.cols, c.m * c.n) << shape << ": the product still splits";
        if (c.tall) {
            EXPECT_GE(grid.rows, std::min<std::size_t>(c.m, 64)) << shape;
            EXPECT_GE(grid.cols, 48u) << shape;
        } else {
            EXPECT_LT(grid.rows, c.m) << shape;
        }
    }
}

// The fused dense road applies its epilogue to each tile: every tiling must
// give the bits of the plain dense product followed by the serial epilogue
// (bias and residual at each tile's own offsets), and the reported
// non-finite value must be the row-major first of the final values.
TEST(MatmulKernels, DenseTileEpilogueMatchesTheSerialEpilogue) {
    struct Case {
        std::size_t m, k, n;
        detail::DenseTiles tiles;  // {0, 0}: the chosen grid
        bool rhs_cm;
    };
    const Case cases[] = {{70, 33, 90, {16, 32}, false},
                          {70, 33, 90, {32, 48}, true},
                          {300, 40, 1000, {0, 0}, false},
                          {300, 40, 1000, {0, 0}, true},
                          {512, 32, 64, {0, 0}, true},  // a small packed right operand, copied row-major
                          {3, 0, 5, {0, 0}, false}};
    for (const Case& c : cases) {
        auto a = pattern(c.m * c.k), b = pattern(c.k * c.n, 0.5f);
        auto bias = pattern(c.n, 3.0f), res = pattern(c.m * c.n, 6.0f);
        // The plain product on the same tiles: the library's last bits may
        // depend on a tile's shape.
        const detail::DenseTiles tiles = c.tiles.rows ? c.tiles : detail::dense_tiles(c.m, c.k, c.n);
        std::vector<float> plain(c.m * c.n);
        ASSERT_TRUE(detail::dense_matmul_tiled(plain, a, b, false, c.rhs_cm, c.m, c.k, c.n, tiles, nullptr));
        for (DenseActivation act : {DenseActivation::None, DenseActivation::Relu, DenseActivation::Gelu})
            for (bool residual : {false, true}) {
                if (act == DenseActivation::None && residual) continue;
                const bool gelu = act == DenseActivation::Gelu;
                std::vector<float> want = plain;
                if (act == DenseActivation::None) {
                    add_row_bias_inplace(want, c.m, c.n, bias);
                } else if (residual) {
                    if (gelu) add_bias_residual_gelu_inplace(want, c.m, c.n, bias, res);
                    else add_bias_residual_relu_inplace(want, c.m, c.n, bias, res);
                } else if (gelu) {
                    add_bias_gelu_inplace(want, c.m, c.n, bias);
                } else {
                    add_bias_relu_inplace(want, c.m, c.n, bias);
                }
                const DenseEpilogue ep{bias, residual ? std::span<const float>(res) : std::span<const float>{}, act};
                std::vector<float> got(c.m * c.n, kNaN);
                std::size_t bad = 0;
                if (c.tiles.rows) {
                    ASSERT_TRUE(
                        detail::dense_matmul_tiled(got, a, b, false, c.rhs_cm, c.m, c.k, c.n, c.tiles, &bad, &ep));
                } else {
                    ASSERT_TRUE(dense_matmul_epilogue_into(got, a, b, c.rhs_cm, c.m, c.k, c.n, ep, &bad));
                }
                EXPECT_EQ(bad, kNoIndex);
                expect_bits(got, want,
                            std::to_string(c.m) + "x" + std::to_string(c.n) + (c.rhs_cm ? " packed" : "") +
                                (residual ? " residual" : "") + " act " + std::to_string(static_cast<int>(act)));
            }
    }
    // Poisoned residual values in tile (1, 0) (+inf at row 20) and tile (0, 2)
    // (NaN at row 3): both activations keep the NaN, the first in row-major
    // order. A bias of +inf in
    // column 40 (tile column 1) is the first offender from row 0 on.
    constexpr std::size_t m = 70, k = 33, n = 90;
    auto a = pattern(m * k), b = pattern(k * n, 0.5f), bias = pattern(n, 3.0f), res = pattern(m * n, 6.0f);
    res[20 * n + 5] = kInf;
    res[3 * n + 70] = kNaN;
    for (DenseActivation act : {DenseActivation::Gelu, DenseActivation::Relu}) {
        const DenseEpilogue ep{bias, res, act};
        std::vector<float> got(m * n);
        std::size_t bad = 0;
        ASSERT_TRUE(detail::dense_matmul_tiled(got, a, b, false, false, m, k, n, {16, 32}, &bad, &ep));
        EXPECT_EQ(bad, 3 * n + 70);
    }
    bias[40] = kInf;
    const DenseEpilogue ep{bias, {}, DenseActivation::None};
    std::vector<float> got(m * n);
    std::size_t bad = 0;
    ASSERT_TRUE(detail::dense_matmul_tiled(got, a, b, false, false, m, k, n, {16, 32}, &bad, &ep));
    EXPECT_EQ(bad, 40u);
}

// The SIMD engine finds the first non-finite output value while its tiles are
// in cache. Poison in the last depth pass, in edge tiles (whose padding
// lanes also turn non-finite) and in rows or columns owned by different
// tasks: the index must be the row-major first of the stored values, for
// both kernels, either right-operand layout and one or many pool threads.
TEST(MatmulKernels, SimdFirstNonFiniteIsTheRowMajorFirst) {
    struct Case {
        std::size_t lhs_row, lhs_k, rhs_k, rhs_col;  // kNoIndex: not poisoned
        float poison;
    };
    constexpr std::size_t m = 203, k = 700, n = 150;  // two depth passes, ragged edges
    const Case cases[] = {
        {kNoIndex, 0, 650, 149, kInf},   // last column: an edge panel, last depth pass
        {202, 20, kNoIndex, 0, kNaN},    // last row: an edge row block, first depth pass
        {150, 699, 3, 40, -kInf},        // a late row and an early column in other tasks
        {7, 10, 10, 7, kInf},            // inf x inf in one value, inf elsewhere in row and column
        {kNoIndex, 0, kNoIndex, 0, 0.0f},
    };
    for (const Case& c : cases) {
        auto a = pattern(m * k), b = pattern(k * n, 2.0f);
        if (c.lhs_row != kNoIndex) a[c.lhs_row * k + c.lhs_k] = c.poison;
        if (c.rhs_k != kNoIndex) b[c.rhs_k * n + c.rhs_col] = c.poison;
        std::vector<float> b_cm(k * n);
        for (std::size_t t = 0; t < k; ++t)
            for (std::size_t j = 0; j < n; ++j) b_cm[j * k + t] = b[t * n + j];
        for (std::size_t kernel = 0; kernel < 2; ++kernel) {
            for (bool col_major : {false, true}) {
                for (int threads : {1, 0}) {
                    std::optional<oneapi::tbb::global_control> single;
                    if (threads == 1)
                        single.emplace(oneapi::tbb::global_control::max_allowed_parallelism, 1);
                    std::vector<float> out(m * n);
                    std::size_t bad = 0;
                    detail::simd_gemm(kernel, out.data(), a.data(), col_major ? b_cm.data() : b.data(), col_major,
                                      m, k, n, true, &bad);
                    const auto want = first_non_finite_index(out);
                    EXPECT_EQ(bad, want ? *want : kNoIndex)
                        << "row " << c.lhs_row << " col " << c.rhs_col << " kernel " << kernel << " cm "
                        << col_major << " threads " << threads;
                }
            }
        }
    }
    // Through the default product: the error carries the first offender.
    auto a = pattern(m * k), b = pattern(k * n, 2.0f);
    a[150 * k + 699] = kNaN;
    b[3 * n + 40] = kInf;  // row 0, column 40 is the first: an infinity of pattern()'s sign there
    std::vector<float> out(m * n);
    detail::simd_gemm(0, out.data(), a.data(), b.data(), false, m, k, n, false);
    ASSERT_TRUE(std::isinf(out[40]));
    auto r = matmul_with_backend(make(m, k, a), make(k, n, b), MatmulBackend::CpuSimd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TensorError::non_finite_value("matmul_output", out[40]));
}

}  // namespace
}  // namespace qn::tensor
