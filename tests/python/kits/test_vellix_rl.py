"""Reinforcement-learning agents of the vellix_rl submodule (alias rl)."""

import gc
import json
import math
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quenlith
from quenlith import vellix_rl as rl

NAMES = ["Agent", "AgentConfig", "EpsilonGreedy", "Replay", "qnAgent", "DqnAgent", "PpoAgent", "SacAgent"]


def f32(x):
    return float(np.float32(x))


# ---------------------------------------------------------------- module


def test_module_names_and_aliases():
    assert rl.__all__ == NAMES
    assert rl.__doc__ == "Quenlith reinforcement learning agents"
    assert quenlith.rl is quenlith.vellix_rl
    assert rl.DqnAgent is rl.qnAgent
    for name in NAMES:
        assert getattr(quenlith, name) is getattr(rl, name)
    modules = {"qnAgent": "quenlith.vellix_rl", "PpoAgent": "quenlith.vellix_rl", "SacAgent": "quenlith.vellix_rl",
               "Agent": "quenlith.rl", "AgentConfig": "quenlith.rl", "EpsilonGreedy": "quenlith.rl",
               "Replay": "quenlith.rl"}
    for name, module in modules.items():
        assert getattr(rl, name).__module__ == module
    assert rl.qnAgent.__text_signature__ == "(state_dim, action_dim, discount, learning_rate)"
    assert rl.Replay.__text_signature__ == "(capacity, batch_size, prioritized=False, alpha=0.6, beta0=0.4)"


def test_plain_imports_in_fresh_interpreter(run_python):
    proc = run_python("import quenlith, rl, vellix_rl\n"
                      "assert rl is vellix_rl is quenlith.vellix_rl\n"
                      "print(sorted(rl.__all__) == sorted(%r))" % NAMES)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


# A collection whose finalizers read the epsilon runs while its first read
# creates the value type (in a fresh process, before any epsilon was read).
FINALIZERS_READING_EPSILON = """
import gc
from quenlith import vellix_rl as rl
agent = rl.{agent}
seen = []
class ReadsTheEpsilon:
    def __init__(self):
        self.cycle = self  # freed only by the collector
    def __del__(self):
        seen.append(agent.epsilon)
gc.disable()
for _ in range(20):
    ReadsTheEpsilon()
gc.set_threshold(1)
gc.enable()
first = agent.epsilon
gc.disable()
print(first, type(first) is type(agent.epsilon), sorted(set(seen)), len(seen))
"""


@pytest.mark.parametrize("agent", ["qnAgent(4, 2, 0.9, 0.5)", "DqnAgent(2, 2, 0.5, 0.5)"])
def test_finalizers_reading_the_epsilon_during_its_first_read(run_python, agent):
    rate = 0.10000000149011612  # the fresh agents' rate
    try:
        proc = run_python(FINALIZERS_READING_EPSILON.format(agent=agent))
    except subprocess.TimeoutExpired:
        pytest.fail("the first epsilon read waited for ever")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(rate), "True", f"[{rate}]", "20"]


def test_deterministic_agents_agree_in_fresh_process(run_python):
    code = ("from quenlith import rl\n"
            "seqs = []\n"
            "for _ in range(2):\n"
            "    a = rl.qnAgent(3, 5, 0.9, 0.1)\n"
            "    a.set_epsilon(0.7)\n"
            "    seqs.append([a.select_action(i % 3) for i in range(64)])\n"
            "s = rl.SacAgent(2, 4, 1.0)\n"
            "t = rl.SacAgent(2, 4, 1.0)\n"
            "same_sac = [s.sample_action([0.5, -1.0]) for _ in range(32)] == "
            "[t.sample_action([0.5, -1.0]) for _ in range(32)]\n"
            "print(seqs[0] == seqs[1], len(set(seqs[0])) > 1, same_sac, seqs[0][:8])")
    first = run_python(code, env={"VELLIX_DETERMINISTIC": "1"})
    second = run_python(code, env={"VELLIX_DETERMINISTIC": "1"})
    assert first.returncode == 0, first.stderr
    assert first.stdout.split()[:3] == ["True", "True", "True"]
    # The streams derive from the seed and the label only: equal across processes.
    assert first.stdout == second.stdout


# ---------------------------------------------------------------- qnAgent


@pytest.mark.parametrize("args, exc, text", [
    ((0, 2, 0.9, 0.5), ValueError, "state tensor must be shaped as (1, 0) but received (0, 2)"),
    ((0, 4, 0.9, 0.5), ValueError, "state tensor must be shaped as (1, 0) but received (0, 4)"),
    ((4, 2, 1.5, 0.5), ValueError, "discount factor must lie in [0, 1]; received 1.5"),
    ((4, 2, float("nan"), 0.5), ValueError, "discount factor must lie in [0, 1]; received NaN"),
    ((4, 2, 0.9, 0.0), RuntimeError, "learning rate must be positive, got 0"),
    ((0, 2, 1.5, 0.0), ValueError, "state tensor must be shaped as (1, 0) but received (0, 2)"),
])
def test_qn_agent_construction_errors(args, exc, text):
    with pytest.raises(exc) as info:
        rl.qnAgent(*args)
    assert str(info.value) == text


@pytest.mark.parametrize("args, exc, name", [
    (("x", 2, 0.9, 0.5), TypeError, "state_dim"),
    ((2, -1, 0.9, 0.5), OverflowError, None),
    ((2, 2, "a", 0.5), TypeError, "discount"),
    ((2, 2, 0.5, None), TypeError, "learning_rate"),
])
def test_qn_agent_argument_conversion(args, exc, name):
    with pytest.raises(exc) as info:
        rl.qnAgent(*args)
    if name:
        assert f"argument '{name}'" in str(info.value)


def test_fresh_agent_state():
    a = rl.qnAgent(4, 2, 0.9, 0.5)
    d = a.state_dict()
    assert d["epsilon"] == 0.10000000149011612
    assert d["table"] == [0.0] * 8
    assert isinstance(a.epsilon, float) and a.epsilon == 0.10000000149011612
    b = rl.qnAgent(2, 3, 0.5, 0.25)
    d = b.state_dict()
    assert list(d) == ["state_dim", "action_dim", "discount", "learning_rate", "epsilon", "table", "epsilon_schedule"]
    assert d["table"] == [0.0] * 6 and d["epsilon_schedule"] is None
    assert (d["state_dim"], d["action_dim"], d["discount"], d["learning_rate"]) == (2, 3, 0.5, 0.25)


def test_epsilon_attribute_and_deprecated_call():
    a = rl.DqnAgent(2, 2, 0.5, 0.5)
    a.set_epsilon(0.25)
    assert a.epsilon == 0.25 and a.epsilon + 1 == 1.25
    with pytest.warns(DeprecationWarning, match=r"^DqnAgent\.epsilon\(\) is deprecated; access the epsilon "
                                                 r"property instead\.$"):
        assert a.epsilon() == 0.25
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            a.epsilon()
    with pytest.raises(TypeError):
        a.epsilon(1)


# The epsilon reads as a float, so it pickles as one (its own type lives in no
# importable module) and copies as itself.
@pytest.mark.parametrize("make", [lambda: rl.DqnAgent(2, 2, 0.5, 0.5),
                                  lambda: rl.Agent(rl.AgentConfig("dqn", 2, 2, 0.5, 0.5))])
def test_epsilon_pickles_as_a_float_and_copies_as_itself(make):
    import copy
    import pickle
    a = make()
    a.set_epsilon(0.25)
    eps = a.epsilon
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(eps, protocol=protocol))
        assert type(back) is float and back == 0.25
    back = pickle.loads(pickle.dumps({"eps": eps, "table": a.state_dict()["table"]}))
    assert back["eps"] == 0.25 and type(back["eps"]) is float
    assert copy.copy(eps) is eps and copy.deepcopy([eps])[0] is eps


@pytest.mark.parametrize("value, rate", [(2.0, 1.0), (1.5, 1.0), (-1.0, 0.0), (-2, 0.0), (0.3, f32(0.3))])
def test_set_epsilon_clamps(value, rate):
    a = rl.qnAgent(2, 2, 0.5, 0.5)
    a.set_exploration(rl.EpsilonGreedy(1.0, 0.0, 5))
    a.set_epsilon(value)
    assert a.state_dict()["epsilon"] == rate
    assert a.state_dict()["epsilon_schedule"] is None


def test_exploit_picks_last_of_ties_and_highest_value():
    a = rl.qnAgent(2, 2, 0.5, 0.5)
    a.set_epsilon(0.0)
    assert [a.select_action(0) for _ in range(10)] == [1] * 10
    a.load_state_dict({"table": [3.0, 1.0, 2.0, 2.0]})
    assert a.select_actions([0, 1, 0]) == [0, 1, 0]
    assert a.select_actions([]) == []
    a.set_epsilon(1.0)
    seen = {a.select_action(0) for _ in range(200)}
    assert seen == {0, 1}


def test_schedule_is_copied_and_moves_per_selection():
    schedule = rl.EpsilonGreedy(1.0, 0.1, 4)
    a = rl.qnAgent(3, 2, 0.5, 0.5)
    a.set_exploration(schedule)
    assert a.epsilon == 1.0
    a.select_action(0)
    assert a.state_dict()["epsilon"] == 0.7749999761581421
    assert schedule.step == 0
    a.select_actions([0, 1, 2])
    assert a.state_dict()["epsilon_schedule"]["step"] == 4
    schedule.advance()
    assert a.state_dict()["epsilon_schedule"]["step"] == 4


def test_epsilon_greedy_class():
    g = rl.EpsilonGreedy(1.0, 0.0, 0)
    assert (g.start, g.end, g.decay_steps, g.step) == (1.0, 0.0, 1, 0)
    assert g.value() == 1.0
    assert [g.advance() for _ in range(3)] == [0.0, 0.0, 0.0]
    assert g.step == 3
    with pytest.raises(OverflowError):
        rl.EpsilonGreedy(1.0, 0.0, 2**32)
    saturated = rl.EpsilonGreedy(0.0, 1.0, 2**32 - 1)
    assert saturated.decay_steps == 2**32 - 1


def test_update_and_batch_arithmetic():
    a = rl.qnAgent(2, 2, 0.5, 0.5)
    a.load_state_dict({"table": [0.0, 0.0, 4.0, 2.0]})
    assert a.update(0, 0, 1.0, 1) is None
    assert a.state_dict()["table"][0] == 1.5  # (1 + 4 * 0.5 - 0) * 0.5
    b = rl.qnAgent(2, 2, 0.5, 0.5)
    b.load_state_dict({"table": [0.0, 0.0, 4.0, 2.0]})
    b.update_batch([0, 0], [0, 0], [1.0, 1.0], [1, 1], [False, np.bool_(True)])
    assert b.state_dict()["table"][0] == 1.25  # 1.5, then a done step from 1.5: (0 + 1 - 1.5) * 0.5 + 1.5
    assert b.update_batch([], [], [], []) is None


@pytest.mark.parametrize("args, text", [
    (([0, 1], [0], [1.0, 1.0], [1, 1]),
     "batch inputs must have consistent length 2; received actions=1, rewards=2, next_states=2, dones=None"),
    (([0, 1], [0], [1.0, 1.0], [1, 1], None),
     "batch inputs must have consistent length 2; received actions=1, rewards=2, next_states=2, dones=None"),
    (([0, 1, 0], [0, 1, 0], [1.0] * 3, [1, 1, 1], [True, False]),
     "batch inputs must have consistent length 3; received actions=3, rewards=3, next_states=3, dones=Some(2)"),
])
def test_batch_length_texts(args, text):
    a = rl.qnAgent(2, 2, 0.5, 0.5)
    with pytest.raises(ValueError) as info:
        a.update_batch(*args)
    assert str(info.value) == text
    assert a.state_dict()["table"] == [0.0] * 4


@pytest.mark.parametrize("call, text", [
    (lambda a: a.select_action(2), "state index 2 exceeds configured state count 2"),
    (lambda a: a.select_actions([0, 7]), "state index 7 exceeds configured state count 2"),
    (lambda a: a.update(2, 0, 1.0, 0), "state index 2 exceeds configured state count 2"),
    (lambda a: a.update(0, 3, 1.0, 0), "action index 3 exceeds configured action count 3"),
    (lambda a: a.update(0, 0, 1.0, 2**63), "state index 9223372036854775808 exceeds configured state count 2"),
    (lambda a: a.update_batch([0, 0], [0, 3], [1.0, 1.0], [1, 1]),
     "action index 3 exceeds configured action count 3"),
    (lambda a: a.update_batch([0, 5], [0, 0], [1.0, 1.0], [1, 1]), "state index 5 exceeds configured state count 2"),
    (lambda a: a.update_batch([0, 1], [0, 0], [1.0, 1.0], [1, 2], [False, True]),
     "state index 2 exceeds configured state count 2"),
])
def test_out_of_range_indices_change_nothing(call, text):
    for cls in (rl.qnAgent, lambda *args: rl.Agent(rl.AgentConfig("dqn", *args))):
        a = cls(2, 3, 0.5, 0.5)
        a.set_exploration(rl.EpsilonGreedy(1.0, 0.0, 10))
        before = a.state_dict()
        with pytest.raises(ValueError) as info:
            call(a)
        assert str(info.value) == text
        assert a.state_dict() == before


@pytest.mark.parametrize("call", [
    lambda a: a.update_batch("ab", [0], [1.0], [0]),
    lambda a: a.update_batch([0], [0], [1.0], [0], "t"),
    lambda a: a.update_batch([0], [0], [1.0], [0], [1]),
    lambda a: a.select_actions("01"),
    lambda a: a.set_exploration(0.5),
])
def test_sequence_arguments_refuse_str_and_wrong_items(call):
    a = rl.qnAgent(2, 2, 0.5, 0.5)
    with pytest.raises(TypeError):
        call(a)


# ---------------------------------------------------------------- state dictionary


def test_state_dict_round_trip_through_json_file(tmp_path):
    a = rl.qnAgent(3, 2, 0.9, 0.25)
    a.set_exploration(rl.EpsilonGreedy(1.0, 0.05, 6))
    for i in range(5):
        s = a.select_action(i % 3)
        a.update(i % 3, s, float(i), (i + 1) % 3)
    path = tmp_path / "agent.json"
    path.write_text(json.dumps(a.state_dict()))
    b = rl.qnAgent(3, 2, 0.9, 0.25)
    b.load_state_dict(json.loads(path.read_text()))
    assert b.state_dict() == a.state_dict()
    assert a.state_dict() is not a.state_dict()
    d = a.state_dict()
    d["table"][0] = 99.0
    assert a.state_dict()["table"][0] != 99.0


def test_load_state_dict_steps():
    a = rl.qnAgent(2, 3, 0.5, 0.25)
    a.set_exploration(rl.EpsilonGreedy(1.0, 0.0, 4))
    before = a.state_dict()
    a.load_state_dict({})
    a.load_state_dict({"state_dim": 9, "other": "x"})
    assert a.state_dict() == before
    a.load_state_dict({"epsilon": 3.0})
    assert a.state_dict()["epsilon"] == 1.0 and a.state_dict()["epsilon_schedule"] is None
    a.load_state_dict({"epsilon_schedule": {"start": 1.0, "end": 0.0, "steps": 0, "step": 5}})
    assert a.state_dict()["epsilon_schedule"] == {"start": 1.0, "end": 0.0, "steps": 1, "step": 1}
    assert a.state_dict()["epsilon"] == 0.0
    a.load_state_dict({"epsilon_schedule": None})
    assert a.state_dict()["epsilon_schedule"] is None


def test_load_is_not_a_transaction():
    a = rl.qnAgent(2, 3, 0.5, 0.25)
    with pytest.raises(ValueError) as info:
        a.load_state_dict({"epsilon": 0.2, "table": [1.0]})
    assert str(info.value) == "state dictionary field 'table' expected length 6 but received 1"
    assert a.state_dict()["epsilon"] == f32(0.2)
    assert a.state_dict()["table"] == [0.0] * 6


def test_schedule_step_above_steps_comes_back_capped():
    a = rl.qnAgent(2, 2, 0.5, 0.5)
    b = rl.qnAgent(2, 2, 0.5, 0.5)
    a.set_exploration(rl.EpsilonGreedy(1.0, 0.5, 2))
    for _ in range(5):
        a.select_action(0)
    assert a.state_dict()["epsilon_schedule"]["step"] == 5
    b.load_state_dict(a.state_dict())
    assert b.state_dict()["epsilon_schedule"]["step"] == 2
    expected = a.state_dict()
    expected["epsilon_schedule"]["step"] = 2
    assert b.state_dict() == expected


@pytest.mark.parametrize("state, exc, text", [
    ([("epsilon", 0.5)], TypeError, None),
    ({"table": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"epsilon": "x"}, TypeError, None),
    ({"epsilon_schedule": [1, 2]}, TypeError, None),
    ({"epsilon_schedule": {"start": 1.0}}, ValueError, "epsilon_schedule requires 'end'"),
    ({"epsilon_schedule": {"end": 1.0}}, ValueError, "epsilon_schedule requires 'start'"),
    ({"epsilon_schedule": {"start": 1.0, "end": 0.0, "steps": 2}}, ValueError, "epsilon_schedule requires 'step'"),
    ({"epsilon_schedule": {"start": "a", "end": 0.0, "steps": 2, "step": 0}}, TypeError, None),
    ({"epsilon_schedule": {"start": 1.0, "end": 0.0, "steps": 2.0, "step": 0}}, TypeError, None),
    ({"epsilon_schedule": {"start": 1.0, "end": 0.0, "steps": -1, "step": 0}}, OverflowError, None),
    ({"epsilon_schedule": {"start": 1.0, "end": 0.0, "steps": 2, "step": 2**32}}, OverflowError, None),
])
def test_load_state_dict_errors(state, exc, text):
    a = rl.qnAgent(2, 3, 0.5, 0.25)
    with pytest.raises(exc) as info:
        a.load_state_dict(state)
    if text:
        assert text in str(info.value)


# ---------------------------------------------------------------- PPO and SAC


def test_ppo_agent():
    p = rl.PpoAgent(3, 2, 0.1, 0.2)
    scores = p.score_actions([1.0, 2.0, 3.0])
    assert len(scores) == 2 and all(isinstance(s, float) for s in scores)
    assert p.value([5.0, -1.0, 2.0]) == 0.0
    with pytest.raises(ValueError) as info:
        rl.PpoAgent(0, 2, 0.1, 0.2)
    assert str(info.value) == "state tensor must be shaped as (1, 0) but received (0, 2)"
    # clip 0: the ratio is 1, so the chosen row moves by state * advantage * lr.
    q = rl.PpoAgent(2, 2, 0.5, 0.0)
    before = q.score_actions([1.0, 0.0])
    q.update([1.0, 0.0], 1, 2.0, -3.0)
    after = q.score_actions([1.0, 0.0])
    assert after[0] == before[0]
    assert after[1] == f32(f32(before[1]) + f32(1.0))
    assert q.value([1.0, 1.0]) == 1.0
    q.update([1.0, 1.0], 0, 0.0, 0.0)
    assert q.score_actions([1.0, 0.0]) == after


@pytest.mark.parametrize("call, text", [
    (lambda p: p.value([1.0, 2.0]), "state length 2 does not match configured dimension 3"),
    (lambda p: p.score_actions([1.0, 2.0, 3.0, 4.0]), "state length 4 does not match configured dimension 3"),
    (lambda p: p.update([1.0], 0, 1.0, 0.0), "state length 1 does not match configured dimension 3"),
    (lambda p: p.update([1.0, 1.0, 1.0], 2, 1.0, 0.0), "action index 2 exceeds configured action count 2"),
])
def test_ppo_refusals(call, text):
    p = rl.PpoAgent(3, 2, 0.1, 0.2)
    before = p.score_actions([1.0, 1.0, 1.0])
    with pytest.raises(ValueError) as info:
        call(p)
    assert str(info.value) == text
    assert p.score_actions([1.0, 1.0, 1.0]) == before


@pytest.mark.parametrize("state, advantage, label", [
    ([1.0, 1.0, 1.0], float("nan"), "ppo_policy"),
    ([1.0, 1.0, 1.0], float("inf"), "ppo_policy"),
    ([float("nan"), 1.0, 1.0], 1.0, "ppo_policy"),
    ([3e38, 1.0, 1.0], 3e38, "ppo_policy"),
], ids=["nan advantage", "infinite advantage", "nan state", "overflow"])
def test_ppo_update_to_non_finite_weights_changes_nothing(state, advantage, label):
    # Such an update used to succeed and leave the agent scoring NaN for good.
    p = rl.PpoAgent(3, 2, 0.1, 0.2)
    probe = [0.5, -1.0, 2.0]
    before = (p.score_actions(probe), p.value(probe))
    with pytest.raises(RuntimeError, match=f"non-finite value detected for {label}"):
        p.update(state, 1, advantage, 0.0)
    assert (p.score_actions(probe), p.value(probe)) == before
    p.update(probe, 1, 0.5, -0.7)
    assert all(math.isfinite(v) for v in p.score_actions(probe) + [p.value(probe)])


def test_ppo_nan_clip_range_refused():
    # A NaN range used to be kept, and the update then applied the ratio unclipped.
    for clip in [float("nan"), -float("nan")]:
        with pytest.raises(ValueError) as info:
            rl.PpoAgent(3, 2, 0.1, clip)
        assert str(info.value) == "PPO clip_range must be a number, got NaN"
    # Out-of-range numbers are clamped into [0, 1] and keep bounding the step:
    # with a huge ratio (old_log_prob far below) the row moves by (1 + 1) * advantage * lr.
    for clip in [float("inf"), 7.0]:
        p = rl.PpoAgent(2, 2, 0.5, clip)
        before = p.score_actions([1.0, 0.0])
        p.update([1.0, 0.0], 1, 2.0, -100.0)
        assert p.score_actions([1.0, 0.0])[1] == f32(f32(before[1]) + f32(2.0))


@pytest.mark.parametrize("temperature, text", [
    (0.0, "SAC temperature must be positive and finite, got 0"),
    (-1.5, "SAC temperature must be positive and finite, got -1.5"),
    (float("nan"), "SAC temperature must be positive and finite, got NaN"),
    (float("inf"), "SAC temperature must be positive and finite, got inf"),
    (3e38, "SAC temperature must be positive and finite, got 300000000000000000000000000000000000000"),
])
def test_sac_temperature_refused(temperature, text):
    with pytest.raises(ValueError) as info:
        rl.SacAgent(2, 2, temperature)
    assert str(info.value) == text


def test_sac_agent_sampling_and_state_length():
    s = rl.SacAgent(0, 3, 1.0)
    assert {s.sample_action([]) for _ in range(200)} == {0, 1, 2}
    assert rl.SacAgent(2, 0, 1.0).sample_action([1.0, 2.0]) == 0
    t = rl.SacAgent(2, 3, 0.5)
    with pytest.raises(ValueError) as info:
        t.sample_action([1.0])
    assert str(info.value) == "state length 1 does not match configured dimension 2"
    # Huge scores overflow the plain softmax total; sampling still returns an action.
    assert t.sample_action([1e30, -1e30]) in (0, 1, 2)
    assert t.jitter(0.0) is None


def test_sac_jitter_to_non_finite_weights_changes_nothing(run_python):
    # A NaN target used to turn every weight into NaN: each later sample was
    # the last action. Now it fails, and neither the policy nor the generator
    # moves: the agent goes on as its twin that never saw the call.
    code = ("from quenlith import rl\n"
            "s, twin = rl.SacAgent(2, 4, 1.0), rl.SacAgent(2, 4, 1.0)\n"
            "try:\n"
            "    s.jitter(float('nan'))\n"
            "except RuntimeError as e:\n"
            "    print(e)\n"
            "for a in (s, twin):\n"
            "    a.jitter(0.5)\n"
            "print([s.sample_action([0.5, -1.0]) for _ in range(32)] == "
            "[twin.sample_action([0.5, -1.0]) for _ in range(32)])\n"
            "print(len({s.sample_action([0.0, 0.0]) for _ in range(64)}) > 1)")
    out = run_python(code, env={"VELLIX_DETERMINISTIC": "1"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["non-finite value detected for sac_policy; rewrite monad absorbed NaN", "True",
                                       "True"]


class Reinitialising:
    """A number whose conversion re-initialises `agent` with `args`."""

    def __init__(self, agent, *args):
        self.agent, self.args = agent, args

    def __float__(self):
        self.agent.__init__(*self.args)
        return 0.25


def test_sac_agent_reinitialised_by_an_argument_conversion():
    # The state length is checked against the agent the conversion left.
    s = rl.SacAgent(2, 3, 0.5)
    with pytest.raises(ValueError) as info:
        s.sample_action([Reinitialising(s, 3, 2, 0.5), 1.0])
    assert str(info.value) == "state length 2 does not match configured dimension 3"
    assert s.sample_action([1.0, 2.0, 3.0]) in (0, 1)
    assert s.jitter(Reinitialising(s, 1, 4, 0.5)) is None
    assert s.sample_action([1.0]) in (0, 1, 2, 3)


@pytest.mark.parametrize("call", [lambda s: s.sample_action([0.0, 0.0]), lambda s: s.jitter(0.1)])
def test_sac_agent_is_bound_to_its_thread(call, thread_errors):
    s = rl.SacAgent(2, 2, 1.0)
    errors = thread_errors(lambda: call(s))
    assert len(errors) == 1
    assert type(errors[0]).__name__ == "PanicException"
    assert str(errors[0]) == "quenlith::vellix_rl::PySacAgent is unsendable, but sent to another thread"
    assert s.sample_action([0.0, 0.0]) in (0, 1)
    # PpoAgent and the tabular agent may be used from any thread.
    p = rl.PpoAgent(2, 2, 0.1, 0.1)
    q = rl.qnAgent(2, 2, 0.5, 0.5)
    assert thread_errors(lambda: (p.value([1.0, 1.0]), q.select_action(0))) == []


def test_sac_agent_dropped_on_another_thread_is_reported(thread_errors):
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(str(info.exc_value))
    try:
        holder = [rl.SacAgent(2, 2, 1.0)]
        assert thread_errors(holder.clear) == []
        gc.collect()
    finally:
        sys.unraisablehook = previous
    assert seen == ["quenlith::vellix_rl::PySacAgent is unsendable, but is being dropped on another thread"]


# ---------------------------------------------------------------- AgentConfig, Replay, Agent


def test_agent_config_defaults_and_copies():
    c = rl.AgentConfig("dqn", 4, 2, 0.9, 0.1)
    assert c.optimizer == "adam"
    assert (c.clip_grad, c.replay, c.exploration, c.target_sync, c.n_step, c.seed) == (None,) * 6
    schedule = rl.EpsilonGreedy(1.0, 0.1, 10)
    replay = rl.Replay(10, 2)
    c = rl.AgentConfig("dqn", 4, 2, 0.9, 0.1, schedule, "sgd", 1.5, replay, 3, 2, 2**64 - 1)
    schedule.advance()
    assert c.exploration.step == 0
    assert c.exploration is not c.exploration
    assert (c.optimizer, c.clip_grad, c.target_sync, c.n_step, c.seed) == ("sgd", 1.5, 3, 2, 2**64 - 1)
    assert (c.replay.capacity, c.replay.batch_size, c.replay.prioritized) == (10, 2, False)
    assert (c.gamma, c.lr) == (f32(0.9), f32(0.1))


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("dqn", 4, 2, 1.5, -1.0), {}, ValueError, "gamma must lie within [0, 1]"),
    (("dqn", 4, 2, float("nan"), 0.1), {}, ValueError, "gamma must lie within [0, 1]"),
    (("dqn", 4, 2, 0.5, 0.0), {}, ValueError, "learning rate must be positive"),
    (("dqn", 4, 2, 0.5, 0.1), {"optimizer": None}, TypeError, "optimizer"),
    (("dqn", 4, 2, 0.5, 0.1), {"exploration": 3}, TypeError, "exploration"),
    (("dqn", 4, 2, 0.5, 0.1), {"replay": {}}, TypeError, "replay"),
    (("dqn", 4, 2, 0.5, 0.1), {"seed": 2**64}, OverflowError, None),
    ((1, 4, 2, 0.5, 0.1), {}, TypeError, "algo"),
])
def test_agent_config_checks(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        rl.AgentConfig(*args, **kwargs)
    if text:
        assert text in str(info.value)


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((0, 2), {}, ValueError, "replay capacity must be positive"),
    ((0, 0), {}, ValueError, "replay capacity must be positive"),
    ((4, 0), {}, ValueError, "replay batch_size must be positive"),
    ((4, 2), {"alpha": None}, TypeError, "alpha"),
    ((4, 2), {"prioritized": None}, TypeError, "prioritized"),
    ((4, 2), {"prioritized": 1}, TypeError, "prioritized"),
])
def test_replay_checks(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        rl.Replay(*args, **kwargs)
    assert text in str(info.value)


def test_replay_values():
    r = rl.Replay(10, 2)
    assert (r.alpha, r.beta0, r.prioritized) == (0.6000000238418579, 0.4000000059604645, False)
    assert rl.Replay(4, 8, np.bool_(True)).prioritized is True


@pytest.mark.parametrize("config, text", [
    (("DQN", 4, 2, 0.9, 0.1), "unsupported algorithm 'DQN' (expected 'dqn')"),
    (("dqn", 0, 2, 0.9, 0.1), "state tensor must be shaped as (1, 0) but received (0, 2)"),
])
def test_agent_refusals(config, text):
    with pytest.raises(ValueError) as info:
        rl.Agent(rl.AgentConfig(*config))
    assert str(info.value) == text
    with pytest.raises(TypeError, match="config"):
        rl.Agent(config)


def test_agent_facade():
    schedule = rl.EpsilonGreedy(1.0, 0.1, 10)
    agent = rl.Agent(rl.AgentConfig("dqn", 4, 2, 0.9, 0.1, schedule))
    d = agent.state_dict()
    assert d["epsilon"] == 1.0 and d["epsilon_schedule"]["steps"] == 10 and d["epsilon_schedule"]["step"] == 0
    assert agent.algo == "dqn"
    agent.select_action(0)
    agent.set_epsilon(0.5)
    assert agent.config.exploration.step == 0
    assert agent.config is not agent.config
    with pytest.warns(DeprecationWarning, match=r"^Agent\.epsilon\(\) is deprecated"):
        assert agent.epsilon() == 0.5
    agent.update(0, 1, 1.0, 1)
    assert agent.state_dict()["table"][1] == f32(0.1)
