"""Renders the kept full runs (benchmarks/results/*.json) as one Markdown table.

One row per figure, with its aim from benchmarks/aims.json, and one column per
processor headed by its model, vector level, thread count and the run's date;
a value that falls short of its aim is marked "(short)", a figure a processor
did not print is "-". Rows follow the order in which the newest run printed
them, figures only older runs have at the end.

usage: render_results.py [--aimed] [results.json ...]   (default: every benchmarks/results/*.json)
  --aimed: only the figures that have an aim (the README's table)
"""
import json
import pathlib
import sys

from run_all import BENCH, aim_of, load_aims, verdict


def column(run):
    m = run["machine"]
    quick = " (quick mode: not speed figures)" if run.get("quick") else ""
    forced = " (C++ kernels by --isa)" if m.get("isa_forced") else ""
    return f"{m['processor']}, {m['vector_level']}{forced}, {m['threads']} threads, {run['date']}{quick}"


def cell(figure):
    if figure is None:
        return "-"
    if figure["value"] is None:
        return "nan"
    text = f"{figure['value']:.3g}"
    return text + " (short)" if figure["verdict"] == "short" else text


def render(runs, aims, aimed_only=False):
    runs = sorted(runs, key=lambda r: r["date"], reverse=True)
    order = []
    for run in runs:
        order += [f["figure"] for f in run["figures"] if f["figure"] not in order]
    by_name = [{f["figure"]: f for f in run["figures"]} for run in runs]
    lines = ["| figure | aim | " + " | ".join(column(r) for r in runs) + " |",
             "|---|---|" + "---|" * len(runs)]
    for key in order:
        name = key.split(" [", 1)[0]
        entry = aim_of(key, name, aims)
        if aimed_only and (entry is None or entry.get("aim") is None):
            continue
        aim = "-" if entry is None or entry.get("aim") is None else \
            ("≤ " if entry.get("better") == "lower" else "≥ ") + f"{entry['aim']:g}"
        cells = []
        for figures in by_name:
            figure = figures.get(key)
            if figure is not None and figure["value"] is not None:
                # Judge against today's aims, not those of the day of the run.
                figure = dict(figure, verdict=verdict(figure["value"], entry))
            cells.append(cell(figure))
        lines.append(f"| `{key}` | {aim} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    args = sys.argv[1:]
    aimed_only = "--aimed" in args
    paths = [pathlib.Path(p) for p in args if p != "--aimed"] or sorted((BENCH / "results").glob("*.json"))
    if not paths:
        sys.exit("no results: run a full `make bench` first")
    runs = [json.loads(p.read_text()) for p in paths]
    print(render(runs, load_aims(), aimed_only))
    return 0


if __name__ == "__main__":
    sys.exit(main())
