"""Plugin event dictionaries and JSON payloads: what Python callables receive."""

import enum
import math
import time

import pytest

import quenlith
from quenlith import plugin


@pytest.fixture
def inbox(request):
    """A fresh event name and the dictionaries delivered under it."""
    name = "test_events." + request.node.name
    got = []
    sid = plugin.subscribe(name, got.append)
    yield name, got
    plugin.unsubscribe(name, sid)


class Color(enum.IntEnum):
    RED = 7


DEEP_OK = 1
for _ in range(64):
    DEEP_OK = [DEEP_OK]


@pytest.mark.parametrize(
    "payload, back",
    [
        (None, None),
        ("text", "text"),
        (True, True),
        (False, False),
        (2**64 - 1, 2**64 - 1),
        (-(2**63), -(2**63)),
        (0, 0),
        (Color.RED, 7),
        (1.5, 1.5),
        ((1, 2), [1, 2]),
        ({"b": 1, "a": [None, "x"]}, {"a": [None, "x"], "b": 1}),
        (DEEP_OK, DEEP_OK),
    ],
)
def test_payloads_come_back(inbox, payload, back):
    name, got = inbox
    plugin.publish(name, payload)
    assert len(got) == 1
    d = got[0]
    assert list(d) == ["ts", "type", "event_type", "payload"]
    assert d["type"] == d["event_type"] == name
    assert d["payload"] == back
    assert type(d["payload"]) is type(back)
    if isinstance(back, dict):
        assert list(d["payload"]) == sorted(back)


@pytest.mark.parametrize(
    "payload, message",
    [
        ([DEEP_OK], "payload is too deeply nested to encode as JSON"),
        (2**64, "int is out of range for JSON encoding"),
        (-(2**63) - 1, "int is out of range for JSON encoding"),
        (float("nan"), "float payload must be finite for JSON encoding"),
        (float("inf"), "float payload must be finite for JSON encoding"),
        ([-float("inf")], "float payload must be finite for JSON encoding"),
        ({1: 2}, "dict keys must be strings for JSON encoding"),
        ({"a": {1}}, "payload must be JSON-like (None/bool/int/float/str/dict/list/tuple)"),
        (b"x", "payload must be JSON-like (None/bool/int/float/str/dict/list/tuple)"),
        (object(), "payload must be JSON-like (None/bool/int/float/str/dict/list/tuple)"),
    ],
)
def test_payloads_that_fail_publish_nothing(inbox, payload, message):
    name, got = inbox
    with pytest.raises(ValueError) as err:
        plugin.publish(name, payload)
    assert str(err.value) == message
    assert got == []


def test_depth_limit_holds_for_none_too(inbox):
    name, got = inbox
    deep_none = None
    for _ in range(65):
        deep_none = [deep_none]
    with pytest.raises(ValueError, match="too deeply nested"):
        plugin.publish(name, deep_none)
    plugin.publish(name, deep_none[0])  # 64 levels around None
    assert len(got) == 1


def test_dict_changed_during_the_walk_converts_its_snapshot(inbox):
    name, got = inbox
    payload = {}

    class Meddler(str):
        def __str__(self):
            payload.clear()
            payload["late"] = 1
            return "seen"

    payload.update({"a": Meddler("x"), "b": 2})
    plugin.publish(name, payload)
    assert got[0]["payload"] == {"a": "seen", "b": 2}


def test_recurring_texts_keep_their_values_in_dicts_still_held(inbox):
    # Keys, short string values and counts recur from event to event and are
    # shared between dicts; more distinct ones than any reuse could keep,
    # repeated, with the earlier dicts still held, must all read back as
    # published.
    name, got = inbox
    texts = ["", "a", "cpu", "é", "日本", "x" * 52, "y" * 53, "nul\x00in"] + [f"t{i}" for i in range(2000)]
    published = []
    for rep in range(2):
        for i, t in enumerate(texts):
            counts = [i, 1024, 256 + i, 2**40 + i % 7, 2**64 - 1 - i, -300 - i]
            payload = {t or "k": t, "s": [t, i], "n": counts, "wide": {f"m{j:02d}": t for j in range(i % 40)}}
            published.append(payload)
            plugin.publish(name, payload)
    assert len(got) == len(published)
    for d, payload in zip(got, published):
        assert d["payload"] == payload
        assert list(d["payload"]["wide"]) == sorted(payload["wide"])


def test_a_builtin_name_published_from_python_stays_custom(inbox):
    _, got = inbox
    seen = []
    sid = plugin.subscribe("EpochEnd", seen.append)
    try:
        plugin.publish("EpochEnd", {"epoch": 3})
    finally:
        plugin.unsubscribe("EpochEnd", sid)
    assert list(seen[0]) == ["ts", "type", "event_type", "payload"]
    assert seen[0]["type"] == "EpochEnd" and seen[0]["payload"] == {"epoch": 3}


def test_ts_is_the_wall_clock_when_the_dict_is_built(inbox):
    name, got = inbox
    before = time.time()
    plugin.publish(name)
    after = time.time()
    assert isinstance(got[0]["ts"], float)
    assert before - 1e-3 <= got[0]["ts"] <= after + 1e-3


def test_tensor_op_and_metadata_dicts():
    ops, metas = [], []
    a = plugin.subscribe("TensorOp", ops.append)
    b = plugin.subscribe("TensorOpMeta", metas.append)
    try:
        x = quenlith.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
        y = quenlith.Tensor([[1.0], [2.0], [3.0]])
        x.matmul(y)
    finally:
        plugin.unsubscribe("TensorOp", a)
        plugin.unsubscribe("TensorOpMeta", b)
    mm = [d for d in ops if d["op_name"] == "matmul"]
    assert mm, ops
    d = mm[-1]
    assert list(d) == ["ts", "type", "op_name", "input_shape", "output_shape"]
    assert d["type"] == "TensorOp"
    assert d["input_shape"] == [2, 3, 3, 1] and d["output_shape"] == [2, 1]
    assert all(type(v) is int for v in d["input_shape"])
    assert metas and all(m["type"] == "TensorOpMeta" for m in metas)
    payload = metas[-1]["payload"]
    assert isinstance(payload, dict) and list(payload) == sorted(payload)


def test_event_types_table():
    table = plugin.event_types()
    assert table == {
        "SystemInit": "System initialization event",
        "SystemShutdown": "System shutdown event",
        "PluginLoaded": "Plugin loaded event",
        "PluginUnloaded": "Plugin unloaded event",
        "TensorOp": "Tensor operation completed",
        "TensorOpMeta": "Tensor operation metadata emitted",
        "EpochStart": "Training epoch started",
        "EpochEnd": "Training epoch completed",
        "BackendChanged": "Backend changed",
        "Telemetry": "Telemetry data emitted",
        "ZSpaceTrace": "Z-space trace event",
        "*": "Wildcard subscription (all events)",
    }
    assert plugin.event_types() is not table
