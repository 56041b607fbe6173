import ctypes
import gc

import pytest

import quenlith
from quenlith import Tensor


# ---- hand-made producers -----------------------------------------------------


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    pass


DELETER = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", DELETER)]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]
_CAPSULE_NAME = ctypes.create_string_buffer(b"dltensor")


def capsule_name(capsule):
    return _capsule_name(capsule).decode()


class Producer:
    """A 2 x 3 float32 CPU record over its own buffer; counts deleter calls."""

    def __init__(self, values=(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0), ctype=ctypes.c_float, bits=32):
        self.buffer = (ctype * len(values))(*values)
        self.shape = (ctypes.c_int64 * 2)(2, 3)
        self.strides = (ctypes.c_int64 * 2)(3, 1)
        self.deletes = 0
        self.deleter = DELETER(self._delete)
        self.record = DLManagedTensor()
        t = self.record.dl_tensor
        t.data = ctypes.addressof(self.buffer)
        t.device = DLDevice(1, 0)
        t.ndim = 2
        t.dtype = DLDataType(2, bits, 1)
        t.shape = self.shape
        t.strides = None
        t.byte_offset = 0
        self.record.deleter = self.deleter

    def _delete(self, _record):
        self.deletes += 1

    @property
    def address(self):
        return ctypes.addressof(self.buffer)

    def use_strides(self, s0, s1):
        self.strides[0], self.strides[1] = s0, s1
        self.record.dl_tensor.strides = self.strides

    def capsule(self):
        return _capsule_new(ctypes.addressof(self.record), _CAPSULE_NAME, None)


class HasDlpack:
    """An object exposing __dlpack__; records the keyword arguments it got."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def __dlpack__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


# ---- import ------------------------------------------------------------------


def set_ndim(p):
    p.record.dl_tensor.ndim = 3


def set_cuda(p):
    p.record.dl_tensor.device.device_type = 2


def set_zero_rows(p):
    p.shape[0] = 0


def set_column_strides(p):
    p.use_strides(1, 2)


def set_odd_offset(p):
    p.record.dl_tensor.byte_offset = 2


def set_null_data(p):
    p.record.dl_tensor.data = None


REJECTED = [
    ("ndim", set_ndim, "dlpack error: expected 2 dimensions, got 3"),
    ("cuda", set_cuda, "dlpack error: unsupported device type 2; only CPU tensors are accepted"),
    ("zero_rows", set_zero_rows, "invalid tensor dimensions (0 x 3)"),
    ("column_strides", set_column_strides,
     "dlpack error: only contiguous row-major tensors are supported; received strides [1, 2]"),
    ("odd_offset", set_odd_offset, "dlpack error: byte offset 2 is not aligned to f32 elements"),
    ("null_data", set_null_data, "dlpack tensor data must not be empty for this computation"),
]


@pytest.mark.parametrize(
    "importer", [Tensor.from_dlpack, quenlith.from_dlpack, quenlith.capture], ids=["static", "module", "capture"]
)
@pytest.mark.parametrize("name,mutate,message", REJECTED, ids=[r[0] for r in REJECTED])
def test_rejected_record_raises_value_error_and_is_handed_back_once(importer, name, mutate, message):
    p = Producer()
    mutate(p)
    capsule = p.capsule()
    with pytest.raises(ValueError) as info:
        importer(capsule)
    assert str(info.value) == message
    assert p.deletes == 1
    assert capsule_name(capsule) == "used_dltensor"
    del capsule
    gc.collect()
    assert p.deletes == 1


def test_float64_record_is_rejected_and_handed_back():
    p = Producer(values=(1.0, 2.0, 3.0, 4.0, 5.0, 6.0), ctype=ctypes.c_double, bits=64)
    with pytest.raises(ValueError, match=r"^dlpack error: only f32 tensors are supported$"):
        Tensor.from_dlpack(p.capsule())
    assert p.deletes == 1


def test_import_shares_the_producer_buffer_until_the_last_tensor_goes():
    p = Producer()
    p.record.dl_tensor.byte_offset = 8
    t = Tensor.from_dlpack(p.capsule())
    assert t.shape() == (2, 3)
    assert t.storage_token() == p.address + 8
    assert t.tolist() == [[3.0, 4.0, 5.0], [6.0, 7.0, 8.0]]
    # Exported again and imported back: still the producer's buffer.
    again = Tensor.from_dlpack(t.to_dlpack())
    assert again.storage_token() == p.address + 8
    del t
    gc.collect()
    assert p.deletes == 0
    assert again.tolist()[1] == [6.0, 7.0, 8.0]
    del again
    gc.collect()
    assert p.deletes == 1


def test_writing_an_import_copies_first_and_leaves_the_producer_unchanged():
    p = Producer()
    t = Tensor.from_dlpack(p.capsule())
    t.add_scaled_(Tensor([[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]]), 10.0)
    assert t.tolist() == [[11.0, 12.0, 13.0], [14.0, 15.0, 16.0]]
    assert list(p.buffer) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
    assert t.storage_token() != p.address
    # The write released the only reference to the producer's record.
    assert p.deletes == 1


def test_exported_capsule_of_an_import_keeps_the_producer_alive():
    p = Producer()
    t = Tensor.from_dlpack(p.capsule())
    capsule = t.to_dlpack()
    del t
    gc.collect()
    assert p.deletes == 0
    del capsule
    gc.collect()
    assert p.deletes == 1


def test_objects_with_dlpack_are_asked_with_stream_none():
    source = Tensor([[1.0, 2.0], [3.0, 4.0]])
    obj = HasDlpack(source.to_dlpack())
    t = Tensor.from_dlpack(obj)
    assert obj.calls == [((), {"stream": None})]
    assert t.storage_token() == source.storage_token()


class Raises:
    def __dlpack__(self, stream=None):
        raise KeyError("producer failed")


@pytest.mark.parametrize(
    "value,error,message",
    [
        (5, TypeError, "expected a DLPack capsule or object implementing __dlpack__"),
        ("capsule", TypeError, "expected a DLPack capsule or object implementing __dlpack__"),
        (HasDlpack([1, 2]), TypeError, "__dlpack__ did not return a DLPack capsule"),
        (Raises(), KeyError, "'producer failed'"),
    ],
    ids=["number", "text", "list_result", "raising_dlpack"],
)
def test_import_of_non_capsules(value, error, message):
    with pytest.raises(error) as info:
        Tensor.from_dlpack(value)
    assert str(info.value) == message


class InterruptedLookup:
    """Its attribute lookups raise `error` (Ctrl-C while __dlpack__ is looked up)."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(7)], ids=repr)
def test_an_interrupt_while_dlpack_is_looked_up_passes_unchanged(error):
    with pytest.raises(BaseException) as info:
        Tensor.from_dlpack(InterruptedLookup(error))
    assert info.value is error


def test_capsule_can_be_consumed_only_once():
    t = Tensor([[1.0, 2.0, 3.0]])
    capsule = t.to_dlpack()
    assert capsule_name(capsule) == "dltensor"
    u = Tensor.from_dlpack(capsule)
    assert capsule_name(capsule) == "used_dltensor"
    with pytest.raises(ValueError, match="PyCapsule_GetPointer called with incorrect name"):
        Tensor.from_dlpack(capsule)
    assert capsule_name(capsule) == "used_dltensor"
    assert u.tolist() == [[1.0, 2.0, 3.0]]


def test_round_trip_shares_storage_and_writes_stay_private():
    t = Tensor([[1.0, 2.0], [3.0, 4.0]])
    u = Tensor.from_dlpack(t.to_dlpack())
    token = t.storage_token()
    assert u.storage_token() == token
    u.add_scaled_(Tensor([[1.0, 1.0], [1.0, 1.0]]), 1.0)
    assert u.storage_token() != token
    assert t.storage_token() == token
    assert t.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert u.tolist() == [[2.0, 3.0], [4.0, 5.0]]
    # And the other way round: the original writer moves, the import keeps the buffer.
    v = Tensor.from_dlpack(t.to_dlpack())
    t.add_scaled_(Tensor([[1.0, 1.0], [1.0, 1.0]]), -1.0)
    assert v.storage_token() == token
    assert v.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert t.tolist() == [[0.0, 1.0], [2.0, 3.0]]


def test_capsule_outlives_the_tensor():
    t = Tensor([[1.5, 2.5], [3.5, 4.5]])
    token = t.storage_token()
    capsule = t.to_dlpack()
    del t
    gc.collect()
    u = Tensor.from_dlpack(capsule)
    assert u.storage_token() == token
    assert u.tolist() == [[1.5, 2.5], [3.5, 4.5]]


def test_dropping_an_unconsumed_capsule_leaves_the_tensor_intact():
    t = Tensor([[7.0, 8.0, 9.0]])
    token = t.storage_token()
    capsule = t.__dlpack__()
    del capsule
    gc.collect()
    assert t.storage_token() == token
    assert t.tolist() == [[7.0, 8.0, 9.0]]


@pytest.mark.parametrize("kwargs", [{}, {"stream": None}, {"stream": 0}], ids=["absent", "none", "zero"])
def test_dunder_dlpack_accepts_cpu_streams(kwargs):
    t = Tensor([[1.0, 2.0]])
    assert Tensor.from_dlpack(t.__dlpack__(**kwargs)).storage_token() == t.storage_token()


@pytest.mark.parametrize("stream", [1, -1, "x", 0.0])
def test_dunder_dlpack_rejects_other_streams(stream):
    with pytest.raises(ValueError, match=r"^CPU tensors expect stream=None or 0$"):
        Tensor([[1.0]]).__dlpack__(stream=stream)


@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(5)], ids=repr)
def test_dunder_dlpack_passes_an_interrupt_of_the_stream_conversion(error):
    class Stream:
        def __index__(self):
            raise error

    with pytest.raises(BaseException) as err:
        Tensor([[1.0]]).__dlpack__(stream=Stream())
    assert err.value is error


def test_dunder_dlpack_stream_is_keyword_only():
    with pytest.raises(TypeError):
        Tensor([[1.0]]).__dlpack__(0)


@pytest.mark.parametrize("shape", [(0, 0), (1, 1), (3, 2)])
def test_dlpack_device_is_cpu_zero(shape):
    assert Tensor.zeros(*shape).__dlpack_device__() == (1, 0)


@pytest.mark.parametrize(
    "attr,signature",
    [
        ("from_dlpack", "(capsule)"),
        ("to_dlpack", "($self)"),
        ("__dlpack__", "($self, *, stream=None)"),
        ("__dlpack_device__", "($self)"),
    ],
)
def test_method_signatures(attr, signature):
    assert getattr(Tensor, attr).__text_signature__ == signature


def test_module_functions_round_trip():
    t = Tensor([[1.0, 2.0, 3.0]])
    capsule = quenlith.to_dlpack(t)
    assert capsule_name(capsule) == "dltensor"
    u = quenlith.from_dlpack(capsule)
    assert type(u) is Tensor
    assert u.storage_token() == t.storage_token()
    assert quenlith.to_dlpack.__text_signature__ == "(tensor)"
    assert quenlith.from_dlpack.__text_signature__ == "(capsule)"


def test_module_to_dlpack_requires_a_tensor():
    with pytest.raises(TypeError, match=r"^argument 'tensor': 'list' object cannot be converted to 'Tensor'$"):
        quenlith.to_dlpack([[1.0]])


def test_uninitialised_instance_has_no_buffer_to_export():
    import pytest
    from quenlith import Tensor

    bare = Tensor.__new__(Tensor)
    for call in (bare.to_dlpack, bare.__dlpack__, bare.__dlpack_device__):
        with pytest.raises(TypeError):
            call()
