// Metadata events of the network operations, each called after the operation
// succeeded (and after its op event, where it has one) with the operation's op
// name. The bodies deliver nothing yet; the layers and the trainer grow them.
#pragma once

#include <cstdint>
#include <string_view>

namespace qn::nn {

// "tensor_util_route": a GPU-requested routing decision. requested and
// selected are routing codes (0 auto, 1 cpu, 2 wgpu); status is
// "cpu_threshold" or "wgpu". Delivers nothing yet.
inline void emit_tensor_util_route_metadata(std::string_view /*op_name*/, std::uint8_t /*requested*/,
                                            std::uint8_t /*selected*/, std::string_view /*status*/,
                                            std::uint64_t /*values*/, std::uint64_t /*threshold*/) {}

}  // namespace qn::nn
