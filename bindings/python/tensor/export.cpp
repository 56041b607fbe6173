// The export submodule: the quantisation-aware observer, block-structured
// pruning and weight compression over Python lists of floats, with their
// report classes. Work is done on converted copies; the caller's list is never
// modified. Nothing here releases the interpreter lock.
#include <optional>
#include <string>
#include <vector>

#include "python/areas.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "kits/opt/block_prune.h"
#include "kits/opt/compression.h"
#include "kits/opt/qat_observer.h"

namespace qn::py {

namespace {

using opt::CompressionReport;
using opt::QuantizationReport;
using opt::StructuredPruningConfig;
using opt::StructuredPruningReport;

// The ellipsis for clamp_value shows that leaving it out is not the same as passing None, a
// difference init_observer acts on. This parameter list is given again to init_slot at
// registration, and init_observer reads the arguments by position, so all three have to change
// together.
const ClassSpec kQatObserverSpec{"PyQatObserver", "quenlith.export",
                                 "(bit_width=8, ema_decay=0.9, clamp_value=..., epsilon=1e-6, symmetric=True)"};
// The report classes carry nullptr where the observer has its parameter list, and they are
// registered without an init slot. Their instances come from make_instance in the functions below,
// once the work has succeeded.
const ClassSpec kQuantizationReportSpec{"PyQuantizationReport", "quenlith.export", nullptr};
const ClassSpec kPruningReportSpec{"PyStructuredPruningReport", "quenlith.export", nullptr};
const ClassSpec kCompressionReportSpec{"PyCompressionReport", "quenlith.export", nullptr};

// Python-side holder of one observer, owned by value. Observing, quantising and compressing each
// take the borrow flag exclusively before they touch the observer, so two calls cannot work on its
// state at once. New methods that reach the observer must do the same.
struct PyQatObserver {
  explicit PyQatObserver(opt::QatObserver o) : observer(std::move(o)) {}
  opt::QatObserver observer;
  BorrowFlag borrow;
};
// Holds its own copy of the report, detached from the observer that produced it: later observe or
// quantize calls do not alter it. The getters only read, so it needs no borrow flag.
struct PyQuantizationReport {
  QuantizationReport report;
};
// A result snapshot like PyQuantizationReport, built by structured_prune and read without a borrow
// flag.
struct PyStructuredPruningReport {
  StructuredPruningReport report;
};
// Owns the whole compression result, including the optional quantisation and pruning parts, which
// Python reaches through as_dict.
struct PyCompressionReport {
  CompressionReport report;
};

// Finds the C++ value inside a Python instance and raises TypeError when there is none, so callers
// can use the reference unchecked. The name serves the error text only. The reference points into
// the instance and must not outlive it.
template <class T>
T& self_as(nb::handle self, const char* name) {
  T* obj = instance_of<T>(self);
  if (!obj) throw_type_error(std::string(name) + " is not initialised");
  return *obj;
}

// Python floats are doubles, so the value is widened exactly and not rounded to a short decimal:
// 0.1f reaches Python as 0.10000000149011612. Tests on these values need a tolerance.
nb::object py_float(float v) { return nb::float_(static_cast<double>(v)); }

// Used for the report's own as_dict and for the nested entry of a compression report, so a key
// changed here changes both. The observed minimum and maximum have no property on the class and
// are reachable only through this dict.
nb::dict quantization_dict(const QuantizationReport& r) {
  nb::dict d = new_dict();
  d["bit_width"] = nb::int_(r.bit_width);
  d["observed_min"] = py_float(r.observed_min);
  d["observed_max"] = py_float(r.observed_max);
  d["scale"] = py_float(r.scale);
  d["zero_point"] = py_float(r.zero_point);
  d["quant_error"] = py_float(r.quant_error);
  d["observed_steps"] = nb::int_(r.observed_steps);
  return d;
}

// Shared by the pruning report's as_dict and the compression dict. l2_error appears here but has
// no property of its own.
nb::dict pruning_dict(const StructuredPruningReport& r) {
  nb::dict d = new_dict();
  d["target_sparsity"] = py_float(r.target_sparsity);
  d["achieved_sparsity"] = py_float(r.achieved_sparsity);
  d["block_size"] = nb::int_(r.block_size);
  d["pruned_blocks"] = nb::int_(r.pruned_blocks);
  d["kept_blocks"] = nb::int_(r.kept_blocks);
  d["l2_error"] = py_float(r.l2_error);
  return d;
}

nb::dict compression_dict(const CompressionReport& r) {
  nb::dict d = new_dict();
  d["original_params"] = nb::int_(r.original_params);
  d["remaining_params"] = nb::int_(r.remaining_params);
  d["estimated_latency_reduction"] = py_float(r.estimated_latency_reduction);
  // A part that was not produced leaves its key out instead of storing None, so Python callers
  // should test with "in" or with has_quantization and has_pruning.
  if (r.quantization) d["quantization"] = quantization_dict(*r.quantization);
  if (r.pruning) d["pruning"] = pruning_dict(*r.pruning);
  return d;
}

// ------------------------------------------------------------- PyQatObserver

nb::object init_observer(nb::handle self, Args& a) {
  // Each fallback in this function is the value really used when an argument is omitted; the
  // signature strings merely repeat it. Change a default in both places.
  const uint8_t bit_width = a.given(0) ? to_u8(a[0], "bit_width") : 8;
  const float ema_decay = arg_f32(a, 1, 0.9f);
  // Omitted: clamp at 6; None: no clamp.
  std::optional<float> clamp_value = 6.0f;
  // given() tells an omitted argument from an explicit None, which a plain default could not.
  // Omitted keeps 6.0, clamp_value=4 gives 4.0, and None replaces the 6.0 with an empty optional.
  if (a.given(2)) clamp_value = opt_f32(a, 2);
  const float epsilon = arg_f32(a, 3, 1e-6f);
  const bool symmetric = arg_bool(a, 4, true);
  construct_in_place<PyQatObserver>(
      self, opt::QatObserver(bit_width, ema_decay, clamp_value, epsilon,
                             symmetric ? opt::QuantizationScheme::Symmetric
                                       : opt::QuantizationScheme::Asymmetric));
  return nb::none();
}

nb::object observer_observe(nb::handle self, Args& a) {
  PyQatObserver& o = self_as<PyQatObserver>(self, "PyQatObserver");
  // Taken before the list is converted, so Python code that runs during the conversion cannot
  // re-enter this observer. The borrow ends with the scope, also when the conversion throws.
  ExclusiveBorrow borrow(o.borrow);
  const std::vector<float> weights = to_f32_list(a[0], "weights");
  o.observer.observe(weights);
  return nb::none();
}

nb::object observer_quantize(nb::handle self, Args& a) {
  PyQatObserver& o = self_as<PyQatObserver>(self, "PyQatObserver");
  ExclusiveBorrow borrow(o.borrow);
  std::vector<float> weights = to_f32_list(a[0], "weights");
  // Quantises the converted copy in place; that copy then becomes the new list returned as the
  // first tuple item. On failure a ValueError is raised and the copy is dropped, so the caller
  // never sees half-changed weights.
  auto report = o.observer.quantize(weights);
  if (!report) throw_value_error(report.error().message());
  nb::object list = float_list(weights);
  return nb::make_tuple(list, make_instance<PyQuantizationReport>(PyQuantizationReport{*report}));
}

void init_observer_class(nb::handle cls) {
  method<observer_observe>(cls, "observe", "($self, weights)");
  method<observer_quantize>(cls, "quantize", "($self, weights)");
}

// ------------------------------------------------------------------- reports

const QuantizationReport& qr(nb::handle self) {
  // Returns a reference into the Python instance, valid while the getter's self is alive. The
  // getters below go through it and so share its check for an uninitialised instance.
  return self_as<PyQuantizationReport>(self, "PyQuantizationReport").report;
}
const StructuredPruningReport& pr(nb::handle self) {
  return self_as<PyStructuredPruningReport>(self, "PyStructuredPruningReport").report;
}
const CompressionReport& cr(nb::handle self) {
  return self_as<PyCompressionReport>(self, "PyCompressionReport").report;
}

void init_quantization_report_class(nb::handle cls) {
  // The getter is itself a template argument, so these lambdas must stay without captures;
  // anything they need has to come from self.
  property<[](nb::handle s, Args&) -> nb::object { return nb::int_(qr(s).bit_width); }>(cls, "bit_width");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(qr(s).scale); }>(cls, "scale");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(qr(s).zero_point); }>(cls, "zero_point");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(qr(s).quant_error); }>(cls, "quant_error");
  property<[](nb::handle s, Args&) -> nb::object { return nb::int_(qr(s).observed_steps); }>(cls,
                                                                                            "observed_steps");
  method<[](nb::handle s, Args&) -> nb::object { return quantization_dict(qr(s)); }>(cls, "as_dict",
                                                                                    "($self)");
}

void init_pruning_report_class(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return py_float(pr(s).target_sparsity); }>(cls,
                                                                                             "target_sparsity");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(pr(s).achieved_sparsity); }>(
      cls, "achieved_sparsity");
  property<[](nb::handle s, Args&) -> nb::object { return nb::int_(pr(s).block_size); }>(cls, "block_size");
  property<[](nb::handle s, Args&) -> nb::object { return nb::int_(pr(s).pruned_blocks); }>(cls,
                                                                                           "pruned_blocks");
  property<[](nb::handle s, Args&) -> nb::object { return nb::int_(pr(s).kept_blocks); }>(cls, "kept_blocks");
  method<[](nb::handle s, Args&) -> nb::object { return pruning_dict(pr(s)); }>(cls, "as_dict", "($self)");
}

void init_compression_report_class(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return nb::int_(cr(s).original_params); }>(cls,
                                                                                             "original_params");
  property<[](nb::handle s, Args&) -> nb::object { return nb::int_(cr(s).remaining_params); }>(
      cls, "remaining_params");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(cr(s).estimated_latency_reduction); }>(
      cls, "estimated_latency_reduction");
  // A method, not a property: Python must write has_quantization() with parentheses, since the
  // bare attribute is a bound method and is true in any condition.
  method<[](nb::handle s, Args&) -> nb::object { return nb::bool_(cr(s).quantization.has_value()); }>(
      cls, "has_quantization", "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return nb::bool_(cr(s).pruning.has_value()); }>(
      cls, "has_pruning", "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return compression_dict(cr(s)); }>(cls, "as_dict", "($self)");
}

// ----------------------------------------------------------------- functions

nb::object structured_prune(nb::handle, Args& a) {
  std::vector<float> weights = to_f32_list(a[0], "weights");
  StructuredPruningConfig config;
  // Fields are set by argument position: 1 is block_size, 2 target_sparsity, 3 min_l2_keep. The
  // fallbacks must agree with the signature string given at registration.
  config.block_size = arg_u64(a, 1, 32);
  config.target_sparsity = arg_f32(a, 2, 0.5f);
  config.min_l2_keep = arg_f32(a, 3, 1e-4f);
  // Overwrites the converted copy, which is returned as a new list beside the report. An error
  // turns into ValueError before any list is built.
  auto report = opt::block_structured_prune(weights, config);
  if (!report) throw_value_error(report.error().message());
  nb::object list = float_list(weights);
  return nb::make_tuple(list, make_instance<PyStructuredPruningReport>(PyStructuredPruningReport{*report}));
}

// None or a tuple (block_size, target_sparsity, min_l2_keep).
std::optional<StructuredPruningConfig> pruning_config_arg(const Args& a, size_t i) {
  // An omitted argument and an explicit None both end here, and the empty optional is passed on to
  // the core as it is.
  if (!a.present(i)) return std::nullopt;
  nb::handle v = a[i];
  const char* name = "pruning_config";
  // All three items are required; unlike structured_prune, nothing is filled in. For example (32,
  // 0.5, 1e-4) sets a block size of 32, a target sparsity of 0.5 and a minimum L2 of 1e-4.
  // Conversion errors of the items all name pruning_config.
  PyObject* const* items = tuple_items_or_throw(v, name, 3);
  StructuredPruningConfig c;
  c.block_size = to_u64(items[0], name);
  c.target_sparsity = to_f32(items[1], name);
  c.min_l2_keep = to_f32(items[2], name);
  return c;
}

nb::object compress_weights(nb::handle, Args& a) {
  std::vector<float> weights = to_f32_list(a[0], "weights");
  // Looked up without self_as because a wrong type here is a fault of an argument, and the message
  // should name both the argument and the type that was passed.
  PyQatObserver* observer = instance_of<PyQatObserver>(a[1]);
  if (!observer) {
    throw_argument_error("observer", "'" + py_type_name(a[1]) + "' object cannot be converted to 'PyQatObserver'");
  }
  // Exclusive because the core call gets the observer itself, not a copy. It is held until the
  // report has been built.
  ExclusiveBorrow borrow(observer->borrow);
  const auto pruning = pruning_config_arg(a, 2);
  const float latency_hint = arg_f32(a, 3, 0.25f);
  auto report = opt::compress_weights(weights, observer->observer, pruning, latency_hint);
  // This error type is turned into text by opt::error_message, not by a message() member as in the
  // other two functions.
  if (!report) throw_value_error(opt::error_message(report.error()));
  nb::object list = float_list(weights);
  // The report is moved, not copied, so it must not be read after this line.
  return nb::make_tuple(list, make_instance<PyCompressionReport>(PyCompressionReport{std::move(*report)}));
}

}  // namespace

// Puts the four classes, the two functions and the docstring on the submodule. class_once is given
// each class's spec and the function that fills in its methods.
void register_export_module(nb::handle export_module) {
  add(export_module, "PyQatObserver",
      class_once<PyQatObserver>(
          kQatObserverSpec, init_observer_class,
          init_slot<init_observer>(
              "(bit_width=8, ema_decay=0.9, clamp_value=..., epsilon=1e-6, symmetric=True)")));
  add(export_module, "PyQuantizationReport",
      class_once<PyQuantizationReport>(kQuantizationReportSpec, init_quantization_report_class));
  add(export_module, "PyStructuredPruningReport",
      class_once<PyStructuredPruningReport>(kPruningReportSpec, init_pruning_report_class));
  add(export_module, "PyCompressionReport",
      class_once<PyCompressionReport>(kCompressionReportSpec, init_compression_report_class));
  def<structured_prune>(export_module, "structured_prune",
                        "(weights, block_size=32, target_sparsity=0.5, min_l2_keep=1e-4)");
  def<compress_weights>(export_module, "compress_weights",
                        "(weights, observer, pruning_config=None, latency_hint=0.25)");
  add(export_module, "__doc__", nb::str("Quantization-aware export and structured pruning helpers"));
}

}  // namespace qn::py
