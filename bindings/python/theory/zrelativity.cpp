// The Z-relativity face of the theory area: lorentzian_metric_scaled,
// assemble_zrelativity_model and the read-only ZRelativityModel class. Every
// call holds the interpreter lock throughout. A ZRelativityModel object belongs
// to the thread that created it; its methods take a shared borrow and never
// change the model. The hooks of the nn area's ZRelativityModule are installed
// here.
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "theory/zrelativity.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"
#include "python/nn/layers/zrelativity.h"
#include "python/tensor/dlpack.h"
#include "python/tensor/object.h"

namespace qn::py {

namespace {

using theory::Complex;
using theory::DenseMatrix;
using theory::LorentzianMetric;
using theory::Mat4;
using theory::MetricError;

// Used in the owner-thread checks of self_of and copy_model and in the "not initialised" error;
// Python code sees the class under the name given in kModelSpec instead.
constexpr const char* kTypeName = "quenlith::theory::PyZRelativityModel";
// The null third field is where a class with a constructor puts its text signature. Instances are
// made in C++ with make_instance, by assemble_zrelativity_model or wrap_model.
const ClassSpec kModelSpec{"ZRelativityModel", "quenlith.theory", nullptr};

// What one Python object holds: the model by value, the thread that may use it, and the flag that
// read and copy_model borrow through. Code that reaches the model should check owner first and
// then take the borrow, as those two do.
struct PyZRelativityModel {
  explicit PyZRelativityModel(theory::ZRelativityModel m) : model(std::move(m)) {}
  theory::ZRelativityModel model;
  ThreadBound owner;
  BorrowFlag borrow;
};

// ------------------------------------------------------------------ argument conversion

template <int Depth>
struct Nested {
  using type = std::vector<typename Nested<Depth - 1>::type>;
};
// Ends the recursion. Nested<2> peels off one vector per level and stops here, giving
// vector<vector<double>>; without this case Depth would run on below zero.
template <>
struct Nested<0> {
  using type = double;
};

// Turns lists nested Depth levels deep into vectors, one level per call. The argument's name is
// passed down unchanged, so a bad number deep inside is reported under the name of the whole
// argument. Lengths are not compared here: ragged lists come through and are refused by the shape
// checks below.
template <int Depth>
typename Nested<Depth>::type nested_f64(nb::handle value, const char* name) {
  // This has to be `if constexpr`: a plain `if` would also compile the other branch at depth 0 and
  // ask for nested_f64<-1>, and the two branches return different types.
  if constexpr (Depth == 0) {
    return to_f64(value, name);
  } else {
    // An item's __float__ may change the lists being read: to_list_of reads
    // each length afresh and holds each item while it converts.
    return to_list_of(value, name, [](nb::handle item, const char* n) { return nested_f64<Depth - 1>(item, n); });
  }
}

using Rows = Nested<2>::type;

std::vector<std::string> string_list(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle item, const char* n) { return to_string(item, n); });
}

// ------------------------------------------------------------------ shape checks

Mat4 lorentzian_components(const Rows& rows) {
  // Both size checks must pass before the copy below, which indexes rows without bounds checks. An
  // empty list is refused here, with the message about rows.
  if (rows.size() != 4) throw_value_error("expected 4 rows for a Lorentzian metric");
  for (const auto& row : rows)
    if (row.size() != 4) throw_value_error("expected 4 columns for a Lorentzian metric");
  Mat4 m{};
  // The result is stored column by column: row 1, column 2 goes to index 1 + 4 * 2 = 9. mat4_rows
  // reads with the same formula, so the two must change together or metrics come back transposed.
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) m[r + 4 * c] = rows[r][c];
  return m;
}

// Accepts any non-empty rectangle. It does not ask for a square, because the mixed block is built
// through it as well as the internal metric; whatever else those two require is left to their
// create functions.
DenseMatrix dense_matrix(const Rows& rows) {
  // Must come before front(), which is undefined on an empty vector.
  if (rows.empty()) throw_value_error("matrix must have at least one row");
  const size_t cols = rows.front().size();
  if (cols == 0) throw_value_error("matrix must have at least one column");
  // The first row sets the width: [[1, 2], [3]] gives cols = 2 and is refused at the second row.
  for (const auto& row : rows)
    if (row.size() != cols) throw_value_error("matrix rows must all share the same length");
  return DenseMatrix::from_rows(rows);
}

// Bridges the theory code's std::expected results to Python: an error becomes a ValueError
// carrying its message, and a value is moved out. The caller's result is used up, so pass a
// temporary or something no longer needed.
template <class T>
T metric_or_raise(std::expected<T, MetricError>&& r) {
  // Has to throw before the dereference below, since reading the value of a failed expected is
  // undefined.
  if (!r) throw_value_error(r.error().message());
  return std::move(*r);
}

// Flattens a 4 x 4 x 4 nested list. A missing argument yields the all-zero array, so leaving the
// derivatives out gives the same result as passing 64 zeros.
theory::Rank3 first_derivative_array(const std::optional<Nested<3>::type>& given) {
  theory::Rank3 out{};
  if (!given) return out;
  const auto& d = *given;
  // The two escaped bytes are the UTF-8 multiplication sign. The literal is split after each one
  // because a hex escape takes in every hex digit that follows, so an adjoining 4 would become
  // part of it.
  const char* message = "first derivatives must have shape 4\xC3\x97" "4\xC3\x97" "4";
  if (d.size() != 4) throw_value_error(message);
  // Every level is measured before anything is copied, so the unchecked d[a][b][c] below stays in
  // range.
  for (const auto& a : d) {
    if (a.size() != 4) throw_value_error(message);
    for (const auto& b : a)
      if (b.size() != 4) throw_value_error(message);
  }
  // Here the last index moves fastest, the reverse of the Mat4 layout: d[1][2][3] lands at 16 + 8
  // + 3 = 27.
  for (size_t a = 0; a < 4; ++a)
    for (size_t b = 0; b < 4; ++b)
      for (size_t c = 0; c < 4; ++c) out[16 * a + 4 * b + c] = d[a][b][c];
  return out;
}

// The four-level counterpart of first_derivative_array, with the same rule that a missing argument
// means all zeros.
theory::Rank4 second_derivative_array(const std::optional<Nested<4>::type>& given) {
  theory::Rank4 out{};
  if (!given) return out;
  const auto& h = *given;
  const char* message = "second derivatives must have shape 4\xC3\x97" "4\xC3\x97" "4\xC3\x97" "4";
  if (h.size() != 4) throw_value_error(message);
  for (const auto& r : h) {
    if (r.size() != 4) throw_value_error(message);
    for (const auto& a : r) {
      if (a.size() != 4) throw_value_error(message);
      for (const auto& b : a)
        if (b.size() != 4) throw_value_error(message);
    }
  }
  // The last index again moves fastest: h[1][2][3][0] lands at 64 + 32 + 12 + 0 = 108, and
  // h[3][3][3][3] at 255, the last of the 256 slots.
  for (size_t r = 0; r < 4; ++r)
    for (size_t a = 0; a < 4; ++a)
      for (size_t b = 0; b < 4; ++b)
        for (size_t c = 0; c < 4; ++c) out[64 * r + 16 * a + 4 * b + c] = h[r][a][b][c];
  return out;
}

// ------------------------------------------------------------------ result conversion

nb::object mat4_rows(const Mat4& m) {
  nb::list rows = new_list();
  // Walks rows on the outside although storage is by column, so Python gets back the same
  // row-of-columns nesting that lorentzian_components accepts.
  for (size_t r = 0; r < 4; ++r) {
    nb::list row = new_list();
    for (size_t c = 0; c < 4; ++c) row.append(nb::float_(m[r + 4 * c]));
    rows.append(row);
  }
  return rows;
}

// Reads through at(r, c), so it does not depend on how DenseMatrix orders its storage.
nb::object dense_rows(const DenseMatrix& m) {
  nb::list rows = new_list();
  for (size_t r = 0; r < m.rows; ++r) {
    nb::list row = new_list();
    for (size_t c = 0; c < m.cols; ++c) row.append(nb::float_(m.at(r, c)));
    rows.append(row);
  }
  return rows;
}

nb::object complex_value(const Complex& z) {
  PyObject* obj = PyComplex_FromDoubles(z.real(), z.imag());
  // A null result means Python has already set an error; it has to be raised here, before the
  // pointer is wrapped as an owned reference.
  if (!obj) throw_pending();
  return nb::steal(obj);
}

// These 3 x 3 matrices are read row by row, unlike Mat4: row 2, column 1 is element 3 * 2 + 1 = 7.
nb::object complex_rows(const theory::ComplexMat3& m) {
  nb::list rows = new_list();
  for (size_t r = 0; r < 3; ++r) {
    nb::list row = new_list();
    for (size_t c = 0; c < 3; ++c) row.append(complex_value(m[3 * r + c]));
    rows.append(row);
  }
  return rows;
}

// ------------------------------------------------------------------ functions

nb::object lorentzian_metric_scaled(nb::handle, Args& a) {
  // Both arguments are converted before the shape is checked, so a scale of the wrong type is
  // reported ahead of a matrix of the wrong size.
  const Rows rows = nested_f64<2>(a[0], "components");
  const double scale = to_f64(a[1], "scale");
  const Mat4 components = lorentzian_components(rows);
  // Only the scaled components are validated (LorentzianMetric::scaled checks afresh).
  LorentzianMetric unscaled;
  // Only the components are filled in; this object merely carries them into scaled(), and the
  // inverse and signature returned below are read from the metric that comes back.
  unscaled.components = components;
  const LorentzianMetric metric = metric_or_raise(LorentzianMetric::scaled(unscaled, scale));
  nb::dict out = new_dict();
  out["components"] = mat4_rows(metric.components);
  out["inverse"] = mat4_rows(metric.inverse);
  out["determinant"] = nb::float_(metric.determinant());
  const std::optional<double> volume = metric.volume_element();
  // The key is present even when there is no volume element; its value is then None. The
  // nb::object conversion gives both branches of the conditional one type.
  out["volume_element"] = volume ? nb::object(nb::float_(*volume)) : nb::none();
  nb::list signature = new_list();
  // int8_t is normally a character type, so the cast makes sure a plain number is what becomes the
  // Python int.
  for (std::int8_t s : metric.signature) signature.append(nb::int_(static_cast<int>(s)));
  out["signature"] = signature;
  return out;
}

// Positions in Args. The order must match the signature string in register_zrelativity_functions:
// kBase is 0 for base_metric and kBoundary is 12 for boundary_conditions. A parameter added to one
// has to be added at the same place in the other.
enum AssembleArg : size_t {
  kBase,
  kInternal,
  kMixed,
  kWarp,
  kFirst,
  kSecond,
  kGravitational,
  kSpeedOfLight,
  kInternalVolume,
  kCosmological,
  kSymmetry,
  kTopology,
  kBoundary,
};

// Works in stages: convert the arguments, build the metrics and the block, check the derivative
// shapes, compute the curvature, then assemble the model. The first failure raises, so this order
// decides which error a caller with several bad arguments sees.
nb::object assemble_zrelativity_model(nb::handle, Args& a) {
  // Every argument is converted first, so a wrong type fails before any value check.
  const Rows base_rows = nested_f64<2>(a[kBase], "base_metric");
  const Rows internal_rows = nested_f64<2>(a[kInternal], "internal_metric");
  std::optional<Rows> mixed_rows;
  // A block that was not given stays nullopt all the way into BlockMetric::assemble; it is not
  // replaced by a matrix of zeros.
  if (a.present(kMixed)) mixed_rows = nested_f64<2>(a[kMixed], "mixed");
  std::optional<double> warp;
  if (a.present(kWarp)) warp = to_f64(a[kWarp], "warp");
  std::optional<Nested<3>::type> first;
  if (a.present(kFirst)) first = nested_f64<3>(a[kFirst], "first_derivatives");
  std::optional<Nested<4>::type> second;
  if (a.present(kSecond)) second = nested_f64<4>(a[kSecond], "second_derivatives");
  const double gravitational_constant = to_f64(a[kGravitational], "gravitational_constant");
  const double speed_of_light = to_f64(a[kSpeedOfLight], "speed_of_light");
  const double internal_volume = to_f64(a[kInternalVolume], "internal_volume");
  const double cosmological_constant = arg_f64(a, kCosmological, 0.0);
  const std::optional<std::string> symmetry = opt_string(a, kSymmetry);
  const std::optional<std::string> topology = opt_string(a, kTopology);
  // Kept as plain text until the metrics have been accepted; parsing into boundary kinds comes
  // later.
  std::vector<std::string> boundary_texts;
  if (a.present(kBoundary)) boundary_texts = string_list(a[kBoundary], "boundary_conditions");

  const LorentzianMetric base = metric_or_raise(LorentzianMetric::create(lorentzian_components(base_rows)));
  const theory::InternalMetric internal = metric_or_raise(theory::InternalMetric::create(dense_matrix(internal_rows)));
  // The internal metric fixes n; the mixed block is created against it and the internal manifold
  // is made with it, so the internal metric must be built first.
  const size_t n = internal.dimension();
  std::optional<theory::MixedBlock> mixed;
  if (mixed_rows) mixed = metric_or_raise(theory::MixedBlock::create(dense_matrix(*mixed_rows), n));
  std::optional<theory::WarpFactor> warp_factor;
  if (warp) {
    if (*warp <= 0.0) throw_value_error(MetricError::non_positive_warp().message());
    warp_factor = theory::WarpFactor{*warp, false};
  }
  theory::BlockMetric block = theory::BlockMetric::assemble(base, internal, mixed, warp_factor);
  theory::ZRelativityGeometry geometry{theory::base_spacetime_manifold(), theory::internal_manifold(n), std::move(block)};

  // The derivative shapes are checked only now, so a bad metric is reported before a bad
  // derivative array.
  const theory::Rank3 d = first_derivative_array(first);
  const theory::Rank4 h = second_derivative_array(second);
  std::vector<theory::BoundaryKind> boundaries;
  boundaries.reserve(boundary_texts.size());
  // One kind per text, in the caller's order, with repeats kept.
  for (const std::string& text : boundary_texts) boundaries.push_back(theory::BoundaryKind::parse(text));

  // Has to run before the model is assembled, because it reads geometry.base_manifold and the
  // assemble call moves geometry away.
  theory::CurvatureSummary curvature =
      theory::CurvatureSummary::compute(geometry.base_manifold, base, d, h, theory::SymmetryKind::parse(symmetry),
                                      theory::TopologyKind::parse(topology), std::move(boundaries));
  auto model = theory::ZRelativityModel::assemble(std::move(geometry), std::move(curvature), gravitational_constant,
                                                speed_of_light, internal_volume, cosmological_constant);
  // The error is a variant. A MetricError is the caller's fault and becomes a ValueError; the
  // other case is reported through set_panic.
  if (!model) {
    if (const auto* metric_error = std::get_if<MetricError>(&model.error()))
      throw_value_error(metric_error->message());
    // The internal-volume stop is an internal failure, not a value error.
    set_panic(theory::reduction_error_message(model.error()));
    // The python_error constructor picks up the pending Python error, so set_panic has to come
    // first.
    throw nb::python_error();
  }
  return make_instance<PyZRelativityModel>(std::move(*model));
}

// ------------------------------------------------------------------ methods

PyZRelativityModel& self_of(nb::handle self) {
  // The lookup gives null when the object holds no model, which becomes a TypeError. The thread
  // check comes next, so no method reaches the model or its borrow flag from another thread.
  PyZRelativityModel* obj = instance_of<PyZRelativityModel>(self);
  if (!obj) throw_type_error(std::string(kTypeName) + " is not initialised");
  obj->owner.check(kTypeName);
  return *obj;
}

// A method body run under the owner-thread check and a shared borrow.
template <class Fn>
nb::object read(nb::handle self, Fn&& fn) {
  PyZRelativityModel& obj = self_of(self);
  // A local, so the borrow covers the whole of fn, including the conversion to Python objects, and
  // is released if fn throws.
  SharedBorrow borrow(obj.borrow);
  // The const reference limits the method bodies to reading: a call that changes the model would
  // not compile.
  return fn(static_cast<const theory::ZRelativityModel&>(obj.model));
}

nb::object as_tensor(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return wrap_tensor(m.block_metric_tensor()); });
}

// The capsule is built from a plain tensor, so the tensor call's result is unwrapped first;
// as_tensor passes the same result to wrap_tensor directly.
nb::object to_dlpack(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return tensor_to_dlpack_capsule(unwrap(m.block_metric_tensor())); });
}

nb::object effective_metric(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return wrap_tensor(m.effective_metric_tensor()); });
}

// The same tensor that reduction_summary lists under "gauge_field".
nb::object gauge_tensor(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return wrap_tensor(m.gauge_field_tensor()); });
}

nb::object scalar_moduli(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return wrap_tensor(m.scalar_moduli_tensor()); });
}

nb::object field_equations(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return wrap_tensor(m.field_equation_tensor()); });
}

// Builds fresh lists of Python floats, not a tensor, so editing the result does not touch the
// model.
nb::object internal_metric_components(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return dense_rows(m.geometry.metric.internal.components); });
}

// None means the model has no warp, which keeps that case apart from any numeric scale.
nb::object warp_scale(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return m.has_warp() ? nb::object(nb::float_(m.warp_scale())) : nb::none(); });
}

nb::object internal_volume_density(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return nb::object(nb::float_(m.internal_volume_density())); });
}

nb::object field_prefactor(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return nb::object(nb::float_(m.field_prefactor)); });
}

nb::object total_dimension(nb::handle self, Args&) {
  return read(self, [](const auto& m) { return nb::object(nb::int_(m.total_dimension())); });
}

nb::object learnable_flags(nb::handle self, Args&) {
  return read(self, [](const auto& m) {
    // The order is warp, mixed, internal. Callers unpack by position, so a new flag belongs at the
    // end.
    return nb::object(nb::make_tuple(nb::bool_(m.learnable_warp()), nb::bool_(m.learnable_mixed()),
                                     nb::bool_(m.learnable_internal())));
  });
}

// Gathers its values under a single shared borrow. The effective Newton constant has no method of
// its own in this class, so this is where Python reads it.
nb::object reduction_summary(nb::handle self, Args&) {
  return read(self, [](const auto& m) {
    nb::dict out = new_dict();
    out["effective_metric"] = wrap_tensor(m.effective_metric_tensor());
    out["gauge_field"] = wrap_tensor(m.gauge_field_tensor());
    out["scalar_moduli"] = wrap_tensor(m.scalar_moduli_tensor());
    out["effective_newton_constant"] = nb::float_(m.effective_newton_constant);
    return nb::object(out);
  });
}

nb::object curvature_diagnostics(nb::handle self, Args&) {
  return read(self, [](const auto& m) {
    // A reference into the model, not a copy, so everything has to be converted before the lambda
    // returns and the borrow ends. Nothing is computed here: the numbers are those stored when the
    // model was assembled.
    const theory::WeylInvariants& w = m.curvature.invariants;
    nb::dict out = new_dict();
    out["scalar_curvature"] = nb::float_(w.scalar_curvature);
    out["ricci_square"] = nb::float_(w.ricci_square);
    out["kretschmann"] = nb::float_(w.kretschmann);
    out["weyl_square"] = nb::float_(w.weyl_square);
    out["weyl_dual_contraction"] = nb::float_(w.weyl_dual_contraction);
    out["weyl_self_dual_squared"] = nb::float_(w.weyl_self_dual_squared);
    out["weyl_anti_self_dual_squared"] = nb::float_(w.weyl_anti_self_dual_squared);
    out["weyl_self_dual_matrix"] = complex_rows(w.self_dual);
    out["weyl_anti_self_dual_matrix"] = complex_rows(w.anti_self_dual);
    out["weyl_self_dual_invariant_i"] = complex_value(w.invariant_i);
    out["weyl_self_dual_invariant_j"] = complex_value(w.invariant_j);
    out["weyl_self_dual_discriminant"] = complex_value(w.discriminant);
    nb::list eigenvalues = new_list();
    for (const Complex& z : w.eigenvalues) eigenvalues.append(complex_value(z));
    out["weyl_self_dual_eigenvalues"] = eigenvalues;
    return nb::object(out);
  });
}

// The bundle as a dict, each tensor passed through `convert`.
template <class Convert>
nb::object bundle_dict(const theory::ZRelativityModel& m, Convert convert) {
  // A local bundle whose tensors are moved out one by one, so each field may be handed to convert
  // only once.
  theory::ZRelativityTensorBundle bundle = unwrap(m.tensor_bundle());
  nb::dict out = new_dict();
  out["block_metric"] = convert(std::move(bundle.block_metric));
  out["effective_metric"] = convert(std::move(bundle.effective_metric));
  out["gauge_field"] = convert(std::move(bundle.gauge_field));
  out["scalar_moduli"] = convert(std::move(bundle.scalar_moduli));
  out["field_equation"] = convert(std::move(bundle.field_equation));
  // The key is there with or without a warp; the optional is dereferenced only when it holds a
  // tensor.
  out["warp"] = bundle.warp ? convert(std::move(*bundle.warp)) : nb::none();
  // The two scalars bypass convert, so torch_bundle returns them as plain Python floats too.
  out["internal_volume_density"] = nb::float_(static_cast<double>(bundle.internal_volume_density));
  out["field_prefactor"] = nb::float_(static_cast<double>(bundle.field_prefactor));
  return out;
}

nb::object tensor_bundle(nb::handle self, Args&) {
  return read(self, [](const auto& m) {
    return bundle_dict(m, [](tensor::Tensor t) { return wrap_tensor(std::move(t)); });
  });
}

// Same keys and scalars as tensor_bundle; only the type of the tensors differs.
nb::object torch_bundle(nb::handle self, Args&) {
  return read(self, [](const auto& m) {
    return bundle_dict(m, [](tensor::Tensor t) { return tensor_to_torch(t); });
  });
}

// Each function bound here does its work inside read. A new method should too, or it would skip
// the thread check and the borrow.
void init_model_class(nb::handle cls) {
  method<as_tensor>(cls, "as_tensor", "($self)");
  method<to_dlpack>(cls, "to_dlpack", "($self)");
  method<effective_metric>(cls, "effective_metric", "($self)");
  method<gauge_tensor>(cls, "gauge_tensor", "($self)");
  method<scalar_moduli>(cls, "scalar_moduli", "($self)");
  method<field_equations>(cls, "field_equations", "($self)");
  method<internal_metric_components>(cls, "internal_metric_components", "($self)");
  method<warp_scale>(cls, "warp_scale", "($self)");
  method<internal_volume_density>(cls, "internal_volume_density", "($self)");
  method<field_prefactor>(cls, "field_prefactor", "($self)");
  method<total_dimension>(cls, "total_dimension", "($self)");
  method<learnable_flags>(cls, "learnable_flags", "($self)");
  method<reduction_summary>(cls, "reduction_summary", "($self)");
  method<curvature_diagnostics>(cls, "curvature_diagnostics", "($self)");
  method<tensor_bundle>(cls, "tensor_bundle", "($self)");
  method<torch_bundle>(cls, "torch_bundle", "($self)");
}

// ------------------------------------------------------------------ hooks for the nn area

std::optional<theory::ZRelativityModel> copy_model(nb::handle obj) {
  // An object of another class gives nullopt, not an exception, so the hook's caller can tell "not
  // a model" from a failure. Use from the wrong thread still goes through the owner check.
  PyZRelativityModel* p = instance_of<PyZRelativityModel>(obj);
  if (!p) return std::nullopt;
  p->owner.check(kTypeName);
  SharedBorrow borrow(p->borrow);
  return p->model.clone_for_module();
}

// The way back from C++ to Python: the result is of the same class as one from
// assemble_zrelativity_model, with the same methods.
nb::object wrap_model(theory::ZRelativityModel model) { return make_instance<PyZRelativityModel>(std::move(model)); }

}  // namespace

void register_zrelativity_functions(nb::handle m) {
  def<lorentzian_metric_scaled>(m, "lorentzian_metric_scaled", "(components, scale)");
  // Everything after the star is keyword-only, which is why required arguments such as
  // gravitational_constant can follow optional ones. The text order still sets the Args positions
  // listed in AssembleArg.
  def<assemble_zrelativity_model>(
      m, "assemble_zrelativity_model",
      "(base_metric, internal_metric, *, mixed=None, warp=None, first_derivatives=None, second_derivatives=None, "
      "gravitational_constant, speed_of_light, internal_volume, cosmological_constant=0.0, symmetry=None, "
      "topology=None, boundary_conditions=None)");
}

void register_zrelativity_model_class(nb::handle m) {
  add(m, "ZRelativityModel", class_once<PyZRelativityModel>(kModelSpec, init_model_class));
  // copy_model and wrap_model are local to this file, so these pointers are how the nn area
  // reaches them. The hooks are set after the class has been created and added.
  set_zrelativity_model_hooks(ZRelativityModelHooks{&copy_model, &wrap_model});
}

}  // namespace qn::py
