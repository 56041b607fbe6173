import math

import numpy as np
import pytest

import quenlith

torch = pytest.importorskip("torch")

ss = quenlith.selfsup
F32_EPS = float(np.finfo(np.float32).eps)


def f32(x):
    return float(np.float32(x))


def test_submodule_names_docs_and_signatures():
    assert quenlith.selfsup is ss
    assert ss.__all__ == ["info_nce", "masked_mse"]
    assert ss.__doc__ == "Self-supervised objectives exposed from native implementations."
    assert ss.info_nce.__text_signature__ == "(anchors, positives, temperature=0.07, normalize=True)"
    assert ss.masked_mse.__text_signature__ == "(predictions, targets, mask_indices)"


def test_info_nce_dict_layout_and_default_temperature():
    r = ss.info_nce([[1.0, 0.0], [0.0, 1.0]], [[1.0, 0.0], [0.0, 1.0]])
    assert list(r) == ["loss", "logits", "labels", "batch", "temperature", "normalized"]
    assert r["temperature"] == 0.07000000029802322
    assert r["normalized"] is True and r["labels"] == [0, 1] and r["batch"] == 2
    assert r["logits"] == [[f32(1 / f32(0.07)), 0.0], [0.0, f32(1 / f32(0.07))]]
    r = ss.info_nce(((1, 2),), [(3.0, 4.0)], temperature=2, normalize=False)
    assert (r["temperature"], r["normalized"], r["logits"], r["loss"]) == (2.0, False, [[11.0 / 2]], 0.0)


def test_masked_mse_dict_layout():
    r = ss.masked_mse([[1.0, 2.0], [5.0, 5.0]], [[0.0, 0.0], [0.0, 0.0]], [[0], []])
    assert list(r) == ["loss", "total_masked", "per_example"]
    assert r == {"loss": 0.5, "total_masked": 1, "per_example": [1.0, 0.0]}
    r = ss.masked_mse([[0.0, 2.0, 1.0]], [[0.0, 0.0, 0.0]], [(1, 1, 2)])
    assert r == {"loss": 3.0, "total_masked": 3, "per_example": [3.0]}


@pytest.mark.parametrize("n", [1, 2, 7])
def test_zero_rows_give_zero_logits_and_log_n(n):
    zeros = [[0.0] * 3] * n
    r = ss.info_nce(zeros, zeros, 0.5)
    assert r["logits"] == [[0.0] * n] * n
    assert r["loss"] == pytest.approx(math.log(n), rel=1e-6)


def test_identical_rows_and_one_pair():
    rows = [[1.0, 2.0, 3.0], [-4.0, 0.5, 2.0]]
    r = ss.info_nce(rows, rows, 0.1)
    assert [r["logits"][i][i] for i in range(2)] == pytest.approx([1 / 0.1] * 2, rel=1e-6)
    one = ss.info_nce([[3.0, 4.0]], [[4.0, 3.0]], 0.5)
    assert one["loss"] == 0.0
    assert one["logits"] == [[pytest.approx(0.96 / 0.5, rel=1e-6)]]


@pytest.mark.parametrize(
    "anchors, positives, kwargs, message",
    [
        ([[1.0]], [[1.0]], {"temperature": 0.0}, "invalid argument: temperature must be > 0, got 0"),
        ([[1.0]], [[1.0]], {"temperature": -0.5}, "invalid argument: temperature must be > 0, got -0.5"),
        ([[1.0]], [[1.0]], {"temperature": math.inf}, "invalid argument: temperature must be > 0, got inf"),
        ([[1.0]], [[1.0]], {"temperature": math.nan}, "invalid argument: temperature must be > 0, got NaN"),
        # Narrowed to f32 first: 1e-50 is 0.
        ([[1.0]], [[1.0]], {"temperature": 1e-50}, "invalid argument: temperature must be > 0, got 0"),
        ([], [], {"temperature": -1.0}, "invalid argument: temperature must be > 0, got -1"),
        ([], [[1.0]], {}, "invalid argument: contrastive batches must be non-empty"),
        ([[1.0], [2.0]], [[1.0]], {}, "shape mismatch: batch mismatch (anchors=2, positives=1)"),
        ([[], []], [[1.0], [1.0]], {}, "invalid argument: feature dimension must be > 0"),
        ([[1.0, 2.0, 3.0], [1.0, 2.0]], [[1.0], [1.0]], {}, "shape mismatch: anchor row 1 has dim 2 (expected 3)"),
        ([[1.0, 2.0], [1.0, 2.0]], [[1.0, 2.0], [1.0]], {},
         "shape mismatch: positive row 1 has dim 1 (expected 2)"),
    ],
)
def test_info_nce_errors(anchors, positives, kwargs, message):
    with pytest.raises(ValueError) as info:
        ss.info_nce(anchors, positives, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "predictions, targets, masks, message",
    [
        ([], [], [], "invalid argument: predictions must be non-empty"),
        ([[1.0]], [[1.0], [2.0]], [[0]], "shape mismatch: batch mismatch (pred=1, target=2, mask=1)"),
        ([[1.0, 2.0], [1.0]], [[1.0, 2.0], [1.0, 2.0]], [[0], [0]],
         "shape mismatch: prediction row 1 has dim 1 (expected 2)"),
        ([[1.0, 2.0], [1.0, 2.0]], [[1.0, 2.0], [1.0]], [[0], [0]],
         "shape mismatch: target row 1 has dim 1 (expected 2)"),
        ([[]], [[]], [[0]], "shape mismatch: mask index 0 out of bounds for sample 0"),
        ([[1.0], [1.0]], [[1.0], [1.0]], [[0], [0, 1]], "shape mismatch: mask index 1 out of bounds for sample 1"),
        ([[1.0], [1.0]], [[1.0], [1.0]], [[], []], "invalid argument: mask selects zero elements"),
    ],
)
def test_masked_mse_errors(predictions, targets, masks, message):
    with pytest.raises(ValueError) as info:
        ss.masked_mse(predictions, targets, masks)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: ss.info_nce("ab", [[1.0]]), "anchors"),
        (lambda: ss.info_nce([[1.0]], ["ab"]), "positives"),
        (lambda: ss.info_nce([[1.0]], [["1"]]), "positives"),
        (lambda: ss.info_nce([[1.0]], [1.0]), "positives"),
        (lambda: ss.info_nce([[1.0]], [[1.0]], "0.1"), "temperature"),
        (lambda: ss.info_nce([[1.0]], [[1.0]], 0.1, 1), "normalize"),
        (lambda: ss.info_nce([[1.0]], [[1.0]], 0.1, None), "normalize"),
        # Conversion comes before every value check (here the bad temperature).
        (lambda: ss.info_nce([[1.0]], "x", -1.0), "positives"),
        (lambda: ss.masked_mse([[1.0]], [[1.0]], "0"), "mask_indices"),
        (lambda: ss.masked_mse([[1.0]], [[1.0]], [[0.5]]), "mask_indices"),
        (lambda: ss.masked_mse([], [[None]], []), "targets"),
    ],
)
def test_conversion_errors_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call()


def test_negative_mask_index_is_an_overflow():
    with pytest.raises(OverflowError):
        ss.masked_mse([[1.0]], [[1.0]], [[-1]])


def test_non_finite_values_propagate():
    r = ss.info_nce([[math.nan, 1.0], [1.0, 1.0]], [[1.0, 0.0], [0.0, 1.0]], 1.0)
    assert math.isnan(r["loss"]) and math.isnan(r["logits"][0][0])
    m = ss.masked_mse([[math.inf]], [[0.0]], [[0]])
    assert m["loss"] == math.inf


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("n, d, seed", [(5, 3, 0), (33, 17, 1), (64, 130, 2)])
def test_info_nce_matches_torch_and_numpy(n, d, seed, normalize):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, d)).astype(np.float32)
    p = (a + 0.3 * rng.standard_normal((n, d))).astype(np.float32)
    temperature = 0.2 if normalize else 5.0
    r = ss.info_nce(a.tolist(), p.tolist(), temperature, normalize)
    logits = np.array(r["logits"], dtype=np.float32)
    a64, p64 = a.astype(np.float64), p.astype(np.float64)
    if normalize:
        a64 = a64 / np.linalg.norm(a64, axis=1, keepdims=True)
        p64 = p64 / np.linalg.norm(p64, axis=1, keepdims=True)
    np.testing.assert_allclose(logits, a64 @ p64.T / np.float32(temperature), rtol=1e-5, atol=1e-5)
    expected = torch.nn.functional.cross_entropy(torch.from_numpy(logits), torch.tensor(r["labels"])).item()
    assert r["loss"] == pytest.approx(expected, rel=1e-5, abs=1e-5)
    assert r["labels"] == list(range(n)) and r["batch"] == n


# Finite rows whose f32 dot products or norm products overflow: the cosines are
# still those of the rows (the f32 forms gave inf / inf = NaN or v / inf = 0).
LARGE_ROWS = [
    ([[1e20, 1e20], [1.0, 0.0]], [[1e20, 1e20], [1.0, 0.0]]),
    ([[3e19, 0.0], [0.0, 1.0]], [[3e19, 0.0], [0.0, 1.0]]),
    ([[1.9e19, 0.0], [1.0, 1.0]], [[1.7e19, 8e18], [1.0, -1.0]]),  # the dot is finite, the norm product not
    ([[3e38, 3e38], [3e38, -3e38]], [[3e38, 3e38], [-3e38, -3e38]]),
]


@pytest.mark.parametrize("anchors, positives", LARGE_ROWS)
def test_info_nce_cosines_of_large_rows(anchors, positives):
    temperature = 0.1
    r = ss.info_nce(anchors, positives, temperature)
    a = np.array(anchors, dtype=np.float64)
    p = np.array(positives, dtype=np.float64)
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    p /= np.linalg.norm(p, axis=1, keepdims=True)
    want = a @ p.T / np.float32(temperature)
    logits = np.array(r["logits"], dtype=np.float64)
    np.testing.assert_allclose(logits, want, rtol=1e-6, atol=1e-6)
    shifted = want - want.max(axis=1, keepdims=True)
    loss = np.mean(np.log(np.exp(shifted).sum(axis=1)) - np.diag(shifted))
    assert r["loss"] == pytest.approx(loss, rel=1e-5, abs=1e-6)


@pytest.mark.parametrize("seed", [0, 1])
def test_masked_mse_matches_numpy(seed):
    rng = np.random.default_rng(seed)
    pred = rng.standard_normal((6, 9)).astype(np.float32)
    target = rng.standard_normal((6, 9)).astype(np.float32)
    masks = [list(rng.integers(0, 9, size=k)) for k in (3, 0, 9, 1, 4, 2)]
    masks = [[int(i) for i in m] for m in masks]
    r = ss.masked_mse(pred.tolist(), target.tolist(), masks)
    per = [float(np.mean((pred[j, m] - target[j, m]) ** 2)) if m else 0.0 for j, m in enumerate(masks)]
    assert r["per_example"] == pytest.approx(per, rel=1e-5)
    assert r["loss"] == pytest.approx(sum(per) / 6, rel=1e-5)
    assert r["total_masked"] == sum(len(m) for m in masks)
