// The observer classes of the plugin submodule and its `listen` function.
#pragma once

#include "python/frame/frame.h"

namespace qn::py {

nb::handle plugin_queue_class();
nb::handle plugin_recorder_class();
nb::handle plugin_writer_class();
// listen(event_type="*", *, maxlen=1024)
nb::object plugin_listen(nb::handle self, Args& args);

}  // namespace qn::py
