"""Child process of the crash sweep: calls every public callable of quenlith with
hostile arguments, printing each call's index before making it so the parent can
name the call that crashed or hung. Run as: sweep_child.py START"""

import inspect
import math
import sys
import types

import quenlith

# Callables that run caller code, load plugins, sleep or write files: called only
# with arguments that keep them harmless (here: not called at all), with the reason.
HARMLESS_ONLY = {
    # name: reason
    "register_python_plugin": "runs the given object's metadata(), on_load() and event hooks",
    "load_entrypoints": "imports and runs what installed distributions advertise",
    "load_path": "imports and runs the caller's source files and extends sys.path",
    "reload_path": "re-executes the caller's source files and extends sys.path",
    "PluginEventJsonlWriter": "creates or truncates the file at the given path",
    "write_jsonl": "replaces the file at the given path",
    "save": "writes a checkpoint file (and its parent directories) at the given path",
}

SKIP_METHODS = {"__init_subclass__", "__subclasshook__", "__class_getitem__", "__new__", "__init__",
                "__reduce__", "__reduce_ex__", "__getstate__", "__setstate__", "__del__"}


def hostile_values():
    T = quenlith.Tensor
    return [
        None, True, -1, 0, 2**31, 2**63, 2**64, -(2**63), 10**30, float("nan"), float("inf"), -float("inf"),
        -0.0, 1e308, "", "x" * 3, b"\x00", [], [[]], [[1.0, 2.0], [3.0]], [float("nan")], (1, 2, 3), {},
        object(), T(0, 3), T(3, 0), T(0, 0), T(1, 1), T(2, 3), T(3, 2), T([[float("nan"), float("inf")]]),
        lambda *a, **k: None,
    ]


OVERSIZED = (2**31, 2**63)


def oversized(value):
    """An integer no size or count can reach: storage for it cannot be allocated."""
    return type(value) is int and abs(value) >= 2**31


def buffer_limit_panic(label, exc):
    """The tensor value's own buffer limits are fixed as panics ("AlignedVec
    allocation overflow (capacity=...)" and its kin): Tensor.zeros(2**31, 2**31)
    ends in one. Nothing else may let them through."""
    return label.split(".")[1] in ("Tensor", "Tensor()") and str(exc).startswith("AlignedVec ")


def is_panic(exc):
    """quenlith's panic exception (not exported; it derives from BaseException)."""
    return type(exc).__name__ == "PanicException" and type(exc).__module__ == "quenlith"


def benign_values():
    T = quenlith.Tensor
    return [T([[1.0, 2.0], [3.0, 4.0]]), 1, 0.5, "auto"]


def arity(fn):
    text = getattr(fn, "__text_signature__", None)
    if not text:
        return 1
    inner = text.strip()[1:-1]
    params = [p.strip() for p in inner.split(",") if p.strip()]
    params = [p for p in params if p not in ("/", "*", "$self", "$cls", "$type") and not p.startswith("*")]
    required = [p for p in params if "=" not in p]
    return max(len(required), 1)


def public_modules():
    seen, out = set(), []
    stack = [quenlith]
    while stack:
        m = stack.pop()
        if id(m) in seen:
            continue
        seen.add(id(m))
        out.append(m)
        for name in dir(m):
            v = getattr(m, name, None)
            if isinstance(v, types.ModuleType) and (v.__name__.startswith("quenlith") or name in
                                                     getattr(quenlith, "__all__", [])) and v is not sys:
                stack.append(v)
    return out


_PSI_SAMPLES = {}


def psi_samples():
    """Instances of the psi classes that no constructor call above makes: the
    results of one small run."""
    if _PSI_SAMPLES:
        return _PSI_SAMPLES
    psi = quenlith.psi
    circle = psi.CircleLockMapConfig(lam_bins=3, wd_bins=4, burn_in=10, samples=20)
    config = psi.PsiSynchroConfig(step=0.05, samples=30, min_ident_points=10, max_ident_points=20,
                                  circle_map=circle, telemetry=psi.PsiTelemetryConfig())
    branch = psi.PsiBranchState("sweep")
    result = psi.run_zspace_learning([branch], config)
    heatmap = result.heatmaps[0]
    _PSI_SAMPLES.update({psi.PsiBranchState: [branch], psi.PsiSynchroResult: [result], psi.HeatmapResult: [heatmap],
            psi.ArnoldTonguePeak: heatmap.tongues[:1], psi.HeatmapAnalytics: [heatmap.analyse()],
            psi.ZPulseSnapshot: [heatmap.to_zpulse(1)], psi.PsiSynchroPulse: result.pulses[:1]})
    return _PSI_SAMPLES


def sample_instances(cls):
    if getattr(cls, "__module__", None) == "quenlith.psi":
        made = psi_samples().get(cls)
        if made:
            return made
    attempts = [(), (2, 2), (1,), (1, 1, 1), ([[1.0, 2.0]],)]
    out = []
    for args in attempts:
        try:
            out.append(cls(*args))
        except BaseException:
            pass
        if len(out) >= 2:
            break
    return out


def callables():
    """(label, callable) pairs in a fixed order."""
    out, seen = [], set()
    for m in public_modules():
        for name in sorted(dir(m)):
            if name.startswith("_"):
                continue
            v = getattr(m, name, None)
            if isinstance(v, type):
                key = ("class", id(v))
                if key in seen:
                    continue
                seen.add(key)
                out.append((f"{m.__name__}.{name}", v))
                for attr in sorted(vars(v)):
                    if attr in SKIP_METHODS or (attr.startswith("__") and attr not in ("__dlpack__", "__dlpack_device__")):
                        continue
                    member = getattr(v, attr, None)
                    if callable(member):
                        out.append((f"{m.__name__}.{name}.{attr}", ("static", v, attr)))
                        out.append((f"{m.__name__}.{name}().{attr}", ("bound", v, attr)))
            elif callable(v) and not isinstance(v, types.ModuleType):
                key = ("fn", id(v))
                if key in seen:
                    continue
                seen.add(key)
                out.append((f"{m.__name__}.{name}", v))
    return out


def resolve(target):
    if isinstance(target, tuple):
        kind, cls, attr = target
        if kind == "static":
            return [getattr(cls, attr)]
        return [getattr(inst, attr) for inst in sample_instances(cls)]
    return [target]


def argument_sets(fn):
    n = arity(fn)
    hostile, benign = hostile_values(), benign_values()
    sets = [()]
    for h in hostile:
        sets.append((h,) * n)
    for pos in range(n):
        for h in hostile:
            base = [benign[0]] * n
            base[pos] = h
            sets.append(tuple(base))
    # Sizes: the leading arguments oversized, the rest plain numbers, as in
    # Agent(2**31, 2**31, 0.5, 0.5).
    for h in OVERSIZED:
        for k in range(1, n + 1):
            for rest in (1, 0.5):
                sets.append((h,) * k + (rest,) * (n - k))
    for b in benign:
        sets.append((b,) * n)
    sets.append((benign[0],) * (n + 2))
    return sets


def plan():
    """Every call of the sweep: (label, callable target, argument-set index)."""
    calls = []
    for label, target in callables():
        if label.split(".")[-1] in HARMLESS_ONLY:
            continue
        fns = resolve(target)
        for fi, fn in enumerate(fns):
            for ai in range(len(argument_sets(fn))):
                calls.append((label, target, fi, ai))
    return calls


# Address-space cap for the child: a request for billions of values must fail
# fast with MemoryError (allocation failure is an error, never a crash) rather
# than run for minutes.
MEMORY_LIMIT = 6 << 30


def main():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    start = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    calls = plan()
    print(f"total {len(calls)}", flush=True)
    for index in range(start, len(calls)):
        label, target, fi, ai = calls[index]
        fns = resolve(target)
        if fi >= len(fns):
            continue
        fn = fns[fi]
        args = argument_sets(fn)[ai]
        print(f"call {index}", flush=True)
        try:
            fn(*args)
        except BaseException as exc:  # any Python exception but a panic for a size is acceptable
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                raise
            if is_panic(exc) and any(map(oversized, args)) and not buffer_limit_panic(label, exc):
                text = " ".join(str(exc).split())[:200]
                print(f"panic {index} {label} {text}", flush=True)
    print("done", flush=True)


if __name__ == "__main__":
    main()
