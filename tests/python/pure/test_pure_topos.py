"""OpenCartesianTopos, ZBoxSite and ZBox from Python: values, guards, errors and
argument conversion."""

import math
import re
import struct
import threading

import pytest

import quenlith
from quenlith import OpenCartesianTopos, ZBox, ZBoxSite

NAN = float("nan")
INF = float("inf")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.fixture
def topos():
    return OpenCartesianTopos(-1.0, 1e-6, 1.0, 8, 64)


def test_topos_reads_back_its_fields_and_the_default_site(topos):
    assert topos.curvature() == -1.0
    assert topos.tolerance() == f32(1e-6)
    assert topos.saturation() == 1.0
    assert topos.porosity() == f32(0.2)
    assert (topos.max_depth(), topos.max_volume()) == (8, 64)
    site = topos.site()
    default = ZBoxSite.default_for(-1.0)
    assert site.curvature() == default.curvature() == -1.0
    assert OpenCartesianTopos.__text_signature__ == "(curvature, tolerance, saturation, max_depth, max_volume)"
    assert ZBox.__text_signature__ == "(centers, radii, density=1.0)"
    assert topos.ensure_loop_free.__text_signature__ == "($self, depth)"


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((0.0, 1e-6, 1.0, 8, 64), RuntimeError, "curvature"),
        ((1.0, 1e-6, 1.0, 8, 64), RuntimeError, "curvature"),
        ((NAN, 1e-6, 1.0, 8, 64), RuntimeError, "curvature"),
        ((-1.0, 0.0, NAN, 8, 64), RuntimeError, "tolerance"),
        ((-1.0, 1e-6, 0.0, 8, 64), RuntimeError, "saturation"),
        ((-1.0, 1e-6, 1.0, 0, 64), ValueError, "topos max depth"),
        ((-1.0, 1e-6, 1.0, 8, 0), ValueError, "topos max volume"),
    ],
)
def test_topos_constructor_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        OpenCartesianTopos(*args)


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((-1.0, 1e-6, 1.0, 8), {}, TypeError, "missing required argument 'max_volume'"),
        (("x", 1e-6, 1.0, 8, 64), {}, TypeError, "argument 'curvature': "),
        ((-1.0, 1e-6, 1.0, 1.5, 64), {}, TypeError, "argument 'max_depth': "),
        ((-1.0, 1e-6, 1.0, -1, 64), {}, OverflowError, ""),
        ((), {"curvature": -1.0, "tolerance": 1e-6, "saturation": 1.0, "max_depth": 2, "max_volume": 4}, None, ""),
    ],
)
def test_topos_argument_conversion(args, kwargs, exc, text):
    if exc is None:
        assert OpenCartesianTopos(*args, **kwargs).max_volume() == 4
        return
    with pytest.raises(exc, match=text or None):
        OpenCartesianTopos(*args, **kwargs)


@pytest.mark.parametrize(
    "window, value, expected",
    [(1.0, 0.5, 0.5), (1.0, 1.0, 1.0), (1.0, 1.5, 0.99), (1.0, 3.0, 0.975), (1.0, -3.0, -0.975),
     (1.0, 1e30, 0.95), (1.0, INF, 0.0), (1.0, NAN, 0.0), (2.0, 5.0, f32(2.0) * f32(1 - 0.05 * 3 / 7))],
)
def test_saturate(window, value, expected):
    t = OpenCartesianTopos(-1.0, 1e-6, window, 8, 64)
    assert t.saturate(value) == pytest.approx(expected, abs=1e-6)


def test_loop_free_ceiling(topos):
    assert topos.ensure_loop_free(7) is None
    with pytest.raises(RuntimeError, match="8"):
        topos.ensure_loop_free(8)


def test_site_radius_window():
    site = ZBoxSite.default_for(1.0)  # no curvature check
    assert site.curvature() == 1.0
    narrow = ZBoxSite.default_for(-1.0).with_radius_window(0.5, 0.5)
    box = ZBox([[0.0]], [0.25])
    with pytest.raises(RuntimeError, match="zbox_radius_window_violation"):
        narrow.guard_box(box)
    assert ZBoxSite.default_for(-1.0).guard_box(box) is None
    for lo, hi in [(2.0, 1.0), (0.0, 1.0), (-1.0, 1.0)]:
        with pytest.raises(RuntimeError, match="zbox_radius_window"):
            site.with_radius_window(lo, hi)
    for lo, hi in [(1.0, INF), (NAN, 1.0)]:
        with pytest.raises(RuntimeError, match="zbox_radius_window.*NaN"):
            site.with_radius_window(lo, hi)
    with pytest.raises(TypeError, match="No constructor defined for ZBoxSite"):
        ZBoxSite()


def test_zbox_members_and_repr():
    box = ZBox([[0.0, 0.0], [1.0]], [1.0, 0.5])
    assert box.arity() == 2
    assert box.density() == 1.0
    assert (box.factor_dimension(0), box.factor_dimension(1)) == (2, 1)
    assert repr(box) == "ZBox(arity=2, density=1.0000)"
    assert repr(ZBox([[0.0]], [1.0], density=0.123456)) == "ZBox(arity=1, density=0.1235)"
    with pytest.raises(IndexError, match="2.*arity 2"):
        box.factor_dimension(2)
    centers = box.centers
    centers[0].append(5.0)
    assert box.centers == [[0.0, 0.0], [1.0]]
    assert box.radii == [1.0, 0.5]


def test_zbox_volume_and_mass():
    line = ZBox([[0.0]], [0.75], density=0.5)
    assert line.hyperbolic_volume(-3.0) == pytest.approx(1.5, rel=1e-6)
    assert line.probability_mass(-3.0) == pytest.approx(0.75, rel=1e-6)
    disc = ZBox([[0.0, 0.0]], [1.0])
    assert disc.hyperbolic_volume(-1.0) == pytest.approx(2 * math.pi * (math.cosh(1) - 1), rel=1e-5)
    with pytest.raises(RuntimeError, match="curvature"):
        disc.hyperbolic_volume(0.0)


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (([], [1.0]), ValueError, "zbox_factors"),
        (([[0.0], [0.0]], [1.0]), ValueError, "expected 2, got 1"),
        (([[]], [1.0]), ValueError, "zbox_center"),
        (([[INF]], [1.0]), RuntimeError, "zbox_center"),
        (([[0.0]], [NAN]), RuntimeError, "zbox_radius"),
        (([[0.0]], [0.0]), RuntimeError, "zbox_radius_non_positive"),
        (([[0.0]], [1.0], INF), RuntimeError, "zbox_density"),
        (("ab", [1.0]), TypeError, "argument 'centers': Can't extract `str` to `Vec`"),
        ((["ab"], [1.0]), TypeError, "argument 'centers': Can't extract `str` to `Vec`"),
        (([[0.0]], "1"), TypeError, "argument 'radii': "),
        (([[0.0]], [1.0], "d"), TypeError, "argument 'density': "),
    ],
)
def test_zbox_constructor_errors(args, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        ZBox(*args)


@pytest.mark.parametrize(
    "boxes, text",
    [
        ([], "zbox_cover"),
        ([ZBox([[0.0]], [0.25]), ZBox([[0.0]], [0.125])], "lawvere_tierney_cover_mass_violation"),
        ([ZBox([[0.0]], [2.0])], "lawvere_tierney_mass_too_large"),
        ([ZBox([[0.0]], [0.001], 1e-5)], "lawvere_tierney_mass_too_small"),
        ([ZBox([[0.0]], [0.25], 0.0)], "density_non_positive"),
        ([ZBox([[0.0]], [0.25], 5000.0)], "density_window_violation"),
    ],
)
def test_cover_guards(topos, boxes, text):
    with pytest.raises((RuntimeError, ValueError), match=text):
        topos.guard_cover(boxes)
    with pytest.raises((RuntimeError, ValueError), match=text):
        topos.site().guard_cover(tuple(boxes))


def test_cover_that_sums_to_one_passes_and_arguments_are_checked(topos):
    half = ZBox([[0.0]], [0.25])
    assert topos.guard_cover([half, half]) is None
    assert topos.guard_zbox(half) is None
    with pytest.raises(TypeError, match="argument 'zbox': 'int' object cannot be converted to 'ZBox'"):
        topos.guard_zbox(3)
    with pytest.raises(TypeError, match="argument 'cover': 'float' object cannot be converted to 'ZBox'"):
        topos.guard_cover([half, 1.0])
    with pytest.raises(TypeError, match="argument 'cover': Can't extract `str`"):
        topos.guard_cover("boxes")


def test_plain_values_work_from_any_thread(topos):
    box = ZBox([[0.0]], [0.25])
    out = []

    def run():
        out.append((topos.saturate(3.0), topos.site().curvature(), box.arity(), topos.guard_zbox(box)))

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert out == [(pytest.approx(0.975), -1.0, 1, None)]


def test_classes_are_shared_by_both_module_names():
    import quenlith_native

    for name in ["OpenCartesianTopos", "ZBox", "ZBoxSite", "ComplexTensor", "LanguageWaveEncoder", "TensorBiome",
                 "ZSpaceBarycenter", "BarycenterIntermediate"]:
        cls = getattr(quenlith, name)
        assert getattr(quenlith_native, name) is cls
        assert cls.__module__ == "quenlith"
        assert name in quenlith.__all__
    assert callable(quenlith_native.z_space_barycenter)
