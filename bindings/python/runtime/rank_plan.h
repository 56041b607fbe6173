// RankPlan objects for plans made outside the planner functions (the
// roundtable schedule's band plans).
#pragma once

#include "python/frame/frame.h"
#include "runtime/backend.h"
#include "runtime/rank_plan.h"

namespace qn::py {

// A new RankPlan object holding a copy of `plan`, planned for the `backend`
// device (its requested and effective label).
nb::object rank_plan_object(const runtime::RankPlan& plan, runtime::BackendKind backend);

}  // namespace qn::py
