import math
import threading

import numpy as np
import pytest

import quenlith

zs = quenlith.zspace

EVAL_NAMES = ["zspace_eval", "zspace_eval_stable", "zspace_eval_with_derivative",
              "zspace_eval_with_derivative_stable"]
INTROSPECTION_NAMES = ["zspace_snapshot", "softlogic_feedback", "describe_zspace", "softlogic_signal"]
CLASS_NAMES = ["ZSpaceSpinBand", "ZSpaceRadiusBand", "ZSpaceRegionKey", "ZSpaceRegionDescriptor",
               "SoftlogicEllipticSample", "SoftlogicZFeedback"]

ARGS_BLOCK = ("\n\nArgs:\n    real: Real part of the complex samples.\n    imag: Imaginary part of the complex samples.\n"
              "    z_re: Real part of the evaluation points.\n    z_im: Imaginary part of the evaluation points.")


def descriptor(**overrides):
    kwargs = dict(spin_alignment=0.5, normalized_radius=0.7, curvature_radius=1.0, geodesic_radius=2.0,
                  sheet_index=0, sheet_count=1, topological_sector=3)
    kwargs.update(overrides)
    return zs.ZSpaceRegionDescriptor(**kwargs)


# --- registration --------------------------------------------------------------


def test_submodule_contents():
    assert zs.__doc__ == "Z-space introspection helpers"
    assert zs.__all__ == CLASS_NAMES + ["zspace_snapshot", "softlogic_feedback", "describe_zspace", "snapshot",
                                        "feedback", "describe", "softlogic_signal"]
    for name in EVAL_NAMES + zs.__all__:
        assert hasattr(zs, name), name
    assert zs.snapshot is zs.zspace_snapshot
    assert zs.feedback is zs.softlogic_feedback
    assert zs.describe is zs.describe_zspace


def test_root_module_exports():
    for name in EVAL_NAMES + INTROSPECTION_NAMES:
        root_fn, sub_fn = getattr(quenlith, name), getattr(zs, name)
        assert root_fn is not sub_fn
        assert root_fn.__text_signature__ == sub_fn.__text_signature__
    for name in CLASS_NAMES:
        cls = getattr(quenlith, name)
        assert cls is getattr(zs, name)
        assert cls.__module__ == "quenlith.zspace"
    assert quenlith.zspace is zs
    assert not hasattr(quenlith, "snapshot")


@pytest.mark.parametrize("name, doc", [
    ("zspace_eval", "Python entry point for evaluating weighted series in Z-space while releasing the GIL."
     + ARGS_BLOCK),
    ("zspace_eval_stable",
     "Python entry point for evaluating weighted series in Z-space with stable handling for `|z|>1`."),
    ("zspace_eval_with_derivative",
     "Python entry point for evaluating weighted series values and `d/dz` derivatives in Z-space." + ARGS_BLOCK),
    ("zspace_eval_with_derivative_stable",
     "Python entry point for evaluating weighted series values and `d/dz` derivatives in Z-space,\n"
     "with stable handling for `|z|>1`."),
])
def test_eval_docstrings(name, doc):
    fn = getattr(zs, name)
    assert fn.__text_signature__ == "(real, imag, z_re, z_im)"
    assert fn.__doc__ == doc


@pytest.mark.parametrize("name, sig", [
    ("zspace_snapshot", "()"), ("softlogic_feedback", "()"), ("softlogic_signal", "()"),
    ("describe_zspace", "(*, latest=True, feedback=False)"),
])
def test_introspection_signatures(name, sig):
    fn = getattr(zs, name)
    assert fn.__text_signature__ == sig
    assert fn.__doc__ in (None, "")


# --- evaluation -------------------------------------------------------------------


def series_reference(samples, points):
    samples = np.asarray(samples, dtype=np.complex128)
    n = len(samples)
    w = np.ones(n)
    if n >= 2:
        w[0] = w[-1] = 0.5
    c = samples * w
    k = np.arange(n)
    values = [np.sum(c * z ** k) for z in points]
    derivatives = [np.sum(c[1:] * k[1:] * z ** (k[1:] - 1)) for z in points]
    return values, derivatives


def as_complex(pairs):
    assert all(isinstance(p, tuple) and len(p) == 2 for p in pairs)
    return np.array([complex(re, im) for re, im in pairs])


@pytest.mark.parametrize("name", EVAL_NAMES)
def test_single_sample_is_constant(name):
    got = getattr(quenlith, name)([2.0], [0.5], [3, -1], [0, 4])
    if name.endswith("derivative") or name.endswith("derivative_stable"):
        values, derivatives = got
        assert values == [(2.0, 0.5), (2.0, 0.5)]
        assert derivatives == [(0.0, 0.0), (0.0, 0.0)]
    else:
        assert got == [(2.0, 0.5), (2.0, 0.5)]


@pytest.mark.parametrize("real, want", [([1.0, 1.0], (1.0, 0.0)), ([1.0, 1.0, 1.0], (2.0, 0.0))])
def test_trapezoid_weights(real, want):
    assert zs.zspace_eval(real, [0.0] * len(real), [1.0], [0.0]) == [want]


def test_results_are_single_precision():
    assert zs.zspace_eval([0.1], [0.0], [0.0], [0.0]) == [(0.10000000149011612, 0.0)]


def test_values_and_derivatives_match_reference():
    real, imag = [1.0, -0.5, 2.0, 0.25], [0.0, 1.0, 0.5, -0.25]
    points = [0.5 + 0.25j, -0.75j, 1.5 + 0.5j, -2.0 + 0.0j]
    values, derivatives = series_reference(np.array(real) + 1j * np.array(imag), points)
    z_re, z_im = [p.real for p in points], [p.imag for p in points]
    for name in ("zspace_eval", "zspace_eval_stable"):
        got = as_complex(getattr(zs, name)(real, imag, z_re, z_im))
        assert np.allclose(got, values, rtol=1e-5, atol=1e-5)
    for name in ("zspace_eval_with_derivative", "zspace_eval_with_derivative_stable"):
        pair = getattr(zs, name)(real=real, imag=imag, z_re=z_re, z_im=z_im)
        assert isinstance(pair, tuple) and len(pair) == 2
        assert np.allclose(as_complex(pair[0]), values, rtol=1e-5, atol=1e-5)
        assert np.allclose(as_complex(pair[1]), derivatives, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("args, message", [
    (([], [], [], []), "at least one sample is required"),
    (([1.0], [], [1.0], [0.0]), "len(real) != len(imag)"),
    (([1.0], [0.0], [1.0, 2.0], [0.0]), "len(z_re) != len(z_im)"),
    (([1.0, 2.0], [0.0], [1.0, 2.0], [0.0]), "len(real) != len(imag)"),
    (([1.0], [0.0], [], []), "z-values must not be empty"),
    (([1.0, 1e39], [0.0, 0.0], [1.0], [0.0]), "sample[1] coefficient is not finite"),
    (([1.0, 2.0], [math.nan, 0.0], [1.0], [0.0]), "sample[0] coefficient is not finite"),
    (([1.0], [0.0], [0.5, 1.0, math.nan], [0.0, 0.0, 0.0]), "z value is not finite: re=NaN, im=0"),
    (([1.0], [0.0], [0.5], [-math.inf]), "z value is not finite: re=0.5, im=-inf"),
    (([1.0], [0.0], [2.0, 1.0], [0.0, math.inf]), "z value is not finite: re=1, im=inf"),
])
@pytest.mark.parametrize("name", EVAL_NAMES)
def test_eval_errors(name, args, message):
    with pytest.raises(RuntimeError) as e:
        getattr(zs, name)(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("args, name", [
    (("12", [0.0, 0.0], [1.0], [0.0]), "real"),
    (([1.0], None, [1.0], [0.0]), "imag"),
    (([1.0], [0.0], [1.0, "a"], [0.0, 0.0]), "z_re"),
    (([1.0], [0.0], [1.0], {0.0}), "z_im"),
])
def test_eval_conversion_errors(args, name):
    with pytest.raises(TypeError) as e:
        zs.zspace_eval(*args)
    assert str(e.value).startswith(f"argument '{name}': ")


def test_concurrent_evaluations_are_independent():
    rng = np.random.default_rng(3)
    jobs = []
    for _ in range(8):
        real = list(rng.normal(size=64))
        points = list(rng.normal(size=32) * 0.5)
        jobs.append((real, [0.0] * 64, points, [0.0] * 32))
    expected = [zs.zspace_eval_with_derivative(*job) for job in jobs]
    results = [None] * len(jobs)

    def run(i):
        for _ in range(20):
            results[i] = zs.zspace_eval_with_derivative(*jobs[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


# --- introspection ------------------------------------------------------------------


def test_hub_without_feedback_gives_none(run_python):
    # A fresh interpreter: nothing has been published to the hub.
    code = (
        "import quenlith as q\n"
        "z = q.zspace\n"
        "assert z.zspace_snapshot() is None and z.softlogic_feedback() is None\n"
        "assert z.describe_zspace() is None and z.describe_zspace(feedback=True) is None\n"
        "assert z.softlogic_signal() is None and q.softlogic_signal() is None\n"
        "assert z.snapshot() is None and z.feedback() is None and z.describe(latest=True) is None\n"
        "try:\n"
        "    z.describe_zspace(latest=False)\n"
        "except RuntimeError as e:\n"
        "    assert str(e) == 'only the latest Z-space snapshot is currently available'\n"
        "else:\n"
        "    raise AssertionError('no error')\n"
        "print('ok')\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("kwargs, name", [({"latest": 1}, "latest"), ({"feedback": "yes"}, "feedback"),
                                          ({"latest": None}, "latest")])
def test_describe_flags_must_be_bool(kwargs, name):
    with pytest.raises(TypeError) as e:
        zs.describe_zspace(**kwargs)
    assert str(e.value).startswith(f"argument '{name}': ")


def test_describe_flags_are_keyword_only():
    with pytest.raises(TypeError):
        zs.describe_zspace(True)


def test_descriptor_from_python():
    d = descriptor()
    assert d.label == "spin.leading.radius.edge"
    assert repr(d.key) == "ZSpaceRegionKey(label='spin.leading.radius.edge')"
    assert repr(d) == "ZSpaceRegionDescriptor(spin_alignment=0.500, normalized_radius=0.700)"
    assert (d.curvature_radius, d.geodesic_radius) == (1.0, 2.0)
    assert (d.sheet_index, d.sheet_count, d.topological_sector) == (0, 1, 3)
    assert d.normalized_radius == pytest.approx(0.7) and d.normalized_radius != 0.7
    assert repr(d.spin_band) == "ZSpaceSpinBand('leading')"
    assert repr(d.radius_band) == "ZSpaceRadiusBand('edge')"
    assert (d.spin_band.name, d.spin_band.label) == ("leading", "spin.leading")
    assert (d.radius_band.name, d.radius_band.label) == ("edge", "radius.edge")
    assert (d.key.spin.name, d.key.radius.name, d.key.label) == ("leading", "edge", "spin.leading.radius.edge")
    # Stored unclamped.
    big = descriptor(spin_alignment=5.0, normalized_radius=-2.0)
    assert big.spin_alignment == 5.0 and big.normalized_radius == -2.0
    assert big.label == "spin.leading.radius.core"


@pytest.mark.parametrize("spin, radius, label", [
    (0.33, 0.32, "spin.neutral.radius.core"),
    (-0.33, 0.33, "spin.neutral.radius.mantle"),
    (0.34, 0.65, "spin.leading.radius.mantle"),
    (-0.34, 0.66, "spin.trailing.radius.edge"),
    (math.nan, math.nan, "spin.neutral.radius.edge"),
])
def test_band_boundaries(spin, radius, label):
    d = descriptor(spin_alignment=spin, normalized_radius=radius)
    assert d.label == label
    assert d.spin_band.label + "." + d.radius_band.label == label


@pytest.mark.parametrize("overrides, exc, name", [
    ({"sheet_index": 2 ** 32}, OverflowError, None),
    ({"sheet_count": -1}, OverflowError, None),
    ({"topological_sector": 1.5}, TypeError, "topological_sector"),
    ({"spin_alignment": "x"}, TypeError, "spin_alignment"),
    ({"geodesic_radius": None}, TypeError, "geodesic_radius"),
])
def test_descriptor_argument_errors(overrides, exc, name):
    with pytest.raises(exc) as e:
        descriptor(**overrides)
    if name:
        assert str(e.value).startswith(f"argument '{name}': ")


def test_class_docs():
    sig = ("(*, spin_alignment, normalized_radius, curvature_radius, geodesic_radius, sheet_index, sheet_count, "
           "topological_sector)")
    assert zs.ZSpaceRegionDescriptor.__text_signature__ == sig
    for name in CLASS_NAMES:
        assert getattr(zs, name).__doc__ in (None, ""), name


def test_descriptor_requires_every_keyword():
    with pytest.raises(TypeError):
        zs.ZSpaceRegionDescriptor(spin_alignment=0.5)
    with pytest.raises(TypeError):
        zs.ZSpaceRegionDescriptor(0.5, 0.7, 1.0, 2.0, 0, 1, 3)
    assert descriptor(sheet_index=2 ** 32 - 1).sheet_index == 2 ** 32 - 1


@pytest.mark.parametrize("name", ["ZSpaceSpinBand", "ZSpaceRadiusBand", "ZSpaceRegionKey", "SoftlogicEllipticSample",
                                  "SoftlogicZFeedback"])
def test_only_descriptor_is_constructible(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(zs, name)()


def test_objects_are_read_only():
    d = descriptor()
    for attr in ("spin_alignment", "label", "key"):
        with pytest.raises(AttributeError):
            setattr(d, attr, 0.0)
    with pytest.raises(AttributeError):
        d.spin_band.name = "x"
