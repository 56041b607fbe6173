// Trimming and splitting UTF-8 text at Unicode white space (the White_Space
// property).
#pragma once

#include <string_view>
#include <vector>

namespace qn::util {

// `text` without the white-space characters at both ends. Malformed UTF-8 is
// never trimmed past.
std::string_view trim_unicode_whitespace(std::string_view text);

// The maximal runs of characters that are not white space, in order, as views
// into `text`. A malformed byte counts as a character that is not white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace qn::util
