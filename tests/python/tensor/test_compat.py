import importlib.util
import sys
import types

import pytest

import quenlith
from quenlith import Tensor, compat

HAS_TORCH = importlib.util.find_spec("torch") is not None
HAS_JAX = importlib.util.find_spec("jax") is not None
HAS_TF = importlib.util.find_spec("tensorflow") is not None

needs_torch = pytest.mark.skipif(not HAS_TORCH, reason="PyTorch is not installed")
needs_jax = pytest.mark.skipif(not HAS_JAX, reason="JAX is not installed")
needs_tf = pytest.mark.skipif(not HAS_TF, reason="TensorFlow is not installed")

# JAX warns that capsule-based exchange is deprecated; the bridge uses it as published.
jax_warnings = pytest.mark.filterwarnings("ignore::DeprecationWarning")


# ---- module layout -----------------------------------------------------------


def test_submodule_layout():
    assert compat.__doc__ == "Zero-copy bridges into Torch, JAX, and TensorFlow via DLPack."
    assert compat.__all__ == ["capture", "share", "torch", "jax", "tensorflow"]
    assert compat.torch.__doc__ == (
        "PyTorch conversion helpers backed by torch.utils.dlpack with post-conversion tuning.")
    assert compat.jax.__doc__ == "JAX conversion helpers backed by jax.dlpack"
    assert compat.tensorflow.__doc__ == "TensorFlow conversion helpers backed by tf.experimental.dlpack"
    assert compat.torch.__all__ == ["to_torch", "from_torch"]
    assert compat.jax.__all__ == ["to_jax", "from_jax"]
    assert compat.tensorflow.__all__ == ["to_tensorflow", "from_tensorflow"]
    assert quenlith.capture is compat.capture
    assert quenlith.share is compat.share


@pytest.mark.parametrize(
    "fn,signature,doc",
    [
        (lambda: compat.capture, "(value, /)", "Convert any DLPack-capable tensor into a Quenlith tensor."),
        (lambda: compat.share, "(value, target, /)",
         "Share a tensor with another framework without copying the underlying buffer."),
        (lambda: compat.torch.to_torch,
         "(tensor, *, dtype=None, device=None, requires_grad=None, copy=None, memory_format=None)", ""),
        (lambda: compat.torch.from_torch,
         "(tensor, *, dtype=None, device=None, ensure_cpu=None, copy=None, require_contiguous=None)", ""),
        (lambda: compat.jax.to_jax, "(tensor)", ""),
        (lambda: compat.jax.from_jax, "(array)", ""),
        (lambda: compat.tensorflow.to_tensorflow, "(tensor)", ""),
        (lambda: compat.tensorflow.from_tensorflow, "(value)", ""),
    ],
)
def test_function_signatures(fn, signature, doc):
    f = fn()
    assert f.__text_signature__ == signature
    assert (f.__doc__ or "") == doc


# ---- capture and share without frameworks -------------------------------------------


def test_capture_of_a_tensor_shares_storage_in_a_new_object():
    t = Tensor([[1.0, 2.0], [3.0, 4.0]])
    c = quenlith.capture(t)
    assert c is not t
    assert type(c) is Tensor
    assert c.storage_token() == t.storage_token()


def test_capture_of_capsules_and_dlpack_objects():
    t = Tensor([[5.0, 6.0]])

    class Producer:
        def __dlpack__(self, stream=None):
            return t.to_dlpack()

    assert quenlith.capture(t.to_dlpack()).storage_token() == t.storage_token()
    assert quenlith.capture(Producer()).tolist() == [[5.0, 6.0]]
    with pytest.raises(TypeError, match=r"^expected a DLPack capsule or object implementing __dlpack__$"):
        quenlith.capture(object())


@pytest.mark.parametrize("target", ["quenlith", "Quenlith", "QN", "vellix", "tensor"])
def test_share_with_quenlith_returns_the_same_tensor(target):
    t = Tensor([[1.0]])
    assert quenlith.share(t, target) is t


def test_share_with_quenlith_captures_other_values():
    t = Tensor([[1.0, 2.0]])
    shared = quenlith.share(t.to_dlpack(), "qn")
    assert type(shared) is Tensor
    assert shared.storage_token() == t.storage_token()


@pytest.mark.parametrize("target,shown", [("numpy", "numpy"), ("NumPy", "numpy"), ("", "")])
def test_share_rejects_unknown_targets(target, shown):
    with pytest.raises(ValueError) as info:
        quenlith.share(Tensor([[1.0]]), target)
    assert str(info.value) == f"unknown target '{shown}'; choose 'quenlith', 'torch', 'jax', or 'tensorflow'"


def test_share_target_must_be_text():
    with pytest.raises(TypeError, match=r"^argument 'target': "):
        quenlith.share(Tensor([[1.0]]), 3)


@pytest.mark.parametrize(
    "fn",
    [lambda: compat.torch.to_torch, lambda: compat.jax.to_jax, lambda: compat.tensorflow.to_tensorflow],
    ids=["torch", "jax", "tensorflow"],
)
def test_exports_require_a_tensor(fn):
    with pytest.raises(TypeError, match=r"^argument 'tensor': 'list' object cannot be converted to 'Tensor'$"):
        fn()([[1.0]])


# ---- missing frameworks ------------------------------------------------------------


def torch_like():
    cls = type("FakeTorchTensor", (), {"__module__": "torch.fake"})
    return cls()


def jax_like():
    cls = type("FakeArray", (), {"__module__": "vendored.jaxlib"})
    return cls()


def tf_like():
    cls = type("FakeTfTensor", (), {"__module__": "tensorflow.python.framework.ops"})
    return cls()


TORCH_MISSING = ("torch.utils.dlpack", "PyTorch >= 1.10")
JAX_MISSING = ("jax.dlpack", "JAX >= 0.4")
TF_MISSING = ("tensorflow.experimental.dlpack", "TensorFlow >= 2.12")

MISSING_CALLS = [
    ("to_torch", TORCH_MISSING, lambda: compat.torch.to_torch(Tensor([[1.0]]))),
    ("from_torch", TORCH_MISSING, lambda: compat.torch.from_torch(object())),
    ("capture_torch", TORCH_MISSING, lambda: quenlith.capture(torch_like())),
    ("share_torch", TORCH_MISSING, lambda: quenlith.share(Tensor([[1.0]]), "PyTorch")),
    ("to_jax", JAX_MISSING, lambda: compat.jax.to_jax(Tensor([[1.0]]))),
    ("from_jax", JAX_MISSING, lambda: compat.jax.from_jax(object())),
    ("capture_jax", JAX_MISSING, lambda: quenlith.capture(jax_like())),
    ("share_jax", JAX_MISSING, lambda: quenlith.share(Tensor([[1.0]]), "jax")),
    ("to_tensorflow", TF_MISSING, lambda: compat.tensorflow.to_tensorflow(Tensor([[1.0]]))),
    ("from_tensorflow", TF_MISSING, lambda: compat.tensorflow.from_tensorflow(object())),
    ("capture_tensorflow", TF_MISSING, lambda: quenlith.capture(tf_like())),
    ("share_tensorflow", TF_MISSING, lambda: quenlith.share(Tensor([[1.0]]), "TF")),
]


@pytest.mark.parametrize("name,missing,call", MISSING_CALLS, ids=[c[0] for c in MISSING_CALLS])
def test_missing_framework_fails_only_the_call_that_needs_it(monkeypatch, name, missing, call):
    module, requirement = missing
    # A None entry makes the interpreter refuse the import with ImportError.
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError) as info:
        call()
    assert str(info.value) == f"failed to import '{module}'; install {requirement} or add it to your environment"
    # Everything that does not need the framework keeps working.
    t = Tensor([[1.0, 2.0]])
    assert quenlith.capture(t.to_dlpack()).tolist() == [[1.0, 2.0]]
    assert quenlith.share(t, "quenlith") is t


def test_other_import_failures_propagate(monkeypatch):
    class Refusing:
        def find_spec(self, name, path=None, target=None):
            if name == "jax.dlpack":
                raise RuntimeError("broken install")
            return None

    monkeypatch.delitem(sys.modules, "jax.dlpack", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Refusing()] + sys.meta_path)
    parent = types.ModuleType("jax")
    parent.__path__ = []
    monkeypatch.setitem(sys.modules, "jax", parent)
    with pytest.raises(RuntimeError, match=r"^broken install$"):
        compat.jax.to_jax(Tensor([[1.0]]))


# ---- the PyTorch option logic, against a recording stand-in -------------------------


class FakeTorchTensor:
    """Records the calls the bridge makes; exports `source` through DLPack."""

    def __init__(self, log, source, device="cpu", contiguous=True, detach_fails=False):
        self.log = log
        self.source = source
        self._device = device
        self._contiguous = contiguous
        self._detach_fails = detach_fails

    @property
    def device(self):
        return types.SimpleNamespace(type=self._device)

    def detach(self):
        if self._detach_fails:
            raise RuntimeError("no detach")
        self.log.append(("detach",))
        return self

    def clone(self):
        self.log.append(("clone",))
        return self

    def to(self, **kwargs):
        self.log.append(("to", list(kwargs.items())))
        if "device" in kwargs:
            self._device = kwargs["device"]
        return self

    def is_contiguous(self):
        self.log.append(("is_contiguous",))
        return self._contiguous

    def contiguous(self):
        self.log.append(("contiguous",))
        self._contiguous = True
        return self

    def requires_grad_(self, flag):
        self.log.append(("requires_grad_", flag))
        return self


FakeTorchTensor.__module__ = "torch.fake"


@pytest.fixture
def fake_torch(monkeypatch):
    log = []
    module = types.ModuleType("torch.utils.dlpack")

    def to_dlpack(t):
        log.append(("to_dlpack",))
        return t.source.to_dlpack()

    def from_dlpack(capsule):
        log.append(("from_dlpack",))
        return FakeTorchTensor(log, Tensor.from_dlpack(capsule))

    module.to_dlpack = to_dlpack
    module.from_dlpack = from_dlpack
    monkeypatch.setitem(sys.modules, "torch.utils.dlpack", module)
    return log


FROM_TORCH = [
    ("plain", {}, {}, [("detach",), ("is_contiguous",), ("to_dlpack",)]),
    ("detach_fails", {"detach_fails": True}, {}, [("is_contiguous",), ("to_dlpack",)]),
    ("copy", {}, {"copy": True}, [("detach",), ("clone",), ("is_contiguous",), ("to_dlpack",)]),
    ("copy_false", {}, {"copy": False}, [("detach",), ("is_contiguous",), ("to_dlpack",)]),
    ("off_cpu", {"device": "cuda"}, {},
     [("detach",), ("to", [("device", "cpu")]), ("is_contiguous",), ("to_dlpack",)]),
    ("off_cpu_kept", {"device": "cuda"}, {"ensure_cpu": False}, [("detach",), ("is_contiguous",), ("to_dlpack",)]),
    ("dtype_and_device", {"device": "cuda"}, {"device": "meta", "dtype": "f32"},
     [("detach",), ("to", [("dtype", "f32"), ("device", "meta")]), ("is_contiguous",), ("to_dlpack",)]),
    ("strided", {"contiguous": False}, {},
     [("detach",), ("is_contiguous",), ("contiguous",), ("to_dlpack",)]),
    ("strided_kept", {"contiguous": False}, {"require_contiguous": False}, [("detach",), ("to_dlpack",)]),
    ("non_bool_contiguity", {"contiguous": 0}, {}, [("detach",), ("is_contiguous",), ("to_dlpack",)]),
]


@pytest.mark.parametrize("name,state,options,calls", FROM_TORCH, ids=[c[0] for c in FROM_TORCH])
def test_from_torch_call_sequence(fake_torch, name, state, options, calls):
    source = Tensor([[1.0, 2.0, 3.0]])
    value = FakeTorchTensor(fake_torch, source, **state)
    result = compat.torch.from_torch(value, **options)
    assert fake_torch == calls
    assert result.storage_token() == source.storage_token()


class InterruptingTorchTensor(FakeTorchTensor):
    """Raises `error` when the bridge looks up the attribute `step`."""

    def __init__(self, log, source, step, error):
        super().__init__(log, source)
        self.step, self.error = step, error

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "step"):
            raise object.__getattribute__(self, "error")
        return super().__getattribute__(name)


@pytest.mark.parametrize("step", ["detach", "device", "is_contiguous", "is_neg"])
@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(5)], ids=repr)
def test_from_torch_passes_an_interrupt_of_an_optional_step(fake_torch, step, error):
    # These steps drop their failures, but not an interrupt: nothing is imported.
    value = InterruptingTorchTensor(fake_torch, Tensor([[1.0, 2.0]]), step, error)
    with pytest.raises(BaseException) as err:
        compat.torch.from_torch(value)
    assert err.value is error
    assert ("to_dlpack",) not in fake_torch


TO_TORCH = [
    ("plain", {}, [("from_dlpack",)]),
    ("copy_false", {"copy": False}, [("from_dlpack",)]),
    ("copy", {"copy": True}, [("from_dlpack",), ("to", [("copy", True)])]),
    ("all_conversions", {"memory_format": "mf", "copy": True, "device": "cpu", "dtype": "f64"},
     [("from_dlpack",), ("to", [("dtype", "f64"), ("device", "cpu"), ("copy", True), ("memory_format", "mf")])]),
    ("requires_grad", {"requires_grad": False}, [("from_dlpack",), ("requires_grad_", False)]),
    ("dtype_then_grad", {"dtype": "f16", "requires_grad": True},
     [("from_dlpack",), ("to", [("dtype", "f16")]), ("requires_grad_", True)]),
]


@pytest.mark.parametrize("name,options,calls", TO_TORCH, ids=[c[0] for c in TO_TORCH])
def test_to_torch_call_sequence(fake_torch, name, options, calls):
    t = Tensor([[1.0, 2.0]])
    result = compat.torch.to_torch(t, **options)
    assert fake_torch == calls
    assert result.source.storage_token() == t.storage_token()


def test_torch_boolean_options_must_be_booleans(fake_torch):
    with pytest.raises(TypeError, match=r"^argument 'requires_grad': "):
        compat.torch.to_torch(Tensor([[1.0]]), requires_grad=1)
    with pytest.raises(TypeError, match=r"^argument 'ensure_cpu': "):
        compat.torch.from_torch(object(), ensure_cpu="no")


def test_share_of_a_torch_typed_value_with_torch_is_unchanged(fake_torch):
    value = FakeTorchTensor(fake_torch, Tensor([[1.0]]))
    assert quenlith.share(value, "torch") is value
    assert fake_torch == []


# ---- PyTorch --------------------------------------------------------------------


@needs_torch
def test_torch_round_trip_shares_memory():
    import torch

    t = Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    x = compat.torch.to_torch(t)
    assert x.data_ptr() == t.storage_token()
    assert x.tolist() == t.tolist()
    back = compat.torch.from_torch(x)
    assert back.storage_token() == t.storage_token()

    y = torch.arange(12, dtype=torch.float32).reshape(3, 4)
    captured = quenlith.capture(y)
    assert captured.storage_token() == y.data_ptr()
    assert captured.tolist() == y.tolist()
    shared = quenlith.share(t, "TORCH")
    assert isinstance(shared, torch.Tensor)
    assert shared.data_ptr() == t.storage_token()


@needs_torch
def test_torch_writes_after_import_do_not_reach_torch():
    import torch

    y = torch.ones(2, 2)
    t = compat.torch.from_torch(y)
    t.add_scaled_(Tensor([[1.0, 1.0], [1.0, 1.0]]), 2.0)
    assert y.tolist() == [[1.0, 1.0], [1.0, 1.0]]
    assert t.tolist() == [[3.0, 3.0], [3.0, 3.0]]


@needs_torch
def test_from_torch_conversions():
    import torch

    transposed = torch.arange(6, dtype=torch.float32).reshape(3, 2).t()
    assert compat.torch.from_torch(transposed).tolist() == transposed.tolist()
    with pytest.raises(ValueError) as info:
        compat.torch.from_torch(transposed, require_contiguous=False)
    assert str(info.value) == (
        "dlpack error: only contiguous row-major tensors are supported; received strides [1, 2]")

    wide = torch.ones(2, 2, dtype=torch.float64)
    with pytest.raises(ValueError, match=r"^dlpack error: only f32 tensors are supported$"):
        compat.torch.from_torch(wide)
    assert compat.torch.from_torch(wide, dtype=torch.float32).tolist() == [[1.0, 1.0], [1.0, 1.0]]

    graded = torch.ones(1, 3, requires_grad=True)
    assert compat.torch.from_torch(graded).storage_token() == graded.data_ptr()
    copied = compat.torch.from_torch(graded, copy=True)
    assert copied.storage_token() != graded.data_ptr()
    assert copied.tolist() == [[1.0, 1.0, 1.0]]


NEGATED_VIEW_IMPORTS = [
    ("capture", lambda v: quenlith.capture(v)),
    ("share", lambda v: quenlith.share(v, "quenlith")),
    ("from_torch", lambda v: compat.torch.from_torch(v)),
    ("from_torch_kept_strides", lambda v: compat.torch.from_torch(v, require_contiguous=False)),
    ("from_dlpack", lambda v: quenlith.from_dlpack(v)),
]


@needs_torch
@pytest.mark.parametrize("name,convert", NEGATED_VIEW_IMPORTS, ids=[c[0] for c in NEGATED_VIEW_IMPORTS])
def test_lazily_negated_torch_tensors_import_their_values(name, convert):
    import torch

    # The imaginary part of a conjugate view is negated by a flag over the
    # original bits; unsqueezed to a column it is contiguous, so nothing copies it.
    imag = torch.tensor([1.0 + 2.0j]).conj().imag.unsqueeze(1)
    assert imag.is_neg() and imag.is_contiguous()
    assert convert(imag).tolist() == [[-2.0]]

    if hasattr(torch, "_neg_view"):
        negated = torch._neg_view(torch.arange(1.0, 7.0).reshape(2, 3))
        assert convert(negated).tolist() == [[-1.0, -2.0, -3.0], [-4.0, -5.0, -6.0]]

    plain = torch.arange(6.0).reshape(2, 3)
    assert convert(plain).storage_token() == plain.data_ptr()


@needs_torch
def test_to_torch_options():
    import torch

    t = Tensor([[1.0, 2.0]])
    assert compat.torch.to_torch(t, requires_grad=True).requires_grad
    assert compat.torch.to_torch(t, copy=False).data_ptr() == t.storage_token()
    copied = compat.torch.to_torch(t, copy=True)
    assert copied.data_ptr() != t.storage_token()
    assert copied.tolist() == [[1.0, 2.0]]
    assert compat.torch.to_torch(t, dtype=torch.float64).dtype == torch.float64


@needs_torch
def test_torch_tensor_outlives_the_quenlith_tensor():
    t = Tensor([[9.0, 8.0], [7.0, 6.0]])
    x = compat.torch.to_torch(t)
    del t
    assert x.tolist() == [[9.0, 8.0], [7.0, 6.0]]


# ---- JAX ------------------------------------------------------------------------


@needs_jax
@jax_warnings
def test_jax_round_trip_shares_memory():
    import jax.numpy as jnp

    b = jnp.arange(6, dtype=jnp.float32).reshape(2, 3)
    captured = quenlith.capture(b)
    assert captured.storage_token() == b.unsafe_buffer_pointer()
    assert captured.tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    a = compat.jax.to_jax(captured)
    assert a.unsafe_buffer_pointer() == b.unsafe_buffer_pointer()
    assert compat.jax.from_jax(a).storage_token() == b.unsafe_buffer_pointer()
    assert quenlith.share(b, "jax") is b


@needs_jax
@jax_warnings
def test_jax_receives_quenlith_values():
    # JAX itself copies buffers that are not 64-byte aligned, so only the values
    # are certain for a tensor allocated here.
    t = Tensor([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    a = compat.jax.to_jax(t)
    assert a.tolist() == t.tolist()
    assert compat.jax.from_jax(a).tolist() == t.tolist()
    assert quenlith.share(t, "jax").tolist() == t.tolist()


@needs_jax
@jax_warnings
def test_jax_non_float32_arrays_are_rejected():
    import jax.numpy as jnp

    ints = jnp.arange(4, dtype=jnp.int32).reshape(2, 2)
    with pytest.raises(ValueError, match=r"^dlpack error: only f32 tensors are supported$"):
        compat.jax.from_jax(ints)


# ---- TensorFlow -------------------------------------------------------------------


@needs_tf
def test_tensorflow_round_trip():
    import tensorflow as tf

    t = Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    x = compat.tensorflow.to_tensorflow(t)
    assert x.numpy().tolist() == t.tolist()
    assert compat.tensorflow.from_tensorflow(x).tolist() == t.tolist()
    y = tf.constant([[1.5, 2.5]], dtype=tf.float32)
    assert quenlith.capture(y).tolist() == [[1.5, 2.5]]
    assert quenlith.share(y, "tf") is y
    assert quenlith.share(t, "tensorflow").numpy().tolist() == t.tolist()
