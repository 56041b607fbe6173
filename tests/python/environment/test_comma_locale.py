"""Number texts and saved files under a process locale with a decimal comma.

A program may call locale.setlocale(locale.LC_ALL, "de_DE.UTF-8"); the C
library's printf / strtod family then use a comma, while every text and file
of the library keeps the "." it has in the C locale.
"""

import json
import locale
import shutil
import subprocess

import pytest

import quenlith

SUMMARY = dict(frames=1, duration=1.0, latest_timestamp=1.0, mean_drift=0.0, mean_abs_drift=0.0, drift_std=0.0,
               mean_energy=1.0, energy_std=0.0, mean_decay=0.0, min_energy=0.0, max_energy=1.0)


def _comma_point(name):
    try:
        locale.setlocale(locale.LC_ALL, name)
        return locale.localeconv()["decimal_point"] == ","
    except locale.Error:
        return False
    finally:
        locale.setlocale(locale.LC_ALL, "C")


@pytest.fixture(scope="module")
def comma_locale_name(tmp_path_factory):
    """An installed de_DE / fr_FR locale, else one built with localedef (found through LOCPATH)."""
    for name in ("de_DE.UTF-8", "fr_FR.UTF-8"):
        if _comma_point(name):
            yield name
            return
    if shutil.which("localedef") is None:
        pytest.skip("no locale with a decimal comma and no localedef to build one")
    where = tmp_path_factory.mktemp("locales")
    # localedef may warn with exit status 1 and still write the locale.
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(where / "qn_comma.UTF-8")],
                   capture_output=True, timeout=120)
    mp = pytest.MonkeyPatch()
    mp.setenv("LOCPATH", str(where))
    try:
        if not _comma_point("qn_comma.UTF-8"):
            pytest.skip("localedef could not build a de_DE locale (locale sources missing)")
        yield "qn_comma.UTF-8"
    finally:
        mp.undo()


@pytest.fixture
def comma_locale(comma_locale_name):
    before = locale.setlocale(locale.LC_ALL)
    locale.setlocale(locale.LC_ALL, comma_locale_name)
    yield
    locale.setlocale(locale.LC_ALL, before)


def _safety_message():
    verdict = quenlith.InferenceRuntime().generate("I hate this, HATE it").prompt_verdict
    return verdict.violations[0].message


def _rec_report():
    return repr(quenlith.rec.Recommender(1, 1, 1).train_epoch([(0, 0, 1.0)]))


def _maxwell_hint():
    bridge = quenlith.vellixk.MaxwellVellixKBridge()
    return bridge.push_pulse("maxwell", 12, 0.0, 1.0, 1.0, (0.0, 0.0, 0.0), 0.25).script_line()


def _atlas_route():
    t = quenlith.telemetry
    route = t.AtlasRoute()
    for ts, loss in [(1.0, 4.0), (2.0, 1.0)]:
        route.push_bounded(t.AtlasFrame.from_metrics({"psi.loss": loss}, timestamp=ts), 0)
    return route


def _metric_refusal():
    g = [[-1, 0.5, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    with pytest.raises(ValueError) as info:
        quenlith.robotics.relativity_geometry_from_metric(g)
    return str(info.value)


TEXTS = [
    ("zbox repr", lambda: repr(quenlith.ZBox([[0.0]], [1.0], density=0.123456)), "ZBox(arity=1, density=0.1235)"),
    ("chrono repr", lambda: repr(quenlith.ChronoSnapshot(dict(SUMMARY, latest_timestamp=1.5, frames=3), dt=0.25)),
     "ChronoSnapshot(timestamp=1.500000, dt=0.250000, frames=3)"),
    ("safety message", _safety_message,
     "Detected toxicity content triggered by 'hate' with score 1.20 (2 hits @ 0.60 ea)"),
    ("rec report repr", _rec_report, "RecEpochReport(rmse=0.9989, samples=1, regularization_penalty=0.0000)"),
    ("mellin grid repr", lambda: repr(quenlith.frac.MellinLogGrid(-0.5, 0.25, [1.0, 2.0])),
     "MellinLogGrid(len=2, log_start=-0.5000, log_step=0.2500)"),
    ("sot plan repr", lambda: repr(quenlith.sot.generate_plan(5)),
     "SoT3DPlan(steps=5, base_radius=1.000, growth=0.050)"),
    ("maxwell hint line", _maxwell_hint, 'soft (maxwell.bias, 0.250000, 0.750, channel == "maxwell" && blocks >= 12);'),
    ("atlas beacon", lambda: _atlas_route().beacons()[0]["narrative"],
     "Concourse::psi.loss is easing (\u0394 -3.000, momentum -1.500, \u03c3 1.500) with turbulent variance."),
    ("atlas guidance", lambda: _atlas_route().perspective_for("Concourse")["guidance"],
     "Concourse district is cooling with turbulent stability (momentum -1.500, volatility 1.500); focus on psi.loss."),
    ("metric refusal", _metric_refusal,
     "failed to bridge general relativity metric: metric tensor must be symmetric at (0,1); |\u0394|=5.000e-1"),
]


@pytest.mark.parametrize("make, text", [c[1:] for c in TEXTS], ids=[c[0] for c in TEXTS])
def test_texts_keep_their_decimal_point(comma_locale, make, text):
    assert make() == text


def _linear_state(path, weights):
    """A saved two-by-one Linear state with the given weight texts."""
    path.write_text('{"parameters": {"linear::bias": {"rows": 1, "cols": 1, "data": [0.5]}, '
                    '"linear::weight": {"rows": 2, "cols": 1, "data": [%s, %s]}}}' % weights)


def _weights(model):
    return [v for name, t in model.state_dict() if name == "linear::weight" for v in t.tolist()]


def test_json_state_reads_tiny_numbers_whole(comma_locale, tmp_path):
    # Below the f64 range reads as zero; the read must not stop at the point.
    _linear_state(tmp_path / "tiny.json", ("1.5e-400", "-2.75e-400"))
    model = quenlith.nn.Linear(2, 1)
    quenlith.nn.load_json(model, str(tmp_path / "tiny.json"))
    assert _weights(model) == [[0.0], [-0.0]]


def test_json_state_round_trip_across_locales(comma_locale_name, tmp_path):
    _linear_state(tmp_path / "start.json", ("0.25", "-1.5e-400"))
    model = quenlith.nn.Linear(2, 1)
    before = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, comma_locale_name)
        quenlith.nn.load_json(model, str(tmp_path / "start.json"))
        quenlith.nn.save_json(model, str(tmp_path / "comma.json"))
        locale.setlocale(locale.LC_ALL, "C")
        saved = json.loads((tmp_path / "comma.json").read_text())
        assert saved["parameters"]["linear::weight"]["data"] == [0.25, 0.0]
        back = quenlith.nn.Linear(2, 1)
        quenlith.nn.load_json(back, str(tmp_path / "comma.json"))
        assert _weights(back) == [[0.25], [0.0]]
    finally:
        locale.setlocale(locale.LC_ALL, before)
