"""10^5 custom events with small dict payloads written as JSON Lines: through a
PluginEventJsonlWriter on "*" (publish, payload conversion, bus delivery and the
writer's compact line), beside the same dictionaries written with json.dumps
and one write per line to a buffered file, in one process.

Prints seconds per run and `ratio jsonl_writer_vs_json <json time / writer time>`.
"""

import json
import os
import tempfile

from _timing import best_times, load_line

from quenlith import plugin

EVENTS = 100_000


def main():
    payloads = [{"step": i, "loss": 0.5 / (i + 1), "tag": "train"} for i in range(EVENTS)]
    tmp = tempfile.mkdtemp(prefix="qn-bench-jsonl-")
    ours_path, peer_path = os.path.join(tmp, "ours.jsonl"), os.path.join(tmp, "peer.jsonl")

    def ours():
        with plugin.PluginEventJsonlWriter(ours_path):
            publish = plugin.publish
            for p in payloads:
                publish("bench.step", p)

    def peer():
        with open(peer_path, "w") as f:
            dumps, write = json.dumps, f.write
            for p in payloads:
                write(dumps(p) + "\n")

    best = best_times({"writer": ours, "json": peer}, min_total=1.0, repeats=5)
    with open(ours_path) as f:
        assert sum(1 for _ in f) == EVENTS
    for path in (ours_path, peer_path):
        os.unlink(path)
    os.rmdir(tmp)
    print(load_line())
    print(f"{EVENTS} events: writer {best['writer']:.4f} s, json.dumps + write {best['json']:.4f} s")
    print(f"ratio jsonl_writer_vs_json {best['json'] / best['writer']:.3f}")


if __name__ == "__main__":
    main()
