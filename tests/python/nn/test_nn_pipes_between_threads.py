"""Loads from a FIFO that another thread of the same process feeds, and saves
(of state dicts, VAE models and recorders' JSONL) into one that another thread
drains: the file functions wait on the FIFO without the interpreter lock, so
that the other thread can go on. Each case runs in a fresh interpreter with a
timeout, so that a wait that holds the lock (both threads then wait for ever)
fails the test instead of hanging it."""
import subprocess
import sys

import pytest

# Each file is larger than a pipe's buffer (64 KiB), so that neither side can
# finish before the other one has run.
SETUP = """
import os, sys, tempfile, threading
import quenlith
from quenlith import Tensor
nn = quenlith.nn
state = {"a": Tensor(1, 40000, [0.25 + i for i in range(40000)]), "b": Tensor(1, 2, [1.0, -2.0])}
d = tempfile.mkdtemp()
ref = os.path.join(d, "ref" + EXT)
fifo = os.path.join(d, "pipe" + EXT)
os.mkfifo(fifo)
"""

FEED = """
data = open(ref, "rb").read()
def feed():
    with open(fifo, "wb", buffering=0) as f:
        for i in range(0, len(data), 4093):
            f.write(data[i:i + 4093])
feeder = threading.Thread(target=feed)
feeder.start()
"""

LOADS = {
    "load_json": (".json", "nn.save_json(state, ref)",
                  "got = [(n, t.tolist()) for n, t in nn.load_json(None, fifo)]\n"
                  "ok = got == [(n, t.tolist()) for n, t in nn.load_json(None, ref)]"),
    "load_bincode": ("", "nn.save_bincode(state, ref)",
                     "got = [(n, t.tolist()) for n, t in nn.load_bincode(None, fifo)]\n"
                     "ok = got == [(n, t.tolist()) for n, t in nn.load_bincode(None, ref)]"),
    "load_json into a module": (".json", "nn.save_json(nn.Linear(200, 120), ref)",
                                "m = nn.Linear(200, 120)\nnn.load_json(m, fifo)\n"
                                "ok = [(n, t.tolist()) for n, t in m.state_dict()] == "
                                "[(n, t.tolist()) for n, t in nn.load_json(None, ref)]"),
    "load_bincode into a module": ("", "nn.save_bincode(nn.Linear(200, 120), ref)",
                                   "m = nn.Linear(200, 120)\nnn.load_bincode(m, fifo)\n"
                                   "ok = [(n, t.tolist()) for n, t in m.state_dict()] == "
                                   "[(n, t.tolist()) for n, t in nn.load_bincode(None, ref)]"),
    "vae binary": ("", "nn.ZSpaceVae(120, 80).save(ref)",
                   "v = nn.ZSpaceVae.load(fifo)\nv.save(ref + '.again')\n"
                   "ok = open(ref + '.again', 'rb').read() == data"),
    "vae json": (".json", "nn.ZSpaceVae(120, 80).save(ref)",
                 "v = nn.ZSpaceVae.load(fifo)\nv.save(ref + '.again.json')\n"
                 "ok = open(ref + '.again.json', 'rb').read() == data"),
    "text vae binary": ("", "nn.ZSpaceTextVae(64, 96).save(ref)",
                        "v = nn.ZSpaceTextVae.load(fifo)\nv.save(ref + '.again')\n"
                        "ok = open(ref + '.again', 'rb').read() == data"),
}

SAVES = {
    "save_json": (".json", "nn.save_json(state, ref)", "nn.save_json(state, fifo)"),
    "save_bincode": ("", "nn.save_bincode(state, ref)", "nn.save_bincode(state, fifo)"),
    "save_json of a module": (".json", "m = nn.Linear(200, 120)\nnn.save_json(m, ref)", "nn.save_json(m, fifo)"),
    "save_bincode of a module": ("", "m = nn.Linear(200, 120)\nnn.save_bincode(m, ref)", "nn.save_bincode(m, fifo)"),
    "vae binary": ("", "v = nn.ZSpaceVae(120, 80)\nv.save(ref)", "v.save(fifo)"),
    "vae json": (".json", "v = nn.ZSpaceVae(120, 80)\nv.save(ref)", "v.save(fifo)"),
    "text vae binary": ("", "v = nn.ZSpaceTextVae(64, 96)\nv.save(ref)", "v.save(fifo)"),
    "trace recorder": ("", "s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)\nr = s.install_trace_recorder(capacity=4096)\n"
                           "for _ in range(200): s.forward(Tensor(1, 16, [0.1 * i for i in range(16)]))\n"
                           "r.write_jsonl(ref)", "r.write_jsonl(fifo)"),
    "plugin event recorder": ("", "r = quenlith.plugin.PluginEventRecorder(capacity=4096)\n"
                                  "for _ in range(2000): quenlith.plugin.publish('x' * 30)\n"
                                  "r.write_jsonl(ref)", "r.write_jsonl(fifo)"),
}

DRAIN = """
received = []
def drain():
    with open(fifo, "rb") as f:
        received.append(f.read())
drainer = threading.Thread(target=drain)
drainer.start()
"""


def run(script):
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.split()


@pytest.mark.parametrize("which", LOADS)
def test_a_load_takes_the_file_from_a_thread_of_this_process(which):
    ext, make, load = LOADS[which]
    script = f"EXT = {ext!r}\n" + SETUP + make + "\n" + FEED + load + "\nfeeder.join()\nprint(ok)\n"
    assert run(script) == ["True"]


@pytest.mark.parametrize("which", SAVES)
def test_a_save_goes_to_a_thread_of_this_process(which):
    ext, make, save = SAVES[which]
    script = (f"EXT = {ext!r}\n" + SETUP + make + "\n" + DRAIN + save +
              "\ndrainer.join()\nprint(received == [open(ref, 'rb').read()], len(received[0]) > 65536)\n")
    assert run(script) == ["True", "True"]


def test_a_jsonl_writer_opens_a_fifo_that_a_thread_of_this_process_drains():
    # The events fit in the pipe's buffer: the writer's opening is the wait.
    # The drainer opens the FIFO only once the writer waits (it sleeps first).
    late_drain = DRAIN.replace("def drain():\n", "def drain():\n    __import__('time').sleep(0.3)\n")
    assert late_drain != DRAIN
    script = (SETUP.replace("EXT", "''") + late_drain +
              "w = quenlith.plugin.PluginEventJsonlWriter(fifo)\n"
              "for _ in range(100): quenlith.plugin.publish('x' * 30)\n"
              "w.close()\ndrainer.join()\n"
              "print(len(received[0].splitlines()))\n")
    assert run(script) == ["100"]
