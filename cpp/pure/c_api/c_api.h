// C++ side of the C interface: the injection hook of its boundary guards.
#pragma once

#include <optional>
#include <string>

namespace qn::pure::c_api {

// While set on this thread, the guard of the function with this name (for
// example "qn_pure_hypergrad_apply") throws before the function's work.
void set_injected_panic(std::optional<std::string> function_name);

// The addresses of the fifteen functions, so that a module linking the pure
// library statically keeps and exports them.
const void* const* exported_functions();

}  // namespace qn::pure::c_api
