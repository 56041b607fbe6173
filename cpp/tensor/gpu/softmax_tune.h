// Softmax variant choice between the workgroup and the subgroup kernel:
// tuning records, the estimators that score a measured candidate against
// the recent history, and the throughput telemetry. Not for use outside
// cpp/tensor/gpu and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tensor/gpu/softmax.h"

namespace qn::tensor::wgpu_dense {

// Band metrics summary of one measured output (all rows folded).
struct SoftmaxZSpaceSummary {
  float focus = 0, above = 0, here = 0, beneath = 0, swirl = 0, flux = 0, leech = 0;
  float ramanujan_ratio = 1.0f, ramanujan_delta = 0.0f;
  std::uint32_t ramanujan_iterations = 6;
};

struct BayesBlock {
  double posterior_ms = 0, prior_ms = 0, uplift_ms = 0, credible_low_ms = 0, credible_high_ms = 0;
  float confidence = 0;
};
struct MetropolisBlock {
  double expected_ms = 0;
  float acceptance = 0;
  std::uint32_t tries = 0;
  float proposal_focus = 0, proposal_flux = 0;
};
struct AnnealBlock {
  double annealed_ms = 0;
  float temperature = 0, exploration_mass = 0, entropy = 0;
  std::uint32_t refreshes = 0;
};
struct ConsensusBlock {
  double consensus_ms = 0;
  float synergy = 0, z_bias = 0, bayes_weight = 0, metropolis_weight = 0, anneal_weight = 0, harmony = 0;
};

struct SoftmaxTuningRecord {
  std::optional<BayesBlock> bayes;
  std::optional<MetropolisBlock> metropolis;
  std::optional<AnnealBlock> anneal;
  std::optional<ConsensusBlock> consensus;
  std::string key;
  double measured_ms = 0;
  std::uint64_t samples = 3;
  std::optional<SoftmaxZSpaceSummary> zspace;
  SoftmaxVariant variant = SoftmaxVariant::Workgroup;
};

// Folds the per-row (focus, above, here, swirl) metrics into a summary.
SoftmaxZSpaceSummary summarize_zspace(std::span<const float> metrics, std::size_t rows);

// Estimators over a history copy (oldest first), for a candidate of
// `variant` measured at `m` milliseconds with optional metrics `c`.
double record_similarity(const SoftmaxZSpaceSummary& r, const std::optional<SoftmaxZSpaceSummary>& c);
BayesBlock estimate_bayes(const std::vector<SoftmaxTuningRecord>& history, SoftmaxVariant variant, double m,
                          const std::optional<SoftmaxZSpaceSummary>& c);
MetropolisBlock estimate_metropolis(const std::vector<SoftmaxTuningRecord>& history, SoftmaxVariant variant, double m,
                                    const std::optional<SoftmaxZSpaceSummary>& c);
AnnealBlock estimate_anneal(const std::vector<SoftmaxTuningRecord>& history, SoftmaxVariant variant, double m,
                            const std::optional<SoftmaxZSpaceSummary>& c, const std::optional<BayesBlock>& bayes,
                            const std::optional<MetropolisBlock>& metropolis);
ConsensusBlock estimate_consensus(const std::vector<SoftmaxTuningRecord>& history, SoftmaxVariant variant, double m,
                                  const std::optional<SoftmaxZSpaceSummary>& c, const std::optional<BayesBlock>& bayes,
                                  const std::optional<MetropolisBlock>& metropolis,
                                  const std::optional<AnnealBlock>& anneal);
// The smallest of m and the present estimates (NaN estimates ignored).
double final_softmax_score(double m, const SoftmaxTuningRecord& blocks);

// The variant key of a shape and layout on this context's adapter.
std::string softmax_variant_key(const WgpuDenseContext& ctx, std::size_t rows, std::size_t cols,
                                const SoftmaxLayoutParams& layout);

// The report of one context's history (the process-wide form obtains the
// context first).
std::optional<std::vector<SoftmaxVariantReport>> softmax_variant_report(WgpuDenseContext& ctx);

// Appends to the context's history, keeping the newest 32 (test access).
void append_softmax_history(WgpuDenseContext& ctx, SoftmaxTuningRecord record);
std::vector<SoftmaxTuningRecord> softmax_history_copy(WgpuDenseContext& ctx);

}  // namespace qn::tensor::wgpu_dense
