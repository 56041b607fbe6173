// WGSL sources of the fixed kernels of the GPU dense backend. Templates carry
// "{NAME}" placeholders that the context fills before compiling.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qn::tensor::wgpu_dense::shaders {

// One module, 43 entry points sharing bindings input/aux/output/params.
std::string_view tensor_util();
// Entry points of tensor_util() in the order the context builds pipelines.
std::span<const std::string_view> tensor_util_entries();

std::string_view softmax();         // entry main_cs
std::string_view softmax_subgroup();  // entry main_cs, needs the subgroup feature
std::string_view softmax_zspace();  // entry main
std::string_view softmax_vellix();  // entry main
std::string_view layer_norm();
std::string_view fused_gelu_back();  // {WG_ROWS} {WG_COLS} {WG_TILE}
std::string_view reduce_db();        // {WG_COLS} {REDUCE_WG}
std::string_view fused_attention();  // {WORKGROUP_SIZE} {MAX_HEAD_DIM}

// Replaces every occurrence of each placeholder text with its value, one
// placeholder after another in the order given.
std::string fill_placeholders(std::string_view source,
                              std::span<const std::pair<std::string_view, std::string>> values);

}  // namespace qn::tensor::wgpu_dense::shaders
