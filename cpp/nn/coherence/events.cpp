// The metadata events of the coherence engine's reduction, the sequencer's
// Maxwell pulse summary and the psi heat map's analysis.
#include "nn/coherence/engine.h"
#include "nn/coherence/sequencer.h"
#include "nn/events/nn_events.h"
#include "nn/psi/heatmap.h"
#include "tensor/op_attrs.h"

namespace qn::nn {

namespace attrs = tensor::attrs;
using tensor::MetaValue;

namespace {

// PureNative and Custom count as not accelerated. This describes the backend that was asked for,
// not where the work ran. A new kind reads as not accelerated until it is added here.
bool accelerated(const CoherenceBackend& b) {
  using K = CoherenceBackend::Kind;
  return b.kind == K::Fftw || b.kind == K::Cufft || b.kind == K::Polars || b.kind == K::Arrow || b.kind == K::WebGpu;
}

}  // namespace

// The lambda holds f by reference, and measure_phases passes a temporary, so the lambda must run
// before this call returns and must not be stored.
void emit_coherence_reduction_metadata(std::string_view op_name, const CoherenceReductionFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    const ZSpaceCoherenceEngine& e = f.engine;
    MetaValue d = MetaValue::object();
    // The reduction runs on the CPU, so this entry is fixed; the engine's chosen backend appears
    // beside it as requested_backend.
    d.put_str("backend", "cpu");
    d.put_str("requested_backend", e.backend().label());
    d.put_str("kind", "coherence_reduction");
    attrs::put_count(d, "rows", f.rows);
    attrs::put_count(d, "cols", f.cols);
    // A saturating product, so huge dimensions stop at the largest count and do not wrap round to
    // a small one.
    attrs::put_count(d, "values", attrs::sat_mul(f.rows, f.cols));
    attrs::put_count(d, "dim", e.dim());
    attrs::put_count(d, "channels", e.channels());
    attrs::put_count(d, "channel_width", f.channel_width);
    // The coherence vector is described as a single row, matching the {1, size} output shape of
    // the operation's event.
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

// Copies figures the caller has already worked out; the value count is the one thing computed
// here. As above, f is read through a reference while the lambda runs.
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
    // Curvature is read from the sequencer, not from the pulse figures.
    attrs::put_number(d, "curvature", f.sequencer.curvature());
    return d;
  });
}

// Takes the heat map for its identity and size and the analytics for the numbers, so both must
// belong to the same map or the record mixes two.
void emit_psi_heatmap_distribution_metadata(std::string_view op_name, const psi::HeatmapResult& h,
                                            const psi::HeatmapAnalytics& a) {
  tensor::emit_op_metadata(op_name, [&] {
    MetaValue d = MetaValue::object();
    d.put_str("backend", "summary_cpu");
    d.put_str("requested_backend", "host");
    d.put_str("kind", "psi_synchro_heatmap_distribution");
    d.put_str("branch_id", h.branch_id);
    attrs::put_count(d, "lam_bins", h.matrix.size());
    // The empty test must come first, as matrix[0] does not exist without rows. The width is that
    // of the first row: 3 rows of 5 values give lam_bins 3 and wd_bins 5.
    attrs::put_count(d, "wd_bins", h.matrix.empty() ? 0 : h.matrix[0].size());
    attrs::put_number(d, "total_energy", a.total_energy);
    attrs::put_number(d, "leading_sum", a.leading_sum);
    attrs::put_number(d, "central_sum", a.central_sum);
    attrs::put_number(d, "trailing_sum", a.trailing_sum);
    attrs::put_number(d, "leading_norm", a.leading_norm);
    attrs::put_number(d, "central_norm", a.central_norm);
    attrs::put_number(d, "trailing_norm", a.trailing_norm);
    attrs::put_number(d, "dominant_lam", a.dominant_lam);
    attrs::put_number(d, "dominant_wd", a.dominant_wd);
    attrs::put_number(d, "peak_value", a.peak_value);
    attrs::put_number(d, "peak_ratio", a.peak_ratio);
    attrs::put_number(d, "bias", a.bias);
    attrs::put_number(d, "drift", a.drift);
    attrs::put_number(d, "quality", a.quality);
    // stderr is a macro of the C library, so the key and the member differ by an underscore.
    attrs::put_number(d, "stderr", a.stderr_);
    attrs::put_number(d, "entropy", a.entropy);
    // Adds the three shares as they stand, without rescaling, so a reader can see how close they
    // come to a full distribution: 0.5, 0.3 and 0.2 give about 1.
    const float distribution_sum = a.leading_norm + a.central_norm + a.trailing_norm;
    attrs::put_number(d, "distribution_sum", distribution_sum);
    return d;
  });
}

}  // namespace qn::nn
