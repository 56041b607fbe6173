"""The settings methods of quenlith.nn.ModuleTrainer: realgrad, clipping, text
infusion, soft logic, desire bridges, curvature scheduler, spectral policy and
the ZSpaceTrace coherence bridge, and the environment families they read (in
child interpreters). What Python cannot read back (the pending infusion, the
installed copies, the shared bridges) is checked on the record by the binding
tests in C++."""
import json
import math
import textwrap

import pytest

import quenlith
from layer_threads import raised_on_another_thread
from test_nn_trainer_settings import SOFTLOGIC_DEFAULTS, SOFTLOGIC_FIELDS, scheduler_state, softlogic_values

nn = quenlith.nn
inf, nan = math.inf, math.nan

SWITCHES = [
    ("enable_realgrad", "($self, learning_rate)"), ("disable_realgrad", "($self)"),
    ("enable_curvature_scheduler", "($self, scheduler)"), ("disable_curvature_scheduler", "($self)"),
    ("enable_spectral_learning_rate", "($self, policy=None)"), ("disable_spectral_learning_rate", "($self)"),
    ("enable_zspace_trace_coherence_bridge", "($self)"), ("disable_zspace_trace_coherence_bridge", "($self)"),
    ("set_grad_clip_max_norm", "($self, max_norm)"), ("clear_grad_clip_max_norm", "($self)"),
    ("set_text_infusion", '($self, text, *, every="epoch", mode="blend")'), ("clear_text_infusion", "($self)"),
    ("softlogic_config", "($self)"), ("set_softlogic_config", "($self, config=None)"),
    ("reset_softlogic", "($self)"), ("enable_desire_telemetry", "($self, bundle)"),
    ("disable_desire_roundtable_bridge", "($self)"),
]


def test_signatures_and_read_only_properties():
    for name, sig in SWITCHES:
        assert getattr(nn.ModuleTrainer, name).__text_signature__ == sig, name
    trainer = nn.ModuleTrainer()
    assert (trainer.real_learning_rate, trainer.grad_clip_max_norm) == (None, None)
    for name in ["real_learning_rate", "grad_clip_max_norm"]:
        with pytest.raises(AttributeError):
            setattr(trainer, name, 1.0)


@pytest.mark.parametrize("rate", [0.0, -1.0, nan, inf, 1e39, 1e-50])
def test_realgrad_ignores_unusable_rates(rate):
    trainer = nn.ModuleTrainer()
    assert trainer.enable_realgrad(rate) is None
    assert trainer.real_learning_rate is None
    trainer.enable_realgrad(0.001)
    trainer.enable_realgrad(rate)
    assert trainer.real_learning_rate == 0.0010000000474974513


def test_realgrad_on_replace_and_off():
    trainer = nn.ModuleTrainer()
    trainer.enable_realgrad(1e-40)  # a positive subnormal f32 is taken
    assert trainer.real_learning_rate == pytest.approx(1e-40, rel=1e-2)
    trainer.enable_realgrad(2)
    assert trainer.real_learning_rate == 2.0
    assert trainer.disable_realgrad() is None and trainer.real_learning_rate is None
    with pytest.raises(TypeError, match="^argument 'learning_rate'"):
        trainer.enable_realgrad("0.1")
    with pytest.raises(TypeError):
        trainer.enable_realgrad()


@pytest.mark.parametrize("second", [0.0, -2.0, nan, inf, 1e39])
def test_a_rejected_clip_clears_the_clip(second):
    trainer = nn.ModuleTrainer()
    assert trainer.set_grad_clip_max_norm(1.0) is None
    assert trainer.grad_clip_max_norm == 1.0
    trainer.set_grad_clip_max_norm(second)
    assert trainer.grad_clip_max_norm is None
    trainer.set_grad_clip_max_norm(0.5)
    assert trainer.clear_grad_clip_max_norm() is None and trainer.grad_clip_max_norm is None
    with pytest.raises(TypeError, match="^argument 'max_norm'"):
        trainer.set_grad_clip_max_norm(None)


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("hi",), {"every": "Weekly"}, ValueError, "invalid every=weekly. Expected 'once', 'epoch', or 'batch'"),
    (("hi",), {"mode": "MIX"}, ValueError, "invalid mode=mix. Expected 'blend' or 'separate'"),
    (("   ",), {}, ValueError, "text_infusion must not be empty for this computation"),
    (("",), {"every": "never"}, ValueError, "invalid every=never. Expected 'once', 'epoch', or 'batch'"),
    (("",), {"mode": "x"}, ValueError, "invalid mode=x. Expected 'blend' or 'separate'"),
    (("hi",), {"every": "NEVER", "mode": "x"}, ValueError, "invalid every=never. Expected 'once', 'epoch', or 'batch'"),
    (("\u2003\n",), {"every": "BATCH", "mode": "Separate"}, ValueError,
     "text_infusion must not be empty for this computation"),
    ((b"hi",), {}, TypeError, "argument 'text'"),
    (("hi",), {"every": 1}, TypeError, "argument 'every'"),
    ((None,), {"mode": 1}, TypeError, "argument 'text'"),
    (("hi", "epoch"), {}, TypeError, None),
])
def test_text_infusion_errors_in_order(args, kwargs, error, text):
    trainer = nn.ModuleTrainer()
    with pytest.raises(error) as info:
        trainer.set_text_infusion(*args, **kwargs)
    if text:
        assert str(info.value).startswith(text)


def test_text_infusion_accepts_any_ascii_case():
    trainer = nn.ModuleTrainer()
    assert trainer.set_text_infusion("hello", every="EPOCH", mode="Separate") is None
    assert trainer.set_text_infusion(" x ", every="Once", mode="BLEND") is None
    assert trainer.clear_text_infusion() is None
    assert trainer.clear_text_infusion() is None


def test_softlogic_settings_are_copies():
    trainer = nn.ModuleTrainer()
    first, second = trainer.softlogic_config(), trainer.softlogic_config()
    assert first is not second and softlogic_values(first) == softlogic_values(second)
    given = nn.SoftLogicConfig(inertia=0.1, inertia_min=0.5, psi_gain=1.25)
    assert trainer.set_softlogic_config(given) is None
    got = trainer.softlogic_config()
    assert (got.inertia, got.inertia_min, got.psi_gain) == (0.10000000149011612, 0.10000000149011612, 1.25)
    assert repr(got) == repr(given)
    for reset in [lambda: trainer.set_softlogic_config(), lambda: trainer.set_softlogic_config(None),
                  lambda: trainer.reset_softlogic()]:
        trainer.set_softlogic_config(given)
        assert reset() is None
        assert softlogic_values(trainer.softlogic_config()) == softlogic_values(nn.SoftLogicConfig.from_env())
    for wrong in [nn.CurvatureScheduler(), 0.5, "inertia"]:
        with pytest.raises(TypeError, match="^argument 'config': '.*' object cannot be converted to 'SoftLogicConfig'"):
            trainer.set_softlogic_config(wrong)


def test_desire_bundle_errors():
    trainer = nn.ModuleTrainer()
    for wrong in [None, nn.DesireTrainerBridge(), object()]:
        with pytest.raises(TypeError, match="^argument 'bundle'"):
            trainer.enable_desire_telemetry(wrong)
    assert trainer.enable_desire_telemetry(nn.DesireTelemetryBundle(trainer=False, roundtable=False)) is None
    assert trainer.enable_desire_telemetry(nn.DesireTelemetryBundle()) is None
    assert trainer.disable_desire_roundtable_bridge() is None
    assert trainer.disable_desire_roundtable_bridge() is None


def test_the_installed_scheduler_is_a_copy():
    trainer = nn.ModuleTrainer()
    scheduler = nn.CurvatureScheduler(min=-0.5, max=-0.1)
    scheduler.observe_pressure(2.0)
    before = scheduler_state(scheduler)
    assert trainer.enable_curvature_scheduler(scheduler) is None
    assert trainer.curvature == -1.0
    assert scheduler_state(scheduler) == before
    assert trainer.disable_curvature_scheduler() is None and trainer.curvature == -1.0
    assert trainer.disable_curvature_scheduler() is None
    for wrong in [None, nn.SpectralLearningRatePolicy(), nn.SoftLogicConfig()]:
        with pytest.raises(TypeError, match="^argument 'scheduler'"):
            trainer.enable_curvature_scheduler(wrong)


def test_metrics_stay_none_until_an_epoch():
    trainer = nn.ModuleTrainer()
    trainer.enable_curvature_scheduler(nn.CurvatureScheduler())
    trainer.enable_spectral_learning_rate()
    trainer.enable_desire_telemetry(nn.DesireTelemetryBundle())
    assert (trainer.curvature_metrics(), trainer.spectral_metrics(), trainer.desire_roundtable_summary()) == (
        None, None, None)
    trainer.disable_desire_roundtable_bridge()
    trainer.disable_curvature_scheduler()
    trainer.disable_spectral_learning_rate()
    assert (trainer.curvature_metrics(), trainer.spectral_metrics(), trainer.desire_roundtable_summary()) == (
        None, None, None)
    trainer.disable_zspace_trace_coherence_bridge()


def test_policy_argument_must_be_a_policy():
    trainer = nn.ModuleTrainer()
    for wrong in [nn.RoundtableConfig(), nn.CurvatureScheduler(), nn.SoftLogicConfig(), 1.0]:
        with pytest.raises(TypeError, match="^argument 'policy': '.*' object cannot be converted to "
                                            "'SpectralLearningRatePolicy'"):
            trainer.enable_spectral_learning_rate(wrong)
    assert trainer.enable_spectral_learning_rate(nn.SpectralLearningRatePolicy(smoothing=0.5)) is None
    assert trainer.disable_spectral_learning_rate() is None
    assert trainer.disable_spectral_learning_rate() is None


def test_switches_belong_to_the_trainer_thread():
    trainer = nn.ModuleTrainer()
    text = "quenlith::nn::PyNnModuleTrainer is unsendable, but sent to another thread"
    assert raised_on_another_thread([lambda: trainer.enable_realgrad(0.1), lambda: trainer.real_learning_rate,
                                     lambda: trainer.softlogic_config(),
                                     lambda: trainer.enable_zspace_trace_coherence_bridge()]) == [
        ("PanicException", text)] * 4
    # The settings object handed in from another thread is refused too.
    config = nn.SoftLogicConfig()
    scheduler = nn.CurvatureScheduler()
    errors = []

    def worker():
        own = nn.ModuleTrainer()
        for call in [lambda: own.set_softlogic_config(config), lambda: own.enable_curvature_scheduler(scheduler)]:
            try:
                call()
            except BaseException as exc:
                errors.append((type(exc).__name__, str(exc)))
        del own

    import threading
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert errors == [("PanicException", "quenlith::nn::PySoftLogicConfig is unsendable, but sent to another thread"),
                      ("PanicException", "quenlith::nn::PyCurvatureScheduler is unsendable, but sent to another "
                                         "thread")]


# ---- the ZSpaceTrace coherence bridge (fresh interpreters: the bus is process-wide) --------

BRIDGE_SCRIPT = textwrap.dedent("""
    import gc, json
    import quenlith
    nn, plugin = quenlith.nn, quenlith.plugin
    seen = []
    def listening():
        return plugin.has_listeners("ZSpaceTrace")
    seen.append(listening())
    t = nn.ModuleTrainer()
    t.enable_spectral_learning_rate()
    t.enable_spectral_learning_rate()
    seen.append(listening())
    t.disable_spectral_learning_rate()
    seen.append(listening())
    t.disable_zspace_trace_coherence_bridge()
    seen.append(listening())
    t.disable_zspace_trace_coherence_bridge()
    t.enable_zspace_trace_coherence_bridge()
    t.enable_zspace_trace_coherence_bridge()
    seen.append(listening())
    # One bridge only: a single disable leaves nothing subscribed.
    t.disable_zspace_trace_coherence_bridge()
    seen.append(listening())
    # Dropping a trainer ends its subscription.
    t.enable_spectral_learning_rate()
    del t
    gc.collect()
    seen.append(listening())
    u = nn.ModuleTrainer()
    u.enable_zspace_trace_coherence_bridge()
    v = nn.ModuleTrainer()
    v.enable_zspace_trace_coherence_bridge()
    del u
    seen.append(listening())
    del v
    seen.append(listening())
    # A publication after the trainer went away reaches no freed listener.
    plugin.publish("ZSpaceTrace", {"Aggregated": {}})
    print(json.dumps(seen))
""")


def test_bridge_subscriptions_follow_the_switches_and_end_with_the_trainer(run_python):
    proc = run_python(BRIDGE_SCRIPT)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == [False, True, True, False, True, False, False, True,
                                                                False]


# ---- environment families (child interpreters) -----------------------------------------------

ENV_SCRIPT = textwrap.dedent("""
    import json, os
    import quenlith
    nn = quenlith.nn
    names = %s
    def values(config):
        return [getattr(config, name) for name in names]
    out = {}
    out["from_env"] = values(nn.SoftLogicConfig.from_env())
    t = nn.ModuleTrainer()
    out["trainer"] = values(t.softlogic_config())
    own = nn.SoftLogicConfig(inertia=0.3)
    t.set_softlogic_config(own)
    out["own"] = values(t.softlogic_config())
    out["own_object"] = values(own)
    # Read at every call: a change of the environment shows at the next one.
    os.environ["VELLIX_SOFTLOGIC_PSI_GAIN"] = "1.75"
    out["from_env_later"] = values(nn.SoftLogicConfig.from_env())
    t.reset_softlogic()
    out["reset"] = values(t.softlogic_config())
    s = nn.CurvatureScheduler()
    before = [s.step, s.tolerance, s.smoothing, s.proportional_gain, s.stability_threshold, s.stability_boost,
              s.dither_strength, s.dither_period]
    t.enable_curvature_scheduler(s)
    out["scheduler_kept"] = before == [s.step, s.tolerance, s.smoothing, s.proportional_gain,
                                       s.stability_threshold, s.stability_boost, s.dither_strength, s.dither_period]
    s.apply_env_overrides()
    out["scheduler"] = [s.step, s.tolerance, s.smoothing, s.proportional_gain, s.stability_threshold,
                        s.stability_boost, s.dither_strength, s.dither_period]
    p = nn.SpectralLearningRatePolicy(env_overrides=True)
    t.enable_spectral_learning_rate(p)
    out["policy"] = repr(p)
    print(json.dumps(out))
""")

SOFTLOGIC_ENV = {
    "VELLIX_SOFTLOGIC_INERTIA": "0.9",            # taken
    "VELLIX_SOFTLOGIC_INERTIA_MIN": "0.9",        # taken, capped at the inertia
    "VELLIX_SOFTLOGIC_INERTIA_DRIFT_K": " 1.5",   # a blank: ignored
    "VELLIX_SOFTLOGIC_INERTIA_Z_K": "0,5",        # a decimal comma: ignored
    "VELLIX_SOFTLOGIC_DRIFT_GAIN": "inf",         # parses, then the default
    "VELLIX_SOFTLOGIC_PSI_GAIN": "NaN",           # parses, then the default
    "VELLIX_SOFTLOGIC_LOSS_GAIN": "+1e0",         # taken
    "VELLIX_SOFTLOGIC_FLOOR": "0.01",             # clamped to 0.05
    "VELLIX_SOFTLOGIC_SCALE_GAIN": "",            # empty: ignored
    "VELLIX_SOFTLOGIC_REGION_GAIN": "0.5 ",       # a trailing blank: ignored
    "VELLIX_SOFTLOGIC_REGION_FACTOR_GAIN": ".5",  # taken
    "VELLIX_SOFTLOGIC_ENERGY_EQUALIZE_GAIN": "1/2",
    "VELLIX_SOFTLOGIC_MEAN_NORMALIZE_AUTO": "-INFINITY",
    "VELLIX_SOFTLOGIC_ENERGY_EQUALIZE_AUTO": "0.25",
}
SOFTLOGIC_FROM_ENV = [0.8999999761581421, 0.8999999761581421, 0.6000000238418579, 0.20000000298023224, 0.25, 0.5,
                      1.0, 0.05000000074505806, 0.20000000298023224, 0.15000000596046448, 0.5, 0.0, 0.0, 0.25, 0.0]

CURVATURE_ENV = {
    "VELLIX_CURVATURE_STEP": "0.125",                 # taken
    "VELLIX_CURVATURE_TOLERANCE": "-0.0",             # taken (-0.0 counts as at least 0)
    "VELLIX_CURVATURE_ALPHA": "5",                    # limited to 1
    "VELLIX_CURVATURE_KP": "inf",                     # parses, rejected
    "VELLIX_CURVATURE_STABILITY_THRESHOLD": "0,01",   # ignored
    "VELLIX_CURVATURE_STABILITY_BOOST": " 2",         # ignored
    "VELLIX_CURVATURE_DITHER_STRENGTH": "nan",        # parses, rejected: the period alone applies
    "VELLIX_CURVATURE_DITHER_PERIOD": "+12",          # taken
}
SCHEDULER_FROM_ENV = [0.125, -0.0, 1.0, 1.0, 0.0010000000474974513, 0.5, 0.15000000596046448, 12]

POLICY_ENV = {
    "VELLIX_SPECTRAL_POLICY_SMOOTHING": "0.5",
    "VELLIX_SPECTRAL_POLICY_STUCK_TURNOVER_THRESHOLD": "5.0",
    "VELLIX_SPECTRAL_POLICY_LR_MIN": "0.2",
    "VELLIX_SPECTRAL_POLICY_LR_MAX": "nan",
}


def test_environment_families_in_a_child_interpreter(run_python):
    env = {**SOFTLOGIC_ENV, **CURVATURE_ENV, **POLICY_ENV}
    proc = run_python(ENV_SCRIPT % json.dumps(SOFTLOGIC_FIELDS), env=env)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["from_env"] == SOFTLOGIC_FROM_ENV
    assert out["trainer"] == SOFTLOGIC_FROM_ENV
    own = [0.30000001192092896, 0.15000000596046448] + SOFTLOGIC_DEFAULTS[2:]
    assert out["own"] == own and out["own_object"] == own
    later = list(SOFTLOGIC_FROM_ENV)
    later[SOFTLOGIC_FIELDS.index("psi_gain")] = 1.75
    assert out["from_env_later"] == later and out["reset"] == later
    assert out["scheduler_kept"] is True
    assert out["scheduler"] == SCHEDULER_FROM_ENV
    assert math.copysign(1.0, out["scheduler"][1]) == -1.0
    assert out["policy"] == "SpectralLearningRatePolicy(turnover=0.0000, label=None)"


def test_without_the_environment_the_defaults_hold(run_python):
    proc = run_python(ENV_SCRIPT % json.dumps(SOFTLOGIC_FIELDS),
                      env={name: "" for name in [*SOFTLOGIC_ENV, *CURVATURE_ENV]})
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    later = list(SOFTLOGIC_DEFAULTS)
    later[SOFTLOGIC_FIELDS.index("psi_gain")] = 1.75
    assert out["from_env"] == SOFTLOGIC_DEFAULTS and out["trainer"] == SOFTLOGIC_DEFAULTS
    assert out["reset"] == later
    assert out["scheduler"] == [0.05000000074505806, 0.05000000074505806, 0.20000000298023224, 1.0,
                                0.0010000000474974513, 0.5, 0.15000000596046448, 8]


# ---- what an epoch reports after the switches ----------------------------------------------

EPOCH_SETUP = textwrap.dedent("""
    import json
    import numpy as np
    import quenlith
    nn, plugin = quenlith.nn, quenlith.plugin

    def tensor(a):
        a = np.asarray(a, dtype=np.float32)
        return quenlith.Tensor(a.shape[0], a.shape[1], a.ravel().tolist())

    def batches(n):
        rng = np.random.default_rng(1)
        return [(tensor(rng.uniform(-1, 1, (8, 4))), tensor(4.0 * rng.uniform(-1, 1, (8, 1)))) for _ in range(n)]

    def setup():
        trainer = nn.ModuleTrainer()
        model = nn.Sequential()
        for layer in (nn.Linear(4, 8), nn.Relu(), nn.Linear(8, 1)):
            model.add(layer)
        trainer.prepare(model)
        return trainer, model, nn.MeanSquaredError(), trainer.roundtable(8, 1)

    AGGREGATED = {"Aggregated": {"step": 3, "aggregated_shape": [2, 8], "coherence": [0.25, 0.75], "diagnostics": {
        "dominant_channel": 1, "mean_coherence": 0.5, "energy_ratio": 0.75, "entropy": 0.5, "fractional_order": 0.0,
        "z_bias": 0.0, "preserved_channels": 3, "discarded_channels": 0, "repaired_non_finite_weights": 0,
        "repaired_negative_weights": 0, "repaired_weights_total": 0, "pre_discard_repaired_non_finite": 0,
        "pre_discard_repaired_negative": 0, "pre_discard_repairs_total": 0, "label": "symmetric_pulse"}}}
""")

METRICS_SCRIPT = EPOCH_SETUP + textwrap.dedent("""
    out = {}
    trainer, model, loss, schedule = setup()
    trainer.enable_curvature_scheduler(nn.CurvatureScheduler())
    trainer.enable_spectral_learning_rate()
    trainer.train_epoch(model, loss, batches(3), schedule)
    c = trainer.curvature_metrics()
    out["curvature_keys"] = list(c)
    out["curvature_matches"] = c["curvature"] == trainer.curvature
    s = trainer.spectral_metrics()
    out["band_keys"] = list(s)
    out["band_source"] = s["source"]
    plugin.publish("ZSpaceTrace", AGGREGATED)
    trainer.train_epoch(model, loss, batches(1), schedule)
    s = trainer.spectral_metrics()
    out["combined_keys"] = list(s)
    out["combined"] = [s["source"], s["label"], s["label_code"], type(s["sheet_count"]).__name__]
    trainer.disable_curvature_scheduler()
    out["after_scheduler_off"] = [trainer.curvature_metrics() is None, trainer.spectral_metrics() is not None]
    trainer.disable_spectral_learning_rate()
    out["after_policy_off"] = trainer.spectral_metrics() is None
    print(json.dumps(out))
""")

BAND_KEYS = ["band", "band_above", "band_here", "band_beneath", "band_drift", "band_l1", "band_sheet_index",
             "band_sheet_confidence", "band_curvature", "band_spin", "band_mean_energy", "band_focus",
             "band_curvature_gate", "band_stability"]
ADJUSTMENT_KEYS = ["absolute_lr_scale", "sheet_index", "sheet_count", "spin_alignment", "spectral_radius",
                   "spectral_entropy", "spectral_pressure", "energy_ratio", "band_scale", "local_lr"]
HEAD_KEYS = ["source", "turnover", "label", "label_code", "adjustment"]


def test_metrics_after_an_epoch_and_none_after_the_disable(run_python):
    proc = run_python(METRICS_SCRIPT)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["curvature_keys"] == ["raw_pressure", "smoothed_pressure", "curvature"]
    assert out["curvature_matches"] is True
    assert out["band_keys"] == HEAD_KEYS + BAND_KEYS and len(out["band_keys"]) == 19
    assert out["band_source"] == "band_energy"
    assert out["combined_keys"] == HEAD_KEYS + ADJUSTMENT_KEYS + BAND_KEYS and len(out["combined_keys"]) == 29
    assert out["combined"] == ["combined", "symmetric_pulse", 1, "int"]
    assert out["after_scheduler_off"] == [True, True]
    assert out["after_policy_off"] is True


STEP_SCRIPT = EPOCH_SETUP + textwrap.dedent("""
    trainer, model, loss, schedule = setup()
    # Any pressure above 0 is far from the target: every batch moves a full step.
    scheduler = nn.CurvatureScheduler(target_pressure=0.0, tolerance=0.0)
    scheduler.set_proportional_gain(100.0)
    trainer.enable_curvature_scheduler(scheduler)
    before = trainer.curvature
    trainer.train_epoch(model, loss, batches(4), schedule)
    print(json.dumps({"moved": trainer.curvature - before, "own_step": scheduler.step}))
""")


@pytest.mark.parametrize("env, per_batch", [({}, 0.05), ({"VELLIX_CURVATURE_STEP": "0.001"}, 0.001),
                                            ({"VELLIX_CURVATURE_STEP": "0,001"}, 0.05),
                                            ({"VELLIX_CURVATURE_STEP": "inf"}, 0.05)])
def test_the_installed_scheduler_steps_by_the_environment(run_python, env, per_batch):
    proc = run_python(STEP_SCRIPT, env={"VELLIX_CURVATURE_STEP": "", **env})
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["moved"] == pytest.approx(4 * per_batch, rel=1e-3)
    assert out["own_step"] == 0.05000000074505806


def test_an_epoch_drains_the_bridges_it_shares_with_the_bundles():
    import numpy as np

    def tensor(a):
        a = np.asarray(a, dtype=np.float32)
        return quenlith.Tensor(a.shape[0], a.shape[1], a.ravel().tolist())

    rng = np.random.default_rng(2)
    data = [(tensor(rng.uniform(-1, 1, (8, 4))), tensor(rng.uniform(-1, 1, (8, 1))))]
    trainer = nn.ModuleTrainer()
    model = nn.Sequential()
    for layer in (nn.Linear(4, 4), nn.Linear(4, 1)):
        model.add(layer)
    trainer.prepare(model)
    loss, schedule = nn.MeanSquaredError(), trainer.roundtable(8, 1)
    logits = [0.1 * i for i in range(8)]

    first = nn.DesireTelemetryBundle()
    pipeline = nn.DesirePipeline(8, bundle=first)
    for i in range(3):
        pipeline.step(logits, i)
    trainer.enable_desire_telemetry(first)
    trainer.train_epoch(model, loss, data, schedule)
    # The trainer drained the bundle's own queues.
    assert first.trainer_bridge().len() == 0 and first.roundtable_bridge().len() == 0
    assert trainer.desire_roundtable_summary()["steps"] == 3

    # A bundle with only a roundtable bridge keeps the first bundle's trainer bridge.
    second = nn.DesireTelemetryBundle(trainer=False)
    trainer.enable_desire_telemetry(second)
    pipeline.step(logits, 0)
    nn.DesirePipeline(8, bundle=second).step(logits, 0)
    trainer.train_epoch(model, loss, data, schedule)
    assert first.trainer_bridge().len() == 0, "the first trainer bridge is still the trainer's"
    assert first.roundtable_bridge().len() == 1, "the first roundtable bridge was replaced"
    assert second.roundtable_bridge().len() == 0
    assert trainer.desire_roundtable_summary()["steps"] == 1

    trainer.disable_desire_roundtable_bridge()
    assert trainer.desire_roundtable_summary() is None
    nn.DesirePipeline(8, bundle=second).step(logits, 0)
    trainer.train_epoch(model, loss, data, schedule)
    assert second.roundtable_bridge().len() == 1 and trainer.desire_roundtable_summary() is None
