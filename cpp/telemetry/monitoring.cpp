#include "telemetry/monitoring.h"

namespace qn::telemetry {

MonitoringObservation monitoring_hub_observe(MonitoringState&, const StepStats&, double) { return {}; }

}  // namespace qn::telemetry
