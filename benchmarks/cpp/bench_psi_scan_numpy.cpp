// One default Arnold-tongue heat-map scan (60 x 80 cells, 200 + 300 circle-map
// iterations each) beside a vectorised numpy version of the same scan in one
// process: the iteration over the whole grid at once, the nearest ratio p/q
// with q <= 8, the strengths and the tongue table. Prints both times, the
// share of cells whose strengths agree and `ratio psi_scan <numpy time / ours>`.
// Not a test.
//
// usage: bench_psi_scan_numpy   (PYTHONPATH must let it import numpy)
#include <cmath>
#include <cstdio>
#include <vector>

#include "embedded_numpy.h"
#include "nn/psi/worker.h"

namespace {

const char* kPeer = R"PY(
import numpy as np

def scan(kappa_hat, omega0, lam_min=0.0, lam_max=2.0, lam_bins=60, wd_min=0.3, wd_max=1.2, wd_bins=80,
         burn_in=200, samples=300, qmax=8):
    lam = np.linspace(lam_min, lam_max, lam_bins)
    wd = np.linspace(wd_min, wd_max, wd_bins)
    kc = (kappa_hat * lam / (2 * np.pi))[:, None] * np.ones((1, wd_bins))
    big_omega = np.ones((lam_bins, 1)) * (omega0 / wd - 1.0)[None, :]
    theta = np.zeros((lam_bins, wd_bins))
    two_pi = 2 * np.pi
    for _ in range(burn_in):
        theta = np.fmod(np.sin(-two_pi * theta) * kc + (big_omega + theta), 1.0)
        theta[theta < 0] += 1.0
    acc = np.zeros_like(theta)
    for _ in range(samples):
        new = np.fmod(np.sin(-two_pi * theta) * kc + (big_omega + theta), 1.0)
        new[new < 0] += 1.0
        inc = np.fmod(new - theta, 1.0)
        inc[inc < 0] += 1.0
        acc += inc
        theta = new
    rho = acc / samples
    q = np.arange(1, max(qmax, 1) + 1, dtype=np.float64)
    p = np.round(rho[..., None] * q)  # numpy rounds half to even; ties are rare
    err = np.abs(rho[..., None] - p / q)
    best = np.argmin(err, axis=-1)  # the first (smallest q) minimum
    best_err = np.take_along_axis(err, best[..., None], -1)[..., 0]
    best_p = np.take_along_axis(p, best[..., None], -1)[..., 0].astype(np.int64)
    best_q = (best + 1).astype(np.int64)
    strength = 1.0 / (best_err + 1e-6)
    keys = best_p * 64 + best_q
    uniq, inverse = np.unique(keys.ravel(), return_inverse=True)
    total = np.zeros(len(uniq))
    np.add.at(total, inverse, strength.ravel())
    peak = np.full(len(uniq), -np.inf)
    np.maximum.at(peak, inverse, strength.ravel())
    order = np.argsort(-peak, kind="stable")
    return strength, uniq[order], total[order], peak[order]
)PY";

}  // namespace

int main(int argc, char** argv) {
  qn::bench::NumpyPeer py = qn::bench::start_numpy_peer(argc, argv, kPeer);
  if (!py) return 1;
  using qn::bench::best_seconds;
  PyObject* scan = PyDict_GetItemString(py.peer, "scan");
  const double kappa_hat = 1.7;
  qn::nn::psi::PsiBranchState branch{"bench"};
  const qn::nn::psi::CircleLockMapConfig config;

  qn::nn::psi::HeatmapResult ours_result;
  const double ours = best_seconds([&] { ours_result = qn::nn::psi::scan_heatmap("bench", branch, kappa_hat, config); });
  PyObject* peer_result = nullptr;
  const double peer = best_seconds([&] {
    Py_XDECREF(peer_result);
    peer_result = PyObject_CallFunction(scan, "dd", kappa_hat, branch.omega0);
    if (!peer_result) {
      PyErr_Print();
      std::abort();
    }
  });
  // Agreement of the strength matrices (chaotic cells may differ in the last
  // bits of sin and so in their rotation numbers).
  PyObject* strength = PyTuple_GetItem(peer_result, 0);
  PyObject* listed = PyObject_CallMethod(strength, "tolist", nullptr);
  std::size_t equal = 0, cells = 0;
  for (std::size_t i = 0; i < ours_result.matrix.size(); ++i) {
    PyObject* row = PyList_GetItem(listed, static_cast<Py_ssize_t>(i));
    for (std::size_t j = 0; j < ours_result.matrix[i].size(); ++j) {
      const double theirs = PyFloat_AsDouble(PyList_GetItem(row, static_cast<Py_ssize_t>(j)));
      const double mine = ours_result.matrix[i][j];
      equal += std::abs(mine - theirs) <= 1e-6 * std::max(std::abs(theirs), 1.0) ? 1 : 0;
      ++cells;
    }
  }
  std::printf("psi heat-map scan 60x80x500 beside numpy in one process\n");
  std::printf("  quenlith %9.3f ms   numpy %9.3f ms   cells agreeing %zu/%zu   tongues %zu\n", ours * 1e3,
              peer * 1e3, equal, cells, ours_result.tongues.size());
  std::printf("ratio psi_scan %.3f\n", peer / ours);
  Py_XDECREF(listed);
  Py_XDECREF(peer_result);
  py.finish();
  return 0;
}
