"""The plugin submodule's bus, registry, configuration, service and dependency
functions."""

import pytest

import quenlith
import quenlith_native
from quenlith import plugin


@pytest.fixture
def name(request):
    return "test_pf." + request.node.name


def test_subscribe_publish_unsubscribe(name):
    got = []
    sid = plugin.subscribe(name, got.append)
    assert isinstance(sid, int) and sid >= 1
    assert plugin.has_listeners(name)
    plugin.publish(name, {"k": 1})
    assert [d["payload"] for d in got] == [{"k": 1}]
    assert not plugin.unsubscribe(name + ".other", sid)  # another name
    assert not plugin.unsubscribe(name, 2**64 - 1)  # never issued
    assert plugin.unsubscribe(name, sid)
    assert not plugin.unsubscribe(name, sid)
    assert not plugin.has_listeners(name) or plugin.has_listeners(name + ".unrelated")  # only "*" may remain
    plugin.publish(name)
    assert len(got) == 1


def test_wildcard_and_empty_names(name):
    everything, empty = [], []
    a = plugin.subscribe("*", everything.append)
    b = plugin.subscribe("", empty.append)
    try:
        assert plugin.has_listeners(name)
        plugin.publish(name, "x")
        plugin.publish("", None)
    finally:
        plugin.unsubscribe("*", a)
        plugin.unsubscribe("", b)
    assert name in [d["type"] for d in everything]
    assert [d["type"] for d in empty] == [""]


def test_subscribe_many_shares_one_listener(name):
    got = []
    pairs = plugin.subscribe_many([name + ".a", name + ".b", name + ".a"], got.append)
    assert [p[0] for p in pairs] == [name + ".a", name + ".b", name + ".a"]
    assert all(isinstance(p, tuple) and isinstance(p[1], int) for p in pairs)
    plugin.publish(name + ".a")
    plugin.publish(name + ".b")
    assert [d["type"] for d in got] == [name + ".a", name + ".a", name + ".b"]
    assert plugin.unsubscribe_many(pairs + [(name, 2**64 - 1)]) == 3
    single = plugin.subscribe_many(name, got.append)
    assert [p[0] for p in single] == [name]
    assert plugin.unsubscribe_many(iter(single)) == 1


@pytest.mark.parametrize(
    "types, callback, error, message",
    [
        ([], print, ValueError, "event_types must not be empty"),
        (["a", 5], print, TypeError, "event_types must contain only strings"),
        (5, print, TypeError, "event_types must be a string or iterable of strings"),
        (["a"], 5, TypeError, "callback must be a callable that accepts one dict argument"),
    ],
)
def test_subscribe_many_errors_subscribe_nothing(types, callback, error, message):
    before = plugin.has_listeners("a")
    with pytest.raises(error) as err:
        plugin.subscribe_many(types, callback)
    assert str(err.value) == message
    assert plugin.has_listeners("a") == before


def test_subscribe_errors():
    with pytest.raises(TypeError) as err:
        plugin.subscribe("x", None)
    assert str(err.value) == "callback must be a callable that accepts one dict argument"
    with pytest.raises(TypeError, match="argument 'event_type'"):
        plugin.subscribe(5, print)
    with pytest.raises((TypeError, OverflowError)):
        plugin.unsubscribe("x", -1)


@pytest.mark.parametrize("many", [False, True], ids=["subscribe", "subscribe_many"])
def test_a_subscription_whose_result_fails_leaves_no_listener(name, many):
    # The caller learns the ids only from the result: a MemoryError while it
    # is built must not leave listeners behind that nobody can unsubscribe.
    testcapi = pytest.importorskip("_testcapi")
    names = [name + ".a", name + ".b", name + ".c"] if many else [name]
    for _ in range(300):  # ids above the small ints the interpreter caches
        plugin.unsubscribe(name, plugin.subscribe(name, print))
    got, failures = [], 0
    for first in range(40):
        result = None
        testcapi.set_nomemory(first, first + 1)
        try:
            result = plugin.subscribe_many(names, got.append) if many else plugin.subscribe(names[0], got.append)
        except Exception:  # MemoryError, or the TypeError an iterator that cannot be made gives
            failures += 1
        finally:
            testcapi.remove_mem_hooks()
        if result is not None:
            pairs = result if many else [(names[0], result)]
            assert plugin.unsubscribe_many(pairs) == len(names)
        assert [n for n in names if plugin.has_listeners(n)] == []
    for n in names:
        plugin.publish(n)
    assert got == []
    assert failures > 0


def test_unsubscribe_many_pairs_must_be_tuples(name):
    pairs = plugin.subscribe_many([name] * 3, print)
    for bad in ([list(p) for p in pairs], [(name,)], [(name, "1")], [(1, 2)], [(name, -1)], [(name, 2**64)]):
        with pytest.raises(TypeError) as err:
            plugin.unsubscribe_many(bad)
        assert str(err.value) == "subscriptions must contain (event_type, id) pairs"
    with pytest.raises(TypeError) as err:
        plugin.unsubscribe_many(5)
    assert str(err.value) == "subscriptions must be an iterable of (event_type, id) pairs"
    # Pairs before a bad item stay removed.
    with pytest.raises(TypeError):
        plugin.unsubscribe_many([pairs[0], [name, pairs[1][1]]])
    assert plugin.unsubscribe_many(pairs) == 2


def test_raising_callbacks_never_reach_the_publisher(name, capsys):
    order = []

    def bad(d):
        order.append("bad")
        raise RuntimeError("callback broke")

    sids = [plugin.subscribe(name, bad), plugin.subscribe(name, lambda d: order.append("good"))]
    try:
        plugin.publish(name)
        assert plugin.subscribe(name, lambda: None)  # wrong arity: fails at delivery
        plugin.publish(name)
    finally:
        plugin.clear_listeners(name)
    assert order == ["bad", "good", "bad", "good"]
    err = capsys.readouterr().err
    assert err.count("RuntimeError: callback broke") == 2
    assert "Traceback" in err and "TypeError" in err


def test_a_callback_may_publish_and_subscribe(name):
    got = []

    def relay(d):
        got.append(d["payload"])
        if d["payload"] < 3:
            plugin.publish(name, d["payload"] + 1)

    sid = plugin.subscribe(name, relay)
    try:
        plugin.publish(name, 0)
    finally:
        plugin.unsubscribe(name, sid)
    assert got == [0, 1, 2, 3]


def test_clear_listeners(name, run_python):
    plugin.subscribe(name, print)
    plugin.subscribe(name, print)
    assert plugin.clear_listeners(name) == 2
    assert plugin.clear_listeners(name) == 0
    with pytest.raises(ValueError) as err:
        plugin.clear_listeners(name, strict=True)
    assert str(err.value) == f"no listeners matched event_type '{name}'"
    proc = run_python(
        "from quenlith import plugin\n"
        "assert plugin.clear_listeners() == 0\n"
        "try:\n    plugin.clear_listeners(strict=True)\nexcept ValueError as e:\n    print(e)\n"
        "plugin.subscribe('a', print); plugin.subscribe('*', print)\n"
        "print(plugin.clear_listeners())\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["no listeners are registered", "2"]


def test_config_functions(name):
    p = name + "."
    assert plugin.get_config(p + "a") is None
    plugin.set_config(p + "b", "2")
    plugin.set_config(p + "a", "1")
    plugin.set_config(p + "a", "one")
    assert plugin.get_config(p + "a") == "one"
    listed = plugin.list_config(p)
    assert listed == {p + "a": "one", p + "b": "2"} and list(listed) == [p + "a", p + "b"]
    assert set(listed) <= set(plugin.list_config())
    assert plugin.list_config("") == plugin.list_config()
    assert plugin.unset_config(p + "b") and not plugin.unset_config(p + "b")
    assert plugin.clear_config(p + "zz") == []
    with pytest.raises(ValueError) as err:
        plugin.clear_config(p + "zz", strict=True)
    assert str(err.value) == f"no config keys matched prefix '{p}zz'"
    assert plugin.clear_config(p) == [p + "a"]
    with pytest.raises(TypeError, match="argument 'value'"):
        plugin.set_config(p + "c", 3)
    assert plugin.get_config(p + "c") is None


def test_clear_config_everything(run_python):
    proc = run_python(
        "from quenlith import plugin\n"
        "try:\n    plugin.clear_config(strict=True)\nexcept ValueError as e:\n    print(e)\n"
        "plugin.set_config('b', '1'); plugin.set_config('a', '2')\n"
        "print(plugin.clear_config())\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["no config keys are set", "['a', 'b']"]


def test_services_hand_back_the_same_object(name):
    service = object()
    plugin.register_service(name, service)
    assert plugin.get_service(name) is service
    assert name in plugin.list_services()
    plugin.register_service(name, [1])
    assert plugin.get_service(name) == [1]
    assert plugin.unregister_service(name)
    assert plugin.get_service(name) is None
    assert not plugin.unregister_service(name)


def test_registry_functions(name):
    class P:
        id = name
        version = "1"
        capabilities = ["vision"]

    assert plugin.unregister_safe(name) == []
    with pytest.raises(RuntimeError) as err:
        plugin.unregister_safe(name, strict=True)
    assert str(err.value) == f"Plugin '{name}' not found"
    with pytest.raises(RuntimeError) as err:
        plugin.unregister_safe("")
    assert str(err.value) == "plugin_id must not be empty"
    with pytest.raises(RuntimeError) as err:
        plugin.unregister_plugin(name)
    assert str(err.value) == f"Plugin '{name}' not found"
    plugin.register_python_plugin(P())
    assert name in plugin.list_plugins()
    assert name in plugin.find_by_capability(" VISION ")
    assert name not in plugin.find_by_capability("telemetry")
    assert plugin.unregister_safe(name) == [name]
    assert name not in plugin.list_plugins()


def test_initialize_all_and_shutdown(run_python):
    proc = run_python(
        "from quenlith import plugin\n"
        "seen = []\n"
        "plugin.subscribe('*', lambda d: seen.append((d['type'], d.get('plugin_id'))))\n"
        "class A:\n    id = 'a'; version = '1'\n"
        "class B:\n    id = 'b'; version = '1'; dependencies = {'a': '*'}\n"
        "    def on_unload(self): seen.append(('unload', 'b'))\n"
        "plugin.register_python_plugin(A()); plugin.register_python_plugin(B())\n"
        "seen.clear()\n"
        "plugin.initialize_all(); plugin.shutdown()\n"
        "print([s for s in seen if s[0] != 'TensorOp' and s[0] != 'TensorOpMeta'])\n"
        "print(plugin.list_plugins())\n")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    assert lines[0] == ("[('SystemInit', None), ('SystemShutdown', None), ('unload', 'b'), "
                        "('PluginUnloaded', 'b'), ('PluginUnloaded', 'a')]")
    assert lines[1] == "[]"


def test_dependency_views(run_python):
    proc = run_python(
        "from quenlith import plugin\n"
        "print(plugin.dependency_graph(), plugin.validate_dependencies(strict=True))\n"
        "class P:\n"
        "    def __init__(self, i, deps): self.id = i; self.version = '1'; self.dependencies = deps\n"
        "plugin.register_python_plugin(P('b', {}))\n"
        "plugin.register_python_plugin(P('a', {'b': '*'}))\n"
        "plugin.register_python_plugin(P('Z', {'b': '*', 'a': '>=1'}))\n"
        "plugin.unregister_plugin('b')\n"
        "g = plugin.dependency_graph(); print(list(g), g)\n"
        "print(plugin.dependency_graph(internal_only=True))\n"
        "print(plugin.validate_dependencies())\n"
        "print(plugin.validate_dependencies(internal_only=True, strict=True))\n"
        "try:\n    plugin.validate_dependencies(strict=True)\nexcept ValueError as e:\n    print(e)\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:6] == [
        "{} {'ok': True, 'missing': {}, 'cycles': []}",
        "['Z', 'a'] {'Z': ['a', 'b'], 'a': ['b']}",
        "{'Z': ['a'], 'a': []}",
        "{'ok': False, 'missing': {'Z': ['b'], 'a': ['b']}, 'cycles': []}",
        "{'ok': True, 'missing': {}, 'cycles': []}",
        "dependency validation failed: missing dependencies for 2 plugin(s)",
    ]
    with pytest.raises(TypeError, match="argument 'internal_only'"):
        plugin.dependency_graph(internal_only=1)
    with pytest.raises(TypeError, match="argument 'strict'"):
        plugin.validate_dependencies(strict="yes")


SIGNATURES = {
    "subscribe": "(event_type, callback)",
    "subscribe_many": "(event_types, callback)",
    "unsubscribe": "(event_type, subscription_id)",
    "unsubscribe_many": "(subscriptions)",
    "listen": '(event_type="*", *, maxlen=1024)',
    "event_types": "()",
    "list_plugins": "()",
    "dependency_graph": "(*, internal_only=False)",
    "validate_dependencies": "(*, internal_only=False, strict=False)",
    "register_python_plugin": "(plugin, *, replace=False)",
    "unregister_plugin": "(plugin_id)",
    "unregister_safe": "(plugin_id, *, strict=False)",
    "plugin_metadata": "(plugin_id)",
    "find_by_capability": "(capability)",
    "get_config": "(key)",
    "set_config": "(key, value)",
    "unset_config": "(key)",
    "list_config": "(prefix=None)",
    "clear_config": "(prefix=None, *, strict=False)",
    "register_service": "(name, service)",
    "get_service": "(name)",
    "list_services": "()",
    "unregister_service": "(name)",
    "initialize_all": "()",
    "shutdown": "()",
    "publish": "(event_type, payload=None)",
    "has_listeners": "(event_type)",
    "clear_listeners": "(event_type=None, *, strict=False)",
    "load_entrypoints": '(group="quenlith.plugins", *, instantiate=True, replace=False)',
    "load_path": '(path, *, recursive=True, instantiate=True, strict=False, reload=False, replace=False, '
                 'module_prefix="quenlith_path_plugin", add_sys_path=True)',
    "reload_path": '(path, *, recursive=True, instantiate=True, strict=False, '
                   'module_prefix="quenlith_path_plugin", add_sys_path=True)',
}


@pytest.mark.parametrize("module", [quenlith, quenlith_native])
def test_submodule_names_and_signatures(module):
    sub = module.plugin
    assert sub.__name__ == "plugin"
    assert sub.__doc__ == "Quenlith plugin registry + event observability"
    for fn_name, sig in SIGNATURES.items():
        fn = getattr(sub, fn_name)
        assert fn.__text_signature__ == sig, fn_name
        assert fn.__doc__ is None or fn.__doc__ == "", fn_name
    assert sub.__all__ == ["PluginQueue", "PluginEventRecorder", "PluginEventJsonlWriter", *SIGNATURES]
    assert all(callable(getattr(sub, n)) for n in sub.__all__)


def test_system_exit_in_a_callback_is_printed_not_obeyed(run_python):
    proc = run_python(
        "from quenlith import plugin\n"
        "def leave(d):\n    raise SystemExit(3)\n"
        "plugin.subscribe('x', leave)\n"
        "plugin.publish('x')\n"
        "print('still here')\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "still here\n"
    assert "SystemExit: 3" in proc.stderr
