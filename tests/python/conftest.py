import gc
import os
import stat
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


@pytest.fixture
def char_device(tmp_path):
    """Makes a character device node of the test's own below tmp_path (the
    memory devices: minor 3 takes every write, minor 7 fails each with
    ENOSPC), so that tests never write to the system's devices; skips where
    mknod is not allowed."""

    def make(name, major, minor):
        path = tmp_path / name
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        except PermissionError as exc:
            pytest.skip(f"mknod not allowed here: {exc}")
        return path

    return make
