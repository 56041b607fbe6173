"""Hypergrad and Realgrad from Python: the tape rules on small numbers, the
errors that leave tape and weights alone, argument conversion and the thread
binding."""

import math
import sys
import threading

import pytest

import quenlith
from quenlith import (
    ComplexTensor,
    GradientSummary,
    Hypergrad,
    LanguageWaveEncoder,
    OpenCartesianTopos,
    Realgrad,
    Tensor,
    z_space_barycenter,
)

NAN = float("nan")
INF = float("inf")


def run_in_thread(fn):
    out = []

    def body():
        try:
            out.append(("ok", fn()))
        except BaseException as exc:  # surfaced to the test
            # Without its traceback the exception holds no frame, so no cycle
            # keeps a thread-bound object alive until a collection on some
            # other thread.
            out.append(("raised", exc.with_traceback(None)))

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    return out[0]


def test_hypergrad_fresh_tape():
    h = Hypergrad(-1.0, 0.05, 2, 3)
    assert h.shape() == (2, 3)
    assert h.gradient() == [0.0] * 6
    assert h.curvature() == -1.0
    assert h.learning_rate() == pytest.approx(0.05)
    s = h.summary()
    assert (s.count(), s.near_zero_count(), s.l1(), s.linf()) == (6, 6, 0.0, 0.0)
    assert (h.finite_count(), h.non_finite_count(), h.non_finite_ratio(), h.has_non_finite()) == (6, 0, 0.0, False)
    t = h.topos()
    assert (t.max_depth(), t.max_volume(), t.saturation()) == (24, 6, 1e6)
    assert Hypergrad.__text_signature__ == "(curvature, learning_rate, rows, cols, topos=None)"
    assert Realgrad.__text_signature__ == "(learning_rate, rows, cols)"


def test_hypergrad_rules_on_one_entry():
    h = Hypergrad(-1.0, 0.1, 1, 1)
    h.accumulate_pair(Tensor([[3.0]]), Tensor([[1.0]]))
    assert h.gradient() == [2.0]
    h.accumulate_wave(Tensor([[2.0]]))
    assert h.gradient()[0] == pytest.approx(2.4, abs=1e-6)
    w = Tensor([[0.5]])
    view = w.reshape(1, 1)
    h.apply(w)
    assert w.tolist()[0][0] == pytest.approx(math.tanh(0.308), abs=1e-6)
    assert view.tolist() == [[0.5]]
    assert h.gradient() == [0.0]


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((-1.0, 0.1, 0, 3), {}, ValueError, r"\(0 x 3\)"),
        ((0.0, 0.1, 2, 2), {}, RuntimeError, "curvature"),
        ((NAN, 0.1, 2, 2), {}, RuntimeError, "curvature"),
        ((-INF, 0.1, 2, 2), {}, RuntimeError, "curvature"),
        ((-1.0, 0.0, 2, 2), {}, RuntimeError, "learning rate"),
        ((-1.0, 0.1, 2, 3), {"topos": OpenCartesianTopos(-1.0, 1e-6, 1.0, 8, 5)}, RuntimeError,
         "'hypergradient_tape' volume 6 exceeds open-cartesian capacity 5"),
        (("x", 0.1, 2, 2), {}, TypeError, "argument 'curvature': "),
        ((-1.0, 0.1, 2.5, 2), {}, TypeError, "argument 'rows': "),
        ((-1.0, 0.1, -2, 2), {}, OverflowError, None),
        ((-1.0, 0.1, 2, 2), {"topos": 3}, TypeError, "argument 'topos': 'int' object cannot be converted"),
        ((-1.0, 0.1, 2), {}, TypeError, "cols"),
        ((-1.0, 0.1, 2, 2), {"bogus": 1}, TypeError, "bogus"),
    ],
)
def test_hypergrad_constructor_errors(args, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        Hypergrad(*args, **kwargs)


def test_hypergrad_topos_argument():
    topos = OpenCartesianTopos(-1.0, 1e-3, 2.0, 9, 16)
    with_none = Hypergrad(-1.0, 0.1, 2, 2, topos=None)
    assert with_none.topos().max_volume() == 4
    own = Hypergrad(-1.0, 0.1, 2, 2, topos)
    copy = own.topos()
    assert (copy.tolerance(), copy.saturation(), copy.max_depth(), copy.max_volume()) == (
        pytest.approx(1e-3), 2.0, 9, 16)
    own.accumulate_pair(Tensor([[5.0, 0.0], [0.0, 0.0]]), Tensor(2, 2))
    assert 1.9 <= own.gradient()[0] <= 2.0  # saturated by the given window


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda h: h.accumulate_pair(Tensor(3, 2), Tensor(2, 3)), RuntimeError, r"left=\(3, 2\)"),
        (lambda h: h.accumulate_pair(Tensor(2, 3), Tensor(3, 2)), RuntimeError, r"right=\(3, 2\)"),
        (lambda h: h.accumulate_pair(Tensor([[1.0, NAN, 1.0], [1.0, 1.0, 1.0]]), Tensor(2, 3)), RuntimeError,
         "hypergrad_prediction"),
        (lambda h: h.accumulate_pair(Tensor(2, 3), Tensor([[INF, 1.0, 1.0], [1.0, 1.0, 1.0]])), RuntimeError,
         "hypergrad_target"),
        (lambda h: h.accumulate_wave(Tensor([[1.0, 1.0, 1.0], [1.0, 1.0, NAN]])), RuntimeError, "hypergrad_wave"),
        (lambda h: h.accumulate_wave([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]), TypeError,
         "argument 'tensor': 'list' object cannot be converted to 'Tensor'"),
        (lambda h: h.apply(Tensor(3, 2)), RuntimeError, r"left=\(3, 2\)"),
        (lambda h: h.apply(Tensor([[INF, 1.0, 1.0], [1.0, 1.0, 1.0]])), RuntimeError, "hypergrad_weights"),
        (lambda h: h.absorb_text(LanguageWaveEncoder(-2.0, 1.0), "ab"), RuntimeError, "curvature"),
        (lambda h: h.absorb_text(LanguageWaveEncoder(-1.0, 1.0), "x" * 24), RuntimeError, "24"),
        (lambda h: h.absorb_text("enc", "ab"), TypeError, "argument 'encoder'"),
        (lambda h: h.accumulate_complex_wave(ComplexTensor(1, 1)), RuntimeError, r"left=\(1, 2\)"),
        (lambda h: h.accumulate_barycenter_path([]), ValueError, "barycenter intermediates cannot be empty"),
        (lambda h: h.accumulate_barycenter_path("ab"), TypeError, "argument 'intermediates'"),
        (lambda h: h.accumulate_barycenter_path([1]), TypeError, "BarycenterIntermediate"),
        (lambda h: h.retune(0.0, 0.1), RuntimeError, "curvature"),
        (lambda h: h.retune(-1.0, NAN), RuntimeError, "learning rate"),
        (lambda h: h.desire_control([1.0]), TypeError, "argument 'real'"),
    ],
)
def test_failures_leave_the_tape(call, exc, text):
    h = Hypergrad(-1.0, 0.1, 2, 3)
    h.accumulate_pair(Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), Tensor(2, 3))
    before = h.gradient()
    with pytest.raises(exc, match=text):
        call(h)
    assert h.gradient() == before


def test_failed_apply_leaves_the_weights():
    topos = OpenCartesianTopos(-1.0, 1e-6, 1e6, 8, 1)
    h = Hypergrad(-1.0, 3e38, 1, 1, topos)
    h.accumulate_pair(Tensor([[2.0]]), Tensor([[0.0]]))
    w = Tensor([[0.0]])
    with pytest.raises(RuntimeError, match="hypergrad_delta"):
        h.apply(w)
    assert w.tolist() == [[0.0]]
    assert h.gradient() == [2.0]


def test_text_complex_and_barycenter_contributions():
    enc = LanguageWaveEncoder(-1.0, 1.0)
    h = Hypergrad(-1.0, 0.1, 1, 4)
    h.absorb_text(enc, "ab")
    z = enc.encode_z_space("ab").tolist()[0]
    assert h.gradient() == pytest.approx([v / (1 + v * v) for v in z], abs=1e-6)
    c = Hypergrad(-1.0, 0.1, 1, 2)
    c.accumulate_complex_wave(ComplexTensor(1, 1, [2 - 1j]))
    assert c.gradient() == pytest.approx([2 / 5, -1 / 2], abs=1e-6)
    path = z_space_barycenter([1.0], [Tensor([[0.25, 0.75]])], 0.0, 0.0).intermediates()
    b = Hypergrad(-1.0, 0.1, 1, 2)
    b.accumulate_barycenter_path(tuple(path))
    assert b.gradient() == pytest.approx([0.25 / 1.0625, 0.75 / 1.5625], abs=1e-6)


def test_scaling_rules():
    h = Hypergrad(-1.0, 0.5, 1, 4)
    h.accumulate_pair(Tensor([[1.0, -2.0, 3.0, -4.0]]), Tensor(1, 4))
    start = h.gradient()
    h.scale_gradient(1.0000001)
    assert h.gradient() == start
    assert h.rescale_rms(INF) == 1.0
    assert h.gradient() == start
    factor = h.rescale_rms(1.0)
    assert factor == pytest.approx(1 / math.sqrt(7.5), rel=1e-6)
    assert h.summary().rms() == pytest.approx(1.0, rel=1e-5)
    assert h.rescale_rms(-1.0) == 0.0
    assert h.gradient() == [0.0] * 4
    h.accumulate_pair(Tensor([[1.0, 1.0, 1.0, 1.0]]), Tensor(1, 4))
    h.scale_gradient(INF)
    assert h.gradient() == [0.0] * 4
    for f in [0.0, -1.0, INF, NAN, 1e39]:
        assert h.scale_learning_rate(f) is None
        assert h.learning_rate() == 0.5
    h.scale_learning_rate(2.0)
    assert h.learning_rate() == 1.0
    h.accumulate_pair(Tensor([[1.0, 1.0, 1.0, 1.0]]), Tensor(1, 4))
    h.retune(-2.0, 0.25)
    assert (h.curvature(), h.learning_rate(), h.gradient()) == (-2.0, 0.25, [0.0] * 4)
    assert h.topos().curvature() == -2.0
    h.accumulate_pair(Tensor([[1.0, 1.0, 1.0, 1.0]]), Tensor(1, 4))
    h.reset()
    assert h.gradient() == [0.0] * 4


def test_summary_rescans_stale_extremes():
    h = Hypergrad(-1.0, 0.1, 1, 3)
    h.accumulate_pair(Tensor([[-5.0, 1.0, 2.0]]), Tensor(1, 3))
    assert h.summary().min() == -5.0
    h.accumulate_pair(Tensor([[6.0, 0.0, 0.0]]), Tensor(1, 3))
    s = h.summary()
    assert (s.min(), s.max(), s.linf()) == (1.0, 2.0, 2.0)


def test_realgrad_rules():
    r = Realgrad(0.5, 1, 2)
    assert r.shape() == (1, 2)
    r.accumulate_pair(Tensor([[3.0, 1.0]]), Tensor([[1.0, 1.0]]))
    assert r.gradient() == [2.0, 0.0]
    w = Tensor([[1.0, 1.0]])
    r.apply(w)
    assert w.tolist() == [[0.0, 1.0]]
    assert r.gradient() == [0.0, 0.0]
    r.accumulate_wave(Tensor([[INF, 0.0]]))
    w = Tensor([[1.0, 1.0]])
    with pytest.raises(RuntimeError, match="realgrad_delta"):
        r.apply(w)
    assert w.tolist() == [[1.0, 1.0]]
    assert r.gradient() == [INF, 0.0]
    r.reset()
    assert (r.gradient(), r.learning_rate()) == ([0.0, 0.0], 0.5)
    r.accumulate_complex_wave(ComplexTensor(1, 1, [1 - 2j]))
    assert r.gradient() == [1.0, -2.0]
    r.absorb_text(LanguageWaveEncoder(-1.0, 1.0), "a")
    assert r.gradient()[0] == pytest.approx(1.6252, abs=1e-4)
    assert r.summary().count() == 2
    r.scale_learning_rate(NAN)
    r.scale_learning_rate(4.0)
    assert r.learning_rate() == 2.0


@pytest.mark.parametrize(
    "args, exc, text",
    [((0.1, 0, 2), ValueError, "invalid tensor dimensions"), ((0.0, 2, 2), RuntimeError, "learning rate"),
     ((NAN, 2, 2), RuntimeError, "learning rate"), ((0.1, "2", 2), TypeError, "argument 'rows'")],
)
def test_realgrad_constructor_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        Realgrad(*args)


def test_desire_gain_defaults():
    h = Hypergrad(-1.0, 0.1, 1, 4)
    h.accumulate_pair(Tensor([[0.5, -0.5, 0.5, -0.5]]), Tensor(1, 4))
    real = GradientSummary.from_values([0.5, -0.5, 0.5, -0.5])
    a, b, c = h.desire_control(real), h.desire_control(real, gain=None), h.desire_control(real, 1.0)
    assert a.learning_rate_eta() == b.learning_rate_eta() == c.learning_rate_eta()
    assert a.events() == b.events() == c.events()
    assert h.desire_control(real, 5.0).tuning_gain() == 1.0
    assert h.desire_control(real, -1.0).quality_gain() == 0.0
    i = h.desire_interpretation(real)
    assert (i.balance(), i.stability(), i.sign_alignment()) == (1.0, 1.0, 1.0)


@pytest.mark.parametrize(
    "make, call, path",
    [
        (lambda: Hypergrad(-1.0, 0.1, 1, 1), lambda h: h.gradient(), "quenlith::pure::PyHypergrad"),
        (lambda: Hypergrad(-1.0, 0.1, 1, 1), lambda h: h.reset(), "quenlith::pure::PyHypergrad"),
        (lambda: Realgrad(0.1, 1, 1), lambda r: r.summary(), "quenlith::pure::PyRealgrad"),
        (lambda: Hypergrad(-1.0, 0.1, 1, 1).desire_control(GradientSummary.from_values([])),
         lambda c: c.events(), "quenlith::pure::PyDesireGradientControl"),
        (lambda: Hypergrad(-1.0, 0.1, 1, 1).desire_interpretation(GradientSummary.from_values([])),
         lambda i: i.penalty_gain(), "quenlith::pure::PyDesireGradientInterpretation"),
    ],
)
def test_thread_bound_tapes_and_controls(make, call, path):
    obj = make()
    kind, exc = run_in_thread(lambda: call(obj))
    assert kind == "raised"
    assert type(exc).__name__ == "PanicException"
    assert str(exc) == f"{path} is unsendable, but sent to another thread"
    call(obj)


def test_tape_dropped_on_another_thread_warns():
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(str(info.exc_value))
    try:
        holder = [Realgrad(0.1, 1, 1)]
        run_in_thread(holder.clear)
    finally:
        sys.unraisablehook = previous
    assert seen == ["quenlith::pure::PyRealgrad is unsendable, but is being dropped on another thread"]


def test_reports_and_tensors_cross_threads():
    h = Hypergrad(-1.0, 0.1, 1, 2)
    summary, telemetry, snapshot = h.summary(), h.telemetry(), h.noncollapse_snapshot()
    assert run_in_thread(lambda: (summary.count(), telemetry.volume(), snapshot.is_empty())) == ("ok", (2, 2, False))
