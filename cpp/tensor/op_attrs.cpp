/*
 * Builds the pieces of operation metadata events: saturated products, code-to-label lookups,
 * fallback objects and the common core-op keys. Nothing is shared between calls; the put functions
 * change only the object they are handed, and the others return new values or string literals. An
 * operation name goes through core_kind into put_core_common, which leaves the writing to
 * put_core_common_kind.
 */
#include "tensor/op_attrs.h"

namespace qn::tensor::attrs {

std::uint64_t sat_mul(std::initializer_list<std::uint64_t> factors) noexcept {
  std::uint64_t out = 1;
  bool saturated = false;
  for (std::uint64_t f : factors) {
    // Tested before the saturation skip so that a later zero still wins: {2^63, 2, 0} gives 0,
    // while {2^63, 2} gives 2^64 - 1. An empty list gives 1.
    if (f == 0) return 0;
    if (saturated) continue;
    // On overflow out holds the wrapped product, so the flag, not out, must decide the result.
    if (__builtin_mul_overflow(out, f, &out)) saturated = true;
  }
  return saturated ? ~std::uint64_t{0} : out;
}

MetaValue network_fallback(std::optional<std::string_view> from, std::optional<std::string_view> message) {
  MetaValue obj = MetaValue::object();
  obj.put("from", optional_text(from));
  obj.put("message", optional_text(message));
  return obj;
}

void put_network_fallback_message(MetaValue& d, const std::optional<std::string>& message) {
  // Without a message d is left untouched, including any "fallback" it already holds.
  if (message) d.put("fallback", network_fallback("wgpu", std::string_view(*message)));
}

std::string_view tensor_backend_code_label(std::uint8_t code) {
  switch (code) {
    case 1: return "cpu";
    case 2: return "wgpu";
    default: return "auto";
  }
}

std::string_view softmax_backend_label(std::uint8_t code) {
  switch (code) {
    case 1: return "cpu";
    case 2: return "gpu";
    default: return "auto";
  }
}

// Codes are not interchangeable between the three tables: 1 is "mps" here but "cpu" in the other
// two.
std::string_view backend_kind_code_label(std::uint8_t code) {
  switch (code) {
    case 0: return "wgpu";
    case 1: return "mps";
    case 2: return "cuda";
    case 3: return "hip";
    default: return "cpu";
  }
}

std::string core_kind(std::string_view operation) {
  std::string kind = "qn_core_";
  kind.append(operation);
  return kind;
}

void put_core_common_kind(MetaValue& d, std::string_view kind, std::string_view backend,
                          std::string_view requested) {
  d.put_str("backend", backend);
  d.put_str("kind", kind);
  d.put_str("requested_backend", requested);
}

void put_core_common(MetaValue& d, std::string_view operation, std::string_view backend,
                     std::string_view requested) {
  // The temporary string from core_kind lives until this call returns, so the view of it stays
  // valid throughout.
  put_core_common_kind(d, core_kind(operation), backend, requested);
}

MetaValue core_object(std::string_view operation) {
  MetaValue d = MetaValue::object();
  put_core_common(d, operation);
  return d;
}

MetaValue labelled_object(std::string_view backend, std::string_view requested, std::string_view kind) {
  MetaValue d = MetaValue::object();
  put_core_common_kind(d, kind, backend, requested);
  return d;
}

// Keys put in byte order, so each is appended.
MetaValue labelled_object(std::string_view backend, std::string_view requested, std::string_view kernel,
                          std::string_view kind) {
  MetaValue d = MetaValue::object();
  d.put_str("backend", backend);
  d.put_str("kernel", kernel);
  d.put_str("kind", kind);
  d.put_str("requested_backend", requested);
  return d;
}

}  // namespace qn::tensor::attrs
