"""SoT-3D plans poured into tensor biomes: columns, weights, labels (observed
through the label the biome's refusals carry) and argument errors."""

import subprocess
import sys
import threading

import pytest

import quenlith
from quenlith import OpenCartesianTopos, TensorBiome
generate_plan = quenlith.sot.generate_plan

FALLBACK = "quenlith.dynamic_label"


def roomy():
    return OpenCartesianTopos(-1.0, 1e-6, 1e6, 8, 10_000)


def label_of(prefix, **kwargs):
    """The label a plan is stored under, read from the volume refusal of a tiny topos."""
    tiny = OpenCartesianTopos(-1.0, 1e-6, 1e6, 8, 1)
    with pytest.raises(RuntimeError) as info:
        generate_plan(3).grow_biome(tiny, prefix, **kwargs)
    text = str(info.value)
    assert text.startswith("tensor '") and "exceeds open-cartesian capacity 1" in text
    return text.split("'")[1]


@pytest.mark.parametrize(
    "reflections, roles, cols",
    [(False, False, 11), (False, True, 13), (True, False, 14), (True, True, 16)],
)
def test_columns_and_weight(reflections, roles, cols):
    plan = generate_plan(6, meso_gain=0.5, micro_gain=0.25)
    biome = plan.grow_biome(roomy(), include_reflections=reflections, include_roles=roles)
    assert isinstance(biome, TensorBiome)
    assert len(biome) == 1
    assert biome.weights() == [1.75]
    rows = biome.canopy().tolist()
    assert len(rows) == 6 and all(len(r) == cols for r in rows)
    steps = plan.steps()
    for row, step in zip(rows, steps):
        assert row[:3] == pytest.approx([step.x, step.y, step.height], rel=1e-6, abs=1e-6)
        assert row[9:11] == pytest.approx([0.5, 0.25])
    if roles:
        # The canopy divides w·T by w again: equal up to rounding.
        for r, s in zip(rows, steps):
            assert r[11:13] == pytest.approx([s.meso_role_index, s.micro_role_index], rel=1e-6)
    if reflections:
        flags = [[float(s.macro_reflection), float(s.meso_reflection), float(s.micro_reflection)] for s in steps]
        assert [r[-3:] for r in rows] == [pytest.approx(f, rel=1e-6) for f in flags]


def test_infuse_adds_shoots_and_refuses_other_shapes():
    plan = generate_plan(5)
    biome = plan.grow_biome(roomy())
    plan.infuse_biome(biome)
    assert len(biome) == 2
    assert biome.total_weight() == pytest.approx(2 * 1.25)
    with pytest.raises(RuntimeError, match=r"left=\(5, 16\), right=\(6, 16\)"):
        generate_plan(6).infuse_biome(biome)
    with pytest.raises(RuntimeError, match=r"left=\(5, 16\), right=\(5, 11\)"):
        plan.infuse_biome(biome, include_reflections=False, include_roles=False)
    assert len(biome) == 2
    other = TensorBiome(roomy())
    plan.infuse_biome(other, "mine", False, True)
    assert other.canopy().shape() == (5, 13)


def test_refused_weight():
    plan = generate_plan(4, meso_gain=-0.5, micro_gain=-0.5)
    with pytest.raises(RuntimeError, match="tensor biome weight must be positive, got 0"):
        plan.grow_biome(roomy())
    biome = TensorBiome(roomy())
    with pytest.raises(RuntimeError, match="tensor biome weight must be positive"):
        plan.infuse_biome(biome)
    assert len(biome) == 0


def test_plan_without_steps_gives_a_zero_row_shoot():
    biome = generate_plan(0).grow_biome(roomy())
    assert len(biome) == 1
    assert biome.canopy().shape() == (0, 16)


@pytest.mark.parametrize(
    "prefix, label",
    [
        (None, "sot_plan"),
        ("", "_plan"),
        ("  lead", "lead_plan"),
        ("trail  ", FALLBACK),
        ("a/b", FALLBACK),
        ("a b", FALLBACK),
        ("caf\u00e9", FALLBACK),
        ("ok.name-1", "ok.name-1_plan"),
        ("x" * 91, "x" * 91 + "_plan"),
        ("x" * 92, FALLBACK),
    ],
)
def test_label_rules(prefix, label):
    assert label_of(prefix) == label


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda p: p.grow_biome(3), "topos"),
        (lambda p: p.infuse_biome(OpenCartesianTopos(-1.0, 1e-6, 1.0, 8, 8)), "biome"),
        (lambda p: p.grow_biome(roomy(), 3), "label_prefix"),
        (lambda p: p.grow_biome(roomy(), include_reflections=1), "include_reflections"),
        (lambda p: p.infuse_biome(TensorBiome(roomy()), include_roles="yes"), "include_roles"),
    ],
)
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(generate_plan(2))


def test_infuse_checks_the_biome_thread():
    biome = TensorBiome(roomy())
    errors = []

    def run():
        try:
            generate_plan(2).infuse_biome(biome)
        except BaseException as exc:  # surfaced below
            errors.append(str(exc))

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert errors == ["quenlith::pure::PyTensorBiome is unsendable, but sent to another thread"]
    assert len(biome) == 0


CHILD = r'''
import threading
import quenlith
from quenlith import OpenCartesianTopos
generate_plan = quenlith.sot.generate_plan

def label_of(prefix):
    tiny = OpenCartesianTopos(-1.0, 1e-6, 1e6, 8, 1)
    try:
        generate_plan(3).grow_biome(tiny, prefix)
    except RuntimeError as exc:
        return str(exc).split("'")[1]
    raise AssertionError("no refusal")

MODE = "{mode}"
if MODE == "cap":
    first = [label_of("p%d" % i) for i in range(256)]
    assert first == ["p%d_plan" % i for i in range(256)], first[:3]
    assert label_of("p256") == "quenlith.dynamic_label"
    assert label_of("p0") == "p0_plan" and label_of("p255") == "p255_plan"
    assert label_of(None) == "quenlith.dynamic_label"  # the default label is new, too
else:
    seen, errors = {{}}, []
    def work(t):
        try:
            topos = OpenCartesianTopos(-1.0, 1e-6, 1e6, 8, 10000)
            for j in range(20):
                prefix = "t%d_%d" % (t, j)
                got = label_of(prefix)
                seen.setdefault(prefix, set()).add(got)
                biome = generate_plan(4).grow_biome(topos, prefix)
                assert len(biome) == 1
        except BaseException as exc:
            errors.append(repr(exc))
    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads: th.start()
    for th in threads: th.join()
    assert not errors, errors
    assert len(seen) == 160
    assert all(v == {{p + "_plan"}} for p, v in seen.items())
print("ok")
'''


@pytest.mark.parametrize("mode", ["cap", "threads"])
def test_label_table_in_a_fresh_process(mode):
    proc = subprocess.run([sys.executable, "-c", CHILD.format(mode=mode)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "ok"
