// Helpers shared by the psi run tests.
#pragma once

#include "nn/psi/run.h"

namespace psi_test {

// A run small enough for tests: a few dozen samples a branch, a small scan
// grid.
inline qn::nn::psi::PsiSynchroConfig small_config() {
  qn::nn::psi::PsiSynchroConfig c;
  c.step = 0.05;
  c.samples = 40;
  c.min_ident_points = 12;
  c.max_ident_points = 24;
  c.circle_map.lam_bins = 6;
  c.circle_map.wd_bins = 8;
  c.circle_map.burn_in = 20;
  c.circle_map.samples = 40;
  return c;
}

}  // namespace psi_test
