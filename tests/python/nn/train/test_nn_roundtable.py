"""quenlith.nn RoundtableConfig and RoundtableSchedule, and the trainer's
roundtable planning and metric methods."""
import math

import numpy as np
import pytest

import quenlith
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn
plugin = quenlith.plugin
TOL = 9.999999747378752e-06
THIRD = 0.3333333432674408


def planned_events(call):
    """Runs call() with a listener on "RoundtablePlanned"; returns (result, events)."""
    got = []
    sid = plugin.subscribe("RoundtablePlanned", got.append)
    try:
        result = call()
    finally:
        plugin.unsubscribe("RoundtablePlanned", sid)
    return result, got


def test_config_defaults_repr_and_frame():
    assert nn.RoundtableConfig.__text_signature__ == "(*, top_k=8, mid_k=8, bottom_k=8, here_tolerance=1e-5)"
    c = nn.RoundtableConfig()
    assert (c.top_k, c.mid_k, c.bottom_k, c.here_tolerance) == (8, 8, 8, TOL)
    assert repr(c) == "RoundtableConfig(top_k=8, mid_k=8, bottom_k=8, here_tolerance=0.00001)"
    c = nn.RoundtableConfig(top_k=1, mid_k=2, bottom_k=4294967295, here_tolerance=0.25)
    assert repr(c) == "RoundtableConfig(top_k=1, mid_k=2, bottom_k=4294967295, here_tolerance=0.25)"
    for name in ["top_k", "mid_k", "bottom_k", "here_tolerance"]:
        with pytest.raises(AttributeError):
            setattr(c, name, 1)
    for cls in [nn.RoundtableConfig, nn.RoundtableSchedule]:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError, match="No constructor defined for RoundtableSchedule"):
        nn.RoundtableSchedule()


@pytest.mark.parametrize("tolerance, stored", [(-0.5, 0.0), (-0.0, 0.0), (0.0, 0.0), (3, 3.0),
                                               (1e-45, 1.401298464324817e-45), (0.1, 0.10000000149011612)])
def test_config_tolerance_is_raised_to_zero(tolerance, stored):
    c = nn.RoundtableConfig(here_tolerance=tolerance)
    assert c.here_tolerance == stored
    assert math.copysign(1.0, c.here_tolerance) == 1.0


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {"here_tolerance": math.nan}, ValueError, "here_tolerance must be finite"),
    ((), {"here_tolerance": 1e39}, ValueError, "here_tolerance must be finite"),
    ((), {"here_tolerance": -math.inf}, ValueError, "here_tolerance must be finite"),
    ((), {"top_k": 0}, ValueError, "top_k/mid_k/bottom_k must be >= 1"),
    ((), {"mid_k": 0}, ValueError, "top_k/mid_k/bottom_k must be >= 1"),
    ((), {"bottom_k": 0}, ValueError, "top_k/mid_k/bottom_k must be >= 1"),
    ((), {"top_k": 0, "here_tolerance": math.inf}, ValueError, "here_tolerance must be finite"),
    ((), {"bottom_k": -1}, OverflowError, None),
    ((), {"top_k": 2**32}, OverflowError, None),
    ((), {"mid_k": 8.0}, TypeError, "mid_k"),
    ((), {"top_k": None}, TypeError, "top_k"),
    ((), {"here_tolerance": None}, TypeError, "here_tolerance"),
    ((), {"here_tolerance": "0.1"}, TypeError, "here_tolerance"),
    ((8,), {}, TypeError, None),
    ((), {"width": 8}, TypeError, None),
])
def test_config_errors(args, kwargs, error, text):
    with pytest.raises(error) as info:
        nn.RoundtableConfig(*args, **kwargs)
    if text:
        assert text in str(info.value)


@pytest.mark.parametrize("cols, config, ks", [
    (6, {}, (6, 6, 6)),  # each band capped at the column count
    (32, {}, (8, 8, 8)),
    (32, {"top_k": 3, "mid_k": 5, "bottom_k": 1}, (3, 5, 1)),
    (0, {"top_k": 3}, (1, 1, 1)),  # no columns: k is still at least 1
    (1, {"top_k": 4294967295}, (1, 1, 1)),
])
def test_roundtable_band_widths(cols, config, ks):
    trainer = nn.ModuleTrainer()
    schedule = trainer.roundtable(4, cols, nn.RoundtableConfig(**config))
    plans = [schedule.above(), schedule.here(), schedule.beneath()]
    assert tuple(p.k for p in plans) == ks
    assert [p.kind for p in plans] == ["topk", "midk", "bottomk"]
    assert all((p.rows, p.cols) == (4, cols) for p in plans)
    assert repr(schedule) == "RoundtableSchedule(above_k={}, here_k={}, beneath_k={})".format(*ks)
    # Each call makes a new object.
    assert schedule.above() is not schedule.above()


def test_roundtable_default_config_and_backend():
    trainer = nn.ModuleTrainer(backend="cuda")
    by_none = trainer.roundtable(8, 100, None)
    by_default = trainer.roundtable(rows=8, cols=100, config=nn.RoundtableConfig())
    assert repr(by_none) == repr(by_default) == "RoundtableSchedule(above_k=8, here_k=8, beneath_k=8)"
    assert trainer.roundtable(8, 100).above().to_unison_script() == by_default.above().to_unison_script()
    assert by_none.here().effective_backend == "cuda"
    assert nn.ModuleTrainer.roundtable.__text_signature__ == "($self, rows, cols, config=None)"


def test_roundtable_publishes_one_event_per_call():
    trainer = nn.ModuleTrainer()
    config = nn.RoundtableConfig(top_k=2, here_tolerance=0.5)
    _, got = planned_events(lambda: (trainer.roundtable(3, 6, config), trainer.roundtable(1, 2)))
    assert len(got) == 2
    payload = got[0]["payload"]
    assert (payload["rows"], payload["cols"]) == (3, 6)
    assert payload["config"] == {"bottom_k": 8, "here_tolerance": 0.5, "mid_k": 8, "top_k": 2}
    assert [payload["bands"][b]["k"] for b in ("above", "here", "beneath")] == [2, 6, 6]


@pytest.mark.parametrize("args, error, text", [
    ((-1, 4), OverflowError, "out of range integral type conversion attempted"),
    ((4, 2**32), OverflowError, "out of range integral type conversion attempted"),
    ((4, 2**70), OverflowError, "out of range integral type conversion attempted"),
    ((1.5, 4), TypeError, "rows"),
    ((4, "4"), TypeError, "cols"),
    ((4, 4, nn.MeanSquaredError()), TypeError, "config"),
    ((4, 4, {"top_k": 2}), TypeError, "config"),
    ((4, 4, nn.SoftLogicConfig()), TypeError, "config"),
])
def test_roundtable_refused_before_planning(args, error, text):
    trainer = nn.ModuleTrainer()
    with pytest.raises(error, match=text):
        planned_events(lambda: trainer.roundtable(*args))
    _, got = planned_events(lambda: pytest.raises(error, trainer.roundtable, *args))
    assert got == []


def test_band_energy_splits_the_magnitude():
    values = np.array([[0.5, -3.0, 2.0, 0.25], [-1.0, 4.0, -0.125, 8.0]], dtype=np.float32)
    gradient = Tensor(2, 4, values.ravel().tolist())
    trainer = nn.ModuleTrainer()
    schedule = trainer.roundtable(2, 4, nn.RoundtableConfig(top_k=1, mid_k=2, bottom_k=1))
    above, here, beneath = schedule.band_energy(gradient)
    assert above + here + beneath == pytest.approx(float(np.abs(values).sum()), rel=1e-6)
    assert schedule.band_energy(gradient) == (above, here, beneath)  # nothing kept between calls
    detail = schedule.band_energy_detail(gradient)
    assert list(detail) == ["above", "here", "beneath", "l1", "asymmetry", "drift", "normalized", "spectral"]
    assert (detail["above"], detail["here"], detail["beneath"]) == (above, here, beneath)
    assert detail["drift"] == 0.0
    l1 = np.float32(above) + np.float32(here) + np.float32(beneath)
    assert detail["l1"] == pytest.approx(float(l1), rel=1e-6)
    assert detail["asymmetry"] == pytest.approx((above - beneath) / l1, rel=1e-5)
    assert list(detail["spectral"]) == ["sheet_index", "sheet_confidence", "curvature", "spin", "energy", "focus",
                                        "curvature_gate", "stability"]
    s = detail["spectral"]
    assert s["focus"] == min(max(s["sheet_confidence"], 0.0), 1.0)
    assert s["curvature_gate"] == pytest.approx(min(max(0.25 * s["curvature"], 0.0), 1.0), rel=1e-6)


@pytest.mark.parametrize("config, band", [
    (nn.RoundtableConfig(), 0),  # every value within the 8 widest of 64 columns: all above
    (nn.RoundtableConfig(here_tolerance=100.0), 1),  # every magnitude within the tolerance: all here
])
def test_band_energy_of_one_band(config, band):
    values = [0.5, -2.0, 3.0, -0.25]
    schedule = nn.ModuleTrainer().roundtable(1, 64, config)
    gradient = Tensor(1, 4, values)
    energies = schedule.band_energy(gradient)
    want = [0.0, 0.0, 0.0]
    want[band] = sum(abs(v) for v in values)
    assert energies == pytest.approx(tuple(want))
    detail = schedule.band_energy_detail(gradient)
    assert detail["l1"] == pytest.approx(want[band])
    assert detail["normalized"][["above", "here", "beneath"][band]] == 1.0


def test_band_energy_detail_of_energies_whose_sum_overflows():
    # Each band energy is finite, their l1 is not: the shares are the float64 ones.
    schedule = nn.ModuleTrainer().roundtable(1, 4, nn.RoundtableConfig(top_k=1, mid_k=2, bottom_k=1))
    gradient = Tensor(1, 4, [2e38, -1.5e38, 0.5, 0.25])
    above, here, beneath = schedule.band_energy(gradient)
    detail = schedule.band_energy_detail(gradient)
    l1 = above + here + beneath
    assert detail["l1"] == float("inf")
    assert detail["asymmetry"] == pytest.approx((above - beneath) / l1, rel=1e-6)
    assert detail["normalized"] == pytest.approx({"above": above / l1, "here": here / l1, "beneath": beneath / l1},
                                                 rel=1e-6, abs=1e-30)


def test_band_energy_of_zeros_and_of_nothing():
    schedule = nn.ModuleTrainer().roundtable(2, 2)
    detail = schedule.band_energy_detail(Tensor(2, 2, [0.0] * 4))
    assert (detail["l1"], detail["asymmetry"], detail["drift"]) == (0.0, 0.0, 0.0)
    assert detail["normalized"] == {"above": THIRD, "here": THIRD, "beneath": THIRD}
    for method in (schedule.band_energy, schedule.band_energy_detail):
        with pytest.raises(ValueError, match=r"^data length mismatch: expected 1, got 0$"):
            method(Tensor(0, 3, []))
        with pytest.raises(TypeError, match="gradient"):
            method([1.0, 2.0])


def test_metrics_are_none_on_a_new_trainer():
    trainer = nn.ModuleTrainer()
    assert (trainer.spectral_metrics(), trainer.curvature_metrics(), trainer.desire_roundtable_summary()) == (
        None, None, None)
    for name in ["spectral_metrics", "curvature_metrics", "desire_roundtable_summary"]:
        assert getattr(nn.ModuleTrainer, name).__text_signature__ == "($self)"


def test_listener_during_planning_finds_the_trainer_borrowed():
    trainer = nn.ModuleTrainer()
    seen = []

    def listener(_event):
        for call in (trainer.curvature_metrics, lambda: trainer.roundtable(1, 1)):
            try:
                call()
            except RuntimeError as exc:
                seen.append(str(exc))

    sid = plugin.subscribe("RoundtablePlanned", listener)
    try:
        trainer.roundtable(2, 2)
    finally:
        plugin.unsubscribe("RoundtablePlanned", sid)
    assert seen == ["Already mutably borrowed", "Already borrowed"]


def test_objects_belong_to_their_thread():
    trainer = nn.ModuleTrainer()
    config = nn.RoundtableConfig()
    schedule = trainer.roundtable(2, 2)
    errors = raised_on_another_thread([lambda: config.top_k, lambda: repr(schedule), lambda: schedule.above(),
                                       lambda: trainer.roundtable(1, 1, config)])
    assert errors == [
        ("PanicException", "quenlith::nn::PyRoundtableConfig is unsendable, but sent to another thread"),
        ("PanicException", "quenlith::nn::PyRoundtableSchedule is unsendable, but sent to another thread"),
        ("PanicException", "quenlith::nn::PyRoundtableSchedule is unsendable, but sent to another thread"),
        ("PanicException", "quenlith::nn::PyNnModuleTrainer is unsendable, but sent to another thread"),
    ]
