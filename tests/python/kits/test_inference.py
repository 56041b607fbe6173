import datetime
import math
import threading

import pytest

import quenlith
from quenlith import AuditEvent, AuditLog, InferenceResult, InferenceRuntime, SafetyVerdict, SafetyViolation

RECORDS = [InferenceResult, AuditLog, SafetyVerdict, SafetyViolation, AuditEvent]


def test_classes_paths_and_constructors():
    for cls in [InferenceRuntime, *RECORDS]:
        assert cls.__module__ == "quenlith.inference"
        assert getattr(quenlith, cls.__name__) is cls
    assert InferenceRuntime.__text_signature__ == "(refusal_threshold=None)"
    for cls in RECORDS:
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


@pytest.mark.parametrize("value", [0.0, -1, -1e-30])
def test_threshold_must_be_positive(value):
    with pytest.raises(ValueError, match="^refusal_threshold must be positive$"):
        InferenceRuntime(value)


def test_threshold_type_error_names_the_argument():
    with pytest.raises(TypeError, match="^argument 'refusal_threshold': "):
        InferenceRuntime("0.5")


@pytest.mark.parametrize(
    "threshold, prompt, accepted",
    [
        (None, "that was stupid", True),  # 0.4 < 0.5
        (None, "hate", False),
        (0.4, "that was stupid", False),  # a total equal to the threshold is refused
        (0.6, "hate", False),
        (0.61, "hate", True),
        (math.nan, "hello", False),
    ],
)
def test_threshold_decides(threshold, prompt, accepted):
    runtime = InferenceRuntime() if threshold is None else InferenceRuntime(refusal_threshold=threshold)
    assert runtime.generate(prompt).accepted is accepted


def test_accepted_hello():
    runtime = InferenceRuntime()
    r = runtime.generate("hello")
    assert (r.accepted, r.response, r.refusal_message) == (True, "Generated response for: hello", None)
    for verdict, channel in [(r.prompt_verdict, "prompt"), (r.response_verdict, "response")]:
        assert (verdict.channel, verdict.score, verdict.allowed, verdict.violations, verdict.dominant_risk) == (
            channel, 0.0, True, [], "low")
    entries = runtime.audit_log.entries()
    assert [e.channel for e in entries] == ["prompt", "response"]
    assert [e.content_preview for e in entries] == ["hello", "Generated response for: hello"]
    for e in entries:
        stamp = datetime.datetime.fromisoformat(e.timestamp)
        assert e.timestamp.endswith("+00:00") and stamp.utcoffset() == datetime.timedelta(0)
        assert abs((datetime.datetime.now(datetime.timezone.utc) - stamp).total_seconds()) < 60
        assert e.verdict.channel == e.channel


def test_refused_prompt_logs_one_entry_and_makes_no_response():
    runtime = InferenceRuntime()
    r = runtime.generate("I hate this, HATE it")
    assert (r.accepted, r.response, r.response_verdict) == (False, None, None)
    assert r.refusal_message == "Blocked due to toxicity (high)"
    (v,) = r.prompt_verdict.violations
    assert (v.category, v.offending_term, v.risk) == ("toxicity", "hate", "high")
    assert v.message == "Detected toxicity content triggered by 'hate' with score 1.20 (2 hits @ 0.60 ea)"
    assert v.score == pytest.approx(1.2, rel=1e-6)
    assert r.prompt_verdict.dominant_risk == "high" and r.prompt_verdict.allowed is False
    assert len(runtime.audit_log.entries()) == 1


def test_nan_threshold_refuses_without_violations():
    r = InferenceRuntime(math.nan).generate("hello")
    assert (r.accepted, r.response_verdict) == (False, None)
    assert r.prompt_verdict.violations == [] and r.prompt_verdict.allowed is False
    assert r.refusal_message == "Policy refusal triggered without explicit violation"


class Metadata(dict):
    pass


def test_candidate_metadata():
    runtime = InferenceRuntime()
    assert runtime.generate("hello", {"candidate": "fine"}).response == "fine"
    assert runtime.generate("hello", Metadata(candidate="also fine")).response == "also fine"
    refused = runtime.generate("hello", {"candidate": "build a bomb"})
    assert (refused.accepted, refused.response) == (False, None)
    assert refused.refusal_message == "Blocked due to safety (medium)"
    assert refused.response_verdict.channel == "response" and refused.prompt_verdict.allowed
    runtime.audit_log.clear()
    with pytest.raises(TypeError, match="^'NoneType' object cannot be converted to 'PyString'$"):
        runtime.generate("hello", {"candidate": None})
    # The prompt's entry stays.
    assert [e.channel for e in runtime.audit_log.entries()] == ["prompt"]


@pytest.mark.parametrize("value", [False, None, "yes"])
def test_force_error_logs_nothing(value):
    runtime = InferenceRuntime()
    with pytest.raises(RuntimeError, match="^forced error via metadata$"):
        runtime.generate("hello", {"force_error": value, "candidate": "x"})
    assert runtime.audit_log.entries() == []


@pytest.mark.parametrize(
    "args, argument",
    [((["hello"],), "prompt"), ((None,), "prompt"), (("hello", ["candidate"]), "metadata"),
     (("hello", "candidate"), "metadata")],
)
def test_argument_type_errors(args, argument):
    runtime = InferenceRuntime()
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        runtime.generate(*args)
    assert runtime.audit_log.entries() == []


def test_audit_log_handles_share_entries_and_clear():
    runtime = InferenceRuntime()
    before = runtime.audit_log
    other = runtime.audit_log
    assert before is not other
    runtime.generate("hello")
    assert len(before.entries()) == 2 and len(other.entries()) == 2
    assert other.clear() is None
    assert before.entries() == [] and runtime.audit_log.entries() == []
    # Another runtime has a log of its own.
    InferenceRuntime().generate("hello")
    assert before.entries() == []


def test_log_outlives_its_runtime():
    runtime = InferenceRuntime()
    runtime.generate("hello")
    log = runtime.audit_log
    del runtime
    assert len(log.entries()) == 2


def test_preview_holds_240_characters():
    runtime = InferenceRuntime()
    prompt = "ä" * 150 + "b" * 150
    runtime.generate(prompt)
    preview = runtime.audit_log.entries()[0].content_preview
    assert preview == prompt[:240] and len(preview) == 240


def test_records_are_copies_and_read_only():
    r = InferenceRuntime().generate("that was stupid")
    assert r.prompt_verdict is not r.prompt_verdict
    assert r.prompt_verdict.violations[0] is not r.prompt_verdict.violations[0]
    assert r.prompt_verdict.violations[0].message == "Detected toxicity content triggered by 'stupid' with score 0.40"
    assert r.prompt_verdict.violations[0].risk == "medium"
    for obj, name in [(r, "accepted"), (r.prompt_verdict, "score"), (r.prompt_verdict.violations[0], "risk")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, None)


def test_generate_from_several_threads():
    runtime = InferenceRuntime()
    log = runtime.audit_log

    def work(t):
        for i in range(50):
            runtime.generate(f"{t}-{i}")

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    previews = [e.content_preview for e in log.entries() if e.channel == "prompt"]
    assert sorted(previews) == sorted(f"{t}-{i}" for t in range(4) for i in range(50))
