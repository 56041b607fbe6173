/*
 * Drives the C interface at its two error boundaries: a panic inside a guarded function must come
 * back as that function's failure value, and a last-error message must stay with its thread. The
 * first test arms a panic by function name, makes the call and reads the message, one table row at
 * a time. The second holds the message pointer while another thread fails, then compares it.
 */
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pure/c_api/c_api.h"
#include "pure/c_api/qn_pure.h"

namespace qn::pure {
namespace {

// Injects a panic into one function's guard for the lifetime of the guard object.
struct InjectedPanic {
  explicit InjectedPanic(const char* name) { c_api::set_injected_panic(std::string(name)); }
  // Disarms the panic on scope exit, so the next call or cleanup runs normally.
  ~InjectedPanic() { c_api::set_injected_panic(std::nullopt); }
};

// Maps null to "(none)", because building a std::string from a null pointer is undefined.
std::string last_error() {
  const char* e = qn_pure_last_error();
  return e ? e : "(none)";
}

TEST(PureCInterface, EveryGuardTurnsAPanicIntoItsFailureValue) {
  qn_pure_encoder* enc = qn_pure_encoder_new(-1.0f, 1.0f);
  qn_pure_hypergrad* tape = qn_pure_hypergrad_new(1, 2, -1.0f, 0.1f);
  qn_pure_topos* topos = qn_pure_topos_new(-1.0f, 1e-6f, 1.0f, 8, 8);
  ASSERT_TRUE(enc && tape && topos);
  float buf[2] = {1.0f, 2.0f};
  size_t rows = 0, cols = 0;
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the failure value came back
  };
  // Each name both arms the panic and forms the expected message. The free calls return nothing,
  // so they report true and are judged by the message alone.
  const Case cases[] = {
      {"qn_pure_encoder_new", [&] { return qn_pure_encoder_new(-1.0f, 1.0f) == nullptr; }},
      {"qn_pure_encoder_encode_z_space", [&] { return qn_pure_encoder_encode_z_space(enc, "a", nullptr, 0) == 0; }},
      {"qn_pure_hypergrad_new", [&] { return qn_pure_hypergrad_new(1, 1, -1.0f, 0.1f) == nullptr; }},
      {"qn_pure_hypergrad_with_topos", [&] { return qn_pure_hypergrad_with_topos(1, 1, -1.0f, 0.1f, topos) == nullptr; }},
      {"qn_pure_hypergrad_shape", [&] { return qn_pure_hypergrad_shape(tape, &rows, &cols) == -1; }},
      {"qn_pure_hypergrad_gradient", [&] { return qn_pure_hypergrad_gradient(tape, nullptr, 0) == 0; }},
      {"qn_pure_hypergrad_accumulate_pair", [&] { return qn_pure_hypergrad_accumulate_pair(tape, buf, 2, buf, 2) == -1; }},
      {"qn_pure_hypergrad_apply", [&] { return qn_pure_hypergrad_apply(tape, buf, 2) == -1; }},
      {"qn_pure_hypergrad_absorb_text", [&] { return qn_pure_hypergrad_absorb_text(tape, enc, "a") == -1; }},
      {"qn_pure_topos_new", [&] { return qn_pure_topos_new(-1.0f, 1e-6f, 1.0f, 8, 8) == nullptr; }},
      {"qn_pure_encoder_free", [&] { qn_pure_encoder_free(enc); return true; }},
      {"qn_pure_hypergrad_free", [&] { qn_pure_hypergrad_free(tape); return true; }},
      {"qn_pure_topos_free", [&] { qn_pure_topos_free(topos); return true; }},
  };
  for (const Case& c : cases) {
    // Without this, a call that records nothing would show the previous row's message.
    qn_pure_clear_last_error();
    {
      InjectedPanic inject(c.name);
      EXPECT_TRUE(c.call()) << c.name;
    }
    EXPECT_EQ(last_error(), std::string("panic in ") + c.name);
  }
  // The injected frees released nothing: the handles still work.
  EXPECT_EQ(qn_pure_hypergrad_shape(tape, &rows, &cols), 0);
  EXPECT_EQ(buf[0], 1.0f);  // the panicking apply left the buffer
  qn_pure_encoder_free(enc);
  qn_pure_hypergrad_free(tape);
  qn_pure_topos_free(topos);
}

TEST(PureCInterface, LastErrorIsPerThreadAndStableUntilTheNextFailure) {
  qn_pure_clear_last_error();
  EXPECT_EQ(qn_pure_hypergrad_new(0, 1, -1.0f, 0.1f), nullptr);
  // Keeps the raw pointer, since the later check compares addresses as well as text.
  const char* first = qn_pure_last_error();
  ASSERT_NE(first, nullptr);
  std::string seen_there = "unset";
  std::thread other([&] {
    seen_there = qn_pure_last_error() ? "set" : "none";
    // A positive curvature is refused, so this thread records its own error after sampling the
    // empty state.
    qn_pure_topos_new(1.0f, 1e-6f, 1.0f, 1, 1);
  });
  other.join();
  EXPECT_EQ(seen_there, "none");
  EXPECT_EQ(qn_pure_last_error(), first);
  EXPECT_STREQ(first, "invalid tensor dimensions (0 x 1)");
}

}  // namespace
}  // namespace qn::pure
