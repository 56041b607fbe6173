import math
import sys

import numpy as np
import pytest

import quenlith
from quenlith import rec

NAMES = ["QueryPlan", "RecEpochReport", "Recommender"]
BOUNDS = "rating ({}, {}) falls outside the configured recommender bounds"
EMPTY = "at least one rating triple is required to run a training epoch"
f32 = np.float32


def factors_of(model, rows, kind):
    get = model.user_embedding if kind == "user" else model.item_embedding
    return np.vstack([np.from_dlpack(get(r)) for r in range(rows)])


def predictions(model):
    return [[model.predict(u, i) for i in range(model.items)] for u in range(model.users)]


# ------------------------------------------------------------------ module surface

def test_submodule_registration():
    assert quenlith.rec is rec
    assert rec.__doc__ == "Quenlith recommendation toolkit"
    assert rec.__name__ == "quenlith.rec"
    assert rec.__package__ == "quenlith"
    assert rec.__all__ == NAMES
    # Loading quenlith_native registers its own rec module under the same keys;
    # both hold the same classes.
    assert sys.modules["rec"] is sys.modules["quenlith.rec"]
    assert sys.modules["quenlith.rec"].Recommender is rec.Recommender
    for name in NAMES:
        cls = getattr(rec, name)
        assert getattr(quenlith, name) is cls
        assert cls.__module__ == "quenlith.rec"
    assert "rec" in quenlith.__all__


def test_import_forms_give_the_one_submodule(run_python):
    proc = run_python("import sys, quenlith, quenlith.rec, rec\n"
                      "assert quenlith.rec is rec is sys.modules['quenlith.rec'] is sys.modules['rec']\n"
                      "from quenlith.rec import Recommender\n"
                      "assert Recommender is quenlith.Recommender\n"
                      "print('ok')")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("fn, signature", [
    (rec.Recommender, "(users, items, factors, learning_rate=0.05, regularization=0.002, curvature=None)"),
    (rec.QueryPlan, "(query)"),
    (rec.QueryPlan.query, "($self)"),
    (rec.QueryPlan.limit, "($self)"),
    (rec.Recommender.train_epoch, "($self, ratings)"),
    (rec.Recommender.predict, "($self, user, item)"),
    (rec.Recommender.recommend_top_k, "($self, user, k, exclude=None)"),
    (rec.Recommender.recommend_query, "($self, user, plan, exclude=None)"),
    (rec.Recommender.user_embedding, "($self, user)"),
    (rec.Recommender.item_embedding, "($self, item)"),
])
def test_signatures(fn, signature):
    assert fn.__text_signature__ == signature


def test_epoch_report_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for RecEpochReport"):
        rec.RecEpochReport()


# ------------------------------------------------------------------ model numerics

def test_initial_factors_and_embeddings_through_dlpack():
    model = rec.Recommender(2, 3, 2)
    users = factors_of(model, 2, "user")
    items = factors_of(model, 3, "item")
    np.testing.assert_allclose(users, [[0.0420735, 0.0454649], [0.0454649, -0.0378401]], atol=1e-7)
    np.testing.assert_allclose(items, [[0.0270151, -0.0208073], [-0.0208073, -0.0326822],
                                       [-0.0494996, 0.0480085]], atol=1e-7)
    emb = np.from_dlpack(model.user_embedding(0))
    assert emb.shape == (1, 2) and emb.dtype == np.float32
    assert model.item_embedding(2).shape() == (1, 2)
    # A copy: training does not reach an embedding taken before it.
    before = emb.copy()
    model.train_epoch([(0, 0, 5.0)])
    np.testing.assert_array_equal(emb, before)
    assert not np.array_equal(np.from_dlpack(model.user_embedding(0)), before)


def test_first_epoch_of_the_smallest_model():
    model = rec.Recommender(1, 1, 1)
    start = model.predict(0, 0)
    assert start == pytest.approx(0.05 * math.sin(1) * 0.05 * math.cos(1), abs=1e-8)
    report = model.train_epoch([(0, 0, 1.0)])
    assert report.samples == 1
    assert report.rmse == pytest.approx(0.9988634, abs=1e-6)
    assert report.regularization_penalty == pytest.approx(0.000005, abs=1e-10)
    assert repr(report) == "RecEpochReport(rmse=0.9989, samples=1, regularization_penalty=0.0000)"
    assert model.predict(0, 0) > start


def test_report_repr_rounds_to_four_places():
    model = rec.Recommender(2, 2, 2, learning_rate=0.01, regularization=0.5)
    report = model.train_epoch([(0, 0, 1.0), (1, 1, 2.0), (0, 1, -1.0)])
    assert report.samples == 3
    assert repr(report) == (f"RecEpochReport(rmse={report.rmse:.4f}, samples=3, "
                            f"regularization_penalty={report.regularization_penalty:.4f})")
    assert report.regularization_penalty > 0.0


def test_zero_regularization_gives_zero_penalty():
    model = rec.Recommender(3, 5, 4, regularization=0.0)
    assert model.train_epoch([(0, 1, 3.0), (2, 4, 1.0)]).regularization_penalty == 0.0


@pytest.mark.parametrize("ratings, exc, message", [
    ([], ValueError, EMPTY),
    ((), ValueError, EMPTY),
    ([(0, 0, 1.0), (2, 0, 1.0)], ValueError, BOUNDS.format(2, 0)),
    ([(0, 0, 1.0), (1, 3, 1.0)], ValueError, BOUNDS.format(1, 3)),
    ([(0, 0, 1.0), (1, 2, float("nan"))], RuntimeError, "non-finite value detected for rating"),
    ([(1, 1, float("inf"))], RuntimeError, "non-finite value detected for rating"),
])
def test_failed_epoch_leaves_every_prediction_unchanged(ratings, exc, message):
    model = rec.Recommender(2, 3, 2)
    before = predictions(model)
    with pytest.raises(exc, match=message.replace("(", r"\(").replace(")", r"\)")):
        model.train_epoch(ratings)
    assert predictions(model) == before


def test_saturation_keeps_factors_bounded_and_finite():
    model = rec.Recommender(1, 1, 2, learning_rate=1e6, regularization=0.0)
    model.train_epoch([(0, 0, 1000.0)])
    users = np.abs(factors_of(model, 1, "user"))
    assert np.all((users >= 60.8) & (users <= 64.0))
    wild = rec.Recommender(1, 1, 2, learning_rate=3e38, regularization=0.0)
    for _ in range(3):
        wild.train_epoch([(0, 0, 3e38)])
        assert np.all(np.isfinite(factors_of(wild, 1, "user")))
        assert np.all(np.isfinite(factors_of(wild, 1, "item")))


# ------------------------------------------------------------------ errors

@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((0, 5, 4), {}, ValueError, "invalid tensor dimensions (5 x 4)"),
    ((3, 5, 0), {}, ValueError, "invalid tensor dimensions (15 x 0)"),
    ((3, 5, 4), {"learning_rate": 0.0}, RuntimeError, "learning rate must be positive, got 0"),
    ((3, 5, 4), {"learning_rate": -0.5, "regularization": -1.0}, RuntimeError,
     "learning rate must be positive, got -0.5"),
    ((3, 5, 4), {"regularization": -0.25}, RuntimeError, "tension must be positive, got -0.25"),
    ((3, 5, 4), {"regularization": math.nan}, RuntimeError, "tension must be positive, got NaN"),
    ((3, 5, 4), {"learning_rate": math.inf}, RuntimeError,
     "non-finite value detected for learning_rate; rewrite monad absorbed inf"),
    ((3, 5, 4), {"regularization": math.inf}, RuntimeError,
     "non-finite value detected for regularization; rewrite monad absorbed inf"),
    ((3, 5, 4), {"curvature": 0.5}, RuntimeError, "hyperbolic operations require negative curvature; received 0.5"),
    ((3, 5, 4), {"curvature": 0.0}, RuntimeError, "hyperbolic operations require negative curvature; received 0"),
])
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        rec.Recommender(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_accepted_constructor_forms():
    assert rec.Recommender(3, 5, 4, regularization=0.0).factors == 4
    model = rec.Recommender(3, 5, 4, curvature=None)
    assert (model.users, model.items, model.factors) == (3, 5, 4)
    assert rec.Recommender(3, 5, 4, curvature=-2.5).users == 3


@pytest.mark.parametrize("call, message", [
    (lambda m: m.predict(3, 0), BOUNDS.format(3, 0)),
    (lambda m: m.predict(0, 5), BOUNDS.format(0, 5)),
    (lambda m: m.user_embedding(3), BOUNDS.format(3, 0)),
    (lambda m: m.item_embedding(7), BOUNDS.format(0, 7)),
    (lambda m: m.recommend_top_k(99, 1), BOUNDS.format(99, 0)),
    (lambda m: m.recommend_query(3, rec.QueryPlan("")), BOUNDS.format(3, 0)),
])
def test_bounds_errors(call, message):
    with pytest.raises(ValueError) as info:
        call(rec.Recommender(3, 5, 4))
    assert str(info.value) == message


@pytest.mark.parametrize("call, exc, text", [
    (lambda m: m.train_epoch([[0, 1, 4.0]]), TypeError, "argument 'ratings': 'list' object cannot be converted"),
    (lambda m: m.train_epoch([(0, 1)]), TypeError, "expected tuple of length 3, but got tuple of length 2"),
    (lambda m: m.train_epoch("abc"), TypeError, "argument 'ratings'"),
    (lambda m: m.train_epoch([(-1, 0, 1.0)]), OverflowError, None),
    (lambda m: m.train_epoch([(0, 0, "x")]), TypeError, "argument 'ratings'"),
    (lambda m: m.recommend_top_k(0, 2, exclude="1"), TypeError, "argument 'exclude'"),
    (lambda m: m.recommend_top_k(0, 2, exclude=[-1]), OverflowError, None),
    (lambda m: m.recommend_top_k(-1, 2), OverflowError, None),
    (lambda m: m.recommend_top_k(0, 2**64), OverflowError, None),
    (lambda m: m.recommend_query(0, "score > 1"), TypeError, "argument 'plan'"),
    (lambda m: m.predict(0.5, 0), TypeError, "argument 'user'"),
])
def test_wrong_argument_forms(call, exc, text):
    with pytest.raises(exc, match=text):
        call(rec.Recommender(3, 5, 4))


def test_query_plan_wants_a_str():
    with pytest.raises(TypeError, match="argument 'query'"):
        rec.QueryPlan(3)


# ------------------------------------------------------------------ top-k

def test_top_k_orders_and_excludes():
    model = rec.Recommender(3, 5, 4)
    full = model.recommend_top_k(0, 10)
    assert len(full) == 5
    expected = sorted(((i, model.predict(0, i)) for i in range(5)), key=lambda p: -p[1])
    assert full == expected
    for k in range(1, 6):
        assert model.recommend_top_k(0, k) == expected[:k]
    without = model.recommend_top_k(0, 10, exclude=[1])
    assert len(without) == 4 and all(item != 1 for item, _ in without)
    assert model.recommend_top_k(0, 10, exclude=[1, 1, 1000]) == without
    assert model.recommend_top_k(0, 3, exclude=range(5)) == []


def test_top_k_of_zero_checks_nothing():
    model = rec.Recommender(3, 5, 4)
    assert model.recommend_top_k(0, 0) == []
    assert model.recommend_top_k(99, 0) == []
    with pytest.raises(ValueError, match=r"rating \(99, 0\)"):
        model.recommend_top_k(99, 1)


# ------------------------------------------------------------------ query plans

@pytest.mark.parametrize("text, selects, filters, order, limit", [
    ("SELECT item, score WHERE score > 0.1 ORDER BY score DESC LIMIT 5", ["item", "score"], [("score", ">", 0.1)],
     ("score", "desc"), 5),
    ("score > 0.1", [], [("score", ">", 0.1)], None, None),
    ("ORDER BY score DESC LIMIT 3", [], [], ("score", "desc"), 3),
    ("order by Rank asc", [], [], ("rank", "asc"), None),
    ("limit 3", [], [], None, 3),
    ("WHERE rank <= 2 AND score != 0", [], [("rank", "<=", 2.0), ("score", "!=", 0.0)], None, None),
    ("  rank >= 1 rank < 4 rank = 2 ", [], [("rank", ">=", 1.0), ("rank", "<", 4.0), ("rank", "=", 2.0)], None,
     None),
    ("", [], [], None, None),
    ("   ", [], [], None, None),
    ("select * where SCORE > 0.5", ["*"], [("score", ">", 0.5)], None, None),
])
def test_query_plan_forms(text, selects, filters, order, limit):
    plan = rec.QueryPlan(text)
    assert plan.query() == text
    assert plan.selects() == selects
    assert plan.filters() == filters
    assert plan.order() == order
    assert plan.limit() == limit


@pytest.mark.parametrize("text, message", [
    ("score >", "parse error at pos 0"),
    ("score > x", "parse error at pos 0"),
    ("limit x", "parse error at pos 0"),
    ("select item where score > abc", "parse error at pos 26"),
    ("select item order score", "parse error at pos 18"),
])
def test_query_plan_reports_the_first_parse_error(text, message):
    with pytest.raises(ValueError) as info:
        rec.QueryPlan(text)
    assert str(info.value) == message


def test_recommend_query_rows():
    model = rec.Recommender(2, 6, 3)
    model.train_epoch([(1, i, float(i % 3)) for i in range(6)])
    ranked = model.recommend_top_k(1, 6)
    rows = model.recommend_query(1, rec.QueryPlan(""))
    assert len(rows) == 6
    for rank, (row, (item, score)) in enumerate(zip(rows, ranked), start=1):
        assert list(row) == ["item", "rank", "score", "score_softmax", "user"]
        assert row["rank"] == float(rank) and row["item"] == float(item) and row["user"] == 1.0
        assert row["score"] == score
        assert all(type(v) is float for v in row.values())
    softmax = [row["score_softmax"] for row in rows]
    assert sum(softmax) == pytest.approx(1.0, abs=1e-6)
    assert softmax == sorted(softmax, reverse=True)
    scores = np.array([s for _, s in ranked], dtype=np.float64)
    expected = np.exp(scores - scores.max()) / np.exp(scores - scores.max()).sum()
    np.testing.assert_allclose(softmax, expected, rtol=1e-5)


def test_recommend_query_runs_the_plan():
    model = rec.Recommender(3, 5, 4)
    best = model.recommend_top_k(0, 5)
    two = model.recommend_query(0, rec.QueryPlan("SELECT item WHERE rank <= 2"))
    assert two == [{"item": float(best[0][0])}, {"item": float(best[1][0])}]
    asc = model.recommend_query(0, rec.QueryPlan("ORDER BY score ASC LIMIT 2"))
    assert [r["item"] for r in asc] == [float(best[4][0]), float(best[3][0])]
    assert list(asc[0]) == ["item", "rank", "score", "score_softmax", "user"]
    excluded = model.recommend_query(0, rec.QueryPlan("rank > 0"), exclude=[best[0][0]])
    assert [r["rank"] for r in excluded] == [1.0, 2.0, 3.0, 4.0]
    assert model.recommend_query(0, rec.QueryPlan(""), exclude=[0, 1, 2, 3, 4]) == []
