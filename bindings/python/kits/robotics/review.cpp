// SafetyReview of quenlith.robotics: the read-only verdict of one safety
// plugin on one runtime step. Its metrics dict lists the drift report in a
// fixed key order, with the ordered maps' keys ascending.
#include <Python.h>

#include <map>
#include <string>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/robotics/shared.h"

namespace qn::py::robotics_area {

namespace {

const ClassSpec kReviewSpec{"SafetyReview", "quenlith.robotics", nullptr};

// Carries no borrow flag because the class has only read-only properties, so the review stays as
// it was when wrapped.
struct PySafetyReview {
  explicit PySafetyReview(robotics::SafetyReview r) : review(std::move(r)) {}
  robotics::SafetyReview review;
};

const robotics::SafetyReview& review_self(nb::handle self) {
  return instance_or_throw<PySafetyReview>(self, "quenlith::robotics::PySafetyReview").review;
}

// Python dicts keep insertion order, so walking the std::map carries its ascending key order over.
// Names are passed with their length, so an embedded zero byte does not cut them short.
nb::object ordered_dict(const std::map<std::string, float>& map) {
  nb::dict out = new_dict();
  for (const auto& [name, value] : map) out[nb::str(name.data(), name.size())] = float_object(value);
  return out;
}

nb::object review_hazard_total(nb::handle self, Args&) { return float_object(review_self(self).hazard_total); }
nb::object review_refused(nb::handle self, Args&) { return nb::bool_(review_self(self).refused); }

// Builds a fresh list on each read; a caller that edits it does not change the review.
nb::object review_flagged_frames(nb::handle self, Args&) {
  nb::list out = new_list();
  for (const std::string& name : review_self(self).flagged_frames) out.append(nb::str(name.data(), name.size()));
  return out;
}

// The word is summarised in a nested dict: its frames appear only as a count, not as their
// contents. Both dicts are built anew on each read.
nb::object review_metrics(nb::handle self, Args&) {
  const safety::DriftSafetyReport& r = review_self(self).report;
  nb::dict word = new_dict();
  word["name"] = nb::str(r.word.name.data(), r.word.name.size());
  word["definition_entropy"] = float_object(r.word.definition_entropy);
  word["timing_signal"] = float_object(r.word.timing_signal);
  word["base_lambda"] = float_object(r.word.base_lambda);
  word["beta"] = float_object(r.word.beta);
  word["frame_count"] = uint_object(r.word.frames.size());
  // The order of these assignments is the key order Python sees, so moving a line changes the
  // visible result.
  nb::dict out = new_dict();
  out["existence_load"] = float_object(r.existence_load);
  out["chi"] = uint_object(r.chi);
  out["strict_mode"] = nb::bool_(r.strict_mode);
  out["frame_hazards"] = ordered_dict(r.frame_hazards);
  out["safe_radii"] = ordered_dict(r.safe_radii);
  out["word"] = word;
  out["frame_signatures"] = uint_object(r.frame_signatures);
  out["direction_signatures"] = uint_object(r.direction_signatures);
  return out;
}

void init_review(nb::handle cls) {
  property<review_hazard_total>(cls, "hazard_total");
  property<review_refused>(cls, "refused");
  property<review_flagged_frames>(cls, "flagged_frames");
  property<review_metrics>(cls, "metrics");
}

nb::handle safety_review_class() {
  return class_once<PySafetyReview>(kReviewSpec, init_review, no_constructor_slots());
}

}  // namespace

nb::object wrap_safety_review(robotics::SafetyReview review) {
  safety_review_class();
  return make_instance<PySafetyReview>(std::move(review));
}

void review_entries(Entries& out) { out.emplace_back("SafetyReview", nb::borrow(safety_review_class())); }

}  // namespace qn::py::robotics_area
