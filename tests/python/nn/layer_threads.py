"""Calls on a second thread, for the layer classes' owner-thread checks."""
import gc
import threading


def raised_on_another_thread(calls):
    """Runs each call on one worker thread; returns (type name, text) of what each raised."""
    errors = []

    def worker():
        for call in calls:
            try:
                call()
            except BaseException as exc:
                # Only the texts leave the thread: a kept exception's traceback
                # would tie the frames (and the layer) into a reference cycle.
                errors.append((type(exc).__name__, str(exc)))

    # Cycles left by earlier tests are collected here, not on the worker
    # thread (where their layers would be leaked by design).
    gc.collect()
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    return errors
