import textwrap

import pytest

import quenlith
import quenlith_native


def test_both_names_share_one_library():
    assert quenlith.Tensor is quenlith_native.Tensor
    assert quenlith_native.__all__ == quenlith.__all__
    # Process-wide state is shared too: the plan seed written through one name.
    assert quenlith_native.set_global_seed is not None


def test_submodules_and_names():
    assert quenlith.sot is getattr(quenlith, "quenlith.sot")
    assert quenlith.sot.__name__ == "quenlith.sot"
    assert quenlith.export.__name__ == "export"
    assert quenlith.linalg.__doc__ == "Linear algebra utilities"
    assert quenlith.ecosystem.__doc__ == "Integrations & ecosystem glue"
    for sub in (quenlith.linalg, quenlith.ecosystem):
        assert [n for n in vars(sub) if not n.startswith("__")] == []
    assert isinstance(quenlith.__all__, list)
    # Every listed name exists, so a star import works.
    for name in quenlith.__all__:
        assert hasattr(quenlith, name), name
    assert quenlith.__all__[0] == "Tensor"
    assert quenlith.__all__.index("golden_ratio") < quenlith.__all__.index("build_info")


def test_star_import_succeeds():
    namespace = {}
    exec("from quenlith import *", namespace)
    assert "Tensor" in namespace


def test_build_info_is_fixed_and_fresh():
    a, b = quenlith.build_info(), quenlith.build_info()
    assert a == b and a is not b
    assert list(a) == ["package", "version", "profile", "target", "features"]
    assert (a["package"], a["version"], a["profile"]) == ("quenlith-py", "0.4.11", "release")
    assert a["target"] == {"arch": "x86_64", "os": "linux", "family": "unix", "pointer_width": 64}
    assert type(a["target"]["pointer_width"]) is int
    assert list(a["features"]) == ["cpu", "wgpu", "wgpu-rt", "mps", "cuda", "hip", "hip-real", "logic",
                                   "logic-learn", "kdsl", "nn", "rec", "text", "selfsup", "robotics"]
    assert [k for k, v in a["features"].items() if v] == ["wgpu", "logic", "kdsl", "nn", "rec", "text",
                                                        "selfsup", "robotics"]


@pytest.mark.parametrize("value", [0, 2**64 - 1, 5])
def test_set_global_seed_accepts_u64(value):
    assert quenlith.set_global_seed(value) is None
    assert quenlith.set_global_seed(seed=value) is None


@pytest.mark.parametrize("args, exc", [((-1,), OverflowError), ((2**64,), OverflowError), (("1",), TypeError),
                                       ((), TypeError), ((1.5,), TypeError)])
def test_set_global_seed_rejects(args, exc):
    with pytest.raises(exc):
        quenlith.set_global_seed(*args)


def test_function_documentation_is_the_signature_alone():
    cases = {
        quenlith.set_global_seed: "(seed)",
        quenlith.golden_angle: "()",
        quenlith.fibonacci_pacing: "(total_steps)",
        quenlith.pack_nacci_chunks: "(order, total_steps)",
        quenlith.build_info: "()",
    }
    for fn, sig in cases.items():
        assert fn.__text_signature__ == sig
        assert not fn.__doc__


def test_golden_constants_and_pacing():
    assert quenlith.golden_angle() == 2.399963229728653
    assert quenlith.golden_ratio() == 1.618033988749895
    assert quenlith.fibonacci_pacing(10) == [2, 3, 5]
    assert quenlith.fibonacci_pacing(0) == []
    assert quenlith.pack_tribonacci_chunks(10) == [4, 6]
    assert quenlith.pack_tetranacci_chunks(10) == [8, 2]
    assert quenlith.pack_nacci_chunks(1, 5) == [2, 2, 1]
    assert quenlith.pack_nacci_chunks(5, 40) == [6, 11, 21, 2]


def test_pacing_order_zero_is_a_panic():
    with pytest.raises(BaseException) as info:
        quenlith.pack_nacci_chunks(0, 0)
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "order must be >= 1"


@pytest.mark.parametrize("order, total_steps", [(1, 2**64 - 1), (2**63, 2**64 - 1)])
def test_pacing_with_more_chunks_than_memory_holds_is_a_memory_error(order, total_steps):
    # Both stay at one small chunk size for about 2^63 chunks.
    with pytest.raises(MemoryError):
        quenlith.pack_nacci_chunks(order, total_steps)


def test_second_initialisation_raises_import_error(run_python):
    code = textwrap.dedent("""
        import sys
        import quenlith
        first = quenlith
        del sys.modules["quenlith"]
        try:
            import quenlith
        except ImportError:
            print("import-error")
        import quenlith_native
        assert quenlith_native.Tensor is first.Tensor
        assert first.Tensor(2, 2).shape() == (2, 2)
        print("ok")
    """)
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["import-error", "ok"]


def test_native_name_alone_does_not_initialise_the_first(run_python):
    proc = run_python("import sys, quenlith_native; print('quenlith' in sys.modules, quenlith_native.Tensor.__name__)")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "Tensor"]


def test_failed_reload_of_the_second_name_keeps_the_initialised_module(run_python):
    code = textwrap.dedent("""
        import importlib
        import sys
        import quenlith_native
        first = quenlith_native
        try:
            importlib.reload(quenlith_native)
        except ImportError:
            print("import-error")
        assert sys.modules["quenlith_native"] is first
        import quenlith_native
        assert quenlith_native is first
        assert quenlith_native.Tensor(2, 2).shape() == (2, 2)
        print("ok")
    """)
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["import-error", "ok"]


# The main thread imports quenlith_native and stops at a line of its forwarding
# file (before and after the extension module replaces it in sys.modules) until
# a second thread importing the same name has either finished or waits for the
# import lock; the module that thread is handed must work as soon as it has it.
IMPORT_WHILE_FORWARDING = textwrap.dedent("""
    import linecache
    import sys
    import threading
    import time

    handed, others = [], []

    def import_on_another_thread():
        import quenlith_native as module
        handed.append((module, hasattr(module, "Tensor")))

    def finished_or_waiting(thread):
        if not thread.is_alive():
            return True
        frame = sys._current_frames().get(thread.ident)
        while frame is not None:
            if frame.f_code.co_name == "acquire" and "importlib" in frame.f_code.co_filename:
                return True
            frame = frame.f_back
        return False

    def trace(frame, event, arg):
        if event == "call":
            return trace if frame.f_code.co_filename.endswith("quenlith_native.py") else None
        line = linecache.getline(frame.f_code.co_filename, frame.f_lineno)
        if event == "line" and not others and line.strip().startswith(PAUSE_AT):
            other = threading.Thread(target=import_on_another_thread)
            others.append(other)
            other.start()
            deadline = time.monotonic() + 60
            while not finished_or_waiting(other) and time.monotonic() < deadline:
                time.sleep(0.001)
        return trace

    sys.settrace(trace)
    import quenlith_native
    sys.settrace(None)
    others[0].join()
    [(module, usable_at_once)] = handed
    print(usable_at_once, module.Tensor is quenlith_native.Tensor, module.Tensor(1, 1, [1.0]).tolist(),
          "Tensor" in dir(module))
""")


@pytest.mark.parametrize("pause_at", ["_path = ", "_spec.loader.exec_module("])
def test_import_on_another_thread_during_the_first_import_of_the_second_name(run_python, pause_at):
    proc = run_python(f"PAUSE_AT = {pause_at!r}\n" + IMPORT_WHILE_FORWARDING)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "True", "[[1.0]]", "True"]


SUBINTERPRETER_IMPORT = textwrap.dedent("""
    import _xxsubinterpreters as subinterpreters

    def main_interpreter_works():
        import quenlith
        t = quenlith.Tensor(1, 2, [1.0, 2.0])
        assert t.add(t).tolist() == [[2.0, 4.0]]
        assert quenlith.nn.Linear("l", 2, 3).forward(t).shape() == (1, 3)

    if ORDER == "main-first":
        main_interpreter_works()
    interp = subinterpreters.create()
    try:
        subinterpreters.run_string(interp, "import " + NAME)
    except subinterpreters.RunFailedError as err:
        print(err)
    else:
        print("imported")
    subinterpreters.destroy(interp)
    main_interpreter_works()
    print("main ok")
""")


@pytest.mark.parametrize("order", ["main-first", "subinterpreter-first"])
@pytest.mark.parametrize("name", ["quenlith", "quenlith_native"])
def test_subinterpreter_import_is_refused_and_leaves_the_main_interpreter_working(run_python, order, name):
    proc = run_python(f"ORDER, NAME = {order!r}, {name!r}\n" + SUBINTERPRETER_IMPORT)
    assert proc.returncode == 0, proc.stderr
    refused = f"module {name} does not support subinterpreters; import it in the main interpreter"
    assert proc.stdout.splitlines() == [f"<class 'ImportError'>: {refused}", "main ok"]
