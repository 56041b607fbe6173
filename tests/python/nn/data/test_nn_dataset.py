"""Data sets and loaders: quenlith.nn (Dataset, DataLoader, DataLoaderIter,
from_samples) and their twins in quenlith.dataset."""
import threading

import pytest

import quenlith
from quenlith import Tensor

nn = quenlith.nn
ds_mod = quenlith.dataset

# The order that seed 42 gives 10 samples, worked out from the generator's
# definition (ChaCha12 keyed by PCG32 from the seed, Fisher-Yates from the end).
SEED_42_ORDER_OF_10 = [7, 3, 9, 5, 0, 8, 6, 4, 2, 1]


def sample(i, rows=1, cols=2):
    """Input rows x cols filled with i; target 1 x 1 holding i."""
    return Tensor(rows, cols, [float(i)] * (rows * cols)), Tensor(1, 1, [float(i)])


def samples(n, **kw):
    return [sample(i, **kw) for i in range(n)]


def ids(batch):
    """The sample ids of a batch, read from its target rows."""
    _, targets = batch
    return [int(row[0]) for row in targets.tolist()]


def batch_ids(loader):
    return [ids(b) for b in loader]


# Both families: the loader from a list of samples, and a data set from one.
FAMILIES = {
    "nn": (nn.from_samples, nn.Dataset.from_pairs),
    "dataset": (ds_mod.DataLoader.from_samples, ds_mod.Dataset.from_samples),
}


@pytest.fixture(params=sorted(FAMILIES))
def family(request):
    return FAMILIES[request.param]


def test_fixed_batching_counts_and_stacks_samples(family):
    make_loader, _ = family
    assert batch_ids(make_loader(samples(7)).batched(3)) == [[0, 1, 2], [3, 4, 5], [6]]
    assert batch_ids(make_loader(samples(10)).batched(4)) == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    assert batch_ids(make_loader(samples(3))) == [[0], [1], [2]]  # Fixed(1) by default
    inputs, targets = next(iter(make_loader([sample(0, rows=2), sample(1)]).batched(2)))
    assert inputs.shape() == (3, 2) and targets.shape() == (2, 1)
    assert inputs.tolist() == [[0.0, 0.0], [0.0, 0.0], [1.0, 1.0]]
    loader = make_loader(samples(5)).batched(2)
    assert len(loader) == loader.len() == 5  # samples, not batches
    assert not loader.is_empty()


def test_rows_batching_follows_the_row_limit(family):
    make_loader, _ = family
    rows = [2, 3, 1, 4, 7, 0, 0]
    loader = make_loader([sample(i, rows=r) for i, r in enumerate(rows)]).dynamic_batch_by_rows(5)
    assert batch_ids(loader) == [[0, 1], [2, 3], [4], [5, 6]]
    assert [b[0].rows for b in loader] == [5, 5, 7, 0]
    assert loader.batch_size() == 5
    assert make_loader(samples(2)).dynamic_batch_by_rows(64).batch_size() == 64
    three_twos = make_loader([sample(i, rows=2) for i in range(3)]).dynamic_batch_by_rows(5)
    assert batch_ids(three_twos) == [[0, 1], [2]]


def test_zero_counts_act_as_one_in_nn_and_are_refused_in_dataset():
    loader = nn.from_samples(samples(3))
    assert loader.batched(0).batch_size() == 1
    assert batch_ids(loader.batched(0)) == [[0], [1], [2]]
    assert batch_ids(loader.dynamic_batch_by_rows(0)) == [[0], [1], [2]]
    twin = ds_mod.DataLoader.from_samples(samples(3))
    with pytest.raises(ValueError, match="^batch_size must be positive$"):
        twin.batched(0)
    with pytest.raises(ValueError, match="^max_rows must be positive$"):
        twin.dynamic_batch_by_rows(0)
    assert batch_ids(twin.batched(1)) == [[0], [1], [2]]


def test_shuffle_is_seeded_does_not_compose_and_survives_batching(family):
    make_loader, _ = family
    base = make_loader(samples(10))
    assert [i for b in base.shuffle(42) for i in ids(b)] == SEED_42_ORDER_OF_10
    # The order depends on the seed and the count alone.
    assert batch_ids(base.shuffle(42)) == batch_ids(make_loader(samples(10)).shuffle(42))
    assert batch_ids(base.shuffle(1).shuffle(42)) == batch_ids(base.shuffle(42))
    assert batch_ids(base.batched(3).shuffle(42).batched(2)) == [
        SEED_42_ORDER_OF_10[i:i + 2] for i in range(0, 10, 2)
    ]
    other = sorted(i for b in base.shuffle(7) for i in ids(b))
    assert other == list(range(10))
    assert batch_ids(base.shuffle(7)) != batch_ids(base.shuffle(8))
    assert batch_ids(base) == [[i] for i in range(10)]  # the receiver keeps its order
    base.shuffle(2**64 - 1)
    with pytest.raises(OverflowError):
        base.shuffle(-1)
    with pytest.raises(OverflowError):
        base.shuffle(2**64)
    with pytest.raises(TypeError, match="^argument 'seed': "):
        base.shuffle("1")


def test_prefetch_depth_is_only_recorded(family):
    make_loader, _ = family
    loader = make_loader(samples(6)).shuffle(3).batched(4)
    assert loader.prefetch_depth() == 0
    deep = loader.prefetch(4)
    assert deep.prefetch_depth() == 4 and loader.prefetch_depth() == 0
    assert deep.batch_size() == 4 and len(deep) == 6
    assert batch_ids(deep) == batch_ids(loader)
    assert deep.prefetch(0).prefetch_depth() == 0


def test_iteration_passes_are_independent_and_end_for_good(family):
    make_loader, _ = family
    loader = make_loader(samples(5)).shuffle(9).batched(2)
    first = loader.iter()
    assert iter(first) is first
    next(first)
    assert batch_ids(loader) == batch_ids(loader)  # fresh passes start at the beginning
    assert [ids(b) for b in first] == batch_ids(loader)[1:]
    with pytest.raises(StopIteration):
        next(first)
    with pytest.raises(StopIteration):
        next(first)
    empty = make_loader([])
    assert len(empty) == 0 and empty.is_empty()
    with pytest.raises(StopIteration):
        next(iter(empty))


def test_a_failing_batch_raises_and_the_next_one_follows(family):
    make_loader, _ = family
    items = [sample(0, cols=2), sample(1, cols=3), sample(2, cols=2), sample(3, cols=2)]
    it = iter(make_loader(items).batched(2))
    with pytest.raises(RuntimeError, match="shape mismatch"):
        next(it)
    assert ids(next(it)) == [2, 3]
    with pytest.raises(StopIteration):
        next(it)


def test_data_set_pushes_and_loaders_take_a_copy(family):
    _, make_dataset = family
    ds = make_dataset(samples(2))
    assert len(ds) == ds.len() == 2
    loader = ds.loader()
    ds.push(*sample(2))
    assert len(ds) == 3 and len(loader) == 2
    assert batch_ids(loader) == [[0], [1]]
    assert batch_ids(ds.loader()) == [[0], [1], [2]]
    assert make_dataset([]).is_empty()
    with pytest.raises(TypeError, match="^argument 'input': 'int' object cannot be converted to 'Tensor'$"):
        ds.push(1, Tensor(1, 1, [0.0]))
    with pytest.raises(TypeError, match="^argument 'target': 'list' object cannot be converted to 'Tensor'$"):
        ds.push(Tensor(1, 1, [0.0]), [1.0])
    assert len(ds) == 3


def test_samples_keep_their_values_when_the_caller_writes():
    x, y = sample(1)
    loader = nn.from_samples([(x, y)])
    x.add_scaled_(Tensor(1, 2, [1.0, 1.0]), 10.0)  # copy-on-write: the loader keeps its values
    inputs, _ = next(iter(loader))
    assert inputs.tolist() == [[1.0, 1.0]]
    assert x.tolist() == [[11.0, 11.0]]


@pytest.mark.parametrize(
    "value, error, text",
    [
        ("ab", TypeError, "argument 'samples': Can't extract `str` to `Vec`"),
        (5, TypeError, "argument 'samples': 'int' object cannot be converted to 'Sequence'"),
        ([[Tensor(1, 1, [0.0]), Tensor(1, 1, [0.0])]], TypeError,
         "argument 'samples': 'list' object cannot be converted to 'PyTuple'"),
        ([(Tensor(1, 1, [0.0]),)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([(Tensor(1, 1, [0.0]), 1.5)], TypeError,
         "argument 'samples': 'float' object cannot be converted to 'Tensor'"),
    ],
)
def test_samples_conversion_errors(family, value, error, text):
    for make in family:
        with pytest.raises(error) as info:
            make(value)
        assert str(info.value) == text


def test_nn_samples_argument_is_required():
    with pytest.raises(TypeError, match="^argument 'samples': 'NoneType' object cannot be converted to 'Sequence'$"):
        nn.from_samples(None)
    with pytest.raises(TypeError):
        nn.Dataset.from_pairs()


@pytest.mark.parametrize(
    "cls, name",
    [(nn.DataLoader, "DataLoader"), (nn.DataLoaderIter, "DataLoaderIter"),
     (ds_mod.DataLoader, "DataLoader"), (ds_mod.DataLoaderIterator, "DataLoaderIterator")],
)
def test_loaders_and_iterators_have_no_constructor(cls, name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()


def test_class_surface_of_both_families():
    for cls in (nn.Dataset, nn.DataLoader, nn.DataLoaderIter):
        assert cls.__module__ == "quenlith.nn"
    for cls in (ds_mod.Dataset, ds_mod.DataLoader, ds_mod.DataLoaderIterator):
        assert cls.__module__ == "quenlith.dataset"
    assert nn.Dataset is not ds_mod.Dataset and nn.DataLoader is not ds_mod.DataLoader
    assert not isinstance(ds_mod.DataLoader.from_samples([]), nn.DataLoader)
    assert nn.from_samples.__text_signature__ == "(samples)"
    assert nn.Dataset.from_pairs.__text_signature__ == "(samples)"
    assert nn.Dataset.push.__text_signature__ == "($self, input, target)"
    assert nn.DataLoader.batched.__text_signature__ == "($self, batch_size)"
    assert ds_mod.Dataset.from_samples.__text_signature__ == "(samples=None)"
    assert ds_mod.DataLoader.from_samples.__text_signature__ == "(samples=None)"
    assert ds_mod.Dataset.samples.__text_signature__ == "($self)"
    # The nn data set neither iterates nor lists its samples.
    assert not hasattr(nn.Dataset, "__iter__") and not hasattr(nn.Dataset, "samples")
    with pytest.raises(TypeError):
        nn.Dataset(1)
    for name in ("Dataset", "DataLoader", "DataLoaderIter", "from_samples"):
        assert name in nn.__all__


def test_dataset_submodule_layout():
    assert ds_mod.__name__ == "dataset"
    assert ds_mod.__all__ == ["Dataset", "DataLoader", "DataLoaderIterator"]
    assert "dataset" in dir(quenlith)
    for empty in (ds_mod.Dataset.from_samples(), ds_mod.Dataset.from_samples(None), ds_mod.Dataset()):
        assert len(empty) == 0 and empty.is_empty()
    loader = ds_mod.DataLoader.from_samples()
    assert len(loader) == 0
    with pytest.raises(StopIteration):
        next(loader.iter())


def test_dataset_submodule_data_set_lists_and_iterates_its_samples():
    ds = ds_mod.Dataset()
    ds.push(*sample(0, rows=2))
    ds.push(*sample(1))
    ds.push(*sample(2, rows=3, cols=1))
    listed = ds.samples()
    assert [ids((x, y)) for x, y in listed] == [[0], [1], [2]]
    listed[0][0].add_scaled_(Tensor(2, 2, [1.0] * 4), 1.0)  # the stored sample is not changed
    assert ds.samples()[0][0].tolist() == [[0.0, 0.0], [0.0, 0.0]]
    pairs = list(ds)
    assert [x.shape() for x, _ in pairs] == [(2, 2), (1, 2), (3, 1)]
    assert [ids(p) for p in ds.iter()] == [[0], [1], [2]]


def run_on_thread(fn):
    """fn() on a new thread; returns (result, (exception type name, text) or None)."""
    out = {}

    def worker():
        try:
            out["result"] = fn()
        except BaseException as exc:  # the panic exception derives from BaseException
            out["error"] = (type(exc).__name__, str(exc))

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    return out.get("result"), out.get("error")


def test_nn_loaders_are_refused_on_another_thread_and_the_dataset_twins_work():
    loader = nn.from_samples(samples(4)).batched(2)
    iterator = loader.iter()
    for call, type_path in [
        (lambda: loader.batched(1), "quenlith::nn::PyDataLoader"),
        (lambda: len(loader), "quenlith::nn::PyDataLoader"),
        (lambda: list(loader), "quenlith::nn::PyDataLoader"),
        (lambda: next(iterator), "quenlith::nn::PyDataLoaderIter"),
    ]:
        _, error = run_on_thread(call)
        assert error == ("PanicException", f"{type_path} is unsendable, but sent to another thread")
    assert batch_ids(loader) == [[0, 1], [2, 3]]  # still usable on its own thread
    assert ids(next(iterator)) == [0, 1]

    # nn.Dataset crosses threads; the loader it makes there belongs to that thread.
    ds = nn.Dataset.from_pairs(samples(2))
    result, error = run_on_thread(lambda: (ds.push(*sample(2)), batch_ids(ds.loader()))[1])
    assert error is None and result == [[0], [1], [2]]

    twin = ds_mod.DataLoader.from_samples(samples(4)).batched(2)
    twin_iter = twin.iter()
    result, error = run_on_thread(lambda: (batch_ids(twin), ids(next(twin_iter))))
    assert error is None and result == ([[0, 1], [2, 3]], [0, 1])
    assert ids(next(twin_iter)) == [2, 3]
