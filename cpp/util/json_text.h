// Checks on JSON text before nlohmann-json reads it.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qn::util {

// nlohmann-json takes a raw NUL byte for the end of its input, so valid JSON,
// a NUL and any text after it would parse as that JSON. JSON text never holds
// a raw NUL (inside a string it must be escaped): the first one is refused
// with the reader's own parse error at its position.
inline void refuse_raw_nul(std::string_view text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw nlohmann::json::parse_error::create(
        101, nul + 1, "syntax error while parsing value - invalid character NUL (U+0000)", nullptr);
  }
}

}  // namespace qn::util
