// Test helpers for the tensor operations: an observer pair that records every
// op and metadata event of the calling thread, small tensor builders and an
// environment override.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/layout_ops.h"
#include "tensor/observe.h"
#include "tensor/tensor.h"
#include "util/env.h"

namespace qn::tensor::optest {

struct OpRecord {
  std::string op;
  std::vector<std::size_t> input;
  std::vector<std::size_t> output;
};

struct MetaRecord {
  std::string op;
  MetaValue data;
};

// Installs recording observers for its lifetime and restores the previous
// ones afterwards. Only events of the creating thread are kept.
class OpCapture {
 public:
  OpCapture() : thread_(std::this_thread::get_id()) {
    previous_op_ = install_op_observer(make_op_observer([this](const OpEvent& e) {
      if (std::this_thread::get_id() != thread_) return;
      std::lock_guard lock(mutex_);
      ops_.push_back({std::string(e.op_name), e.input_shape, e.output_shape});
    }));
    previous_meta_ = install_op_metadata_observer(make_op_metadata_observer([this](const OpMetadataEvent& e) {
      if (std::this_thread::get_id() != thread_) return;
      std::lock_guard lock(mutex_);
      metas_.push_back({std::string(e.op_name), e.data});
    }));
  }
  ~OpCapture() {
    install_op_observer(previous_op_);
    install_op_metadata_observer(previous_meta_);
  }
  OpCapture(const OpCapture&) = delete;
  OpCapture& operator=(const OpCapture&) = delete;

  std::vector<OpRecord> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  std::vector<MetaRecord> metas() const {
    std::lock_guard lock(mutex_);
    return metas_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    ops_.clear();
    metas_.clear();
  }
  // The only metadata event recorded; fails the test when there is not exactly one.
  MetaValue single_meta() const {
    auto m = metas();
    EXPECT_EQ(m.size(), 1u);
    return m.empty() ? MetaValue::object() : m.back().data;
  }

 private:
  std::thread::id thread_;
  mutable std::mutex mutex_;
  std::vector<OpRecord> ops_;
  std::vector<MetaRecord> metas_;
  OpObserver previous_op_;
  OpMetadataObserver previous_meta_;
};

// Sets (or unsets, for nullopt) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), previous_(qn::util::env_get(name)) {
    set(value);
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) qn::util::env_set(name_, *v);
    else qn::util::env_unset(name_);
  }
  const char* name_;
  std::optional<std::string> previous_;
};

inline Tensor make(std::size_t rows, std::size_t cols, std::vector<float> values) {
  auto t = Tensor::from_vec(rows, cols, std::move(values));
  EXPECT_TRUE(t.has_value());
  return t ? *t : Tensor();
}

// The same logical values stored in `layout`.
inline Tensor in_layout(const Tensor& t, Layout layout) {
  auto converted = to_layout(t, layout);
  EXPECT_TRUE(converted.has_value());
  return converted ? *converted : t;
}

// Logical values of any convertible tensor, row-major.
inline std::vector<float> logical(const Tensor& t) {
  auto rm = to_layout(t, Layout::row_major());
  EXPECT_TRUE(rm.has_value());
  if (!rm) return {};
  return std::vector<float>(rm->data().begin(), rm->data().end());
}

inline std::vector<float> values(const Tensor& t) {
  return std::vector<float>(t.data().begin(), t.data().end());
}

// Plain ascending-k sum of rounded products: what the SIMD kernels and the
// row-major naive kernel (for lhs without zeros) produce, bit for bit.
inline std::vector<float> ref_ascending(const std::vector<float>& a, const std::vector<float>& b, std::size_t m,
                                        std::size_t k, std::size_t n) {
  std::vector<float> c(m * n, 0.0f);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (std::size_t t = 0; t < k; ++t) {
        float p = a[i * k + t] * b[t * n + j];
        s = s + p;
      }
      c[i * n + j] = s;
    }
  return c;
}

// Deterministic values in [-range, range) without a generator dependency.
inline std::vector<float> pattern(std::size_t n, float range = 8.0f) {
  std::vector<float> v(n);
  std::uint32_t x = 2463534242u;
  for (auto& e : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    e = (static_cast<float>(x % 100000) / 50000.0f - 1.0f) * range;
  }
  return v;
}

inline std::vector<std::string> keys_of(const MetaValue& v) { return v.keys(); }

inline std::string str_of(const MetaValue& data, const char* key) {
  const MetaValue* m = data.find(key);
  return m && m->kind() == MetaValue::Kind::String ? m->as_string() : std::string("<missing>");
}

// The payloads of the metadata events named `op`, in the order recorded.
inline std::vector<MetaValue> metas_named(const OpCapture& capture, std::string_view op) {
  std::vector<MetaValue> out;
  for (const auto& m : capture.metas())
    if (m.op == op) out.push_back(m.data);
  return out;
}

// The one metadata event named `op`; fails the test when there is not exactly one.
inline MetaValue only_meta(const OpCapture& capture, std::string_view op) {
  const auto found = metas_named(capture, op);
  EXPECT_EQ(found.size(), 1u) << op;
  return found.empty() ? MetaValue::object() : found.front();
}

// only_meta, also failing when no shape event of the same name was recorded.
inline MetaValue only_with_shape(const OpCapture& capture, std::string_view op) {
  bool shape = false;
  for (const auto& e : capture.ops()) shape = shape || e.op == op;
  EXPECT_TRUE(shape) << op << " has no shape event";
  return only_meta(capture, op);
}

inline bool is_null(const MetaValue& d, const char* key) {
  const MetaValue* m = d.find(key);
  return m && m->kind() == MetaValue::Kind::Null;
}

// Typed field readers: each fails the test when the key is missing or holds
// another kind.
inline double num(const MetaValue& d, const char* key) {
  const MetaValue* m = d.find(key);
  const bool ok = m && m->kind() == MetaValue::Kind::Float;
  EXPECT_TRUE(ok) << key;
  return ok ? m->as_float() : std::numeric_limits<double>::quiet_NaN();
}
inline std::uint64_t cnt(const MetaValue& d, const char* key) {
  const MetaValue* m = d.find(key);
  const bool ok = m && m->kind() == MetaValue::Kind::UInt;
  EXPECT_TRUE(ok) << key;
  return ok ? m->as_uint() : ~std::uint64_t{0};
}
inline bool flag(const MetaValue& d, const char* key) {
  const MetaValue* m = d.find(key);
  const bool ok = m && m->kind() == MetaValue::Kind::Bool;
  EXPECT_TRUE(ok) << key;
  return ok && m->as_bool();
}

}  // namespace qn::tensor::optest
