// The trainer's psi meter from the VELLIX_PSI variables, read when a trainer
// is built.
#pragma once

#include <optional>

#include "telemetry/psi.h"

namespace qn::nn {

// True when VELLIX_PSI, trimmed and ASCII-lowered, is "1", "on" or "true".
bool psi_enabled_from_env();

// The configuration the environment asks for, before the meter's defaults:
// mask 79 unless VELLIX_PSI_COMPONENTS lists only known components (split at
// ",", "|", ";" and white space), alpha clamped to [0.001, 0.999], a sample
// rate of 0 read as 1, and the six weight and six threshold variables.
telemetry::PsiConfig psi_config_from_env();

// A meter over psi_config_from_env() when psi is enabled; none otherwise.
std::optional<telemetry::PsiMeter> psi_meter_from_env();

}  // namespace qn::nn
