#include "python/areas.h"
#include "python/kits/rec/rec.h"
#include "python/frame/convert.h"

namespace qn::py {

// The rec submodule, named "quenlith.rec", entered in sys.modules under that
// name and as "rec"; its three classes are also top-level attributes.
void register_rec_module(nb::handle m) {
  static const char* const kNames[] = {"QueryPlan", "RecEpochReport", "Recommender"};
  nb::object rec = new_module("rec");
  add(rec, "QueryPlan", rec_query_plan_class());
  add(rec, "RecEpochReport", rec_epoch_report_class());
  add(rec, "Recommender", recommender_class());
  set(rec, "__doc__", nb::str("Quenlith recommendation toolkit"));
  set(rec, "__name__", nb::str(kRecModulePath));
  set(rec, "__package__", nb::str("quenlith"));
  nb::list all = new_list();
  for (const char* name : kNames) all.append(nb::str(name));
  set(rec, "__all__", all);
  set(m, "rec", rec);
  enter_sys_modules(rec, kRecModulePath);
  enter_sys_modules(rec, "rec");
  set_from(m, rec, kNames);
}

}  // namespace qn::py
