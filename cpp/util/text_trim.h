// Trimming UTF-8 text of Unicode white space (the White_Space property).
#pragma once

#include <string_view>

namespace qn::util {

// `text` without the white-space characters at both ends. Malformed UTF-8 is
// never trimmed past.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace qn::util
