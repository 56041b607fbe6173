"""TensorBiome and z_space_barycenter from Python: values, errors, the caller's
tensors left alone, and the thread binding of the biome and barycenter objects."""

import gc
import math
import sys
import threading

import pytest

import quenlith
from quenlith import BarycenterIntermediate, OpenCartesianTopos, Tensor, TensorBiome, ZSpaceBarycenter
from quenlith import z_space_barycenter

NAN = float("nan")
INF = float("inf")


@pytest.fixture
def topos():
    return OpenCartesianTopos(-1.0, 1e-6, 10.0, 8, 64)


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


def test_absorb_and_canopy(topos):
    biome = TensorBiome(topos)
    assert (biome.len(), len(biome), biome.is_empty(), biome.total_weight()) == (0, 0, True, 0.0)
    biome.absorb(Tensor([[1.0, 2.0], [3.0, 4.0]]))
    biome.absorb_weighted(Tensor([[5.0, 6.0], [7.0, 8.0]]), 3.0)
    assert (biome.len(), len(biome), biome.is_empty()) == (2, 2, False)
    assert biome.weights() == [1.0, 3.0]
    assert biome.total_weight() == 4.0
    assert biome.canopy().tolist() == [[4.0, 5.0], [6.0, 7.0]]
    assert biome.weights() == [1.0, 3.0]
    assert biome.topos().saturation() == 10.0
    biome.clear()
    assert len(biome) == 0
    with pytest.raises(ValueError, match="tensor_biome"):
        biome.canopy()
    biome.absorb(Tensor([[1.0, 2.0, 3.0]]))
    assert biome.canopy().tolist() == [[1.0, 2.0, 3.0]]


@pytest.mark.parametrize("weight", [0.0, -0.0, -1.0, INF, NAN])
def test_refused_weights_leave_the_biome_unchanged(topos, weight):
    biome = TensorBiome(topos)
    biome.absorb(Tensor([[1.0]]))
    with pytest.raises(RuntimeError, match="tensor biome weight must be positive"):
        biome.absorb_weighted(Tensor([[1.0]]), weight)
    assert len(biome) == biome.len() == 1
    assert biome.total_weight() == 1.0


def test_canopy_refuses_an_overflowing_total_weight(topos):
    biome = TensorBiome(topos)
    for _ in range(2):
        biome.absorb_weighted(Tensor([[0.5, 0.25]]), 3e38)
    assert biome.total_weight() == INF
    with pytest.raises(RuntimeError, match="tensor biome weight must be positive, got inf"):
        biome.canopy()
    assert biome.len() == 2


@pytest.mark.parametrize("weight", [1e-45, 1e-40, 1e38, 3e38])
def test_canopy_of_one_shoot_with_an_extreme_weight_is_the_shoot(topos, weight):
    biome = TensorBiome(topos)
    biome.absorb_weighted(Tensor([[0.5, 2.0, -9.0]]), weight)
    assert biome.canopy().tolist()[0] == pytest.approx([0.5, 2.0, -9.0], rel=1e-6)


def test_absorb_refusals(topos):
    biome = TensorBiome(OpenCartesianTopos(-1.0, 1e-6, 10.0, 8, 6))
    biome.absorb(Tensor(3, 2))
    with pytest.raises(RuntimeError, match=r"left=\(3, 2\), right=\(2, 3\)"):
        biome.absorb(Tensor(2, 3))
    with pytest.raises(RuntimeError, match="py_tensor_biome_absorb_weighted.*exceeds"):
        biome.absorb_weighted(Tensor(1, 7), 1.0)
    with pytest.raises(RuntimeError, match="'py_tensor_biome_absorb'"):
        biome.absorb(Tensor(7, 1))
    assert biome.len() == 1
    biome.absorb_weighted(Tensor(3, 2), 1e-40)
    assert biome.len() == 2
    with pytest.raises(TypeError, match="argument 'tensor': 'list' object cannot be converted to 'Tensor'"):
        biome.absorb([[1.0]])
    with pytest.raises(TypeError, match="argument 'weight': "):
        biome.absorb_weighted(Tensor(3, 2), "heavy")
    with pytest.raises(TypeError, match="argument 'topos': 'int' object cannot be converted to 'OpenCartesianTopos'"):
        TensorBiome(3)


def test_callers_tensor_keeps_its_values(topos):
    caller = Tensor([[NAN, INF, 50.0, 1.0]])
    view = caller.reshape(2, 2)
    assert view.storage_token() == caller.storage_token()
    biome = TensorBiome(topos)
    biome.absorb(caller)
    assert math.isnan(caller.tolist()[0][0])
    assert caller.tolist()[0][1:] == [INF, 50.0, 1.0]
    assert view.tolist()[1] == [50.0, 1.0]
    stored = biome.canopy().tolist()[0]
    assert stored[:2] == [0.0, 0.0]
    assert 9.5 <= stored[2] <= 10.0
    assert stored[3] == 1.0


def test_writing_the_callers_tensor_later_leaves_the_shoot(topos):
    caller = Tensor([[1.0, 2.0]])
    biome = TensorBiome(topos)
    biome.absorb(caller)
    caller.add_scaled_(Tensor([[1.0, 1.0]]), 3.0)
    assert caller.tolist() == [[4.0, 5.0]]
    assert biome.canopy().tolist() == [[1.0, 2.0]]


def test_barycenter_result(topos):
    d = Tensor([[0.1, 0.2, 0.3, 0.4]])
    r = z_space_barycenter([1.0, 1.0], [d, d], 0.0, 0.0)
    assert isinstance(r, ZSpaceBarycenter)
    assert r.density.tolist()[0] == pytest.approx([0.1, 0.2, 0.3, 0.4], abs=1e-6)
    assert r.kl_energy == pytest.approx(0.0, abs=1e-6)
    assert r.coupling_energy == 0.0
    assert r.effective_weight == 2.0
    steps = r.intermediates()
    assert [s.interpolation for s in steps] == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert all(isinstance(s, BarycenterIntermediate) for s in steps)
    for s in steps:
        assert s.density.tolist()[0] == pytest.approx([0.1, 0.2, 0.3, 0.4], abs=1e-6)
        assert s.objective == pytest.approx(s.kl_energy - 0.0 * s.entropy, abs=1e-6)
    single = z_space_barycenter([1.0], [Tensor([[1.0, 3.0]])], 0.0, 0.0)
    omitted = single.density.tolist()
    assert z_space_barycenter([1.0], [Tensor([[1.0, 3.0]])], 0.0, 0.0, None).density.tolist() == omitted
    assert omitted == [[0.25, 0.75]]
    a, b = Tensor([[0.2], [0.8]]), Tensor([[0.6], [0.4]])
    coupled = z_space_barycenter([1.0, 1.0], [a, b], 0.0, 2.0, coupling=Tensor([[0.0, 1.0], [1.0, 0.0]]))
    assert coupled.coupling_energy > 0.0
    assert coupled.objective == pytest.approx(coupled.coupling_energy + coupled.kl_energy - 0.0, rel=1e-6)


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (([], [], 0.0, 0.0), ValueError, "z_space_barycenter"),
        (([1.0, 1.0, 1.0], "dd", 0.0, 0.0), TypeError, "argument 'densities': Can't extract `str`"),
        (([1.0, 1.0, 1.0], ["dd"], 0.0, 0.0), TypeError, "argument 'densities': 'str' object cannot be converted"),
        (([1.0], None, 0.0, 0.0), TypeError, "argument 'densities'"),
        ((["w"], 2, 0.0, 0.0), TypeError, "argument 'weights'"),
        (([-0.5], 1, 0.0, 0.0), RuntimeError, "barycenter weight"),
        (([0.0], 1, 0.0, 0.0), RuntimeError, "weight_sum"),
        (([1.8e38, 1.8e38], 2, 0.0, 0.0), RuntimeError, "weight_sum"),
        (([1.0, 1.0], 2, -2.0, 0.0), RuntimeError, "barycenter"),
        (([1.0], 1, NAN, 0.0), RuntimeError, "entropy_weight"),
        (([1.0], 1, 0.0, "b"), TypeError, "argument 'beta_j'"),
    ],
)
def test_barycenter_errors(args, exc, text):
    weights, densities, gamma, beta = args
    if isinstance(densities, int):
        densities = [Tensor([[0.5, 0.5]])] * densities
    with pytest.raises(exc, match=text):
        z_space_barycenter(weights, densities, gamma, beta)


def test_barycenter_coupling_errors():
    d = Tensor([[0.5, 0.5]])
    with pytest.raises(RuntimeError, match=r"left=\(2, 2\), right=\(2, 3\)"):
        z_space_barycenter([1.0, 1.0], [d, d], 0.0, 1.0, Tensor(2, 3))
    with pytest.raises(TypeError, match="argument 'coupling': 'list' object cannot be converted to 'Tensor'"):
        z_space_barycenter([1.0, 1.0], [d, d], 0.0, 1.0, [[0.0]])


def test_barycenter_inputs_keep_their_values():
    d = Tensor([[0.0, 2.0, 2.0]])
    z_space_barycenter([1.0], [d], 0.0, 0.0)
    assert d.tolist() == [[0.0, 2.0, 2.0]]


@pytest.mark.parametrize("name", ["ZSpaceBarycenter", "BarycenterIntermediate"])
def test_result_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match=f"No constructor defined for {name}"):
        getattr(quenlith, name)()


@pytest.mark.parametrize(
    "make, call, path",
    [
        (lambda t: TensorBiome(t), lambda b: b.len(), "quenlith::pure::PyTensorBiome"),
        (lambda t: TensorBiome(t), lambda b: len(b), "quenlith::pure::PyTensorBiome"),
        (lambda t: TensorBiome(t), lambda b: b.absorb(Tensor([[1.0]])), "quenlith::pure::PyTensorBiome"),
        (lambda t: z_space_barycenter([1.0], [Tensor([[1.0]])], 0.0, 0.0), lambda r: r.density,
         "quenlith::pure::PyZSpaceBarycenter"),
        (lambda t: z_space_barycenter([1.0], [Tensor([[1.0]])], 0.0, 0.0).intermediates()[0],
         lambda s: s.interpolation, "quenlith::pure::PyBarycenterIntermediate"),
    ],
)
def test_thread_bound_objects_refuse_other_threads(topos, make, call, path):
    obj = make(topos)
    kind, exc = run_in_thread(lambda: call(obj))
    assert kind == "raised"
    assert type(exc).__name__ == "PanicException"
    assert not isinstance(exc, Exception)
    assert str(exc) == f"{path} is unsendable, but sent to another thread"
    call(obj)  # still fine on the owner thread


def test_dropping_on_another_thread_leaks_with_a_warning(topos):
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(str(info.exc_value))
    try:
        holder = [TensorBiome(topos)]
        run_in_thread(holder.clear)
        gc.collect()
    finally:
        sys.unraisablehook = previous
    assert seen == ["quenlith::pure::PyTensorBiome is unsendable, but is being dropped on another thread"]


def test_a_biome_made_in_a_thread_works_there(topos):
    def body():
        biome = TensorBiome(topos)
        biome.absorb(Tensor([[2.0]]))
        return biome.canopy().tolist()

    assert run_in_thread(body) == ("ok", [[2.0]])
