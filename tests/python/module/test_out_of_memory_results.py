"""Results built while the interpreter runs out of memory: each call of a case
runs with one more of the interpreter's allocations made to fail, in a child
process. Raising MemoryError (or another Exception) is fine; a crash is not."""

import textwrap

import pytest

SETUP = textwrap.dedent("""
    import gc, _testcapi, quenlith
    from quenlith import Tensor, nn
    gc.disable()
    space = [{"name": "lr", "type": "float", "low": 0.0, "high": 1.0}]
    loop = quenlith.hpo.SearchLoop.create(space, {"name": "bayesian", "seed": 1}, resource={"max_concurrent": 9})
    for _ in range(3):
        loop.observe(loop.suggest()["id"], 0.5)
    trainer, model = nn.ModuleTrainer(), nn.Sequential()
    model.add(nn.Linear("a", 2, 2))
    trainer.prepare(model)
    batches = [(Tensor(2, 2, [1.0, 2.0, 3.0, 4.0]), Tensor(2, 2, [1.0, 0.0, 0.0, 1.0]))]
""")

# (case, the call whose result is built: dicts and lists of dicts)
CASES = [
    ("search_loop_completed", "loop.completed()"),
    ("build_info", "quenlith.build_info()"),
    ("train_epochs_report",
     "trainer.train_epochs(model, nn.MeanSquaredError(), batches, trainer.roundtable(2, 2), epochs=2, "
     "validation_batches=batches)"),
]


@pytest.mark.parametrize("call", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_a_result_built_out_of_memory_raises_instead_of_crashing(run_python, call):
    pytest.importorskip("_testcapi")
    code = SETUP + textwrap.dedent(f"""
        failures = 0
        for first in range(400):
            _testcapi.set_nomemory(first, first + 1)
            try:
                {call}
            except MemoryError:
                failures += 1
            except Exception:
                pass
            finally:
                _testcapi.remove_mem_hooks()
        print("failures", failures)
    """)
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert int(proc.stdout.split()[-1]) > 0
