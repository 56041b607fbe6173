// Metadata events of the pure core: the probability-slice guard of the topos
// site and the tensor biome. Each builder runs only when a metadata observer
// will receive the event (tensor/observe.h); none of them fails.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qn::tensor {
class Tensor;
}

namespace qn::pure {

class Hypergrad;
class Realgrad;
struct ZBoxSite;
struct ProbabilityGuardReport;
class TensorBiome;

void emit_probability_guard_metadata(std::string_view op, std::string_view label, std::span<const float> values,
                                     const ZBoxSite& site, float saturation, const ProbabilityGuardReport& report);

// After a shoot was stored (`biome` already holds it).
void emit_biome_absorb_metadata(std::string_view op, std::string_view label, std::size_t rows, std::size_t cols,
                                const TensorBiome& biome, float weight);
// After the canopy was computed; `backend` is the request label.
void emit_biome_canopy_metadata(std::string_view op, std::string_view backend, std::size_t rows, std::size_t cols,
                                const TensorBiome& biome);

// Gradient tapes: each called after the tape took its new values and after the
// op event; the gradient statistics are the tape's summary at that moment.
void emit_hypergrad_accumulate_pair_metadata(std::string_view op, Hypergrad& tape, const tensor::Tensor& prediction,
                                             const tensor::Tensor& target);
void emit_hypergrad_accumulate_wave_cpu_metadata(std::string_view op, std::string_view requested, Hypergrad& tape,
                                                 const tensor::Tensor& wave,
                                                 const std::optional<std::string>& gpu_error);
void emit_hypergrad_accumulate_wave_gpu_metadata(std::string_view op, Hypergrad& tape, const tensor::Tensor& wave);
// `weights` are the updated weights before the projection.
void emit_hypergrad_apply_update_metadata(std::string_view op, Hypergrad& tape, const tensor::Tensor& weights,
                                          std::string_view projection_backend);
void emit_realgrad_accumulate_pair_metadata(std::string_view op, const Realgrad& tape,
                                            const tensor::Tensor& prediction, const tensor::Tensor& target);
void emit_realgrad_accumulate_wave_metadata(std::string_view op, const Realgrad& tape, const tensor::Tensor& wave);

}  // namespace qn::pure
