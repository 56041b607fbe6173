// The Z-space VAE classes of the nn submodule: MellinBasis, the three result
// records, ZSpaceVae and ZSpaceTextVae.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::py {

namespace nb = nanobind;

// Adds the six classes to the nn submodule.
void register_vae_classes(nb::handle nn);

}  // namespace qn::py
