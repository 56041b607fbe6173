import gc
import os
import subprocess
import sys
import tempfile
import threading

import pytest

# Keep the autotune store of the tests out of the user's home directory; child
# processes inherit the setting.
os.environ.setdefault("QUENLITH_AUTOTUNE_STORE", os.path.join(tempfile.mkdtemp(prefix="quenlith-tests-"),
                                                              "kernels.json"))


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for once-per-process state)."""

    def run(code, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
                              timeout=120)
        return proc

    return run


@pytest.fixture
def thread_errors():
    """Runs a callable on a new thread and returns what it raised (the panic
    exception derives from BaseException)."""

    def run(fn):
        # Garbage of earlier tests (objects held in reference cycles) is
        # collected here on this thread, not by a collection the worker
        # happens to trigger.
        gc.collect()
        errors = []

        def body():
            try:
                fn()
            except BaseException as exc:
                errors.append(exc)

        worker = threading.Thread(target=body)
        worker.start()
        worker.join()
        return errors

    return run
