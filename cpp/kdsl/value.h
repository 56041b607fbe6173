// VellixK values: numbers, booleans and (possibly nested) lists.
//
// The language never mutates a list, so list contents are shared between
// copies; a copy behaves exactly like a deep copy. Each list records its
// nesting depth and total node count so evaluation can bound them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qn::kdsl {

class KdslValue {
 public:
  enum class Kind : std::uint8_t { Number, Bool, List };

  KdslValue() = default;  // Number 0.0
  static KdslValue number(double v) {
    KdslValue r;
    r.num_ = v;
    return r;
  }
  static KdslValue boolean(bool b) {
    KdslValue r;
    r.kind_ = Kind::Bool;
    r.bool_ = b;
    return r;
  }
  static KdslValue list(std::vector<KdslValue> items);

  Kind kind() const { return kind_; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_list() const { return kind_ == Kind::List; }
  double as_number() const { return num_; }  // Number only
  bool as_bool() const { return bool_; }     // Bool only
  std::span<const KdslValue> items() const;  // List only (empty otherwise)
  // Nesting depth of lists (0 for a scalar, 1 for a flat list).
  std::uint32_t depth() const;
  // Values in the tree, this one included (1 for a scalar).
  std::uint64_t node_count() const;

 private:
  struct ListData {
    std::vector<KdslValue> items;
    std::uint32_t depth = 1;
    std::uint64_t nodes = 1;
  };

  Kind kind_ = Kind::Number;
  bool bool_ = false;
  double num_ = 0.0;
  std::shared_ptr<const ListData> list_;
};

}  // namespace qn::kdsl
