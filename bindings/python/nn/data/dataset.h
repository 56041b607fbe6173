// The data-set classes of quenlith.nn (Dataset, DataLoader, DataLoaderIter and
// from_samples); the quenlith.dataset twins register through areas.h.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::py {

namespace nb = nanobind;

void register_dataset_classes(nb::handle nn);

}  // namespace qn::py
