"""Runs every benchmark, Python and C++, and summarises their figures.

Each benchmark runs to its end even when another one failed; its output goes
to the terminal as it runs and every `ratio <name> <value>` line it prints is
collected. At the end one table lists each figure with its aim from
benchmarks/aims.json, its value and whether it met the aim, headed by the
processor, its vector level, the thread count and the load average. The same
goes to <build>/bench-summary.json and, drawn with matplotlib, to
<build>/bench-summary.png. A full run (not quick mode) of every benchmark also
keeps its summary as benchmarks/results/<processor>.json. The exit status is
non-zero when a benchmark failed (built, ran or timed out badly); the failed
ones are named last.

The products' kernel choices are timed afresh in each run, into
<build>/bench-kernels.json (unless QUENLITH_AUTOTUNE_STORE names a store): a
store in the home directory keeps the choices that older builds timed.

usage: run_all.py [--build DIR] [--isa LEVEL] [--only NAME ...] [--jobs N]
QUENLITH_BENCH_QUICK=1 runs every benchmark in quick mode, several at once.
"""
import argparse
import concurrent.futures
import datetime
import fnmatch
import json
import os
import pathlib
import platform
import re
import site
import subprocess
import sys
import threading
import time

from _timing import QUICK, load_line, thread_count

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "benchmarks"
RATIO = re.compile(r"^ratio (\S+) (\S+)\s*$")
# Seconds a benchmark may run before it counts as failed.
TIMEOUT = 600 if QUICK else 3600


def processor_model():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return " ".join(line.split(":", 1)[1].split())
    except OSError:
        pass
    return platform.processor() or platform.machine()


def vector_level():
    """The widest x86 vector level the processor has, by its flags."""
    try:
        text = pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return "unknown"
    flags = set()
    for line in text.splitlines():
        if line.startswith("flags"):
            flags = set(line.split(":", 1)[1].split())
            break
    for flag, level in (("avx512f", "AVX-512"), ("avx2", "AVX2"), ("sse4_1", "SSE4")):
        if flag in flags:
            return level
    return "scalar"


ISA_LEVELS = {"avx512": "AVX-512", "avx2": "AVX2", "sse4": "SSE4", "scalar": "scalar"}


def benchmarks(only):
    """(name, kind) of every benchmark, Python ones first, each in name order.
    A Python benchmark is named by its file (bench_matmul.py), a C++ one by its
    program (cpp/bench_matmul)."""
    found = [(p.name, "python") for p in sorted(BENCH.glob("bench_*.py"))]
    found += [(f"cpp/{p.stem}", "cpp") for p in sorted((BENCH / "cpp").glob("*.cpp"))]
    if only:
        found = [b for b in found if b[0] in only]
    return found


def program(name):
    return name.removeprefix("cpp/")


def build_cpp(build, names):
    """Builds the C++ benchmarks; returns the names that failed to build."""
    if not names:
        return []
    cmd = ["cmake", "--build", str(build), "--target"]
    if subprocess.run(cmd + [program(n) for n in names]).returncode == 0:
        return []
    # Find which ones fail, so that the others still run.
    return [n for n in names if subprocess.run(cmd + [program(n)]).returncode != 0]


def run_one(name, kind, build, isa, echo):
    """Runs one benchmark; returns (status, its output, its ratio lines). With
    `echo` the output goes to the terminal as it comes (standard error always
    goes there)."""
    env = dict(os.environ)
    if kind == "python":
        cmd = [sys.executable, str(BENCH / name)]
    else:
        cmd = [str(build / program(name))] + ([f"--isa={isa}"] if isa else [])
        # The embedded interpreter imports numpy and torch from this venv.
        paths = site.getsitepackages() + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join(paths)
    try:
        proc = subprocess.Popen(cmd, cwd=ROOT, env=env, stdout=subprocess.PIPE,
                                stderr=None if echo else subprocess.STDOUT, text=True, bufsize=1)
    except OSError as e:
        return "did not start", f"cannot start {name}: {e}\n", []
    timed_out = threading.Event()

    def stop():
        timed_out.set()
        proc.kill()

    watchdog = threading.Timer(TIMEOUT, stop)
    watchdog.start()
    lines = []
    for line in proc.stdout:
        lines.append(line)
        if echo:
            sys.stdout.write(line)
    code = proc.wait()
    watchdog.cancel()
    sys.stdout.flush()
    ratios = [m.groups() for m in map(RATIO.match, lines) if m]
    if timed_out.is_set():
        return f"timed out after {TIMEOUT} s", "".join(lines), ratios
    return ("ok" if code == 0 else f"exit status {code}"), "".join(lines), ratios


def run_all(todo, build, isa, jobs):
    """Runs the benchmarks, `jobs` at once (one at a time: output as it comes;
    several: each one's output whole when it ends). Returns, in the order of
    `todo`, (name, status, seconds, ratio lines)."""
    mode = " (quick mode)" if QUICK else ""

    def one(name, kind):
        start = time.monotonic()
        if jobs == 1:
            print(f"== {name}{mode}", flush=True)
        status, output, ratios = run_one(name, kind, build, isa, echo=jobs == 1)
        return name, status, round(time.monotonic() - start, 1), output, ratios

    def report(name, status, seconds, output):
        if jobs > 1:
            print(f"== {name}{mode}\n{output}", end="" if output.endswith("\n") or not output else "\n")
        print(f"== {name}: {status} in {seconds} s", flush=True)

    done = {}
    if jobs == 1:
        for name, kind in todo:
            name, status, seconds, output, ratios = one(name, kind)
            report(name, status, seconds, output)
            done[name] = (name, status, seconds, ratios)
    else:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for future in concurrent.futures.as_completed([pool.submit(one, n, k) for n, k in todo]):
                name, status, seconds, output, ratios = future.result()
                report(name, status, seconds, output)
                done[name] = (name, status, seconds, ratios)
    return [done[name] for name, _ in todo]


def load_aims():
    with open(BENCH / "aims.json") as f:
        return json.load(f)["figures"]


def aim_of(key, name, aims, source=None):
    """The aims.json entry of a figure: its key (the name, with the source when
    two benchmarks print the name), the name with its source (an entry for one
    benchmark's figure holds when that benchmark runs alone, too), its name,
    else the first pattern that matches its name."""
    for exact in (key, f"{name} [{source}]", name):
        if exact in aims:
            return aims[exact]
    for pattern, entry in aims.items():
        if fnmatch.fnmatchcase(name, pattern):
            return entry
    return None


def verdict(value, entry):
    """"met", "short" or "no aim"; a value that is not a number is "short" against an aim."""
    if entry is None or entry.get("aim") is None:
        return "no aim"
    aim = entry["aim"]
    if value != value:  # NaN
        return "short"
    met = value <= aim if entry.get("better") == "lower" else value >= aim
    return "met" if met else "short"


def number(text):
    try:
        return float(text)
    except ValueError:
        return float("nan")


def figures_of(collected, aims):
    """One figure per ratio name and benchmark. A benchmark that prints a name
    in several rounds gives its best value; a name that two benchmarks print
    (the C++ and the Python FFT) is told apart by the later one's source."""
    figures, owner = {}, {}
    for source, ratios in collected:
        for name, text in ratios:
            value = number(text)
            key = name if owner.setdefault(name, source) == source else f"{name} [{source}]"
            entry = aim_of(key, name, aims, source)
            lower = entry is not None and entry.get("better") == "lower"
            if key in figures:
                old = figures[key]["value"]
                if old is not None and (value != value or (value >= old if lower else value <= old)):
                    continue
            figures[key] = {
                "figure": key,
                "source": source,
                "value": value if value == value else None,
                "aim": None if entry is None else entry.get("aim"),
                "better": "lower" if lower else "higher",
                "compares": None if entry is None else entry.get("compares"),
                "verdict": verdict(value, entry),
            }
    return list(figures.values())


def print_table(summary):
    m = summary["machine"]
    print()
    print(f"== summary: {m['processor']}, {m['vector_level']}" + (" (--isa)" if m["isa_forced"] else "")
          + f", {m['threads']} threads; at the start {m['load_at_start']}; at the end {m['load']}"
          + ("; quick mode: not speed figures" if summary["quick"] else ""))
    width = max([len(f["figure"]) for f in summary["figures"]] + [6])
    print(f"{'figure':{width}s}  {'aim':>8s}  {'value':>9s}  verdict")
    for f in summary["figures"]:
        aim = "-" if f["aim"] is None else ("<= " if f["better"] == "lower" else ">= ") + f"{f['aim']:g}"
        value = "nan" if f["value"] is None else f"{f['value']:9.3f}"
        print(f"{f['figure']:{width}s}  {aim:>8s}  {value:>9s}  {f['verdict']}")
    counts = {v: sum(f["verdict"] == v for f in summary["figures"]) for v in ("met", "short", "no aim")}
    print(f"{counts['met']} met, {counts['short']} short, {counts['no aim']} without an aim")


def draw(summary, path):
    """One horizontal bar per figure on a log axis, the aim marked, short figures in another colour."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no picture (pip install matplotlib)")
        return False
    figures = [f for f in summary["figures"] if f["value"] is not None and f["value"] > 0]
    colours = {"met": "tab:green", "short": "tab:red", "no aim": "tab:gray"}
    fig, ax = plt.subplots(figsize=(10, max(3.0, 1.2 + 0.18 * len(figures))))
    rows = range(len(figures))
    ax.barh(rows, [f["value"] for f in figures], color=[colours[f["verdict"]] for f in figures], height=0.7)
    for row, f in zip(rows, figures):
        if f["aim"] is not None:
            ax.plot([f["aim"]] * 2, [row - 0.45, row + 0.45], color="black", linewidth=1.5)
    ax.set_yticks(list(rows))
    ax.set_yticklabels([f["figure"] for f in figures], fontsize=6)
    ax.invert_yaxis()
    ax.set_xscale("log")
    # A tall picture: the value scale at its top as well as at its foot.
    ax.tick_params(axis="x", top=True, labeltop=True)
    ax.axvline(1.0, color="gray", linewidth=0.5, linestyle=":")
    m = summary["machine"]
    ax.set_title(f"{m['processor']}, {m['vector_level']}, {m['threads']} threads, {summary['date']}"
                 + (" (quick mode)" if summary["quick"] else ""), fontsize=9)
    ax.set_xlabel("ratio (black mark: aim; green met, red short, gray no aim)")
    ax.margins(y=0.002)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def results_name(machine):
    """File name of a processor's results: its model and vector level, lower case, words joined by '-'."""
    text = f"{machine['processor']} {machine['vector_level']}"
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-") + ".json"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="CMake build tree of the C++ benchmarks")
    parser.add_argument("--isa", choices=sorted(ISA_LEVELS), help="vector level of the C++ benchmarks' kernels")
    parser.add_argument("--only", nargs="+", help="run only these benchmarks (bench_x.py, cpp/bench_y)")
    parser.add_argument("--jobs", type=int, help="benchmarks run at once (default: 1; in quick mode, whose "
                        "figures are not speed figures, half the processors)")
    args = parser.parse_args()
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    levels, widest = list(ISA_LEVELS.values()), vector_level()
    if args.isa and widest in levels and levels.index(ISA_LEVELS[args.isa]) < levels.index(widest):
        sys.exit(f"--isa={args.isa}: this processor cannot run it (its widest level is {widest})")
    build = pathlib.Path(args.build)
    todo = benchmarks(args.only)
    if args.only and len(todo) != len(set(args.only)):
        unknown = set(args.only) - {n for n, _ in todo}
        sys.exit(f"no such benchmark: {', '.join(sorted(unknown))}")
    load_at_start = load_line()
    if not os.environ.get("QUENLITH_AUTOTUNE_STORE"):
        store = build / "bench-kernels.json"
        build.mkdir(parents=True, exist_ok=True)
        store.unlink(missing_ok=True)
        os.environ["QUENLITH_AUTOTUNE_STORE"] = str(store)
    failed = {n: "did not build" for n in build_cpp(build, [n for n, k in todo if k == "cpp"])}
    jobs = args.jobs or (max(1, thread_count() // 2) if QUICK else 1)
    collected, seconds = [], {}
    for name, status, spent, ratios in run_all([b for b in todo if b[0] not in failed], build, args.isa, jobs):
        seconds[name] = spent
        if status != "ok":
            failed[name] = status
        collected.append((name, ratios))
    machine = {
        "processor": processor_model(),
        # With --isa the C++ benchmarks' kernels ran on that level (the Python
        # benchmarks on the processor's best).
        "vector_level": ISA_LEVELS[args.isa] if args.isa else vector_level(),
        "isa_forced": bool(args.isa),
        "threads": thread_count(),
        "load_at_start": load_at_start,
        "load": load_line(),
        "python": platform.python_version(),
    }
    summary = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"),
        "quick": QUICK,
        "machine": machine,
        "failed": failed,
        "seconds": seconds,
        "figures": figures_of(collected, load_aims()),
    }
    print_table(summary)
    build.mkdir(parents=True, exist_ok=True)
    (build / "bench-summary.json").write_text(json.dumps(summary, indent=1) + "\n")
    pictured = draw(summary, build / "bench-summary.png")
    print(f"wrote {build / 'bench-summary.json'}" + (f" and {build / 'bench-summary.png'}" if pictured else ""))
    if not QUICK and not args.only:
        results = BENCH / "results" / results_name(machine)
        results.parent.mkdir(exist_ok=True)
        results.write_text(json.dumps(summary, indent=1) + "\n")
        print(f"wrote {results.relative_to(ROOT)}")
    if failed:
        print("failed: " + ", ".join(f"{n} ({why})" for n, why in failed.items()))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
