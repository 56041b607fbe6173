// Test-only controls of the GPU dense backend: fault injection and visibility
// into the choices the backend makes. Production code never calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn::tensor::wgpu_dense {
struct WgpuDenseContext;
}

namespace qn::tensor::wgpu_dense::testing {

// Gives a context of its own (from build_wgpu_dense_context, never the
// process-wide one) a stand-in subgroup kernel, the workgroup kernel built a
// second time, and marks it as having subgroups, so that the softmax variant
// choice takes its full road on devices without subgroups. Returns the build
// error, if any.
std::optional<std::string> install_subgroup_stand_in(WgpuDenseContext& ctx);

// Caps the workgroup count per dispatch dimension below the device limit
// (0 restores the device limit), so grid tiling runs on small inputs.
void set_workgroup_limit_override(std::uint32_t limit);

// Caps the bytes one storage binding may cover below the device limit
// (0 restores the device limit).
void set_storage_binding_limit_override(std::uint64_t bytes);

// How long an adapter-less answer is reused before the adapters are asked
// again (milliseconds; the default is 2000). Also forgets the stored answer.
void set_negative_cache_interval_ms(int ms);

// Number of adapter requests made by this process so far.
std::uint64_t adapter_request_count();

// Replaces the WGSL text compiled for the module with this label by the
// given text (nullopt removes the replacement). Affects contexts built later.
void set_shader_source_override(std::string_view module_label, std::optional<std::string> wgsl);

// What building a brand-new context (outside the process-wide cell, with
// the current overrides) gave: the creation error, or the optional members.
struct FreshContextReport {
  std::optional<std::string> error;
  bool has_fused_attention = false;
  std::size_t tensor_util_pipelines = 0;
};
FreshContextReport build_fresh_context();

}  // namespace qn::tensor::wgpu_dense::testing
