"""A timer signal for the tests of calls that must run the signal handlers
while they wait or compute."""
import contextlib
import signal


class Late(Exception):
    """An ordinary exception for a handler to raise (beside KeyboardInterrupt)."""


@contextlib.contextmanager
def ticking(raise_at, exception):
    """SIGALRM every 20 ms; its handler raises `exception` at tick `raise_at`
    (never when `raise_at` is None). Ticks that arrive while a native call
    runs without taking signals are handled at once when it returns, so the
    third tick is reached during the call only if the call runs the handler
    as the signals come. Yields the list of ticks so far."""
    ticks = []

    def handler(*_):
        ticks.append(None)
        if raise_at is not None and len(ticks) == raise_at:
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise exception

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    try:
        yield ticks
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
