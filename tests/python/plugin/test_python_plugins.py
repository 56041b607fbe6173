"""Python objects as plugins: descriptions, capabilities, load and unload hooks,
event subscriptions and deliveries."""

import signal
import threading

import pytest

import quenlith
from quenlith import plugin


class Obj:
    """A plugin object whose attributes are given as keywords."""

    def __init__(self, **attrs):
        for k, v in attrs.items():
            setattr(self, k, v)


@pytest.fixture
def pid(request):
    """A fresh plugin id, unregistered after the test."""
    name = "test_pp." + request.node.name
    yield name
    plugin.unregister_safe(name)


def meta(pid, **extra):
    return {"id": pid, "version": "1.0", "name": None, "description": None, "author": None,
            "dependencies": {}, "capabilities": [], "metadata": {}, **extra}


def test_description_from_attributes_dict_or_method(pid):
    cases = [
        (Obj(id=pid, version="1.0"), meta(pid)),
        (Obj(id=pid, version="2", name="N", description="D", author="A", dependencies={},
             capabilities=["vision", "Vision"], metadata={"k": "v"}),
         meta(pid, version="2", name="N", description="D", author="A", capabilities=["Vision", "Vision"],
              metadata={"k": "v"})),
        (Obj(metadata={"id": pid, "version": "3", "capabilities": "telemetry"}),
         meta(pid, version="3", capabilities=["Telemetry"])),
        # A metadata dict without "version" is the extra map; id and version come from attributes.
        (Obj(id=pid, version="4", metadata={"id": "x"}), meta(pid, version="4", metadata={"id": "x"})),
        (Obj(metadata=lambda: {"id": pid, "version": "5", "author": None}), meta(pid, version="5")),
    ]

    for obj, expected in cases:
        assert plugin.register_python_plugin(obj) == pid
        assert plugin.plugin_metadata(pid) == expected
        assert list(plugin.plugin_metadata(pid)) == list(expected)
        plugin.unregister_plugin(pid)
    assert plugin.plugin_metadata(pid) is None


@pytest.mark.parametrize(
    "obj, error, message",
    [
        (Obj(metadata=lambda: 5), TypeError, "metadata() must return a dict-like mapping"),
        (Obj(metadata=lambda: {"version": "1"}), ValueError, "plugin metadata missing 'id'"),
        (Obj(metadata=lambda: {"id": "p"}), ValueError, "plugin metadata missing 'version'"),
        (Obj(version="1"), ValueError, "python plugin must define metadata() or 'id' attribute"),
        (Obj(id="p"), ValueError, "python plugin must define metadata() or 'version' attribute"),
        (Obj(metadata=lambda: {"id": "p", "version": "1", "dependencies": []}), TypeError,
         "plugin metadata field 'dependencies' must be a mapping"),
        (Obj(metadata=lambda: {"id": "p", "version": "1", "dependencies": {1: "x"}}), TypeError,
         "plugin metadata dependencies keys must be strings"),
        (Obj(metadata=lambda: {"id": "p", "version": "1", "dependencies": {"x": 1}}), TypeError,
         "plugin metadata dependencies values must be strings"),
        (Obj(metadata=lambda: {"id": "p", "version": "1", "metadata": 3}), TypeError,
         "plugin metadata field 'metadata' must be a mapping"),
        (Obj(metadata=lambda: {"id": "p", "version": "1", "metadata": {2: "x"}}), TypeError,
         "plugin metadata keys must be strings"),
        (Obj(metadata=lambda: {"id": "p", "version": "1", "metadata": {"x": None}}), TypeError,
         "plugin metadata values must be strings"),
        (Obj(id="p", version="1", dependencies=[]), TypeError,
         "python plugin attribute 'dependencies' must be a mapping"),
        (Obj(id="p", version="1", dependencies={1: "x"}), TypeError,
         "python plugin dependencies keys must be strings"),
        (Obj(id="p", version="1", dependencies={"x": 1}), TypeError,
         "python plugin dependencies values must be strings"),
        (Obj(id="p", version="1", metadata=[]), TypeError, "python plugin attribute 'metadata' must be a mapping"),
        (Obj(id="p", version="1", metadata={1: "x"}), TypeError, "python plugin metadata keys must be strings"),
        (Obj(id="p", version="1", metadata={"x": 1}), TypeError, "python plugin metadata values must be strings"),
        (Obj(id="p", version="1", capabilities=""), ValueError, "capabilities must not be empty"),
        (Obj(id="p", version="1", capabilities=["a", " "]), ValueError,
         "capabilities must not contain empty strings"),
        (Obj(id="p", version="1", capabilities=5), TypeError,
         "capabilities must be a string or iterable of strings"),
        (Obj(id="p", version="1", capabilities=["a", 5]), TypeError, "capabilities must contain only strings"),
    ],
)
def test_description_errors_register_nothing(obj, error, message):
    with pytest.raises(error) as err:
        plugin.register_python_plugin(obj)
    assert str(err.value) == message
    assert plugin.plugin_metadata("p") is None


def test_non_text_identity_is_an_argument_error():
    with pytest.raises(TypeError, match="argument 'id'"):
        plugin.register_python_plugin(Obj(id=1, version="1"))
    with pytest.raises(TypeError, match="argument 'name'"):
        plugin.register_python_plugin(Obj(id="p", version="1", name=2))


class MetadataMethodReturning:
    """A plugin whose metadata() returns the given value, with id and version attributes."""

    def __init__(self, pid, result):
        self.id, self.version, self.result = pid, "1", result

    def metadata(self):
        return self.result


def test_a_metadata_method_returning_none_falls_back_to_the_attributes(pid):
    # The attributes are read then, and the bound method found under `metadata`
    # is not a mapping: registration fails and registers nothing.
    with pytest.raises(TypeError) as err:
        plugin.register_python_plugin(MetadataMethodReturning(pid, None))
    assert str(err.value) == "python plugin attribute 'metadata' must be a mapping"
    assert plugin.plugin_metadata(pid) is None
    # A method returning a description is used as it is.
    assert plugin.register_python_plugin(MetadataMethodReturning(pid, {"id": pid, "version": "6"})) == pid
    assert plugin.plugin_metadata(pid) == meta(pid, version="6")


@pytest.mark.parametrize(
    "text, shown",
    [
        ("vision", "Vision"),
        (" Graph neural-Networks_ ", "GraphNeuralNetworks"),
        ("backend:cpu", "Backend(cpu)"),
        ("Backend( wgpu )", "Backend(wgpu)"),
        ("custom(thing)", "Custom(thing)"),
        ("Custom: x ", "Custom(x)"),
        ("Quantum", "Custom(Quantum)"),
        ("BACKEND:cpu", "Custom(BACKEND:cpu)"),
        ("loss_functions", "LossFunctions"),
        ("reinforcement learning", "ReinforcementLearning"),
    ],
)
def test_capability_names(pid, text, shown):
    plugin.register_python_plugin(Obj(id=pid, version="1", capabilities=[text]))
    assert plugin.plugin_metadata(pid)["capabilities"] == [shown]
    assert pid in plugin.find_by_capability(text)


def registered_receiver(pid, **attrs):
    got = []
    plugin.register_python_plugin(Obj(id=pid, version="1", on_event=got.append, **attrs))
    return got


@pytest.mark.parametrize(
    "attrs, published, received",
    [
        ({}, ["pp.A"], ["pp.A"]),  # no event_types: "*"
        ({"event_types": "pp.A"}, ["pp.A", "pp.B"], ["pp.A"]),
        ({"event_types": lambda: ["pp.B", "pp.A"]}, ["pp.A", "pp.B"], ["pp.A", "pp.B"]),
        ({"event_types": None}, ["pp.A"], []),
        ({"event_types": []}, ["pp.A"], []),
        ({"event_types": lambda: None}, ["pp.A"], []),
        ({"event_types": ["pp.A", "pp.A"]}, ["pp.A"], ["pp.A", "pp.A"]),
        ({"auto_subscribe": False, "event_types": "pp.A"}, ["pp.A"], []),
        ({"auto_subscribe": None, "event_types": "pp.A"}, ["pp.A"], ["pp.A"]),
        ({"auto_subscribe": True, "event_types": ("pp.A",)}, ["pp.A"], ["pp.A"]),
    ],
)
def test_subscriptions_follow_the_attributes(pid, attrs, published, received):
    got = registered_receiver(pid, **attrs)
    for name in published:
        plugin.publish(name)
    assert [d["type"] for d in got if d["type"].startswith("pp.")] == received
    plugin.unregister_plugin(pid)
    del got[:]
    for name in published:
        plugin.publish(name)
    assert got == []


def test_objects_without_a_callable_on_event_subscribe_nothing(pid):
    for on_event in (None, 5):
        plugin.register_python_plugin(Obj(id=pid, version="1", on_event=on_event))
        plugin.publish("pp.A")
        plugin.unregister_plugin(pid)


@pytest.mark.parametrize(
    "attrs, inner",
    [
        ({"auto_subscribe": 1}, "TypeError: python plugin attribute 'auto_subscribe' must be a bool when set"),
        ({"event_types": 5}, "TypeError: event_types must be a string or iterable of strings"),
        ({"event_types": ["A", " "]}, "ValueError: event_types must not contain empty strings"),
        ({"event_types": ""}, "ValueError: event_types must not be empty"),
        ({"event_types": [1]}, "TypeError: event_types must contain only strings"),
        ({"event_types": lambda: 1 / 0}, "ZeroDivisionError: division by zero"),
    ],
)
def test_subscription_lookup_failures(pid, attrs, inner):
    loads = []
    with pytest.raises(RuntimeError) as err:
        plugin.register_python_plugin(Obj(id=pid, version="1", on_event=print, on_load=lambda: loads.append(1),
                                          **attrs))
    assert str(err.value) == f"python plugin '{pid}' event subscription lookup failed: {inner}"
    assert loads == [1]  # the hook ran first
    assert plugin.plugin_metadata(pid) is None


def boom():
    raise KeyError("boom")


@pytest.mark.parametrize(
    "on_load, inner",
    [
        (boom, "KeyError: 'boom'"),
        (3, "TypeError: python plugin attribute 'on_load' must be callable when set"),
    ],
)
def test_on_load_failures_leave_nothing(pid, on_load, inner):
    got = []
    with pytest.raises(RuntimeError) as err:
        plugin.register_python_plugin(Obj(id=pid, version="1", on_load=on_load, on_event=got.append))
    assert str(err.value) == f"python plugin '{pid}' on_load() failed: {inner}"
    assert plugin.plugin_metadata(pid) is None
    plugin.publish("pp.A")
    assert got == []


def test_a_registration_that_runs_out_of_memory_leaves_nothing(pid):
    # Each run makes one more allocation of the interpreter fail: a call that
    # raises must not have registered the plugin, so that a retry succeeds.
    testcapi = pytest.importorskip("_testcapi")
    got, failures = [], 0
    for first in range(100):
        obj = Obj(id=pid, version="1", on_event=got.append, event_types=["pp.mem"])
        testcapi.set_nomemory(first, first + 1)
        try:
            registered = plugin.register_python_plugin(obj)
        except Exception:
            registered = None
            failures += 1
        finally:
            testcapi.remove_mem_hooks()
        assert (pid in plugin.list_plugins()) == (registered == pid)
        if registered:
            plugin.unregister_plugin(pid)
    del got[:]  # what the registered runs received while they were registered
    plugin.publish("pp.mem")
    assert got == [] and failures > 0


def test_on_unload_failure_still_removes_every_subscription(pid):
    got = []
    plugin.register_python_plugin(Obj(id=pid, version="1", on_unload=boom, on_event=got.append,
                                      event_types=["pp.A", "pp.B"]))
    with pytest.raises(RuntimeError) as err:
        plugin.unregister_plugin(pid)
    assert str(err.value) == f"python plugin '{pid}' on_unload() failed: KeyError: 'boom'"
    assert pid not in plugin.list_plugins()
    plugin.publish("pp.A")
    plugin.publish("pp.B")
    assert got == []


def raising(error):
    def hook():
        raise error
    return hook


# (the hook that raises, the call that runs it, whether the plugin stays registered)
INTERRUPTED_HOOKS = [
    ("on_load", lambda pid, obj: plugin.register_python_plugin(obj), False),
    ("event_types", lambda pid, obj: plugin.register_python_plugin(obj), False),
    ("on_unload", lambda pid, obj: plugin.unregister_plugin(pid), False),
    ("on_unload", lambda pid, obj: plugin.unregister_safe(pid), False),
    ("on_unload", lambda pid, obj: plugin.register_python_plugin(Obj(id=pid, version="2"), replace=True), False),
]


@pytest.mark.parametrize("hook, run, stays", INTERRUPTED_HOOKS)
@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(5)], ids=repr)
def test_an_interrupt_in_a_hook_passes_unchanged(pid, hook, run, stays, error):
    got = []
    obj = Obj(id=pid, version="1", on_event=got.append, **{hook: raising(error)})
    if hook == "on_unload":
        plugin.register_python_plugin(obj)
    with pytest.raises(BaseException) as err:
        run(pid, obj)
    assert err.value is error
    # The registry is left as a failing hook of the same kind leaves it.
    assert (pid in plugin.list_plugins()) == stays
    del got[:]
    plugin.publish("pp.A")
    assert got == []


class RaisingLookup(Obj):
    """A plugin object whose lookup of one attribute raises (a property, a __getattr__)."""

    def __init__(self, name, error, **attrs):
        super().__init__(**attrs)
        self.raising = (name, error)

    def __getattribute__(self, attr):
        name, error = object.__getattribute__(self, "raising")
        if attr == name:
            raise error
        return object.__getattribute__(self, attr)


# (the attribute whose lookup raises, the call that looks it up)
INTERRUPTED_LOOKUPS = [
    ("metadata", lambda pid, obj: plugin.register_python_plugin(obj)),
    ("name", lambda pid, obj: plugin.register_python_plugin(obj)),
    ("on_load", lambda pid, obj: plugin.register_python_plugin(obj)),
    ("on_event", lambda pid, obj: plugin.register_python_plugin(obj)),
    ("event_types", lambda pid, obj: plugin.register_python_plugin(obj)),
    ("on_unload", lambda pid, obj: plugin.unregister_plugin(pid)),
    ("on_unload", lambda pid, obj: plugin.unregister_safe(pid)),
]


@pytest.mark.parametrize("attr, run", INTERRUPTED_LOOKUPS)
@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(5)], ids=repr)
def test_an_interrupt_in_an_attribute_lookup_passes_unchanged(pid, attr, run, error):
    # A failing lookup of an optional attribute counts as absent, but an
    # interrupt raised by it is no failure of the plugin: it reaches the caller.
    got = []
    obj = RaisingLookup(attr, error, id=pid, version="1", on_event=got.append, event_types=["pp.I"])
    if attr == "on_unload":
        obj.raising = (None, None)
        plugin.register_python_plugin(obj)
        obj.raising = (attr, error)
    with pytest.raises(BaseException) as err:
        run(pid, obj)
    assert err.value is error
    assert pid not in plugin.list_plugins()
    plugin.publish("pp.I")
    assert got == []


@pytest.mark.parametrize("attr", ["metadata", "name", "on_load", "on_unload"])
def test_an_exception_in_an_optional_attribute_lookup_counts_as_absent(pid, attr):
    got = []
    obj = RaisingLookup(attr, ValueError("no"), id=pid, version="1", on_event=got.append, event_types=["pp.E"])
    assert plugin.register_python_plugin(obj) == pid
    plugin.publish("pp.E")
    plugin.unregister_plugin(pid)
    assert len(got) == 1


@pytest.mark.parametrize("error, shown", [(KeyboardInterrupt("stop"), "KeyboardInterrupt: stop"),
                                          (SystemExit(5), "SystemExit: 5")], ids=repr)
def test_an_interrupt_in_the_on_event_lookup_of_a_delivery_is_reported(pid, capsys, error, shown):
    # Dropped like one raised by the handler: printed, and Ctrl-C signalled again.
    got = []
    obj = RaisingLookup(None, None, id=pid, version="1", on_event=got.append, event_types="pp.D")
    plugin.register_python_plugin(obj)
    obj.raising = ("on_event", error)
    interrupted = False
    # Python's own SIGINT handler, which a re-signalled Ctrl-C runs: a process
    # started in the background by a shell has SIGINT ignored, and then
    # Python installs none.
    old_int = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        plugin.publish("pp.D")
        for _ in range(1000):  # the signalled interrupt arrives at the next check
            pass
    except KeyboardInterrupt:
        interrupted = True
    finally:
        signal.signal(signal.SIGINT, old_int)
    obj.raising = (None, None)
    assert interrupted == isinstance(error, KeyboardInterrupt)
    assert capsys.readouterr().err.startswith(f"python plugin '{pid}' on_event error: {shown}\n")
    assert got == []


def test_duplicate_ids_and_replace(pid):
    events, calls = [], []
    sids = [plugin.subscribe(n, events.append) for n in ("PluginLoaded", "PluginUnloaded")]
    try:
        plugin.register_python_plugin(Obj(id=pid, version="1", on_unload=lambda: calls.append("unload1")))
        with pytest.raises(RuntimeError) as err:
            plugin.register_python_plugin(Obj(id=pid, version="2"))
        assert str(err.value) == f"Plugin '{pid}' is already registered"
        assert plugin.plugin_metadata(pid)["version"] == "1"
        plugin.register_python_plugin(Obj(id=pid, version="2"), replace=True)
        assert calls == ["unload1"]
        assert plugin.plugin_metadata(pid)["version"] == "2"
    finally:
        plugin.unsubscribe("PluginLoaded", sids[0])
        plugin.unsubscribe("PluginUnloaded", sids[1])
    mine = [(d["type"], d["plugin_id"]) for d in events if d.get("plugin_id") == pid]
    assert mine == [("PluginLoaded", pid), ("PluginUnloaded", pid), ("PluginLoaded", pid)]
    assert list(events[0]) == ["ts", "type", "plugin_id"]


def test_a_raising_on_event_is_printed_and_later_listeners_still_run(pid, capsys):
    def bad(event):
        raise ValueError("bad event")

    after = []
    plugin.register_python_plugin(Obj(id=pid, version="1", on_event=bad, event_types="pp.R"))
    sid = plugin.subscribe("pp.R", after.append)
    try:
        plugin.publish("pp.R", 1)
    finally:
        plugin.unsubscribe("pp.R", sid)
    err = capsys.readouterr().err
    assert err.startswith(f"python plugin '{pid}' on_event error: ValueError: bad event\nTraceback")
    assert "raise ValueError" in err
    assert len(after) == 1


def test_on_event_is_looked_up_at_each_delivery(pid):
    first, second = [], []
    obj = Obj(id=pid, version="1", on_event=first.append, event_types="pp.L")
    plugin.register_python_plugin(obj)
    plugin.publish("pp.L")
    obj.on_event = second.append
    plugin.publish("pp.L")
    del obj.on_event
    plugin.publish("pp.L")  # gone: silently skipped
    assert (len(first), len(second)) == (1, 1)


def test_hooks_may_use_the_submodule(pid):
    def on_load():
        plugin.set_config(pid + ".loaded", "yes")
        plugin.publish("pp.H", {"from": "on_load"})

    plugin.register_python_plugin(Obj(id=pid, version="1", on_load=on_load))
    assert plugin.get_config(pid + ".loaded") == "yes"
    plugin.unset_config(pid + ".loaded")


def test_deliveries_from_threads_without_the_interpreter_lock(pid):
    got, lock = [], threading.Lock()

    def on_event(d):
        with lock:
            got.append(d["op_name"])

    plugin.register_python_plugin(Obj(id=pid, version="1", on_event=on_event, event_types="TensorOp"))
    seen = []
    sid = plugin.subscribe("TensorOp", lambda d: seen.append(d["type"]))
    a = quenlith.Tensor.rand(128, 128, seed=1)

    def work():
        for _ in range(20):
            a.matmul(a)

    threads = [threading.Thread(target=work) for _ in range(3)]
    try:
        for t in threads:
            t.start()
        work()
        for t in threads:
            t.join(60)
    finally:
        plugin.unsubscribe("TensorOp", sid)
    assert not any(t.is_alive() for t in threads)
    assert got.count("matmul") >= 80
    assert len(seen) >= 80
