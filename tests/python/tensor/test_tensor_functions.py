import numpy as np
import pytest

import quenlith
import quenlith_native
from quenlith import CpuSimdPackedRhs, Tensor

FUNCTIONS = [
    ("cpu_simd_prepack_rhs", "(rhs)"),
    ("init_backend", "(label)"),
    ("describe_wgpu_softmax_variants", "()"),
]


@pytest.mark.parametrize("name, signature", FUNCTIONS)
def test_module_function_signatures(name, signature):
    fn = getattr(quenlith, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ is None


def test_registration_order_and_shared_class():
    names = [n for n in quenlith.__all__ if n in {"Tensor", "CpuSimdPackedRhs", "cpu_simd_prepack_rhs"}]
    assert names == ["Tensor", "CpuSimdPackedRhs", "cpu_simd_prepack_rhs"]
    assert quenlith_native.CpuSimdPackedRhs is CpuSimdPackedRhs
    assert CpuSimdPackedRhs.__module__ == "quenlith"


# ---- CpuSimdPackedRhs ------------------------------------------------------------

PACK_SHAPES = [(3, 4), (1, 1), (5, 2), (1, 7), (0, 0), (0, 3), (2, 0)]


@pytest.mark.parametrize("shape", PACK_SHAPES, ids=str)
def test_prepack_lists_values_column_by_column(shape):
    values = np.arange(shape[0] * shape[1], dtype=np.float32).reshape(shape) * 0.5 - 1.0
    packed = quenlith.cpu_simd_prepack_rhs(Tensor(shape[0], shape[1], values.tolist()))
    assert type(packed) is CpuSimdPackedRhs
    assert (packed.inner, packed.cols, len(packed)) == (shape[0], shape[1], values.size)
    assert packed.tolist() == values.T.ravel().tolist()


def test_packed_operand_does_not_follow_later_writes_to_its_source():
    source = Tensor([[1.0, 2.0], [3.0, 4.0]])
    packed = quenlith.cpu_simd_prepack_rhs(source)
    source.add_scaled_(Tensor([[1.0, 1.0], [1.0, 1.0]]), 10.0)
    assert packed.tolist() == [1.0, 3.0, 2.0, 4.0]
    assert Tensor([[1.0, 0.0]]).matmul_simd_prepacked(packed).tolist() == [[1.0, 2.0]]


def test_packed_class_surface():
    assert CpuSimdPackedRhs.__doc__ is None
    assert getattr(CpuSimdPackedRhs, "__text_signature__", None) is None
    assert CpuSimdPackedRhs.tolist.__text_signature__ == "($self)"
    assert CpuSimdPackedRhs.tolist.__doc__ is None
    packed = quenlith.cpu_simd_prepack_rhs(Tensor([[1.0]]))
    assert not hasattr(packed, "__dict__")
    with pytest.raises(AttributeError):
        packed.inner = 3
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(packed)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((), {"inner": 1})])
def test_packed_class_has_no_constructor(args, kwargs):
    with pytest.raises(TypeError) as info:
        CpuSimdPackedRhs(*args, **kwargs)
    assert str(info.value) == "No constructor defined for CpuSimdPackedRhs"


UNINITIALISED_PACKED_READS = [
    lambda p: p.inner,
    lambda p: p.cols,
    lambda p: p.tolist(),
    lambda p: len(p),
    lambda p: Tensor([[1.0]]).matmul_simd_prepacked(p),
]


@pytest.mark.parametrize("read", UNINITIALISED_PACKED_READS)
def test_packed_instance_made_by_new_alone_holds_no_operand(read):
    with pytest.raises(TypeError):
        read(CpuSimdPackedRhs.__new__(CpuSimdPackedRhs))


def test_packed_class_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (CpuSimdPackedRhs,), {})


PREPACK_ERRORS = [
    ((), {}, TypeError, None),
    (([[1.0]],), {}, TypeError, "argument 'rhs': 'list' object cannot be converted to 'Tensor'"),
    ((None,), {}, TypeError, "argument 'rhs': 'NoneType' object cannot be converted to 'Tensor'"),
    ((), {"tensor": Tensor(1, 1)}, TypeError, None),
]


@pytest.mark.parametrize("args, kwargs, exc, message", PREPACK_ERRORS)
def test_prepack_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        quenlith.cpu_simd_prepack_rhs(*args, **kwargs)
    if message:
        assert str(info.value) == message


def test_prepack_accepts_rhs_by_name():
    assert quenlith.cpu_simd_prepack_rhs(rhs=Tensor([[1.0, 2.0]])).tolist() == [1.0, 2.0]


# ---- init_backend ---------------------------------------------------------------------

ACCEPTED = ["auto", "faer", "simd", "wgpu", "naive", "cpu", "cpu-simd", "mps"]


@pytest.mark.parametrize("label", ACCEPTED)
def test_init_backend_accepts_known_labels(label):
    assert quenlith.init_backend(label) is True
    assert quenlith.init_backend(label=label) is True


REJECTED = [
    ("cpu_simd", ValueError, "unknown backend label 'cpu_simd'"),
    ("AUTO", ValueError, "unknown backend label 'AUTO'"),
    ("auto ", ValueError, "unknown backend label 'auto '"),
    ("", ValueError, "unknown backend label ''"),
    ("cuda", ValueError, "unknown backend label 'cuda'"),
    ("hip", RuntimeError, "Quenlith was built without HIP support; rebuild with the 'hip' feature"),
    (3, TypeError, "argument 'label': 'int' object cannot be converted to 'PyString'"),
    (None, TypeError, "argument 'label': 'NoneType' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("label, exc, message", REJECTED, ids=repr)
def test_init_backend_rejects_other_labels(label, exc, message):
    with pytest.raises(exc) as info:
        quenlith.init_backend(label)
    assert type(info.value) is exc
    assert str(info.value) == message


# ---- describe_wgpu_softmax_variants ------------------------------------------------------

VARIANT_KEYS = ["key", "variant", "score_ms", "samples", "telemetry", "zspace", "bayesian", "metropolis", "anneal",
                "consensus"]


def test_softmax_variant_report_is_none_before_tuning(run_python, tmp_path):
    # A fresh process with an empty store has tuned nothing: None rather than [].
    proc = run_python("import quenlith; print(repr(quenlith.describe_wgpu_softmax_variants()))",
                      env={"HOME": str(tmp_path), "QUENLITH_AUTOTUNE_STORE": str(tmp_path / "kernels.json")})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "None"


def test_softmax_variant_report_shape():
    report = quenlith.describe_wgpu_softmax_variants()
    assert report is None or (isinstance(report, list) and report)
    for entry in report or []:
        keys = list(entry)
        assert keys[:4] == VARIANT_KEYS[:4]
        assert keys == [k for k in VARIANT_KEYS if k in entry]
        assert entry["variant"] in ("subgroup", "workgroup")
        assert type(entry["samples"]) is int and type(entry["score_ms"]) is float
