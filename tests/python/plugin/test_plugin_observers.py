"""Event queues, recorders and JSON Lines writers of the plugin submodule."""

import gc
import json
import threading

import pytest

import quenlith
from quenlith import plugin


@pytest.fixture
def name(request):
    return "test_obs." + request.node.name


def in_thread(fn):
    """Runs fn on another thread; returns what it raised (BaseException included)."""
    caught = []

    def run():
        try:
            fn()
        except BaseException as e:  # the panic exception is a BaseException
            caught.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return caught[0] if caught else None


def test_queue_bound_keeps_the_newest(name):
    cases = [(0, 1, ["c"]), (2, 2, ["b", "c"]), (5, 5, ["a", "b", "c"])]
    for maxlen, bound, kept in cases:
        with plugin.listen(name, maxlen=maxlen) as q:
            assert q.maxlen == bound
            for p in "abc":
                plugin.publish(name, p)
            assert [q.poll()["payload"] for _ in kept] == kept
            assert q.poll() is None


def test_queue_drain_iteration_and_length(name):
    q = plugin.listen(name)
    assert len(q) == 0 and not q
    assert q.drain() == [] and q.drain(0) == []
    for i in range(3):
        plugin.publish(name, i)
    assert len(q) == 3 and q
    assert q.drain(0) == []
    assert [d["payload"] for d in q.drain(2)] == [0, 1]
    assert [d["payload"] for d in q.drain(5)] == [2]
    plugin.publish(name, 3)
    assert [d["payload"] for d in q] == [3]
    assert list(q) == []
    plugin.publish(name, 4)
    assert [d["payload"] for d in iter(q)] == [4]
    with pytest.raises(StopIteration):
        next(q)
    assert q.event_type == name and isinstance(q.subscription_id, int)
    assert q.close()


def test_queue_close_keeps_entries_and_stops_new_ones(name):
    q = plugin.listen(name)
    plugin.publish(name, 1)
    assert q.close() is True
    assert q.close() is False
    plugin.publish(name, 2)
    assert [d["payload"] for d in q.drain()] == [1]
    other = plugin.listen(name)
    plugin.clear_listeners(name)
    assert other.close() is False  # removed by other means


def test_queue_filters_by_type(name):
    with plugin.listen(name + ".only") as only, plugin.listen() as everything:
        plugin.publish(name + ".only", 1)
        plugin.publish(name + ".other", 2)
        assert [d["type"] for d in only.drain()] == [name + ".only"]
        types = [d["type"] for d in everything.drain()]
        assert name + ".only" in types and name + ".other" in types


def test_collected_queue_unsubscribes(name):
    q = plugin.listen(name)
    event_type, sid = q.event_type, q.subscription_id
    del q
    gc.collect()
    assert plugin.unsubscribe(event_type, sid) is False


def test_queue_arguments_and_exit_propagates(name):
    with pytest.raises(TypeError, match="argument 'event_type'"):
        plugin.listen(5)
    with pytest.raises(OverflowError):
        plugin.listen(name, maxlen=-1)
    with pytest.raises(TypeError, match="argument 'max_items'"):
        plugin.listen(name).drain("x")
    with pytest.raises(TypeError, match="No constructor defined for PluginQueue"):
        plugin.PluginQueue()
    with pytest.raises(KeyError):
        with plugin.listen(name) as q:
            raise KeyError("inside")
    assert q.close() is False


@pytest.mark.parametrize(
    "make, path",
    [
        (lambda n, d: plugin.listen(n), "quenlith::plugin::PyPluginQueue"),
        (lambda n, d: plugin.PluginEventRecorder(), "quenlith::plugin::PyPluginEventRecorder"),
        (lambda n, d: plugin.PluginEventJsonlWriter(str(d / "w.jsonl")), "quenlith::plugin::PyPluginEventJsonlWriter"),
    ],
)
def test_objects_belong_to_their_thread(name, make, path, tmp_path):
    obj = make(name, tmp_path)
    err = in_thread(lambda: obj.close())
    assert err is not None and type(err).__name__ == "PanicException"
    assert str(err) == path + " is unsendable, but sent to another thread"
    assert obj.close() is True


def test_recorder_ring_snapshot_and_renderings(name, tmp_path):
    rec = plugin.PluginEventRecorder(0)
    plugin.publish(name, {"b": 1, "a": [1.5, None]})
    plugin.publish(name + '"] --> x', "t")
    snap = rec.snapshot()
    assert snap["dropped_events"] >= 1 and len(snap["events"]) == 1
    record = snap["events"][0]
    assert list(record) == ["elapsed_ms", "event", "idx"]
    assert list(record["event"]) == ["data", "kind"]
    assert record["event"] == {"data": {"data": None, "event_type": name + '"] --> x'}, "kind": "Custom"}
    assert rec.to_mermaid(0) == 'flowchart TD\n  n0["Custom: ' + name + '#quot;] --> x"]'
    text = rec.snapshot_json()
    assert text.startswith('{\n  "dropped_events": ')
    assert json.loads(text)["events"][0]["event"]["kind"] == "Custom"
    rec.clear()
    assert rec.snapshot() == {"dropped_events": 0, "events": []}
    assert rec.snapshot_json() == '{\n  "dropped_events": 0,\n  "events": []\n}'
    assert rec.to_mermaid() == "flowchart TD"
    plugin.publish(name, 7)
    assert rec.snapshot()["events"][0]["idx"] == 0
    assert isinstance(rec.elapsed_ms(), int)
    path = tmp_path / "rec.jsonl"
    rec.write_jsonl(str(path))
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    assert [list(line) for line in lines] == [["idx", "elapsed_ms", "event"]]
    assert lines[0]["event"] == {"kind": "Custom", "data": {"event_type": name, "data": 7}}
    with pytest.raises(RuntimeError) as err:
        rec.write_jsonl(str(tmp_path / "missing" / "x.jsonl"))
    assert str(err.value) == "No such file or directory (os error 2)"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rec.jsonl"]
    assert rec.close() is True


class Index:
    """An integer whose conversion first runs `action`."""

    def __init__(self, action, value):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value


@pytest.mark.parametrize("change, expected", [
    (lambda rec: rec.close(), ValueError("PluginEventRecorder is closed")),
    (lambda rec: rec.__init__(4), "flowchart TD"),
])
def test_recorder_changed_by_an_argument_conversion(change, expected):
    # to_mermaid reads the recorder as the conversion of max_nodes left it.
    rec = plugin.PluginEventRecorder()
    plugin.publish("custom-event", {"k": 1})
    max_nodes = Index(lambda: change(rec), 8)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=f"^{expected}$"):
            rec.to_mermaid(max_nodes)
    else:
        assert rec.to_mermaid(max_nodes) == expected
        rec.close()


def test_closed_recorder_and_writer_raise(tmp_path):
    rec = plugin.PluginEventRecorder()
    writer = plugin.PluginEventJsonlWriter(str(tmp_path / "w.jsonl"))
    assert rec.close() and writer.close()
    assert rec.close() is False and writer.close() is False
    calls = [
        (rec, "PluginEventRecorder", [("elapsed_ms",), ("clear",), ("snapshot",), ("snapshot_json",),
                                      ("write_jsonl", str(tmp_path / "r.jsonl")), ("to_mermaid",)]),
        (writer, "PluginEventJsonlWriter", [("flush",), ("elapsed_ms",)]),
    ]
    for obj, cls, methods in calls:
        for method, *args in methods:
            with pytest.raises(ValueError) as err:
                getattr(obj, method)(*args)
            assert str(err.value) == cls + " is closed"
        with obj as same:
            assert same is obj


def read_lines(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.mark.parametrize("capture", [False, True])
def test_writer_lines_and_tensor_op_capture(tmp_path, capture):
    path = tmp_path / "w.jsonl"
    with plugin.PluginEventJsonlWriter(str(path), capture_tensor_ops=capture) as w:
        x = quenlith.Tensor([[1.0, 2.0], [3.0, 4.0]])
        x.matmul(x)
        assert path.read_text() == ""  # still buffered
        w.flush()
        assert path.read_text() != ""
        assert isinstance(w.elapsed_ms(), int)
    lines = read_lines(path)
    assert [line["idx"] for line in lines] == list(range(len(lines)))
    assert all(list(line) == ["idx", "elapsed_ms", "event"] for line in lines)
    kinds = [line["event"]["kind"] for line in lines]
    metas = [line for line in lines if line["event"]["kind"] == "Custom"
             and line["event"]["data"]["event_type"] == "TensorOpMeta"]
    assert metas
    assert ("TensorOp" in kinds) == capture
    if capture:
        op = next(line for line in lines if line["event"]["kind"] == "TensorOp")
        assert op["event"]["data"]["input_shape"] == [2, 2, 2, 2]


def test_writer_errors(tmp_path):
    with pytest.raises(RuntimeError) as err:
        plugin.PluginEventJsonlWriter(str(tmp_path / "missing" / "w.jsonl"))
    assert str(err.value) == "No such file or directory (os error 2)"
    with pytest.raises(TypeError, match="argument 'path'"):
        plugin.PluginEventJsonlWriter(tmp_path)
    with pytest.raises(TypeError, match="argument 'capture_tensor_ops'"):
        plugin.PluginEventJsonlWriter(str(tmp_path / "w"), capture_tensor_ops=1)


def test_writer_reports_a_full_device(char_device):
    w = plugin.PluginEventJsonlWriter(str(char_device("full", 1, 7)))
    plugin.publish("test_obs.full")
    with pytest.raises(RuntimeError) as err:
        w.flush()
    assert str(err.value) == "No space left on device (os error 28)"
    w.close()


def test_open_writers_are_flushed_at_exit(run_python, tmp_path):
    path = tmp_path / "exit.jsonl"
    proc = run_python(
        "import ctypes\n"
        "from quenlith import plugin\n"
        f"w = plugin.PluginEventJsonlWriter({str(path)!r})\n"
        "ctypes.pythonapi.Py_IncRef(ctypes.py_object(w))\n"  # leaked: never collected
        "plugin.publish('at_exit', {'n': 1})\n")
    assert proc.returncode == 0, proc.stderr
    lines = read_lines(path)
    assert lines[-1]["event"]["data"] == {"event_type": "at_exit", "data": {"n": 1}}


def test_class_signatures():
    assert plugin.PluginEventRecorder.__text_signature__ == "(capacity=2048)"
    assert plugin.PluginEventJsonlWriter.__text_signature__ == "(path, *, capture_tensor_ops=False)"
    assert plugin.listen.__text_signature__ == '(event_type="*", *, maxlen=1024)'
    assert plugin.PluginQueue.drain.__text_signature__ == "($self, max_items=None)"
    assert plugin.PluginQueue.__exit__.__text_signature__ == "($self, _exc_type=None, _exc=None, _tb=None)"
    assert plugin.PluginEventRecorder.to_mermaid.__text_signature__ == "($self, max_nodes=256)"
