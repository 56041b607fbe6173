import textwrap

import pytest

import quenlith
from quenlith import Tensor


def zeros(r, c):
    return [[0.0] * c for _ in range(r)]


class Row:
    """A non-sequence with tolist(), like a numpy array."""

    def __init__(self, values):
        self.values = values

    def tolist(self):
        return self.values


CONSTRUCTED = [
    ((2, 3, None), {}, zeros(2, 3)),
    ((2, 3), {}, zeros(2, 3)),
    (((2, 3),), {}, zeros(2, 3)),
    (([2, 3],), {}, zeros(2, 3)),
    ((), {"shape": (2, 3)}, zeros(2, 3)),
    (([2.5, 3.5],), {}, zeros(2, 3)),
    (([-1.0, 2.0],), {}, [[-1.0, 2.0]]),
    (([1.0, 2.0, 3.0],), {}, [[1.0, 2.0, 3.0]]),
    (([[1, 2], [3, 4]],), {}, [[1.0, 2.0], [3.0, 4.0]]),
    ((3, 2, [[1, 2, 3], [4, 5, 6]]), {}, [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
    (([],), {}, []),
    ((0, 5, []), {}, []),
    ((), {"data": [1, 2, 3, 4], "rows": 2}, [[1.0, 2.0], [3.0, 4.0]]),
    ((), {"data": [1, 2, 3, 4], "cols": 1}, [[1.0], [2.0], [3.0], [4.0]]),
    ((), {"shape": (2, 3), "rows": 2}, zeros(2, 3)),
    (((x for x in (1.0, 2.0)),), {}, [[1.0, 2.0]]),
    (((r for r in ([1, 2], [3, 4])),), {}, [[1.0, 2.0], [3.0, 4.0]]),
    ((Row([[1, 2]]),), {}, [[1.0, 2.0]]),
    (([Row([1, 2]), Row([3, 4])],), {}, [[1.0, 2.0], [3.0, 4.0]]),
    ((2, 3), {"backend": "python"}, zeros(2, 3)),
    ((2, 3), {"backend": None}, zeros(2, 3)),
    ((True, 2), {}, zeros(1, 2)),
]


@pytest.mark.parametrize("args, kwargs, expected", CONSTRUCTED)
def test_constructor_forms(args, kwargs, expected):
    t = Tensor(*args, **kwargs)
    assert t.tolist() == expected
    if expected:
        assert t.shape() == (len(expected), len(expected[0]))


REJECTED = [
    ((), {}, TypeError, "Tensor() requires a shape when data is omitted"),
    ((None,), {}, TypeError, "Tensor() requires a shape when data is omitted"),
    ((2, 3, [1, 2, 3, 4, 5]), {}, ValueError, "Tensor data of length 5 cannot be reshaped to (2, 3)"),
    ((0, 5, [1]), {}, ValueError, "Tensor shape (0, 5) is incompatible with 1 data elements"),
    ((), {"data": [1, 2, 3, 4, 5], "rows": 2}, ValueError, "Tensor data of length 5 cannot fill (2) rows"),
    ((), {"data": [1, 2, 3, 4, 5, 6], "cols": 4}, ValueError, "Tensor data of length 6 cannot fill (4) columns"),
    ((2, 3), {"rows": 4}, ValueError, "Tensor rows argument conflicts with shape: 4 != 2"),
    (([1, 2],), {"data": [3]}, ValueError, "Tensor data of length 1 cannot be reshaped to (1, 2)"),
    (([1, 2, 3],), {"data": [3]}, TypeError, "Tensor() got multiple values for data"),
    ((1, 2, 3, 4), {}, TypeError, "Tensor() takes at most 3 positional arguments but 4 were given"),
    ((), {"zeta": 1, "alpha": 2}, TypeError, "Tensor() got unexpected keyword arguments: alpha, zeta"),
    ((2, 3), {"backend": "torch"}, ValueError, "backend must be 'numpy', 'python', or None"),
    ((2, 3), {"backend": 1}, TypeError, "backend must be a string or None"),
    ((-1, 2), {}, ValueError, "Tensor rows must be non-negative, got -1"),
    (("2", 3), {}, TypeError, "Tensor rows must be an integer, got '2'"),
    ((2**64, 1), {}, OverflowError, "tensor dimension overflowed"),
    ((2**40, 2**40), {}, OverflowError, "tensor dimensions overflowed"),
    ((2**63, 2), {}, OverflowError, "tensor dimensions overflowed"),
    ((2, 2**64 - 1), {}, OverflowError, "tensor dimensions overflowed"),
    ((), {"shape": (2**63, 2)}, OverflowError, "tensor dimensions overflowed"),
    ((), {"shape": "ab"}, TypeError, "Tensor shape must be a sequence of two integers"),
    ((), {"shape": (1, 2, 3)}, ValueError, "Tensor shape must contain exactly two dimensions, got 3"),
    (("ab",), {}, TypeError, "Tensor data must be an iterable of floats or nested iterables"),
    (([[1, 2], [3]],), {}, ValueError, "Tensor rows must all share the same length"),
    # A long first row and many short ones: rows x first length is no size to
    # prepare for before the second row is seen.
    (([[0.0] * 200_000] + [[]] * 200_000,), {}, ValueError, "Tensor rows must all share the same length"),
    (([[1, "x"]],), {}, TypeError, "Tensor rows must be sequences of numbers"),
    (([[1, [2]]],), {}, TypeError, "Tensor rows must be sequences of numbers"),
    (([1.0, [2.0]],), {}, TypeError, "Tensor data must be an iterable of floats or nested iterables"),
    ((object(),), {}, TypeError, "Tensor data must be an iterable of floats or nested iterables"),
]


@pytest.mark.parametrize("args, kwargs, exc, message", REJECTED)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Tensor(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("args, kwargs, shape", [
    ((2**63, 0), {}, (2**63, 0)),
    ((0, 2**64 - 1), {}, (0, 2**64 - 1)),
    ((), {"rows": 2**64 - 1, "cols": 0}, (2**64 - 1, 0)),
])
def test_dimensions_use_the_whole_unsigned_range(args, kwargs, shape):
    assert Tensor(*args, **kwargs).shape() == shape


def test_iteration_errors_propagate_unchanged():
    def broken():
        yield 1.0
        raise KeyError("inner")

    with pytest.raises(KeyError):
        Tensor(broken())


class Raises:
    """A number and a sequence whose conversions raise `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    __index__ = __int__ = __float__

    def __len__(self):
        return 2

    def __iter__(self):
        raise self.error

    def __getitem__(self, i):
        raise self.error


# Where the interrupt is raised, as constructor arguments around the raising object.
INTERRUPTED_CONVERSIONS = [
    ("row item", lambda r: (([[1.0, r]],), {})),
    ("flat item", lambda r: ((1, 2, [1.0, r]), {})),
    ("data item", lambda r: (([1.0, r],), {})),
    ("rows", lambda r: ((r, 2, [1.0, 2.0]), {})),
    ("cols", lambda r: ((1, r, [1.0, 2.0]), {})),
    ("shape item", lambda r: (((r, 2), [1.0, 2.0]), {})),
    ("shape keyword", lambda r: ((), {"shape": (1, r)})),
    ("row", lambda r: (([r],), {})),
    ("data", lambda r: ((r,), {})),
    ("shape", lambda r: ((r, [1.0, 2.0]), {})),
]


@pytest.mark.parametrize("where, build", INTERRUPTED_CONVERSIONS, ids=[c[0] for c in INTERRUPTED_CONVERSIONS])
@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(6)], ids=repr)
def test_an_interrupt_while_reading_arguments_passes_unchanged(where, build, error):
    args, kwargs = build(Raises(error))
    with pytest.raises(BaseException) as info:
        Tensor(*args, **kwargs)
    assert info.value is error


class InterruptedRepr:
    """A valid dimension whose repr() (read for the error text) raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        return 2

    __int__ = __index__

    def __repr__(self):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(6)], ids=repr)
def test_an_interrupt_in_the_repr_of_a_dimension_passes_unchanged(error):
    with pytest.raises(BaseException) as info:
        Tensor(InterruptedRepr(error), 2)
    assert info.value is error


ENDLESS_TOLIST = textwrap.dedent("""
    import quenlith as q
    class Same:
        def tolist(self): return self
    class Fresh:
        def tolist(self): return Fresh()
    try:
        q.Tensor({data})
    except RecursionError:
        print("recursion error")
""")


# Data, a row, and the first item (the row-or-number test) each follow tolist().
@pytest.mark.parametrize("data", ["Same()", "Fresh()", "[Same()]", "[[1.0], Fresh()]", "2, 3, Same()"])
def test_endless_tolist_chain_raises_recursion_error(run_python, data):
    # Run apart: without a limit the chain overflows the C stack.
    proc = run_python(ENDLESS_TOLIST.format(data=data))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "recursion error"


def test_backend_hint_emits_no_error_and_tensor_copies_its_source():
    t = Tensor([[1, 2], [3, 4]])
    copy = Tensor(t)
    assert copy.tolist() == t.tolist()
    assert copy.storage_token() != t.storage_token()
    # A one-row tensor is a row of nested data; two rows are not.
    assert Tensor([Tensor([[1, 2]]), Tensor([[3, 4]])]).tolist() == [[1.0, 2.0], [3.0, 4.0]]
    with pytest.raises(TypeError, match="Tensor rows must be sequences of numbers"):
        Tensor([t])


@pytest.mark.parametrize("rows", [2**63, 2**64 - 1])
def test_tolist_of_more_rows_than_a_list_can_hold_raises_memory_error(rows):
    # No values, but more rows than any Python list can have.
    with pytest.raises(MemoryError):
        Tensor(rows, 0).tolist()


def test_shape_accessors_and_tolist_of_empty_tensors():
    assert Tensor(2, 0).tolist() == [[], []]
    assert Tensor(0, 3).tolist() == []
    assert Tensor(0, 0).shape() == (0, 0)
    t = Tensor(3, 4)
    assert (t.rows, t.cols) == (3, 4)
    with pytest.raises(AttributeError):
        t.rows = 5
    assert Tensor.zeros(0, 0).shape() == (0, 0)
    assert Tensor.zeros(0, 5).storage_token() == 16


def test_class_metadata():
    assert Tensor.__text_signature__ == "(*args, **kwargs)"
    assert not Tensor.__doc__
    assert Tensor.__module__ == "quenlith"
    assert Tensor.__name__ == "Tensor"
    assert Tensor.zeros.__text_signature__ == "(rows, cols)"
    assert Tensor.randn.__text_signature__ == "(rows, cols, mean=0.0, std=1.0, seed=None)"
    assert Tensor.randn.__doc__ == "Sample from N(mean, std^2) to create a (rows x cols) tensor."
    assert Tensor.rand.__doc__ == "Sample from Uniform[min, max) to create a (rows x cols) tensor."
    assert Tensor.shape.__text_signature__ == "($self)"
    assert Tensor.storage_token.__doc__.splitlines() == [
        "Return an opaque token representing the underlying storage buffer.",
        "",
        "The token value is derived from the base pointer of the tensor's",
        "storage. It is stable for the lifetime of the allocation and changes",
        "whenever the tensor reallocates or is rebound to a different buffer.",
    ]
    assert not hasattr(Tensor(1, 1), "__dict__")


def test_subclass_constructs_its_own_instances():
    class Sub(Tensor):
        __slots__ = ()

    s = Sub([[1.0, 2.0]])
    assert type(s) is Sub and s.tolist() == [[1.0, 2.0]]
    assert type(Sub.zeros(1, 1)) is Tensor


class Square(Tensor):
    def __new__(cls, n):
        return super().__new__(cls, n, n)


class Named(Tensor):
    def __new__(cls, rows, cols, name):
        obj = super().__new__(cls, rows, cols)
        obj.name = name
        return obj


class Scaled(Tensor):
    def __new__(cls, rows, factor):
        return super().__new__(cls, [[v * factor for v in row] for row in rows])


class Labelled(Tensor):
    def __init__(self, data, label):
        super().__init__(data)
        self.label = label


# A subclass builds its instance in __new__ with arguments of its own choosing;
# the caller's arguments, handed to __init__ afterwards, are not read again.
@pytest.mark.parametrize("make, shape, values", [
    (lambda: Square(2), (2, 2), [[0.0, 0.0], [0.0, 0.0]]),
    (lambda: Named(1, 3, "w"), (1, 3), [[0.0, 0.0, 0.0]]),
    (lambda: Scaled([[1.0, 2.0]], 3.0), (1, 2), [[3.0, 6.0]]),
    (lambda: Labelled([[1.0], [2.0]], "x"), (2, 1), [[1.0], [2.0]]),
    (lambda: Tensor(float(v) for v in range(3)), (1, 3), [[0.0, 1.0, 2.0]]),
    (lambda: Labelled((float(v) for v in range(2)), "g"), (1, 2), [[0.0, 1.0]]),
])
def test_subclass_new_and_init_forms(make, shape, values):
    t = make()
    assert t.shape() == shape and t.tolist() == values


@pytest.mark.parametrize("call, exc", [
    (lambda: Tensor.zeros(-1, 2), OverflowError),
    (lambda: Tensor.zeros("1", 2), TypeError),
    (lambda: Tensor.zeros(2**40, 2**40), OverflowError),
    (lambda: Tensor.randn(0, 3), ValueError),
    (lambda: Tensor.randn(2, 2, std=0.0), RuntimeError),
    (lambda: Tensor.rand(1, 4, min=1.0, max=1.0), RuntimeError),
    (lambda: Tensor.randn(2, 2, seed=-1), OverflowError),
])
def test_static_constructor_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_random_constructors():
    assert Tensor.randn(0 + 2, 2, seed=3).tolist() == Tensor.randn(2, 2, seed=3).tolist()
    assert Tensor.randn(2, 2, seed=3).tolist() != Tensor.randn(2, 2, seed=4).tolist()
    u = Tensor.rand(1, 4, min=0.0, max=1.0).tolist()[0]
    assert len(u) == 4 and all(0.0 <= x < 1.0 for x in u)
    with pytest.raises(RuntimeError, match="invalid value: random_normal_std"):
        Tensor.randn(2, 2, std=0.0)
    with pytest.raises(ValueError, match=r"invalid tensor dimensions \(0 x 3\)"):
        Tensor.randn(0, 3)


@pytest.mark.parametrize("env, same", [
    ({"VELLIX_DETERMINISTIC": "1"}, True),
    ({"VELLIX_DETERMINISTIC": "1", "VELLIX_DETERMINISTIC_SEED": "7"}, True),
    ({}, False),
])
def test_deterministic_mode_repeats_unseeded_draws(run_python, env, same):
    code = "import quenlith as q; a=q.Tensor.randn(2,2).tolist(); b=q.Tensor.randn(2,2).tolist(); print(a==b, a)"
    first = run_python(code, env)
    assert first.returncode == 0, first.stderr
    assert first.stdout.split()[0] == str(same)
    if same:
        again = run_python(code, env)
        assert again.stdout == first.stdout


def test_deterministic_seed_changes_the_stream(run_python):
    code = "import quenlith as q; print(q.Tensor.randn(2,2).tolist())"
    base = run_python(code, {"VELLIX_DETERMINISTIC": "1"}).stdout
    seven = run_python(code, {"VELLIX_DETERMINISTIC": "1", "VELLIX_DETERMINISTIC_SEED": "7"}).stdout
    assert base and seven and base != seven


UNINITIALISED_READS = [
    lambda t: t.rows,
    lambda t: t.cols,
    lambda t: t.shape(),
    lambda t: t.storage_token(),
    lambda t: t.tolist(),
    lambda t: Tensor(t),
    lambda t: Tensor([[1.0]]).add(t),
]


@pytest.mark.parametrize("read", UNINITIALISED_READS)
def test_instance_made_by_new_alone_holds_no_tensor(read):
    with pytest.raises(TypeError):
        read(Tensor.__new__(Tensor))


def test_reinitialising_keeps_a_borrowed_tensor_alive():
    import threading

    n = 256
    a, b = Tensor.rand(n, n, seed=1), Tensor.rand(n, n, seed=2)
    expected = a.matmul(b, backend="naive").tolist()
    started, results, errors = threading.Event(), [], []

    def work():
        started.set()
        try:
            for _ in range(10):
                results.append(a.matmul(b, backend="naive"))
        except Exception as e:  # surfaced below
            errors.append(e)

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    refused = 0
    while worker.is_alive():
        try:
            a.__init__(n, n, Tensor.rand(n, n, seed=1))
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            refused += 1
    worker.join()
    assert not errors and refused
    assert len(results) == 10 and all(r.tolist() == expected for r in results)
    # Without a borrow outstanding the instance takes the new value.
    a.__init__(2, 3)
    assert a.tolist() == [[0.0] * 3] * 2


def copy_as_data(target):
    return Tensor(target)


def copy_as_row(target):
    return Tensor([target])


WIDE = 1 << 22


def copy_as_bias(target):
    return Tensor([[1.0]]).matmul_bias_relu(Tensor.zeros(1, WIDE), target)


@pytest.mark.parametrize("read", [copy_as_data, copy_as_row, copy_as_bias])
def test_tensor_given_as_values_is_read_under_a_shared_borrow(read):
    import threading

    target, step = Tensor.zeros(1, WIDE), Tensor.rand(1, WIDE, seed=5)
    started, stop, errors = threading.Event(), threading.Event(), []

    def work():
        started.set()
        try:
            for _ in range(300):
                if stop.is_set():
                    break
                target.add_scaled_(step, 0.0)
        except Exception as e:  # surfaced below
            errors.append(e)

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    refused = 0
    while worker.is_alive() and not refused:
        try:
            read(target)
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            refused += 1
    stop.set()
    worker.join()
    assert not errors
    # The copy was refused while the worker wrote the tensor in place.
    assert refused
