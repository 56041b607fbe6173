"""Crash sweep: every public callable of quenlith (found by introspection) is
called with hostile arguments in a child process. A Python exception is fine; a
crash, an abort or a hang is a failure naming the callable and its arguments, and
so is a PanicException raised for a call given an oversized integer (a size whose
storage cannot be allocated must raise MemoryError or another Exception)."""

import os
import select
import subprocess
import sys

CHILD = os.path.join(os.path.dirname(__file__), "sweep_child.py")
HANG_SECONDS = 10


def run_from(start, panics):
    """Runs the child from call `start`; returns (total, last started call, outcome).
    The first panic the child reports for an oversized argument to each callable
    is kept in `panics` (callable label -> (call index, exception text))."""
    proc = subprocess.Popen([sys.executable, CHILD, str(start)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    fd = proc.stdout.fileno()
    total, last, pending = None, None, b""
    try:
        while True:
            ready, _, _ = select.select([fd], [], [], HANG_SECONDS)
            if not ready:
                proc.kill()
                proc.wait()
                return total, last, "hang"
            chunk = os.read(fd, 65536)
            if not chunk:
                proc.wait()
                return total, last, "done" if proc.returncode == 0 else f"exit {proc.returncode}"
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                word, _, value = line.decode().strip().partition(" ")
                if word == "total":
                    total = int(value)
                elif word == "call":
                    last = int(value)
                elif word == "panic":
                    index, label, text = value.split(" ", 2)
                    panics.setdefault(label, (int(index), text))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def describe(index):
    code = (
        "import sys; sys.argv=['x']; sys.path.insert(0, %r); import sweep_child as s; "
        "label, target, fi, ai = s.plan()[%d]; fn = s.resolve(target)[fi]; "
        "print(label, repr(s.argument_sets(fn)[ai])[:300])" % (os.path.dirname(CHILD), index)
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    return out.stdout.strip() or out.stderr.strip()[-300:]


def test_no_public_callable_crashes_or_hangs():
    failures, panics, start, total = [], {}, 0, None
    while True:
        t, last, outcome = run_from(start, panics)
        total = t if t is not None else total
        if outcome == "done":
            break
        if last is None:
            failures.append(f"sweep child failed before its first call: {outcome}")
            break
        failures.append(f"{outcome} in call {last}: {describe(last)}")
        start = last + 1
        if len(failures) > 20:
            break
    for index, text in list(panics.values())[:20]:
        failures.append(f"PanicException for an oversized argument in call {index}: {describe(index)}: {text}")
    if len(panics) > 20:
        failures.append(f"... and {len(panics) - 20} more callables panic for an oversized argument: "
                        + ", ".join(list(panics)[20:]))
    print(f"crash sweep: {total} calls")
    assert total and total > 0
    assert not failures, "\n".join(failures)
