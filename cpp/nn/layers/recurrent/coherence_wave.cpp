/*
 * Runs two branches over the same batch of steps x dim rows, the attention scan and a stack of
 * dilated wave scans, adds their batch x dim results and passes the sum through a gate. The sum is
 * the only intermediate the block itself keeps; backward takes it to reverse the gate, hands the
 * resulting gradient to both branches and adds what they return. A forward must therefore come
 * before each backward, with no mutable parameter visit in between. infuse_text is a separate path
 * that feeds a text into the parameters of the gates.
 */
#include "nn/layers/recurrent/coherence_wave.h"

#include <cmath>
#include <limits>
#include <string>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "pure/wave_encoder.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

namespace {

// UTF-8 text of decoded characters (the decoder yields valid scalar values).
std::string utf8_of(const std::u32string& chars) {
  // The ranges take 1, 2, 3 or 4 bytes: the lead byte carries the top bits and every later byte
  // six more. U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
  std::string out;
  for (char32_t c : chars) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

Result<ZSpaceCoherenceWaveBlock> ZSpaceCoherenceWaveBlock::create(std::size_t dim, std::size_t steps,
                                                                  std::size_t memory, std::size_t kernel_size,
                                                                  const std::vector<std::size_t>& dilations,
                                                                  float curvature, float temperature) {
  return with_scan_scales(dim, steps, memory, kernel_size, dilations, curvature, temperature, 1.0f, 0.0f);
}

Result<ZSpaceCoherenceWaveBlock> ZSpaceCoherenceWaveBlock::with_scan_scales(
    std::size_t dim, std::size_t steps, std::size_t memory, std::size_t kernel_size,
    const std::vector<std::size_t>& dilations, float curvature, float temperature, float self_score_scale,
    float query_residual_scale) {
  if (dim == 0 || steps == 0 || memory == 0)
    return fail(TensorError::invalid_dimensions(std::max<std::size_t>(steps, 1), std::max<std::size_t>(dim, 1)));
  if (memory > steps) return fail(TensorError::invalid_dimensions(memory, steps));
  // Must come before the loop below, where kernel_size - 1 would wrap for 0.
  if (kernel_size == 0) return fail(TensorError::invalid_dimensions(1, 0));
  if (dilations.empty()) return fail(TensorError::empty_input("wave_dilations"));
  if (auto ok = check_hyperbolic(curvature); !ok) return fail(ok.error());
  if (!(std::isfinite(temperature) && temperature > 0.0f))
    return fail(TensorError::non_finite_value("zspace_coherence_scan_temperature", temperature));
  // Zero is allowed for both scales: here it takes the query's own score out of the weighting, and
  // for the residual it turns the extra share of the query off.
  if (!std::isfinite(self_score_scale) || self_score_scale < 0.0f)
    return fail(TensorError::non_finite_value("zspace_coherence_scan_self_score_scale", self_score_scale));
  if (!std::isfinite(query_residual_scale) || query_residual_scale < 0.0f)
    return fail(TensorError::non_finite_value("zspace_coherence_scan_query_residual_scale", query_residual_scale));
  std::vector<WaveScan> scans;
  scans.reserve(dilations.size());
  for (std::size_t i = 0; i < dilations.size(); ++i) {
    std::size_t span = 0;
    // The span is the distance from the first to the last tap, and half of it goes to the scan:
    // kernel 3 at dilation 2 spans 4 and passes 2, kernel 4 at dilation 1 spans 3 and passes 1. An
    // overflowing product is pinned to the maximum, since a wrapped one could look like a small,
    // valid span.
    if (__builtin_mul_overflow(dilations[i], kernel_size - 1, &span)) span = std::numeric_limits<std::size_t>::max();
    // The index in the name tells the scans apart even when a dilation is listed twice. Input and
    // output width are both dim, so the stack's result can be added to the attention scan's.
    auto scan = WaveScan::create("wave_scan_" + std::to_string(i), dim, dim, kernel_size, 1, curvature, temperature,
                                 span / 2, dilations[i]);
    if (!scan) return fail(scan.error());
    scans.push_back(std::move(*scan));
  }
  auto stack = WaveScanStack::create(std::move(scans));
  if (!stack) return fail(stack.error());
  auto gate = WaveGate::create("coherence_wave_resonator", dim, curvature, temperature);
  if (!gate) return fail(gate.error());
  auto scan = ZSpaceCoherenceScan::create_with_scales(dim, steps, memory, curvature, temperature, self_score_scale,
                                                      query_residual_scale);
  if (!scan) return fail(scan.error());
  return ZSpaceCoherenceWaveBlock(std::move(*stack), std::move(*gate), std::move(*scan), dim, steps, memory);
}

void ZSpaceCoherenceWaveBlock::emit(const char* op, const char* label, std::size_t batch, std::uint8_t route,
                                    bool backward) const {
  tensor::emit_op_event(op, {batch, steps_, dim_}, {batch, dim_});
  // The element counts saturate, so an oversized shape is reported as the maximum and not as a
  // small wrapped number.
  emit_coherence_wave_metadata(
      op, CoherenceWaveMetadata{route, label, batch, dim_, steps_, memory_, stack_.scans().size(),
                                tensor::saturating_product(tensor::saturating_product(batch, dim_), steps_),
                                tensor::saturating_product(batch, dim_), backward});
}

Result<Tensor> ZSpaceCoherenceWaveBlock::forward(const Tensor& input) const {
  const std::size_t b = input.rows();
  if (input.cols() != steps_ * dim_) return fail(TensorError::shape_mismatch(input.shape(), {b, steps_ * dim_}));
  // This call also makes scan_ keep its weights, which its own backward will take; the block's
  // cache alone is not enough to go back.
  auto coherence = scan_.forward(input);
  if (!coherence) return coherence;
  auto waves = stack_.forward(input);
  if (!waves) return waves;
  // Sized by the batch x dim result, not by the input. The same route picks the backend of the
  // addition and is reported below.
  const std::uint8_t route = tensor_util_route(element_count(*coherence));
  auto sum = tensor::add_with_backend(*coherence, *waves, route_backend(route));
  if (!sum) return sum;
  auto out = gate_.forward(*sum);
  if (!out) return out;
  // The sum is kept from before the gate because the gate's backward needs the gate's input. It is
  // stored only once the gate has succeeded.
  cache_ = std::move(*sum);
  emit("coherence_wave_forward", "coherence_wave_forward_composite", b, route, false);
  return out;
}

Result<Tensor> ZSpaceCoherenceWaveBlock::backward(const Tensor& input, const Tensor& grad_output) {
  std::optional<Tensor> sum = std::move(cache_);
  // Moving from an optional leaves it engaged, so the reset is what makes a second backward fail.
  // A failure further down does not put the sum back; a new forward is needed.
  cache_.reset();
  if (!sum) return fail(TensorError::empty_input("coherence_wave_cache"));
  auto gsum = gate_.backward_with_scale(*sum, grad_output, std::nullopt);
  if (!gsum) return gsum;
  // An addition passes its gradient unchanged to both operands, so the scan and the stack receive
  // the same gsum.
  auto gc = scan_.backward(input, *gsum);
  if (!gc) return gc;
  auto gw = stack_.backward(input, *gsum);
  if (!gw) return gw;
  const std::uint8_t route = tensor_util_route(element_count(*gc));
  // Both branches read the same input, so their gradients add: 0.3 from one and 0.2 from the other
  // give 0.5 for that value.
  auto result = tensor::add_with_backend(*gc, *gw, route_backend(route));
  if (!result) return result;
  emit("coherence_wave_backward", "coherence_wave_backward_composite", input.rows(), route, true);
  return result;
}

// Stack first, then gate, the same order as the mutable visit. The attention scan has no
// parameters and is left out.
tensor::Status ZSpaceCoherenceWaveBlock::visit_parameters(const ParameterVisitor& visit) const {
  if (auto ok = stack_.visit_parameters(visit); !ok) return ok;
  return gate_.visit_parameters(visit);
}

tensor::Status ZSpaceCoherenceWaveBlock::visit_parameters_mut(const ParameterVisitorMut& visit) {
  // The visitor may change the parameters, and the kept sum would then no longer match them.
  // Finish backward before visiting, for instance to apply an update; afterwards it fails until
  // the next forward.
  cache_.reset();
  if (auto ok = stack_.visit_parameters_mut(visit); !ok) return ok;
  return gate_.visit_parameters_mut(visit);
}

tensor::Status ZSpaceCoherenceWaveBlock::infuse_text(std::string_view text) {
  if (dim_ % 2 != 0) return fail(TensorError::invalid_dimensions(dim_, 2));
  const std::u32string chars = pure::decode_utf8_lossy(text);
  if (chars.empty()) return fail(TensorError::empty_input("infuse_text"));
  if (dim_ == 0) return fail(TensorError::empty_input("infuse_text_chars"));
  // One character for every two features, which is why dim must be even. The text is repeated or
  // cut to fit: at dim 8, "abc" becomes "abca" and "hello" becomes "hell". Counting decoded
  // characters, not bytes, keeps a multi-byte character whole.
  std::u32string repeated(dim_ / 2, U'\0');
  for (std::size_t i = 0; i < repeated.size(); ++i) repeated[i] = chars[i % chars.size()];
  const std::string utf8 = utf8_of(repeated);
  // One encoder serves all the gates, because the block was built with a single curvature and
  // temperature for the gate and every wave scan.
  auto encoder = pure::LanguageWaveEncoder::create(gate_.curvature(), gate_.temperature());
  if (!encoder) return fail(encoder.error());
  auto absorb = [&](Parameter& p) { return p.absorb_text(*encoder, utf8); };
  // The first failure ends the call, and parameters visited before it have already absorbed the
  // text.
  if (auto ok = gate_.visit_parameters_mut(absorb); !ok) return ok;
  // Only the gate inside each wave scan is visited, not the scan's full parameter set.
  for (WaveScan& s : stack_.scans())
    if (auto ok = s.gate_mut().visit_parameters_mut(absorb); !ok) return ok;
  return {};
}

}  // namespace qn::nn
