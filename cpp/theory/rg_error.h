// The payload shared by the two RG flow error types: their kind, two counts
// (expected, got) and, for their Mellin variant, the wrapped MellinError.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "frac/error.h"

namespace qn::theory {

template <class Kind>
class RgErrorBase {
 public:
  Kind kind() const { return kind_; }
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }
  // The wrapped error; valid only for the Mellin variant.
  const frac::MellinError& mellin_error() const { return *mellin_; }

 protected:
  explicit RgErrorBase(Kind kind, std::size_t expected = 0, std::size_t got = 0)
      : kind_(kind), expected_(expected), got_(got) {}
  RgErrorBase(Kind kind, frac::MellinError error)
      : kind_(kind), mellin_(std::make_shared<const frac::MellinError>(std::move(error))) {}

 private:
  Kind kind_;
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
  std::shared_ptr<const frac::MellinError> mellin_;
};

}  // namespace qn::theory
