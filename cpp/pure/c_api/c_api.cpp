/*
 * Exposes the encoder, the gradient tape and the topos to C callers as heap-allocated handle
 * structs, turning C++ results and exceptions into return codes. Apart from the two last-error
 * functions, an exported call runs its body inside guarded: it checks pointers first, copies
 * caller buffers into tensors, calls the C++ object and copies results out. A failed step stores
 * its message in the thread-local last error and throws CheckFailed, which guarded turns into the
 * function's failure value. The message outlives later successful calls, so a caller looks at the
 * return value first and the message second.
 */
#include "pure/c_api/qn_pure.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pure/c_api/c_api.h"
#include "pure/hypergrad.h"
#include "pure/topos.h"
#include "pure/wave_encoder.h"
#include "util/panic.h"

// Completes the type that the C header only declares. The C++ object is held by value, so deleting
// the handle destroys it too, and C code sees nothing but the pointer.
struct qn_pure_encoder {
  qn::pure::LanguageWaveEncoder encoder;
};
struct qn_pure_hypergrad {
  qn::pure::Hypergrad tape;
};
struct qn_pure_topos {
  qn::pure::OpenCartesianTopos topos;
};

namespace qn::pure::c_api {
namespace {

using tensor::TensorError;

// Empty means no message. The string owns the bytes that qn_pure_last_error hands out, so
// replacing or resetting it ends the life of that pointer.
thread_local std::optional<std::string> t_last_error;
// Not reset when it fires: a matching call on this thread keeps failing until set_injected_panic
// passes another value.
thread_local std::optional<std::string> t_injected_panic;

// C callers read the message up to the first NUL, so a text with an embedded one would arrive cut
// short; it is replaced by a fixed text as a whole.
void set_last_error_text(std::string message) {
  if (message.find('\0') != std::string::npos) message = "tensor error";
  t_last_error = std::move(message);
}
void set_last_error(const TensorError& error) { set_last_error_text(error.message()); }

// A failed pointer check: the message is already the last error.
struct CheckFailed {};

// Null is tested before alignment because address 0 is a multiple of every alignment and would
// pass the second test. Only the address is examined; whether it points to a live object of the
// right type stays the caller's duty.
template <class T>
void check_pointer(const T* p, std::size_t alignment, const char* label) {
  if (!p) {
    set_last_error(TensorError::empty_input(label));
    throw CheckFailed{};
  }
  if (reinterpret_cast<std::uintptr_t>(p) % alignment != 0) {
    set_last_error_text(std::string(label) + " is misaligned");
    throw CheckFailed{};
  }
}
void check_text(const char* text) {
  if (!text) {
    set_last_error(TensorError::empty_input("text pointer"));
    throw CheckFailed{};
  }
}
// Unwraps a result in the middle of an expression: the value is moved out, or the error becomes
// the last error and CheckFailed leaves the body. It must therefore run inside guarded, which is
// where that exception is caught.
template <class T>
T ok_or_fail(tensor::Result<T>&& r) {
  if (!r) {
    set_last_error(r.error());
    throw CheckFailed{};
  }
  return std::move(*r);
}
void ok_or_fail(tensor::Status&& r) {
  if (!r) {
    set_last_error(r.error());
    throw CheckFailed{};
  }
}

// Runs body under the boundary guard: no exception leaves, a failed check
// returns `failure` with its message set, anything else is "panic in <name>".
template <class R, class Body>
R guarded(const char* name, R failure, Body&& body) noexcept {
  // The handler for CheckFailed comes before the catch-all so that the message already stored is
  // kept. The catch-all overwrites it, for instance when memory runs out.
  try {
    // Thrown before the body runs, so the call has no effect at all; an injected failure in a free
    // function leaves its handle allocated.
    if (t_injected_panic && *t_injected_panic == name) throw Panic("injected");
    return body();
  } catch (const CheckFailed&) {
    return failure;
  } catch (...) {
    // Building the message allocates and may throw again. Inside this noexcept function an
    // escaping exception would end the process, so a second failure is dropped and the earlier
    // message stays.
    try {
      set_last_error_text(std::string("panic in ") + name);
    } catch (...) {
    }
    return failure;
  }
}
// For functions without a return value: the dummy 0 is discarded, so a failure shows only in the
// last error.
template <class Body>
void guarded_void(const char* name, Body&& body) noexcept {
  guarded<int>(name, 0, [&] {
    body();
    return 0;
  });
}

// rows x cols of the tape as a buffer length, with the overflow message.
std::size_t expected_count(const Hypergrad& tape, const char* label) {
  // The product is checked because a wrapped count could equal a short buffer length and let a
  // later copy use the wrong size.
  std::size_t count = 0;
  if (__builtin_mul_overflow(tape.rows(), tape.cols(), &count)) {
    set_last_error(TensorError::generic(std::string(label) + " element count overflows usize (" +
                                        std::to_string(tape.rows()) + " x " + std::to_string(tape.cols()) + ")"));
    throw CheckFailed{};
  }
  return count;
}

// Copies a caller buffer into a row-major tensor of the tape's shape. The length has to match
// exactly, so a 2 x 3 tape takes 6 floats and refuses 5 or 7, and this is settled before the data
// is read. The caller checks the pointer beforehand.
tensor::Tensor buffer_to_tensor(const Hypergrad& tape, const float* data, std::size_t len, const char* label) {
  const std::size_t count = expected_count(tape, label);
  if (count != len) {
    set_last_error(TensorError::data_length(count, len));
    throw CheckFailed{};
  }
  tensor::AlignedVec buffer = tensor::AlignedVec::alloc(len);
  if (len) std::memcpy(buffer.data(), data, len * sizeof(float));
  return ok_or_fail(tensor::Tensor::from_aligned(tape.rows(), tape.cols(), std::move(buffer),
                                                 tensor::Layout::row_major()));
}

// Copies `values` into out (checked there) or returns only their count.
std::size_t copy_out(std::span<const float> values, float* out, std::size_t out_len) {
  // The size query: out_len is ignored and nothing is written, so a host can ask for the count,
  // allocate and call again.
  if (!out) return values.size();
  check_pointer(out, alignof(float), "out");
  // A larger buffer is accepted and its tail left alone; a smaller one fails before the first
  // write, so there are no partial results. An empty span returns 0, the same number the callers
  // use for failure.
  if (out_len < values.size()) {
    set_last_error(TensorError::data_length(values.size(), out_len));
    throw CheckFailed{};
  }
  if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(float));
  return values.size();
}

}  // namespace

void set_injected_panic(std::optional<std::string> function_name) { t_injected_panic = std::move(function_name); }

}  // namespace qn::pure::c_api

using namespace qn::pure;
using namespace qn::pure::c_api;
namespace tensor = qn::tensor;
using qn::tensor::TensorError;

extern "C" {

// Bypasses guarded, so reading the message can neither change it nor be hit by an injected
// failure.
const char* qn_pure_last_error(void) { return t_last_error ? t_last_error->c_str() : nullptr; }

void qn_pure_clear_last_error(void) { t_last_error.reset(); }

// If create fails, the exception leaves the new expression, which releases its storage, and the
// host gets NULL instead of a half-built handle.
qn_pure_encoder* qn_pure_encoder_new(float curvature, float temperature) {
  return guarded<qn_pure_encoder*>("qn_pure_encoder_new", nullptr, [&] {
    return new qn_pure_encoder{ok_or_fail(LanguageWaveEncoder::create(curvature, temperature))};
  });
}

void qn_pure_encoder_free(qn_pure_encoder* encoder) {
  guarded_void("qn_pure_encoder_free", [&] {
    if (!encoder) return;
    check_pointer(encoder, 4, "encoder handle");
    delete encoder;
  });
}

// The text is encoded in full even for a size query, so the query costs as much as the real call
// and reports the same encoding errors.
size_t qn_pure_encoder_encode_z_space(const qn_pure_encoder* encoder, const char* text, float* out, size_t out_len) {
  return guarded<size_t>("qn_pure_encoder_encode_z_space", 0, [&] {
    check_pointer(encoder, 4, "encoder handle");
    check_text(text);
    const tensor::Tensor points = ok_or_fail(encoder->encoder.encode_z_space(text));
    return copy_out(points.data(), out, out_len);
  });
}

qn_pure_hypergrad* qn_pure_hypergrad_new(size_t rows, size_t cols, float curvature, float learning_rate) {
  return guarded<qn_pure_hypergrad*>("qn_pure_hypergrad_new", nullptr, [&] {
    return new qn_pure_hypergrad{ok_or_fail(Hypergrad::create(rows, cols, curvature, learning_rate))};
  });
}

qn_pure_hypergrad* qn_pure_hypergrad_with_topos(size_t rows, size_t cols, float curvature, float learning_rate,
                                                const qn_pure_topos* topos) {
  return guarded<qn_pure_hypergrad*>("qn_pure_hypergrad_with_topos", nullptr, [&] {
    check_pointer(topos, 8, "topos handle");
    return new qn_pure_hypergrad{
        ok_or_fail(Hypergrad::with_topos(rows, cols, topos->topos, curvature, learning_rate))};
  });
}

void qn_pure_hypergrad_free(qn_pure_hypergrad* tape) {
  guarded_void("qn_pure_hypergrad_free", [&] {
    if (!tape) return;
    check_pointer(tape, 8, "hypergrad handle");
    delete tape;
  });
}

// Both outputs are tested before either is written, so a failure leaves the host's variables
// untouched. The null tests for rows and cols precede both alignment tests, so a null cols is
// reported ahead of a misaligned rows.
int32_t qn_pure_hypergrad_shape(const qn_pure_hypergrad* tape, size_t* rows, size_t* cols) {
  return guarded<int32_t>("qn_pure_hypergrad_shape", -1, [&] {
    check_pointer(tape, 8, "hypergrad handle");
    if (!rows) ok_or_fail(tensor::Status(tensor::fail(TensorError::empty_input("rows pointer"))));
    if (!cols) ok_or_fail(tensor::Status(tensor::fail(TensorError::empty_input("cols pointer"))));
    check_pointer(rows, 8, "rows pointer");
    check_pointer(cols, 8, "cols pointer");
    *rows = tape->tape.rows();
    *cols = tape->tape.cols();
    return 0;
  });
}

size_t qn_pure_hypergrad_gradient(const qn_pure_hypergrad* tape, float* out, size_t out_len) {
  return guarded<size_t>("qn_pure_hypergrad_gradient", 0, [&] {
    check_pointer(tape, 8, "hypergrad handle");
    return copy_out(tape->tape.gradient(), out, out_len);
  });
}

// Both buffers are copied into tensors before the tape is touched, so a wrong length in target
// leaves the tape as it was even when prediction was fine.
int32_t qn_pure_hypergrad_accumulate_pair(qn_pure_hypergrad* tape, const float* prediction, size_t prediction_len,
                                          const float* target, size_t target_len) {
  return guarded<int32_t>("qn_pure_hypergrad_accumulate_pair", -1, [&] {
    check_pointer(tape, 8, "hypergrad handle");
    check_pointer(prediction, alignof(float), "prediction");
    check_pointer(target, alignof(float), "target");
    const tensor::Tensor p = buffer_to_tensor(tape->tape, prediction, prediction_len, "prediction");
    const tensor::Tensor t = buffer_to_tensor(tape->tape, target, target_len, "target");
    ok_or_fail(tape->tape.accumulate_pair(p, t));
    return 0;
  });
}

int32_t qn_pure_hypergrad_apply(qn_pure_hypergrad* tape, float* weights, size_t weights_len) {
  return guarded<int32_t>("qn_pure_hypergrad_apply", -1, [&] {
    check_pointer(tape, 8, "hypergrad handle");
    check_pointer(weights, alignof(float), "weights");
    const std::size_t count = expected_count(tape->tape, "weights");
    // Must precede the vector below, which reads count floats from the caller's memory.
    if (count != weights_len) {
      set_last_error(TensorError::data_length(count, weights_len));
      throw CheckFailed{};
    }
    // The tape works on a private copy. The caller's array is written only after apply has
    // succeeded, which keeps the promise that a failure leaves the weights unchanged.
    tensor::Tensor w = ok_or_fail(
        tensor::Tensor::from_vec(tape->tape.rows(), tape->tape.cols(), std::vector<float>(weights, weights + count)));
    ok_or_fail(tape->tape.apply(w, tensor::TensorBackend::Auto));
    const auto updated = w.data();
    std::memcpy(weights, updated.data(), std::min(updated.size(), count) * sizeof(float));
    return 0;
  });
}

// The encoder is only read here, so one encoder handle can serve several tapes in turn.
int32_t qn_pure_hypergrad_absorb_text(qn_pure_hypergrad* tape, const qn_pure_encoder* encoder, const char* text) {
  return guarded<int32_t>("qn_pure_hypergrad_absorb_text", -1, [&] {
    check_pointer(tape, 8, "hypergrad handle");
    check_pointer(encoder, 4, "encoder handle");
    check_text(text);
    ok_or_fail(tape->tape.absorb_text(encoder->encoder, text));
    return 0;
  });
}

qn_pure_topos* qn_pure_topos_new(float curvature, float tolerance, float saturation, size_t max_depth,
                                 size_t max_volume) {
  return guarded<qn_pure_topos*>("qn_pure_topos_new", nullptr, [&] {
    return new qn_pure_topos{
        ok_or_fail(OpenCartesianTopos::create(curvature, tolerance, saturation, max_depth, max_volume))};
  });
}

// Null returns before the pointer check, which would otherwise record it as an error. The same
// order is used in the other free functions.
void qn_pure_topos_free(qn_pure_topos* topos) {
  guarded_void("qn_pure_topos_free", [&] {
    if (!topos) return;
    check_pointer(topos, 8, "topos handle");
    delete topos;
  });
}

}  // extern "C"

namespace qn::pure::c_api {

// Taking the addresses makes the functions referenced, so the linker has to keep them. The table
// is static and ends with a null entry, which is how a reader finds its end without a count.
const void* const* exported_functions() {
  static const void* const table[] = {
      reinterpret_cast<const void*>(&qn_pure_last_error),
      reinterpret_cast<const void*>(&qn_pure_clear_last_error),
      reinterpret_cast<const void*>(&qn_pure_encoder_new),
      reinterpret_cast<const void*>(&qn_pure_encoder_free),
      reinterpret_cast<const void*>(&qn_pure_encoder_encode_z_space),
      reinterpret_cast<const void*>(&qn_pure_hypergrad_new),
      reinterpret_cast<const void*>(&qn_pure_hypergrad_with_topos),
      reinterpret_cast<const void*>(&qn_pure_hypergrad_free),
      reinterpret_cast<const void*>(&qn_pure_hypergrad_shape),
      reinterpret_cast<const void*>(&qn_pure_hypergrad_gradient),
      reinterpret_cast<const void*>(&qn_pure_hypergrad_accumulate_pair),
      reinterpret_cast<const void*>(&qn_pure_hypergrad_apply),
      reinterpret_cast<const void*>(&qn_pure_hypergrad_absorb_text),
      reinterpret_cast<const void*>(&qn_pure_topos_new),
      reinterpret_cast<const void*>(&qn_pure_topos_free),
      nullptr};
  return table;
}

}  // namespace qn::pure::c_api
