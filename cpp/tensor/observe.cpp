/*
 * Holds reference-counted metadata values and delivers operation events built from them to the two
 * process-wide observers. An emitter wraps its facts in a builder lambda; the slow path copies the
 * observer and its demand test out of the slot under a shared lock, asks the test, then runs the
 * builder and the observer with a per-thread flag set. The builder fills an object through put,
 * which keeps members findable in key order without moving them. Bodies of arrays and objects are
 * shared between copies, so a change first goes through own_body, and a body whose last reference
 * goes returns to a small per-thread pool. Exceptions from a builder, an observer or a demand test
 * stop at the emission and never reach the operation.
 */
#include "tensor/observe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "tensor/meta_json.h"
#include "tensor/tensor.h"
#include "util/panic.h"

namespace qn::tensor {

// ---------------------------------------------------------------------------
// MetaValue

// A body is shared by copies and copied before a change when it is shared
// (copy on write), so copying a metadata object costs one counter increment.
// An object's members stay where they were first put; `order` lists their
// positions in ascending key order once a put broke that order, so a put into
// the middle moves one index instead of every later member.
struct MetaValue::Body {
  // Offsets rather than pointers, because key_chars may reallocate as keys are appended. With the
  // keys "from" and "message" put in that order, the entries are {0, 4} and {4, 7}.
  struct KeyRef {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::atomic<std::uint32_t> refs{1};
  std::string key_chars;             // Object: the member keys' bytes back to back, in the order first put
  std::vector<KeyRef> key_refs;      // Object: where each member's key lies in key_chars
  std::vector<MetaValue> items;      // Object: member values (parallel to key_refs); Array: items
  std::vector<std::uint32_t> order;  // Object: positions in key order; empty while that is the stored order
  // The lists handed out by keys() (and by items() when `order` is not
  // empty), built once, on first use, under the mutex.
  mutable std::mutex sorted_mutex;
  // The lists are mutable because const readers build them, possibly several threads at once on a
  // shared body. The flag is the only part read without the mutex, so the lists may be read only
  // after it was seen true.
  mutable std::atomic<bool> sorted_ready{false};
  mutable std::vector<std::string> sorted_keys;
  mutable std::vector<MetaValue> sorted_items;

  Body() = default;
  // The counter, the mutex and the sorted lists are deliberately left out: the copy starts with
  // one reference and builds its own lists when asked. Nested arrays and objects are not cloned
  // here; copying `items` just adds a reference to each nested body.
  Body(const Body& other)
      : key_chars(other.key_chars), key_refs(other.key_refs), items(other.items), order(other.order) {}

  std::size_t members() const { return key_refs.size(); }
  // Stored position of the member with key rank `rank`.
  std::size_t position(std::size_t rank) const { return order.empty() ? rank : order[rank]; }
  // The view points into key_chars, so it lasts only until a put appends to that string or the
  // body goes away. The position is a stored position, not a key rank, and is not range checked.
  std::string_view key(std::size_t position) const {
    const KeyRef r = key_refs[position];
    return {key_chars.data() + r.offset, r.length};
  }

  // Called after every change of an unshared body.
  void changed() {
    // Relaxed access is enough since the caller holds the only reference and no other thread can
    // be reading the lists. References handed out earlier by keys() or items() must not be used
    // after this.
    if (sorted_ready.load(std::memory_order_relaxed)) {
      sorted_ready.store(false, std::memory_order_relaxed);
      sorted_keys.clear();
      sorted_items.clear();
    }
  }

  void build_sorted() const {
    // Double-checked locking: the acquire load pairs with the release store at the end, so a
    // thread that sees true also sees the finished lists. The second check, under the mutex, stops
    // a thread that waited there from rebuilding lists that others are already reading.
    if (sorted_ready.load(std::memory_order_acquire)) return;
    std::lock_guard lock(sorted_mutex);
    if (sorted_ready.load(std::memory_order_relaxed)) return;
    sorted_keys.clear();
    sorted_items.clear();
    sorted_keys.reserve(members());
    for (std::size_t rank = 0; rank < members(); ++rank) sorted_keys.emplace_back(key(position(rank)));
    // When the stored order is already the key order, items() returns `items` itself and no second
    // list is needed. Otherwise the values are copied by rank, which gives each nested body one
    // more reference until the lists are cleared.
    if (!order.empty()) {
      sorted_items.reserve(order.size());
      for (const std::uint32_t p : order) sorted_items.push_back(items[p]);
    }
    sorted_ready.store(true, std::memory_order_release);
  }

  // A fresh body (one reference), from this thread's pool when it has one.
  static Body* make();
  // Frees a body whose last reference is gone, or keeps it, emptied with its
  // storage, in this thread's pool: building a metadata event then needs no
  // allocation for its body or its members. Bodies that grew large are freed.
  static void recycle(Body* body) noexcept;

 private:
  class Pool;
};

class MetaValue::Body::Pool {
 public:
  // These limits bound what an idle thread holds on to: at most 16 bodies, each within the member
  // and key byte limits that recycle() checks.
  static constexpr std::size_t kBodies = 16;
  static constexpr std::size_t kMembers = 64;
  static constexpr std::size_t kKeyBytes = 2048;

  ~Pool() {
    // Pooled bodies were emptied before they were kept, so deleting them releases no nested values
    // and cannot call back into this pool while it is being destroyed.
    for (std::size_t i = 0; i < count_; ++i) delete bodies_[i];
    count_ = 0;
    gone = true;
  }

  Body* take() { return count_ ? bodies_[--count_] : nullptr; }
  // On false the pool has not taken the body and the caller must still free it.
  bool keep(Body* body) {
    if (count_ == kBodies) return false;
    bodies_[count_++] = body;
    return true;
  }

  static Pool* of_thread() {
    // `gone` is a plain flag with no destructor, so it can still be read after the pool's own
    // destructor has run. Without this test, a value released late in thread exit would reach a
    // destroyed pool.
    if (gone) return nullptr;
    thread_local Pool pool;
    return &pool;
  }

 private:
  // Set when this thread's pool is destroyed (bodies released later in the
  // thread's exit are freed directly).
  static thread_local bool gone;
  Body* bodies_[kBodies] = {};
  std::size_t count_ = 0;
};

thread_local bool MetaValue::Body::Pool::gone = false;

MetaValue::Body* MetaValue::Body::make() {
  // A pooled body is handed out as it is: recycle() has already emptied it and set its counter
  // back to 1. Its vectors keep their capacity, which is the point of the pool.
  if (Pool* pool = Pool::of_thread())
    if (Body* body = pool->take()) return body;
  return new Body();
}

void MetaValue::Body::recycle(Body* body) noexcept {
  // Capacity is tested, not size, because capacity is the memory a pooled body would retain. A
  // body that ever built its sorted keys fails the test too, since clearing a vector keeps its
  // storage, so such bodies are deleted instead of pooled.
  const bool small = body->key_refs.capacity() <= Pool::kMembers && body->items.capacity() <= Pool::kMembers &&
                     body->order.capacity() <= Pool::kMembers && body->key_chars.capacity() <= Pool::kKeyBytes &&
                     body->sorted_keys.capacity() == 0 && body->sorted_items.capacity() == 0;
  Pool* pool = small ? Pool::of_thread() : nullptr;
  if (!pool) {
    delete body;
    return;
  }
  // Nested values go first (their bodies may land in the pool too).
  body->items.clear();
  body->key_chars.clear();
  body->key_refs.clear();
  body->order.clear();
  body->sorted_ready.store(false, std::memory_order_relaxed);
  body->refs.store(1, std::memory_order_relaxed);
  // Clearing the nested values above can itself put bodies into this pool and fill it, so there
  // may be no room left even if there was some on entry.
  if (!pool->keep(body)) delete body;
}

namespace {
// Shared empty lists, so keys() and items() can return a reference even for a value that has no
// body or no members.
const std::vector<std::string> kNoKeys;
const std::vector<MetaValue> kNoItems;
}  // namespace

MetaValue::MetaValue(const MetaValue& other)
    : kind_(other.kind_), scalar_(other.scalar_), body_(other.body_), string_(other.string_) {
  // Relaxed is enough for an increment: `other` already holds a reference, so the body cannot
  // disappear meanwhile. The ordering that matters is on the decrements.
  if (body_) body_->refs.fetch_add(1, std::memory_order_relaxed);
}

MetaValue& MetaValue::operator=(const MetaValue& other) {
  // Copies first and then swaps with the temporary, whose destructor releases the old content. The
  // new reference is therefore taken before the old one is dropped, which matters when `other`
  // lives inside this value's own body.
  if (this != &other) *this = MetaValue(other);
  return *this;
}

void MetaValue::release_body() noexcept {
  // Whoever takes the counter from 1 to 0 owns the cleanup. Acquire-release makes the other
  // holders' earlier use of the body visible to that thread before the body is emptied.
  if (body_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Body::recycle(body_);
  body_ = nullptr;
}

MetaValue::Body& MetaValue::own_body() {
  // A count of 1 means this value is the sole holder, and the acquire load makes the reads of
  // former holders complete before the body is changed in place. Every mutating method must go
  // through here, or a change would show up in all copies.
  if (body_->refs.load(std::memory_order_acquire) != 1) {
    Body* copy = new Body(*body_);
    // The other holders may have let go while the copy was being made, so this decrement can be
    // the last one and must then free the old body. With a count of 2, the usual result is that
    // the old body stays with the other holder at 1.
    if (body_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Body::recycle(body_);
    body_ = copy;
  }
  return *body_;
}

const std::vector<std::string>& MetaValue::keys() const {
  if (!body_ || body_->members() == 0) return kNoKeys;
  body_->build_sorted();
  return body_->sorted_keys;
}

const std::vector<MetaValue>& MetaValue::items() const {
  if (!body_) return kNoItems;
  // Arrays never fill `order`, so they always take this direct path, as do objects whose members
  // were put in ascending order.
  if (body_->order.empty()) return body_->items;
  body_->build_sorted();
  return body_->sorted_items;
}

std::size_t MetaValue::size() const noexcept { return body_ ? body_->items.size() : 0; }

std::string_view MetaValue::key_at(std::size_t i) const {
  if (!body_ || i >= body_->members()) throw std::out_of_range("metadata member index out of range");
  return body_->key(body_->position(i));
}

const MetaValue& MetaValue::value_at(std::size_t i) const {
  if (!body_) return kNoItems.at(i);
  // For an object, `i` is a key rank and goes through `order`; for an array it is the item index.
  // Only the outer lookup is checked, because the entries of `order` are positions that exist in
  // `items`. A value without a body ends in the empty list's at(), which throws the same
  // std::out_of_range.
  return body_->order.empty() ? body_->items.at(i) : body_->items[body_->order.at(i)];
}

// Widening is exact, so the stored number is the float's true value and not the decimal it was
// written as: 0.1f is kept as about 0.10000000149.
MetaValue MetaValue::f32(float v) { return f64(static_cast<double>(v)); }

MetaValue MetaValue::f64(double v) {
  MetaValue m;
  // Only finite numbers ever get Kind::Float, so operator== never meets a NaN and a value compares
  // equal to its copy.
  if (!std::isfinite(v)) return m;
  m.kind_ = Kind::Float;
  m.scalar_.f = v;
  return m;
}

MetaValue MetaValue::string(std::string_view v) {
  MetaValue m;
  m.kind_ = Kind::String;
  m.string_.assign(v.data(), v.size());
  return m;
}

MetaValue MetaValue::array() {
  MetaValue m;
  m.kind_ = Kind::Array;
  // Arrays and objects get a body even while empty. find(), push() and operator== rely on this and
  // use body_ without a null test once they know the kind.
  m.body_ = Body::make();
  return m;
}

MetaValue MetaValue::object() {
  MetaValue m;
  m.kind_ = Kind::Object;
  m.body_ = Body::make();
  return m;
}

namespace {

[[noreturn]] void wrong_kind(const char* wanted) {
  qn::panic(std::string("metadata value is not ") + wanted);
}

}  // namespace

bool MetaValue::as_bool() const {
  if (kind_ != Kind::Bool) wrong_kind("a boolean");
  return scalar_.b;
}

std::uint64_t MetaValue::as_uint() const {
  // Kinds are matched strictly, with no conversion: a 5 stored with put_uint can be read with
  // as_uint, but as_int panics on it even though the number would fit.
  if (kind_ != Kind::UInt) wrong_kind("an unsigned integer");
  return scalar_.u;
}

std::int64_t MetaValue::as_int() const {
  if (kind_ != Kind::Int) wrong_kind("a signed integer");
  return scalar_.i;
}

double MetaValue::as_float() const {
  if (kind_ != Kind::Float) wrong_kind("a float");
  return scalar_.f;
}

const std::string& MetaValue::as_string() const {
  if (kind_ != Kind::String) wrong_kind("a string");
  return string_;
}

namespace {

// Byte-wise (unsigned) order of short keys without a library call per
// comparison: metadata keys are a few to a few dozen bytes and often share a
// prefix, so eight bytes are compared at a time (big-endian words order like
// their bytes).
inline bool key_less(std::string_view a, std::string_view b) noexcept {
  // "output_cols" and "output_rows" differ in their eighth byte, so one word comparison settles
  // them. When one key is a prefix of the other, as "rhs" is of "rhs_cols", no byte decides and
  // the shorter key comes first.
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    // memcpy, because a key may start at any byte offset in key_chars and need not be aligned. The
    // byte swap below turns words loaded on a little-endian machine into the big-endian form whose
    // numeric order is the byte order.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

std::size_t MetaValue::key_rank(const Body& body, std::string_view key) noexcept {
  // A binary search over ranks, not stored positions, so it needs `order` to be correct. It
  // returns members() when every key is smaller, and callers must compare the key at the returned
  // rank to learn whether it is an exact match.
  std::size_t lo = 0, hi = body.members();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (key_less(body.key(body.position(mid)), key)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

MetaValue& MetaValue::put(std::string_view key, MetaValue value) {
  if (kind_ != Kind::Object) wrong_kind("an object");
  Body& body = own_body();
  std::vector<std::uint32_t>& order = body.order;
  const std::size_t n = body.members();
  // Fast path for keys arriving in ascending order: while `order` is empty, the last stored member
  // has the greatest key, so one comparison proves the new key belongs at the end. Once `order` is
  // in use the last stored member says nothing about rank, and the search is needed.
  const std::size_t rank =
      order.empty() && (n == 0 || key_less(body.key(n - 1), key)) ? n : key_rank(body, key);
  if (rank < n) {
    const std::size_t at = body.position(rank);
    if (body.key(at) == key) {
      // Replacing keeps the stored key, its position and its rank, so `order` stays valid; only
      // the sorted value list becomes stale.
      body.items[at] = std::move(value);
      body.changed();
      return *this;
    }
  }
  // Offsets, lengths and positions are stored in 32 bits. The subtraction cannot wrap, since each
  // earlier put passed this same test and so kept key_chars within the limit.
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (n >= kLimit || key.size() > kLimit - body.key_chars.size())
    qn::panic("metadata object exceeds its member limit");
  // Metadata objects hold a dozen or two members: grow in one step.
  if (n == body.key_refs.capacity()) {
    // An empty body gets room for 16 members and 256 key bytes; a full one with 16 members grows
    // to 32. The key bytes are only an estimate, and append() still grows the string if the keys
    // are longer.
    const std::size_t cap = std::max<std::size_t>(16, 2 * n);
    body.key_refs.reserve(cap);
    body.items.reserve(cap);
    body.key_chars.reserve(std::max<std::size_t>(256, 2 * body.key_chars.size()));
  }
  if (rank < n) {
    // Out of key order: from now on the order is kept beside the members.
    if (order.empty()) {
      order.reserve(body.key_refs.capacity());
      for (std::size_t i = 0; i < n; ++i) order.push_back(static_cast<std::uint32_t>(i));
    }
    // Example: putting "from", "reason", "message" stores them at positions 0, 1, 2. The third has
    // rank 1, so `order` starts as 0, 1 and becomes 0, 2, 1. A later "to" has the highest rank and
    // simply adds 3 at the end.
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(rank), static_cast<std::uint32_t>(n));
  } else if (!order.empty()) {
    order.push_back(static_cast<std::uint32_t>(n));
  }
  // The offset is the size of key_chars before the key is added, so this has to come before the
  // append. key_refs and items must grow together, because a position indexes both.
  body.key_refs.push_back({static_cast<std::uint32_t>(body.key_chars.size()), static_cast<std::uint32_t>(key.size())});
  body.key_chars.append(key);
  body.items.push_back(std::move(value));
  body.changed();
  return *this;
}

const MetaValue* MetaValue::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  const Body& body = *body_;
  const std::size_t rank = key_rank(body, key);
  if (rank == body.members()) return nullptr;
  const std::size_t at = body.position(rank);
  if (body.key(at) != key) return nullptr;
  // The pointer leads into the shared body, so it should not be kept across a later put on this
  // value, which may replace the member, move the vector's storage or switch to another body.
  return &body.items[at];
}

void MetaValue::push(MetaValue value) {
  if (kind_ != Kind::Array) wrong_kind("an array");
  Body& body = own_body();
  // No call to changed() is needed: arrays have no keys and no `order`, so the sorted lists are
  // never built for them.
  body.items.push_back(std::move(value));
}

std::string MetaValue::dump() const { return meta_value_dump(*this); }

bool MetaValue::operator==(const MetaValue& other) const {
  // Kinds must match before content is compared, so an unsigned 1, a signed 1 and a float 1.0 are
  // three different values.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return scalar_.b == other.scalar_.b;
    case Kind::UInt: return scalar_.u == other.scalar_.u;
    case Kind::Int: return scalar_.i == other.scalar_.i;
    case Kind::Float: return scalar_.f == other.scalar_.f;
    case Kind::String: return string_ == other.string_;
    case Kind::Array: return body_->items == other.body_->items;
    case Kind::Object: {
      // Members are compared by key rank, so two objects with the same content are equal even when
      // their members were put in a different sequence.
      const std::size_t n = size();
      if (n != other.size()) return false;
      for (std::size_t i = 0; i < n; ++i)
        if (key_at(i) != other.key_at(i) || !(value_at(i) == other.value_at(i))) return false;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Slots and emission

namespace {

template <class Handle>
struct Slot {
  std::shared_mutex mutex;
  Handle observer;
  ObserverDemand demand;
};

// Created by the first install; emission never creates a slot (it returns
// early while the presence flag is false).
Slot<OpObserver>& op_slot() {
  static Slot<OpObserver> slot;
  return slot;
}

Slot<OpMetadataObserver>& metadata_slot() {
  static Slot<OpMetadataObserver> slot;
  return slot;
}

// One flag for each slot, so an operation event observer may still cause metadata events to be
// delivered, and the other way round. Only re-entry into the same slot on the same thread is
// dropped.
thread_local bool t_in_op_observer = false;
thread_local bool t_in_op_metadata_observer = false;

// Sets a per-thread flag for one delivery and always clears it.
class FlagGuard {
 public:
  explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
  // Clears the flag instead of restoring an earlier state. That is correct only because both
  // emitters return before creating a guard when the flag is already set, so guards for one flag
  // never nest.
  ~FlagGuard() { flag_ = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  bool& flag_;
};

template <class Handle>
Handle install(Slot<Handle>& slot, std::atomic<bool>& present, Handle observer,
               ObserverDemand demand) {
  std::unique_lock lock(slot.mutex);
  present.store(static_cast<bool>(observer), std::memory_order_release);
  // Has to come before the swap, while `observer` is still the new handle. Clearing the slot also
  // drops the demand test, so no context pointer outlives the observer it belongs to.
  slot.demand = observer ? demand : ObserverDemand{};
  std::swap(slot.observer, observer);
  // After the swap this is the previous handle. Returning it leaves its release to the caller,
  // after the lock is gone, so an observer's destructor does not run under the slot lock.
  return observer;
}

// A new reference to the slot's observer, or null when the slot is empty or
// its demand test says nobody wants the event. The test runs outside the lock
// while the copied handle keeps its context alive.
template <class Handle>
Handle wanted_handle(Slot<Handle>& slot) {
  Handle observer;
  ObserverDemand demand;
  {
    std::shared_lock lock(slot.mutex);
    // Handle and test are copied under the same lock, so they always belong together even if
    // another thread installs a new pair right afterwards.
    observer = slot.observer;
    demand = slot.demand;
  }
  if (observer && demand.wants) {
    try {
      if (!demand.wants(demand.context)) return nullptr;
    } catch (...) {
      return nullptr;
    }
  }
  return observer;
}

}  // namespace

OpObserver install_op_observer(OpObserver observer, ObserverDemand demand) {
  return install(op_slot(), detail::g_op_observer_present, std::move(observer), demand);
}

OpMetadataObserver install_op_metadata_observer(OpMetadataObserver observer,
                                                ObserverDemand demand) {
  return install(metadata_slot(), detail::g_op_metadata_observer_present, std::move(observer),
                 demand);
}

InstalledOpMetadataObserver exchange_op_metadata_observer(OpMetadataObserver observer, ObserverDemand demand) {
  Slot<OpMetadataObserver>& slot = metadata_slot();
  std::unique_lock lock(slot.mutex);
  // This copy also keeps the old observer alive while the slot is overwritten below, so it cannot
  // be destroyed with the lock held, and the returned demand context stays usable as long as the
  // caller keeps the handle.
  InstalledOpMetadataObserver previous{slot.observer, slot.demand};
  detail::g_op_metadata_observer_present.store(static_cast<bool>(observer), std::memory_order_release);
  slot.demand = observer ? demand : ObserverDemand{};
  slot.observer = std::move(observer);
  return previous;
}

// Gives the same answer as the slot's own test for an observer that is no longer installed, so a
// chaining observer can ask on behalf of the one it replaced.
bool InstalledOpMetadataObserver::wants() const {
  if (!observer) return false;
  if (!demand.wants) return true;
  try {
    return demand.wants(demand.context);
  } catch (...) {
    return false;
  }
}

namespace detail {

void emit_op_event_slow(std::string_view op_name, std::span<const std::size_t> input_shape,
                        std::span<const std::size_t> output_shape) {
  // Tested before the slot is touched, so an event emitted from inside the observer costs no lock
  // and no copy of the handle.
  if (t_in_op_observer) return;
  OpObserver observer = wanted_handle(op_slot());
  if (!observer) return;
  {
    FlagGuard guard(t_in_op_observer);
    try {
      // The shapes are copied into the event, but op_name stays a view of the caller's text. An
      // observer that keeps the event beyond its call must copy the name.
      OpEvent event{op_name, std::vector<std::size_t>(input_shape.begin(), input_shape.end()),
                    std::vector<std::size_t>(output_shape.begin(), output_shape.end())};
      (*observer)(event);
    } catch (...) {
      // An observer cannot fail the operation that emitted.
    }
  }
  // `observer` is released here; if it was replaced meanwhile it dies on this thread.
}

void emit_op_metadata_slow(std::string_view op_name, MetaBuilderFn build, void* context) {
  if (t_in_op_metadata_observer) return;
  OpMetadataObserver observer = wanted_handle(metadata_slot());
  if (!observer) return;
  // Declared after `observer`, so it is destroyed first: the flag is already clear when the handle
  // is released. It also covers the builder, so metadata events emitted while building are dropped
  // as well.
  FlagGuard guard(t_in_op_metadata_observer);
  try {
    OpMetadataEvent event{op_name, build(context)};
    (*observer)(event);
  } catch (...) {
    // Neither the builder nor the observer can fail the operation.
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Shared members

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  // For example, 2^32 rows by 2^32 columns would wrap to 0 and look like an empty tensor; the
  // result is pinned to 2^64 - 1 instead.
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

MetaValue op_fallback_attribute(std::string_view to, std::string_view reason,
                                std::optional<std::string_view> message) {
  // The members are put in ascending key order, with "message" in its sorted place when present,
  // so the object never needs an `order` list.
  MetaValue obj = MetaValue::object();
  obj.put_str("from", "wgpu");
  if (message) obj.put_str("message", *message);
  obj.put_str("reason", reason);
  obj.put_str("to", to);
  return obj;
}

void put_fallback_added(MetaValue& data, const std::optional<std::string>& gpu_error,
                        std::string_view request_label, FallbackSteps steps) {
  // With both steps on, an error text and the label "wgpu", this step adds the fallback with its
  // message and the next one finds it and leaves it alone. With no error text, "wgpu" gives the
  // version without a message and "auto" adds nothing.
  if (steps != FallbackSteps::LabelOnly && gpu_error) {
    data.put("fallback", op_fallback_attribute("cpu", "runtime_unavailable", *gpu_error));
  }
  if (steps != FallbackSteps::ErrorOnly && request_label == "wgpu" && !data.contains("fallback")) {
    data.put("fallback", op_fallback_attribute("cpu", "runtime_unavailable"));
  }
}

std::string_view layout_label(const Layout& layout) { return layout_name(layout); }

void put_shape_facts(MetaValue& data, std::uint64_t rows, std::uint64_t cols,
                     std::uint64_t output_rows, std::uint64_t output_cols) {
  // For 2 x 3 in and 1 x 3 out this gives values 6, output_values 3 and empty false; a single zero
  // among the four dimensions makes empty true. The keys are not in ascending order, so on a new
  // object the second put already starts the `order` list.
  data.put_uint("rows", rows);
  data.put_uint("cols", cols);
  data.put_uint("values", saturating_product(rows, cols));
  data.put_uint("output_rows", output_rows);
  data.put_uint("output_cols", output_cols);
  data.put_uint("output_values", saturating_product(output_rows, output_cols));
  data.put_bool("empty", rows == 0 || cols == 0 || output_rows == 0 || output_cols == 0);
}

void put_op_facts(MetaValue& data, const OpMetaFacts& facts) {
  // Put in ascending key order, so that each member is appended (the members
  // are the same as put_shape_facts plus the four texts and the layout).
  const std::uint64_t rows = facts.rows, cols = facts.cols;
  const std::uint64_t out_rows = facts.output_rows, out_cols = facts.output_cols;
  // A new member should be added at its sorted place. The resulting JSON would be the same
  // anywhere, but one put out of order makes the object build its `order` list for every event.
  data.put_str("backend", facts.backend);
  data.put_uint("cols", cols);
  data.put_bool("empty", rows == 0 || cols == 0 || out_rows == 0 || out_cols == 0);
  data.put_str("kernel", facts.kernel);
  data.put_str("kind", facts.kind);
  // A null layout is reported as "row_major" rather than dereferenced.
  data.put_str("layout", facts.layout ? layout_label(*facts.layout) : "row_major");
  data.put_uint("output_cols", out_cols);
  data.put_uint("output_rows", out_rows);
  data.put_uint("output_values", saturating_product(out_rows, out_cols));
  data.put_str("requested_backend", facts.requested);
  data.put_uint("rows", rows);
  data.put_uint("values", saturating_product(rows, cols));
}

void put_tensor_facts(MetaValue& data, std::string_view prefix, const Tensor& tensor) {
  // One string serves all three keys: it is cut back to the prefix and given the next suffix, so
  // "rhs" becomes "rhs_rows", then "rhs_cols", then "rhs_layout".
  std::string key(prefix);
  const std::size_t base = key.size();
  key.append("_rows");
  data.put_uint(key, tensor.rows());
  key.resize(base);
  key.append("_cols");
  data.put_uint(key, tensor.cols());
  key.resize(base);
  key.append("_layout");
  data.put_str(key, layout_label(tensor.layout()));
}

void insert_value_stats_attributes(MetaValue& data, std::string_view prefix,
                                   const ValueStatsFacts& stats) {
  const std::string p(prefix);
  const std::uint64_t n = stats.finite_values;
  const float nf = static_cast<float>(n);
  data.put_uint(p + "_finite_values", n);
  data.put_f32(p + "_l1", stats.l1);
  data.put_f32(p + "_l2", stats.l2);
  data.put_f32(p + "_linf", stats.linf);
  // For the values 3 and 4, l1 is 7 and l2 is 5, so rms is 5 / sqrt(2), about 3.54, and mean_abs
  // is 3.5. With no finite values the test avoids 0 / 0, whose NaN would appear as null, and
  // reports 0 instead.
  data.put_f32(p + "_rms", n > 0 ? stats.l2 / std::sqrt(nf) : 0.0f);
  data.put_f32(p + "_mean_abs", n > 0 ? stats.l1 / nf : 0.0f);
  data.put_uint(p + "_near_zero_values", stats.near_zero_values);
}

// ---------------------------------------------------------------------------
// Emitters of the layout, elementwise, broadcast and reduction operations

namespace {

// Emits `op` with the shared facts plus whatever `extra` adds.
template <class Extra>
void emit_with_facts(std::string_view op, const OpMetaFacts& facts, Extra&& extra) {
  // Capturing by reference works because the builder runs, if at all, before emit_op_metadata
  // returns. Facts, tensors, spans and fallback texts therefore need to live only for the duration
  // of the emitter call.
  emit_op_metadata(op, [&] {
    MetaValue data = MetaValue::object();
    put_op_facts(data, facts);
    // Runs after the shared facts, so a key that matches one of them would replace it. Extra keys
    // should stay distinct from those of put_op_facts.
    extra(data);
    return data;
  });
}

void put_row_len(MetaValue& data, std::string_view key, std::span<const float> values) {
  data.put_uint(key, values.size());
}

}  // namespace

void emit_reshape_metadata(std::string_view op, const OpMetaFacts& facts, bool zero_copy) {
  // "zero_copy" sorts after "values", the last shared key, so this object stays in stored order
  // and needs no `order` list.
  emit_with_facts(op, facts, [&](MetaValue& d) { d.put_bool("zero_copy", zero_copy); });
}

void emit_cat_rows_metadata(std::string_view op, const OpMetaFacts& facts, std::uint64_t inputs) {
  // The 12 shared members hold positions 0 to 11. "inputs" is stored at 12 but ranks fourth, after
  // "backend", "cols" and "empty", so `order` becomes 0, 1, 2, 12, 3 and so on up to 11.
  emit_with_facts(op, facts, [&](MetaValue& d) { d.put_uint("inputs", inputs); });
}

void emit_unary_op_gpu_metadata(std::string_view op, const OpMetaFacts& facts) {
  emit_with_facts(op, facts, [](MetaValue&) {});
}

void emit_unary_op_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                const std::optional<std::string>& fallback) {
  // The CPU variants differ from their GPU counterparts by this step: a fallback member appears
  // when a GPU error text is given or when "wgpu" was requested.
  emit_with_facts(op, facts,
                  [&](MetaValue& d) { put_fallback_added(d, fallback, facts.requested); });
}

void emit_elementwise_binary_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                          const Tensor& other) {
  emit_with_facts(op, facts, [&](MetaValue& d) { put_tensor_facts(d, "rhs", other); });
}

void emit_elementwise_binary_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                          const Tensor& other,
                                          const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    put_tensor_facts(d, "rhs", other);
    put_fallback_added(d, fallback, facts.requested);
  });
}

void emit_add_scaled_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                  const Tensor& other, float factor) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    put_tensor_facts(d, "rhs", other);
    d.put_f32("scale", factor);
  });
}

void emit_add_scaled_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                  const Tensor& other, float factor,
                                  const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    put_tensor_facts(d, "rhs", other);
    d.put_f32("scale", factor);
    put_fallback_added(d, fallback, facts.requested);
  });
}

void emit_scale_gpu_metadata(std::string_view op, const OpMetaFacts& facts, float factor) {
  emit_with_facts(op, facts, [&](MetaValue& d) { d.put_f32("scale", factor); });
}

void emit_scale_cpu_metadata(std::string_view op, const OpMetaFacts& facts, float factor,
                             const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_f32("scale", factor);
    put_fallback_added(d, fallback, facts.requested);
  });
}

void emit_mul_row_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                               std::span<const float> row) {
  // Only the length of the row is recorded, never its values, so the size of the event does not
  // depend on the data.
  emit_with_facts(op, facts, [&](MetaValue& d) { put_row_len(d, "rhs_cols", row); });
}

void emit_mul_row_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                               std::span<const float> row,
                               const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    put_row_len(d, "rhs_cols", row);
    put_fallback_added(d, fallback, facts.requested);
  });
}

void emit_row_affine_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                  std::span<const float> scale, std::span<const float> bias) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    put_row_len(d, "scale_cols", scale);
    put_row_len(d, "bias_cols", bias);
  });
}

void emit_row_affine_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                  std::span<const float> scale, std::span<const float> bias,
                                  const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    put_row_len(d, "scale_cols", scale);
    put_row_len(d, "bias_cols", bias);
    put_fallback_added(d, fallback, facts.requested);
  });
}

void emit_add_row_inplace_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                       std::span<const float> bias) {
  emit_with_facts(op, facts, [&](MetaValue& d) { put_row_len(d, "bias_cols", bias); });
}

void emit_add_row_inplace_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                       std::span<const float> bias,
                                       const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    put_row_len(d, "bias_cols", bias);
    put_fallback_added(d, fallback, facts.requested);
  });
}

namespace {
void put_poincare(MetaValue& d, const PoincareFacts& p) {
  d.put_f32("curvature", p.curvature);
  // radius_scale is published as "scale", the same key the scaling operations use for their
  // factor, so a reader must look at the operation name to tell them apart.
  d.put_f32("scale", p.radius_scale);
  d.put_uint("nonzero_rows", p.nonzero_rows);
  d.put_f32("max_row_l2", p.max_row_l2);
}
}  // namespace

void emit_project_to_poincare_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                           const PoincareFacts& poincare) {
  emit_with_facts(op, facts, [&](MetaValue& d) { put_poincare(d, poincare); });
}

void emit_project_to_poincare_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                           const PoincareFacts& poincare,
                                           const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    put_poincare(d, poincare);
    put_fallback_added(d, fallback, facts.requested);
  });
}

void emit_sum_axis0_gpu_metadata(std::string_view op, const OpMetaFacts& facts) {
  emit_with_facts(op, facts, [](MetaValue& d) { d.put_uint("axis", 0); });
}

void emit_sum_axis0_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                 const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_uint("axis", 0);
    put_fallback_added(d, fallback, facts.requested);
  });
}

void emit_sum_axis0_empty_metadata(std::string_view op, const OpMetaFacts& facts) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_uint("axis", 0);
    // There is no GPU attempt to report here, so no error text is passed. A request for "wgpu"
    // still yields a fallback without a message, while "auto" or "cpu" yields none.
    put_fallback_added(d, std::nullopt, facts.requested, FallbackSteps::LabelOnly);
  });
}

void emit_sum_axis0_scaled_gpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                        float factor) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_uint("axis", 0);
    d.put_f32("scale", factor);
  });
}

void emit_sum_axis0_scaled_cpu_metadata(std::string_view op, const OpMetaFacts& facts,
                                        float factor, const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_uint("axis", 0);
    d.put_f32("scale", factor);
    put_fallback_added(d, fallback, facts.requested);
  });
}

void emit_sum_axis0_scaled_empty_metadata(std::string_view op, const OpMetaFacts& facts,
                                          float factor) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_uint("axis", 0);
    d.put_f32("scale", factor);
    put_fallback_added(d, std::nullopt, facts.requested, FallbackSteps::LabelOnly);
  });
}

void emit_sum_axis1_metadata(std::string_view op, const OpMetaFacts& facts) {
  emit_with_facts(op, facts, [](MetaValue& d) { d.put_uint("axis", 1); });
}

void emit_sum_abs_gpu_metadata(std::string_view op, const OpMetaFacts& facts, float sum) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_str("reduction", "sum_abs");
    // A sum that is NaN or infinite is stored as null; the member itself is still present.
    d.put_f32("result", sum);
  });
}

void emit_sum_abs_cpu_metadata(std::string_view op, const OpMetaFacts& facts, float sum,
                               const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_str("reduction", "sum_abs");
    d.put_f32("result", sum);
    // Only an actual error text adds a fallback here. Unlike the axis sums, a "wgpu" request
    // without an error text leaves the member out.
    put_fallback_added(d, fallback, facts.requested, FallbackSteps::ErrorOnly);
  });
}

void emit_squared_l2_norm_gpu_metadata(std::string_view op, const OpMetaFacts& facts, float sum) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_str("reduction", "sum_squares");
    d.put_f32("result", sum);
  });
}

void emit_squared_l2_norm_cpu_metadata(std::string_view op, const OpMetaFacts& facts, float sum,
                                       const std::optional<std::string>& fallback) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    // The value is labelled as a sum of squares and passed on as given; no square root is taken
    // here.
    d.put_str("reduction", "sum_squares");
    d.put_f32("result", sum);
    put_fallback_added(d, fallback, facts.requested, FallbackSteps::ErrorOnly);
  });
}

void emit_mean_squared_error_metadata(std::string_view op, const OpMetaFacts& facts,
                                      const Tensor& target) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    d.put_str("reduction", "mean");
    // Takes the requested label, not facts.backend, so it can read "auto" while "backend" names
    // something else.
    d.put_str("reduction_backend", facts.requested);
    put_tensor_facts(d, "rhs", target);
  });
}

void emit_hyperbolic_distance_metadata(std::string_view op, const OpMetaFacts& facts,
                                       const Tensor& other, const HyperbolicDistanceFacts& dist) {
  emit_with_facts(op, facts, [&](MetaValue& d) {
    put_tensor_facts(d, "rhs", other);
    // The intermediate terms are recorded beside the distance. Each is checked for finiteness on
    // its own, so one that overflowed shows as null while the others keep their numbers.
    d.put_f32("curvature", dist.curvature);
    d.put_f32("scale", dist.scale);
    d.put_f32("sum_norm", dist.sum_norm);
    d.put_f32("sum_inner", dist.sum_inner);
    d.put_f32("denom", dist.denom);
    d.put_f32("distance", dist.distance);
  });
}

}  // namespace qn::tensor
