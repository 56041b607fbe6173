// The quenlith.rec binding area: QueryPlan, RecEpochReport and Recommender
// (classes.cpp) and the registration step (rec.cpp). Every call keeps the
// interpreter lock; objects may be used from any thread. train_epoch takes the
// model's exclusive borrow, every other member a shared one.
#pragma once

#include <string>

#include "kdsl/query.h"
#include "kits/rec/recommender.h"
#include "python/frame/borrow.h"
#include "python/frame/frame.h"

namespace qn::py {

inline constexpr const char* kRecModulePath = "quenlith.rec";

nb::handle rec_query_plan_class();
nb::handle rec_epoch_report_class();
nb::handle recommender_class();

}  // namespace qn::py
