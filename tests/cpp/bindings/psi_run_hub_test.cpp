// A psi run started from Python writes to the telemetry hub exactly what its
// telemetry configuration selects, in result order.
#include <Python.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nanobind/nanobind.h>

#include "telemetry/telemetry_hub.h"

namespace {

namespace nb = nanobind;

// Runs two small branches with the given telemetry keywords ("" for none).
nb::object run_with(const std::string& telemetry) {
  nb::module_ q = nb::module_::import_("quenlith");
  nb::dict ns;
  ns["psi"] = q.attr("psi");
  const std::string code =
      "circle = psi.CircleLockMapConfig(lam_bins=5, wd_bins=6, burn_in=20, samples=40)\n"
      "config = psi.PsiSynchroConfig(step=0.05, samples=40, min_ident_points=12, max_ident_points=24, "
      "circle_map=circle" +
      (telemetry.empty() ? std::string() : ", telemetry=psi.PsiTelemetryConfig(" + telemetry + ")") +
      ")\n"
      "result = psi.run_zspace_learning([psi.PsiBranchState('beta'), psi.PsiBranchState('alpha', wd=0.9)], config)\n";
  ns["__builtins__"] = nb::handle(PyEval_GetBuiltins());
  PyObject* ran = PyRun_String(code.c_str(), Py_file_input, ns.ptr(), ns.ptr());
  if (!ran) throw nb::python_error();
  Py_DECREF(ran);
  return ns["result"];
}

bool has_note(const qn::telemetry::AtlasFrame& frame, const std::string& note) {
  return std::find(frame.notes.begin(), frame.notes.end(), note) != frame.notes.end();
}

TEST(PsiRunHub, EmitFlagsSelectWhatTheHubReceives) {
  nb::gil_scoped_acquire gil;
  using namespace qn::telemetry;
  // No telemetry: the hub is left as it was.
  const auto frames0 = atlas_history().size();
  const bool reading0 = latest_psi_reading().has_value();
  nb::object none = run_with("");
  EXPECT_EQ(nb::len(none.attr("psi_readings")()), 2u);
  EXPECT_EQ(atlas_history().size(), frames0);
  EXPECT_EQ(latest_psi_reading().has_value(), reading0);

  // Only psi readings: the latest reading is the last of the result; the atlas
  // gets the psi fragments of the readings but no synchro metrics.
  nb::object psi_only = run_with("emit_atlas=False, psi_step_base=40");
  auto reading = latest_psi_reading();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->step, 41u);
  nb::object last = nb::cast<nb::list>(psi_only.attr("psi_readings")())[1];
  EXPECT_EQ(reading->total, nb::cast<float>(last[1]["total"]));
  auto frame = latest_atlas_frame();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->metric_value("psi.synchro.gamma"));
  EXPECT_EQ(atlas_history().size(), std::min<std::size_t>(frames0 + 2, kAtlasHistoryLimit));

  // Only atlas fragments: both branches' notes, the reading unchanged.
  run_with("emit_psi=False, atlas_timestamp=7.0, psi_step_base=90");
  EXPECT_EQ(latest_psi_reading()->step, 41u);
  frame = latest_atlas_frame();
  EXPECT_TRUE(frame->metric_value("psi.synchro.gamma"));
  EXPECT_TRUE(has_note(*frame, "psi.synchro.branch:alpha"));
  EXPECT_TRUE(has_note(*frame, "psi.synchro.branch:beta"));
  // Merged in result order: alpha's fragment first, so beta's note is the newest.
  const auto& notes = frame->notes;
  const auto alpha = std::find(notes.begin(), notes.end(), "psi.synchro.branch:alpha");
  const auto beta = std::find(notes.begin(), notes.end(), "psi.synchro.branch:beta");
  EXPECT_LT(alpha - notes.begin(), beta - notes.begin());
  EXPECT_EQ(atlas_history().size(), std::min<std::size_t>(frames0 + 4, kAtlasHistoryLimit));

  // Both: fragments first, then readings.
  run_with("psi_step_base=5");
  EXPECT_EQ(latest_psi_reading()->step, 6u);
  EXPECT_EQ(atlas_history().size(), std::min<std::size_t>(frames0 + 8, kAtlasHistoryLimit));
}

}  // namespace
