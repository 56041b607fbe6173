// The metadata events of the coherence engine's reduction and the
// sequencer's Maxwell pulse summary.
#include "nn/coherence/engine.h"
#include "nn/coherence/sequencer.h"
#include "nn/nn_events.h"
#include "tensor/op_attrs.h"

namespace qn::nn {

namespace attrs = tensor::attrs;
using tensor::MetaValue;

namespace {

bool accelerated(const CoherenceBackend& b) {
  using K = CoherenceBackend::Kind;
  return b.kind == K::Fftw || b.kind == K::Cufft || b.kind == K::Polars || b.kind == K::Arrow || b.kind == K::WebGpu;
}

}  // namespace

void emit_coherence_reduction_metadata(std::string_view op_name, const CoherenceReductionFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    const ZSpaceCoherenceEngine& e = f.engine;
    MetaValue d = MetaValue::object();
    d.put_str("backend", "cpu");
    d.put_str("requested_backend", e.backend().label());
    d.put_str("kind", "coherence_reduction");
    attrs::put_count(d, "rows", f.rows);
    attrs::put_count(d, "cols", f.cols);
    attrs::put_count(d, "values", attrs::sat_mul(f.rows, f.cols));
    attrs::put_count(d, "dim", e.dim());
    attrs::put_count(d, "channels", e.channels());
    attrs::put_count(d, "channel_width", f.channel_width);
    attrs::put_count(d, "output_rows", 1);
    attrs::put_count(d, "output_cols", f.coherence.size());
    attrs::put_number(d, "curvature", e.curvature());
    attrs::put_number(d, "curvature_bias", f.curvature_bias);
    attrs::put_number(d, "backend_bias", f.backend_bias);
    d.put_bool("accelerated_requested", accelerated(e.backend()));
    attrs::put_count(d, "linguistic_profiles", e.linguistic_profiles());
    attrs::put_number(d, "raw_total", f.raw_total);
    attrs::put_number(d, "dominant_weight", f.dominant_weight);
    attrs::put_number(d, "entropy", f.entropy);
    return d;
  });
}

void emit_maxwell_pulse_summary_metadata(std::string_view op_name, const MaxwellPulseSummaryFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = MetaValue::object();
    d.put_str("backend", "summary_cpu");
    d.put_str("requested_backend", "host");
    d.put_str("kind", "sequencer_maxwell_pulse_summary");
    attrs::put_count(d, "rows", f.rows);
    attrs::put_count(d, "cols", f.cols);
    attrs::put_count(d, "values", attrs::sat_mul(f.rows, f.cols));
    attrs::put_count(d, "coherence_channels", f.coherence.size());
    attrs::put_number(d, "mean", f.mean);
    attrs::put_number(d, "standard_error", f.standard_error);
    attrs::put_number(d, "z_score", f.z_score);
    attrs::put_number(d, "band_above", f.above);
    attrs::put_number(d, "band_here", f.here);
    attrs::put_number(d, "band_beneath", f.beneath);
    attrs::put_number(d, "z_bias", f.z_bias);
    attrs::put_number(d, "curvature", f.sequencer.curvature());
    return d;
  });
}

}  // namespace qn::nn
