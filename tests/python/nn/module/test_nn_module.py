"""The nn submodule as a whole: its entries in their fixed order, its __all__, the
names copied to the top level, and the second module name."""
import sys

import pytest

import quenlith
import quenlith_native

nn = quenlith.nn

ORDER = [
    "Identity", "Linear", "LoraLinear", "Embedding", "FeatureReorder2d", "VellixRnn", "WaveGate", "WaveRnn",
    "ZSpaceMixer", "ZSpaceProjector", "ZSpaceSoftmax", "ZSpaceCoherenceScan", "ZSpaceCoherenceWaveBlock", "Relu",
    "Gelu", "LayerNorm", "ZSpaceLayerNorm", "BatchNorm1d", "ZSpaceBatchNorm1d", "Sequential", "MeanSquaredError",
    "CategoricalCrossEntropy", "HyperbolicCrossEntropy", "CrossEntropy", "FocalLoss", "ContrastiveLoss",
    "TripletLoss", "RoundtableConfig", "SoftLogicConfig", "RoundtableSchedule", "EpochStats", "ModuleTrainer",
    "DesireTrainerBridge", "DesireRoundtableBridge", "DesireTelemetryBundle", "MaxwellDesireBridge", "NarrativeHint",
    "NarrativeSummary", "DesirePipeline", "NonLiner", "Scaler", "ZConv", "ZConv6DA", "ZPooling", "Dropout", "Pool2d",
    "Dataset", "DataLoader", "DataLoaderIter",
    "is_swap_invariant", "reorder_feature_tensor", "conv_output_shape", "pool_output_shape", "save_json",
    "load_json", "save_bincode", "load_bincode",
    "CoherenceChannelReport", "CoherenceSignature", "CoherenceObservation", "PreDiscardTelemetry",
    "PreDiscardPolicy", "PreDiscardSnapshot", "CoherenceDiagnostics", "ZSpaceCoherenceSequencer",
    "ZSpaceTraceRecorder", "MellinBasis", "ZSpaceVae", "ZSpaceVaeState", "ZSpaceVaeStats", "ZSpaceVaeBatchStats",
    "ZSpaceTextVae", "ZRelativityModule", "CurvatureScheduler", "SpectralLearningRatePolicy", "CurvatureDecision",
    "from_samples",
]

ALL = [
    "Identity", "Linear", "LoraLinear", "Embedding", "FeatureReorder2d", "VellixRnn", "WaveGate", "WaveRnn",
    "ZSpaceMixer", "ZSpaceProjector", "ZSpaceSoftmax", "ZSpaceCoherenceScan", "ZSpaceCoherenceWaveBlock", "Relu",
    "Gelu", "LayerNorm", "ZSpaceLayerNorm", "BatchNorm1d", "ZSpaceBatchNorm1d", "Sequential", "MeanSquaredError",
    "CategoricalCrossEntropy", "HyperbolicCrossEntropy", "CrossEntropy", "FocalLoss", "ContrastiveLoss",
    "TripletLoss", "RoundtableConfig", "RoundtableSchedule", "EpochStats", "ModuleTrainer", "DesireTrainerBridge",
    "DesireRoundtableBridge", "DesireTelemetryBundle", "MaxwellDesireBridge", "NarrativeHint", "NarrativeSummary",
    "DesirePipeline", "save_json", "load_json", "save_bincode", "load_bincode", "NonLiner", "Scaler", "ZConv",
    "ZConv6DA", "ZPooling", "Dropout", "Pool2d", "Dataset", "DataLoader", "DataLoaderIter",
    "CoherenceChannelReport", "CoherenceDiagnostics", "PreDiscardTelemetry", "PreDiscardPolicy",
    "PreDiscardSnapshot", "ZSpaceCoherenceSequencer", "ZSpaceTraceRecorder", "MellinBasis", "ZSpaceVae",
    "ZSpaceVaeState", "ZSpaceVaeStats", "ZSpaceVaeBatchStats", "ZSpaceTextVae", "ZRelativityModule",
    "CurvatureScheduler", "SpectralLearningRatePolicy", "CurvatureDecision", "from_samples",
    "reorder_feature_tensor", "conv_output_shape", "pool_output_shape",
]

TOP_LEVEL = [
    "Identity", "Linear", "LoraLinear", "ZSpaceProjector", "Relu", "Gelu", "LayerNorm", "ZSpaceLayerNorm",
    "BatchNorm1d", "ZSpaceBatchNorm1d", "Sequential", "MeanSquaredError", "NonLiner", "Scaler", "ZConv",
    "ZConv6DA", "ZPooling", "FeatureReorder2d", "WaveGate", "WaveRnn", "ZSpaceMixer", "Dropout", "Pool2d",
    "ZSpaceCoherenceSequencer", "ZSpaceTraceRecorder", "MellinBasis", "ZSpaceVae", "ZSpaceVaeBatchStats",
    "ZSpaceTextVae", "CurvatureScheduler", "SpectralLearningRatePolicy", "CurvatureDecision",
    "CoherenceChannelReport", "CoherenceSignature", "CoherenceObservation", "PreDiscardTelemetry",
    "PreDiscardPolicy", "PreDiscardSnapshot", "CoherenceDiagnostics", "ZRelativityModule", "is_swap_invariant",
]


def entries(module):
    return [name for name in vars(module) if not name.startswith("__")]


def test_the_lists_have_their_sizes():
    assert (len(ORDER), len(set(ORDER)), len(ALL), len(set(ALL)), len(TOP_LEVEL)) == (77, 77, 73, 73, 41)
    assert set(ALL) == set(ORDER) - {"SoftLogicConfig", "CoherenceSignature", "CoherenceObservation",
                                     "is_swap_invariant"}


@pytest.mark.parametrize("module", [quenlith, quenlith_native], ids=["quenlith", "quenlith_native"])
def test_entries_stand_in_the_fixed_order(module):
    sub = module.nn
    # Every entry of the order is built, in the order's own sequence.
    assert entries(sub) == ORDER
    assert sub.__all__ == ALL
    assert sub.__name__ == "nn" and sub.__doc__ == "Quenlith neural network primitives"
    assert sub.__package__ in (None, "")


def test_attribute_only_names_stay_out_of_all():
    for name in ["SoftLogicConfig", "CoherenceSignature", "CoherenceObservation", "is_swap_invariant"]:
        assert name not in nn.__all__


def test_the_alias_is_the_original_class():
    assert nn.CrossEntropy is nn.HyperbolicCrossEntropy and "CrossEntropy" in nn.__all__


def test_classes_carry_the_submodule_path():
    for name in entries(nn):
        value = getattr(nn, name)
        if isinstance(value, type):
            assert value.__module__ == "quenlith.nn", name


def test_copied_names_are_the_same_objects():
    for name in TOP_LEVEL:
        assert getattr(quenlith, name) is getattr(nn, name), name
    assert quenlith.Sequential is nn.Sequential
    # Names outside the copied list stay in the submodule.
    for name in ["Embedding", "VellixRnn", "ZSpaceSoftmax", "ZSpaceVaeState", "save_json", "from_samples"]:
        assert getattr(quenlith, name, None) is not getattr(nn, name), name
    assert "nn" in quenlith.__all__ and quenlith.nn is nn


def test_nothing_enters_sys_modules():
    assert "quenlith.nn" not in sys.modules
    assert sys.modules.get("nn") is not nn
    assert all(module is not nn and module is not quenlith_native.nn for module in list(sys.modules.values()))


def test_the_second_module_name_shares_the_classes():
    assert quenlith_native.nn is not nn
    for name in entries(nn):
        value = getattr(nn, name)
        if isinstance(value, type):
            assert getattr(quenlith_native.nn, name) is value, name
    assert quenlith_native.Sequential is quenlith.Sequential
