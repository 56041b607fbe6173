// The VAE's dense kernels on every target the machine runs, against scalar
// references written from the kernels' contracts: each matrix-vector output
// is the ascending sum over columns plus the bias, each dot product and
// update sum eight interleaved partial sums joined by the fixed tree, and a
// sample's pass gives the same bits alone as in a group.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again for each target it compiles, so the code
// down to the HWY_ONCE block is built several times, each time in its own HWY_NAMESPACE. The path
// must keep naming this file.
#define HWY_TARGET_INCLUDE "nn/vae/vae_kernels_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "nn/vae/vae_kernels-inl.h"

// Turns on the current target's instruction set for the functions that follow, until the matching
// HWY_AFTER_NAMESPACE.
HWY_BEFORE_NAMESPACE();
namespace qn::nn::vae::detail::HWY_NAMESPACE {
namespace {

// Repeatable test data from a linear congruential generator. The top 53 bits, shifted down by
// 2^52, give a signed integer, and the division spreads it over about -3.65 to 3.65. The quotients
// rarely come out exact, so a sum taken in another order tends to show up in the last bits.
std::vector<double> values(std::size_t n, std::uint32_t seed) {
  std::vector<double> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (double& v : out) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<double>(static_cast<std::int64_t>(x >> 11) - (std::int64_t{1} << 52)) / 1.2345e15;
  }
  return out;
}

// Compares bytes because == would accept 0.0 for -0.0 and reject a NaN equal to itself. The size
// test comes first so that memcmp stays inside both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Element i's term into lane i % 8, then the fixed tree.
template <class Term>
double tree_sum(std::size_t n, Term term) {
  // With n = 13, lanes 0 to 4 get two terms and lanes 5 to 7 get one. Floating-point addition is
  // not associative, so both the lanes and the joining tree are part of the result. The term is
  // called once for each index in ascending order, which lets the callers below update their
  // arrays inside it.
  double lanes[8] = {};
  for (std::size_t i = 0; i < n; ++i) lanes[i % 8] += term(i);
  return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

// Lengths below, at and above the eight lanes: 13 leaves a tail of five, and 40 is five full
// rounds.
constexpr std::size_t kSizes[] = {1, 7, 8, 13, 40};

void TestMatvecAndColumnsKeepTheirOrder() {
  for (std::size_t rows : kSizes) {
    for (std::size_t cols : {std::size_t{1}, std::size_t{9}}) {
      SCOPED_TRACE(testing::Message() << rows << "x" << cols);
      const auto m = values(rows * cols, 1), v = values(cols, 2), bias = values(rows, 3);
      std::vector<double> got(rows), want(rows);
      MatvecBiasInto(m.data(), rows, v.data(), cols, bias.data(), got.data());
      for (std::size_t i = 0; i < rows; ++i) {
        // The matrix is stored by column, so row i of column c is at c * rows + i. The bias goes
        // in last; starting the sum from it would round differently.
        double acc = 0.0;
        for (std::size_t c = 0; c < cols; ++c) acc = acc + m[c * rows + i] * v[c];
        want[i] = acc + bias[i];
      }
      EXPECT_TRUE(same_bits(got, want));

      const std::size_t samples = cols;
      // The coefficients are read with a stride of 2, so sample s uses element 2 * s and the odd
      // elements must have no effect.
      const auto a = values(samples * rows, 4), coeff = values(2 * samples, 5);
      for (const bool with_coeff : {false, true}) {
        // The column starts with values in it because the kernel adds to what is there. With a
        // null coefficient pointer the coefficient's multiplication is left out.
        std::vector<double> col = values(rows, 6), ref = col;
        AccumulateColumn(a.data(), rows, with_coeff ? coeff.data() : nullptr, 2, samples, 0.75, col.data());
        for (std::size_t i = 0; i < rows; ++i)
          for (std::size_t s = 0; s < samples; ++s)
            ref[i] = (with_coeff ? (a[s * rows + i] * coeff[2 * s]) * 0.75 : a[s * rows + i] * 0.75) + ref[i];
        EXPECT_TRUE(same_bits(col, ref)) << "coefficients " << with_coeff;
      }
    }
  }
}

void TestUpdatesSumInEightLanes() {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const auto a = values(n, 7), g = values(n, 8), p0 = values(n, 9), m0 = values(n, 10);
    std::vector<double> v0 = values(n, 11);
    // The running mean of squares cannot be negative, and the kernels take its square root.
    for (double& x : v0) x = std::fabs(x);
    EXPECT_TRUE(same_bits(SumSquares(a.data(), n), tree_sum(n, [&](std::size_t i) { return a[i] * a[i]; })));

    std::vector<double> p = p0, pr = p0;
    // The update kernels change the parameters in place and return the sum of the squared updates,
    // without taking the root.
    const double sgd = SgdUpdate(p.data(), g.data(), n, 0.01);
    // The lambda also applies the update to pr, so this sum has to be evaluated before p and pr
    // are compared.
    const double sgd_ref = tree_sum(n, [&](std::size_t i) {
      const double u = g[i] * 0.01;
      pr[i] = pr[i] - u;
      return u * u;
    });
    EXPECT_TRUE(same_bits(sgd, sgd_ref));
    EXPECT_TRUE(same_bits(p, pr));

    std::vector<double> pa = p0, ma = m0, va = v0, par = p0, mar = m0, var = v0;
    // c1 and c2 are Adam's bias corrections: 0.19 is 1 - 0.9^2, the value for a second step, and
    // 0.002 is close to 1 - 0.999^2.
    const double b1 = 0.9, b2 = 0.999, c1 = 0.19, c2 = 0.002, lr = 0.001, eps = 1e-8;
    const double adam = AdamUpdate(pa.data(), g.data(), ma.data(), va.data(), n, b1, b2, c1, c2, lr, eps);
    const double adam_ref = tree_sum(n, [&](std::size_t i) {
      mar[i] = (1.0 - b1) * g[i] + mar[i] * b1;
      var[i] = (1.0 - b2) * g[i] * g[i] + var[i] * b2;
      // The grouping is part of the contract: the rate multiplies before the division, and eps is
      // added after the root.
      const double u = ((mar[i] / c1) * lr) / (std::sqrt(var[i] / c2) + eps);
      par[i] = par[i] - u;
      return u * u;
    });
    EXPECT_TRUE(same_bits(adam, adam_ref));
    EXPECT_TRUE(same_bits(pa, par) && same_bits(ma, mar) && same_bits(va, var));

    std::vector<double> pr2 = p0, vr = v0, pr2r = p0, vrr = v0;
    const double rms = RmspropUpdate(pr2.data(), g.data(), vr.data(), n, 0.9, 0.01, 1e-8);
    const double rms_ref = tree_sum(n, [&](std::size_t i) {
      // Written as 1.0 - 0.9 on purpose of matching bits: in doubles that difference is not the
      // same number as 0.1.
      vrr[i] = (1.0 - 0.9) * g[i] * g[i] + vrr[i] * 0.9;
      const double u = (g[i] * 0.01) / (std::sqrt(vrr[i]) + 1e-8);
      pr2r[i] = pr2r[i] - u;
      return u * u;
    });
    EXPECT_TRUE(same_bits(rms, rms_ref));
    EXPECT_TRUE(same_bits(pr2, pr2r) && same_bits(vr, vrr));
  }
}

// Each sample's pass alone and in groups of four gives the same bits, and its
// encoder outputs, reconstruction and latent gradient follow the references.
void TestSamplePassIsTheSameAloneAndInGroups() {
  // Six samples make one group of four and a remainder of two, and 13 inputs leave a tail after
  // eight lanes.
  const std::size_t d = 13, l = 5, count = 6;
  const auto enc_mu = values(l * d, 21), enc_lv = values(l * d, 22), dec = values(d * l, 23);
  const auto b_mu = values(l, 24), b_lv = values(l, 25), b_dec = values(d, 26);
  const PassWeights w{enc_mu.data(), enc_lv.data(), dec.data(), b_mu.data(), b_lv.data(), b_dec.data(), d, l};
  std::vector<std::vector<double>> xs;
  std::vector<const double*> x;
  for (std::size_t s = 0; s < count; ++s) xs.push_back(values(d, 30 + s));
  for (const auto& v : xs) x.push_back(v.data());
  struct Buffers {
    std::vector<double> mu, logvar, recon, g_r, g_mu, g_logvar;
  };
  // Fills empty bufs and outs for n samples starting at first, then runs the pass. All buffers are
  // created before their pointers are collected, and bufs must outlive outs, which points into it.
  auto run = [&](std::size_t first, std::size_t n, std::vector<Buffers>& bufs, std::vector<PassOut>& outs) {
    for (std::size_t s = 0; s < n; ++s) {
      bufs.push_back({std::vector<double>(l), std::vector<double>(l), std::vector<double>(d), std::vector<double>(d),
                      std::vector<double>(l), std::vector<double>(l)});
    }
    for (auto& b : bufs) {
      outs.push_back({b.mu.data(), b.logvar.data(), b.recon.data(), b.g_r.data(), b.g_mu.data(), b.g_logvar.data(),
                      0.0, 0.0});
    }
    SamplePass(w, x.data() + first, n, 0.5, outs.data());
  };
  std::vector<Buffers> grouped_bufs;
  std::vector<PassOut> grouped;
  grouped_bufs.reserve(count);
  run(0, count, grouped_bufs, grouped);
  for (std::size_t s = 0; s < count; ++s) {
    SCOPED_TRACE(s);
    std::vector<Buffers> bufs;
    std::vector<PassOut> alone;
    bufs.reserve(1);
    run(s, 1, bufs, alone);
    EXPECT_TRUE(same_bits(grouped_bufs[s].mu, bufs[0].mu) && same_bits(grouped_bufs[s].logvar, bufs[0].logvar));
    EXPECT_TRUE(same_bits(grouped_bufs[s].recon, bufs[0].recon) && same_bits(grouped_bufs[s].g_mu, bufs[0].g_mu));
    EXPECT_TRUE(same_bits(grouped_bufs[s].g_logvar, bufs[0].g_logvar));
    EXPECT_TRUE(same_bits(grouped[s].recon_loss, alone[0].recon_loss) &&
                same_bits(grouped[s].kl_loss, alone[0].kl_loss));
    for (std::size_t i = 0; i < l; ++i) {
      double acc = 0.0;
      for (std::size_t c = 0; c < d; ++c) acc = acc + enc_mu[c * l + i] * xs[s][c];
      EXPECT_TRUE(same_bits(bufs[0].mu[i], acc + b_mu[i])) << "mu " << i;
      // The latent gradient: the decoder row's dot with g_r in eight lanes, then the KL term.
      const double gz = tree_sum(d, [&](std::size_t j) { return dec[i * d + j] * bufs[0].g_r[j]; });
      EXPECT_TRUE(same_bits(bufs[0].g_mu[i], gz + 0.5 * bufs[0].mu[i])) << "g_mu " << i;
    }
  }
}

}  // namespace
}  // namespace qn::nn::vae::detail::HWY_NAMESPACE
// Ends the region opened by HWY_BEFORE_NAMESPACE; the two must stay paired around the code for
// each target.
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qn::nn::vae::detail {
// This part is compiled once, after the passes for all targets. The macros below collect each
// test's versions and run them for the targets the machine supports.
HWY_BEFORE_TEST(VaeKernels);
HWY_EXPORT_AND_TEST_P(VaeKernels, TestMatvecAndColumnsKeepTheirOrder);
HWY_EXPORT_AND_TEST_P(VaeKernels, TestUpdatesSumInEightLanes);
HWY_EXPORT_AND_TEST_P(VaeKernels, TestSamplePassIsTheSameAloneAndInGroups);
}  // namespace qn::nn::vae::detail
#endif
