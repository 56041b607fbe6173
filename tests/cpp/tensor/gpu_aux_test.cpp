// Auxiliary entry points of the tensor utility module (the ones no host
// operation dispatches), run through the driver and compared with CPU loops
// written from their definitions.
#include <gtest/gtest.h>

#include "tensor/gpu_test_support.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tensor/gpu/context.h"
#include "tensor/gpu/wgpu_dense.h"

namespace {

namespace wd = qn::tensor::wgpu_dense;
using Values = std::vector<float>;

// Expected values below are computed from the same arrays the kernels receive, so changing a seed
// moves both sides together. The operands of one case use different seeds, so they are not drawn
// with identical arguments.
Values sample(std::size_t n, std::uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  return qn::test::gpu_sample(n, seed, lo, hi, 99u);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// Both branches exponentiate a value that is not positive, so exp cannot overflow: x = 100 gives
// 100, where log(1 + exp(100)) in float would give infinity.
float softplus(float x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }
float finite_sign(float x) { return x < 0 ? -1.0f : 1.0f; }
// Values within the limit pass unchanged; beyond it the result falls back below the limit as the
// overshoot grows. With x = 3, sat = 1, por = 0.5: bleed = 2/4 = 0.5, absorb = 0.125, result 1 -
// 0.0625 = 0.9375.
float porous_mix(float x, float sat, float por) {
  if (std::isnan(x) || sat <= 0) return 0;
  const float limit = std::fabs(sat), m = std::fabs(x);
  if (m <= limit) return x;
  // With por this small nothing is absorbed and the mix is a plain clamp to plus or minus the
  // limit.
  if (por <= 0.00000011920929f) return finite_sign(x) * limit;
  const float bleed = (m - limit) / (m + limit), absorb = std::min(por * 0.25f, 1.0f);
  return finite_sign(x) * limit * std::max(1.0f - absorb * std::min(bleed, 1.0f), 0.0f);
}

// The cases fill this aggregate by position, so reordering or inserting a field silently shifts
// the meaning of the initialisers wherever the types still convert.
struct AuxCase {
  std::string entry;
  Values input, aux;
  std::size_t rows, cols;
  // Number of floats read back, which may exceed the positions compared: max_pool2d_forward
  // returns 160 and checks 72.
  std::size_t output_count;
  std::uint64_t workgroups;
  // The meaning of each slot depends on the entry: the loss weight is the second slot for the
  // categorical loss but the third for the hyperbolic one.
  wd::UtilScalars scalars;
  std::uint32_t flags;
  // Positions of the output compared and their expected values.
  std::vector<std::pair<std::size_t, float>> want;
  // Multiplied by max(1, |expected|) at the comparison, so it is absolute for small values and
  // relative for large ones. Zero demands exact equality, used where the kernel only copies or
  // selects values.
  float tolerance;
};

std::vector<std::pair<std::size_t, float>> all_of(const Values& v, std::size_t offset = 0) {
  std::vector<std::pair<std::size_t, float>> out;
  for (std::size_t i = 0; i < v.size(); ++i) out.emplace_back(offset + i, v[i]);
  return out;
}

// Rounds up to groups of 256 elements: 256 gives 1, 300 gives 2.
std::uint64_t ceil256(std::size_t n) { return (n + 255) / 256; }

std::vector<AuxCase> aux_cases() {
  std::vector<AuxCase> cases;
  {  // relu_backward: the upstream gradient where the input is positive.
    const Values x = sample(300, 1), g = sample(300, 2);
    Values want(300);
    // The comparison is strict, so an input of exactly zero passes no gradient.
    for (std::size_t i = 0; i < 300; ++i) want[i] = x[i] > 0 ? g[i] : 0.0f;
    cases.push_back({"relu_backward", x, g, 3, 100, 300, ceil256(300), {}, 0, all_of(want), 0.0f});
  }
  {  // mean squared error, forward (one value) and backward.
    const Values p = sample(500, 3), y = sample(500, 4);
    // Summing in double keeps the reference's own rounding well below the tolerance.
    double s = 0;
    Values back(500);
    for (std::size_t i = 0; i < 500; ++i) {
      s += double(p[i] - y[i]) * (p[i] - y[i]);
      back[i] = (p[i] - y[i]) * 0.25f;
    }
    cases.push_back({"mse_loss_forward", p, y, 5, 100, 1, 1, {0.25f, 0, 0, 0}, 0, {{0, static_cast<float>(s * 0.25)}}, 1e-5f});
    cases.push_back({"mse_loss_backward", p, y, 5, 100, 500, ceil256(500), {0.25f, 0, 0, 0}, 0, all_of(back), 1e-6f});
  }
  {  // categorical cross-entropy with the probability floor in `scalar`.
    Values p = sample(40, 5, 0.0f, 1.0f);
    p[3] = 0.0f;  // clamped up to the floor
    const Values y = sample(40, 6, 0.0f, 1.0f);
    const float eps = 0.01f, weight = 0.5f;
    double s = 0;
    Values back(40);
    for (std::size_t i = 0; i < 40; ++i) {
      // The floor keeps the logarithm and the division below finite: p[3] = 0 becomes 0.01, so its
      // backward value is -y * 100 * 0.5.
      const float pc = std::min(std::max(p[i], eps), 1.0f);
      s += -y[i] * std::log(pc);
      back[i] = (-y[i] / pc) * weight;
    }
    cases.push_back({"categorical_cross_entropy_forward", p, y, 4, 10, 1, 1, {eps, weight, 0, 0}, 0, {{0, static_cast<float>(s * weight)}}, 1e-5f});
    cases.push_back({"categorical_cross_entropy_backward", p, y, 4, 10, 40, 1, {eps, weight, 0, 0}, 0, all_of(back), 1e-5f});
  }
  {  // hyperbolic (logistic) cross-entropy: z = input x scalar, labels clamped by saturation.
    // Labels are drawn beyond both ends of [0, 1] so that each side of the clamp can be exercised:
    // -0.2 becomes 0.05 and 1.2 becomes 0.95.
    const Values x = sample(64, 7, -6, 6), y = sample(64, 8, -0.2f, 1.2f);
    const float s = 1.5f, clamp = 0.05f, weight = 0.75f;
    double total = 0;
    Values back(64);
    for (std::size_t i = 0; i < 64; ++i) {
      const float yy = std::min(std::max(y[i], clamp), 1.0f - clamp), z = x[i] * s;
      // softplus(-z) equals -log(sigmoid(z)) and softplus(z) equals -log(1 - sigmoid(z)), so the
      // loss comes from the logit without taking the log of a rounded probability.
      total += yy * softplus(-z) + (1 - yy) * softplus(z);
      // The leading s is the chain rule factor of z = x * s, as the gradient is taken with respect
      // to x and not z.
      back[i] = s * (sigmoid(z) - yy) * weight;
    }
    cases.push_back({"hyperbolic_cross_entropy_forward", x, y, 8, 8, 1, 1, {s, clamp, weight, 0}, 0, {{0, static_cast<float>(total * weight)}}, 1e-5f});
    cases.push_back({"hyperbolic_cross_entropy_backward", x, y, 8, 8, 64, 1, {s, clamp, weight, 0}, 0, all_of(back), 1e-5f});
  }
  {  // embedding gather: tokens in the first positions of a rows x C input.
    const std::size_t tokens = 5, dim = 3;
    Values input(tokens * dim, 0.0f);
    const float ids[] = {2, 0, 3, 3, 1};
    // Ids travel as floats in the first 5 of 15 input slots; the remaining slots stay zero and are
    // not ids.
    for (std::size_t t = 0; t < tokens; ++t) input[t] = ids[t];
    const Values table = sample(4 * dim, 9);
    Values want(tokens * dim);
    // i / dim selects the token and i % dim the column: i = 7 is token 2, whose id is 3, column 1,
    // so table[10].
    for (std::size_t i = 0; i < tokens * dim; ++i) want[i] = table[static_cast<std::size_t>(input[i / dim]) * dim + i % dim];
    cases.push_back({"embedding_gather", input, table, tokens, dim, tokens * dim, 1, {}, 0, all_of(want), 0.0f});
    // scatter-add: row k of the output sums the gradient rows of the tokens equal to k.
    const Values grad = sample(tokens * dim, 10);
    Values sums(tokens * dim, 0.0f);
    // The output has one row per token position, not per table row. Row 3 sums gradient rows 2 and
    // 3 because id 3 occurs twice, and row 4 stays zero because no id is 4.
    for (std::size_t k = 0; k < tokens; ++k)
      for (std::size_t d = 0; d < dim; ++d)
        for (std::size_t t = 0; t < tokens; ++t)
          if (static_cast<std::size_t>(ids[t]) == k) sums[k * dim + d] += grad[t * dim + d];
    cases.push_back({"embedding_scatter_add", input, grad, tokens, dim, tokens * dim, 1, {}, 0, all_of(sums), 1e-6f});
  }
  {  // last step of each sequence: batch 3, T = 4 steps, C = 5.
    const std::size_t batch = 3, steps = 4, c = 5;
    const Values seq = sample(batch * steps * c, 11);
    Values want(batch * c);
    // i = 7 is sequence 1, column 2, read from 1 * 20 + 15 + 2 = 37.
    for (std::size_t i = 0; i < batch * c; ++i) want[i] = seq[(i / c) * steps * c + (steps - 1) * c + i % c];
    // The step count goes in flags, since rows carries only the product batch * steps. All 60
    // floats are read back but only the first 15 are compared.
    cases.push_back({"sequence_last_step_gather", seq, {}, batch * steps, c, batch * steps * c, 1, {}, steps, all_of(want), 0.0f});
    // scatter back: zeros except at the last step; the input is padded to the output size.
    Values last = sample(batch * c, 12);
    Values padded = last;
    padded.resize(batch * steps * c, 0.0f);
    Values scattered(batch * steps * c, 0.0f);
    for (std::size_t b = 0; b < batch; ++b)
      for (std::size_t j = 0; j < c; ++j) scattered[(b * steps + steps - 1) * c + j] = last[b * c + j];
    cases.push_back({"sequence_last_step_scatter", padded, {}, batch * steps, c, batch * steps * c, 1, {}, steps, all_of(scattered), 0.0f});
  }
  {  // LSTM gates: four pre-activation blocks of H units and the previous cell.
    const std::size_t h = 6;
    const Values gates = sample(4 * h, 13, -3, 3), cell = sample(h, 14);
    Values want(6 * h);
    for (std::size_t u = 0; u < h; ++u) {
      const float i = sigmoid(gates[u]), f = sigmoid(gates[h + u]), g = std::tanh(gates[2 * h + u]),
                  o = sigmoid(gates[3 * h + u]);
      const float cnew = f * cell[u] + i * g;
      const float vals[] = {i, f, g, o, cnew, o * std::tanh(cnew)};
      // The output is six consecutive blocks of h values in the order of vals. The bound 6 is the
      // number of blocks and merely happens to equal h here.
      for (std::size_t k = 0; k < 6; ++k) want[k * h + u] = vals[k];
    }
    cases.push_back({"lstm_forward_gate_step", gates, cell, 1, 4 * h, 6 * h, 1, {}, 0, all_of(want), 1e-6f});
  }
  {  // Klein-Gordon, Hamilton-Jacobi and Schrodinger forward steps.
    const std::size_t r = 4, c = 3, n = r * c;
    const Values w = sample(n, 15), params = sample(2 * c, 16), pot = sample(c, 17), coh = sample(c, 18);
    const float s = 0.3f, sat = 0.2f;
    Values kg(n), hj(n), sch(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t row = i / c, col = i % c;
      // params holds two rows of c values: the first enters this factor, the second scales the
      // tanh term.
      const float k = 1 - s * sat - s * s * params[col];
      kg[i] = w[i] * k + s * params[c + col] * std::tanh(w[i]);
      // A missing neighbour at the first or last row is replaced by the cell itself, so its
      // difference term vanishes: in row 0 the stencil reduces to w[i] - next.
      const float prev = row > 0 ? w[i - c] : w[i], next = row + 1 < r ? w[i + c] : w[i];
      hj[i] = w[i] - s * ((2 * w[i] - prev - next) + pot[col] * w[i]);
      const float amp = std::tanh(w[i]), deco = 1 / (1 + s * std::fabs(amp));
      sch[i] = amp * coh[col] * deco;
      sch[n + i] = amp;
      sch[2 * n + i] = deco;
    }
    cases.push_back({"dynamic_klein_gordon_forward", w, params, r, c, n, 1, {s, sat, 0, 0}, 0, all_of(kg), 1e-6f});
    cases.push_back({"dynamic_hamilton_jacobi_forward", w, pot, r, c, n, 1, {s, 0, 0, 0}, 0, all_of(hj), 1e-6f});
    cases.push_back({"dynamic_schrodinger_forward", w, coh, r, c, 3 * n, 1, {s, 0, 0, 0}, 0, all_of(sch), 1e-6f});
  }
  {  // 2-D pooling: 2 samples, 2 channels, 4 x 5 input, 2 x 2 kernel, stride 2, padding 1.
    const std::size_t n = 2, ch = 2, ih = 4, iw = 5, kh = 2, kw = 2, sh = 2, sw = 2, ph = 1, pw = 1;
    // Derived by hand from the geometry above and to be kept in step with it: (4 + 2 - 2) / 2 + 1
    // = 3 and, rounding down, (5 + 2 - 2) / 2 + 1 = 3.
    const std::size_t oh = 3, ow = 3;
    const Values x = sample(n * ch * ih * iw, 19);
    const Values geometry = {float(ch), float(ih), float(iw), float(oh), float(ow), float(kh), float(kw),
                             float(sh), float(sw), float(ph), float(pw)};
    const std::size_t v = x.size(), outs = n * ch * oh * ow;
    std::vector<std::pair<std::size_t, float>> max_want, avg_want;
    Values upstream = sample(outs, 20);
    Values max_back(v, 0.0f), avg_back(v, 0.0f);
    for (std::size_t i = 0; i < outs; ++i) {
      // Splits the flat output index into sample, channel, row and column: i = 23 gives 1, 0, 1,
      // 2.
      const std::size_t s_ = i / (ch * oh * ow), c_ = (i / (oh * ow)) % ch, oy = (i / ow) % oh, ox = i % ow;
      float best = -3.402823e38f, sum = 0;
      // The index is relative to the sample, not the batch, so uses of it on x-sized arrays add
      // the sample offset.
      std::size_t best_idx = c_ * ih * iw;
      for (std::size_t ky = 0; ky < kh; ++ky)
        for (std::size_t kx = 0; kx < kw; ++kx) {
          const std::size_t py = oy * sh + ky, px = ox * sw + kx;
          // The tests against ph and pw must come first, because the subtraction is unsigned and
          // would wrap for padding cells.
          if (py < ph || py - ph >= ih || px < pw || px - pw >= iw) continue;
          const std::size_t idx = c_ * ih * iw + (py - ph) * iw + (px - pw);
          const float val = x[s_ * ch * ih * iw + idx];
          sum += val;
          avg_back[s_ * ch * ih * iw + idx] += upstream[i] / float(kh * kw);
          // A strict comparison keeps the first cell in row-major order on a tie.
          if (val > best) {
            best = val;
            best_idx = idx;
          }
        }
      max_want.emplace_back(i, best);
      // Winning indices follow in the second half of the output, which starts at v = 80 and not
      // directly after the 36 maxima.
      max_want.emplace_back(v + i, float(best_idx));
      // Padding cells count in the divisor: a corner window covering one real cell still divides
      // by 4.
      avg_want.emplace_back(i, sum / float(kh * kw));
      max_back[s_ * ch * ih * iw + best_idx] += upstream[i];
    }
    cases.push_back({"max_pool2d_forward", x, geometry, n, ch * ih * iw, 2 * v, 1, {}, 0, max_want, 0.0f});
    cases.push_back({"avg_pool2d_forward", x, geometry, n, ch * ih * iw, v, 1, {}, 0, avg_want, 1e-6f});
    Values with_upstream = geometry;
    // The backward entries take the upstream gradient in the same auxiliary buffer, right after
    // the 11 geometry values.
    with_upstream.insert(with_upstream.end(), upstream.begin(), upstream.end());
    cases.push_back({"max_pool2d_backward", x, with_upstream, n, ch * ih * iw, v, 1, {}, 0, all_of(max_back), 1e-6f});
    cases.push_back({"avg_pool2d_backward", x, with_upstream, n, ch * ih * iw, v, 1, {}, 0, all_of(avg_back), 1e-6f});
  }
  {  // Z-space softmax backward: one workgroup per row, logits = input x scalar.
    const std::size_t r = 3, c = 300;
    const Values x = sample(r * c, 21), up = sample(r * c, 22);
    const float s = 0.8f;
    Values want(r * c);
    for (std::size_t row = 0; row < r; ++row) {
      double m = -3.402823e38, sum = 0, dot = 0;
      // Subtracting the row maximum makes every exponent at most zero, so the exponentials cannot
      // overflow.
      for (std::size_t j = 0; j < c; ++j) m = std::max(m, double(x[row * c + j] * s));
      for (std::size_t j = 0; j < c; ++j) sum += std::exp(double(x[row * c + j] * s) - m);
      for (std::size_t j = 0; j < c; ++j) dot += up[row * c + j] * std::exp(double(x[row * c + j] * s) - m) / sum;
      for (std::size_t j = 0; j < c; ++j) {
        const double p = std::exp(double(x[row * c + j] * s) - m) / sum;
        // Softmax Jacobian applied to the upstream row, times s for the logit scale. A constant
        // upstream row gives zero, since dot then equals each entry.
        want[row * c + j] = static_cast<float>(s * p * (up[row * c + j] - dot));
      }
    }
    cases.push_back({"zspace_softmax_backward_fixed", x, up, r, c, r * c, r, {s, 0, 0, 0}, 0, all_of(want), 1e-5f});
  }
  {  // wave gate projection: porous mix of an affine row, then the Poincare factor.
    const std::size_t r = 2, c = 7;
    const Values x = sample(r * c, 23), gb = sample(2 * c, 24);
    const float s = 1.2f, sat = 1.0f, por = 0.5f;
    Values want(r * c);
    for (std::size_t row = 0; row < r; ++row) {
      double ss = 0;
      Values y(c);
      for (std::size_t j = 0; j < c; ++j) {
        // gb holds the gains in its first c values and the offsets in the next c.
        y[j] = porous_mix(x[row * c + j] * gb[j] + gb[c + j], sat, por);
        ss += double(y[j]) * y[j];
      }
      // Rescales the row to length tanh(norm / s), which stays below 1 in exact arithmetic: norm =
      // 1.2 gives a factor of about 0.7616 / 1.2 = 0.635. A zero row takes factor 1 to avoid 0 /
      // 0.
      const double norm = std::sqrt(ss), factor = norm > 0 ? std::tanh(norm / s) / norm : 1.0;
      for (std::size_t j = 0; j < c; ++j) want[row * c + j] = static_cast<float>(y[j] * factor);
    }
    cases.push_back({"wave_gate_project", x, gb, r, c, r * c, r, {s, sat, por, 0}, 0, all_of(want), 1e-5f});
  }
  return cases;
}

TEST(GpuAuxKernels, MatchTheirDefinitions) {
  QN_REQUIRE_GPU();
  for (const AuxCase& c : aux_cases()) {
    // An empty auxiliary array means the entry is run without one. The span only views c.aux,
    // which lives as long as the loop's case list.
    const wd::OptSpan aux = c.aux.empty() ? std::nullopt : wd::OptSpan(std::span<const float>(c.aux));
    auto got = wd::run_tensor_util(c.input, aux, c.rows, c.cols, c.output_count, c.scalars, c.entry, c.workgroups,
                                   c.entry, c.flags);
    ASSERT_TRUE(got) << c.entry << ": " << got.error().message;
    // Checked before the loop because the positions in want index the result directly.
    ASSERT_EQ(got->size(), c.output_count) << c.entry;
    for (const auto& [index, value] : c.want) {
      ASSERT_NEAR((*got)[index], value, c.tolerance * std::max(1.0f, std::fabs(value))) << c.entry << " at " << index;
    }
  }
}

TEST(GpuAuxKernels, UnknownEntryIsAnError) {
  QN_REQUIRE_GPU();
  // The last argument is a label distinct from the entry name, so the expected message shows where
  // each of the two appears.
  auto got = wd::run_tensor_util(Values{1}, std::nullopt, 1, 1, 1, {}, "no_such_entry", 1, "probe");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "probe kernel \"no_such_entry\" is not in the tensor utility module");
}

}  // namespace
