// Plugin loading from entry points and from source paths.
#pragma once

#include "python/frame/frame.h"

namespace qn::py {

// The plugin object for a discovered value: with `instantiate`, a callable is
// called without arguments unless its signature shows that it needs some (it
// is then used as it is); its errors propagate. A callable whose signature
// cannot be read is called, and a TypeError means "use it as it is".
nb::object instantiate_plugin_object(nb::handle obj, bool instantiate);

nb::object plugin_load_entrypoints(nb::handle self, Args& args);
nb::object plugin_load_path(nb::handle self, Args& args);
nb::object plugin_reload_path(nb::handle self, Args& args);

}  // namespace qn::py
