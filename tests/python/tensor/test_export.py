import math

import numpy as np
import pytest

import quenlith

export = quenlith.export
PyQatObserver = export.PyQatObserver


def f32(x):
    return float(np.float32(x))


def test_submodule_contents_in_order():
    assert export.__all__ == ["PyQatObserver", "PyQuantizationReport", "PyStructuredPruningReport",
                              "PyCompressionReport", "structured_prune", "compress_weights", "__doc__"]
    assert export.__doc__ == "Quantization-aware export and structured pruning helpers"
    assert PyQatObserver.__module__ == "quenlith.export"
    assert PyQatObserver.__text_signature__ == \
        "(bit_width=8, ema_decay=0.9, clamp_value=..., epsilon=1e-6, symmetric=True)"
    assert export.structured_prune.__text_signature__ == \
        "(weights, block_size=32, target_sparsity=0.5, min_l2_keep=1e-4)"
    assert export.compress_weights.__text_signature__ == \
        "(weights, observer, pruning_config=None, latency_hint=0.25)"


@pytest.mark.parametrize("cls", [export.PyQuantizationReport, export.PyStructuredPruningReport,
                                 export.PyCompressionReport])
def test_reports_cannot_be_built_from_python(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    "kwargs, weight, expected_source",
    [
        ({}, 10.0, 6.0),                       # default clamp 6
        ({"clamp_value": None}, 10.0, 10.0),   # no clamp
        ({"clamp_value": 2.0}, -10.0, -2.0),
    ],
)
def test_clamp_value_default_none_and_number(kwargs, weight, expected_source):
    obs = PyQatObserver(**kwargs)
    obs.observe([-10.0, 10.0])
    values, report = obs.quantize([weight])
    scale = np.float32(20) / np.float32(255)
    q = np.round((np.float32(expected_source) + np.float32(10)) / scale)
    assert values == [float(np.float32(q * scale - np.float32(10)))]
    assert report.scale == float(scale)
    assert report.observed_steps == 1


def test_quantize_reports_and_dict():
    obs = PyQatObserver(symmetric=False)
    obs.observe([-1.0, 2.0])
    values, report = obs.quantize([0.0, 0.5])
    assert report.bit_width == 8
    assert report.zero_point == 85.0
    assert report.scale == f32(np.float32(3) / np.float32(255))
    d = report.as_dict()
    assert list(d) == ["bit_width", "observed_min", "observed_max", "scale", "zero_point", "quant_error",
                       "observed_steps"]
    assert (d["observed_min"], d["observed_max"]) == (-1.0, 2.0)
    assert isinstance(d["bit_width"], int) and isinstance(d["observed_steps"], int)
    assert d["quant_error"] == report.quant_error


def test_quantize_empty_list_reports_zeros():
    obs = PyQatObserver(bit_width=4)
    obs.observe([1.0, 2.0])
    values, report = obs.quantize([])
    assert values == []
    assert report.as_dict() == {"bit_width": 4, "observed_min": 0.0, "observed_max": 0.0, "scale": 0.0,
                                "zero_point": 0.0, "quant_error": 0.0, "observed_steps": 0}


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"bit_width": "8"}, TypeError, r"^argument 'bit_width': "),
        ({"bit_width": 256}, OverflowError, None),
        ({"symmetric": 1}, TypeError, r"^argument 'symmetric': "),
        ({"clamp_value": "x"}, TypeError, r"^argument 'clamp_value': "),
    ],
)
def test_observer_argument_errors(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        PyQatObserver(**kwargs)


def test_invalid_clamp_is_refused_when_quantising():
    obs = PyQatObserver(clamp_value=-1.0)
    with pytest.raises(ValueError, match=r"^clamp value must be zero or positive, got -1$"):
        obs.quantize([1.0])


def test_structured_prune_results_and_dict():
    weights = [1.0, 1.0, 0.1, 0.1, 3.0, 3.0]
    pruned, report = export.structured_prune(weights, 2, 0.5, 0.0)
    assert pruned == [1.0, 1.0, 0.0, 0.0, 3.0, 3.0]
    assert weights == [1.0, 1.0, 0.1, 0.1, 3.0, 3.0]
    assert (report.block_size, report.pruned_blocks, report.kept_blocks) == (2, 1, 2)
    assert report.achieved_sparsity == f32(np.float32(1) / np.float32(3))
    d = report.as_dict()
    assert list(d) == ["target_sparsity", "achieved_sparsity", "block_size", "pruned_blocks", "kept_blocks",
                       "l2_error"]
    assert d["l2_error"] == pytest.approx(math.sqrt(0.02), rel=1e-6)


def test_structured_prune_defaults_and_empty_list():
    pruned, report = export.structured_prune([])
    assert pruned == []
    assert report.as_dict() == {"target_sparsity": 0.5, "achieved_sparsity": 0.0, "block_size": 32,
                                "pruned_blocks": 0, "kept_blocks": 0, "l2_error": 0.0}
    # min_l2_keep defaults to the single-precision 1e-4: a block of norm 5e-5 goes.
    pruned, report = export.structured_prune([5e-5, 1.0], 1, 0.0)
    assert pruned == [0.0, 1.0]


@pytest.mark.parametrize(
    "args, message",
    [
        (([1.0], 0, 0.5), "block size must be greater than zero"),
        (([1.0], 0, 1.5), "block size must be greater than zero"),
        (([1.0], 2, 1.5), "invalid sparsity target 1.5 (expected 0.0..=1.0)"),
        (([1.0], 2, -0.25), "invalid sparsity target -0.25 (expected 0.0..=1.0)"),
    ],
)
def test_structured_prune_errors(args, message):
    with pytest.raises(ValueError) as info:
        export.structured_prune(*args)
    assert str(info.value) == message


def test_compress_without_pruning():
    weights = [0.0, 0.5, -1.0, 0.0]
    compressed, report = export.compress_weights(weights, PyQatObserver())
    assert weights == [0.0, 0.5, -1.0, 0.0]
    assert report.has_quantization() and not report.has_pruning()
    d = report.as_dict()
    assert list(d) == ["original_params", "remaining_params", "estimated_latency_reduction", "quantization"]
    # The symmetric grid has no point at 0, so no weight ends up zero.
    assert (report.original_params, report.remaining_params) == (4, 4)
    assert report.estimated_latency_reduction == 0.0
    assert all(v != 0.0 for v in compressed)


@pytest.mark.parametrize(
    "weights, hint, remaining, estimate",
    [
        ([0.1, -0.2, 0.3, -0.4], 0.25, 2, 0.5),
        ([0.1, -0.2, 0.3, -0.4], 0.75, 2, 0.75),
        ([], 0.25, 0, 1.0),
        ([], 3.0, 0, 3.0),
    ],
)
def test_compress_with_pruning(weights, hint, remaining, estimate):
    compressed, report = export.compress_weights(weights, PyQatObserver(), (1, 0.5, 0.0), hint)
    assert report.has_pruning()
    assert report.original_params == len(weights)
    assert report.remaining_params == remaining
    assert report.estimated_latency_reduction == estimate
    assert list(report.as_dict())[-2:] == ["quantization", "pruning"]
    assert sum(1 for v in compressed if v != 0.0) == remaining


@pytest.mark.parametrize("config", [[1, 0.5, 0.0], (1, 0.5), ("a", 0.5, 0.0)])
def test_pruning_config_must_be_a_triple(config):
    with pytest.raises(TypeError, match=r"^argument 'pruning_config': "):
        export.compress_weights([1.0], PyQatObserver(), config)


def test_compress_observer_argument_and_failed_pruning_keeps_observation():
    with pytest.raises(TypeError, match=r"^argument 'observer': "):
        export.compress_weights([1.0], object())
    obs = PyQatObserver(symmetric=False)
    with pytest.raises(ValueError, match=r"^block size must be greater than zero$"):
        export.compress_weights([-1.0, 2.0], obs, (0, 0.5, 0.0))
    _, report = obs.quantize([0.0])
    assert report.observed_steps == 1
    assert report.as_dict()["observed_min"] == -1.0
