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

// A new instance with the default settings (every backend allowed); null
// when the library cannot make one. Mesa's implicit Vulkan layer
// VK_LAYER_MESA_device_select looks for the GPU that drives the display when
// an instance is created; without an absolute XDG_RUNTIME_DIR, libwayland
// then prints "error: XDG_RUNTIME_DIR is invalid or not set in the
// environment." on standard error. Where there is no such session and the
// user has not steered the layer (MESA_VK_DEVICE_SELECT, NODEVICE_SELECT),
// the layer's own switch keeps it out of the instance: this library draws
// nothing on a display. The variable is removed again once the instance
// exists. Null also when the address space has no room for the drivers to
// start (they do not survive a failed allocation).
api::Instance create_instance(const api::Functions* fn);

// True in a process forked from one that had created an instance (in any
// ancestor). The drivers' threads stayed behind in that process, so no device
// it made works here (a submission waits for them for ever) and a new
// instance would start from the driver state they left; the GPU is therefore
// unavailable in such a child and create_instance returns null there.
bool gpu_inherited_across_fork();

// Path of the library that was loaded, empty before a successful load.
std::string loaded_wgpu_library_path();

}  // namespace qn::tensor::wgpu_dense
