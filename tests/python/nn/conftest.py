"""The nn tests live in sub-folders by concern. Their shared helpers
(layer_arrays, layer_threads, zrel_models) stay in this folder, and some test
modules read the tables of a test in another sub-folder (test_nn_state_files
those of test_nn_module_trainer and test_nn_sequential). This folder and its
sub-folders are put on sys.path, so each of them is imported by its name as
before; the test file names are unique across the tests."""
import pathlib
import sys

_HERE = pathlib.Path(__file__).resolve().parent
for _folder in [_HERE, *sorted(p for p in _HERE.iterdir() if p.is_dir() and not p.name.startswith(("_", ".")))]:
    if str(_folder) not in sys.path:
        sys.path.append(str(_folder))
