import math

import pytest

import quenlith

VellixKContext = quenlith.vellixk.VellixKContext


def make(**overrides):
    fields = dict(rows=128, cols=64, k=8, subgroup=True, subgroup_capacity=32, kernel_capacity=1024,
                  tile_cols=16, radix=4, segments=3)
    fields.update(overrides)
    return VellixKContext(**fields)


def test_constructor_fields_and_properties():
    ctx = VellixKContext(1, 2, 3, False, 4, 5, 6, 7, 8)
    assert (ctx.rows, ctx.cols, ctx.k, ctx.subgroup, ctx.subgroup_capacity, ctx.kernel_capacity, ctx.tile_cols,
            ctx.radix, ctx.segments) == (1, 2, 3, False, 4, 5, 6, 7, 8)
    zero = VellixKContext(0, 0, 0, False, 0, 0, 0, 0, 0)
    assert zero.eval("wg: r + c + k + sgc + kc + tile_cols + radix + segments; u2: sg;") == {
        "hard": {"use_2ce": False, "workgroup": 0}, "soft": []}
    with pytest.raises(AttributeError):
        ctx.rows = 5


@pytest.mark.parametrize("overrides, error", [
    ({"subgroup": 1}, TypeError),
    ({"subgroup": None}, TypeError),
    ({"rows": -1}, OverflowError),
    ({"segments": 4294967296}, OverflowError),
    ({"k": 2.0}, TypeError),
    ({"cols": "4"}, TypeError),
])
def test_constructor_rejects_bad_arguments(overrides, error):
    with pytest.raises(error):
        make(**overrides)


def test_constructor_names_the_argument_and_requires_all():
    with pytest.raises(TypeError, match="subgroup"):
        make(subgroup=1)
    with pytest.raises(TypeError):
        VellixKContext(1, 2, 3)
    assert make(segments=4294967295).segments == 4294967295


def test_subgroup_takes_numpy_booleans():
    np = pytest.importorskip("numpy")
    assert make(subgroup=np.bool_(True)).subgroup is True
    assert make(subgroup=np.bool_(False)).eval("u2: sg;") == {"hard": {"use_2ce": False}, "soft": []}
    with pytest.raises(TypeError, match="subgroup"):
        make(subgroup=np.int64(1))


def test_text_signatures_and_module():
    assert VellixKContext.__module__ == "quenlith.vellixk"
    assert VellixKContext.__text_signature__ == (
        "(rows, cols, k, subgroup, subgroup_capacity, kernel_capacity, tile_cols, radix, segments)")
    assert VellixKContext.eval.__text_signature__ == "($self, program)"
    assert VellixKContext.eval_with_trace.__text_signature__ == "($self, program, max_events=256)"
    with pytest.raises(TypeError):
        type("Sub", (VellixKContext,), {})


@pytest.mark.parametrize("program, expected", [
    ("", {"hard": {}, "soft": []}),
    ("wg: 63.5; u2: 0.4;", {"hard": {"use_2ce": True, "workgroup": 64}, "soft": []}),
    ("u2: 0; wg: -1;", {"hard": {"use_2ce": False, "workgroup": 0}, "soft": []}),
    ("segments: 1; algo: 1000; ctile: true; midk: 2; bottomk: 3; kl: 4; ch: 5; tile_cols: 6; radix: 7",
     {"hard": {"lanes": 4, "channel_stride": 5, "algo": 255, "midk_mode": 2, "bottomk_mode": 3,
               "compaction_tile": 1, "tile_cols": 6, "radix": 7, "segments": 1}, "soft": []}),
    ("soft(algo, 300, 0.85, true); soft(u2, 2, 1, r > 64); soft(wg, 8, 1, r < 64)",
     {"hard": {}, "soft": [{"field": "algo", "value": 255, "weight": 0.8500000238418579},
                           {"field": "use_2ce", "value": True, "weight": 1.0}]}),
    ("wg: sel(sg && r >= 128, 256, 64); soft(kl, c / 2, 0.5, true)",
     {"hard": {"workgroup": 256}, "soft": [{"field": "lanes", "value": 32, "weight": 0.5}]}),
])
def test_eval_hint_dict(program, expected):
    result = make().eval(program)
    assert result == expected
    assert list(result) == ["hard", "soft"]
    assert list(result["hard"]) == list(expected["hard"])
    for hint in result["soft"]:
        assert list(hint) == ["field", "value", "weight"]


def test_eval_by_keyword_and_fresh_results():
    ctx = make()
    first = ctx.eval(program="wg: 4;")
    first["hard"]["workgroup"] = 99
    assert ctx.eval("wg: 4;") == {"hard": {"workgroup": 4}, "soft": []}


def test_eval_with_trace_events():
    ctx = make()
    program = ("let x = 0; for i in 0..3 { if i == 1 { continue; } if i == 2 { break; } set x = [i, true]; } "
               "while false { } wg: x[0]; soft(kl, 1, 0.25, false); soft(ch, 2, 0.25, true)")
    hints, trace = ctx.eval_with_trace(program)
    assert hints == {"hard": {"workgroup": 0}, "soft": [{"field": "channel_stride", "value": 2, "weight": 0.25}]}
    assert trace == {
        "dropped_events": 0,
        "events": [
            {"Let": {"name": "x", "value": 0.0}},
            {"If": {"condition": False}},
            {"If": {"condition": False}},
            {"Set": {"name": "x", "value": [0.0, True]}},
            {"If": {"condition": True}},
            "Continue",
            {"If": {"condition": False}},
            {"If": {"condition": True}},
            "Break",
            {"For": {"end": 3, "inclusive": False, "iterations": 3, "start": 0, "var": "i"}},
            {"While": {"iterations": 0}},
            {"Assign": {"field": "wg", "value": 0.0}},
            {"Soft": {"applied": False, "field": "kl", "value": None, "weight": None}},
            {"Soft": {"applied": True, "field": "ch", "value": 2.0, "weight": 0.25}},
        ],
        "max_events": 256,
    }
    assert list(trace) == ["dropped_events", "events", "max_events"]
    assert list(trace["events"][9]["For"]) == ["end", "inclusive", "iterations", "start", "var"]
    assert isinstance(trace["events"][0]["Let"]["value"], float)


def test_trace_capacity_and_non_finite_values():
    ctx = make()
    hints, trace = ctx.eval_with_trace("wg: sqrt(0 - 1); wg: 1 / 0; wg: 3;", 0)
    assert hints == {"hard": {"workgroup": 3}, "soft": []}
    assert trace == {"dropped_events": 2, "events": [{"Assign": {"field": "wg", "value": None}}], "max_events": 1}
    _, trace = ctx.eval_with_trace("let x = 0; for i in 0..300 { set x = i; }", max_events=256)
    assert len(trace["events"]) == 256
    assert trace["dropped_events"] == 46
    with pytest.raises(TypeError, match="max_events"):
        ctx.eval_with_trace("wg: 1;", None)
    with pytest.raises(OverflowError):
        ctx.eval_with_trace("wg: 1;", -1)


@pytest.mark.parametrize("program, message", [
    ("wg: ;", "unexpected token"),
    ("wg: 4;; kl: 2", "unexpected token"),
    ("wg: 1 #", "parse error at line 1, col 7\nwg: 1 #\n      ^"),
    ("wg: 1;\nbreak;", "parse error at line 2, col 1\nbreak;\n^"),
    ("wg: 1;\nkl: min(1)", "parse error at line 2, col 11\nkl: min(1)\n          ^"),
    ("wg: 1;\nkl: min(1)\n", "parse error at line 3, col 1\n\n^"),
    ("set q = 1;\nwg: 2;", "parse error at line 1, col 5\nset q = 1;\n    ^"),
])
def test_parse_errors_are_located(program, message):
    ctx = make()
    for call in (ctx.eval, ctx.eval_with_trace):
        with pytest.raises(ValueError) as info:
            call(program)
        assert str(info.value) == message


@pytest.mark.parametrize("program, message", [
    ("let xs = [1]; wg: xs;", "cannot coerce list to number"),
    ("let xs = [1]; u2: xs;", "cannot coerce list to boolean"),
    ("wg: [1, 2][2];", "list index out of bounds"),
    ("let x = 7; wg: match x { 0..5 => 1, _ if false => 2 };", "non-exhaustive match expression"),
    ("fn f(n) => f(n + 1); wg: f(0);", "call depth limit exceeded"),
])
def test_evaluation_faults_raise_the_panic_exception(program, message):
    ctx = make()
    for call in (ctx.eval, ctx.eval_with_trace):
        with pytest.raises(BaseException) as info:
            call(program)
        assert type(info.value).__name__ == "PanicException"
        assert str(info.value) == message


def test_program_must_be_str():
    with pytest.raises(TypeError, match="program"):
        make().eval(b"wg: 1;")
    with pytest.raises(TypeError):
        make().eval()


def test_deep_nesting_is_an_error_not_a_crash():
    program = "wg: " + "(" * 100000 + "1" + ")" * 100000 + ";"
    with pytest.raises(ValueError, match="^parse error at line 1, col "):
        make().eval(program)


def test_weights_are_widened_exactly():
    result = make().eval("soft(wg, 1, 0.1, true)")
    weight = result["soft"][0]["weight"]
    assert weight != 0.1 and math.isclose(weight, 0.1, rel_tol=1e-7)


SMALL_STACK_CHILD = r"""
import threading
import quenlith

ctx = quenlith.vellixk.VellixKContext(rows=128, cols=64, k=8, subgroup=True, subgroup_capacity=32,
                                      kernel_capacity=1024, tile_cols=16, radix=4, segments=3)
raised = []


def run():
    try:
        ctx.eval(PROGRAM)
        raised.append("no error")
    except BaseException as exc:
        raised.append(type(exc).__name__ + ": " + str(exc).split("\n")[0])


threading.stack_size(256 * 1024)
worker = threading.Thread(target=run)
worker.start()
worker.join()
print(raised[0])
print(ctx.eval("wg: 4;"))
"""


# Programs within the nesting and depth bounds that need more stack than a
# 256 KiB thread has: each fails with the bound's own error, not a crash.
@pytest.mark.parametrize("program, error", [
    ("wg: " + "(" * 250 + "1" + ")" * 250 + ";", "ValueError: parse error at line 1, col "),
    ("let x = " + "[" * 250 + "1" + "]" * 250 + "; wg: 1;", "ValueError: parse error at line 1, col "),
    ("wg: " + "sel(true, " * 250 + "1" + ")" * 250 + ";", "ValueError: parse error at line 1, col "),
    ("fn f(n) => f(n + 1); wg: f(0);", "PanicException: call depth limit exceeded"),
], ids=["parentheses", "lists", "calls", "recursion"])
def test_deep_programs_on_a_small_stack_fail_with_the_depth_errors(run_python, program, error):
    proc = run_python(SMALL_STACK_CHILD.replace("PROGRAM", repr(program)))
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    first, second = proc.stdout.splitlines()
    assert first.startswith(error), first
    assert second == "{'hard': {'workgroup': 4}, 'soft': []}"
