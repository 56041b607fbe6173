import gc
import threading

import pytest

import quenlith
from quenlith import Tensor

Identity = quenlith.nn.Identity


def test_class_metadata():
    assert quenlith.Identity is Identity
    assert "Identity" in quenlith.nn.__all__
    assert Identity.__module__ == "quenlith.nn"
    assert Identity.__text_signature__ == "()"
    assert Identity.forward.__text_signature__ == "($self, input)"
    assert Identity.backward.__text_signature__ == "($self, input, grad_output)"
    for name in ["attach_hypergrad", "attach_realgrad", "apply_step", "state_dict", "load_state_dict"]:
        assert not hasattr(Identity, name)


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        Identity(1)


def test_forward_call_and_backward_share_storage():
    layer = Identity()
    x = Tensor(2, 3, [float(i) for i in range(6)])
    grad = Tensor(2, 3, [1.0] * 6)
    for out in [layer.forward(x), layer(x), layer(x=x)]:
        assert out is not x and out.tolist() == x.tolist()
        assert out.storage_token() == x.storage_token()
    back = layer.backward(x, grad)
    assert back is not grad and back.storage_token() == grad.storage_token()
    # The same tensor may be both arguments (shared borrows).
    assert layer.backward(x, x).tolist() == x.tolist()


@pytest.mark.parametrize("call, text", [
    (lambda l: l.forward([1.0]), "argument 'input': 'list' object cannot be converted to 'Tensor'"),
    (lambda l: l(None), "argument 'x': 'NoneType' object cannot be converted to 'Tensor'"),
    (lambda l: l.backward(1, Tensor(1, 1, [0.0])), "argument 'input': 'int' object cannot be converted to 'Tensor'"),
    (lambda l: l.backward(Tensor(1, 1, [0.0]), "g"),
     "argument 'grad_output': 'str' object cannot be converted to 'Tensor'"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as err:
        call(Identity())
    assert str(err.value) == text


def test_call_refuses_the_forward_keyword():
    with pytest.raises(TypeError):
        Identity()(input=Tensor(1, 1, [0.0]))


def test_foreign_thread_gets_the_panic_exception_and_the_owner_keeps_working():
    layer = Identity()
    x = Tensor(1, 2, [1.0, 2.0])
    errors = []

    def worker():
        try:
            layer.forward(x)
        except BaseException as exc:
            errors.append(exc)

    gc.collect()  # earlier tests' cycles are collected here, not on the worker thread
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert len(errors) == 1 and type(errors[0]).__name__ == "PanicException"
    assert "quenlith::nn::PyIdentity is unsendable, but sent to another thread" in str(errors[0])
    assert layer(x).tolist() == [[1.0, 2.0]]
