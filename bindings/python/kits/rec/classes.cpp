// QueryPlan, RecEpochReport and Recommender over the recommender core. The
// recommender's own errors raise ValueError with their text; a tensor error
// inside them goes through the tensor error mapping.
#include <Python.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/rec/rec.h"
#include "python/tensor/object.h"
#include "util/fmt_float.h"

namespace qn::py {

namespace {

using kdsl::QueryOp;
using kdsl::QueryPlan;
using rec::RatingTriple;
using rec::RecEpochReport;
using rec::RecError;
using rec::Recommender;

// Keeps the source text beside the parsed plan, so `query()` returns what the caller passed and
// not text rebuilt from the plan. It needs no borrow flag because the methods here only read it
// after construction.
struct PyQueryPlan {
  PyQueryPlan(QueryPlan p, std::string q) : plan(std::move(p)), query(std::move(q)) {}
  QueryPlan plan;
  std::string query;
};

struct PyRecEpochReport {
  explicit PyRecEpochReport(RecEpochReport r) : report(r) {}
  RecEpochReport report;
};

// Of the three wrappers, this one carries a borrow flag because training changes the model in
// place.
struct PyRecommender {
  explicit PyRecommender(Recommender m) : model(std::move(m)) {}
  Recommender model;
  BorrowFlag borrow;
};

const ClassSpec kQueryPlanSpec{"QueryPlan", kRecModulePath, "(query)"};
// There is no signature text because Python code cannot construct a report; instances come from
// `train_epoch`.
const ClassSpec kReportSpec{"RecEpochReport", kRecModulePath, nullptr};
// The defaults shown here repeat the fallback values in `recommender_init`, so change both
// together.
constexpr const char* kRecommenderSignature =
    "(users, items, factors, learning_rate=0.05, regularization=0.002, curvature=None)";
const ClassSpec kRecommenderSpec{"Recommender", kRecModulePath, kRecommenderSignature};

// `tensor_error()` is dereferenced for the TensorFailure kind alone, which therefore has to carry
// one.
[[noreturn]] void throw_rec_error(const RecError& e) {
  if (e.kind() == RecError::Kind::TensorFailure) throw_tensor_error(*e.tensor_error());
  throw_value_error(e.message());
}

// Takes the result as an rvalue so the value is moved out. Failure leaves by exception, which lets
// callers nest this inside a larger expression.
template <class T>
T unwrap_rec(rec::RecResult<T>&& r) {
  if (!r) throw_rec_error(r.error());
  return std::move(*r);
}

// The switch has no default, so a compiler can warn when an operator is added without a case. The
// last return covers values outside the enumerators.
const char* op_text(QueryOp op) {
  switch (op) {
    case QueryOp::Eq: return "=";
    case QueryOp::Ne: return "!=";
    case QueryOp::Gt: return ">";
    case QueryOp::Lt: return "<";
    case QueryOp::Ge: return ">=";
    case QueryOp::Le: return "<=";
  }
  return "=";
}

// None or a sequence (not a str) of item indices.
std::vector<std::uint64_t> exclude_arg(const Args& a, size_t i) {
  if (!a.present(i)) return {};
  return to_list_of(a[i], "exclude", [](nb::handle v, const char* n) { return to_u64(v, n); });
}

// ------------------------------------------------------------------ QueryPlan

PyQueryPlan& plan_self(nb::handle self) { return instance_or_throw<PyQueryPlan>(self, "QueryPlan"); }

// Parsing comes before construction, so a query that fails to parse raises ValueError and no
// PyQueryPlan is built in `self`. The text is moved only after the parser has read it.
nb::object plan_init(nb::handle self, Args& a) {
  std::string query = to_string(a[0], "query");
  auto plan = rec::parse_recommendation_query(query);
  if (!plan) throw_value_error(plan.error().message());
  construct_in_place<PyQueryPlan>(self, std::move(*plan), std::move(query));
  return nb::none();
}

void init_query_plan(nb::handle cls) {
  method<[](nb::handle self, Args&) -> nb::object {
    const std::string& q = plan_self(self).query;
    // Passing the length keeps text with an embedded NUL whole. `steal` takes over the new
    // reference that the C call returns.
    return nb::steal(PyUnicode_FromStringAndSize(q.data(), static_cast<Py_ssize_t>(q.size())));
  }>(cls, "query", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    nb::list out = new_list();
    for (const auto& c : plan_self(self).plan.columns) out.append(nb::str(c.data(), c.size()));
    return out;
  }>(cls, "selects", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    nb::list out = new_list();
    // Each condition becomes a (column, operator, value) tuple with the value as a float: a Ge
    // condition on `price` with 3 gives ("price", ">=", 3.0).
    for (const auto& c : plan_self(self).plan.conditions) {
      out.append(nb::make_tuple(nb::str(c.column.data(), c.column.size()), nb::str(op_text(c.op)),
                                nb::float_(c.value)));
    }
    return out;
  }>(cls, "filters", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    const auto& order = plan_self(self).plan.order;
    // A plan without an ordering gives None, which differs from an explicit ascending order,
    // reported as (column, "asc").
    if (!order) return nb::none();
    return nb::make_tuple(nb::str(order->column.data(), order->column.size()),
                          nb::str(order->descending ? "desc" : "asc"));
  }>(cls, "order", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    const auto& limit = plan_self(self).plan.limit;
    // Tests whether a limit was set, not its value, so a stored limit of 0 comes back as 0 and not
    // None.
    if (!limit) return nb::none();
    return nb::int_(*limit);
  }>(cls, "limit", "($self)");
}

// ------------------------------------------------------------------ RecEpochReport

const RecEpochReport& report_self(nb::handle self) {
  return instance_or_throw<PyRecEpochReport>(self, "RecEpochReport").report;
}

// Used for the repr alone, where an rmse of 0.5 reads 0.5000; the properties return the unrounded
// value.
std::string four_places(float v) { return util::format_fixed_c(v, 4); }

// The interpreter calls this slot through a plain C function pointer, so a C++ exception must not
// escape from it. The body therefore runs inside `text_slot_call`, including the type check in
// `report_self`, which can throw.
PyObject* report_repr(PyObject* self) {
  return text_slot_call([&] {
    const RecEpochReport& r = report_self(self);
    return "RecEpochReport(rmse=" + four_places(r.rmse) + ", samples=" + std::to_string(r.samples) +
           ", regularization_penalty=" + four_places(r.regularization_penalty) + ")";
  });
}

void init_report(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object {
    return nb::float_(static_cast<double>(report_self(self).rmse));
  }>(cls, "rmse");
  property<[](nb::handle self, Args&) -> nb::object { return nb::int_(report_self(self).samples); }>(cls, "samples");
  property<[](nb::handle self, Args&) -> nb::object {
    return nb::float_(static_cast<double>(report_self(self).regularization_penalty));
  }>(cls, "regularization_penalty");
}

// ------------------------------------------------------------------ Recommender

PyRecommender& model_self(nb::handle self) { return instance_or_throw<PyRecommender>(self, "Recommender"); }

// Runs `fn` on a const model under a shared borrow that lasts until `fn` has returned its Python
// object. Callers convert their arguments beforehand, since conversion may run Python code that
// reaches the same model, and build their results inside `fn`.
template <class Fn>
nb::object with_model(nb::handle self, Fn&& fn) {
  PyRecommender& obj = model_self(self);
  SharedBorrow borrow(obj.borrow);
  return fn(static_cast<const Recommender&>(obj.model));
}

// An omitted or None curvature becomes -1.0. `Recommender::create` is unwrapped while the
// arguments of `construct_in_place` are evaluated, so a rejected setting throws before anything is
// constructed in `self`.
nb::object recommender_init(nb::handle self, Args& a) {
  const std::uint64_t users = to_u64(a[0], "users");
  const std::uint64_t items = to_u64(a[1], "items");
  const std::uint64_t factors = to_u64(a[2], "factors");
  const float learning_rate = arg_f32(a, 3, 0.05f);
  const float regularization = arg_f32(a, 4, 0.002f);
  const float curvature = opt_f32(a, 5).value_or(-1.0f);
  construct_in_place<PyRecommender>(
      self, unwrap_rec(Recommender::create(users, items, factors, learning_rate, regularization, curvature)));
  return nb::none();
}

// Expects a tuple of three, so (3, 7, 4.5) becomes RatingTriple{3, 7, 4.5f}. Elements convert from
// left to right under the same argument name, so the first bad one decides the error.
RatingTriple rating_arg(nb::handle value, const char* name) {
  PyObject* const* items = tuple_items_or_throw(value, name, 3);
  return RatingTriple{to_u64(items[0], name), to_u64(items[1], name), to_f32(items[2], name)};
}

void init_recommender(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object {
    return with_model(self, [](const Recommender& m) -> nb::object { return nb::int_(m.users()); });
  }>(cls, "users");
  property<[](nb::handle self, Args&) -> nb::object {
    return with_model(self, [](const Recommender& m) -> nb::object { return nb::int_(m.items()); });
  }>(cls, "items");
  property<[](nb::handle self, Args&) -> nb::object {
    return with_model(self, [](const Recommender& m) -> nb::object { return nb::int_(m.factors()); });
  }>(cls, "factors");

  method<[](nb::handle self, Args& a) -> nb::object {
    // Converted before the borrow: a conversion may run Python code.
    const std::vector<RatingTriple> ratings = to_list_of(a[0], "ratings", rating_arg);
    PyRecommender& obj = model_self(self);
    // Training writes to the model, so it cannot overlap the shared borrows taken by `with_model`.
    ExclusiveBorrow borrow(obj.borrow);
    RecEpochReport report = unwrap_rec(obj.model.train_epoch(ratings));
    // Called for its effect: it creates the report class if it does not exist yet, which
    // `make_instance` relies on.
    rec_epoch_report_class();
    return make_instance<PyRecEpochReport>(report);
  }>(cls, "train_epoch", "($self, ratings)");

  method<[](nb::handle self, Args& a) -> nb::object {
    const std::uint64_t user = to_u64(a[0], "user");
    const std::uint64_t item = to_u64(a[1], "item");
    return with_model(self, [&](const Recommender& m) -> nb::object {
      return nb::float_(static_cast<double>(unwrap_rec(m.predict(user, item))));
    });
  }>(cls, "predict", "($self, user, item)");

  method<[](nb::handle self, Args& a) -> nb::object {
    const std::uint64_t user = to_u64(a[0], "user");
    const std::uint64_t k = to_u64(a[1], "k");
    const std::vector<std::uint64_t> exclude = exclude_arg(a, 2);
    return with_model(self, [&](const Recommender& m) -> nb::object {
      const auto top = unwrap_rec(m.recommend_top_k(user, k, exclude));
      nb::list out = new_list();
      // Pairs keep the order the core returned. Scores are widened from float to double, so a
      // score of 0.1f shows in Python as 0.10000000149011612.
      for (const auto& s : top) out.append(nb::make_tuple(nb::int_(s.item), nb::float_(static_cast<double>(s.score))));
      return out;
    });
  }>(cls, "recommend_top_k", "($self, user, k, exclude=None)");

  method<[](nb::handle self, Args& a) -> nb::object {
    const std::uint64_t user = to_u64(a[0], "user");
    // `instance_of` yields null for another type, which lets the error name the `plan` argument.
    // The pointer stays usable below because the caller's arguments keep the plan object alive
    // during the call.
    const PyQueryPlan* plan = instance_of<PyQueryPlan>(a[1]);
    if (!plan) throw_argument_error("plan", conversion_text(a[1], "QueryPlan"));
    const std::vector<std::uint64_t> exclude = exclude_arg(a, 2);
    return with_model(self, [&](const Recommender& m) -> nb::object {
      const auto rows = unwrap_rec(m.recommend_query(user, plan->plan, exclude));
      nb::list out = new_list();
      // Every cell is turned into a Python float, whole numbers included: a 7 in a row arrives as
      // 7.0.
      for (const auto& row : rows) {
        nb::dict d = new_dict();
        for (const auto& [key, value] : row) d[nb::str(key.data(), key.size())] = nb::float_(value);
        out.append(d);
      }
      return out;
    });
  }>(cls, "recommend_query", "($self, user, plan, exclude=None)");

  method<[](nb::handle self, Args& a) -> nb::object {
    const std::uint64_t user = to_u64(a[0], "user");
    // The core's result is unwrapped and wrapped as a Python tensor before the shared borrow ends,
    // so training cannot run between the two steps.
    return with_model(self, [&](const Recommender& m) { return wrap_tensor(unwrap_rec(m.user_embedding(user))); });
  }>(cls, "user_embedding", "($self, user)");

  method<[](nb::handle self, Args& a) -> nb::object {
    const std::uint64_t item = to_u64(a[0], "item");
    return with_model(self, [&](const Recommender& m) { return wrap_tensor(unwrap_rec(m.item_embedding(item))); });
  }>(cls, "item_embedding", "($self, item)");
}

}  // namespace

nb::handle rec_query_plan_class() {
  return class_once<PyQueryPlan>(kQueryPlanSpec, init_query_plan, init_slot<plan_init>(kQueryPlanSpec.text_signature));
}

nb::handle rec_epoch_report_class() {
  // The static array holds the one slot this class adds, and the zero entry marks its end, as
  // CPython slot lists require.
  static const PyType_Slot extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&report_repr)}, {0, nullptr}};
  return class_once<PyRecEpochReport>(kReportSpec, init_report, no_constructor_slots(extra));
}

nb::handle recommender_class() {
  return class_once<PyRecommender>(kRecommenderSpec, init_recommender, init_slot<recommender_init>(kRecommenderSignature));
}

}  // namespace qn::py
