// UTF-8 well-formedness with the position of the first fault.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn::util {

struct Utf8Check {
  bool valid = true;
  std::size_t valid_up_to = 0;  // bytes before the first fault (the whole text when valid)
  // Bytes of the invalid sequence at valid_up_to (1 to 3): the lead byte and
  // the continuation bytes accepted before the one that broke it; 0 when the
  // text ends inside an otherwise well-formed sequence.
  std::size_t error_len = 0;
};

// Overlong forms, surrogates and code points beyond U+10FFFF are faults.
Utf8Check check_utf8(std::string_view text);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte
// sequence from index I" for a failed check.
std::string utf8_fault_text(const Utf8Check& check);

}  // namespace qn::util
