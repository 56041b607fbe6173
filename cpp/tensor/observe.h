// Op observability: two process-wide observer slots and the events that
// operations hand to them.
//
// How to use it from an operation:
//   1. After the result exists and has passed the operation's checks, call
//        emit_op_event("my_op", {rows, cols}, {out_rows, out_cols});
//   2. Then call the operation's metadata emitter, an instance of
//        emit_op_metadata("my_op", [&] { MetaValue d = MetaValue::object(); ...; return d; });
//      The builder runs only when a metadata observer is installed and this
//      thread is not already inside one, so an operation passes references to
//      values it already holds and leaves all formatting to the builder.
//   Shared member helpers: put_op_facts (backend, requested_backend, kernel,
//   kind, the dimension members, layout, empty), put_fallback_added (the
//   "fallback" member in its added form), op_fallback_attribute (the nested
//   fallback object), insert_value_stats_attributes (gradient statistics).
//
// With no observer installed an emission costs one relaxed atomic load and
// builds nothing. Observers run on the emitting thread, after the slot lock has
// been released; an exception escaping an observer (or a builder) is swallowed.
// An observer that emits into its own slot on the same thread has those nested
// events dropped; each slot has its own per-thread guard.
//
// Thread safety: every function here may be called from any thread.
// Observers must be safe to call concurrently.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qn::tensor {

struct Layout;
class Tensor;

// ---------------------------------------------------------------------------
// Metadata values: a small JSON value whose objects keep their members in
// ascending byte order of the keys (each key once; putting an existing key
// replaces its value). Number kinds are preserved: unsigned and signed
// integers stay integers, floats stay floats. Non-finite floats become null.
// Walk it with kind()/keys()/value_at()/items(), or take its JSON text with dump().

class MetaValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  MetaValue() noexcept = default;  // null
  MetaValue(const MetaValue& other);
  MetaValue& operator=(const MetaValue& other);
  // A value moved from by construction is null; move assignment swaps.
  MetaValue(MetaValue&& other) noexcept
      : kind_(std::exchange(other.kind_, Kind::Null)),
        scalar_(other.scalar_),
        body_(std::exchange(other.body_, nullptr)),
        string_(std::move(other.string_)) {}
  MetaValue& operator=(MetaValue&& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(scalar_, other.scalar_);
    std::swap(body_, other.body_);
    string_.swap(other.string_);
    return *this;
  }
  ~MetaValue() {
    if (body_) release_body();
  }

  static MetaValue null() { return MetaValue(); }
  static MetaValue boolean(bool v) { return MetaValue(Kind::Bool, Scalar{.b = v}); }
  static MetaValue uint(std::uint64_t v) { return MetaValue(Kind::UInt, Scalar{.u = v}); }
  static MetaValue integer(std::int64_t v) { return MetaValue(Kind::Int, Scalar{.i = v}); }
  // The exact double value of the f32; NaN and infinities give null.
  static MetaValue f32(float v);
  // NaN and infinities give null.
  static MetaValue f64(double v);
  static MetaValue string(std::string_view v);
  static MetaValue array();
  static MetaValue object();

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Accessors; calling one on a value of another kind is a qn::Panic.
  bool as_bool() const;
  std::uint64_t as_uint() const;
  std::int64_t as_int() const;
  double as_float() const;
  const std::string& as_string() const;

  // Objects. put* on a value that is not an object is a qn::Panic.
  MetaValue& put(std::string_view key, MetaValue value);
  MetaValue& put_null(std::string_view key) { return put(key, MetaValue()); }
  MetaValue& put_bool(std::string_view key, bool v) { return put(key, boolean(v)); }
  MetaValue& put_uint(std::string_view key, std::uint64_t v) { return put(key, uint(v)); }
  MetaValue& put_int(std::string_view key, std::int64_t v) { return put(key, integer(v)); }
  MetaValue& put_f32(std::string_view key, float v) { return put(key, f32(v)); }
  MetaValue& put_f64(std::string_view key, double v) { return put(key, f64(v)); }
  MetaValue& put_str(std::string_view key, std::string_view v) { return put(key, string(v)); }
  // Member lookup; nullptr when absent or when this is not an object.
  const MetaValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The key and the value of the i-th member in ascending key order
  // (std::out_of_range past the end). Walking members with these never copies.
  std::string_view key_at(std::size_t i) const;
  const MetaValue& value_at(std::size_t i) const;
  // All keys in ascending byte order. An object whose members were not put in
  // ascending order builds these lists once on first use, so prefer
  // key_at/value_at in hot code.
  const std::vector<std::string>& keys() const;

  // Arrays.
  void push(MetaValue value);
  // The items of an array, or the member values of an object in key order.
  const std::vector<MetaValue>& items() const;

  // Number of members (object) or items (array); 0 otherwise.
  std::size_t size() const noexcept;

  // Compact JSON text (members in key order; floats in shortest round-trip
  // form with a decimal point, so 64.0 prints "64.0" and 64 prints "64").
  std::string dump() const;

  bool operator==(const MetaValue& other) const;

 private:
  // Arrays and objects keep their content in one reference-counted body
  // shared by copies and copied before a change (copy on write), so moving or
  // copying a value is cheap; copies may be read from several threads at
  // once. An object stores its members in the order they were first put
  // together with their ascending key order, so a put never moves members.
  // A string is held inline (short texts need no allocation).
  struct Body;
  union Scalar {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  MetaValue(Kind kind, Scalar scalar) noexcept : kind_(kind), scalar_(scalar) {}
  Body& own_body();  // the body, made unshared first
  // Key rank of the first member key not less than `key`.
  static std::size_t key_rank(const Body& body, std::string_view key) noexcept;
  void release_body() noexcept;

  Kind kind_ = Kind::Null;
  Scalar scalar_{.u = 0};
  Body* body_ = nullptr;  // Array and Object only
  std::string string_;    // String only
};

// ---------------------------------------------------------------------------
// Events and observers.

struct OpEvent {
  std::string_view op_name;
  std::vector<std::size_t> input_shape;   // dimensions of all inputs, in operand order
  std::vector<std::size_t> output_shape;  // dimensions of the result
};

struct OpMetadataEvent {
  std::string_view op_name;
  MetaValue data;  // always an object
};

// Shared, reference-counted, thread-safe callables. A null handle means "none".
using OpObserver = std::shared_ptr<const std::function<void(const OpEvent&)>>;
using OpMetadataObserver = std::shared_ptr<const std::function<void(const OpMetadataEvent&)>>;

template <class F>
OpObserver make_op_observer(F&& f) {
  return std::make_shared<const std::function<void(const OpEvent&)>>(std::forward<F>(f));
}
template <class F>
OpMetadataObserver make_op_metadata_observer(F&& f) {
  return std::make_shared<const std::function<void(const OpMetadataEvent&)>>(std::forward<F>(f));
}

// An optional test stored beside an observer: the emitter asks
// `wants(context)` before it builds an event for that observer, and a false
// answer means nobody would look at the event, so nothing is built and the
// observer is not called. `context` must live as long as the observer (it
// normally points into the observer's own state). A throwing test counts as
// false.
struct ObserverDemand {
  bool (*wants)(const void* context) = nullptr;
  const void* context = nullptr;
};

// Store `observer` (with its demand test, if any) in the slot (null clears
// it); returns the previous observer.
OpObserver install_op_observer(OpObserver observer, ObserverDemand demand = {});
OpMetadataObserver install_op_metadata_observer(OpMetadataObserver observer,
                                                ObserverDemand demand = {});

// A metadata observer together with its demand test.
struct InstalledOpMetadataObserver {
  OpMetadataObserver observer;
  ObserverDemand demand;
  // True when the observer exists and its demand test (if any) wants events.
  bool wants() const;
};
// install_op_metadata_observer that also hands back the previous demand test,
// so a chaining observer can put both back.
InstalledOpMetadataObserver exchange_op_metadata_observer(OpMetadataObserver observer, ObserverDemand demand = {});

namespace detail {
// True while the slot holds an observer; written under the slot's lock. Lets
// emissions skip the lock and every allocation when nobody listens.
inline std::atomic<bool> g_op_observer_present{false};
inline std::atomic<bool> g_op_metadata_observer_present{false};

void emit_op_event_slow(std::string_view op_name, std::span<const std::size_t> input_shape,
                        std::span<const std::size_t> output_shape);
using MetaBuilderFn = MetaValue (*)(void* context);
void emit_op_metadata_slow(std::string_view op_name, MetaBuilderFn build, void* context);
}  // namespace detail

// True when a metadata observer is installed (a hint; events may still be
// dropped by the re-entry guard).
inline bool op_metadata_observer_present() noexcept {
  return detail::g_op_metadata_observer_present.load(std::memory_order_acquire);
}

inline void emit_op_event(std::string_view op_name, std::span<const std::size_t> input_shape,
                          std::span<const std::size_t> output_shape) {
  if (!detail::g_op_observer_present.load(std::memory_order_acquire)) return;
  detail::emit_op_event_slow(op_name, input_shape, output_shape);
}
inline void emit_op_event(std::string_view op_name, std::initializer_list<std::size_t> input_shape,
                          std::initializer_list<std::size_t> output_shape) {
  if (!detail::g_op_observer_present.load(std::memory_order_acquire)) return;
  detail::emit_op_event_slow(op_name, std::span(input_shape.begin(), input_shape.size()),
                             std::span(output_shape.begin(), output_shape.size()));
}

// Generic metadata emission: `build` (a callable returning a MetaValue object)
// runs at most once, only when an event will be delivered.
template <class Builder>
void emit_op_metadata(std::string_view op_name, Builder&& build) {
  if (!detail::g_op_metadata_observer_present.load(std::memory_order_acquire)) return;
  using B = std::remove_reference_t<Builder>;
  detail::emit_op_metadata_slow(
      op_name, [](void* ctx) -> MetaValue { return (*static_cast<B*>(ctx))(); },
      const_cast<void*>(static_cast<const void*>(std::addressof(build))));
}

// ---------------------------------------------------------------------------
// Shared metadata members.

// a × b, saturating at the largest unsigned 64-bit value.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept;

// {"from": "wgpu", "message": message (only when given), "reason": reason, "to": to}
MetaValue op_fallback_attribute(std::string_view to, std::string_view reason,
                                std::optional<std::string_view> message = std::nullopt);

// Which steps of the added "fallback" form an emitter performs: (1) a GPU error
// text present gives the fallback with that message; (2) otherwise a request
// label "wgpu" gives the fallback without message.
enum class FallbackSteps { Both, ErrorOnly, LabelOnly };
void put_fallback_added(MetaValue& data, const std::optional<std::string>& gpu_error,
                        std::string_view request_label, FallbackSteps steps = FallbackSteps::Both);

// The facts that lead every tensor-op metadata event of the core.
struct OpMetaFacts {
  std::string_view backend;    // "cpu", "wgpu_dense", "view", "composite"
  std::string_view requested;  // "auto", "cpu", "wgpu"
  std::string_view kernel;     // "scalar", "tensor_util.add", "metadata", ...
  std::string_view kind;       // "elementwise", "reduction", ...
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t output_rows = 0;
  std::uint64_t output_cols = 0;
  const Layout* layout = nullptr;  // layout of the first input (must be set)
};

// "backend", "requested_backend", "kernel", "kind", "rows", "cols", "values",
// "output_rows", "output_cols", "output_values", "layout", "empty".
void put_op_facts(MetaValue& data, const OpMetaFacts& facts);
// "rows", "cols", "values", "output_rows", "output_cols", "output_values", "empty".
void put_shape_facts(MetaValue& data, std::uint64_t rows, std::uint64_t cols,
                     std::uint64_t output_rows, std::uint64_t output_cols);
// "<prefix>_rows", "<prefix>_cols", "<prefix>_layout" of a tensor (prefix "rhs").
void put_tensor_facts(MetaValue& data, std::string_view prefix, const Tensor& tensor);
// The layout's name: "row_major", "col_major", "tiled", "chimera".
std::string_view layout_label(const Layout& layout);

// Gradient statistics handed to insert_value_stats_attributes.
struct ValueStatsFacts {
  std::uint64_t finite_values = 0;
  std::uint64_t near_zero_values = 0;
  float l1 = 0.0f;
  float l2 = 0.0f;
  float linf = 0.0f;
};
// prefix + "_finite_values", "_l1", "_l2", "_linf", "_rms", "_mean_abs", "_near_zero_values".
void insert_value_stats_attributes(MetaValue& data, std::string_view prefix,
                                   const ValueStatsFacts& stats);

// ---------------------------------------------------------------------------
// Metadata emitters of the layout, elementwise, broadcast and reduction
// operations. `facts` carries the shared leading facts; `fallback` is the GPU
// error text of a failed attempt that fell back to the CPU.

void emit_reshape_metadata(std::string_view op, const OpMetaFacts& facts, bool zero_copy);
void emit_cat_rows_metadata(std::string_view op, const OpMetaFacts& facts, std::uint64_t inputs);

void emit_unary_op_gpu_metadata(std::string_view op, const OpMetaFacts& facts);
void emit_unary_op_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                const std::optional<std::string>& fallback);

void emit_elementwise_binary_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                          const Tensor& other);
void emit_elementwise_binary_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                          const Tensor& other,
                                          const std::optional<std::string>& fallback);

void emit_add_scaled_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                  const Tensor& other, float factor);
void emit_add_scaled_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                  const Tensor& other, float factor,
                                  const std::optional<std::string>& fallback);

void emit_scale_gpu_metadata(std::string_view op, const OpMetaFacts& facts, float factor);
void emit_scale_cpu_metadata(std::string_view op, const OpMetaFacts& facts, float factor,
                             const std::optional<std::string>& fallback);

void emit_mul_row_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                               std::span<const float> row);
void emit_mul_row_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                               std::span<const float> row,
                               const std::optional<std::string>& fallback);

void emit_row_affine_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                  std::span<const float> scale, std::span<const float> bias);
void emit_row_affine_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                  std::span<const float> scale, std::span<const float> bias,
                                  const std::optional<std::string>& fallback);

void emit_add_row_inplace_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                       std::span<const float> bias);
void emit_add_row_inplace_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                       std::span<const float> bias,
                                       const std::optional<std::string>& fallback);

// Row statistics of the projection: rows with a positive squared norm and the
// largest row norm.
struct PoincareFacts {
  float curvature = 0.0f;
  float radius_scale = 0.0f;
  std::uint64_t nonzero_rows = 0;
  float max_row_l2 = 0.0f;
};
void emit_project_to_poincare_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                           const PoincareFacts& poincare);
void emit_project_to_poincare_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                           const PoincareFacts& poincare,
                                           const std::optional<std::string>& fallback);

void emit_sum_axis0_gpu_metadata(std::string_view op, const OpMetaFacts& facts);
void emit_sum_axis0_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                 const std::optional<std::string>& fallback);
void emit_sum_axis0_empty_metadata(std::string_view op, const OpMetaFacts& facts);

void emit_sum_axis0_scaled_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                        float factor);
void emit_sum_axis0_scaled_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                        float factor, const std::optional<std::string>& fallback);
void emit_sum_axis0_scaled_empty_metadata(std::string_view op, const OpMetaFacts& facts,
                                          float factor);

void emit_sum_axis1_metadata(std::string_view op, const OpMetaFacts& facts);

void emit_sum_abs_gpu_metadata(std::string_view op, const OpMetaFacts& facts, float sum);
void emit_sum_abs_cpu_metadata(std::string_view op, const OpMetaFacts& facts, float sum,
                               const std::optional<std::string>& fallback);
void emit_squared_l2_norm_gpu_metadata(std::string_view op, const OpMetaFacts& facts, float sum);
void emit_squared_l2_norm_cpu_metadata(std::string_view op, const OpMetaFacts& facts, float sum,
                                       const std::optional<std::string>& fallback);

void emit_mean_squared_error_metadata(std::string_view op, const OpMetaFacts& facts,
                                      const Tensor& target);

struct HyperbolicDistanceFacts {
  float curvature = 0.0f;
  float scale = 0.0f;
  float sum_norm = 0.0f;
  float sum_inner = 0.0f;
  float denom = 0.0f;
  float distance = 0.0f;
};
void emit_hyperbolic_distance_metadata(std::string_view op, const OpMetaFacts& facts,
                                       const Tensor& other, const HyperbolicDistanceFacts& dist);

}  // namespace qn::tensor
