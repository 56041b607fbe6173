"""The second name of the quenlith extension.

A wheel cannot hold a symbolic link, so this file initialises the entry point
PyInit_quenlith_native inside the one shared library that also serves
``quenlith``: the dynamic loader returns the already loaded library, so class
objects and process-wide state are shared by both module names.
"""

import importlib.machinery as _machinery
import importlib.util as _util
import sys as _sys

# Locate the library without importing ``quenlith``: each name is initialised
# only when it is imported.
_path = _util.find_spec("quenlith").origin
_loader = _machinery.ExtensionFileLoader("quenlith_native", _path)
_spec = _util.spec_from_file_location("quenlith_native", _path, loader=_loader)
_module = _util.module_from_spec(_spec)

# While the extension runs its body, its spec is marked initialising, as the
# import system marks its own: an import of this name on another thread then
# waits for the import lock instead of taking the still empty module out of
# sys.modules. If the body fails (a reload: the module may be initialised only
# once), the entry present before comes back (this file's module while it is
# imported, the extension when it is reloaded), so a later import never finds
# an empty module.
_previous = _sys.modules.get("quenlith_native")
_spec._initializing = True
_sys.modules["quenlith_native"] = _module
try:
    _spec.loader.exec_module(_module)
except BaseException:
    if _previous is None:
        _sys.modules.pop("quenlith_native", None)
    else:
        _sys.modules["quenlith_native"] = _previous
    raise
finally:
    _spec._initializing = False


# A thread that imported this name while this file ran is handed this file's
# module, not the extension that replaced it in sys.modules; its attributes
# are the extension's.
def __getattr__(name):
    return getattr(_module, name)


def __dir__():
    return dir(_module)
