// Environment access. Every read and write goes through these helpers, which
// share one lock: other threads read variables while the interpreter lock is
// released, and setenv/getenv are not safe to race.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace qn::util {

// The value of `name`, or nullopt when unset or not valid UTF-8.
std::optional<std::string> env_get(const char* name);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(const std::string& text);

// True when `name` is set, whatever its value (also when not valid UTF-8).
bool env_present(const char* name);

// Sets `name`; throws qn::Panic naming the variable, the value and the system
// error when the platform refuses.
void env_set(const char* name, const std::string& value);

// Removes `name` (no effect when unset).
void env_unset(const char* name);

// True when the variable is set to exactly one of the given texts.
bool env_is_one_of(const char* name, std::initializer_list<const char*> values);

}  // namespace qn::util
