// Metadata events of the network operations, each called after the operation
// succeeded (and after its op event, where it has one) with the operation's op
// name. The bodies deliver nothing yet; the layers and the trainer grow them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qn::nn {

// "tensor_util_route": a GPU-requested routing decision. requested and
// selected are routing codes (0 auto, 1 cpu, 2 wgpu); status is
// "cpu_threshold" or "wgpu". Delivers nothing yet.
inline void emit_tensor_util_route_metadata(std::string_view /*op_name*/, std::uint8_t /*requested*/,
                                            std::uint8_t /*selected*/, std::string_view /*status*/,
                                            std::uint64_t /*values*/, std::uint64_t /*threshold*/) {}

// The values of one loss pass's metadata event.
struct LossMetadata {
  std::string_view backend;            // "cpu"
  std::string_view requested_backend;  // "auto", "cpu" or "wgpu"
  std::string_view kernel;             // "scalar" or the loss's own kernel label
  std::uint64_t rows = 0;              // the prediction's dims
  std::uint64_t cols = 0;
  std::uint64_t output_rows = 0;
  std::uint64_t output_cols = 0;
  std::string_view reduction;  // "mean", ...
  std::optional<std::string_view> fallback;
};

// A loss pass ("mse_loss_forward", ...). Delivers nothing yet.
inline void emit_loss_metadata(std::string_view /*op_name*/, const LossMetadata& /*values*/) {}

}  // namespace qn::nn
