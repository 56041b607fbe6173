"""The psi submodule: configuration classes, runs of real branches, result
classes and the dictionary forms of psi readings and atlas fragments."""

import math
import threading

import pytest

import quenlith
import quenlith_native
from signal_ticks import Late, ticking

psi = quenlith.psi

CLASSES = ["MetaMembConfig", "CircleLockMapConfig", "PsiTelemetryConfig", "PsiSynchroConfig", "PsiBranchState",
           "ArnoldTonguePeak", "HeatmapAnalytics", "HeatmapResult", "ZPulseSnapshot", "PsiSynchroPulse",
           "PsiSynchroResult"]
FRAGMENT_KEYS = ["timestamp", "loop_support", "collapse_total", "z_signal", "script_hint", "chrono_summary",
                 "chrono_harmonics", "maintainer_status", "maintainer_diagnostic", "suggested_max_scale",
                 "suggested_pressure", "metrics", "notes", "concepts"]
F32_TENTH = 0.10000000149011612


def small_config(**kw):
    circle = psi.CircleLockMapConfig(lam_bins=5, wd_bins=6, burn_in=20, samples=40)
    args = dict(step=0.05, samples=40, min_ident_points=12, max_ident_points=24, circle_map=circle)
    args.update(kw)
    return psi.PsiSynchroConfig(**args)


def branches():
    return [psi.PsiBranchState("beta"), psi.PsiBranchState("alpha", wd=0.9, omega0=0.8, gamma=1.1)]


def test_registration_on_both_module_names():
    for m in (quenlith, quenlith_native):
        assert m.psi.__all__ == CLASSES + ["run_multibranch_demo", "run_zspace_learning"]
        for name in CLASSES:
            assert getattr(m, name) is getattr(m.psi, name)
            assert getattr(m.psi, name).__module__ == "quenlith.psi"
        assert not hasattr(m, "run_zspace_learning") and not hasattr(m, "run_multibranch_demo")
    assert psi.run_zspace_learning.__text_signature__ == "(branches, config=None)"
    assert psi.PsiBranchState.__text_signature__ == \
        "(branch_id, *, gamma=1.3, lambda_=1.0, wd=0.7, omega0=0.72, drift_coupled=1.05, phase0=0.0)"


def test_defaults_of_every_configuration_class():
    c, d = psi.PsiSynchroConfig(), psi.PsiSynchroConfig.default()
    for cfg in (c, d):
        assert (cfg.step, cfg.samples, cfg.min_ident_points, cfg.max_ident_points) == (0.01, 1000, 600, 2400)
        assert cfg.telemetry is None and cfg.ticker_interval is None
        mm = cfg.metamemb
        assert (mm.delta, mm.omega, mm.theta) == ((0.03, 0.05, 0.02), (1.2, 0.9, 1.6), (0.0, 1.0, 2.5))
        cm = cfg.circle_map
        assert (cm.lam_min, cm.lam_max, cm.lam_bins, cm.wd_min, cm.wd_max, cm.wd_bins, cm.burn_in, cm.samples,
                cm.qmax) == (0.0, 2.0, 60, 0.3, 1.2, 80, 200, 300, 8)
    t = psi.PsiTelemetryConfig()
    assert (t.atlas_timestamp, t.psi_step_base, t.emit_atlas, t.emit_psi) == (None, 0, True, True)
    b = psi.PsiBranchState("x")
    assert (b.branch_id, b.gamma, b.lambda_, b.wd, b.omega0, b.drift_coupled, b.phase0) == \
        ("x", 1.3, 1.0, 0.7, 0.72, 1.05, 0.0)
    assert psi.MetaMembConfig(omega=[1, 2, 3]).omega == (1.0, 2.0, 3.0)
    assert psi.MetaMembConfig(omega=[1, 2, 3]).delta == (0.03, 0.05, 0.02)


@pytest.mark.parametrize("given, read", [(-5.0, 0.0), (math.nan, 0.0), (0.25, 0.25), (0, 0.0), (3, 3.0),
                                         (1.9999999999, 2.0), (1e15 + 0.5, 1e15 + 0.5)])
def test_ticker_interval_reads_back(given, read):
    assert psi.PsiSynchroConfig(ticker_interval=given).ticker_interval == read


@pytest.mark.parametrize("value", [math.inf, 2.0 ** 64, 1e30])
def test_ticker_interval_no_duration_holds(value):
    with pytest.raises(ValueError, match="^ticker_interval out of range$"):
        psi.PsiSynchroConfig(ticker_interval=value)


def test_conversions_and_values_given():
    t = psi.PsiTelemetryConfig(atlas_timestamp=0.1, psi_step_base=2 ** 64 - 1, emit_atlas=False)
    assert t.atlas_timestamp == F32_TENTH and t.psi_step_base == 2 ** 64 - 1 and t.emit_atlas is False
    c = psi.PsiSynchroConfig(0.5, 7, None, 3, 2, telemetry=t)  # no relation between values is checked
    assert (c.step, c.samples, c.min_ident_points, c.max_ident_points) == (0.5, 7, 3, 2)
    assert c.telemetry.emit_atlas is False and c.telemetry is not t
    assert psi.CircleLockMapConfig(lam_bins=0, wd_min=-1).lam_bins == 0
    assert psi.PsiBranchState("b", wd=2.0).poincare_period() == math.pi
    assert psi.PsiBranchState("b", wd=0.0).poincare_period() == math.inf
    assert psi.PsiBranchState("b", wd=-1.0).poincare_period() == -2 * math.pi
    mm = psi.MetaMembConfig(delta=(1, 2, 3))
    cfg = psi.PsiSynchroConfig(metamemb=mm)
    a, b = cfg.metamemb, cfg.metamemb
    assert a is not b and a is not mm and a.delta == b.delta == (1.0, 2.0, 3.0)


class Index:
    def __index__(self):
        return 5


@pytest.mark.parametrize("make, error, text", [
    (lambda: psi.MetaMembConfig(delta=[1.0, 2.0]), ValueError, "delta expects exactly 3 values, received 2"),
    (lambda: psi.MetaMembConfig(theta=[1.0] * 4), ValueError, "theta expects exactly 3 values, received 4"),
    (lambda: psi.MetaMembConfig(delta="abc"), TypeError, "Can't extract `str` to `Vec`"),
    # conversion errors win over length errors, in argument order
    (lambda: psi.MetaMembConfig(delta=[1.0], theta=["x"]), TypeError, "theta"),
    (lambda: psi.MetaMembConfig(delta=[1, 2]), ValueError, "delta"),
    (lambda: psi.MetaMembConfig(delta=5), TypeError, "delta"),
    (lambda: psi.MetaMembConfig([1, 2, 3]), TypeError, None),  # keyword-only
    (lambda: psi.PsiTelemetryConfig(emit_atlas=1), TypeError, "emit_atlas"),
    (lambda: psi.PsiTelemetryConfig(psi_step_base=-1), OverflowError, None),
    (lambda: psi.PsiTelemetryConfig(psi_step_base=2 ** 64), OverflowError, None),
    (lambda: psi.PsiTelemetryConfig(atlas_timestamp="x"), TypeError, "atlas_timestamp"),
    (lambda: psi.CircleLockMapConfig(lam_bins=1.5), TypeError, "lam_bins"),
    (lambda: psi.CircleLockMapConfig(wd_max="x"), TypeError, "wd_max"),
    (lambda: psi.PsiSynchroConfig(samples=-3), OverflowError, None),
    (lambda: psi.PsiSynchroConfig(step="x"), TypeError, "step"),
    (lambda: psi.PsiSynchroConfig(ticker_interval="1"), TypeError, "ticker_interval"),
    (lambda: psi.PsiSynchroConfig(metamemb=psi.CircleLockMapConfig()), TypeError, "metamemb"),
    (lambda: psi.PsiSynchroConfig(circle_map={}), TypeError, "circle_map"),
    (lambda: psi.PsiSynchroConfig(telemetry=True), TypeError, "telemetry"),
    (lambda: psi.PsiBranchState(), TypeError, "branch_id"),
    (lambda: psi.PsiBranchState(5), TypeError, "branch_id"),
    (lambda: psi.PsiBranchState("a", 1.0), TypeError, None),
    (lambda: psi.PsiBranchState("a", gamma="x"), TypeError, "gamma"),
])
def test_constructor_failures(make, error, text):
    with pytest.raises(error) as info:
        make()
    if text:
        assert text in str(info.value)


def test_integer_arguments_accept_index_objects():
    assert psi.CircleLockMapConfig(qmax=Index()).qmax == 5


@pytest.mark.parametrize("obj, attr", [(psi.PsiSynchroConfig(), "step"), (psi.MetaMembConfig(), "delta"),
                                       (psi.PsiBranchState("a"), "gamma"), (psi.PsiTelemetryConfig(), "emit_psi"),
                                       (psi.CircleLockMapConfig(), "qmax")])
def test_attributes_are_read_only(obj, attr):
    with pytest.raises(AttributeError):
        setattr(obj, attr, 1)


@pytest.mark.parametrize("name", ["ArnoldTonguePeak", "HeatmapAnalytics", "HeatmapResult", "ZPulseSnapshot",
                                  "PsiSynchroPulse", "PsiSynchroResult"])
def test_result_classes_have_no_constructor(name):
    with pytest.raises(TypeError):
        getattr(psi, name)()


@pytest.fixture(scope="module")
def result():
    return psi.run_zspace_learning(branches(), small_config())


def test_a_run_over_real_branches(result):
    heatmaps = result.heatmaps
    assert [h.branch_id for h in heatmaps] == ["alpha", "beta"]
    assert heatmaps[0] is not result.heatmaps[0]
    for h in heatmaps:
        assert len(h.lam_grid) == 5 and len(h.wd_grid) == 6
        assert len(h.matrix) == 5 and all(len(row) == 6 for row in h.matrix)
        assert h.tongues and all(isinstance(t, psi.ArnoldTonguePeak) for t in h.tongues)
        assert h.matrix == result.heatmaps[[x.branch_id for x in heatmaps].index(h.branch_id)].matrix
    assert heatmaps[0].gamma == 1.1 and heatmaps[1].gamma == 1.3
    pulses = result.pulses
    assert [p.branch_id for p in pulses] == ["alpha", "beta"]
    assert [p.pulse.ts for p in pulses] == [0, 1]
    assert all(p.pulse.source == "psi" for p in pulses)
    by = result.by_branch()
    assert len(by) == len(pulses)
    assert [(k, v.ts) for k, v in by] == [("alpha", 0), ("beta", 1)]
    readings = result.psi_readings()
    assert [(k, r["step"]) for k, r in readings] == [("alpha", 0), ("beta", 1)]
    for _, r in readings:
        assert list(r) == ["total", "step", "breakdown"]
        assert set(r["breakdown"]) == {"loss", "grad_norm", "update_ratio", "act_drift", "attn_entropy",
                                       "band_energy"}
    fragments = result.atlas_fragments()
    assert [k for k, _ in fragments] == ["alpha", "beta"]
    for key, f in fragments:
        assert list(f) == FRAGMENT_KEYS
        assert f["timestamp"] is None
        assert f["metrics"][0] == {"name": "psi.synchro.gamma", "value": f["metrics"][0]["value"],
                                   "district": "psi"}
        assert f["notes"][0] == "psi.synchro.branch:" + key
        assert f["notes"][1].startswith("psi.synchro.tongue:" + key + ":")


def test_the_second_run_name_gives_the_same_result(result):
    other = psi.run_multibranch_demo(branches(), small_config())
    assert [h.matrix for h in other.heatmaps] == [h.matrix for h in result.heatmaps]
    assert psi.run_zspace_learning([]).heatmaps == []
    assert psi.run_zspace_learning((), None).pulses == []


def test_heatmap_methods(result):
    h = result.heatmaps[1]
    a = h.analyse()
    assert isinstance(a, psi.HeatmapAnalytics)
    assert a.band_energy() == (a.leading_norm, a.central_norm, a.trailing_norm)
    assert a.quality == a.peak_ratio and 0.0 <= a.stderr <= 1.0
    d = h.dominant_tongue()
    assert d.peak_strength == max(t.peak_strength for t in h.tongues)
    assert d.ratio == d.ratio_p / d.ratio_q
    r = h.to_psi_reading(2 ** 64 - 1)
    assert r["step"] == 2 ** 64 - 1
    f = h.to_atlas_fragment(0.1)
    assert f["timestamp"] == F32_TENTH
    assert h.to_atlas_fragment()["timestamp"] is None
    p = h.to_zpulse(42)
    assert (p.source, p.ts) == ("psi", 42)
    assert p.band_energy == a.band_energy() and p.scale == (a.radius, a.log_radius)
    assert (p.quality, p.stderr, p.z_bias, p.latency_ms) == (a.quality, a.stderr, a.bias, 0.0)


@pytest.mark.parametrize("call, error", [
    (lambda h: h.to_psi_reading(-1), OverflowError),
    (lambda h: h.to_psi_reading(2 ** 64), OverflowError),
    (lambda h: h.to_zpulse(-1), OverflowError),
    (lambda h: h.to_zpulse("1"), TypeError),
    (lambda h: h.to_atlas_fragment("x"), TypeError),
])
def test_heatmap_method_argument_errors(result, call, error):
    with pytest.raises(error):
        call(result.heatmaps[0])


def test_a_heatmap_without_analysis_still_gives_a_pulse():
    cfg = small_config(circle_map=psi.CircleLockMapConfig(lam_bins=3, wd_bins=3, samples=0))
    r = psi.run_zspace_learning([psi.PsiBranchState("z")], cfg)
    (h,) = r.heatmaps
    assert h.analyse() is None and h.to_psi_reading(0) is None and h.to_atlas_fragment() is None
    assert r.psi_readings() == [] and r.atlas_fragments() == []
    p = r.pulses[0].pulse
    assert p.source == "psi" and p.scale is None
    assert (p.tempo, p.drift, p.z_bias, p.quality, p.stderr, p.density_fluctuation) == (0.0,) * 6
    assert p.band_energy == (0.0, 0.0, 0.0) and p.support == (0.0, 0.0, 0.0)
    (t,) = h.tongues
    assert (t.ratio_p, t.ratio_q, t.ratio) == (0, 1, 0.0) and math.isnan(t.rotation)


@pytest.mark.parametrize("call, error, text", [
    (lambda f: f("abc"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda f: f([1.0]), TypeError, "branches"),
    (lambda f: f([psi.PsiBranchState("a"), psi.MetaMembConfig()]), TypeError, "branches"),
    (lambda f: f(5), TypeError, "branches"),
    (lambda f: f([], psi.PsiTelemetryConfig()), TypeError, "config"),
    (lambda f: f("abc", 3), TypeError, "config"),  # config is checked first
])
def test_run_argument_errors(call, error, text):
    for fn in (psi.run_zspace_learning, psi.run_multibranch_demo):
        with pytest.raises(error) as info:
            call(fn)
        assert text in str(info.value)


@pytest.mark.parametrize("config, branch", [
    (dict(step=1e38), {}),            # two ticks, the second 1e38 later
    (dict(), dict(wd=1e38)),          # a drive period of 6e-38 in a 0.01 step
    (dict(), dict(wd=math.inf)),      # a drive period of 0
])
def test_a_run_due_for_endless_samples_is_refused(config, branch):
    for fn in (psi.run_zspace_learning, psi.run_multibranch_demo):
        with pytest.raises(BaseException) as info:  # the binding layer's panic exception
            fn([psi.PsiBranchState("b", **branch)], psi.PsiSynchroConfig(**config))
        assert type(info.value).__name__ == "PanicException"
        assert str(info.value) == "failed to spawn thread"


@pytest.mark.parametrize("base, ids, steps", [
    (2 ** 64 - 2, ["a", "b"], [2 ** 64 - 2, 2 ** 64 - 1]),
    (2 ** 64 - 1, ["a", "a"], [2 ** 64 - 1]),  # one heat map per id
    (2 ** 64 - 1, ["a", "b"], None),
    (2 ** 64 - 3, ["a", "b", "c", "d"], None),
])
def test_psi_reading_steps_near_the_largest_u64(base, ids, steps):
    # Reading i has step psi_step_base + i; one that would pass the largest
    # u64 is refused before the run instead of wrapping to 0.
    branch = [psi.PsiBranchState(i) for i in ids]
    tel = psi.PsiTelemetryConfig(psi_step_base=base, emit_atlas=False, emit_psi=False)
    for fn in (psi.run_zspace_learning, psi.run_multibranch_demo):
        if steps is None:
            with pytest.raises(ValueError, match="^psi_step_base cannot advance past 18446744073709551615$"):
                fn(branch, small_config(telemetry=tel))
        else:
            readings = fn(branch, small_config(telemetry=tel)).psi_readings()
            assert [r["step"] for _, r in readings] == steps


def test_missing_branches_names_the_function():
    with pytest.raises(TypeError, match="run_multibranch_demo"):
        psi.run_multibranch_demo()


def test_a_run_beside_tensor_ops_with_a_bus_listener():
    # The tensor thread counts its products; it can only advance during the run
    # when the run does not hold the interpreter lock.
    seen, done = [], [0]
    sid = quenlith.plugin.subscribe("TensorOp", lambda e: seen.append(1))
    stop = threading.Event()

    def tensor_work():
        a = quenlith.Tensor([[1.0, 2.0], [3.0, 4.0]])
        while not stop.is_set():
            a.matmul(a)
            done[0] += 1

    def run():
        before = done[0]
        out["r"] = psi.run_zspace_learning(branches(), small_config(ticker_interval=1e-5))
        out["progress"] = done[0] - before

    worker = threading.Thread(target=tensor_work)
    out = {}
    runner = threading.Thread(target=run)
    worker.start()
    try:
        runner.start()
        runner.join(timeout=60)
        assert not runner.is_alive(), "the run did not finish beside the tensor thread"
    finally:
        stop.set()
        worker.join(timeout=60)
        quenlith.plugin.unsubscribe("TensorOp", sid)
    assert len(out["r"].heatmaps) == 2 and seen
    assert out["progress"] > 0


@pytest.mark.parametrize("run", [psi.run_multibranch_demo, psi.run_zspace_learning])
@pytest.mark.parametrize("exception", [KeyboardInterrupt(), Late("timed out")], ids=["interrupt", "exception"])
def test_a_signal_handlers_exception_ends_the_run_unchanged(run, exception):
    """SIGALRM every 20 ms; the handler raises at the third tick. Ticks that
    arrive while a call runs without taking signals are handled once, when it
    returns, so the third tick comes during the run (seconds long: a
    millisecond's pause per tick) only if the run takes signals as they come."""
    with ticking(3, exception) as ticks, pytest.raises(type(exception)) as raised:
        run(branches(), small_config(ticker_interval=1e-3))
    assert len(ticks) == 3
    assert raised.value is exception
    assert len(run(branches(), small_config()).heatmaps) == 2
