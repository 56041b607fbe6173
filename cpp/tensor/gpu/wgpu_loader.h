// Opens the wgpu-native shared library at run time and resolves the functions
// of wgpu_api.h. A process without the library keeps running on the CPU.
#pragma once

#include <expected>
#include <string>

#include "tensor/gpu/wgpu_api.h"

namespace qn::tensor::wgpu_dense {

// The resolved function table, loaded on the first successful call and kept
// for the life of the process. A failure (no library found, or a symbol
// missing) is reported as text and retried at the next call.
std::expected<const api::Functions*, std::string> load_wgpu_functions();

// Path of the library that was loaded, empty before a successful load.
std::string loaded_wgpu_library_path();

}  // namespace qn::tensor::wgpu_dense
