import math
import threading

import numpy as np
import pytest

import quenlith

EllipticWarp = quenlith.EllipticWarp
EllipticTelemetry = quenlith.EllipticTelemetry

DICT_KEYS = [
    "curvature_radius", "geodesic_radius", "normalized_radius", "spin_alignment", "sheet_index", "sheet_position",
    "normal_bias", "sheet_count", "topological_sector", "homology_index", "rotor_field", "flow_vector",
    "curvature_tensor", "resonance_heat", "noise_density", "lie_log", "rotor_transport", "lie_quaternion",
    "lie_rotation", "event_tags",
]
F32_EPS = 1e-6


def f32(x):
    return float(np.float32(x))


# ---------------------------------------------------------------- registration


def test_classes_and_top_level_doc():
    assert quenlith.__doc__ == "Elliptic microlocal warp helpers"
    for cls in (EllipticWarp, EllipticTelemetry):
        assert cls.__module__ == "quenlith"
        assert cls.__name__ in quenlith.__all__
    assert EllipticWarp.__text_signature__ == "(curvature_radius, sheet_count=None, spin_harmonics=None)"
    with pytest.raises(TypeError):
        EllipticTelemetry()


# ---------------------------------------------------------------- settings


@pytest.mark.parametrize(
    "args, radius, sheets, harmonics",
    [
        ((1.5,), 1.5, 2, 1),
        ((1.5, None, None), 1.5, 2, 1),
        ((2.0, 0, 0), 2.0, 1, 1),
        ((2.0, 5, 3), 2.0, 5, 3),
        ((-3.0,), f32(1e-6), 2, 1),
        ((float("nan"),), f32(1e-6), 2, 1),
        ((1e-9,), f32(1e-6), 2, 1),
    ],
)
def test_warp_settings(args, radius, sheets, harmonics):
    w = EllipticWarp(*args)
    assert w.curvature_radius == radius
    assert (w.sheet_count, w.spin_harmonics) == (sheets, harmonics)


def test_nan_radius_reads_back_as_the_single_precision_floor():
    assert EllipticWarp(float("nan")).curvature_radius == 9.999999974752427e-07


def test_configure_converts_both_arguments_before_changing_either():
    w = EllipticWarp(1.0, 4, 3)
    w.configure()
    assert (w.sheet_count, w.spin_harmonics) == (4, 3)
    with pytest.raises(TypeError, match="spin_harmonics"):
        w.configure(7, "many")
    assert (w.sheet_count, w.spin_harmonics) == (4, 3)
    w.configure(spin_harmonics=0)
    assert (w.sheet_count, w.spin_harmonics) == (4, 1)
    w.configure(0, None)
    assert (w.sheet_count, w.spin_harmonics) == (1, 1)


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda: EllipticWarp("1.0"), TypeError, "curvature_radius"),
        (lambda: EllipticWarp(1.0, 2.5), TypeError, "sheet_count"),
        (lambda: EllipticWarp(1.0, None, "x"), TypeError, "spin_harmonics"),
        (lambda: EllipticWarp(1.0).map_orientation("abc"), TypeError, "orientation"),
        (lambda: EllipticWarp(1.0).map_orientation([1.0, "y"]), TypeError, "orientation"),
        (lambda: EllipticWarp(1.0).map_orientation_differential(3.0), TypeError, "orientation"),
        (lambda: EllipticWarp(1.0, -1), OverflowError, None),
        (lambda: EllipticWarp(1.0, 2**64), OverflowError, None),
        (lambda: EllipticWarp(1.0).configure(spin_harmonics=-2), OverflowError, None),
    ],
)
def test_argument_errors(call, exc, name):
    with pytest.raises(exc) as info:
        call()
    if name:
        assert name in str(info.value)


# ---------------------------------------------------------------- mapping


@pytest.mark.parametrize(
    "orientation",
    [[], [0, 0, 0], [1e-7, 0, 0], [math.inf, 0, 0], [1, math.nan, 0], [0, 0, -math.inf], (0.0,)],
)
def test_degenerate_orientations_give_none(orientation):
    w = EllipticWarp(1.0)
    assert w.map_orientation(orientation) is None
    assert w.map_orientation_differential(orientation) is None


def test_short_and_long_orientations():
    w = EllipticWarp(1.5, 3, 2)
    assert w.map_orientation([0.4]).as_dict() == w.map_orientation((0.4, 0.0, 0.0)).as_dict()
    assert w.map_orientation(np.array([0.3, 0.5, 0.7, 9.0])).as_dict() == w.map_orientation([0.3, 0.5, 0.7]).as_dict()


def assert_identity_rotation(t):
    assert t.lie_quaternion() == [1.0, 0.0, 0.0, 0.0]
    assert t.lie_rotation() == [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
    assert t.rotor_field == [0.0, 0.0, 0.0]
    assert t.lie_log == [0.0, 0.0, 0.0]
    assert t.noise_density == 1.0


@pytest.mark.parametrize("sheets", [2, 3, 4])
def test_north_pole(sheets):
    t = EllipticWarp(2.0, sheets).map_orientation([0, 0, 1])
    assert t.geodesic_radius == 0.0
    assert_identity_rotation(t)
    assert t.flow_vector == [1.0, 0.0, 0.0]
    assert t.sheet_position == 0.5
    assert t.sheet_index == sheets // 2


def test_south_pole():
    t = EllipticWarp(1.5).map_orientation([0, 0, -1])
    assert t.geodesic_radius == pytest.approx(4.712389, abs=1e-6)
    assert t.normalized_radius == 1.0
    assert_identity_rotation(t)
    assert t.topological_sector % 2 == 1
    assert t.spin_alignment == 0.0
    assert t.resonance_heat == pytest.approx(0.001, abs=1e-9)


def test_general_direction():
    t = EllipticWarp(1.5, 3, 2).map_orientation([0.3, 0.5, 0.7])
    assert (t.sheet_index, t.sheet_count, t.topological_sector, t.homology_index) == (1, 3, 2, 4297914)
    expected = dict(geodesic_radius=1.04181, normalized_radius=0.221078, spin_alignment=0.609919,
                    sheet_position=0.66399, normal_bias=0.76835, resonance_heat=0.13484)
    for name, value in expected.items():
        assert getattr(t, name) == pytest.approx(value, abs=1e-5), name
    assert t.rotor_field == pytest.approx([-0.595561, 0.357337, 0.0], abs=1e-6)
    assert t.rotor_field[2] == 0.0
    assert t.event_tags() == ["elliptic.sheet:01", "elliptic.sector:02", "elliptic.radius:0.2211",
                              "elliptic.spin:0.610", "elliptic.heat:0.135"]
    u = np.array([0.3, 0.5, 0.7]) / np.linalg.norm([0.3, 0.5, 0.7])
    rotation = np.array(t.lie_rotation()).reshape(3, 3)
    np.testing.assert_allclose(rotation @ [0, 0, 1], u, atol=1e-6)
    np.testing.assert_allclose(t.curvature_tensor, np.outer(u, u) / 1.5, atol=1e-6)
    assert t.flow_vector == pytest.approx(list(rotation[:, 0]), abs=0)


def test_equator_on_four_sheets():
    t = EllipticWarp(1.0, 4, 2).map_orientation([0, 1, 0])
    assert (t.sheet_index, t.sheet_position) == (3, 0.75)
    assert t.spin_alignment == pytest.approx(math.sin(1.0), abs=1e-6)
    assert t.lie_quaternion() == pytest.approx([0.707107, -0.707107, 0.0, 0.0], abs=1e-6)
    assert t.rotor_field == pytest.approx([-1.570796, 0.0, 0.0], abs=1e-6)


@pytest.mark.parametrize("sheets", [0, 1])
def test_one_sheet(sheets):
    w = EllipticWarp(1.0, sheets, 0)
    assert (w.sheet_count, w.spin_harmonics) == (1, 1)
    t, features, jacobian = w.map_orientation_differential([0.3, 0.5, 0.7])
    assert (t.sheet_index, t.sheet_count, t.sheet_position) == (0, 1, 0.0)
    assert features[3] == 0.0
    assert jacobian[3] == [0.0, 0.0, 0.0]


def test_near_pole_rotor_block_is_zero():
    t, _, jacobian = EllipticWarp(1.0, 3, 2).map_orientation_differential([1e-7, 0, -1])
    assert t.rotor_field == [0.0, 0.0, 0.0]
    for row in (0, 1, 6, 7, 8):
        assert jacobian[row] == [0.0, 0.0, 0.0], row
    assert all(math.isfinite(g) for row in (2, 3) for g in jacobian[row])


# ---------------------------------------------------------------- results


def test_as_dict_keys_values_and_types():
    t = EllipticWarp(1.5, 3, 2).map_orientation([-0.4, 0.2, -0.6])
    d = t.as_dict()
    assert list(d) == DICT_KEYS
    for key in DICT_KEYS:
        attr = getattr(t, key)
        expected = attr() if callable(attr) else attr
        assert d[key] == expected, key
        assert type(d[key]) is type(expected), key
    assert d["lie_rotation"] == t.lie_rotation() and len(d["lie_rotation"]) == 9
    assert [len(row) for row in d["curvature_tensor"]] == [3, 3, 3]
    assert d is not t.as_dict() and t.rotor_field is not t.rotor_field


JACOBIAN_POINTS = [
    (EllipticWarp(1.5, 3, 2), [0.3, 0.5, 0.7]),
    (EllipticWarp(1.5, 3, 2), [-0.4, 0.2, -0.6]),
    (EllipticWarp(0.7, 5, 3), [0.1, -0.8, 0.3]),
    (EllipticWarp(2.0, 4, 1), [2.0, 1.0, -0.5]),
]


@pytest.mark.parametrize("warp, point", JACOBIAN_POINTS)
def test_jacobian_matches_central_differences(warp, point):
    _, features, jacobian = warp.map_orientation_differential(point)
    h = 1e-3
    for j in range(3):
        plus, minus = list(point), list(point)
        plus[j] = f32(point[j] + h)
        minus[j] = f32(point[j] - h)
        _, f_plus, _ = warp.map_orientation_differential(plus)
        _, f_minus, _ = warp.map_orientation_differential(minus)
        step = plus[j] - minus[j]
        for k in range(9):
            numeric = (f_plus[k] - f_minus[k]) / step
            assert jacobian[k][j] == pytest.approx(numeric, abs=1e-3), (k, j)
    assert len(features) == 9 and [len(row) for row in jacobian] == [3] * 9


def test_usable_from_another_thread():
    w = EllipticWarp(1.5, 3, 2)
    seen = []
    worker = threading.Thread(target=lambda: seen.append(w.map_orientation([0.3, 0.5, 0.7]).homology_index))
    worker.start()
    worker.join()
    assert seen == [4297914]
