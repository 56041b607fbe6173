import json
import math
import re
import threading
import time

import pytest

import quenlith
from quenlith import hpo

SearchLoop = hpo.SearchLoop
SPACE = [{"name": "lr", "type": "float", "low": 0.001, "high": 0.1},
         {"name": "depth", "type": "int", "low": 1, "high": 8},
         {"name": "act", "type": "categorical", "choices": ["relu", "tanh", "gelu"]}]


def check_params(trial):
    p = trial["params"]
    assert set(p) == {"lr", "depth", "act"}
    assert 0.001 <= p["lr"] <= 0.1 and type(p["lr"]) is float
    assert 1 <= p["depth"] <= 8 and type(p["depth"]) is int
    assert p["act"] in ("relu", "tanh", "gelu")


def run(loop, n, metric=lambda t: t["params"]["lr"]):
    for _ in range(n):
        t = loop.suggest()
        check_params(t)
        loop.observe(t["id"], metric(t))


class Recorder:
    def __init__(self):
        self.calls = []

    def on_trial_start(self, trial):
        self.calls.append(("start", trial))

    def on_trial_end(self, trial, metric):
        self.calls.append(("end", trial, metric))

    def on_checkpoint(self, text):
        self.calls.append(("checkpoint", text))


# ------------------------------------------------------------------ module surface

def test_module_and_class():
    assert quenlith.hpo is hpo
    assert hpo.__doc__ == "Hyper-parameter search utilities."
    assert hpo.__all__ == ["SearchLoop"]
    assert SearchLoop.__module__ == "quenlith.hpo"
    import sys
    assert "quenlith.hpo" not in sys.modules and "hpo" not in sys.modules
    with pytest.raises(TypeError, match="No constructor defined for SearchLoop"):
        SearchLoop()


@pytest.mark.parametrize("fn, signature", [
    (SearchLoop.create, "(space, strategy, resource=None, tracker=None, maximize=False)"),
    (SearchLoop.from_checkpoint, "(space, checkpoint, tracker=None)"),
    (SearchLoop.observe, "($self, trial_id, metric)"),
    (SearchLoop.suggest, "($self)"),
    (SearchLoop.summary, "($self)"),
])
def test_signatures(fn, signature):
    assert fn.__text_signature__ == signature


# ------------------------------------------------------------------ strategies end to end

@pytest.mark.parametrize("strategy", [
    {"name": "bayesian", "seed": 4, "exploration": 0.0},
    {"name": "Bayesian", "exploration": 1.0},
    {"name": "population", "seed": 2, "population_size": 4},
    {"name": "POPULATION_BASED", "elite_fraction": 0.05},
])
def test_strategies_run(strategy):
    loop = SearchLoop.create(SPACE, strategy, resource={"max_concurrent": 2}, maximize=True)
    run(loop, 30)
    s = loop.summary()
    assert s["completed_trials"] == 30 and s["pending_trials"] == 0 and s["total_trials"] == 30
    best = loop.best_trial()
    assert best["metric"] == max(t["metric"] for t in loop.completed())


@pytest.mark.parametrize("strategy", [
    {"name": "bayesian", "seed": 1, "exploration": 0.0},
    {"name": "population", "seed": 1, "population_size": 2, "mutation_rate": 1.0},
])
@pytest.mark.parametrize("low, high", [(-1.7e308, 1.7e308), (-1e308, 1.7976931348623157e308)])
def test_float_range_wider_than_the_largest_double_draws_inside_it(strategy, low, high):
    # high - low overflows: draws and mutation steps came out as inf and NaN.
    loop = SearchLoop.create([{"name": "x", "type": "float", "low": low, "high": high}], strategy)
    values = []
    for i in range(30):
        t = loop.suggest()
        values.append(t["params"]["x"])
        loop.observe(t["id"], float(i % 7))
    assert all(math.isfinite(v) and low <= v <= high for v in values), values
    assert len(set(values)) > 10


@pytest.mark.parametrize("strategy", [
    {"name": "bayesian", "seed": 3, "exploration": math.nan},
    {"name": "population", "seed": 3, "population_size": 3, "elite_fraction": math.nan},
    {"name": "population", "seed": 3, "population_size": 3, "mutation_rate": math.nan},
])
def test_nan_strategy_rates_keep_the_checkpoint_restorable(strategy):
    # A NaN rate is accepted and written as null; reading that checkpoint back
    # used to fail ("invalid type: null, expected f64"), so the run was lost.
    loop = SearchLoop.create(SPACE, strategy)
    run(loop, 5)
    text = loop.checkpoint()
    again = SearchLoop.from_checkpoint(SPACE, text)
    assert json.loads(again.checkpoint()) == json.loads(text)
    assert again.suggest()["params"] == loop.suggest()["params"]


@pytest.mark.parametrize("exploration", [math.inf, -math.inf, 5.0])
def test_out_of_range_exploration_restores_the_same_search(exploration):
    # JSON has no infinity: +inf (always explore) came back from the
    # checkpoint as NaN (never explore), so the restored run went elsewhere.
    loop = SearchLoop.create(SPACE, {"name": "bayesian", "seed": 3, "exploration": exploration},
                             resource={"max_concurrent": 1})
    run(loop, 6)
    again = SearchLoop.from_checkpoint(SPACE, loop.checkpoint())
    for _ in range(8):
        t, u = loop.suggest(), again.suggest()
        assert u["params"] == t["params"]
        loop.observe(t["id"], t["params"]["lr"])
        again.observe(u["id"], u["params"]["lr"])


def test_random_strategy_through_a_hand_written_checkpoint():
    text = json.dumps({
        "strategy": {"Random": {"seed": 7, "suggestion_count": 0}},
        "completed": [], "pending": [],
        "scheduler": {"active_slots": 0, "last_scheduled_ms": None},
        "next_trial_id": 0, "draws_per_suggestion": 3,
        "resource": {"max_concurrent": 1, "min_interval": None},
    })
    loop = SearchLoop.from_checkpoint(SPACE, text)
    assert loop.objective() == "minimize"
    run(loop, 5)
    out = json.loads(loop.checkpoint())
    assert out["strategy"] == {"Random": {"seed": 7, "suggestion_count": 5}}
    again = SearchLoop.from_checkpoint(SPACE, text)
    run(again, 5)
    assert [t["params"] for t in again.completed()] == [t["params"] for t in loop.completed()]


def test_checkpoint_resumes_in_a_fresh_process(tmp_path, run_python):
    loop = SearchLoop.create(SPACE, {"name": "population", "seed": 9, "population_size": 4},
                             resource={"max_concurrent": 3}, maximize=True)
    run(loop, 6)
    loop.suggest()
    path = tmp_path / "search.json"
    path.write_text(loop.checkpoint())
    nxt = loop.suggest()
    code = (
        "import json, sys\n"
        "from quenlith import hpo\n"
        f"space = {SPACE!r}\n"
        f"loop = hpo.SearchLoop.from_checkpoint(space, open({str(path)!r}).read())\n"
        "print(json.dumps([loop.pending(), loop.completed(), loop.objective(), loop.suggest()]))\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    pending, completed, objective, suggested = json.loads(proc.stdout)
    assert pending == [json.loads(json.dumps(t)) for t in loop.pending()[:1]]
    assert completed == json.loads(json.dumps(loop.completed()))
    assert objective == "maximize"
    assert suggested == json.loads(json.dumps(nxt))


@pytest.mark.parametrize("release", [
    "del first_tracker, last",
    # The first loop's tracker refers to the last loop: the collector frees them.
    "first_tracker.last = last; del first_tracker, last; gc.collect()",
])
def test_a_long_chain_of_loops_each_the_tracker_of_the_next_is_freed(run_python, release):
    # Any object may be a tracker, another loop too; freeing the last loop of
    # such a chain frees every loop before it, down to the first one's tracker.
    code = (
        "import gc\n"
        "from quenlith import hpo\n"
        "class Root:\n"
        "    def __del__(self):\n"
        "        print('root tracker freed')\n"
        "first_tracker = Root()\n"
        f"space = {SPACE!r}\n"
        "last = hpo.SearchLoop.create(space, {'name': 'bayesian'}, tracker=first_tracker)\n"
        "for _ in range(300000):\n"
        "    last = hpo.SearchLoop.create(space, {'name': 'bayesian'}, tracker=last)\n"
        "last.suggest()\n"
        f"{release}\n"
        "print('done')\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == ["root tracker freed", "done"]


# ------------------------------------------------------------------ loop behaviour

def test_fresh_loop_summary_and_admission():
    loop = SearchLoop.create(SPACE, {"name": "bayesian"})
    assert loop.best_trial() is None
    assert loop.summary() == {"objective": "minimize", "total_trials": 0, "completed_trials": 0,
                              "pending_trials": 0, "best_trial": None}
    first = loop.suggest()
    assert list(first) == ["id", "params"]
    with pytest.raises(RuntimeError, match="^no available resource slots$"):
        loop.suggest()
    loop.observe(0, 1.0)
    assert loop.suggest()["id"] == 1
    with pytest.raises(ValueError, match="^unknown trial id 0$"):
        loop.observe(0, 1.0)
    with pytest.raises(ValueError, match="^unknown trial id 5$"):
        loop.observe(5, 1.0)
    with pytest.raises(OverflowError):
        loop.observe(-1, 1.0)


def test_min_interval_spaces_admissions_on_the_wall_clock():
    far = SearchLoop.create(SPACE, {"name": "bayesian"}, resource={"max_concurrent": 5, "min_interval_ms": 10**9})
    far.suggest()
    with pytest.raises(RuntimeError, match="no available resource slots"):
        far.suggest()
    near = SearchLoop.create(SPACE, {"name": "bayesian"}, resource={"max_concurrent": 5, "min_interval_ms": 2})
    near.suggest()
    time.sleep(0.01)
    assert near.suggest()["id"] == 1
    closed = SearchLoop.create(SPACE, {"name": "bayesian"}, resource={"max_concurrent": 0})
    with pytest.raises(RuntimeError):
        closed.suggest()


def test_ties_keep_the_earlier_trial_and_nan_never_wins():
    loop = SearchLoop.create(SPACE, {"name": "bayesian"}, resource={"max_concurrent": 4}, maximize=True)
    ids = [loop.suggest()["id"] for _ in range(3)]
    loop.observe(ids[0], float("nan"))
    assert loop.best_trial() is None
    loop.observe(ids[1], 0.5)
    loop.observe(ids[2], 0.5)
    assert loop.best_trial()["id"] == 1
    restored = SearchLoop.from_checkpoint(SPACE, loop.checkpoint())
    assert restored.best_trial()["id"] == 1


def test_nan_metric_checkpoint_reads_back():
    loop = SearchLoop.create(SPACE, {"name": "population", "population_size": 2})
    t = loop.suggest()
    loop.observe(t["id"], float("inf"))
    text = loop.checkpoint()
    assert '"metric": null' in text
    restored = SearchLoop.from_checkpoint(SPACE, text)
    assert restored.completed()[0]["id"] == 0
    run(restored, 3)


def test_trial_ids_do_not_wrap_past_the_largest_value():
    # Restored one below the largest id: that id is handed out, then suggest
    # refuses instead of starting again at 0 next to the completed trial 0.
    top = 2**64 - 1
    loop = SearchLoop.create(SPACE, {"name": "bayesian"}, {"max_concurrent": 4})
    t = loop.suggest()
    loop.observe(t["id"], 0.5)
    text = loop.checkpoint().replace('"next_trial_id": 1,', f'"next_trial_id": {top - 1},')
    restored = SearchLoop.from_checkpoint(SPACE, text)
    assert restored.suggest()["id"] == top - 1
    before = restored.checkpoint()
    with pytest.raises(ValueError, match=f"^next_trial_id cannot advance past {top}$"):
        restored.suggest()
    assert restored.checkpoint() == before
    restored.observe(top - 1, 0.25)
    assert [c["id"] for c in restored.completed()] == [0, top - 1]


@pytest.mark.parametrize("strategy", [{"name": "bayesian", "seed": 5, "exploration": 1.0},
                                      {"name": "population", "seed": 5}])
def test_suggestion_counts_do_not_wrap_past_the_largest_value(strategy):
    # Restored one below the largest count: that suggestion is made, then
    # suggest refuses instead of wrapping the count to 0 and handing out the
    # first suggestions of the stream a second time.
    top = 2**64 - 1
    loop = SearchLoop.create(SPACE, strategy, {"max_concurrent": 4})
    first = loop.suggest()["params"]
    state = json.loads(loop.checkpoint())
    next(iter(state["strategy"].values()))["suggestion_count"] = top - 1
    restored = SearchLoop.from_checkpoint(SPACE, json.dumps(state))
    assert restored.suggest()["params"] != first
    before = restored.checkpoint()
    assert next(iter(json.loads(before)["strategy"].values()))["suggestion_count"] == top
    with pytest.raises(ValueError, match=f"^suggestion_count cannot advance past {top}$"):
        restored.suggest()
    assert restored.checkpoint() == before


def stored_observations(loop):
    state = next(iter(json.loads(loop.checkpoint())["strategy"].values()))
    return [(o["suggestion"]["x"]["value"], o["metric"]) for o in state.get("observations", state.get("population"))]


def best_first(pairs, maximize):
    # Stable: ties keep their order, NaN (written as null) and the infinities,
    # also written as null, sort as their metric does.
    def key(p):
        m = p[1]
        return (math.isnan(m), -m if maximize else m)
    return sorted(pairs, key=key)


@pytest.mark.parametrize("strategy", [{"name": "bayesian", "seed": 4},
                                      {"name": "population", "seed": 4, "population_size": 6}])
@pytest.mark.parametrize("maximize", [True, False])
def test_observations_stay_in_stable_best_first_order(strategy, maximize):
    space = [{"name": "x", "type": "float", "low": 0.0, "high": 1.0}]
    metrics = [0.5, float("nan"), 2.0, 0.5, -0.0, 0.0, float("inf"), -1.0, 2.0, float("nan"), -float("inf"),
               0.5, 3.0, -0.0, 1e-300, 2.0, 0.25, float("nan"), -1.0, 7.0]
    loop = SearchLoop.create(space, strategy, {"max_concurrent": 1}, maximize=maximize)
    want = []
    size = strategy.get("population_size")
    for m in metrics:
        t = loop.suggest()
        loop.observe(t["id"], m)
        want = best_first(want + [(t["params"]["x"], m)], maximize)[:size]
        as_written = [(x, v if math.isfinite(v) else None) for x, v in want]
        assert stored_observations(loop) == as_written


def test_observing_sorts_a_restored_list_that_is_out_of_order():
    space = [{"name": "x", "type": "float", "low": 0.0, "high": 1.0}]
    loop = SearchLoop.create(space, {"name": "bayesian", "seed": 1}, {"max_concurrent": 1})
    for m in [3.0, 1.0, 2.0, 1.0]:
        loop.observe(loop.suggest()["id"], m)
    doc = json.loads(loop.checkpoint())
    doc["strategy"]["Bayesian"]["observations"].reverse()
    restored = SearchLoop.from_checkpoint(space, json.dumps(doc))
    t = restored.suggest()
    restored.observe(t["id"], 1.5)
    reversed_list = [(o["suggestion"]["x"]["value"], o["metric"]) for o in doc["strategy"]["Bayesian"]["observations"]]
    assert stored_observations(restored) == best_first(reversed_list + [(t["params"]["x"], 1.5)], False)


# A checkpoint whose population_size is below 2 (hand-edited; the reader takes
# it as written) restores a loop that works as one of size 2. Run in a fresh
# interpreter so that a crash fails the test instead of ending pytest.
@pytest.mark.parametrize("size", [0, 1])
def test_restored_population_size_below_two_acts_as_two(run_python, size):
    code = (
        "import json\n"
        "from quenlith import hpo\n"
        f"space = {SPACE!r}\n"
        "loop = hpo.SearchLoop.create(space, {'name': 'population', 'seed': 2, 'population_size': 4})\n"
        "for i in range(4):\n"
        "    t = loop.suggest()\n"
        "    loop.observe(t['id'], float(i % 3))\n"
        "doc = json.loads(loop.checkpoint())\n"
        "out = {}\n"
        f"for size in ({size}, 2):\n"
        "    doc['strategy']['Population']['population_size'] = size\n"
        "    restored = hpo.SearchLoop.from_checkpoint(space, json.dumps(doc))\n"
        "    params = []\n"
        "    for i in range(6):\n"
        "        t = restored.suggest()\n"
        "        params.append(t['params'])\n"
        "        restored.observe(t['id'], float(i))\n"
        "    out[size] = [params, json.loads(restored.checkpoint())['strategy']['Population']]\n"
        "print(json.dumps(out))\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    got_params, got_state = out[str(size)]
    want_params, want_state = out["2"]
    assert got_params == want_params
    assert got_state["population"] == want_state["population"] and len(got_state["population"]) == 2
    assert got_state["population_size"] == size


def test_empty_space_only_from_a_checkpoint():
    text = SearchLoop.create(SPACE, {"name": "bayesian"}).checkpoint()
    assert SearchLoop.from_checkpoint([], text).pending() == []
    with pytest.raises(ValueError, match="^search space must have at least one parameter$"):
        SearchLoop.create([], {"name": "bayesian"})


def test_invalid_checkpoint_text():
    with pytest.raises(ValueError, match="^invalid checkpoint: .* at line 1 column"):
        SearchLoop.from_checkpoint(SPACE, "not json")
    with pytest.raises(TypeError, match="argument 'checkpoint'"):
        SearchLoop.from_checkpoint(SPACE, b"{}")


def checkpoint_with(member, literal):
    """A bayesian loop's checkpoint after one trial, `member`'s number replaced by `literal`."""
    loop = SearchLoop.create(SPACE, {"name": "bayesian"}, {"max_concurrent": 2, "min_interval_ms": 5})
    t = loop.suggest()
    loop.observe(t["id"], 0.5)
    text, count = re.subn(f'"{member}": [0-9]+', f'"{member}": {literal}', loop.checkpoint())
    assert count == 1
    return text


UNSIGNED_MEMBERS = ["next_trial_id", "seed", "suggestion_count", "id", "active_slots", "draws_per_suggestion",
                    "max_concurrent", "min_interval"]


@pytest.mark.parametrize("member", UNSIGNED_MEMBERS + ["last_scheduled_ms"])
def test_unsigned_members_read_plain_zero(member):
    assert SearchLoop.from_checkpoint(SPACE, checkpoint_with(member, "0")).pending() == []


@pytest.mark.parametrize("member", UNSIGNED_MEMBERS)
@pytest.mark.parametrize("literal, cause", [
    ("-0", "invalid type: integer `-0`, expected u64"),
    ("-0.0", "invalid type: floating point `-0.0`, expected u64"),
    ("2.0", "invalid type: floating point `2.0`, expected u64"),
    ("1e0", "invalid type: floating point `1.0`, expected u64"),
    ("-1", "invalid value: integer `-1`, expected u64"),
])
def test_unsigned_members_refuse_signs_fractions_and_exponents(member, literal, cause):
    with pytest.raises(ValueError, match=f"^invalid checkpoint: {re.escape(cause)} at line [0-9]+ column [0-9]+$"):
        SearchLoop.from_checkpoint(SPACE, checkpoint_with(member, literal))


@pytest.mark.parametrize("literal", ["-0", "-7"])
def test_the_wide_timestamp_refuses_a_minus_sign(literal):
    with pytest.raises(ValueError, match="^invalid checkpoint: number out of range at line"):
        SearchLoop.from_checkpoint(SPACE, checkpoint_with("last_scheduled_ms", literal))


# ------------------------------------------------------------------ trackers

def test_tracker_hears_every_trial_and_checkpoint():
    rec = Recorder()
    loop = SearchLoop.create(SPACE, {"name": "bayesian"}, tracker=rec)
    t = loop.suggest()
    loop.observe(t["id"], 0.25)
    text = loop.checkpoint()
    kinds = [c[0] for c in rec.calls]
    assert kinds == ["start", "end", "checkpoint"]
    assert rec.calls[0][1] == t and "metric" not in rec.calls[0][1]
    assert rec.calls[1][1] == dict(t, metric=0.25) and rec.calls[1][2] == 0.25
    assert rec.calls[2][1] == text


class Raising:
    def on_trial_start(self, trial):
        raise ValueError("start")

    def on_trial_end(self, trial, metric):
        raise RuntimeError("end")

    def on_checkpoint(self, text):
        raise KeyError("checkpoint")


@pytest.mark.parametrize("tracker", [object(), Raising(), 42])
def test_missing_or_raising_tracker_methods_change_nothing(tracker):
    loop = SearchLoop.create(SPACE, {"name": "bayesian", "seed": 1}, tracker=tracker)
    plain = SearchLoop.create(SPACE, {"name": "bayesian", "seed": 1})
    for lp in (loop, plain):
        t = lp.suggest()
        lp.observe(t["id"], 1.0)
    assert loop.completed() == plain.completed()
    assert json.loads(loop.checkpoint()) .keys() == json.loads(plain.checkpoint()).keys()


def test_keyboard_interrupt_from_a_tracker_propagates_after_the_operation():
    class Stop:
        def on_trial_start(self, trial):
            raise KeyboardInterrupt

    loop = SearchLoop.create(SPACE, {"name": "bayesian"}, tracker=Stop())
    with pytest.raises(KeyboardInterrupt):
        loop.suggest()
    assert len(loop.pending()) == 1


def test_tracker_calling_back_into_its_loop_is_refused():
    seen = []

    class Reenter:
        def on_trial_start(self, trial):
            try:
                loop.summary()
            except RuntimeError as exc:
                seen.append(str(exc))

    loop = SearchLoop.create(SPACE, {"name": "bayesian"}, tracker=Reenter())
    loop.suggest()
    assert seen == ["SearchLoop is busy in a tracker callback"]


def test_two_threads_share_a_loop_whose_tracker_sleeps():
    class Sleepy:
        def on_trial_start(self, trial):
            time.sleep(0.01)

        def on_trial_end(self, trial, metric):
            time.sleep(0.01)

    loop = SearchLoop.create(SPACE, {"name": "population"}, resource={"max_concurrent": 10}, tracker=Sleepy())
    threads = [threading.Thread(target=run, args=(loop, 10)) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    assert not any(th.is_alive() for th in threads)
    assert loop.summary()["completed_trials"] == 20
    assert sorted(t["id"] for t in loop.completed()) == list(range(20))


# Run in a child: a deadlock there leaves its daemon threads alive, which it
# reports instead of hanging the test run.
CROSSED_TRACKERS = r"""
import os, threading
from quenlith import hpo
SPACE = [{"name": "x", "type": "float", "low": 0.0, "high": 1.0}]
both_notified = threading.Barrier(2, timeout=10)
loops, seen = {}, {}

class ReadsTheOther:
    def __init__(self, me, other):
        self.me, self.other = me, other

    def on_trial_start(self, trial):
        both_notified.wait()  # each thread now holds its own loop
        try:
            seen[self.me] = len(loops[self.other].pending())
        except RuntimeError as exc:
            seen[self.me] = str(exc)

loops["a"] = hpo.SearchLoop.create(SPACE, {"name": "bayesian"}, tracker=ReadsTheOther("a", "b"))
loops["b"] = hpo.SearchLoop.create(SPACE, {"name": "bayesian"}, tracker=ReadsTheOther("b", "a"))
threads = [threading.Thread(target=loops[n].suggest, daemon=True) for n in "ab"]
for t in threads:
    t.start()
for t in threads:
    t.join(20)
print("deadlocked" if any(t.is_alive() for t in threads) else sorted(map(str, seen.values())), flush=True)
os._exit(0)
"""

REENTERING_FINALIZERS = r"""
import gc, os, threading
from quenlith import hpo
SPACE = [{"name": "x", "type": "float", "low": 0.0, "high": 1.0}]
loop = hpo.SearchLoop.create(SPACE, {"name": "bayesian"}, resource={"max_concurrent": 100})
seen = []

class ReadsTheLoop:
    def __init__(self):
        self.cycle = self  # freed only by the collector, which may run inside a loop method

    def __del__(self):
        try:
            seen.append(len(loop.pending()))
        except RuntimeError as exc:
            seen.append(str(exc))

def body():
    gc.disable()
    for _ in range(20):
        ReadsTheLoop()
    gc.set_threshold(1)
    gc.enable()
    for _ in range(10):
        loop.suggest()
    gc.disable()

worker = threading.Thread(target=body, daemon=True)
worker.start()
worker.join(20)
print("deadlocked" if worker.is_alive() else sorted(set(map(str, seen))), flush=True)
os._exit(0)
"""


def test_trackers_reading_each_others_loop_on_two_threads_do_not_deadlock(run_python):
    """Each thread holds its loop in a tracker and asks for the other's: the
    wait that would close the cycle fails (the tracker sees RuntimeError), the
    other thread gets its answer once the first loop is free."""
    proc = run_python(CROSSED_TRACKERS)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(
        ["1", "SearchLoop is held by another thread that waits for a SearchLoop held by this thread"])


def test_a_finalizer_reading_the_loop_inside_one_of_its_methods_does_not_deadlock(run_python):
    """A collection inside a method runs finalizers on the thread that holds the
    loop: their call fails instead of waiting for the lock they hold."""
    proc = run_python(REENTERING_FINALIZERS)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(["SearchLoop is already in use on this thread"])


# ------------------------------------------------------------------ descriptions

@pytest.mark.parametrize("space, strategy, resource, exc, message", [
    (42, {"name": "bayesian"}, None, ValueError, "search space must be a sequence or mapping"),
    ("ab", {"name": "bayesian"}, None, ValueError, "parameter spec must be a mapping"),
    ([{"type": "float"}], {"name": "bayesian"}, None, ValueError, "parameter spec missing 'name'"),
    ({"lr": {"type": "float", "low": 0, "high": 1}}, {"name": "bayesian"}, None, ValueError,
     "parameter spec missing 'name'"),
    ([{"name": "x"}], {"name": "bayesian"}, None, ValueError, "parameter spec missing 'type'"),
    ([{"name": "x", "type": "bool"}], {"name": "bayesian"}, None, ValueError, "unknown parameter type 'bool'"),
    ([{"name": "x", "type": "INT", "high": 3}], {"name": "bayesian"}, None, ValueError, "int spec missing 'low'"),
    ([{"name": "x", "type": "int", "low": 3}], {"name": "bayesian"}, None, ValueError, "int spec missing 'high'"),
    ([{"name": "x", "type": "float", "high": 3}], {"name": "bayesian"}, None, ValueError,
     "float spec missing 'low'"),
    ([{"name": "x", "type": "float", "low": 3}], {"name": "bayesian"}, None, ValueError,
     "float spec missing 'high'"),
    ([{"name": "c", "type": "categorical"}], {"name": "bayesian"}, None, ValueError,
     "categorical spec missing 'choices'"),
    ([{"name": "c", "type": "categorical", "choices": []}], {"name": "bayesian"}, None, ValueError,
     "categorical choices cannot be empty"),
    ([{"name": "n", "type": "int", "low": 4, "high": 3}], {"name": "bayesian"}, None, ValueError,
     "parameter 'n' has invalid bounds"),
    ([{"name": "f", "type": "float", "low": 0, "high": float("inf")}], {"name": "bayesian"}, None, ValueError,
     "parameter 'f' has invalid bounds"),
    (SPACE, {}, None, ValueError, "strategy requires 'name'"),
    (SPACE, {"name": "random"}, None, ValueError, "unknown strategy 'random'"),
    (SPACE, {"name": "Grid"}, None, ValueError, "unknown strategy 'grid'"),
    # The seed is read before the name is matched; the space before the strategy.
    (SPACE, {"name": "grid", "seed": -1}, None, OverflowError, None),
    (SPACE, {"name": "bayesian", "seed": None}, None, TypeError, None),
    (42, {}, None, ValueError, "search space must be a sequence or mapping"),
    ([], {"name": "grid"}, None, ValueError, "unknown strategy 'grid'"),
    ([], {"name": "bayesian"}, {"max_concurrent": -1}, OverflowError, None),
    ([{"name": "n", "type": "int", "low": 1.5, "high": 3}], {"name": "bayesian"}, None, TypeError, None),
    ([{"name": "c", "type": "categorical", "choices": "abc"}], {"name": "bayesian"}, None, TypeError, None),
    (42, "bayesian", None, TypeError, "argument 'strategy': 'str' object cannot be converted to 'PyDict'"),
    (SPACE, {"name": "bayesian"}, [1], TypeError, "argument 'resource': 'list' object cannot be converted to 'PyDict'"),
])
def test_description_errors(space, strategy, resource, exc, message):
    with pytest.raises(exc) as info:
        SearchLoop.create(space, strategy, resource=resource)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_accepted_descriptions():
    loop = SearchLoop.create([{"name": "lr", "type": "Float", "low": 1, "high": 2},
                              {"name": "c", "type": "categorical", "choices": ("a", "b")}],
                             {"name": "population_based", "population_size": 1, "elite_fraction": 0.9,
                              "mutation_rate": 0.0}, resource={"max_concurrent": 0})
    pop = json.loads(loop.checkpoint())["strategy"]["Population"]
    assert (pop["population_size"], pop["elite_fraction"], pop["mutation_rate"]) == (2, 0.5, 0.01)
    bayes = json.loads(SearchLoop.create(SPACE, {"name": "BAYESIAN"}).checkpoint())["strategy"]["Bayesian"]
    assert (bayes["seed"], bayes["exploration"]) == (0, 0.25)
    with pytest.raises(TypeError):
        SearchLoop.create(SPACE, {"name": "bayesian"}, maximize=1)
    assert SearchLoop.create(SPACE, {"name": "bayesian"}, maximize=True).objective() == "maximize"
