// The metadata events of the gain layers, the embedding and the pooling
// layers, read back through a capturing observer.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/embedding.h"
#include "nn/execution.h"
#include "nn/nn_events.h"
#include "nn/pool.h"
#include "nn/scaler.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::MetaValue;
using tensor::Tensor;
using tensor::optest::OpCapture;

// The largest 64-bit unsigned value, 2^64 - 1. The saturation cases expect a count to stop here
// when its product would overflow instead of wrapping to a small number.
constexpr std::uint64_t kMax = 18446744073709551615ull;

Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return *Tensor::from_vec(r, c, std::move(v)); }

// Finds the metadata recorded under op and checks that it was emitted exactly once. The checks are
// EXPECTs because ASSERT cannot be used in a function that returns a value, so a failing search
// still returns something: an empty object when nothing matched, or the first match when there
// were several.
MetaValue only(const OpCapture& capture, std::string_view op) {
  std::vector<MetaValue> found;
  for (const auto& m : capture.metas())
    if (m.op == op) found.push_back(m.data);
  // The shape event is a separate record from the metadata. At least one must exist for the same
  // op name, so a pass that emits metadata alone fails here.
  bool shape = false;
  for (const auto& e : capture.ops()) shape = shape || e.op == op;
  EXPECT_TRUE(shape) << op << " has no shape event";
  EXPECT_EQ(found.size(), 1u) << op;
  return found.empty() ? MetaValue::object() : found.front();
}
// True when the key is present and holds null. A missing key gives false, so a field that was
// dropped from the event does not pass for one reported as null.
bool is_null(const MetaValue& d, const char* key) {
  const MetaValue* m = d.find(key);
  return m && m->kind() == MetaValue::Kind::Null;
}
// Reads a field that must have the Float kind; an integer of equal value is rejected too. The odd
// fallback keeps the caller's comparison failing as well, without dereferencing a null pointer.
double num(const MetaValue& d, const char* key) {
  const MetaValue* m = d.find(key);
  EXPECT_TRUE(m && m->kind() == MetaValue::Kind::Float) << key;
  return m && m->kind() == MetaValue::Kind::Float ? m->as_float() : -12345.0;
}
// The same strict read for counts, which must have the UInt kind. The fallback 12345 matches none
// of the counts expected in these tests.
std::uint64_t cnt(const MetaValue& d, const char* key) {
  const MetaValue* m = d.find(key);
  EXPECT_TRUE(m && m->kind() == MetaValue::Kind::UInt) << key;
  return m && m->kind() == MetaValue::Kind::UInt ? m->as_uint() : 12345;
}
std::string str(const MetaValue& d, const char* key) { return tensor::optest::str_of(d, key); }

// Runs both gain layers through one body, since their events differ in key names and in the gate's
// two extra scale fields. With 4 rows of 3 columns there are 12 values; backward adds 24 gradient
// operations to the 12 broadcast ones, which makes the total 36.
TEST(StructuralOpEventsGain, MixerAndScalerPasses) {
  auto mixer = *ZSpaceMixer::create("m", 3);
  auto scaler = *Scaler::create("s", 3);
  struct Layer {
    Module* layer;
    const char* prefix;
    // Selects the mixer's key names and kinds, and the checks on its separate parameter and input
    // gradient scales.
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
    // x doubles as the output gradient, which works because these layers keep the input's 4 x 3
    // shape.
    ASSERT_TRUE(l.layer->backward(x, x));
    const MetaValue f = only(capture, fwd), b = only(capture, bwd);
    for (const MetaValue* m : {&f, &b}) {
      // The size pins the whole key set, so adding a field to the event means updating this
      // number. The gate's 21 are the scaler's 19 plus the two gradient scales.
      EXPECT_EQ(m->size(), l.gate ? 21u : 19u) << m->dump();
      EXPECT_EQ(str(*m, "backend"), "composite");
      EXPECT_EQ(str(*m, "requested_backend"), "auto");
      EXPECT_EQ(str(*m, "kernel"), l.gate ? "zspace_mixer.scalar" : "scaler.scalar");
      EXPECT_EQ(cnt(*m, "values"), 12u);
      EXPECT_EQ(cnt(*m, "output_values"), 12u);
      EXPECT_EQ(cnt(*m, cols_key), 3u);
      EXPECT_EQ(cnt(*m, "trainable_parameters"), 3u);
      EXPECT_EQ(cnt(*m, "estimated_broadcast_ops"), 12u);
      EXPECT_EQ(str(*m, "broadcast_backend"), "auto");
      EXPECT_EQ(l.gate, m->contains("parameter_gradient_scale") && m->contains("input_gradient_scale"));
    }
    EXPECT_EQ(str(f, "kind"), fwd_kind);
    // Forward reduces no gradient, so the reduction fields are present but null and the gradient
    // estimate is 0, leaving the 12 broadcast operations as the total.
    EXPECT_TRUE(is_null(f, "gradient_reduction_backend"));
    EXPECT_TRUE(is_null(f, "gradient_scale"));
    EXPECT_EQ(cnt(f, grad_ops_key), 0u);
    EXPECT_EQ(cnt(f, "estimated_total_ops"), 12u);
    EXPECT_EQ(str(b, "kind"), bwd_kind);
    EXPECT_EQ(str(b, "gradient_reduction_backend"), "auto");
    // One over the row count, 1 / 4. The value is exact in binary, so comparing for equality is
    // sound.
    EXPECT_EQ(num(b, "gradient_scale"), 0.25);
    EXPECT_EQ(cnt(b, grad_ops_key), 24u);
    EXPECT_EQ(cnt(b, "estimated_total_ops"), 36u);
    if (l.gate) {
      EXPECT_TRUE(is_null(f, "parameter_gradient_scale"));
      EXPECT_TRUE(is_null(f, "input_gradient_scale"));
      EXPECT_EQ(num(b, "parameter_gradient_scale"), 0.25);
      // The input gradient keeps scale 1 while the parameter gradient is averaged over the rows.
      EXPECT_EQ(num(b, "input_gradient_scale"), 1.0);
    }
    // Backward over 0 rows.
    OpCapture none;
    // A fresh capture is used so that the earlier backward event of the same name is not counted
    // by the exactly-once check.
    ASSERT_TRUE(l.layer->backward(empty, empty));
    const MetaValue e = only(none, bwd);
    EXPECT_EQ(str(e, "kind"), bwd_kind);
    EXPECT_EQ(cnt(e, "rows"), 0u);
    EXPECT_TRUE(e.find("empty")->as_bool());
    // With 0 rows there is no 1 / rows to report and no broadcast or reduction took place, so
    // these fields must be null and not zero or "auto".
    for (const char* key : {"broadcast_backend", "gradient_reduction_backend", "gradient_scale"})
      EXPECT_TRUE(is_null(e, key)) << key;
    if (l.gate) {
      EXPECT_TRUE(is_null(e, "input_gradient_scale") && is_null(e, "parameter_gradient_scale"));
    }
  }
}

// Calls the emitter directly, so shapes far too large to allocate can be tested. The backward
// total is three operations per value: 3 x 5 gives 15 values and 45 operations.
TEST(StructuralOpEventsGain, ScalesAndSaturationOverAShapeTable) {
  struct Case {
    std::uint64_t rows, cols;
    std::uint64_t values, total_ops;
  };
  // The large rows overflow in different ways. 5000000000 squared is about 2.5e19, above the
  // 64-bit limit; 4294967296 squared is exactly 2^64, which would wrap to 0; 6148914691236517205 x
  // 3 is exactly the limit, so the value count fits and tripling it must saturate.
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
    // Zero rows give no scale at all, which avoids dividing by zero and makes the event report
    // null.
    const std::optional<float> scale =
        c.rows ? std::optional<float>(1.0f / static_cast<float>(c.rows)) : std::nullopt;
    emit_zspace_mixer_metadata("zspace_mixer_backward", GainMetadata{c.rows, c.cols, true, "cpu", "cpu", scale});
    const MetaValue m = capture.single_meta();
    EXPECT_EQ(cnt(m, "values"), c.values);
    EXPECT_EQ(cnt(m, "output_values"), c.values);
    EXPECT_EQ(cnt(m, "estimated_total_ops"), c.total_ops);
    if (scale) {
      // The float is widened before comparing. For 3 rows, 1.0f / 3 as a double differs from 1.0 /
      // 3, so a scale recomputed in double would not match.
      EXPECT_EQ(num(m, "gradient_scale"), static_cast<double>(*scale));
      EXPECT_EQ(num(m, "input_gradient_scale"), 1.0);
    } else {
      EXPECT_TRUE(is_null(m, "gradient_scale") && is_null(m, "input_gradient_scale"));
    }
  }
  OpCapture capture;
  // A gradient scale is supplied on purpose: even then, a forward event must leave the input scale
  // null.
  emit_zspace_mixer_metadata("zspace_mixer_forward", GainMetadata{2, 2, false, "cpu", std::nullopt, 0.5f});
  EXPECT_TRUE(is_null(capture.single_meta(), "input_gradient_scale")) << "1.0 only on backward";
}

// The six ids each exercise a token count: 2.4 is rounded, -3 is clamped low, 9 is clamped high
// for a vocabulary of 5, and NaN is non-finite. With 6 tokens of width 2, forward looks up 12
// values and backward scatters 12 additions.
TEST(StructuralOpEventsEmbedding, ForwardBackwardAndEmptyCases) {
  auto emb = *Embedding::create("e", 5, 2);
  // Two rows of three ids: a repeat, a rounded value, one below and one above
  // the vocabulary, a NaN.
  const Tensor ids = t(2, 3, {1, 1, 2.4f, -3, 9, NAN});
  OpCapture capture;
  auto y = emb.forward(ids);
  ASSERT_TRUE(y);
  // The gradient has the forward output's shape: 2 rows of 3 steps x 2 values.
  auto dx = emb.backward(ids, *Tensor::zeros(2, 6));
  ASSERT_TRUE(dx) << dx.error().message();
  const MetaValue f = only(capture, "embedding_forward"), b = only(capture, "embedding_backward");
  for (const MetaValue* m : {&f, &b}) {
    EXPECT_EQ(m->size(), 28u) << m->dump();
    EXPECT_EQ(str(*m, "backend"), "cpu");
    EXPECT_EQ(str(*m, "requested_backend"), "auto");
    EXPECT_EQ(cnt(*m, "batch"), 2u);
    EXPECT_EQ(cnt(*m, "steps"), 3u);
    EXPECT_EQ(cnt(*m, "vocab_size"), 5u);
    EXPECT_EQ(cnt(*m, "embed_dim"), 2u);
    EXPECT_EQ(cnt(*m, "trainable_parameters"), 10u);
    EXPECT_EQ(cnt(*m, "tokens"), 6u);
    EXPECT_EQ(cnt(*m, "non_finite_tokens"), 1u);
    EXPECT_EQ(cnt(*m, "rounded_tokens"), 1u);
    EXPECT_EQ(cnt(*m, "clamped_low_tokens"), 1u);
    EXPECT_EQ(cnt(*m, "clamped_high_tokens"), 1u);
    // Checks the sum alone, so the test does not fix which index the NaN is mapped to.
    EXPECT_EQ(cnt(*m, "unique_token_indices") + cnt(*m, "repeated_token_indices"), 6u);
    // The fallback field is an object whose members are null, not a null itself.
    EXPECT_EQ(m->find("fallback")->dump(), R"({"from":null,"message":null})");
    EXPECT_FALSE(m->find("empty")->as_bool());
  }
  EXPECT_EQ(str(f, "kind"), "embedding_forward_lookup");
  EXPECT_EQ(str(f, "kernel"), "embedding.cpu_gather");
  EXPECT_EQ(cnt(f, "output_rows"), 2u);
  EXPECT_EQ(cnt(f, "output_cols"), 6u);
  EXPECT_EQ(cnt(f, "estimated_lookup_values"), 12u);
  for (const char* key : {"estimated_scatter_adds", "grad_weight_rows", "grad_weight_cols", "grad_weight_values"})
    EXPECT_EQ(cnt(f, key), 0u) << key;
  EXPECT_TRUE(is_null(f, "gradient_scale") && is_null(f, "gradient_reduction_backend"));
  EXPECT_EQ(str(b, "kind"), "embedding_backward_scatter");
  EXPECT_EQ(str(b, "kernel"), "embedding.cpu_scatter_add");
  EXPECT_EQ(cnt(b, "output_rows"), 2u);
  // Backward returns a gradient shaped like the ids, 2 x 3, whereas the forward output is 2 x 6.
  EXPECT_EQ(cnt(b, "output_cols"), 3u);
  EXPECT_EQ(cnt(b, "estimated_lookup_values"), 0u);
  EXPECT_EQ(cnt(b, "estimated_scatter_adds"), 12u);
  EXPECT_EQ(cnt(b, "grad_weight_rows"), 5u);
  EXPECT_EQ(cnt(b, "grad_weight_cols"), 2u);
  EXPECT_EQ(cnt(b, "grad_weight_values"), 10u);
  // One over the batch of 2, not over the 6 tokens.
  EXPECT_EQ(num(b, "gradient_scale"), 0.5);
  EXPECT_EQ(str(b, "gradient_reduction_backend"), "auto");

  // Steps 0: all counts zero, "auto", empty.
  OpCapture empty;
  ASSERT_TRUE(emb.forward(*Tensor::zeros(3, 0)));
  ASSERT_TRUE(emb.backward(*Tensor::zeros(3, 0), *Tensor::zeros(3, 0)));
  for (const char* op : {"embedding_forward", "embedding_backward"}) {
    const MetaValue m = only(empty, op);
    EXPECT_EQ(m.size(), 28u);
    EXPECT_EQ(cnt(m, "tokens"), 0u);
    EXPECT_EQ(str(m, "requested_backend"), "auto");
    EXPECT_TRUE(m.find("empty")->as_bool()) << op;
    EXPECT_EQ(cnt(m, "output_cols"), 0u);
  }
}

// The name must match in full: "embedding_backwards" and "custom" are both reported as forward.
// The product 5000000000 x 5000000000 saturates the parameter, lookup and scatter counts, so each
// direction shows the limit on its own side and 0 on the other.
TEST(StructuralOpEventsEmbedding, TheOpNameChoosesTheDirection) {
  EmbeddingEventFacts facts;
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
  // Tokens, batch and steps stay nonzero, so the zero width alone makes the event empty.
  facts.embed_dim = 0;
  OpCapture capture;
  emit_embedding_metadata("embedding_forward", facts);
  EXPECT_TRUE(capture.single_meta().find("empty")->as_bool()) << "embed_dim 0 is empty";
}

TEST(StructuralOpEventsPool, TheFourPasses) {
  // A 2 x 2 window with stride 2 and no padding over 3 channels of 8 x 8. A row has 3 x 8 x 8 =
  // 192 inputs; each side gives (8 - 2) / 2 + 1 = 4 outputs, so a row has 3 x 4 x 4 = 48.
  const PoolGeometry g{2, 2, 2, 2, 0, 0, 8, 8, 3};
  auto avg = *AvgPool2d::create(g);
  auto max = *MaxPool2d::create(g);
  std::vector<float> v(2 * 192);
  // 37 and 101 share no factor, so values repeat only at index distances divisible by 101. The
  // four cells of a window lie at most 9 apart, so no maximum is tied.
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
    // The gradient is all zeros, yet the scatter estimate stays 384: it comes from the geometry,
    // 96 outputs x 4 window cells.
    ASSERT_TRUE(c.layer->backward(x, *Tensor::zeros(2, 48)));
    const MetaValue f = only(capture, c.fwd), b = only(capture, c.bwd);
    for (const MetaValue* m : {&f, &b}) {
      EXPECT_EQ(m->size(), 22u) << m->dump();
      EXPECT_FALSE(m->contains("fallback"));
      EXPECT_EQ(str(*m, "backend"), "cpu");
      EXPECT_EQ(str(*m, "requested_backend"), "auto");
      EXPECT_EQ(str(*m, "kernel"), "pool2d.scalar");
      EXPECT_EQ(cnt(*m, "batch"), 2u);
      EXPECT_EQ(cnt(*m, "channels"), 3u);
      EXPECT_EQ(cnt(*m, "input_values"), 384u);
      EXPECT_EQ(cnt(*m, "output_height"), 4u);
      EXPECT_EQ(cnt(*m, "output_values"), 96u);
      EXPECT_EQ(cnt(*m, "window_values"), 4u);
      EXPECT_EQ(cnt(*m, "estimated_window_ops"), 384u);
      EXPECT_EQ(cnt(*m, "stride_width"), 2u);
      EXPECT_FALSE(m->find("empty")->as_bool());
    }
    EXPECT_EQ(str(f, "kind"), c.fwd);
    EXPECT_EQ(cnt(f, "estimated_scatter_adds"), 0u);
    EXPECT_EQ(str(b, "kind"), c.bwd_kind);
    EXPECT_EQ(cnt(b, "estimated_scatter_adds"), 384u);
  }
}

// The estimate is output values x kernel height x kernel width, saturating at each step. The facts
// are filled in by hand and need not describe a real pooling: the last case has zero width but 10
// output values, so it is empty and still reports 10 x 3 x 3 = 90.
TEST(StructuralOpEventsPool, WindowOpsSaturateAndZeroWidthIsEmpty) {
  struct Case {
    std::uint64_t output_values, kh, kw, out_w;
    std::uint64_t window_ops;
    bool empty;
  };
  const Case cases[] = {
      {96, 2, 2, 4, 384, false},
      {kMax, 2, 2, 4, kMax, false},
      {5000000000ull, 5000000000ull, 0, 4, 0, false},  // a zero last factor still gives 0
      {10, 3, 3, 0, 90, true},
  };
  for (const Case& c : cases) {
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
    // With scatter at 1, the scatter estimate must equal the window estimate, including when that
    // one saturates.
    f.scatter = 1;
    OpCapture capture;
    emit_pool2d_metadata("max_pool2d_backward", f);
    const MetaValue m = capture.single_meta();
    EXPECT_EQ(cnt(m, "estimated_window_ops"), c.window_ops);
    EXPECT_EQ(cnt(m, "estimated_scatter_adds"), c.window_ops);
    EXPECT_EQ(m.find("empty")->as_bool(), c.empty);
  }
}

}  // namespace
}  // namespace qn::nn
