"""Whole-file saves to a path that names a device node or a FIFO write into
it and leave the node in place; a full device's own error is raised. A save
or load that waits for a FIFO's other end runs the signal handlers."""
import os
import signal
import stat
import subprocess
import threading

import pytest

import quenlith
from quenlith import Tensor, plugin
from signal_ticks import Late, ticking


nn = quenlith.nn

SAVES = {
    "save_json": lambda path: nn.save_json({"w": Tensor(1, 2, [0.5, -1.0])}, path),
    "save_bincode": lambda path: nn.save_bincode({"w": Tensor(1, 2, [0.5, -1.0])}, path),
    "vae": lambda path: nn.ZSpaceVae(3, 2).save(path),
    "recorder": lambda path: recorded_event().write_jsonl(path),
}


def recorded_event():
    rec = plugin.PluginEventRecorder()
    plugin.publish("test_saves_to_nodes")
    return rec


def read_all(fd):
    chunks = []
    while chunk := os.read(fd, 65536):
        chunks.append(chunk)
    return b"".join(chunks)


def reference_bytes(save, tmp_path):
    path = tmp_path / "reference"
    save(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("which", SAVES)
def test_a_null_device_takes_the_save_and_stays_a_device(which, char_device, tmp_path):
    node = char_device("null", 1, 3)
    link = tmp_path / "null.link"
    link.symlink_to("null")
    for target in [node, link]:
        assert SAVES[which](str(target)) is None
        assert stat.S_ISCHR(os.stat(node).st_mode)
    assert link.is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["null", "null.link"]


@pytest.mark.parametrize("which, error", [
    ("save_json", (RuntimeError, "serialization error while handling tensor data: ")),
    ("save_bincode", (RuntimeError, "serialization error while handling tensor data: io error: ")),
    ("vae", (RuntimeError, "i/o error while handling tensor data: ")),
    ("recorder", (RuntimeError, "")),
])
def test_a_full_device_raises_its_own_error_and_stays_a_device(which, error, char_device, tmp_path):
    node = char_device("full", 1, 7)
    kind, prefix = error
    with pytest.raises(kind) as err:
        SAVES[which](str(node))
    assert str(err.value) == prefix + "No space left on device (os error 28)"
    assert stat.S_ISCHR(os.stat(node).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["full"]


@pytest.mark.parametrize("which", SAVES)
def test_a_fifo_receives_the_file_and_stays_a_fifo(which, tmp_path):
    expected = reference_bytes(SAVES[which], tmp_path)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    # The reader's end is opened first and a writer's end held open over the
    # save, so the reader sees the end of its data only once both closed: a
    # save that replaced the FIFO leaves it empty rather than waiting forever.
    read_end = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(read_end, True)
    held = os.open(fifo, os.O_WRONLY)
    reader = threading.Thread(target=lambda: received.append(read_all(read_end)))
    reader.start()
    try:
        SAVES[which](str(fifo))
    finally:
        os.close(held)
        reader.join()
        os.close(read_end)
    assert received == [expected]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


WAITING_SAVES = {
    **SAVES,
    "module save_json": lambda path: nn.save_json(nn.Linear("l", 2, 2), path),
    "module save_bincode": lambda path: nn.save_bincode(nn.Linear("l", 2, 2), path),
    "text vae": lambda path: nn.ZSpaceTextVae(2, 1).save(path),
    "trace recorder": lambda path: nn.ZSpaceCoherenceSequencer(8, 2, -1.0).install_trace_recorder().write_jsonl(path),
    "jsonl writer": lambda path: writer_opened_and_closed(path),
}


def writer_opened_and_closed(path):
    plugin.PluginEventJsonlWriter(path).close()


@pytest.mark.parametrize("exception", [KeyboardInterrupt(), Late("timed out")], ids=["interrupt", "exception"])
@pytest.mark.parametrize("which", WAITING_SAVES)
def test_a_signal_handlers_exception_ends_the_wait_for_a_fifos_reader(which, exception, tmp_path):
    """A FIFO without a reader: the save waits in open(). SIGALRM every 20 ms;
    its handler raises at the third tick, which comes during the save only if
    the wait runs the handlers as the signals come. A reader process that
    arrives after 10 s ends a wait that ignores them (a process, since some
    saves wait holding the interpreter lock)."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["sh", "-c", 'sleep 10 && cat "$0" > /dev/null', str(fifo)], start_new_session=True)
    try:
        with ticking(3, exception) as ticks, pytest.raises(type(exception)) as raised:
            WAITING_SAVES[which](str(fifo))
        assert len(ticks) == 3
    finally:
        os.killpg(reader.pid, signal.SIGKILL)
        reader.wait()
    assert raised.value is exception
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe"]
    # Nothing is left kept for a later call: the same save to a file succeeds.
    assert WAITING_SAVES[which](str(tmp_path / "file")) is None
    assert (tmp_path / "file").is_file()


LOADS = {
    "load_json": (SAVES["save_json"], lambda path: nn.load_json(None, path)),
    "load_bincode": (SAVES["save_bincode"], lambda path: nn.load_bincode(None, path)),
    "vae": (SAVES["vae"], nn.ZSpaceVae.load),
    "text vae": (WAITING_SAVES["text vae"], nn.ZSpaceTextVae.load),
}


def loaded_form(value):
    """What a load gives, in a comparable form."""
    if isinstance(value, list):
        return [(name, t.tolist()) for name, t in value]
    return repr(value)


@pytest.mark.parametrize("raising", [True, False], ids=["handler raises", "handler returns"])
@pytest.mark.parametrize("which", LOADS)
def test_a_signal_during_the_wait_for_a_fifos_writer(which, raising, tmp_path):
    """A load from a FIFO waits in open() for a writer. SIGALRM every 20 ms:
    a handler that raises at the third tick ends the wait with its exception
    (a writer process only comes after 10 s); one that returns leaves the
    load waiting for the writer that comes after 0.3 s, and the load then
    reads the file whole."""
    save, load = LOADS[which]
    ref = tmp_path / "ref"
    save(str(ref))
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    delay = "10" if raising else "0.3"
    writer = subprocess.Popen(["sh", "-c", f'sleep {delay} && cat "$0" > "$1"', str(ref), str(fifo)],
                              start_new_session=True)
    try:
        with ticking(3 if raising else None, KeyboardInterrupt()) as ticks:
            if raising:
                with pytest.raises(KeyboardInterrupt):
                    load(str(fifo))
                assert len(ticks) == 3
            else:
                got = load(str(fifo))
                assert ticks, "no signal came during the wait"
    finally:
        os.killpg(writer.pid, signal.SIGKILL)
        writer.wait()
    if not raising:
        assert loaded_form(got) == loaded_form(load(str(ref)))
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
