"""Products of two libraries interleaved in one loop, in one process.

Users mix numpy, PyTorch and quenlith in one loop. A library whose threads keep
spinning for work after a call takes the cores from the next library's call.
For each size this times a product run alone (back to back with itself) and
the same product run right after the other library's product, and prints

    ratio matmul_<n>_<ours>_after_<peer>_slowdown <interleaved / alone>
    ratio matmul_<n>_<peer>_after_<ours>_slowdown <interleaved / alone>

where <ours> is quenlith's "faer" product. Here the value is a cost factor, so
lower is better (1.0 means the other library's product cost nothing); the goal
is at most 1.2. The same ratios between numpy and torch themselves
(matmul_<n>_numpy_after_torch_slowdown, matmul_<n>_torch_after_numpy_slowdown)
are printed as the reference: how much the two peers cost each other. A plain
compute-bound pass over n x n values on our pool (Gelu forward: no packing, no
product; on the calling thread alone below 2^15 values) right after numpy's
product,

    ratio gelu_<n>_after_numpy_slowdown <interleaved / alone>

shows what numpy's still-spinning threads cost multi-threaded work of ours that
is not a product: the reference for "faer after numpy". Times are the best of
several alternating rounds, each the mean over a loop sized to the call.

Each ratio is to measure the pair it names and nothing else, so every timed
loop starts only once the threads of the loop before it have gone idle. The
threads of the process are attributed to the library whose import or first
call started them (quenlith's pool, numpy's OpenBLAS, torch's OpenMP and MKL),
and their CPU time is read from /proc/self/task/*/schedstat. For each size the
benchmark first measures how long each library's threads keep running after
one call of its product ("threads busy after one call"), then pauses that long
(plus a margin, and longer while any thread still runs) before each timed
loop, and prints what each library's threads still ran during those pauses:
the spin that would otherwise have been timed as part of the next pair.
Settings of the peers that shorten their spin (OPENBLAS_THREAD_TIMEOUT,
OMP_WAIT_POLICY) are read at their import: set them in the environment.
"""

import os
import sys
import threading
import time

from _timing import load_line, load_torch, rounds, sizes

TASKS = "/proc/self/task"
SCHEDSTAT = os.path.exists("/proc/self/schedstat")
TICK_NS = 1e9 / os.sysconf("SC_CLK_TCK")
# A library counts as busy in a sampling window when its threads ran for more
# than this share of the window (a quarter of one core).
BUSY_SHARE = 0.25
SAMPLE_SECONDS = 0.005
# Margin added to the longest measured spin to give the pause before each loop.
PAUSE_MARGIN = 0.05


def thread_cpu():
    """CPU nanoseconds each thread of this process has run so far, by thread id."""
    cpu = {}
    for name in os.listdir(TASKS):
        try:
            if SCHEDSTAT:
                with open(f"{TASKS}/{name}/schedstat") as f:
                    cpu[int(name)] = int(f.read().split()[0])
            else:
                with open(f"{TASKS}/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                cpu[int(name)] = int((int(fields[11]) + int(fields[12])) * TICK_NS)
        except (OSError, ValueError, IndexError):
            pass  # the thread ended between the listing and the read
    return cpu


class Threads:
    """The threads of this process, each attributed to the library that started it."""

    def __init__(self):
        self.main = threading.get_native_id()
        self.owner = {}
        self.claim("other")

    def claim(self, library):
        """Attributes every thread not yet attributed to `library`."""
        for tid in thread_cpu():
            self.owner.setdefault(tid, library)

    def gained(self, before, after):
        """CPU nanoseconds each library's threads (the timing thread left out) ran between two readings."""
        per = {}
        for tid, ns in after.items():
            if tid == self.main:
                continue
            delta = ns - before.get(tid, 0)
            if delta > 0:
                library = self.owner.get(tid, "other")
                per[library] = per.get(library, 0) + delta
        return per

    def busy(self, gained, window):
        """The libraries whose threads ran more than BUSY_SHARE of a window of `window` seconds."""
        return {lib for lib, ns in gained.items() if ns > BUSY_SHARE * window * 1e9}


def spin_after(fn, threads, limit=2.0, quiet_for=0.1):
    """Seconds after one call of fn during which each library's threads were still busy."""
    settle(threads)
    fn()
    start = last_time = time.perf_counter()
    last = thread_cpu()
    ends = {}
    while True:
        time.sleep(SAMPLE_SECONDS)
        now, now_time = thread_cpu(), time.perf_counter()
        for lib in threads.busy(threads.gained(last, now), now_time - last_time):
            ends[lib] = now_time - start
        last, last_time = now, now_time
        since = now_time - start
        if since > limit or since - max(ends.values(), default=0.0) > quiet_for:
            return ends


def settle(threads, at_least=0.0, limit=1.0, quiet_for=0.02):
    """Sleeps at_least seconds, then until no library's threads ran for quiet_for
    seconds (at most `limit` more); returns the CPU nanoseconds each library's
    threads ran meanwhile."""
    first = thread_cpu()
    time.sleep(at_least)
    stop = time.perf_counter() + limit
    while True:
        last, last_time = thread_cpu(), time.perf_counter()
        time.sleep(quiet_for)
        now, now_time = thread_cpu(), time.perf_counter()
        if not threads.busy(threads.gained(last, now), now_time - last_time) or now_time > stop:
            return threads.gained(first, now)


class Pauses:
    """The pause before each timed loop, and what each library's threads ran
    during the pauses, by the loop before them."""

    def __init__(self, threads, seconds):
        self.threads, self.seconds = threads, seconds
        self.last = None
        self.cpu, self.count = {}, {}

    def before(self, loop):
        """Pauses before the loop named `loop`."""
        spent = settle(self.threads, self.seconds)
        if self.last is not None:
            per = self.cpu.setdefault(self.last, {})
            for lib, ns in spent.items():
                per[lib] = per.get(lib, 0) + ns
            self.count[self.last] = self.count.get(self.last, 0) + 1
        self.last = loop


def loop_count(fn, budget=0.03):
    fn()
    start = time.perf_counter()
    fn()
    one = max(time.perf_counter() - start, 1e-6)
    return rounds(max(3, min(200, int(budget / one))))


def alone(fn, loops):
    """Mean seconds of fn run back to back."""
    fn()
    start = time.perf_counter()
    for _ in range(loops):
        fn()
    return (time.perf_counter() - start) / loops


def after(first, fn, loops):
    """Mean seconds of fn, each call right after a call of first."""
    total = 0.0
    for _ in range(loops):
        first()
        start = time.perf_counter()
        fn()
        total += time.perf_counter() - start
    return total / loops


def main():
    threads = Threads()
    import numpy as np
    threads.claim("numpy")
    from quenlith import Tensor, nn
    threads.claim("quenlith")
    torch = load_torch()
    threads.claim("torch")
    repeats = rounds(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
    settings = ", ".join(f"{k}={os.environ[k]}" for k in ("OPENBLAS_THREAD_TIMEOUT", "OMP_WAIT_POLICY",
                                                          "GOMP_SPINCOUNT", "QUENLITH_NUM_THREADS")
                         if k in os.environ)
    print(f"interleaved matmul f32 (numpy {np.__version__}" + (f", torch {torch.__version__}" if torch else "") +
          f"); {load_line()}" + (f"; {settings}" if settings else ""))
    library = {"faer": "quenlith", "gelu": "quenlith", "numpy": "numpy", "torch": "torch"}
    for n in SIZES:
        a_np = np.random.default_rng(1).standard_normal((n, n), dtype=np.float32)
        b_np = np.random.default_rng(2).standard_normal((n, n), dtype=np.float32)
        a, b = Tensor.from_dlpack(a_np), Tensor.from_dlpack(b_np)
        fns = {"faer": lambda: a.matmul(b, backend="faer"), "numpy": lambda: a_np @ b_np}
        if torch is not None:
            a_t, b_t = torch.from_numpy(a_np), torch.from_numpy(b_np)
            fns["torch"] = lambda: torch.matmul(a_t, b_t)
        pairs = [(x, y) for x in fns for y in fns if x != y]
        gelu = nn.Gelu()
        fns["gelu"] = lambda: gelu.forward(a)
        pairs.append(("numpy", "gelu"))
        for name, fn in fns.items():
            fn()  # threads a library starts at its first call (of this size) are its own
            threads.claim(library[name])
        spins = {name: spin_after(fn, threads).get(library[name], 0.0) for name, fn in fns.items()}
        pause = max(spins.values()) + PAUSE_MARGIN
        rests = Pauses(threads, pause)
        loops = {}
        for name, fn in fns.items():
            rests.before(name)
            loops[name] = loop_count(fn)
        best_alone = {name: float("inf") for name in fns}
        best_after = {pair: float("inf") for pair in pairs}
        for _ in range(repeats):
            for name, fn in fns.items():
                rests.before(name)
                best_alone[name] = min(best_alone[name], alone(fn, loops[name]))
            for first, second in pairs:
                rests.before(f"{first}>{second}")
                best_after[(first, second)] = min(best_after[(first, second)],
                                                  after(fns[first], fns[second], loops[second]))
        print(f"  n = {n}: threads busy after one call: " +
              ", ".join(f"{name} {spins[name] * 1e3:.0f} ms" for name in fns) +
              f"; pause before each timed loop {pause * 1e3:.0f} ms")
        # Which library's threads still ran in the pause after each loop (x>y: y timed right after x).
        busy = []
        for loop, count in rests.count.items():
            spent = [f"{lib} {ns / 1e6 / count:.1f}" for lib, ns in sorted(rests.cpu[loop].items()) if ns >= 5e5 * count]
            busy.append(f"{loop}: {' '.join(spent) or '-'}")
        print("    threads busy in the pause after each loop (CPU ms per pause): " + "; ".join(busy))
        print("    alone " + ", ".join(f"{k} {v * 1e3:.3f} ms" for k, v in best_alone.items()))
        for (first, second), t in best_after.items():
            print(f"    {second} after {first}: {t * 1e3:.3f} ms")
            name = f"gelu_{n}" if second == "gelu" else f"matmul_{n}_{second}"
            print(f"ratio {name}_after_{first}_slowdown {t / best_alone[second]:.3f}")


SIZES = sizes((64, 128, 256, 512, 1024, 2048))

if __name__ == "__main__":
    main()
