// The metadata events of the activation, dropout, normalisation and loss
// passes, read back through a capturing observer.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layer_test_support.h"
#include "nn/layers/activations.h"
#include "nn/norm/batch_norm.h"
#include "nn/layers/dropout.h"
#include "nn/module/execution.h"
#include "nn/norm/layer_norm.h"
#include "nn/losses/losses.h"
#include "nn/losses/mse.h"
#include "nn/layers/non_liner.h"
#include "nn/events/nn_events.h"
#include "nn/norm/zspace_norm.h"
#include "nn/layers/zspace_softmax.h"
#include "tensor/backend.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/gpu_test_support.h"
#include "tensor/norm.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::MetaValue;
using namespace test;
using namespace tensor::optest;

// Runs layers and losses while an OpCapture is alive and checks the metadata events they emit:
// labels, counts, nulls and often the number of fields. A test enters an ExecutionContext built
// here to pick a route, where 1 is reported as "cpu" and 2 as "wgpu"; with no context entered the
// label is "auto". Guards, environment settings and injected failures last until their scope ends,
// so the braces decide which pass runs under which route. A capture opened just before a pass
// keeps earlier passes out of its counts. The last tests call the emitters directly with sizes no
// real tensor could have.
ExecutionContext routed(std::uint8_t tensor_util) {
  ExecutionContext c;
  c.tensor_util = tensor_util;
  return c;
}

// The input {-1, 0, 2} pins down the boundary: only 2 counts as active, while zero joins -1 as
// inactive, giving 1 and 2. Comparing the whole dump also fixes the set of fields, so an added or
// renamed key fails here.
TEST(ActivationEvents, ReluForwardAndBackward) {
  Relu relu;
  const Tensor x = t(1, 3, {-1, 0, 2});
  OpCapture capture;
  ASSERT_TRUE(relu.forward(x));
  EXPECT_EQ(only_with_shape(capture, "relu_forward").dump(),
            R"({"active_values":1,"backend":"cpu","cols":3,"empty":false,"estimated_mask_values":0,)"
            R"("inactive_values":2,"kernel":"relu.scalar","kind":"activation_forward","mask_backend":null,)"
            R"("output_cols":3,"output_rows":1,"output_values":3,"requested_backend":"auto","rows":1,"values":3})");
  {
    // The forward pass above ran with no context and so reports "auto". This guard covers the
    // backward pass alone, which is why its event reports "cpu" as the requested backend.
    auto guard = ExecutionContext::enter(routed(1));
    ASSERT_TRUE(relu.backward(x, t(1, 3, {1, 1, 1})));
  }
  EXPECT_EQ(only_with_shape(capture, "relu_backward").dump(),
            R"({"active_values":1,"backend":"cpu","cols":3,"empty":false,"estimated_mask_values":3,)"
            R"("inactive_values":2,"kernel":"relu.backward_mask_scalar","kind":"activation_backward_mask",)"
            R"("mask_backend":"cpu","output_cols":3,"output_rows":1,"output_values":3,"requested_backend":"cpu",)"
            R"("rows":1,"values":3})");
  // A failing pass reports nothing.
  OpCapture failed;
  // The NaN makes forward return an error. The event must therefore come after the input check, or
  // the capture would hold a record of a pass that gave no result.
  EXPECT_FALSE(relu.forward(t(1, 2, {NAN, 1})));
  EXPECT_TRUE(failed.metas().empty());
}

// Goes through four outcomes in order: empty input, a kernel that succeeds, a kernel that fails
// with fallback allowed, and the same failure in strict mode. The layer's own event belongs to the
// first and third only.
TEST(ActivationEvents, GeluBackwardIdentityAndFallback) {
  Gelu gelu;
  ScopedEnv strict_off("QUENLITH_STRICT_GPU", std::nullopt);
  {
    OpCapture capture;
    // A 0x5 input has no values to compute, so the pass reports "identity". The fallback object is
    // still present, with both members null.
    ASSERT_TRUE(gelu.backward(*Tensor::zeros(0, 5), *Tensor::zeros(0, 5)));
    EXPECT_EQ(only_with_shape(capture, "gelu_backward").dump(),
              R"({"backend":"identity","cols":5,"fallback":{"from":null,"message":null},)"
              R"("requested_backend":"auto","rows":0})");
  }
  const Tensor x = t(2, 3, {-2, -0.5f, 0, 0.25f, 1, 3});
  const Tensor g = t(2, 3, {1, -1, 0.5f, 2, 1, -0.25f});
  {
    // The kernel succeeds on the CPU route: the layer adds no event to the
    // tensor kernel's own.
    auto cpu = ExecutionContext::enter(routed(1));
    // The count from calling the kernel directly is the baseline for the layer call below.
    // Comparing counts, not a fixed number, lets the kernel change how many events it emits
    // without breaking this check.
    std::size_t kernel_events = 0;
    {
      OpCapture kernel_only;
      ASSERT_TRUE(tensor::gelu_backward_with_backend(x, g, tensor::TensorBackend::Cpu));
      kernel_events = kernel_only.metas().size();
    }
    OpCapture capture;
    ASSERT_TRUE(gelu.backward(x, g));
    EXPECT_EQ(capture.metas().size(), kernel_events);
  }
  // The tensors hold only 6 values, far below the default threshold of 1024, so the route would
  // resolve to the CPU. A threshold of 0 lets them reach the GPU kernel, whose failure is then
  // injected.
  ScopedEnv threshold("QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES", "0");
  auto guard = ExecutionContext::enter(routed(2));
  tensor::ScopedGpuFailure broken("injected kernel failure");
  {
    OpCapture capture;
    ASSERT_TRUE(gelu.backward(x, g));
    const MetaValue d = only_with_shape(capture, "gelu_backward");
    // The five fields are backend, cols, fallback, requested_backend and rows. The requested
    // backend stays "wgpu" although "cpu" did the work, which is how a reader of the event tells a
    // fallback from a plain CPU run.
    EXPECT_EQ(d.size(), 5u);
    EXPECT_EQ(str_of(d, "backend"), "cpu");
    EXPECT_EQ(str_of(d, "requested_backend"), "wgpu");
    EXPECT_EQ(cnt(d, "rows"), 2u);
    EXPECT_EQ(cnt(d, "cols"), 3u);
    const MetaValue* fb = d.find("fallback");
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->size(), 2u);
    EXPECT_EQ(str_of(*fb, "from"), "wgpu");
    EXPECT_NE(str_of(*fb, "message").find("injected kernel failure"), std::string::npos) << fb->dump();
  }
  // The wgpu route, the zero threshold and the injected failure are all still in force, so strict
  // mode is the only difference from the block above. The pass now returns the error, not a CPU
  // result.
  ScopedEnv strict("QUENLITH_STRICT_GPU", "true");
  OpCapture capture;
  EXPECT_FALSE(gelu.backward(x, g));
  for (const auto& m : capture.metas()) EXPECT_NE(m.op, "gelu_backward");
}

// The same fallback with no kernel made to fail: a child process whose Vulkan
// and EGL drivers are hidden before it first touches the GPU.
TEST(ActivationEvents, GeluFallbackWithTheDriverHidden) {
  // The driver must be hidden before a process first uses the GPU, and earlier tests here may
  // already have done so, hence a fresh process.
  auto [status, output] = qn::test::run_self_child("GeluHiddenDriverChild.DISABLED_Run", qn::test::kHideGpuDrivers);
  EXPECT_EQ(status, 0) << output;
  // Exit status 0 is not enough: by default a filter that matches no test also exits with 0. The
  // summary line proves that the child test really ran.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The DISABLED_ prefix keeps this out of ordinary runs, where a working driver would make its
// expectations fail. It is meant to be started by the parent test above.
TEST(GeluHiddenDriverChild, DISABLED_Run) {
  ScopedEnv strict_off("QUENLITH_STRICT_GPU", std::nullopt);
  // Clears any threshold inherited from the parent's environment, since the cases below depend on
  // the default of 1024.
  ScopedEnv threshold("QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES", std::nullopt);
  Gelu gelu;
  struct Case {
    std::size_t rows, cols;
    bool on_gpu_route;  // at or above the 1024-value threshold
  };
  // The sizes sit on both sides of the threshold: 1x1023 is one value short, 32x32 is exactly 1024
  // and 3x700 is 2100. The second case shows that the comparison includes the threshold itself.
  for (const Case c : {Case{1, 1023, false}, Case{32, 32, true}, Case{3, 700, true}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    const std::size_t n = c.rows * c.cols;
    const Tensor x = t(c.rows, c.cols, qn::test::gpu_sample(n, 11, -4.0f, 4.0f, 1));
    const Tensor g = t(c.rows, c.cols, qn::test::gpu_sample(n, 12, -2.0f, 2.0f, 2));
    Tensor reference = *Tensor::zeros(1, 1);
    {
      // The reference pass gets its own scope so that its CPU context ends before the wgpu one is
      // entered. It also runs before the capture opens, so its event cannot be mistaken for that
      // of the pass under test.
      auto cpu = ExecutionContext::enter(routed(1));
      auto dx = gelu.backward(x, g);
      ASSERT_TRUE(dx) << dx.error().message();
      reference = std::move(*dx);
    }
    auto guard = ExecutionContext::enter(routed(2));
    OpCapture capture;
    auto dx = gelu.backward(x, g);
    ASSERT_TRUE(dx) << dx.error().message();
    ASSERT_EQ(dx->shape(), reference.shape());
    // The tolerance is absolute near zero and relative for larger values: a reference of 3 allows
    // 4e-6, a reference of 0 allows 1e-6.
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_NEAR(dx->data()[i], reference.data()[i], 1e-6f * (1.0f + std::fabs(reference.data()[i]))) << i;
    const MetaValue d = only_with_shape(capture, "gelu_backward");
    if (!c.on_gpu_route) {
      // Below the threshold the route is the CPU: the tensor kernel succeeds
      // there and its own event reports no failure.
      EXPECT_EQ(str_of(d, "requested_backend"), "cpu") << d.dump();
      ASSERT_TRUE(d.find("fallback")) << d.dump();
      EXPECT_TRUE(is_null(*d.find("fallback"), "from")) << d.dump();
      continue;
    }
    EXPECT_EQ(d.dump(), R"({"backend":"cpu","cols":)" + std::to_string(c.cols) +
                            R"(,"fallback":{"from":"wgpu","message":"no suitable WGPU adapter"},)"
                            R"("requested_backend":"wgpu","rows":)" + std::to_string(c.rows) + "}");
  }
  // The driver really is hidden in this process.
  EXPECT_FALSE(tensor::wgpu_dense::is_available());

  // Strict mode: the failure itself, and no gelu_backward event of any kind.
  const Tensor x = t(32, 32, qn::test::gpu_sample(1024, 13, -4.0f, 4.0f, 3));
  // The 32x32 input holds 1024 values and so reaches the GPU route at the default threshold. A
  // smaller tensor would run on the CPU and succeed even in strict mode.
  auto guard = ExecutionContext::enter(routed(2));
  for (const char* strict : {"1", "true", "TRUE"}) {
    SCOPED_TRACE(strict);
    ScopedEnv on("QUENLITH_STRICT_GPU", strict);
    OpCapture capture;
    auto dx = gelu.backward(x, x);
    ASSERT_FALSE(dx);
    EXPECT_EQ(dx.error().kind(), tensor::TensorError::Kind::BackendFailure);
    EXPECT_EQ(dx.error().message(), "wgpu backend failure: no suitable WGPU adapter");
    // Both lists of the capture are searched, the plain op records and the metadata events,
    // because a stray record in either would report a pass that failed.
    for (const auto& e : capture.ops()) EXPECT_NE(e.op, "gelu_backward");
    for (const auto& m : capture.metas()) EXPECT_NE(m.op, "gelu_backward") << m.data.dump();
  }
}

// Covers three ways to reach the identity path and one that draws a mask, then checks that forward
// and backward describe the same mask.
TEST(DropoutEvents, IdentityAndMaskPaths) {
  struct Case {
    const char* name;
    float p;
    bool training;
    bool identity;
    double keep_scale;
  };
  // In f32, 1 - 1e-9 rounds to exactly 1, so the third case keeps everything and takes the
  // identity path even while training. In evaluation the keep scale is still reported as 1 / 0.5 =
  // 2, although the identity path applies no mask.
  const Case cases[] = {
      {"p 0 while training", 0.0f, true, true, 1.0},
      {"evaluation", 0.5f, false, true, 2.0},
      {"p below f32 resolution", 1e-9f, true, true, 1.0},
      {"mask", 0.5f, true, false, 2.0},
  };
  // A constant non-zero input means that a zero in the output can only come from the mask, so
  // counting non-zero outputs gives the number of kept values.
  const Tensor x = t(4, 8, std::vector<float>(32, 1.5f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = *Dropout::create(c.p, 7);
    d.set_training_flag(c.training);
    OpCapture capture;
    auto y = d.forward(x);
    ASSERT_TRUE(y);
    // Backward needs the mask stored by the forward pass just before it, so the two must run in
    // this order on the same layer.
    auto dx = d.backward(x, x);
    ASSERT_TRUE(dx);
    std::uint64_t kept = 0;
    for (float v : y->data()) kept += v != 0.0f;
    for (const char* op : {"dropout_forward", "dropout_backward"}) {
      SCOPED_TRACE(op);
      const bool backward = std::string(op) == "dropout_backward";
      const MetaValue m = only_with_shape(capture, op);
      EXPECT_EQ(m.size(), 20u);
      EXPECT_EQ(str_of(m, "backend"), c.identity ? "identity" : "composite");
      EXPECT_EQ(str_of(m, "requested_backend"), "auto");
      EXPECT_EQ(str_of(m, "kernel"), "dropout.mask");
      EXPECT_EQ(str_of(m, "kind"), std::string(backward ? "dropout_backward_" : "dropout_forward_") +
                                    (c.identity ? "identity" : "mask"));
      // The field does not simply repeat the flag set on the layer: in the p 0 and 1e-9 cases the
      // flag is true, yet the event must say false because no mask is used.
      EXPECT_EQ(m.find("training")->as_bool(), !c.identity);
      EXPECT_EQ(num(m, "probability"), static_cast<double>(c.p));
      // The subtraction is done in float before widening, to match the layer's own precision. In
      // double, 1 - 1e-9 would not equal the reported 1.
      EXPECT_EQ(num(m, "keep_probability"), static_cast<double>(1.0f - c.p));
      EXPECT_EQ(num(m, "keep_scale"), c.keep_scale);
      EXPECT_EQ(cnt(m, "values"), 32u);
      EXPECT_EQ(cnt(m, "output_values"), 32u);
      EXPECT_EQ(cnt(m, "retained_values"), c.identity ? 32u : kept);
      EXPECT_EQ(cnt(m, "dropped_values"), c.identity ? 0u : 32u - kept);
      EXPECT_EQ(cnt(m, "estimated_mask_values"), c.identity ? 0u : 32u);
      // The "missing" text is what the reader returns here for a null field, and the next line
      // confirms the null. Nothing is drawn on the identity path, so no generator is named.
      EXPECT_EQ(str_of(m, "rng_backend"), c.identity ? "<missing>" : "cpu");
      EXPECT_EQ(is_null(m, "rng_backend"), c.identity);
      EXPECT_EQ(str_of(m, "mask_backend"), c.identity ? "<missing>" : "auto");
      EXPECT_FALSE(m.find("empty")->as_bool());
    }
    if (!c.identity) {
      // A mask that kept all or none of the 32 values would let wrong counts pass, so the fixed
      // seed has to give a real mixture.
      EXPECT_GT(kept, 0u);
      EXPECT_LT(kept, 32u);
    }
  }
  // Backward on the mask path without a stored mask fails silently.
  auto d = *Dropout::create(0.5f, 1);
  // A new layer with p = 0.5 in training mode takes the mask path but has had no forward pass, so
  // backward has no mask to apply and returns an error.
  d.set_training_flag(true);
  OpCapture capture;
  EXPECT_FALSE(d.backward(x, x));
  EXPECT_TRUE(capture.metas().empty());
}

// Runs each of the four layers on a 4x3 batch and then on a 0x3 one, checking the backward event.
// The same layer object serves both, so the second forward must replace what the first one stored.
TEST(NormalizationEvents, MainAndEmptyPaths) {
  const Tensor x = t(4, 3, {1, 2, 4, -1, 0, 5, 3, 3, 1, 0.5f, -2, 2});
  const Tensor empty = *Tensor::zeros(0, 3);
  auto ln = *LayerNorm::create("l", 3, -1.0f, 1e-5f);
  auto bn = *BatchNorm1d::create("b", 3, 0.1f, 1e-5f);
  auto zl = *ZSpaceLayerNorm::create("zl", 3, -4.0f, 1e-5f);
  auto zb = *ZSpaceBatchNorm1d::create("zb", 3, -1.0f, 0.1f, 1e-5f);
  struct Case {
    Module* layer;
    const char* op;
    const char* axis;
    bool zspace;
    float epsilon;
    const char* input_gradient;  // main path; nullptr: the reduction's route label
    const char* normalization;
  };
  // The third layer reports 1e-5 * (1 + 0.1 * 2) = 1.2e-5, not the 1e-5 given to create; the other
  // three report it unchanged. The product is written in float because the check below is for
  // exact equality.
  const Case cases[] = {
      {&ln, "layer_norm_backward", "feature", false, 1e-5f, "hybrid", "cpu"},
      {&bn, "batch_norm_backward", "batch", false, 1e-5f, nullptr, nullptr},
      {&zl, "zspace_layer_norm_backward", "feature", true, 1e-5f * (1.0f + 0.1f * 2.0f), nullptr, nullptr},
      {&zb, "zspace_batch_norm_backward", "batch", true, 1e-5f, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    for (const bool main : {true, false}) {
      SCOPED_TRACE(main ? "main" : "empty");
      const Tensor& in = main ? x : empty;
      // Forward runs before the capture opens, so only events of the backward pass are collected.
      ASSERT_TRUE(c.layer->forward(in));
      OpCapture capture;
      ASSERT_TRUE(c.layer->backward(in, in));
      const MetaValue m = only_with_shape(capture, c.op);
      // The 15 fields are eight that are filled on both paths and the seven that are null for an
      // empty batch. Null fields stay in the event, so the size is the same either way.
      EXPECT_EQ(m.size(), 15u);
      EXPECT_FALSE(m.contains("kind"));
      EXPECT_EQ(str_of(m, "backend"), "hybrid");
      EXPECT_EQ(str_of(m, "requested_backend"), "auto");
      EXPECT_EQ(cnt(m, "rows"), main ? 4u : 0u);
      EXPECT_EQ(cnt(m, "cols"), 3u);
      EXPECT_EQ(num(m, "epsilon"), static_cast<double>(c.epsilon));
      EXPECT_EQ(str_of(m, "input_gradient_axis"), c.axis);
      EXPECT_EQ(str_of(m, "input_gradient_formula"), c.zspace ? "projected_affine_norm_vjp" : "affine_norm_vjp");
      EXPECT_EQ(m.find("flags")->dump(), std::string(R"({"affine":true,"zspace":)") + (c.zspace ? "true}" : "false}"));
      if (main) {
        // Parameter gradients are averaged over the batch, 1 / 4 rows = 0.25, while the input
        // gradient is left unscaled at 1. With no rows there is no such factor, hence the nulls in
        // the other branch.
        EXPECT_EQ(num(m, "gradient_scale"), 0.25);
        EXPECT_EQ(num(m, "parameter_gradient_scale"), 0.25);
        EXPECT_EQ(num(m, "input_gradient_scale"), 1.0);
        EXPECT_EQ(str_of(m, "input_gradient_backend"), c.input_gradient ? c.input_gradient : "auto");
        EXPECT_EQ(str_of(m, "normalization_backend"), c.normalization ? c.normalization : "auto");
        EXPECT_EQ(str_of(m, "input_gradient_reduction_backend"), "auto");
        EXPECT_EQ(str_of(m, "affine_gradient_backend"), "auto");
      } else {
        for (const char* key : {"gradient_scale", "parameter_gradient_scale", "input_gradient_scale",
                                "input_gradient_backend", "input_gradient_reduction_backend",
                                "normalization_backend", "affine_gradient_backend"})
          EXPECT_TRUE(is_null(m, key)) << key;
      }
    }
  }
}

// Runs each loss through one table-driven check, since their events share ten fields and differ
// only in name, reduction and kernel labels.
TEST(LossEvents, EveryLossBothPassesAndTheEmptyPath) {
  struct Named {
    std::shared_ptr<Loss> loss;
    const char* base;
    const char* reduction;
    const char* forward_kernel;
    const char* backward_kernel;
    bool has_empty_path;
  };
  const Named losses[] = {
      {std::make_shared<MeanSquaredError>(), "mse_loss", "mean", "loss.mse.forward_scalar", "loss.mse.backward_scalar",
       true},
      {std::make_shared<CategoricalCrossEntropy>(), "categorical_cross_entropy", "batch_mean",
       "loss.categorical_cross_entropy.forward_scalar", "loss.categorical_cross_entropy.backward_scalar", true},
      {std::make_shared<HyperbolicCrossEntropy>(*HyperbolicCrossEntropy::create(-1.0f, 1e-5f)),
       "hyperbolic_cross_entropy", "mean", "loss.hyperbolic_cross_entropy.scalar_forward",
       "loss.hyperbolic_cross_entropy.scalar_backward", true},
      {std::make_shared<FocalLoss>(0.25f, 2.0f), "focal_loss", "mean", "scalar", "scalar", true},
      {std::make_shared<ContrastiveLoss>(), "contrastive_loss", "mean", "scalar", "scalar", true},
      {std::make_shared<TripletLoss>(), "triplet_loss", "row_mean", "scalar", "scalar", false},
  };
  // Every prediction lies strictly between 0 and 1, so the logarithms in the cross-entropy losses
  // stay finite.
  const Tensor p = t(3, 6, {0.2f, 0.3f, 0.5f, 0.1f, 0.6f, 0.3f, 0.7f, 0.2f, 0.1f,
                            0.4f, 0.4f, 0.2f, 0.3f, 0.3f, 0.4f, 0.9f, 0.05f, 0.05f});
  const Tensor y = t(3, 6, {0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0});
  const Tensor empty = *Tensor::zeros(0, 3);
  for (const Named& l : losses) {
    SCOPED_TRACE(l.base);
    const std::string fwd = std::string(l.base) + "_forward", bwd = std::string(l.base) + "_backward";
    struct Pass {
      const Tensor* prediction;
      const Tensor* target;
      bool empty;
    };
    std::vector<Pass> passes = {{&p, &y, false}};
    // The triplet loss is given no empty pass; the other five also run on 0x3 tensors.
    if (l.has_empty_path) passes.push_back({&empty, &empty, true});
    for (const Pass& pass : passes) {
      SCOPED_TRACE(pass.empty ? "empty" : "main");
      OpCapture capture;
      auto f = l.loss->forward(*pass.prediction, *pass.target);
      ASSERT_TRUE(f) << f.error().message();
      auto b = l.loss->backward(*pass.prediction, *pass.target);
      ASSERT_TRUE(b) << b.error().message();
      const std::uint64_t r = pass.prediction->rows(), c = pass.prediction->cols();
      for (const bool backward : {false, true}) {
        const MetaValue m = only_with_shape(capture, backward ? bwd : fwd);
        EXPECT_EQ(m.size(), 10u) << m.dump();
        EXPECT_FALSE(m.contains("fallback"));
        EXPECT_EQ(str_of(m, "backend"), "cpu");
        EXPECT_EQ(str_of(m, "requested_backend"), "auto");
        // The empty path reports the plain "scalar" label for every loss tested on it, including
        // those that name a specific kernel otherwise.
        EXPECT_EQ(str_of(m, "kernel"), pass.empty ? "scalar" : (backward ? l.backward_kernel : l.forward_kernel));
        EXPECT_EQ(str_of(m, "reduction"), l.reduction);
        EXPECT_EQ(cnt(m, "rows"), r);
        EXPECT_EQ(cnt(m, "cols"), c);
        EXPECT_EQ(cnt(m, "values"), r * c);
        // Forward yields a single 1x1 loss value, even for an empty batch, while backward yields a
        // gradient shaped like the prediction. For the 3x6 input that is 1x1 against 3x6.
        EXPECT_EQ(cnt(m, "output_rows"), backward ? r : 1u);
        EXPECT_EQ(cnt(m, "output_cols"), backward ? c : 1u);
        EXPECT_EQ(m.find("empty")->as_bool(), pass.empty);
      }
    }
  }
  // The routed losses report their route label.
  auto guard = ExecutionContext::enter(routed(1));
  OpCapture capture;
  ASSERT_TRUE(MeanSquaredError().backward(p, y));
  EXPECT_EQ(str_of(only_with_shape(capture, "mse_loss_backward"), "requested_backend"), "cpu");
}

// Calls the emitters directly, since neither such large sizes nor a fallback message can easily be
// produced by running a layer.
TEST(NetworkEventEmitters, SaturateAndCarryAGivenFallbackMessage) {
  OpCapture capture;
  // The product 5e9 * 5e9 = 2.5e19 exceeds the 64-bit maximum of about 1.84e19. Plain
  // multiplication would wrap to about 6.6e18, a believable but wrong count, so the emitters must
  // clamp.
  constexpr std::uint64_t big = 5000000000ull, max = 18446744073709551615ull;
  emit_relu_mask_metadata("relu_forward", ReluMaskMetadata{big, big, "cpu", "auto", "relu.scalar", false, 3,
                                                           std::nullopt, std::string_view("kernel gone")});
  emit_loss_metadata("mse_loss_forward", LossMetadata{"cpu", "auto", "scalar", big, big, 1, 1, "mean",
                                                      std::string_view("lost")});
  // The retained count is set to the clamped maximum. Subtracting it from a total that also clamps
  // gives 0 dropped values, where a wrapped total would be smaller than the retained count.
  DropoutMetadata drop{big, big, true, false, 0.5f, 0.5f, max, std::string_view("cpu")};
  emit_dropout_metadata("dropout_forward", drop);
  const auto metas = capture.metas();
  ASSERT_EQ(metas.size(), 3u);
  EXPECT_EQ(cnt(metas[0].data, "values"), max);
  // The inactive count is taken from the clamped total, so it is the maximum less the 3 active
  // values.
  EXPECT_EQ(cnt(metas[0].data, "inactive_values"), max - 3);
  EXPECT_EQ(metas[0].data.find("fallback")->dump(), R"({"from":"wgpu","message":"kernel gone"})");
  // These are the 15 fields of an ordinary ReLU event plus the fallback object, which is left out
  // when no message is given. The caller supplies only the message; the emitter fills in "wgpu" as
  // the source.
  EXPECT_EQ(metas[0].data.size(), 16u);
  EXPECT_EQ(cnt(metas[1].data, "values"), max);
  EXPECT_EQ(metas[1].data.find("fallback")->dump(), R"({"from":"wgpu","message":"lost"})");
  EXPECT_EQ(cnt(metas[2].data, "dropped_values"), 0u);
  EXPECT_EQ(cnt(metas[2].data, "estimated_mask_values"), max);
}

}  // namespace
}  // namespace qn::nn

namespace qn::nn {
namespace {

// Setting an entropy target is what makes the layer adaptive; without one the temperature is fixed
// and the target is reported as null. The blocks cover empty input, a fixed layer, an adaptive
// layer with routes set, and an adaptive one at its limits.
TEST(ActivationEvents, ZSpaceSoftmaxEmptyFixedAndAdaptivePaths) {
  ZSpaceSoftmax::Options adaptive_options;
  adaptive_options.entropy_target = 1.0f;
  ZSpaceSoftmax fixed = *ZSpaceSoftmax::create(-1.0f, 1.0f);
  ZSpaceSoftmax adaptive = *ZSpaceSoftmax::create(-1.0f, 1.0f, adaptive_options);
  {
    OpCapture capture;
    // A 4x0 input has no values but still has four rows, so the per-row entropy and temperature
    // counts are 4 while the value count is 0.
    ASSERT_TRUE(adaptive.forward(*Tensor::zeros(4, 0)));
    const MetaValue e = only_with_shape(capture, "zspace_softmax_forward");
    EXPECT_EQ(e.size(), 20u) << e.dump();
    EXPECT_EQ(str_of(e, "backend"), "cpu");
    EXPECT_EQ(str_of(e, "kernel"), "zspace_softmax.forward_empty");
    EXPECT_TRUE(flag(e, "adaptive_temperature"));
    EXPECT_TRUE(flag(e, "empty"));
    EXPECT_EQ(cnt(e, "cols"), 0u);
    EXPECT_EQ(cnt(e, "values"), 0u);
    EXPECT_EQ(cnt(e, "entropy_rows"), 4u);
    EXPECT_EQ(cnt(e, "temperature_rows"), 4u);
    EXPECT_DOUBLE_EQ(num(e, "entropy_target"), 1.0);
  }
  const Tensor x = t(2, 3, {0, 1, 2, 2, 1, 0});
  {
    OpCapture capture;
    ASSERT_TRUE(fixed.forward(x));
    ASSERT_TRUE(fixed.backward(x, x));
    const MetaValue f = only_with_shape(capture, "zspace_softmax_forward");
    const MetaValue b = only_with_shape(capture, "zspace_softmax_backward");
    EXPECT_EQ(f.size(), 20u);
    EXPECT_EQ(b.size(), 17u) << b.dump();
    for (const MetaValue* m : {&f, &b}) {
      EXPECT_EQ(str_of(*m, "requested_backend"), "auto");
      EXPECT_EQ(str_of(*m, "softmax_requested_backend"), "auto");
      EXPECT_FALSE(flag(*m, "adaptive_temperature"));
      EXPECT_EQ(cnt(*m, "output_values"), 6u);
      EXPECT_DOUBLE_EQ(num(*m, "curvature"), -1.0);
    }
    EXPECT_EQ(str_of(f, "backend"), "auto");
    EXPECT_EQ(str_of(f, "kind"), "activation_forward");
    EXPECT_EQ(str_of(f, "kernel"), "zspace_softmax.forward_fixed");
    EXPECT_TRUE(is_null(f, "entropy_target"));
    // The limit is a float, and 0.1f widened to double is not the double 0.1, so the expected
    // value goes through the same conversion.
    EXPECT_DOUBLE_EQ(num(f, "min_temperature"), static_cast<double>(0.1f));
    EXPECT_DOUBLE_EQ(num(f, "max_temperature"), 10.0);
    EXPECT_EQ(str_of(b, "backend"), "cpu");
    EXPECT_EQ(str_of(b, "kind"), "activation_backward");
    EXPECT_EQ(str_of(b, "kernel"), "zspace_softmax.backward");
    EXPECT_EQ(str_of(b, "temperature_gradient"), "constant");
    EXPECT_EQ(b.find("fallback"), nullptr);
  }
  {
    // A context's routes reach both labels.
    ExecutionContext c = routed(1);
    // The two routes are set to different values on purpose: "cpu" must come from tensor_util and
    // "gpu" from softmax. Equal values would not show a mix-up between the labels.
    c.softmax = 2;
    auto guard = ExecutionContext::enter(c);
    OpCapture capture;
    ASSERT_TRUE(adaptive.forward(x));
    ASSERT_TRUE(adaptive.backward(x, x));
    const MetaValue f = only_with_shape(capture, "zspace_softmax_forward");
    const MetaValue b = only_with_shape(capture, "zspace_softmax_backward");
    EXPECT_EQ(str_of(f, "backend"), "cpu_adaptive");
    EXPECT_EQ(str_of(f, "requested_backend"), "cpu");
    EXPECT_EQ(str_of(f, "softmax_requested_backend"), "gpu");
    EXPECT_EQ(str_of(f, "kernel"), "zspace_softmax.forward_adaptive");
    EXPECT_TRUE(flag(f, "adaptive_temperature"));
    EXPECT_EQ(str_of(b, "kernel"), "zspace_softmax.backward_adaptive");
    // Both rows keep their temperature inside the limits, so both contribute a gradient through
    // it.
    EXPECT_EQ(cnt(b, "temperature_gradient_rows"), 2u);
    EXPECT_EQ(str_of(b, "temperature_gradient"), "one_step_entropy_exact");
  }
  {
    // Every row's temperature hits a limit: no gradient through it.
    ZSpaceSoftmax::Options far;
    // Entropy over three classes cannot exceed ln 3, about 1.0986, so a target of 100 is out of
    // reach and drives each row to a limit. The target of 1 used above is attainable.
    far.entropy_target = 100.0f;
    ZSpaceSoftmax clamped = *ZSpaceSoftmax::create(-1.0f, 1.0f, far);
    OpCapture capture;
    ASSERT_TRUE(clamped.backward(x, x));
    const MetaValue b = only_with_shape(capture, "zspace_softmax_backward");
    EXPECT_EQ(cnt(b, "temperature_gradient_rows"), 0u);
    EXPECT_EQ(str_of(b, "temperature_gradient"), "constant");
  }
}

// Checks the operation estimates and which fields are null for each geometry and pass. All 32
// fields are present every time; those that do not apply are null.
TEST(ActivationEvents, NonLinerInEveryGeometry) {
  struct Case {
    const char* name;
    NonLinerGeometry geometry;
    bool backward;
    std::uint64_t total, geometry_ops, parameter_ops;
  };
  const NonLinerGeometry hyperbolic = *NonLinerGeometry::negative_curvature(-1.0f, 0.5f, 0.25f);
  const NonLinerGeometry elliptic = *NonLinerGeometry::positive_curvature(2.0f, 1.5f, 0.75f);
  // With 2x3 = 6 values, a curved forward pass counts 4 * 6 = 24 geometry operations plus 6
  // activations, 30 in total. The backward total is 8 * 6 = 48 in both geometries listed, so it is
  // not the sum of the parts: the hyperbolic parts alone add up to 66.
  const Case cases[] = {
      {"euclidean forward", NonLinerGeometry(), false, 6, 0, 0},
      {"euclidean backward", NonLinerGeometry(), true, 48, 0, 36},
      {"hyperbolic forward", hyperbolic, false, 30, 24, 0},
      {"hyperbolic backward", hyperbolic, true, 48, 24, 36},
      {"elliptic forward", elliptic, false, 30, 24, 0},
  };
  const Tensor x = t(2, 3, {0.5f, -0.25f, 1, 0.1f, 0.2f, -0.3f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NonLiner layer = *NonLiner::create("n", 3, NonLinerActivation::Sigmoid, c.geometry);
    OpCapture capture;
    ASSERT_TRUE(layer.forward(x));
    // Backward needs the preceding forward, so in backward cases the capture holds both events and
    // the op name below picks the one to check.
    if (c.backward) ASSERT_TRUE(layer.backward(x, x));
    const MetaValue e = only_with_shape(capture, c.backward ? "non_liner_backward" : "non_liner_forward");
    const bool euclidean = c.geometry.kind() == NonLinerGeometry::Kind::Euclidean;
    EXPECT_EQ(e.size(), 32u) << e.dump();
    EXPECT_EQ(str_of(e, "backend"), "composite");
    EXPECT_EQ(str_of(e, "kernel"), "non_liner.scalar");
    EXPECT_EQ(str_of(e, "activation"), "sigmoid");
    EXPECT_EQ(str_of(e, "geometry"), std::string(c.geometry.name()));
    EXPECT_EQ(str_of(e, "kind"), c.backward ? "activation_backward" : "activation_forward");
    // Three parameters for each of the 3 features give 9, whatever the number of rows.
    EXPECT_EQ(cnt(e, "trainable_parameters"), 9u);
    EXPECT_EQ(cnt(e, "estimated_activation_ops"), 6u);
    EXPECT_EQ(cnt(e, "estimated_total_ops"), c.total);
    EXPECT_EQ(cnt(e, "estimated_geometry_ops"), c.geometry_ops);
    EXPECT_EQ(cnt(e, "estimated_parameter_gradient_ops"), c.parameter_ops);
    EXPECT_EQ(is_null(e, "geometry_backend"), euclidean);
    EXPECT_EQ(is_null(e, "curvature"), euclidean);
    EXPECT_EQ(is_null(e, "retention"), euclidean);
    EXPECT_EQ(is_null(e, "geometry_radius"), euclidean);
    if (!euclidean) EXPECT_DOUBLE_EQ(num(e, "z_scale"), c.geometry.z_scale());
    EXPECT_GT(num(e, "psi_drift"), 0.0);
    EXPECT_EQ(str_of(e, "preactivation_backend"), "auto");
    // The broadcast route belongs to the forward event, the input gradient and reduction routes to
    // the backward one. Each is null in the other pass.
    EXPECT_EQ(is_null(e, "broadcast_backend"), c.backward);
    EXPECT_EQ(is_null(e, "input_gradient_backend"), !c.backward);
    EXPECT_EQ(is_null(e, "gradient_reduction_backend"), !c.backward);
    if (c.backward) {
      // The parameter gradients are averaged over 2 rows, 1 / 2 = 0.5, while the input gradient
      // keeps a scale of 1.
      EXPECT_DOUBLE_EQ(num(e, "gradient_scale"), 0.5);
      EXPECT_DOUBLE_EQ(num(e, "parameter_gradient_scale"), 0.5);
      EXPECT_DOUBLE_EQ(num(e, "input_gradient_scale"), 1.0);
    } else {
      EXPECT_TRUE(is_null(e, "gradient_scale"));
      EXPECT_TRUE(is_null(e, "input_gradient_scale"));
    }
  }
}

// Tells "nothing stored" (null) apart from "stored by an empty forward" (0.0). The order matters:
// the first block needs a layer that has not yet run forward.
TEST(ActivationEvents, NonLinerEmptyPassesReportWhatTheLastForwardStored) {
  const NonLinerGeometry hyperbolic = *NonLinerGeometry::negative_curvature(-1.0f, 0.5f, 0.25f);
  NonLiner layer = *NonLiner::create("n", 3, NonLinerActivation::Tanh, hyperbolic);
  const Tensor empty = *Tensor::zeros(0, 3);
  {
    // Backward before any forward: nothing stored.
    OpCapture capture;
    ASSERT_TRUE(layer.backward(empty, empty));
    const MetaValue b = only_with_shape(capture, "non_liner_backward");
    EXPECT_TRUE(is_null(b, "psi_drift"));
    EXPECT_TRUE(is_null(b, "geometry_radius"));
    EXPECT_TRUE(is_null(b, "gradient_scale"));
    EXPECT_TRUE(flag(b, "empty"));
    EXPECT_EQ(cnt(b, "estimated_total_ops"), 0u);
  }
  OpCapture capture;
  // This empty forward stores zeros for the drift and the radius, so the backward after it reports
  // 0.0 where the earlier one reported null.
  ASSERT_TRUE(layer.forward(empty));
  ASSERT_TRUE(layer.backward(empty, empty));
  const MetaValue f = only_with_shape(capture, "non_liner_forward"), b = only_with_shape(capture, "non_liner_backward");
  for (const MetaValue* m : {&f, &b}) {
    EXPECT_DOUBLE_EQ(num(*m, "psi_drift"), 0.0);
    EXPECT_DOUBLE_EQ(num(*m, "geometry_radius"), 0.0);
    EXPECT_TRUE(is_null(*m, "preactivation_backend"));
    EXPECT_TRUE(flag(*m, "empty"));
  }
}

TEST(NetworkEventEmitters, NonLinerCountsSaturate) {
  // The product 2^40 * 2^40 = 2^80 does not fit in 64 bits, so the value and operation counts must
  // clamp. The parameter count, 3 * 2^40, does fit and must stay exact.
  const std::uint64_t big = std::uint64_t{1} << 40;
  // The builder returns the event data directly, so no capture is needed. The null geometry
  // pointer is accepted and reported as "euclidean".
  const MetaValue e = build_non_liner_metadata(NonLinerEventFacts{big, big, nullptr, true, "tanh"});
  for (const char* key : {"values", "output_values", "estimated_activation_ops", "estimated_total_ops",
                          "estimated_parameter_gradient_ops"}) {
    EXPECT_EQ(cnt(e, key), 18446744073709551615ull) << key;
  }
  EXPECT_EQ(cnt(e, "trainable_parameters"), 3 * big);
  EXPECT_EQ(str_of(e, "geometry"), "euclidean");
}

}  // namespace
}  // namespace qn::nn
