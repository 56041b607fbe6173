// The metadata events of the structural layers (gain layers, embedding,
// pooling, wave gates and scans, coherence scans, the projector), read back
// through a capturing observer.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layer_test_support.h"
#include "nn/layers/recurrent/coherence_scan.h"
#include "nn/layers/recurrent/coherence_wave.h"
#include "nn/layers/embedding.h"
#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "nn/layers/conv/pool.h"
#include "nn/layers/scaler.h"
#include "nn/layers/recurrent/wave_gate.h"
#include "nn/layers/recurrent/wave_scan.h"
#include "nn/layers/zspace_projector.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::MetaValue;
using namespace test;
using namespace tensor::optest;

// Largest 64-bit unsigned value, at which an overflowing count must stop instead of wrapping
// round.
constexpr std::uint64_t kMax = 18446744073709551615ull;

// Runs both gain layers through the Module interface and one set of checks, since their events
// share a layout. The gate flag picks the key names and kinds that differ and the two extra fields
// that only the mixer reports.
TEST(StructuralOpEventsGain, MixerAndScalerPasses) {
  auto mixer = *ZSpaceMixer::create("m", 3);
  auto scaler = *Scaler::create("s", 3);
  struct Layer {
    Module* layer;
    const char* prefix;
    bool gate;
  };
  const Layer layers[] = {{&mixer, "zspace_mixer", true}, {&scaler, "scaler", false}};
  const Tensor x = t(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const Tensor empty = *Tensor::zeros(0, 3);
  for (const Layer& l : layers) {
    SCOPED_TRACE(l.prefix);
    const std::string fwd = std::string(l.prefix) + "_forward", bwd = std::string(l.prefix) + "_backward";
    const char* cols_key = l.gate ? "gate_cols" : "gain_cols";
    const char* grad_ops_key = l.gate ? "estimated_gate_gradient_ops" : "estimated_gain_gradient_ops";
    const std::string fwd_kind = l.gate ? "broadcast_gate_forward" : "feature_scale_forward";
    const std::string bwd_kind = l.gate ? "broadcast_gate_backward" : "feature_scale_backward";
    OpCapture capture;
    ASSERT_TRUE(l.layer->forward(x));
    ASSERT_TRUE(l.layer->backward(x, x));
    const MetaValue f = only_with_shape(capture, fwd), b = only_with_shape(capture, bwd);
    for (const MetaValue* m : {&f, &b}) {
      // The mixer's two additional keys are parameter_gradient_scale and input_gradient_scale,
      // which accounts for 21 against 19. Forward and backward have the same size because fields
      // without a meaning on a pass are kept as null or 0, not dropped.
      EXPECT_EQ(m->size(), l.gate ? 21u : 19u) << m->dump();
      EXPECT_EQ(str_of(*m, "backend"), "composite");
      EXPECT_EQ(str_of(*m, "requested_backend"), "auto");
      EXPECT_EQ(str_of(*m, "kernel"), l.gate ? "zspace_mixer.scalar" : "scaler.scalar");
      EXPECT_EQ(cnt(*m, "values"), 12u);
      EXPECT_EQ(cnt(*m, "output_values"), 12u);
      EXPECT_EQ(cnt(*m, cols_key), 3u);
      EXPECT_EQ(cnt(*m, "trainable_parameters"), 3u);
      EXPECT_EQ(cnt(*m, "estimated_broadcast_ops"), 12u);
      EXPECT_EQ(str_of(*m, "broadcast_backend"), "auto");
      EXPECT_EQ(l.gate, m->contains("parameter_gradient_scale") && m->contains("input_gradient_scale"));
    }
    EXPECT_EQ(str_of(f, "kind"), fwd_kind);
    EXPECT_TRUE(is_null(f, "gradient_reduction_backend"));
    EXPECT_TRUE(is_null(f, "gradient_scale"));
    EXPECT_EQ(cnt(f, grad_ops_key), 0u);
    EXPECT_EQ(cnt(f, "estimated_total_ops"), 12u);
    EXPECT_EQ(str_of(b, "kind"), bwd_kind);
    EXPECT_EQ(str_of(b, "gradient_reduction_backend"), "auto");
    // The scale is 1 / rows, here 1/4, and does not depend on the number of columns.
    EXPECT_EQ(num(b, "gradient_scale"), 0.25);
    EXPECT_EQ(cnt(b, grad_ops_key), 24u);
    // Twelve broadcast multiplications plus two gradient operations for each of the 12 values: 12
    // + 24 = 36.
    EXPECT_EQ(cnt(b, "estimated_total_ops"), 36u);
    if (l.gate) {
      EXPECT_TRUE(is_null(f, "parameter_gradient_scale"));
      EXPECT_TRUE(is_null(f, "input_gradient_scale"));
      EXPECT_EQ(num(b, "parameter_gradient_scale"), 0.25);
      EXPECT_EQ(num(b, "input_gradient_scale"), 1.0);
    }
    // Backward over 0 rows.
    OpCapture none;
    ASSERT_TRUE(l.layer->backward(empty, empty));
    const MetaValue e = only_with_shape(none, bwd);
    EXPECT_EQ(str_of(e, "kind"), bwd_kind);
    EXPECT_EQ(cnt(e, "rows"), 0u);
    EXPECT_TRUE(e.find("empty")->as_bool());
    // With no rows there is no 1 / rows to report and no backend did any work, so these fields are
    // null while the kind still names the backward pass.
    for (const char* key : {"broadcast_backend", "gradient_reduction_backend", "gradient_scale"})
      EXPECT_TRUE(is_null(e, key)) << key;
    if (l.gate) {
      EXPECT_TRUE(is_null(e, "input_gradient_scale") && is_null(e, "parameter_gradient_scale"));
    }
  }
}

// Emits events straight from made-up shapes, which lets the counts reach sizes that no real tensor
// could have. A backward pass is estimated at three operations per value, so 3x5 gives 15 values
// and 45 operations.
TEST(StructuralOpEventsGain, ScalesAndSaturationOverAShapeTable) {
  struct Case {
    std::uint64_t rows, cols;
    std::uint64_t values, total_ops;
  };
  // 5000000000 squared is 2.5e19, above the 64-bit limit of about 1.8e19. 2^32 times 2^32 is
  // exactly 2^64, which plain multiplication would wrap to 0. 6148914691236517205 * 3 equals the
  // limit itself, so there the value count is exact.
  const Case cases[] = {
      {1, 7, 7, 21},
      {3, 5, 15, 45},
      {5000000000ull, 5000000000ull, kMax, kMax},
      {4294967296ull, 4294967296ull, kMax, kMax},
      {6148914691236517205ull, 3, kMax, kMax},  // 3 x values overflows only in the estimate
      {0, 9, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    OpCapture capture;
    // Zero rows pass no scale at all, which avoids 1 / 0 and is what makes the scale fields null
    // below.
    const std::optional<float> scale =
        c.rows ? std::optional<float>(1.0f / static_cast<float>(c.rows)) : std::nullopt;
    emit_zspace_mixer_metadata("zspace_mixer_backward", GainMetadata{c.rows, c.cols, true, "cpu", "cpu", scale});
    const MetaValue m = capture.single_meta();
    EXPECT_EQ(cnt(m, "values"), c.values);
    EXPECT_EQ(cnt(m, "output_values"), c.values);
    EXPECT_EQ(cnt(m, "estimated_total_ops"), c.total_ops);
    if (scale) {
      // The event holds the float widened to double, so the expected value is widened the same
      // way; 1.0 / 3 computed in double would differ.
      EXPECT_EQ(num(m, "gradient_scale"), static_cast<double>(*scale));
      EXPECT_EQ(num(m, "input_gradient_scale"), 1.0);
    } else {
      EXPECT_TRUE(is_null(m, "gradient_scale") && is_null(m, "input_gradient_scale"));
    }
  }
  OpCapture capture;
  // A forward event is given a scale on purpose: the pass direction, not the presence of a scale,
  // must decide whether the input scale appears.
  emit_zspace_mixer_metadata("zspace_mixer_forward", GainMetadata{2, 2, false, "cpu", std::nullopt, 0.5f});
  EXPECT_TRUE(is_null(capture.single_meta(), "input_gradient_scale")) << "1.0 only on backward";
}

// Feeds one batch holding each kind of irregular id through both passes and checks that the two
// events agree on the token counts. The layer has 5 ids of 2 values each, so 2 rows of 3 ids
// produce a 2x6 output, and the gradient passed to backward must have that shape.
TEST(StructuralOpEventsEmbedding, ForwardBackwardAndEmptyCases) {
  auto emb = *Embedding::create("e", 5, 2);
  // Two rows of three ids: a repeat, a rounded value, one below and one above
  // the vocabulary, a NaN.
  const Tensor ids = t(2, 3, {1, 1, 2.4f, -3, 9, NAN});
  OpCapture capture;
  auto y = emb.forward(ids);
  ASSERT_TRUE(y);
  auto dx = emb.backward(ids, *Tensor::zeros(2, 6));
  ASSERT_TRUE(dx) << dx.error().message();
  const MetaValue f = only_with_shape(capture, "embedding_forward"), b = only_with_shape(capture, "embedding_backward");
  for (const MetaValue* m : {&f, &b}) {
    EXPECT_EQ(m->size(), 28u) << m->dump();
    EXPECT_EQ(str_of(*m, "backend"), "cpu");
    EXPECT_EQ(str_of(*m, "requested_backend"), "auto");
    EXPECT_EQ(cnt(*m, "batch"), 2u);
    EXPECT_EQ(cnt(*m, "steps"), 3u);
    EXPECT_EQ(cnt(*m, "vocab_size"), 5u);
    EXPECT_EQ(cnt(*m, "embed_dim"), 2u);
    EXPECT_EQ(cnt(*m, "trainable_parameters"), 10u);
    EXPECT_EQ(cnt(*m, "tokens"), 6u);
    // The four counters do not overlap: 2.4 counts only as rounded, -3 only as clamped low, 9 only
    // as clamped high, and the NaN only as non-finite. Each is therefore 1, although four of the
    // six ids are irregular.
    EXPECT_EQ(cnt(*m, "non_finite_tokens"), 1u);
    EXPECT_EQ(cnt(*m, "rounded_tokens"), 1u);
    EXPECT_EQ(cnt(*m, "clamped_low_tokens"), 1u);
    EXPECT_EQ(cnt(*m, "clamped_high_tokens"), 1u);
    // Unique and repeated indices together must cover the six tokens; only their sum is fixed
    // here.
    EXPECT_EQ(cnt(*m, "unique_token_indices") + cnt(*m, "repeated_token_indices"), 6u);
    // The fallback entry is present even when nothing fell back, as a nested object whose members
    // are null.
    EXPECT_EQ(m->find("fallback")->dump(), R"({"from":null,"message":null})");
    EXPECT_FALSE(m->find("empty")->as_bool());
  }
  EXPECT_EQ(str_of(f, "kind"), "embedding_forward_lookup");
  EXPECT_EQ(str_of(f, "kernel"), "embedding.cpu_gather");
  EXPECT_EQ(cnt(f, "output_rows"), 2u);
  EXPECT_EQ(cnt(f, "output_cols"), 6u);
  // Six tokens times two values each; the backward pass reports the same 12 as scatter adds
  // instead.
  EXPECT_EQ(cnt(f, "estimated_lookup_values"), 12u);
  for (const char* key : {"estimated_scatter_adds", "grad_weight_rows", "grad_weight_cols", "grad_weight_values"})
    EXPECT_EQ(cnt(f, key), 0u) << key;
  EXPECT_TRUE(is_null(f, "gradient_scale") && is_null(f, "gradient_reduction_backend"));
  EXPECT_EQ(str_of(b, "kind"), "embedding_backward_scatter");
  EXPECT_EQ(str_of(b, "kernel"), "embedding.cpu_scatter_add");
  EXPECT_EQ(cnt(b, "output_rows"), 2u);
  // Backward returns a gradient shaped like the ids, 2x3, while the gradient for the table is 5x2
  // and is described by the grad_weight fields.
  EXPECT_EQ(cnt(b, "output_cols"), 3u);
  EXPECT_EQ(cnt(b, "estimated_lookup_values"), 0u);
  EXPECT_EQ(cnt(b, "estimated_scatter_adds"), 12u);
  EXPECT_EQ(cnt(b, "grad_weight_rows"), 5u);
  EXPECT_EQ(cnt(b, "grad_weight_cols"), 2u);
  EXPECT_EQ(cnt(b, "grad_weight_values"), 10u);
  // The scale is 1 / batch = 1/2, not one over the six tokens.
  EXPECT_EQ(num(b, "gradient_scale"), 0.5);
  EXPECT_EQ(str_of(b, "gradient_reduction_backend"), "auto");

  // Steps 0: all counts zero, "auto", empty.
  OpCapture empty;
  ASSERT_TRUE(emb.forward(*Tensor::zeros(3, 0)));
  ASSERT_TRUE(emb.backward(*Tensor::zeros(3, 0), *Tensor::zeros(3, 0)));
  // Three rows with no steps still report on both passes, with the full set of 28 keys.
  for (const char* op : {"embedding_forward", "embedding_backward"}) {
    const MetaValue m = only_with_shape(empty, op);
    EXPECT_EQ(m.size(), 28u);
    EXPECT_EQ(cnt(m, "tokens"), 0u);
    EXPECT_EQ(str_of(m, "requested_backend"), "auto");
    EXPECT_TRUE(m.find("empty")->as_bool()) << op;
    EXPECT_EQ(cnt(m, "output_cols"), 0u);
  }
}

// Only the exact name "embedding_backward" selects the backward counts. The near miss
// "embedding_backwards" and an unknown name both get the forward ones, so a misspelt op would
// silently report lookups in place of scatter adds.
TEST(StructuralOpEventsEmbedding, TheOpNameChoosesTheDirection) {
  EmbeddingEventFacts facts;
  // Tokens, vocabulary and width are each 5000000000, so both tokens times width and vocabulary
  // times width pass the 64-bit limit and must saturate.
  facts.counts.tokens = 5000000000ull;
  facts.vocab_size = 5000000000ull;
  facts.embed_dim = 5000000000ull;
  facts.batch = 1;
  facts.steps = 1;
  struct Case {
    const char* op;
    bool backward;
  };
  for (const Case c : {Case{"embedding_backward", true}, Case{"embedding_backwards", false},
                       Case{"embedding_forward", false}, Case{"custom", false}}) {
    SCOPED_TRACE(c.op);
    OpCapture capture;
    emit_embedding_metadata(c.op, facts);
    const MetaValue m = capture.single_meta();
    EXPECT_EQ(cnt(m, "trainable_parameters"), kMax);
    EXPECT_EQ(cnt(m, "estimated_scatter_adds"), c.backward ? kMax : 0u);
    EXPECT_EQ(cnt(m, "estimated_lookup_values"), c.backward ? 0u : kMax);
    EXPECT_EQ(cnt(m, "grad_weight_values"), c.backward ? kMax : 0u);
  }
  // The token count is still large here, so the empty flag must come from the zero width.
  facts.embed_dim = 0;
  OpCapture capture;
  emit_embedding_metadata("embedding_forward", facts);
  EXPECT_TRUE(capture.single_meta().find("empty")->as_bool()) << "embed_dim 0 is empty";
}

// Windows of 2x2 with stride 2 over 3 channels of 8x8 give 4x4 outputs. A row therefore has 3 * 64
// = 192 inputs and 3 * 16 = 48 outputs, the width of the gradient that backward takes.
TEST(StructuralOpEventsPool, TheFourPasses) {
  const PoolGeometry g{2, 2, 2, 2, 0, 0, 8, 8, 3};
  auto avg = *AvgPool2d::create(g);
  auto max = *MaxPool2d::create(g);
  std::vector<float> v(2 * 192);
  // 37 and 101 share no factor, so values repeat only 101 positions apart. The entries of one
  // window lie at most 9 apart, which leaves no ties for the max pool to settle.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 101);
  const Tensor x = t(2, 192, v);
  struct Case {
    Module* layer;
    const char* fwd;
    const char* bwd;
    const char* bwd_kind;
  };
  const Case cases[] = {{&avg, "avg_pool2d_forward", "avg_pool2d_backward", "avg_pool2d_backward_scatter"},
                        {&max, "max_pool2d_forward", "max_pool2d_backward", "max_pool2d_backward_argmax_scatter"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fwd);
    OpCapture capture;
    ASSERT_TRUE(c.layer->forward(x));
    ASSERT_TRUE(c.layer->backward(x, *Tensor::zeros(2, 48)));
    const MetaValue f = only_with_shape(capture, c.fwd), b = only_with_shape(capture, c.bwd);
    for (const MetaValue* m : {&f, &b}) {
      EXPECT_EQ(m->size(), 22u) << m->dump();
      // Pooling events carry no fallback entry at all, unlike the embedding events, which include
      // one with null members.
      EXPECT_FALSE(m->contains("fallback"));
      EXPECT_EQ(str_of(*m, "backend"), "cpu");
      EXPECT_EQ(str_of(*m, "requested_backend"), "auto");
      EXPECT_EQ(str_of(*m, "kernel"), "pool2d.scalar");
      EXPECT_EQ(cnt(*m, "batch"), 2u);
      EXPECT_EQ(cnt(*m, "channels"), 3u);
      EXPECT_EQ(cnt(*m, "input_values"), 384u);
      EXPECT_EQ(cnt(*m, "output_height"), 4u);
      EXPECT_EQ(cnt(*m, "output_values"), 96u);
      EXPECT_EQ(cnt(*m, "window_values"), 4u);
      // 96 outputs times 4 window positions. It matches the 384 inputs because stride equals
      // window size, so each input is visited once.
      EXPECT_EQ(cnt(*m, "estimated_window_ops"), 384u);
      EXPECT_EQ(cnt(*m, "stride_width"), 2u);
      EXPECT_FALSE(m->find("empty")->as_bool());
    }
    EXPECT_EQ(str_of(f, "kind"), c.fwd);
    EXPECT_EQ(cnt(f, "estimated_scatter_adds"), 0u);
    // The forward kind repeats the op name, while the backward kind also tells how gradients are
    // spread: over the window for the average, to the largest entry for the maximum.
    EXPECT_EQ(str_of(b, "kind"), c.bwd_kind);
    EXPECT_EQ(cnt(b, "estimated_scatter_adds"), 384u);
  }
}

TEST(StructuralOpEventsPool, WindowOpsSaturateAndZeroWidthIsEmpty) {
  struct Case {
    std::uint64_t output_values, kh, kw, out_w;
    std::uint64_t window_ops;
    bool empty;
  };
  // The operations are output values times both kernel sides, saturating: 96 * 2 * 2 = 384. The
  // last row shows that a zero output width marks the event empty even though its 10 output values
  // still give 10 * 3 * 3 = 90 operations.
  const Case cases[] = {
      {96, 2, 2, 4, 384, false},
      {kMax, 2, 2, 4, kMax, false},
      {5000000000ull, 5000000000ull, 0, 4, 0, false},  // a zero last factor still gives 0
      {10, 3, 3, 0, 90, true},
  };
  for (const Case& c : cases) {
    // The fields are filled by hand and need not agree with each other, so one factor can be
    // varied without building a matching layer.
    Pool2dEventFacts f;
    f.backend = "cpu";
    f.requested = "auto";
    f.kernel = "pool2d.scalar";
    f.kind = "max_pool2d_backward_argmax_scatter";
    f.batch = 1;
    f.channels = 1;
    f.output_height = 1;
    f.output_width = c.out_w;
    f.output_values = c.output_values;
    f.kernel_height = c.kh;
    f.kernel_width = c.kw;
    f.scatter = 1;
    OpCapture capture;
    emit_pool2d_metadata("max_pool2d_backward", f);
    const MetaValue m = capture.single_meta();
    EXPECT_EQ(cnt(m, "estimated_window_ops"), c.window_ops);
    // With scatter set to 1, the scatter adds follow the window operations exactly, saturation and
    // zero included.
    EXPECT_EQ(cnt(m, "estimated_scatter_adds"), c.window_ops);
    EXPECT_EQ(m.find("empty")->as_bool(), c.empty);
  }
}

}  // namespace
}  // namespace qn::nn

namespace qn::nn {
namespace {

// Serves as an output gradient of plain ones for the scan tests, which check event fields and not
// gradient values.
Tensor ones(std::size_t r, std::size_t c) { return t(r, c, std::vector<float>(r * c, 1.0f)); }

// Dereferences the result unchecked, so these settings must stay valid. The scan reads 2 channels
// per step, returns 3 features and turns 4 input steps into 5 output steps; the counts in the
// stack test depend on this.
WaveScan make_scan(const char* name) { return *WaveScan::create(name, 2, 3, 2, 1, -1.0f, 1.0f, 1, 1); }

// Covers a normal pass each way, a backward pass without rows, and a forward pass under a
// different backend request. The capture is cleared between the stages so that each lookup by op
// name finds the event of its own stage.
TEST(StructuralOpEventsWaveGate, ForwardBackwardAndTheEmptyBackward) {
  WaveGate gate = *WaveGate::create("wg", 2, -1.0f, 1.0f);
  const Tensor x = t(4, 2, {0.5f, 0.25f, 0.1f, 0.2f, -0.3f, 0.4f, 0.0f, 0.1f});
  OpCapture capture;
  ASSERT_TRUE(gate.forward(x));
  ASSERT_TRUE(gate.backward(x, x));
  const MetaValue f = only_with_shape(capture, "wave_gate_forward"), b = only_with_shape(capture, "wave_gate_backward");
  EXPECT_EQ(f.size(), 24u) << f.dump();
  EXPECT_EQ(b.size(), 31u) << b.dump();
  for (const MetaValue* m : {&f, &b}) {
    EXPECT_EQ(str_of(*m, "backend"), "cpu");
    EXPECT_EQ(str_of(*m, "requested_backend"), "auto");
    EXPECT_EQ(str_of(*m, "selected_backend"), "auto");
    EXPECT_EQ(cnt(*m, "values"), 8u);
    // Four trainable values for two columns: the gate has two per column.
    EXPECT_EQ(cnt(*m, "gate_cols"), 2u);
    EXPECT_EQ(cnt(*m, "trainable_parameters"), 4u);
    EXPECT_DOUBLE_EQ(num(*m, "curvature"), -1.0);
    EXPECT_TRUE(flag(*m, "effective_gate_rewrite"));
    EXPECT_EQ(cnt(*m, "estimated_broadcast_ops"), 8u);
  }
  EXPECT_EQ(str_of(f, "kind"), "broadcast_gate_forward");
  EXPECT_EQ(str_of(f, "kernel"), "wave_gate.forward_scalar");
  EXPECT_EQ(str_of(f, "projection"), "poincare");
  EXPECT_FALSE(flag(f, "fused_projection"));
  EXPECT_EQ(cnt(f, "estimated_projection_ops"), 24u);
  // Five operations per value over 8 values. The 8 broadcast and 24 projection operations listed
  // separately make 32, and the total counts one more per value.
  EXPECT_EQ(cnt(f, "estimated_total_ops"), 40u);
  EXPECT_EQ(str_of(b, "kind"), "broadcast_gate_backward");
  EXPECT_EQ(str_of(b, "kernel"), "wave_gate.scalar_backward");
  EXPECT_EQ(str_of(b, "gradient_reduction_backend"), str_of(b, "selected_backend"));
  EXPECT_DOUBLE_EQ(num(b, "gradient_scale"), 0.25);
  EXPECT_DOUBLE_EQ(num(b, "parameter_gradient_scale"), 0.25);
  EXPECT_DOUBLE_EQ(num(b, "input_gradient_scale"), 1.0);
  EXPECT_TRUE(flag(b, "projection_gradient"));
  EXPECT_EQ(str_of(b, "saturation_gradient"), "porous_mix_exact");
  EXPECT_EQ(cnt(b, "estimated_gate_gradient_ops"), 16u);
  EXPECT_EQ(cnt(b, "estimated_projection_gradient_ops"), 32u);
  EXPECT_EQ(cnt(b, "estimated_saturation_gradient_ops"), 24u);
  // Eleven operations per value: 8 + 16 + 32 + 24 = 80 for the listed parts, and again one more
  // per value on top.
  EXPECT_EQ(cnt(b, "estimated_total_ops"), 88u);

  capture.clear();
  const Tensor empty = *Tensor::zeros(0, 2);
  ASSERT_TRUE(gate.backward(empty, empty));
  const MetaValue e = only_with_shape(capture, "wave_gate_backward");
  EXPECT_EQ(cnt(e, "rows"), 0u);
  EXPECT_EQ(cnt(e, "values"), 0u);
  EXPECT_EQ(cnt(e, "estimated_total_ops"), 0u);
  EXPECT_TRUE(flag(e, "empty"));
  for (const char* key : {"gradient_scale", "parameter_gradient_scale", "input_gradient_scale"})
    EXPECT_TRUE(is_null(e, key)) << key;
  EXPECT_EQ(str_of(e, "kernel"), "wave_gate.scalar_backward");

  // A wgpu request under the GPU threshold runs on the cpu route.
  auto guard = ExecutionContext::enter([] {
    ExecutionContext c;
    c.tensor_util = 2;
    return c;
  }());
  capture.clear();
  ASSERT_TRUE(gate.forward(x));
  const MetaValue w = only_with_shape(capture, "wave_gate_forward");
  // The requested and the selected backend are separate fields, so a request that was not followed
  // stays visible in the event.
  EXPECT_EQ(str_of(w, "requested_backend"), "wgpu");
  EXPECT_EQ(str_of(w, "selected_backend"), "cpu");
}

// Builds the event data directly, without a capture. 2^33 rows times 2^33 columns is 2^66, beyond
// 64 bits, so each count based on values saturates, while the parameter count of 2 * 2^33 still
// fits and stays exact.
TEST(StructuralOpEventsWaveGate, BackwardCountsSaturateAndFiguresNull) {
  const std::uint64_t big = std::uint64_t{1} << 33;
  const float nan = std::nanf("");
  const MetaValue e = build_wave_gate_backward_metadata(
      WaveGateMetadata{big, big, "cpu", "auto", 1, "wave_gate.scalar_backward", nan, nan, 1.0f, 0.5f});
  for (const char* key : {"values", "output_values", "estimated_broadcast_ops", "estimated_gate_gradient_ops",
                          "estimated_projection_gradient_ops", "estimated_total_ops"}) {
    EXPECT_EQ(cnt(e, key), kMax) << key;
  }
  EXPECT_EQ(cnt(e, "trainable_parameters"), 2 * big);
  // A NaN figure is reported as null, so a reader cannot tell it from a figure that was not
  // supplied.
  EXPECT_TRUE(is_null(e, "curvature"));
  EXPECT_TRUE(is_null(e, "gradient_scale"));
  EXPECT_DOUBLE_EQ(num(e, "input_gradient_scale"), 1.0);  // a scale was given, even if not finite
  EXPECT_EQ(str_of(e, "gradient_reduction_backend"), "cpu");
}

// A stack averages its branches, so each branch receives the output gradient times 1 / branches:
// 1.0 for one branch and 0.5 for two. A scale of 1 selects the plain scatter kernel, another scale
// the scaled one.
TEST(StructuralOpEventsWaveScan, StacksOfOneAndTwoBranches) {
  const Tensor x = t(2, 8, tensor::optest::pattern(16, 1.0f));
  struct Case {
    std::size_t branches;
    double scale;
    bool scaled;
    const char* kernel;
  };
  for (const Case& c : {Case{1, 1.0, false, "wave_scan.final_step_cpu_scatter"},
                        Case{2, 0.5, true, "wave_scan.final_step_cpu_scaled_scatter"}}) {
    SCOPED_TRACE(c.branches);
    std::vector<WaveScan> scans;
    for (std::size_t i = 0; i < c.branches; ++i) scans.push_back(make_scan("s"));
    WaveScanStack stack = *WaveScanStack::create(std::move(scans));
    OpCapture capture;
    ASSERT_TRUE(stack.forward(x));
    ASSERT_TRUE(stack.backward(x, ones(2, 3)));
    const auto forwards = metas_named(capture, "wave_scan_forward");
    const auto backwards = metas_named(capture, "wave_scan_backward");
    ASSERT_EQ(forwards.size(), c.branches);
    ASSERT_EQ(backwards.size(), c.branches);
    for (const MetaValue& f : forwards) {
      EXPECT_EQ(f.size(), 19u) << f.dump();
      EXPECT_EQ(str_of(f, "kind"), "wave_scan_final_step_gather");
      EXPECT_EQ(cnt(f, "input_steps"), 4u);
      EXPECT_EQ(cnt(f, "out_steps"), 5u);
      // Only the last of the 5 output steps is passed on, and its zero-based index is 4.
      EXPECT_EQ(cnt(f, "final_step_offset"), 4u);
      EXPECT_EQ(cnt(f, "input_values"), 16u);
      // The gate works on the whole output sequence, 2 rows * 5 steps * 3 features = 30, though
      // only the final step's 6 values are gathered.
      EXPECT_EQ(cnt(f, "gated_values"), 30u);
      EXPECT_EQ(cnt(f, "estimated_gather_values"), cnt(f, "context_values"));
      EXPECT_EQ(cnt(f, "estimated_scatter_values"), 0u);
      EXPECT_TRUE(is_null(f, "output_gradient_scale"));
      EXPECT_FALSE(flag(f, "scaled_scatter"));
    }
    for (const MetaValue& b : backwards) {
      EXPECT_EQ(str_of(b, "kernel"), c.kernel);
      EXPECT_DOUBLE_EQ(num(b, "output_gradient_scale"), c.scale);
      EXPECT_EQ(flag(b, "scaled_scatter"), c.scaled);
      EXPECT_EQ(cnt(b, "estimated_scatter_values"), 6u);
      EXPECT_EQ(cnt(b, "estimated_gather_values"), 0u);
    }
    const MetaValue sf = only_with_shape(capture, "wave_scan_stack_forward");
    const MetaValue sb = only_with_shape(capture, "wave_scan_stack_backward");
    for (const MetaValue* m : {&sf, &sb}) {
      EXPECT_EQ(m->size(), 20u) << m->dump();
      EXPECT_EQ(str_of(*m, "requested_backend"), str_of(*m, "merge_backend"));
      EXPECT_EQ(cnt(*m, "branch_count"), c.branches);
      EXPECT_EQ(cnt(*m, "branch_values"), 6 * c.branches);
      // The 1 / branches factor is applied while the branch outputs are added, so no separate
      // scaling work is counted on either pass.
      EXPECT_EQ(cnt(*m, "estimated_average_scales"), 0u);
      EXPECT_EQ(cnt(*m, "estimated_backward_gradient_scales"), 0u);
      EXPECT_TRUE(flag(*m, "average_fused_into_branch_adds"));
    }
    EXPECT_EQ(str_of(sf, "kind"), "wave_scan_stack_average");
    EXPECT_EQ(cnt(sf, "estimated_backward_adds"), 0u);
    EXPECT_EQ(str_of(sb, "kind"), "wave_scan_stack_grad_average");
    // Each branch returns an input gradient of 2 * 8 = 16 values that the stack adds up, so two
    // branches make 32.
    EXPECT_EQ(cnt(sb, "estimated_backward_adds"), 16 * c.branches);
    EXPECT_TRUE(flag(sb, "backward_gradient_scale_fused_into_scatter"));
    // The stack reports after its branches.
    EXPECT_EQ(capture.metas().back().op, "wave_scan_stack_backward");
  }
}

// Only finite weights above zero are counted and enter the extremes. From {0, -1, NaN, 0.25, 0.75}
// two remain, with maximum 0.75 and minimum 0.25. When none qualifies, both extremes are 0 and not
// an infinite starting value.
TEST(StructuralOpEventsCoherenceScan, WeightStatistics) {
  struct Case {
    std::vector<float> weights;
    std::uint64_t counted;
    double largest, smallest;
  };
  // The smallest positive float must still count as nonzero, so this case would catch a tolerance
  // in the comparison.
  const float denormal = std::numeric_limits<float>::denorm_min();
  const Case cases[] = {
      {{0.0f, -1.0f, std::nanf(""), 0.25f, 0.75f}, 2, 0.75, 0.25},
      {{0.0f, 0.0f}, 0, 0.0, 0.0},
      {{}, 0, 0.0, 0.0},
      {{std::numeric_limits<float>::infinity(), denormal}, 1, static_cast<double>(denormal),
       static_cast<double>(denormal)},
  };
  for (const Case& c : cases) {
    OpCapture capture;
    emit_coherence_scan_metadata("zspace_coherence_scan_backward",
                                 CoherenceScanMetadata{"cpu", "auto", "k", "kind", 1, 5, 3, 8, c.weights, true,
                                                       -1.0f, 1.0f, 1.0f, 0.0f});
    const MetaValue e = capture.single_meta();
    EXPECT_EQ(cnt(e, "nonzero_weights"), c.counted);
    EXPECT_DOUBLE_EQ(num(e, "max_weight"), c.largest);
    EXPECT_DOUBLE_EQ(num(e, "min_nonzero_weight"), c.smallest);
    EXPECT_EQ(cnt(e, "active_window"), 5u);  // memory above steps
    // The last argument, the query residual scale, is 0 here, which removes the residual from the
    // count and from the backward adds. Those are then just the counted weights times the width of
    // 3.
    EXPECT_EQ(cnt(e, "residual_values"), 0u);
    EXPECT_EQ(cnt(e, "estimated_backward_adds"), c.counted * 3);
  }
}

// Uses width 3, 4 steps and a memory of 2 on 2 rows, so attention covers 2 positions per row: 2 *
// 2 = 4 score pairs and 4 * 3 = 12 pairwise values.
TEST(StructuralOpEventsCoherenceScan, LayerPasses) {
  ZSpaceCoherenceScan scan = *ZSpaceCoherenceScan::create_with_scales(3, 4, 2, -1.0f, 1.0f, 1.0f, 0.5f);
  const Tensor x = t(2, 12, tensor::optest::pattern(24, 1.0f));
  OpCapture capture;
  ASSERT_TRUE(scan.forward(x));
  ASSERT_TRUE(scan.backward(x, ones(2, 3)));
  const MetaValue f = only_with_shape(capture, "zspace_coherence_scan_forward");
  const MetaValue b = only_with_shape(capture, "zspace_coherence_scan_backward");
  for (const MetaValue* m : {&f, &b}) {
    EXPECT_EQ(m->size(), 28u) << m->dump();
    EXPECT_EQ(cnt(*m, "active_window"), 2u);
    EXPECT_EQ(cnt(*m, "input_values"), 24u);
    EXPECT_EQ(cnt(*m, "output_values"), 6u);
    EXPECT_EQ(cnt(*m, "score_pairs"), 4u);
    EXPECT_EQ(cnt(*m, "pairwise_values"), 12u);
    // A nonzero residual scale of 0.5 brings in the residual, counted as 2 rows of 3 values.
    EXPECT_EQ(cnt(*m, "residual_values"), 6u);
    EXPECT_EQ(cnt(*m, "nonzero_weights"), 4u);  // the two window positions of each row
    EXPECT_DOUBLE_EQ(num(*m, "query_residual_scale"), 0.5);
  }
  EXPECT_EQ(str_of(f, "kind"), "zspace_coherence_scan_forward");
  EXPECT_EQ(str_of(f, "kernel"), "coherence_scan.scalar");
  EXPECT_FALSE(flag(f, "score_gradient"));
  EXPECT_FALSE(flag(f, "normalization_gradient"));
  EXPECT_EQ(cnt(f, "estimated_backward_adds"), 0u);
  EXPECT_EQ(cnt(f, "estimated_score_gradient_ops"), 0u);
  EXPECT_EQ(str_of(b, "kind"), "zspace_coherence_scan_backward_scatter");
  EXPECT_EQ(str_of(b, "kernel"), "coherence_scan.scalar_backward");
  EXPECT_TRUE(flag(b, "score_gradient"));
  // Each of the 4 weighted positions adds a vector of 3 values, and the residual path adds 6 more,
  // which makes 18.
  EXPECT_EQ(cnt(b, "estimated_backward_adds"), 4u * 3 + 6);
  // Four operations for each of the 12 pairwise values.
  EXPECT_EQ(cnt(b, "estimated_score_gradient_ops"), 48u);
}

// Checks that a composite layer reports last, after the layers it runs. Its input of 24 columns is
// 4 steps of width 6, and the two entries in {1, 2} create the two wave branches.
TEST(StructuralOpEventsCoherenceWave, TheBlockReportsAfterItsParts) {
  ZSpaceCoherenceWaveBlock block = *ZSpaceCoherenceWaveBlock::create(6, 4, 2, 3, {1, 2}, -1.0f, 1.0f);
  const Tensor x = t(3, 24, tensor::optest::pattern(72, 1.0f));
  OpCapture capture;
  ASSERT_TRUE(block.forward(x));
  // The layer events in order (tensor operations report in between).
  std::vector<std::string> order;
  // Filtering on the words "wave" and "coherence" keeps the layer events and drops the tensor
  // operations between them. A new inner layer whose op name has neither word would not appear in
  // this order.
  for (const auto& m : capture.metas())
    if (m.op.find("wave") != std::string::npos || m.op.find("coherence") != std::string::npos) order.push_back(m.op);
  // The order follows the data: the coherence scan first, then for each branch its gate and its
  // scan, then the stack that merges them, a final gate, and the block itself.
  const std::vector<std::string> expected = {
      "zspace_coherence_scan_forward", "wave_gate_forward", "wave_scan_forward", "wave_gate_forward",
      "wave_scan_forward",             "wave_scan_stack_forward", "wave_gate_forward", "coherence_wave_forward"};
  EXPECT_EQ(order, expected);
  ASSERT_TRUE(block.backward(x, ones(3, 6)));
  EXPECT_EQ(capture.metas().back().op, "coherence_wave_backward");
  const MetaValue f = only_with_shape(capture, "coherence_wave_forward");
  const MetaValue b = only_with_shape(capture, "coherence_wave_backward");
  for (const MetaValue* m : {&f, &b}) {
    EXPECT_EQ(m->size(), 19u) << m->dump();
    EXPECT_EQ(str_of(*m, "requested_backend"), str_of(*m, "merge_backend"));
    EXPECT_EQ(cnt(*m, "wave_branches"), 2u);
    EXPECT_EQ(cnt(*m, "input_values"), 72u);
    // The fused context has one vector of width 6 for each of the 3 rows.
    EXPECT_EQ(cnt(*m, "fused_context_values"), 18u);
  }
  EXPECT_EQ(str_of(f, "kind"), "coherence_wave_forward_composite");
  EXPECT_EQ(cnt(f, "estimated_backward_merge_values"), 0u);
  EXPECT_EQ(str_of(b, "kind"), "coherence_wave_backward_composite");
  // The merge on the way back covers the full input shape, 3 * 24 = 72 values, and does not occur
  // on a forward pass.
  EXPECT_EQ(cnt(b, "estimated_backward_merge_values"), 72u);
}

// Compares a projector of strength 0, which passes its input through, with one of strength 1. The
// two are told apart by the backend field and by whether projection and saturation gradients are
// reported.
TEST(StructuralOpEventsProjector, IdentityAndProjectingPasses) {
  const auto topos = pure::OpenCartesianTopos::from_parts(-1.0f, 1e-6f, 10.0f, 8, 1 << 20);
  const auto encoder = pure::LanguageWaveEncoder::create(-1.0f, 1.0f).value();
  ZSpaceProjector identity = *ZSpaceProjector::create(topos, encoder, 0.0f);
  ZSpaceProjector projecting = *ZSpaceProjector::create(topos, encoder, 1.0f);
  const Tensor x = t(2, 3, {0.1f, 0.2f, 0.3f, -0.1f, 0.0f, 0.2f});
  OpCapture capture;
  ASSERT_TRUE(identity.backward(x, x));
  const MetaValue i = only_with_shape(capture, "zspace_projector_backward");
  EXPECT_EQ(i.size(), 22u) << i.dump();
  // An identity projector keeps the forward kind even on its backward pass, so the op name is what
  // tells the direction here.
  EXPECT_EQ(str_of(i, "kind"), "zspace_projector_forward");
  EXPECT_EQ(str_of(i, "backend"), "identity");
  EXPECT_FALSE(flag(i, "projection_gradient"));
  EXPECT_TRUE(is_null(i, "projection_gradient_backend"));
  EXPECT_TRUE(is_null(i, "saturation_gradient_backend"));
  EXPECT_EQ(cnt(i, "estimated_projection_gradient_ops"), 0u);
  EXPECT_EQ(cnt(i, "estimated_saturation_gradient_ops"), 0u);
  capture.clear();
  ASSERT_TRUE(projecting.forward(x));
  ASSERT_TRUE(projecting.backward(x, x));
  const MetaValue f = only_with_shape(capture, "zspace_projector_forward");
  const MetaValue b = only_with_shape(capture, "zspace_projector_backward");
  // The forward pass is put together from tensor operations and reports "composite", while the
  // backward pass is one cpu routine. The projection backend changes from "auto" to "cpu" in the
  // same way.
  EXPECT_EQ(str_of(f, "backend"), "composite");
  EXPECT_EQ(str_of(f, "projection_backend"), "auto");
  EXPECT_EQ(str_of(f, "saturation_gradient"), "forward_only");
  EXPECT_TRUE(is_null(f, "saturation_gradient_backend"));
  EXPECT_EQ(str_of(b, "kind"), "zspace_projector_backward");
  EXPECT_EQ(str_of(b, "backend"), "cpu");
  EXPECT_EQ(cnt(b, "values"), 6u);
  // Four projection and three saturation gradient operations per value, so 24 and 18 for 6 values.
  // The wave gate's backward event uses the same rates.
  EXPECT_EQ(cnt(b, "estimated_projection_gradient_ops"), 24u);
  EXPECT_EQ(cnt(b, "estimated_saturation_gradient_ops"), 18u);
  EXPECT_EQ(str_of(b, "projection_backend"), "cpu");
  EXPECT_EQ(str_of(b, "projection_gradient_backend"), "cpu");
  EXPECT_EQ(str_of(b, "saturation_gradient"), "porous_mix_exact");
  for (const MetaValue* m : {&f, &b}) {
    EXPECT_EQ(str_of(*m, "requested_backend"), "auto");
    EXPECT_EQ(str_of(*m, "rewrite_backend"), "cpu");
    EXPECT_EQ(cnt(*m, "estimated_rewrite_values"), 6u);
    EXPECT_DOUBLE_EQ(num(*m, "curvature"), -1.0);
  }
}

// Emits the four scan and wave events with a batch of 0 but ordinary sizes elsewhere. A count that
// left the batch out of its product would stay above zero and fail here.
TEST(StructuralOpEventsShapes, BatchZeroMeansNoValuesInEveryScanEvent) {
  OpCapture capture;
  emit_wave_scan_metadata("wave_scan_forward", WaveScanMetadata{"cpu", 0, "k", "kind", 0, 4, 2, 5, 3, 0, 0, 0});
  emit_wave_scan_stack_metadata("wave_scan_stack_forward", WaveScanStackMetadata{0, "kind", 0, 8, 3, 2, 0, 0, 0});
  emit_coherence_scan_metadata("zspace_coherence_scan_forward",
                               CoherenceScanMetadata{"cpu", "auto", "k", "kind", 0, 4, 3, 2, {}, false, -1.0f, 1.0f,
                                                     1.0f, 1.0f});
  emit_coherence_wave_metadata("coherence_wave_forward", CoherenceWaveMetadata{0, "kind", 0, 6, 4, 2, 2, 0, 0});
  const auto metas = capture.metas();
  ASSERT_EQ(metas.size(), 4u);
  for (const auto& m : metas) {
    SCOPED_TRACE(m.op);
    EXPECT_TRUE(flag(m.data, "empty"));
    for (const std::string& key : m.data.keys()) {
      const MetaValue* v = m.data.find(key);
      // Flags, text, nulls and floating-point figures are skipped; the rule concerns unsigned
      // counts only.
      if (v->kind() != MetaValue::Kind::UInt) continue;
      // These keys describe the configuration and stay nonzero without a batch, for instance
      // final_step_offset = 5 - 1 = 4. A new count is checked without further work, but a new size
      // field must be added to this list.
      const bool size = key == "batch" || key == "steps" || key == "dim" || key == "memory" || key == "features" ||
                        key == "input_steps" || key == "in_channels" || key == "out_steps" || key == "input_cols" ||
                        key == "branch_count" || key == "wave_branches" || key == "active_window" ||
                        key == "final_step_offset";
      if (!size) EXPECT_EQ(v->as_uint(), 0u) << key;
    }
  }
}

}  // namespace
}  // namespace qn::nn
