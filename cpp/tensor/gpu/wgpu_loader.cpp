#include "tensor/gpu/wgpu_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/env.h"
#include "util/map_room.h"

namespace qn::tensor::wgpu_dense {
namespace {

namespace fs = std::filesystem;

std::mutex g_load_mutex;
const api::Functions* g_functions = nullptr;  // guarded by g_load_mutex once set
std::string g_loaded_path;

// Loading opens the library (tens of milliseconds) under g_load_mutex. A
// child forked meanwhile would inherit the mutex held by a thread it does
// not have, and a half-opened library: there the mutex is made anew and the
// GPU is unavailable unless the library was loaded before the fork.
std::atomic<std::size_t> g_in_load{0};  // threads waiting for or holding g_load_mutex
std::atomic<bool> g_forked_during_load{false};

void after_fork_in_child_of_loader() {
  if (g_in_load.load(std::memory_order_relaxed) == 0) return;
  g_in_load.store(0, std::memory_order_relaxed);
  g_forked_during_load.store(true, std::memory_order_relaxed);
  new (&g_load_mutex) std::mutex();
}
// Registered while the library loads: a fork runs only the handlers
// registered before it started, so one registered by a thread's first load
// while another thread forked was skipped in that child.
[[maybe_unused]] const bool kLoaderForkHandler =
    (pthread_atfork(nullptr, nullptr, &after_fork_in_child_of_loader), true);

bool is_wgpu_library_name(const std::string& name) {
  return name.starts_with("libwgpu_native") && name.find(".so") != std::string::npos;
}

// Every libwgpu_native*.so directly inside `dir`, sorted for a stable choice.
void add_libraries_in(const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (is_wgpu_library_name(entry.path().filename().string())) found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

// <prefix>/lib/python3*/site-packages/wgpu/resources of a Python environment.
void add_python_env(const fs::path& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  const fs::path lib = prefix / "lib";
  if (!fs::is_directory(lib, ec)) return;
  std::vector<fs::path> pythons;
  for (const auto& entry : fs::directory_iterator(lib, ec)) {
    if (entry.path().filename().string().starts_with("python3")) pythons.push_back(entry.path());
  }
  std::sort(pythons.begin(), pythons.end());
  for (const auto& py : pythons) add_libraries_in(py / "site-packages" / "wgpu" / "resources", out);
}

// Candidate paths in search order: the explicit variable, the library the
// build recorded, the active virtual environment, the wgpu package beside the
// binary that holds this code, then the dynamic linker's own search.
std::vector<std::string> candidate_paths() {
  std::vector<std::string> out;
  if (auto explicit_path = qn::util::env_get("QUENLITH_WGPU_LIB"); explicit_path && !explicit_path->empty()) {
    std::error_code ec;
    if (fs::is_directory(*explicit_path, ec)) {
      add_libraries_in(*explicit_path, out);
    } else {
      out.push_back(*explicit_path);
    }
    // An explicit choice is final: no silent substitute.
    return out;
  }
#ifdef QN_WGPU_LIB_HINT
  out.push_back(QN_WGPU_LIB_HINT);
#endif
  if (auto venv = qn::util::env_get("VIRTUAL_ENV"); venv && !venv->empty()) add_python_env(*venv, out);
  // The Python module lies in site-packages beside the wgpu package:
  // <site-packages>/quenlith*.so and <site-packages>/wgpu/resources.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&candidate_paths), &info) != 0 && info.dli_fname != nullptr) {
    const fs::path self(info.dli_fname);
    add_libraries_in(self.parent_path() / "wgpu" / "resources", out);
  }
  out.push_back("libwgpu_native.so");
  out.push_back("libwgpu_native-release.so");
  return out;
}

template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& missing) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

std::optional<std::string> fill_table(void* handle, api::Functions& f) {
  std::string missing;
  resolve(handle, "wgpuGetVersion", f.getVersion, missing);
  resolve(handle, "wgpuCreateInstance", f.createInstance, missing);
  resolve(handle, "wgpuInstanceRelease", f.instanceRelease, missing);
  resolve(handle, "wgpuInstanceProcessEvents", f.instanceProcessEvents, missing);
  resolve(handle, "wgpuInstanceRequestAdapter", f.instanceRequestAdapter, missing);
  resolve(handle, "wgpuAdapterGetInfo", f.adapterGetInfo, missing);
  resolve(handle, "wgpuAdapterInfoFreeMembers", f.adapterInfoFreeMembers, missing);
  resolve(handle, "wgpuAdapterGetLimits", f.adapterGetLimits, missing);
  resolve(handle, "wgpuAdapterHasFeature", f.adapterHasFeature, missing);
  resolve(handle, "wgpuAdapterRequestDevice", f.adapterRequestDevice, missing);
  resolve(handle, "wgpuAdapterRelease", f.adapterRelease, missing);
  resolve(handle, "wgpuDeviceGetLimits", f.deviceGetLimits, missing);
  resolve(handle, "wgpuDeviceGetQueue", f.deviceGetQueue, missing);
  resolve(handle, "wgpuDevicePushErrorScope", f.devicePushErrorScope, missing);
  resolve(handle, "wgpuDevicePopErrorScope", f.devicePopErrorScope, missing);
  resolve(handle, "wgpuDevicePoll", f.devicePoll, missing);
  resolve(handle, "wgpuDeviceRelease", f.deviceRelease, missing);
  resolve(handle, "wgpuDeviceCreateBuffer", f.deviceCreateBuffer, missing);
  resolve(handle, "wgpuDeviceCreateBindGroupLayout", f.deviceCreateBindGroupLayout, missing);
  resolve(handle, "wgpuDeviceCreateBindGroup", f.deviceCreateBindGroup, missing);
  resolve(handle, "wgpuDeviceCreatePipelineLayout", f.deviceCreatePipelineLayout, missing);
  resolve(handle, "wgpuDeviceCreateShaderModule", f.deviceCreateShaderModule, missing);
  resolve(handle, "wgpuDeviceCreateComputePipeline", f.deviceCreateComputePipeline, missing);
  resolve(handle, "wgpuDeviceCreateCommandEncoder", f.deviceCreateCommandEncoder, missing);
  resolve(handle, "wgpuBufferGetMappedRange", f.bufferGetMappedRange, missing);
  resolve(handle, "wgpuBufferGetConstMappedRange", f.bufferGetConstMappedRange, missing);
  resolve(handle, "wgpuBufferMapAsync", f.bufferMapAsync, missing);
  resolve(handle, "wgpuBufferUnmap", f.bufferUnmap, missing);
  resolve(handle, "wgpuBufferDestroy", f.bufferDestroy, missing);
  resolve(handle, "wgpuBufferRelease", f.bufferRelease, missing);
  resolve(handle, "wgpuBindGroupRelease", f.bindGroupRelease, missing);
  resolve(handle, "wgpuBindGroupLayoutRelease", f.bindGroupLayoutRelease, missing);
  resolve(handle, "wgpuPipelineLayoutRelease", f.pipelineLayoutRelease, missing);
  resolve(handle, "wgpuShaderModuleRelease", f.shaderModuleRelease, missing);
  resolve(handle, "wgpuComputePipelineRelease", f.computePipelineRelease, missing);
  resolve(handle, "wgpuCommandEncoderBeginComputePass", f.commandEncoderBeginComputePass, missing);
  resolve(handle, "wgpuCommandEncoderCopyBufferToBuffer", f.commandEncoderCopyBufferToBuffer, missing);
  resolve(handle, "wgpuCommandEncoderFinish", f.commandEncoderFinish, missing);
  resolve(handle, "wgpuCommandEncoderRelease", f.commandEncoderRelease, missing);
  resolve(handle, "wgpuComputePassEncoderSetPipeline", f.computePassEncoderSetPipeline, missing);
  resolve(handle, "wgpuComputePassEncoderSetBindGroup", f.computePassEncoderSetBindGroup, missing);
  resolve(handle, "wgpuComputePassEncoderDispatchWorkgroups", f.computePassEncoderDispatchWorkgroups, missing);
  resolve(handle, "wgpuComputePassEncoderEnd", f.computePassEncoderEnd, missing);
  resolve(handle, "wgpuComputePassEncoderRelease", f.computePassEncoderRelease, missing);
  resolve(handle, "wgpuCommandBufferRelease", f.commandBufferRelease, missing);
  resolve(handle, "wgpuQueueSubmit", f.queueSubmit, missing);
  resolve(handle, "wgpuQueueRelease", f.queueRelease, missing);
  resolve(handle, "wgpuSupportedFeaturesFreeMembers", f.supportedFeaturesFreeMembers, missing);
  if (!missing.empty()) return missing;
  return std::nullopt;
}

// Major version of the wgpu-native releases whose C ABI wgpu_api.h mirrors.
// wgpuGetVersion packs major.minor.patch.build into the bytes of a u32.
constexpr std::uint32_t kSupportedMajor = 29;

}  // namespace

std::expected<const api::Functions*, std::string> load_wgpu_functions() {
  g_in_load.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    ~Leave() { g_in_load.fetch_sub(1, std::memory_order_seq_cst); }
  } leave;
  std::lock_guard lock(g_load_mutex);
  if (g_functions != nullptr) return g_functions;
  if (g_forked_during_load.load(std::memory_order_relaxed)) {
    return std::unexpected("this process was forked while another thread of its parent loaded the library");
  }
  std::string tried;
  for (const std::string& path : candidate_paths()) {
    // A path (not a bare name for the linker's search) that exists but is no
    // regular file is never opened: dlopen of a FIFO waits for a writer for
    // ever, a device may never end.
    std::error_code ec;
    if (path.find('/') != std::string::npos && fs::exists(path, ec) && !fs::is_regular_file(path, ec)) {
      if (!tried.empty()) tried += "; ";
      tried += path + ": not a regular file";
      continue;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      if (!tried.empty()) tried += "; ";
      const char* why = dlerror();
      tried += why != nullptr ? why : path;
      continue;
    }
    auto table = std::make_unique<api::Functions>();
    if (auto missing = fill_table(handle, *table)) {
      dlclose(handle);
      if (!tried.empty()) tried += "; ";
      tried += path + ": missing symbols " + *missing;
      continue;
    }
    const std::uint32_t version = table->getVersion();
    const std::uint32_t major = version >> 24;
    if (major != kSupportedMajor) {
      dlclose(handle);
      if (!tried.empty()) tried += "; ";
      tried += path + ": unsupported wgpu-native version " + std::to_string(major) + "." +
               std::to_string((version >> 16) & 0xFF) + "." + std::to_string((version >> 8) & 0xFF);
      continue;
    }
    // The handle stays open for the life of the process.
    g_loaded_path = path;
    g_functions = table.release();
    return g_functions;
  }
  return std::unexpected("wgpu-native library not found (" + tried + ")");
}

namespace {

// Paths of the shared objects in the process.
std::set<std::string> loaded_objects() {
  std::set<std::string> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
        }
        return 0;
      },
      &out);
  return out;
}

// Set in the child of a fork that followed the start of the first instance
// creation; children of that child inherit it with the rest of the memory.
std::atomic<bool> g_forked_after_instance{false};
// Set before the first instance creation begins.
std::atomic<bool> g_instance_begun{false};

// The drivers the parent's instance loaded keep exit handlers that join their
// own threads, which a forked child does not have: run in the child, they
// crash or hang its exit. The child's exit therefore ends the process at this
// handler (registered after theirs, so it runs before them), once its
// standard streams are written out, with the status it exits with. In the
// process that registered it (`registered_by`, its id), it does nothing.
void end_child_before_driver_handlers(int status, void* registered_by) {
  if (static_cast<std::intptr_t>(getpid()) == reinterpret_cast<std::intptr_t>(registered_by)) return;
  std::fflush(nullptr);
  _exit(status);
}

// The handler is registered in the parent, just before each fork that follows
// the first instance creation: in the child, the lock of the exit handlers may
// be held by a thread it does not have (one that registered a handler as the
// fork went on, a driver loading, say), and a registration there waited for
// it for ever.
void before_fork() {
  if (!g_instance_begun.load(std::memory_order_relaxed)) return;
  on_exit(end_child_before_driver_handlers, reinterpret_cast<void*>(static_cast<std::intptr_t>(getpid())));
}

void mark_forked_child() {
  if (g_instance_begun.load(std::memory_order_relaxed)) g_forked_after_instance.store(true, std::memory_order_relaxed);
}
// Registered while the library loads. A handler registered later, just before
// the first instance, can miss a fork that has begun: the C library runs its
// prepare handlers without holding its handler list, so a registration can
// complete meanwhile, and the child then skips the new handler while the
// parent's thread has gone on into the Vulkan loader (its lock, or the
// dynamic linker's state in the middle of loading a driver, is what the child
// inherits: it waited for ever or aborted in its own first instance).
[[maybe_unused]] const bool kInstanceForkHandlers =
    (pthread_atfork(&before_fork, nullptr, &mark_forked_child), true);

// The drivers an instance starts (Mesa's software Vulkan and GL among them)
// crash, abort or corrupt their heap when an allocation fails while they set
// up, and the runtime above them panics: an address-space limit a few hundred
// MiB above what the process maps is enough (a first product on lavapipe with
// 3 cores crashed so with up to 550 MiB of room). Their threads, each with its
// stack, grow with the cores. An instance is therefore made only when that much can be mapped now:
// 1 GiB and 32 MiB per core this process may run on. Without a limit the probe
// costs nothing (MAP_NORESERVE: no overcommit check, nothing touched).
bool room_for_gpu_runtime() {
  cpu_set_t set;
  std::size_t cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  return util::can_map((std::size_t{1} << 30) + cores * (std::size_t{32} << 20), false);
}

}  // namespace

bool gpu_inherited_across_fork() { return g_forked_after_instance.load(std::memory_order_relaxed); }

api::Instance create_instance(const api::Functions* fn) {
  if (gpu_inherited_across_fork() || !room_for_gpu_runtime()) return nullptr;
  // Before anything enters the Vulkan loader: a child forked from here on runs
  // its GPU requests on the CPU.
  g_instance_begun.store(true, std::memory_order_seq_cst);
  static constexpr const char* kLayerOff = "NODEVICE_SELECT";
  const auto runtime_dir = qn::util::env_get("XDG_RUNTIME_DIR");
  const bool no_session = !runtime_dir || !runtime_dir->starts_with('/');  // what libwayland calls invalid
  const bool quiet_layer =
      no_session && !qn::util::env_present(kLayerOff) && !qn::util::env_present("MESA_VK_DEVICE_SELECT");
  if (quiet_layer) qn::util::env_set(kLayerOff, "1");
  const std::set<std::string> before = loaded_objects();
  const api::InstanceDescriptor desc{};
  api::Instance instance = fn->createInstance(&desc);
  if (quiet_layer) qn::util::env_unset(kLayerOff);
  // The drivers and layers the instance loaded stay loaded until the process
  // ends, as the runtime itself does: the Vulkan loader unloads them when an
  // instance is released, and what they keep past that (allocations a leak
  // checker reports) would then name no library.
  for (const std::string& path : loaded_objects()) {
    if (!before.contains(path)) (void)dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  return instance;
}

std::string loaded_wgpu_library_path() {
  std::lock_guard lock(g_load_mutex);
  return g_loaded_path;
}

}  // namespace qn::tensor::wgpu_dense
