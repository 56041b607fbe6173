"""Embedding and LoraLinear: constructors, getters, base tensors; the checked loads (also of Linear)."""
import math

import numpy as np
import pytest

import quenlith
from quenlith import Tensor

nn = quenlith.nn

NOT_STATE = "state dict must be a mapping of str -> Tensor or a sequence of (str, Tensor)"


def state_values(layer):
    return {k: v.tolist() for k, v in layer.state_dict()}


@pytest.mark.parametrize("args, kwargs, key", [
    ((10, 4), {}, "embedding::weight"),
    ((10, 4), {"name": "embedding"}, "embedding::weight"),
    (("tok", 10, 4), {}, "tok::weight"),
    ((10, 4, "tok"), {}, "tok::weight"),
])
def test_embedding_constructor_forms(args, kwargs, key):
    layer = nn.Embedding(*args, **kwargs)
    state = layer.state_dict()
    assert [(k, v.shape()) for k, v in state] == [(key, (10, 4))]
    # The initialiser is deterministic: equal sizes, equal weights.
    assert state[0][1].tolist() == nn.Embedding(10, 4).state_dict()[0][1].tolist()


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((10,), {}, TypeError, "Embedding expects either (vocab_size, embed_dim, *, name=...) or "
                           "(name, vocab_size, embed_dim); got 1 positional arguments"),
    ((1, 2, 3, 4), {}, TypeError, "Embedding expects either (vocab_size, embed_dim, *, name=...) or "
                                  "(name, vocab_size, embed_dim); got 4 positional arguments"),
    (("t", 10, 4), {"name": "u"}, TypeError, "Embedding got multiple values for argument 'name'"),
    ((10, 4), {"dim": 3}, TypeError, "Embedding got unexpected keyword argument 'dim'"),
    ((10, 4), {"name": 5}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ((10, 4, 5), {}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ((10.0, 4), {}, TypeError, "'float' object cannot be interpreted as an integer"),
    ((-1, 4), {}, OverflowError, None),
    ((0, 4), {}, ValueError, None),
    ((10, 0), {}, ValueError, None),
])
def test_embedding_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.Embedding(*args, **kwargs)
    if text is not None:
        assert str(err.value) == text


def test_embedding_gathers_rows_and_accumulates_at_ids():
    layer = nn.Embedding(5, 2)
    weight = np.array(layer.state_dict()[0][1].tolist())
    ids = Tensor(1, 3, [4.0, 0.0, 4.0])
    out = np.array(layer(ids).tolist())
    np.testing.assert_allclose(out[0], np.concatenate([weight[4], weight[0], weight[4]]), rtol=0, atol=0)
    layer.backward(ids, Tensor(1, 6, [1.0] * 6))
    layer.apply_step(0.5)
    after = np.array(layer.state_dict()[0][1].tolist())
    assert not np.array_equal(after[4], weight[4]) and not np.array_equal(after[0], weight[0])
    np.testing.assert_array_equal(after[1:4], weight[1:4])


def test_lora_getters_and_state():
    layer = nn.LoraLinear(4, 8, 2)
    assert (layer.rank, layer.alpha, layer.scale) == (2, 1.0, 0.5)
    assert [(k, v.shape()) for k, v in layer.state_dict()] == [("lora::lora_a", (4, 2)), ("lora::lora_b", (2, 8))]
    assert [(k, v.shape()) for k, v in layer.base_state_dict()] == [("lora::bias", (1, 8)), ("lora::weight", (4, 8))]
    assert nn.LoraLinear(4, 8, 3).scale == float(np.float32(1.0) / np.float32(3.0)) == 0.3333333432674408
    zero = nn.LoraLinear(4, 8, 2, alpha=0.0)
    assert zero.scale == 0.0
    assert nn.LoraLinear(4, 8, 2, alpha=0.1).alpha == 0.10000000149011612
    assert [k for k, _ in nn.LoraLinear(2, 2, 1, name="ad").state_dict()] == ["ad::lora_a", "ad::lora_b"]


@pytest.mark.parametrize("args, kwargs, error, needle", [
    ((4, 8, 2, 1.0), {}, TypeError, None),
    ((4, 8, 0), {}, ValueError, "8"),
    ((0, 8, 2), {}, ValueError, "8"),
    ((4, 8, 2), {"alpha": math.nan}, RuntimeError, "lora_alpha"),
    ((4, 8, 2), {"alpha": math.inf}, RuntimeError, "lora_alpha"),
    ((4, 8, 2), {"name": None}, TypeError, "argument 'name'"),
    ((4, "8", 2), {}, TypeError, "argument 'output_dim'"),
    ((4, 8, -2), {}, OverflowError, None),
])
def test_lora_constructor_errors(args, kwargs, error, needle):
    with pytest.raises(error) as err:
        nn.LoraLinear(*args, **kwargs)
    if needle is not None:
        assert needle in str(err.value)


def test_lora_base_loads_are_all_or_nothing():
    layer = nn.LoraLinear(2, 3, 1)
    base = dict(layer.base_state_dict())
    weight = Tensor(2, 3, [float(i) for i in range(6)])
    bias = Tensor(1, 3, [1.0, 2.0, 3.0])
    layer.load_base_state_dict([("lora::weight", weight), ("lora::bias", bias), ("other", bias)])
    got = dict(layer.base_state_dict())
    assert got["lora::weight"].tolist() == weight.tolist() and got["lora::bias"].tolist() == bias.tolist()
    assert got["lora::weight"].storage_token() == weight.storage_token()
    for state, needle in [
        ([("lora::weight", Tensor(2, 3, [0.0] * 6)), ("lora::bias", Tensor(1, 3, [0.0, math.inf, 0.0]))],
         "lora_base_bias"),
        ([("lora::weight", Tensor(2, 3, [math.nan] + [0.0] * 5)), ("lora::bias", bias)], "lora_base_weight"),
        ([("lora::weight", Tensor(2, 3, [0.0] * 6))], "lora::bias"),
        ([("lora::weight", Tensor(3, 2, [0.0] * 6)), ("lora::bias", bias)], "(2, 3)"),
    ]:
        with pytest.raises(RuntimeError) as err:
            layer.load_base_state_dict(state)
        assert needle in str(err.value)
        assert dict(layer.base_state_dict())["lora::weight"].tolist() == weight.tolist()
    with pytest.raises(TypeError, match="'dict' object cannot be converted to 'Sequence'"):
        layer.load_base_state_dict(dict(base))
    # The base list is not the trainable state.
    with pytest.raises(RuntimeError, match="lora::lora_a"):
        layer.load_state_dict(layer.base_state_dict())
    # The trainable load ignores base names, and no base tensor changes through it.
    layer.load_state_dict(layer.state_dict() + layer.base_state_dict())


SUMMARY_KEYS = ["matched", "compatible", "matched_count", "missing", "shape_mismatched", "extra", "source",
                "matched_subset"]
REPORT_KEYS = ["compatible", "matched", "missing", "shape_mismatched", "extra", "source", "matched_subset",
               "entries"]

# class, constructor, summary form of load_state_dict_checked
CHECKED = {
    "Embedding": (lambda: nn.Embedding(6, 3, name="emb"), True),
    "Linear": (lambda: nn.Linear(3, 2, "fc"), True),
    "LoraLinear": (lambda: nn.LoraLinear(3, 4, 2), False),
}


@pytest.fixture(params=sorted(CHECKED))
def checked(request):
    return CHECKED[request.param]


def replaced(layer, value):
    return [(k, Tensor(*v.shape(), [value] * (v.shape()[0] * v.shape()[1]))) for k, v in layer.state_dict()]


def test_checked_load_of_the_own_state(checked):
    make, summary = checked
    layer = make()
    count = len(layer.state_dict())
    for state in [replaced(layer, 0.5), dict(replaced(layer, 0.25))]:
        result = layer.load_state_dict_checked(state)
        assert list(result) == (SUMMARY_KEYS if summary else REPORT_KEYS)
        assert result["compatible"] is True and result["missing"] == 0 and result["extra"] == 0
        assert result[("matched_count" if summary else "matched")] == count
        assert result["source"] == result["matched_subset"]
        assert len(result["source"]["hash"]) == 16
    assert all(v == [[0.25] * len(v[0])] * len(v) for v in state_values(layer).values())


def test_checked_load_extra_and_missing(checked):
    make, summary = checked
    layer = make()
    base = replaced(layer, 0.5)
    plain = layer.load_state_dict_checked(base)
    extra = layer.load_state_dict_checked(base + [("unused", Tensor(1, 1, [0.0]))])
    assert extra["compatible"] is True and extra["extra"] == 1
    assert extra["source"]["hash"] != plain["source"]["hash"]
    assert extra["matched_subset"]["hash"] == extra["source"]["hash"]
    before = state_values(layer)
    missing = layer.load_state_dict_checked([(k, v) for k, v in replaced(layer, 9.0)[1:]])
    assert missing["compatible"] is False and missing["missing"] == 1
    assert state_values(layer) == before
    if not summary:
        entry = [e for e in missing["entries"] if e["status"] == "missing_source"][0]
        assert list(entry) == ["name", "status", "source_name", "transform", "expected_shape", "source_shape",
                               "original_source_shape"]
        assert entry["source_shape"] is None and entry["name"] == layer.state_dict()[0][0]


@pytest.mark.parametrize("state", ["abc", 3, [("a", Tensor(1, 1, [0.0]), 1)]])
def test_checked_load_refuses_other_forms(checked, state):
    make, _ = checked
    with pytest.raises(TypeError) as err:
        make().load_state_dict_checked(state)
    assert str(err.value) == NOT_STATE


def test_key_mapped_check_and_load(checked):
    make, _ = checked
    layer = make()
    names = [k for k, _ in layer.state_dict()]
    checkpoint = {"ckpt." + k: v for k, v in replaced(layer, 0.75)}
    key_map = {"ckpt." + k: k for k in names}
    before = state_values(layer)
    report = layer.state_dict_compatibility_with_key_map(checkpoint, key_map)
    assert list(report) == REPORT_KEYS and report["compatible"] is True and report["matched"] == len(names)
    assert state_values(layer) == before
    empty = layer.load_state_dict_subset_mapped_checked(checkpoint, {})
    assert list(empty) == SUMMARY_KEYS and empty["compatible"] is False
    assert state_values(layer) == before
    loaded = layer.load_state_dict_subset_mapped_checked(checkpoint, key_map)
    assert loaded["compatible"] is True and loaded["matched_count"] == len(names)
    assert all(v == [[0.75] * len(v[0])] * len(v) for v in state_values(layer).values())
    with pytest.raises(TypeError, match="key_map must be a dict"):
        layer.state_dict_compatibility_with_key_map(checkpoint, [("a", "b")])
    with pytest.raises(ValueError, match="unsupported state_dict transform 'spin'"):
        layer.load_state_dict_subset_mapped_checked(
            checkpoint, {"ckpt." + names[0]: {"target": names[0], "transform": "spin"}})


def test_lora_base_key_mapped_loads():
    layer = nn.LoraLinear(2, 3, 1)
    weight_t = Tensor(3, 2, [float(i) for i in range(6)])
    checkpoint = [("w", weight_t), ("b", Tensor(1, 3, [7.0, 8.0, 9.0]))]
    key_map = {"w": {"target": "lora::weight", "transform": "transpose"}, "b": "lora::bias"}
    before = {k: v.tolist() for k, v in layer.base_state_dict()}
    report = layer.base_state_dict_compatibility_with_key_map(checkpoint, key_map)
    assert report["compatible"] is True and report["matched"] == 2
    assert {k: v.tolist() for k, v in layer.base_state_dict()} == before
    summary = layer.load_base_from_state_dict_mapped(checkpoint, key_map)
    assert summary["compatible"] is True
    got = {k: v.tolist() for k, v in layer.base_state_dict()}
    assert got["lora::weight"] == np.array(weight_t.tolist()).T.tolist()
    assert got["lora::bias"] == [[7.0, 8.0, 9.0]]
    # A compatible map whose values fail the base check loads neither tensor.
    bad = [("w", weight_t), ("b", Tensor(1, 3, [math.inf, 0.0, 0.0]))]
    with pytest.raises(RuntimeError, match="lora_base_bias"):
        layer.load_base_from_state_dict_mapped(bad, key_map)
    assert {k: v.tolist() for k, v in layer.base_state_dict()} == got


def test_method_signatures():
    for cls in [nn.Embedding, nn.Linear, nn.LoraLinear]:
        assert cls.load_state_dict_checked.__text_signature__ == "($self, state)"
        assert cls.state_dict_compatibility_with_key_map.__text_signature__ == "($self, checkpoint, key_map)"
        assert cls.load_state_dict_subset_mapped_checked.__text_signature__ == "($self, checkpoint, key_map)"
    assert nn.Embedding.__text_signature__ == "(*args, **kwargs)"
    assert nn.LoraLinear.__text_signature__ == '(input_dim, output_dim, rank, *, alpha=1.0, name="lora")'
    assert nn.LoraLinear.base_state_dict.__text_signature__ == "($self)"
    assert nn.LoraLinear.load_base_state_dict.__text_signature__ == "($self, state)"
    assert nn.LoraLinear.base_state_dict_compatibility_with_key_map.__text_signature__ == \
        "($self, checkpoint, key_map)"
    assert nn.LoraLinear.load_base_from_state_dict_mapped.__text_signature__ == "($self, checkpoint, key_map)"


def fnv1a_state_hash(state):
    """The state hash computed here from its definition: FNV-1a 64 over the entries in byte order of the name,
    each as its name's bytes, rows and cols as 8 little-endian bytes, then its values as little-endian f32."""
    h = 0xcbf29ce484222325
    for name, tensor in sorted(state, key=lambda e: e[0].encode()):
        rows, cols = tensor.shape()
        data = name.encode() + rows.to_bytes(8, "little") + cols.to_bytes(8, "little")
        data += np.asarray(tensor.tolist(), dtype="<f4").reshape(-1).tobytes()
        for byte in data:
            h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def test_report_hashes_are_fnv1a_of_the_given_state(checked):
    make, _ = checked
    layer = make()
    rng = np.random.default_rng(3)
    given = [(k, Tensor(*v.shape(), rng.standard_normal(v.shape()[0] * v.shape()[1]).astype(np.float32).tolist()))
             for k, v in layer.state_dict()]
    given = list(reversed(given)) + [("Z-extra", Tensor(1, 2, [-0.0, 1.5]))]  # order and case must not matter
    report = layer.load_state_dict_checked(given)
    assert report["source"]["hash"] == fnv1a_state_hash(given)
    assert report["matched_subset"]["hash"] == report["source"]["hash"]


def test_torch_linear_weights_reach_a_lora_base_through_a_transpose_rule():
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    reference = torch.nn.Linear(5, 3)
    from_torch = quenlith.compat.torch.from_torch
    checkpoint = {"fc.weight": from_torch(reference.weight.detach()),
                  "fc.bias": from_torch(reference.bias.detach().reshape(1, 3))}
    layer = nn.LoraLinear(5, 3, 2)
    # Zero adapters, so the layer's output is its base's.
    layer.load_state_dict([(k, Tensor(*v.shape(), [0.0] * (v.shape()[0] * v.shape()[1])))
                           for k, v in layer.state_dict()])
    report = layer.load_base_from_state_dict_mapped(
        checkpoint, {"fc.weight": {"target": "lora::weight", "transform": "transpose"}, "fc.bias": "lora::bias"})
    assert report["compatible"] is True
    x = torch.randn(4, 5)
    ours = np.array(layer.forward(from_torch(x)).tolist(), dtype=np.float32)
    theirs = reference(x).detach().numpy()
    np.testing.assert_allclose(ours, theirs, rtol=1e-6, atol=1e-6)
