"""Plugin loading from entry points of installed distributions and from source
files and directories."""

import importlib.metadata
import os
import re
import sys
import textwrap
import uuid

import pytest

from quenlith import plugin


@pytest.fixture
def uid():
    """A fresh id prefix; every plugin registered under it is unregistered after the test."""
    u = "ld" + uuid.uuid4().hex[:8]
    yield u
    for pid in plugin.list_plugins():
        if pid.startswith(u):
            plugin.unregister_safe(pid)


def siphash13(data: bytes) -> int:
    """SipHash-1-3 with both keys zero (an independent check of module names)."""
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rnd(v0, v1, v2, v3):
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
        return v0, v1, v2, v3

    n = len(data)
    tail = data[n - n % 8:]
    for i in range(0, n - n % 8, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
        v0 ^= m
    m = ((n & 0xFF) << 56) | int.from_bytes(tail, "little")
    v3 ^= m
    v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def write(path, source):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(source))
    return path


def source_keys(pid):
    return {k: v for k, v in plugin.plugin_metadata(pid)["metadata"].items() if k.startswith("quenlith.")}


def test_path_errors(tmp_path):
    write(tmp_path / "x.txt", "")
    write(tmp_path / "p.py", "raise RuntimeError('loaded')\n")
    cases = [
        (str(tmp_path / "x.txt"), "load_path expects a .py file or directory containing .py files"),
        (str(tmp_path / "nope"), "load_path expects a filesystem path pointing to a .py file or directory"),
        (str(tmp_path) + "\0x", "load_path expects a filesystem path pointing to a .py file or directory"),
        (str(tmp_path / "p.py") + "\0x", "load_path expects a filesystem path pointing to a .py file or directory"),
    ]
    for path, message in cases:
        with pytest.raises(ValueError) as err:
            plugin.load_path(path)
        assert str(err.value) == message
    (tmp_path / "empty").mkdir()
    assert plugin.load_path(str(tmp_path / "empty")) == []
    with pytest.raises(ValueError) as err:
        plugin.load_path(str(tmp_path / "empty"), strict=True)
    assert str(err.value) == f"no python files found under '{tmp_path / 'empty'}'. expected at least one .py file"
    with pytest.raises(TypeError, match="argument 'path'"):
        plugin.load_path(tmp_path)


def test_directory_walk_skips_and_orders(tmp_path, uid):
    body = "class P:\n    id = {!r}\n    version = '1'\nplugin = P\n"
    write(tmp_path / "b.py", body.format(uid + "b"))
    write(tmp_path / "a.py", body.format(uid + "a"))
    write(tmp_path / "__init__.py", body.format(uid + "init"))
    write(tmp_path / ".hidden.py", body.format(uid + "hidden"))
    write(tmp_path / ".dot" / "d.py", body.format(uid + "dot"))
    write(tmp_path / "__pycache__" / "c.py", body.format(uid + "cache"))
    write(tmp_path / "sub" / "s.py", body.format(uid + "sub"))
    write(tmp_path / "notes.txt", "")
    assert plugin.load_path(str(tmp_path), recursive=False, add_sys_path=False) == [uid + "a", uid + "b"]
    assert plugin.load_path(str(tmp_path), add_sys_path=False, replace=True) == [uid + "a", uid + "b", uid + "sub"]
    assert plugin.load_path(str(tmp_path / "__init__.py"), add_sys_path=False) == [uid + "init"]
    keys = source_keys(uid + "a")
    assert keys["quenlith.source"] == "path"
    assert keys["quenlith.source_path"] == os.path.realpath(tmp_path / "a.py")
    assert keys["quenlith.source_module"] in sys.modules


@pytest.mark.parametrize("link, target", [("self", "."), ("sub/back", "..")])
def test_directory_walk_follows_links_but_not_back_into_itself(tmp_path, uid, link, target):
    body = "class P:\n    id = {!r}\n    version = '1'\nplugin = P\n"
    root = tmp_path / "root"
    write(root / "a.py", body.format(uid + "a"))
    write(root / "sub" / "s.py", body.format(uid + "s"))
    write(tmp_path / "other" / "o.py", body.format(uid + "o"))
    os.symlink(target, root / link)
    os.symlink("../other", root / "ext")
    assert plugin.load_path(str(root), add_sys_path=False) == [uid + "a", uid + "o", uid + "s"]


def test_module_names(tmp_path, uid):
    write(tmp_path / "9-lives.py", f"class P:\n    id = '{uid}9'\n    version = '1'\nplugin = P\n")
    write(tmp_path / "x" / "plugin.py", f"class P:\n    id = '{uid}x'\n    version = '1'\nplugin = P\n")
    write(tmp_path / "y" / "plugin.py", f"class P:\n    id = '{uid}y'\n    version = '1'\nplugin = P\n")
    plugin.load_path(str(tmp_path), add_sys_path=False)
    path = str(tmp_path / "9-lives.py")
    expected = "quenlith_path_plugin__9_lives_%016x" % siphash13(path.encode() + b"\xff")
    assert source_keys(uid + "9")["quenlith.source_module"] == expected
    x, y = (source_keys(uid + s)["quenlith.source_module"] for s in "xy")
    assert x != y and re.fullmatch(r"quenlith_path_plugin_plugin_[0-9a-f]{16}", x)


def test_reload_executes_again_and_replaces(tmp_path, uid):
    log = tmp_path / "runs.log"
    src = write(tmp_path / "p.py", f"""
        open({str(log)!r}, "a").write("run\\n")
        class P:
            id = "{uid}p"
            version = "1"
        plugin = P
    """)
    assert plugin.load_path(str(src), add_sys_path=False) == [uid + "p"]
    with pytest.raises(RuntimeError, match="is already registered"):
        plugin.load_path(str(src), add_sys_path=False)
    assert log.read_text() == "run\n"  # the second load reused the module
    src.write_text(src.read_text().replace('version = "1"', 'version = "2"'))
    assert plugin.reload_path(str(src), add_sys_path=False) == [uid + "p"]
    assert log.read_text() == "run\nrun\n"
    assert plugin.plugin_metadata(uid + "p")["version"] == "2"
    # Another path text for the same file is another module, executed once more.
    os.chdir(tmp_path)
    try:
        plugin.load_path("./p.py", add_sys_path=False, replace=True)
    finally:
        os.chdir(os.path.dirname(__file__))
    assert log.read_text() == "run\nrun\nrun\n"


def test_attribute_search_order(tmp_path, uid):
    cases = [
        ("plugins = [A]\nPLUGIN = B\n", [uid + "a"]),
        ("plugins = None\nPLUGIN = B\n", [uid + "b"]),
        ("__quenlith_plugins__ = (A, B)\nplugins = []\n", [uid + "a", uid + "b"]),
        ("def create_plugins():\n    return [A()]\n", [uid + "a"]),
        ("def get_plugins():\n    return None\n", []),
        ("def create_plugin():\n    return B()\n", [uid + "b"]),  # a factory instance is called: B() -> B instance
        ("", []),
    ]
    head = f"class A:\n    id = '{uid}a'\n    version = '1'\nclass B:\n    id = '{uid}b'\n    version = '1'\n"
    for i, (tail, ids) in enumerate(cases):
        src = write(tmp_path / f"m{i}.py", head + tail)
        assert plugin.load_path(str(src), add_sys_path=False, replace=True) == ids, tail
    with pytest.raises(ValueError) as err:
        plugin.load_path(str(tmp_path / "m6.py"), add_sys_path=False, strict=True)
    assert str(err.value) == f"no plugins discovered in '{tmp_path / 'm6.py'}'"


@pytest.mark.parametrize(
    "tail, error, message",
    [
        ("plugins = 5\n", TypeError, "module attribute 'plugins' must be an iterable of plugins"),
        ("create_plugins = 5\n", TypeError, "module attribute 'create_plugins' must be callable"),
        ("def get_plugins():\n    return 5\n", TypeError, "module factory 'get_plugins()' must return an iterable of plugins"),
        ("plugins = [Needs]\n", None, None),
        ("class Bad:\n    def __init__(self):\n        raise ValueError('ctor')\nplugins = [Bad]\n", ValueError, "ctor"),
        ("class Bad:\n    def __init__(self):\n        raise TypeError('inner bug')\nplugins = [Bad]\n", TypeError,
         "inner bug"),
        ("raise KeyError('module body')\n", KeyError, "'module body'"),
    ],
)
def test_discovery_and_instantiation_errors(tmp_path, uid, tail, error, message):
    head = f"class Needs:\n    id = '{uid}n'\n    version = '1'\n    def __init__(self, arg):\n        pass\n"
    src = write(tmp_path / "m.py", head + tail)
    if error is None:  # a class needing arguments is registered as the class object
        assert plugin.load_path(str(src), add_sys_path=False) == [uid + "n"]
        return
    before = set(sys.modules)
    with pytest.raises(error) as err:
        plugin.load_path(str(src), add_sys_path=False)
    assert str(err.value) == message
    left = [m for m in set(sys.modules) - before if m.startswith("quenlith_path_plugin")]
    # Only a module whose own code raised is taken out again; the others ran and stay imported.
    assert bool(left) == (error is not KeyError)


INTERRUPTED_DISCOVERY = [
    # A module __getattr__ raising for a searched name.
    "def __getattr__(name):\n    if name == 'plugins':\n        raise ERROR\n    raise AttributeError(name)\n"
    "PLUGIN = Needs\n",
    # A callable plugin object whose signature lookup raises.
    "class Factory:\n    @property\n    def __signature__(self):\n        raise ERROR\n"
    "    def __call__(self):\n        return Needs(1)\nplugin = Factory()\n",
]


@pytest.mark.parametrize("tail", INTERRUPTED_DISCOVERY, ids=["module_getattr", "signature"])
@pytest.mark.parametrize("error, raised", [("KeyboardInterrupt('stop')", KeyboardInterrupt),
                                           ("SystemExit(5)", SystemExit)])
def test_an_interrupt_in_a_discovery_lookup_passes_unchanged(tmp_path, uid, tail, error, raised):
    # Failing lookups there count as absent; an interrupt ends the load, registering nothing.
    head = f"class Needs:\n    id = '{uid}n'\n    version = '1'\n    def __init__(self, arg):\n        pass\n"
    src = write(tmp_path / "m.py", head + tail.replace("ERROR", error))
    with pytest.raises(raised):
        plugin.load_path(str(src), add_sys_path=False)
    assert not [pid for pid in plugin.list_plugins() if pid.startswith(uid)]


def test_a_failed_module_runs_again_on_the_next_load(tmp_path, uid):
    src = write(tmp_path / "m.py", "raise KeyError('first')\n")
    with pytest.raises(KeyError):
        plugin.load_path(str(src), add_sys_path=False)
    src.write_text(f"class P:\n    id = '{uid}m'\n    version = '1'\nplugin = P\n")
    assert plugin.load_path(str(src), add_sys_path=False) == [uid + "m"]


def test_batch_checks_happen_before_any_registration(tmp_path, uid):
    def mod(name, pid, deps):
        return write(tmp_path / name, f"class P:\n    id = '{pid}'\n    version = '1'\n    dependencies = {deps!r}\n"
                                      "plugin = P\n")

    cases = [
        ([("a.py", uid + "a", {}), ("b.py", uid + "a", {})],
         f"duplicate plugin id '{uid}a' discovered while loading '{{}}'"),
        ([("a.py", uid + "a", {uid + "a": "*"})], f"plugin '{uid}a' depends on itself"),
        ([("a.py", uid + "a", {uid + "zz": "*"})], f"plugin '{uid}a' depends on '{uid}zz' which is not registered"),
        ([("a.py", uid + "a", {uid + "b": "*"}), ("b.py", uid + "b", {uid + "a": "*"}),
          ("c.py", uid + "c", {uid + "a": "*"}), ("d.py", uid + "d", {})],
         f"cyclic dependencies among loaded plugins: {uid}a, {uid}b, {uid}c"),
    ]
    for i, (mods, message) in enumerate(cases):
        d = tmp_path / f"case{i}"
        for name, pid, deps in mods:
            mod(f"case{i}/{name}", pid, deps)
        with pytest.raises(ValueError) as err:
            plugin.load_path(str(d), add_sys_path=False)
        assert str(err.value) == message.replace("{}", str(d))
        assert not [p for p in plugin.list_plugins() if p.startswith(uid)]


def test_dependency_order_and_replace(tmp_path, uid):
    events = []
    sids = [plugin.subscribe(n, events.append) for n in ("PluginLoaded", "PluginUnloaded")]
    try:
        write(tmp_path / "a.py", f"class P:\n    id = '{uid}a'\n    version = '1'\n"
                                 f"    dependencies = {{'{uid}b': '*'}}\nplugin = P\n")
        write(tmp_path / "b.py", f"class P:\n    id = '{uid}b'\n    version = '1'\nplugin = P\n")
        assert plugin.load_path(str(tmp_path), add_sys_path=False) == [uid + "b", uid + "a"]
        del events[:]
        assert plugin.reload_path(str(tmp_path), add_sys_path=False) == [uid + "b", uid + "a"]
    finally:
        plugin.unsubscribe("PluginLoaded", sids[0])
        plugin.unsubscribe("PluginUnloaded", sids[1])
    mine = [(d["type"], d["plugin_id"]) for d in events if d["plugin_id"].startswith(uid)]
    assert mine == [("PluginUnloaded", uid + "a"), ("PluginUnloaded", uid + "b"),
                    ("PluginLoaded", uid + "b"), ("PluginLoaded", uid + "a")]


def test_sys_path_gets_the_directories_in_order(tmp_path, uid, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))
    write(tmp_path / "a" / "p.py", f"class P:\n    id = '{uid}p'\n    version = '1'\nplugin = P\n")
    write(tmp_path / "b" / "q.py", f"class P:\n    id = '{uid}q'\n    version = '1'\nplugin = P\n")
    plugin.load_path(str(tmp_path))
    assert sys.path[:2] == [str(tmp_path / "a"), str(tmp_path / "b")]
    n = len(sys.path)
    plugin.reload_path(str(tmp_path))
    assert len(sys.path) == n  # present entries are not added again
    monkeypatch.chdir(tmp_path / "a")
    plugin.load_path("p.py", replace=True)
    assert sys.path[0] == ""


def make_distribution(root, group, entries, modules):
    """A distribution installed into `root`: its dist-info with entry_points.txt, and its modules."""
    info = root / "qnplug_test-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: qnplug_test\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text(f"[{group}]\n" + "".join(f"{k} = {v}\n" for k, v in entries))
    for name, source in modules.items():
        (root / name).write_text(textwrap.dedent(source))


def test_entry_points_from_an_installed_distribution(tmp_path, uid, monkeypatch):
    group = "quenlith.plugins." + uid
    make_distribution(tmp_path, group, [("first", f"{uid}mod:A"), ("second", f"{uid}mod:B"),
                                        ("needs", f"{uid}mod:Needs")], {
        f"{uid}mod.py": f"""
            class A:
                id = "{uid}a"
                version = "1"
                dependencies = {{"{uid}b": "*"}}
                metadata = {{"quenlith.source": "mine", "own": "x"}}
            class B:
                id = "{uid}b"
                version = "1"
            class Needs:
                id = "{uid}n"
                version = "1"
                def __init__(self, arg):
                    pass
        """})
    monkeypatch.syspath_prepend(str(tmp_path))
    assert plugin.load_entrypoints("quenlith.plugins.absent." + uid) == []
    assert plugin.load_entrypoints(group) == [uid + "b", uid + "n", uid + "a"]
    assert source_keys(uid + "a") == {"quenlith.source": "entrypoint", "quenlith.entrypoint_group": group,
                                      "quenlith.entrypoint_name": "first",
                                      "quenlith.entrypoint_value": f"{uid}mod:A"}
    assert plugin.plugin_metadata(uid + "a")["metadata"]["own"] == "x"
    with pytest.raises(RuntimeError, match="is already registered"):
        plugin.load_entrypoints(group)
    assert plugin.load_entrypoints(group, replace=True, instantiate=False) == [uid + "b", uid + "n", uid + "a"]


def test_entry_point_results_of_other_shapes(monkeypatch, uid):
    class EP:
        name = 5  # not a str: no name key
        value = "v"

        def load(self):
            return Obj

    class Obj:
        id = uid + "d"
        version = "1"

    cases = [
        ({"other": []}, []),
        (type("R", (), {"select": lambda self, group: None})(), []),
        ({"quenlith.plugins": [EP()]}, [uid + "d"]),
    ]
    for result, ids in cases:
        monkeypatch.setattr(importlib.metadata, "entry_points", lambda: result)
        assert plugin.load_entrypoints() == ids
    assert "quenlith.entrypoint_name" not in source_keys(uid + "d")
    errors = [
        (5, "entry_points() returned an unsupported type (expected EntryPoints or dict)"),
        ({"quenlith.plugins": 5}, "entry_points() result is not iterable for the selected group"),
    ]
    for result, message in errors:
        monkeypatch.setattr(importlib.metadata, "entry_points", lambda: result)
        with pytest.raises(TypeError) as err:
            plugin.load_entrypoints()
        assert str(err.value) == message
    dup = [EP(), EP()]
    monkeypatch.setattr(importlib.metadata, "entry_points", lambda: {"g": dup})
    plugin.unregister_safe(uid + "d")
    with pytest.raises(ValueError) as err:
        plugin.load_entrypoints("g")
    assert str(err.value) == f"duplicate plugin id '{uid}d' discovered while loading entrypoints for group 'g'"
    assert uid + "d" not in plugin.list_plugins()
