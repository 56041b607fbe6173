/*
 * Keeps one optional context per thread and turns its codes into backend requests. Entering swaps
 * a new context into the slot and hands the old content to a guard, whose release puts it back.
 * The static readers look at the slot on every call and fall back to 0 when it is empty. A
 * utility's code goes through tensor_util_route(), which may lower a wgpu request to cpu for small
 * inputs, before route_backend() maps it to a tensor request.
 */
#include "nn/module/execution.h"

#include <limits>
#include <string>
#include <utility>

#include "nn/events/nn_events.h"
#include "tensor/op_attrs.h"
#include "util/env.h"
#include "util/env_number.h"

namespace qn::nn {

namespace {

constexpr std::uint64_t kDefaultWgpuMinValues = 1024;
constexpr const char* kWgpuMinValuesVar = "QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES";

// Being thread_local inside the function, the slot starts empty on every thread, and the reference
// it returns is valid only for the calling thread's context.
std::optional<ExecutionContext>& slot() {
  thread_local std::optional<ExecutionContext> installed;
  return installed;
}

}  // namespace

ExecutionContext ExecutionContext::for_device(const runtime::DeviceCaps& device) {
  ExecutionContext c;
  c.device = device;
  const bool cpu = device.backend == runtime::BackendKind::Cpu;
  c.layer_norm = c.attention = c.softmax = cpu ? 1 : 0;
  c.tensor_util = device.backend == runtime::BackendKind::Wgpu ? 2 : cpu ? 1 : 0;
  return c;
}

ExecutionContextGuard ExecutionContext::enter(ExecutionContext context) {
  std::optional<ExecutionContext> previous(std::move(context));
  // After the swap `previous` holds the outer content, possibly nullopt, so releasing the
  // outermost guard empties the slot again.
  previous.swap(slot());
  return ExecutionContextGuard(std::move(previous));
}

void ExecutionContext::restore(ExecutionContextGuard guard) { guard.release(); }

// Disarming the source keeps its destructor from overwriting the slot with a moved-from value.
ExecutionContextGuard::ExecutionContextGuard(ExecutionContextGuard&& other) noexcept
    : saved_(std::move(other.saved_)), armed_(std::exchange(other.armed_, false)) {}

ExecutionContextGuard::~ExecutionContextGuard() { release(); }

void ExecutionContextGuard::release() {
  if (!armed_) return;
  armed_ = false;
  // This writes the slot of whichever thread runs it, so a guard must be released on the thread
  // that entered.
  slot() = std::move(saved_);
  saved_.reset();
}

std::optional<ExecutionContext> ExecutionContext::current() { return slot(); }

std::string_view ExecutionContext::backend_label() {
  const auto& c = slot();
  return route_label(c ? c->layer_norm : 0);
}

std::uint8_t ExecutionContext::route() {
  const auto& c = slot();
  return c ? c->tensor_util : 0;
}

std::uint8_t ExecutionContext::lhs_transpose_hint() {
  const auto& c = slot();
  return c ? c->matmul : 0;
}

std::uint8_t ExecutionContext::prepacked_matmul_hint() {
  const auto& c = slot();
  return c ? c->prepacked_matmul : 0;
}

std::optional<std::uint64_t> parse_min_values(std::string_view text) { return util::parse_u64_exact(text); }

std::uint64_t tensor_util_wgpu_min_values() {
  const std::optional<std::string> text = util::env_get(kWgpuMinValuesVar);
  if (!text || text->empty()) return kDefaultWgpuMinValues;
  return parse_min_values(*text).value_or(kDefaultWgpuMinValues);
}

std::uint8_t tensor_util_route(std::size_t count) {
  const std::uint8_t request = ExecutionContext::route();
  // Codes other than 2 pass straight through, with no environment read and no event.
  if (request != 2) return request;
  const std::uint64_t threshold = tensor_util_wgpu_min_values();
  const std::uint64_t values = static_cast<std::uint64_t>(count);
  // The threshold itself counts as large enough: at 1024, a count of 1023 selects 1 and a count of
  // 1024 selects 2.
  const std::uint8_t selected = values < threshold ? 1 : 2;
  emit_tensor_util_route_metadata("tensor_util_route", request, selected, selected == 1 ? "cpu_threshold" : "wgpu",
                                  values, threshold);
  return selected;
}

tensor::TensorBackend route_backend(std::uint8_t code) {
  switch (code) {
    case 1: return tensor::TensorBackend::Cpu;
    case 2: return tensor::TensorBackend::Wgpu;
    default: return tensor::TensorBackend::Auto;
  }
}

tensor::MatmulBackend matmul_hint_backend(std::uint8_t code) {
  switch (code) {
    case 1: return tensor::MatmulBackend::Dense;
    case 2: return tensor::MatmulBackend::CpuSimd;
    case 3: return tensor::MatmulBackend::Naive;
    case 4: return tensor::MatmulBackend::Wgpu;
    default: return tensor::MatmulBackend::Auto;
  }
}

std::string_view route_label(std::uint8_t code) { return tensor::attrs::tensor_backend_code_label(code); }

}  // namespace qn::nn
