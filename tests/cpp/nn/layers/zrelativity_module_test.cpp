/*
 * Exercises a module that lays the tensors of a geometric model end to end in one row and trains
 * the learnable ones. The row holds the block metric (36 values), the gauge field (8), the scalar
 * moduli (4) and an optional warp (1), and the index arithmetic in the tests relies on that order.
 * Forward returns this row whatever the input's shape, and backward cuts a gradient of the same
 * width into the same slices. A fixed segment keeps its place in the row but has no parameter, so
 * later offsets do not shift. The event tests capture what both passes report.
 */
#include "nn/layers/zrelativity_module.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "theory/zrelativity_fixture.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using theory::zrtest::diag;
using theory::zrtest::make_model;
using theory::zrtest::ModelRecipe;
using tensor::Tensor;

// n = 2 internal metric diag(2, 3), cross terms with distinct values.
ModelRecipe recipe_with(bool mixed, bool internal, std::optional<double> warp, bool learnable_warp) {
  ModelRecipe s;
  s.internal = diag({2.0, 3.0});
  theory::DenseMatrix m = theory::DenseMatrix::zeros(4, 2);
  // Entry (r, c) is 0.1 * (1 + 2r + c), from 0.1 at (0, 0) to 0.8 at (3, 1). No two entries agree,
  // so a transposed or shifted copy would be noticed.
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 2; ++c) m.at(r, c) = 0.1 * static_cast<double>(1 + r * 2 + c);
  s.mixed = m;
  // The flags only choose which segments become parameters. Gauge and moduli values are set either
  // way, so their lengths stay the same; the warp alone can be absent.
  s.learnable_mixed = mixed;
  s.learnable_internal = internal;
  s.warp = warp;
  s.learnable_warp = learnable_warp;
  return s;
}

ZRelativityModule make_module(const ModelRecipe& s) {
  auto m = ZRelativityModule::create(make_model(s));
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

std::vector<float> values(const Tensor& t) { return {t.data().begin(), t.data().end()}; }

// Joins the parts in the order given, so callers must list them in the module's segment order.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Names are collected in visiting order, so comparing the result with a list fixes the order of
// the parameters as well as their set. EXPECT is used because ASSERT cannot return from a function
// that yields a value.
std::vector<std::string> parameter_names(const ZRelativityModule& m) {
  std::vector<std::string> names;
  EXPECT_TRUE(m.visit_parameters([&](const Parameter& p) -> tensor::Status {
    names.push_back(p.name());
    return {};
  }));
  return names;
}

TEST(ZRelativityModule, SegmentsFollowLearnableFlags) {
  struct Case {
    const char* name;
    bool mixed, internal;
    std::optional<double> warp;
    bool learnable_warp;
    std::vector<std::string> params;
    std::size_t warp_len;
  };
  const Case cases[] = {
      {"none", false, false, std::nullopt, false, {"block_metric"}, 0},
      {"fixed warp", false, false, 2.0, false, {"block_metric"}, 1},
      {"mixed", true, false, std::nullopt, false, {"block_metric", "gauge_field"}, 0},
      {"internal", false, true, std::nullopt, false, {"block_metric", "scalar_moduli"}, 0},
      {"all", true, true, 2.0, true, {"block_metric", "gauge_field", "scalar_moduli", "warp_factor"}, 1},
      // A learnable flag without a warp value leaves the warp absent.
      {"flag without warp", false, false, std::nullopt, true, {"block_metric"}, 0},
  };
  for (const auto& c : cases) {
    const ZRelativityModule m = make_module(recipe_with(c.mixed, c.internal, c.warp, c.learnable_warp));
    EXPECT_EQ(parameter_names(m), c.params) << c.name;
    EXPECT_EQ(m.block_len(), 36u) << c.name;
    EXPECT_EQ(m.gauge_len(), 8u) << c.name;
    EXPECT_EQ(m.scalar_len(), 4u) << c.name;
    EXPECT_EQ(m.warp_len(), c.warp_len) << c.name;
    // The first three segments always contribute 36 + 8 + 4 = 48 values. A warp adds one more,
    // learnable or not.
    EXPECT_EQ(m.parameter_dimension(), 48u + c.warp_len) << c.name;
    // This count follows the parameters, not the lengths: a fixed warp has warp_len 1 but does not
    // appear in params.
    EXPECT_EQ(m.learnable_segments(), c.params.size()) << c.name;
    EXPECT_EQ(m.has_warp(), c.warp.has_value()) << c.name;
  }
}

TEST(ZRelativityModule, ForwardConcatenatesSegmentsWhateverTheInput) {
  const ModelRecipe s = recipe_with(true, false, 2.0, false);
  const ZRelativityModule m = make_module(s);
  // The expected values come from a second model built from the same recipe, so the row is checked
  // against what the model itself exports. With the warp present its width is 36 + 8 + 4 + 1 = 49.
  auto bundle = make_model(s).tensor_bundle();
  ASSERT_TRUE(bundle.has_value());
  const std::vector<float> want = concat({values(bundle->block_metric), values(bundle->gauge_field),
                                          values(bundle->scalar_moduli), values(*bundle->warp)});
  for (auto [r, c] : {std::pair<std::size_t, std::size_t>{0, 0}, {1, 1}, {3, 7}}) {
    auto in = Tensor::zeros(r, c);
    ASSERT_TRUE(in.has_value());
    auto out = m.forward(*in);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->shape(), (tensor::Shape{1, 49}));
    EXPECT_EQ(values(*out), want);
  }
}

// Gradient entry i is i + 1, so a slice cut at the wrong offset carries the wrong numbers: the
// gauge slice is 37 to 44, the moduli slice 45 to 48, and the warp gets 49. The case with a fixed
// gauge catches an offset that advances only over learnable segments, because the moduli must
// still start at index 44.
TEST(ZRelativityModule, BackwardAccumulatesOnlyLearnableSlices) {
  struct Case {
    const char* name;
    bool mixed, internal, learnable_warp;
  };
  const Case cases[] = {
      {"block only", false, false, false},
      {"gauge", true, false, false},
      {"scalar after skipped gauge", false, true, false},
      {"all", true, true, true},
  };
  for (const auto& c : cases) {
    ZRelativityModule m = make_module(recipe_with(c.mixed, c.internal, 2.0, c.learnable_warp));
    const std::size_t n = m.parameter_dimension();
    std::vector<float> g(n);
    for (std::size_t i = 0; i < n; ++i) g[i] = static_cast<float>(i + 1);
    auto grad = Tensor::from_vec(1, n, g);
    auto input = Tensor::zeros(2, 3);
    ASSERT_TRUE(grad && input);
    auto out = m.backward(*input, *grad);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(out->shape(), (tensor::Shape{2, 3}));
    // The row does not depend on the input, so the gradient handed back is zero throughout, in the
    // input's shape.
    for (float v : out->data()) EXPECT_EQ(v, 0.0f);

    auto slice = [&](std::size_t begin, std::size_t len) {
      return std::vector<float>(g.begin() + static_cast<std::ptrdiff_t>(begin),
                                g.begin() + static_cast<std::ptrdiff_t>(begin + len));
    };
    ASSERT_TRUE(m.block_metric().gradient().has_value());
    EXPECT_EQ(values(*m.block_metric().gradient()), slice(0, 36)) << c.name;
    // The accessor is empty for a fixed gauge, so the slice checks that follow dereference an
    // accessor only when its flag is set.
    EXPECT_EQ(m.gauge_field().has_value(), c.mixed);
    if (c.mixed) EXPECT_EQ(values(*m.gauge_field()->gradient()), slice(36, 8)) << c.name;
    if (c.internal) EXPECT_EQ(values(*m.scalar_moduli()->gradient()), slice(44, 4)) << c.name;
    if (c.learnable_warp) EXPECT_EQ(values(*m.warp_factor()->gradient()), slice(48, 1)) << c.name;
  }
}

TEST(ZRelativityModule, BackwardRejectsWrongGradientShapeWithoutEvents) {
  ZRelativityModule m = make_module(recipe_with(true, true, std::nullopt, false));
  const std::size_t n = m.parameter_dimension();
  auto input = Tensor::zeros(1, 1);
  // One column too many, a second row, and one column too few. The 2 x n case shows that a
  // matching column count alone is not enough.
  for (auto [r, c] : {std::pair<std::size_t, std::size_t>{1, n + 1}, {2, n}, {1, n - 1}}) {
    auto grad = Tensor::zeros(r, c);
    // Created after both tensors and anew for each shape, so it sees only this backward call. A
    // rejected gradient must leave neither an op nor a meta event.
    tensor::optest::OpCapture capture;
    auto out = m.backward(*input, *grad);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), tensor::TensorError::shape_mismatch({r, c}, {1, n}));
    EXPECT_TRUE(capture.ops().empty());
    EXPECT_TRUE(capture.metas().empty());
  }
  // The shape check has to come before any accumulation: a gradient of n + 1 columns has enough
  // values to fill the block slice, and a partial write would show up here.
  EXPECT_FALSE(m.block_metric().gradient().has_value());
}

TEST(ZRelativityModule, TrainingStepMovesOnlyLearnableSegments) {
  ZRelativityModule m = make_module(recipe_with(true, false, 2.0, false));
  auto zero = Tensor::zeros(1, 1);
  auto before = m.forward(*zero);
  ASSERT_TRUE(before.has_value());
  const std::size_t n = m.parameter_dimension();
  // Loss 0.5 * |row - target|^2 against a zero target: its gradient is the row.
  auto grad = m.backward(*zero, *before);
  ASSERT_TRUE(grad.has_value());
  // The step subtracts the rate times the gradient, and the gradient equals the value, so a
  // learnable entry w becomes w - 0.5 * w = 0.5 * w.
  ASSERT_TRUE(m.apply_step(0.5f));
  auto after = m.forward(*zero);
  ASSERT_TRUE(after.has_value());
  const auto b = values(*before), a = values(*after);
  for (std::size_t i = 0; i < n; ++i) {
    // Block and gauge fill the first 44 entries. The moduli at 44 to 47 and the warp at 48 are
    // fixed in this recipe and must come back unchanged.
    const bool learnable = i < 36 + 8;
    EXPECT_FLOAT_EQ(a[i], learnable ? b[i] * 0.5f : b[i]) << i;
  }
  // The model inside the module does not follow the parameters.
  EXPECT_DOUBLE_EQ(m.model().geometry.metric.block.at(0, 0), -2.0);
}

TEST(ZRelativityModule, ParameterOperationsStopAtFirstFailure) {
  ZRelativityModule m = make_module(recipe_with(true, true, std::nullopt, false));
  // NaN compares false with everything, so a plain test for lr <= 0 would let it through; it has
  // to be rejected like zero and negative rates.
  for (float lr : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    auto s = m.apply_step(lr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), tensor::TensorError::Kind::NonPositiveLearningRate);
  }
  auto state = m.state_dict();
  ASSERT_TRUE(state.has_value());
  // Block metric, gauge field and scalar moduli are learnable here and the recipe has no warp,
  // which makes three entries.
  EXPECT_EQ(state->size(), 3u);
  ASSERT_TRUE(state->contains("gauge_field"));
  // The two remaining entries are valid, yet loading must fail and name the missing parameter, so
  // a partial state is not accepted silently.
  state->erase("scalar_moduli");
  auto loaded = m.load_state_dict(*state);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), tensor::TensorError::missing_parameter("scalar_moduli"));
}

TEST(ZRelativityModule, EventsDescribeTheModule) {
  struct Case {
    bool mixed, internal;
    std::optional<double> warp;
    bool learnable_warp;
    std::uint64_t learnable_segments;
  };
  const Case cases[] = {
      {false, false, std::nullopt, false, 1},
      {false, false, 2.0, false, 1},
      {true, true, 2.0, true, 4},
  };
  for (const auto& c : cases) {
    ZRelativityModule m = make_module(recipe_with(c.mixed, c.internal, c.warp, c.learnable_warp));
    const std::size_t n = m.parameter_dimension();
    // A 3 x 2 input cannot be confused with the 1 x n row when the shapes in the events are
    // compared.
    auto input = Tensor::from_vec(3, 2, {1, 2, 3, 4, 5, 6});
    tensor::optest::OpCapture capture;
    auto out = m.forward(*input);
    ASSERT_TRUE(out.has_value());
    auto grad = m.backward(*input, *out);
    ASSERT_TRUE(grad.has_value());
    auto ops = capture.ops();
    // One op event per pass, in call order, so index 0 is forward and index 1 backward. The same
    // holds for the meta events below.
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].op, "zrelativity_module_forward");
    EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{1, n}));
    EXPECT_EQ(ops[1].op, "zrelativity_module_backward");
    // Backward reports the incoming gradient as its input and the gradient for the module's input
    // as its output, so the two shapes swap places compared with forward.
    EXPECT_EQ(ops[1].input, (std::vector<std::size_t>{1, n}));
    EXPECT_EQ(ops[1].output, (std::vector<std::size_t>{3, 2}));
    auto metas = capture.metas();
    ASSERT_EQ(metas.size(), 2u);
    const tensor::MetaValue& f = metas[0].data;
    const tensor::MetaValue& b = metas[1].data;
    EXPECT_EQ(metas[0].op, "zrelativity_module_forward");
    // These totals fix the number of fields in each event, so adding or dropping one means
    // changing them. The has_warp field belongs to the forward event only.
    EXPECT_EQ(f.size(), 24u);
    EXPECT_EQ(b.size(), 25u);
    EXPECT_FALSE(b.contains("has_warp"));
    EXPECT_EQ(f.find("kind")->as_string(), "qn_nn_zrelativity_module_forward");
    EXPECT_EQ(b.find("kind")->as_string(), "qn_nn_zrelativity_module_backward");
    EXPECT_EQ(f.find("backend")->as_string(), "parameter_adapter");
    EXPECT_EQ(f.find("requested_backend")->as_string(), "host");
    EXPECT_EQ(f.find("host_backend")->as_string(), "cpu");
    EXPECT_EQ(f.find("has_warp")->as_bool(), c.warp.has_value());
    EXPECT_EQ(f.find("warp_len")->as_uint(), c.warp ? 1u : 0u);
    EXPECT_EQ(f.find("learnable_segments")->as_uint(), c.learnable_segments);
    EXPECT_EQ(b.find("learnable_segments")->as_uint(), c.learnable_segments);
    // The cross terms have 4 rows and 2 columns, so the full dimension is 4 + 2 = 6 and the block
    // metric holds 6 * 6 = 36 values.
    EXPECT_EQ(f.find("total_dim")->as_uint(), 6u);
    EXPECT_EQ(f.find("internal_dim")->as_uint(), 2u);
    EXPECT_EQ(f.find("parameter_dimension")->as_uint(), n);
    EXPECT_EQ(f.find("value_finite")->as_uint(), n);
    EXPECT_EQ(b.find("grad_output_cols")->as_uint(), n);
    EXPECT_EQ(b.find("grad_input_rows")->as_uint(), 3u);
    // The gradient here is the forward row, so both carry the same figures.
    EXPECT_EQ(f.find("value_abs_max")->as_float(), b.find("grad_abs_max")->as_float());
    EXPECT_EQ(f.find("value_abs_mean")->as_float(), b.find("grad_abs_mean")->as_float());
  }
}

TEST(ZRelativityModule, NonFiniteValuesAreCountedNotRejected) {
  ZRelativityModule m = make_module(recipe_with(false, false, std::nullopt, false));
  const std::size_t n = m.parameter_dimension();
  // The block is the only learnable segment in this recipe, so a state with one entry is complete.
  // Loading must accept NaN, or forward would never get to count it.
  auto nan_block = Tensor::from_vec(6, 6, std::vector<float>(36, std::numeric_limits<float>::quiet_NaN()));
  ASSERT_TRUE(m.load_state_dict({{"block_metric", *nan_block}}));
  auto input = Tensor::zeros(1, 1);
  tensor::optest::OpCapture capture;
  auto out = m.forward(*input);
  ASSERT_TRUE(out.has_value());
  const tensor::MetaValue f = capture.single_meta();
  // Of the 48 values 36 are NaN and 12 remain. The NaNs must stay out of the maximum and the mean,
  // since a single one in the sum would turn the mean into NaN.
  EXPECT_EQ(f.find("value_non_finite")->as_uint(), 36u);
  EXPECT_EQ(f.find("value_finite")->as_uint(), n - 36);
  // The remaining values are the fixed gauge (0.1 .. 0.8) and moduli diag(2, 3).
  EXPECT_FLOAT_EQ(static_cast<float>(f.find("value_abs_max")->as_float()), 3.0f);
  // Gauge sum 3.6 and moduli sum 5 over 12 finite values.
  EXPECT_FLOAT_EQ(static_cast<float>(f.find("value_abs_mean")->as_float()), static_cast<float>(8.6 / 12.0));
}

TEST(ZRelativityModule, AllNonFiniteReportsZeroFigures) {
  ZRelativityModule m = make_module(recipe_with(true, true, std::nullopt, false));
  const float inf = std::numeric_limits<float>::infinity();
  // Each segment gets a different kind of non-finite value, 36 + 8 + 4 = 48 in total. All three
  // must be learnable so the whole row can be replaced, and the recipe has no warp, whose fixed
  // value would stay finite.
  StateDict state{{"block_metric", *Tensor::from_vec(6, 6, std::vector<float>(36, inf))},
                  {"gauge_field", *Tensor::from_vec(4, 2, std::vector<float>(8, -inf))},
                  {"scalar_moduli", *Tensor::from_vec(2, 2, std::vector<float>(4, std::nanf("")))}};
  ASSERT_TRUE(m.load_state_dict(state));
  auto input = Tensor::zeros(1, 1);
  tensor::optest::OpCapture capture;
  ASSERT_TRUE(m.forward(*input).has_value());
  const tensor::MetaValue f = capture.single_meta();
  EXPECT_EQ(f.find("value_non_finite")->as_uint(), 48u);
  EXPECT_EQ(f.find("value_finite")->as_uint(), 0u);
  // With no finite value there is no count to divide by, so the mean must come out as 0.0 and not
  // as NaN. The kind is checked too, because the field has to remain a Float even when the figure
  // is zero.
  ASSERT_EQ(f.find("value_abs_mean")->kind(), tensor::MetaValue::Kind::Float);
  EXPECT_EQ(f.find("value_abs_mean")->as_float(), 0.0);
  ASSERT_EQ(f.find("value_abs_max")->kind(), tensor::MetaValue::Kind::Float);
  EXPECT_EQ(f.find("value_abs_max")->as_float(), 0.0);
}

}  // namespace
}  // namespace qn::nn

namespace qn::nn {
namespace {

// The module takes attach, the policy step and band-wise backward from the
// interface defaults.
TEST(ZRelativityModule, DefaultsDriveTapesAndBands) {
  ZRelativityModule m = make_module(recipe_with(true, false, 2.0, false));
  const Tensor zero = *Tensor::zeros(1, 1);
  const Tensor row = *m.forward(zero);
  const std::size_t n = m.parameter_dimension();
  // The rate given here, 0.5, is the one the final check depends on. Attaching must give a tape to
  // both learnable segments, block and gauge.
  ASSERT_TRUE(m.attach_realgrad(0.5f));
  ASSERT_TRUE(m.block_metric().realgrad().has_value());
  ASSERT_TRUE(m.gauge_field()->realgrad().has_value());

  // The whole gradient in the here band, nothing above or beneath.
  const Tensor none = *Tensor::zeros(1, n);
  auto bands = GradientBands::create(none, row, none);
  ASSERT_TRUE(bands);
  auto grad_input = m.backward_bands(zero, *bands);
  ASSERT_TRUE(grad_input);
  EXPECT_EQ(grad_input->shape(), zero.shape());
  const auto r = values(row);
  const auto block = m.block_metric().realgrad()->gradient();
  // The other two bands are zero, so the bands add up to the forward row and the block's tape
  // holds its first 36 entries.
  EXPECT_EQ(std::vector<float>(block.begin(), block.end()), std::vector<float>(r.begin(), r.begin() + 36));

  // The expected halving shows that the attached rate of 0.5 drives this step: with the 0.1 passed
  // here, learnable entries would end at 0.9 of their start. A null policy is accepted.
  ASSERT_TRUE(m.apply_step_with_policy(nullptr, 0.1f));
  const auto after = values(*m.forward(zero));
  for (std::size_t i = 0; i < n; ++i) {
    const bool learnable = i < 36 + 8;
    EXPECT_FLOAT_EQ(after[i], learnable ? r[i] * 0.5f : r[i]) << i;
  }
}

}  // namespace
}  // namespace qn::nn
