// assign_bands on 10^6 and 10^7 values beside numpy computing the same scores
// (magnitude, neighbour coherence, local curvature, segment weights) and
// splitting them with argpartition, in one process. Prints times and
// `ratio band_split_<n>_vs_numpy <numpy time / ours>`, then the time of
// segment_profile alone. Not a test.
//
// usage: band_split_numpy   (PYTHONPATH must let it import numpy)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "embedded_numpy.h"
#include "runtime/zspace_round.h"

namespace {

using namespace qn::runtime;

// Python source for the peer. L is the rounded-up segment length, so 10 values in 4 segments give
// L = 3 and segment numbers 0,0,0,1,1,1,2,2,2,3. Reversing E before argmax makes the last of equal
// energies dominant: E = [1,3,3,2] gives dom = 2. The n_above best "up" scores get label 0, then
// the n_beneath best "down" scores are taken from the remaining values only, so the two bands
// cannot overlap. The tolerance step comes last and may move values back to label 1, leaving a
// band smaller than its count.
constexpr const char* kNumpySplit = R"PY(
import numpy as np

EPS = np.float32(1.1920929e-7)

def split(v, n_above, n_beneath, S, sa, ca, sb, cb, pen, tol):
    f = np.float32
    n = v.size
    a = np.abs(v)
    L = -(-n // S)
    seg = np.minimum(np.arange(n) // L, S - 1)
    E = np.bincount(seg, weights=a, minlength=S).astype(f)
    total = max(E.sum(dtype=f), f(1e-6))
    dom = S - 1 - int(np.argmax(E[::-1]))
    D = E[dom]
    Q = f(min(max(D / total, 0), 1))
    w = np.clip(E / max(D, f(1e-6)), 0, 1).astype(f)
    w[dom] = 1
    segw = w[seg]
    M = max(np.nanmax(a), f(1e-6))
    mag = np.clip(a / M, 0, 1)
    d = np.diff(v)
    d1, d2 = d[:-1], d[1:]
    S1 = (np.abs(d2) + np.abs(d1)).sum(dtype=f)
    S2 = np.abs(d2 - d1).sum(dtype=f)
    R = f(0) if S1 <= EPS else f(min(S2 / (S1 + f(1e-6)), 4))
    R = min(max(R, f(0)), f(1))
    left = np.empty_like(v); left[0] = v[0]; left[1:] = v[:-1]
    right = np.empty_like(v); right[-1] = v[-1]; right[:-1] = v[1:]
    wl = np.maximum(np.fmin(a, np.abs(left)), f(1e-6)); wl[0] = 0
    wr = np.maximum(np.fmin(a, np.abs(right)), f(1e-6)); wr[-1] = 0
    sl = np.where(v * left < 0, -wl, wl)
    sr = np.where(v * right < 0, -wr, wr)
    coh = np.clip(((sl + sr) / (wl + wr) + 1) * f(0.5), 0, 1)
    e = np.minimum(np.abs(right - 2 * v + left) / (np.abs(right) + a + np.abs(left) + f(1e-6)), 1)
    if R > EPS:
        r = np.clip(e / max(R, f(1e-6)), 0, 1)
        e = np.clip(f(0.5) * r + f(0.5) * e, 0, 1)
    up = mag + segw * (sa * Q) + coh * ca - f(0.45) * coh * (1 - e) * pen
    labels = np.ones(n, np.uint8)
    labels[np.argpartition(-up, n_above - 1)[:n_above]] = 0
    rest = np.flatnonzero(labels)
    down = ((1 - mag[rest]) + (1 - segw[rest]) * (sb * Q) + (1 - coh[rest]) * cb
            - f(0.3) * coh[rest] * (1 - e[rest]) * pen)
    labels[rest[np.argpartition(-down, n_beneath - 1)[:n_beneath]]] = 2
    labels[a <= tol] = 1
    return labels
)PY";

// The three bands differ only in k, radix and segment count. Every other field is fixed here, so a
// difference between their hints comes from these arguments.
RankPlan band_plan(std::uint32_t k, std::uint32_t radix, std::uint32_t segments) {
  RankPlan p;
  p.k = k;
  p.fft_radix = radix;
  p.fft_segments = segments;
  p.tile = 2048;
  p.compaction_tile = 1024;
  p.workgroup = 256;
  p.lanes = 32;
  p.merge_strategy = MergeStrategy::Warp;
  p.subgroup = true;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  qn::bench::NumpyPeer py = qn::bench::start_numpy_peer(argc, argv, kNumpySplit);
  if (!py) return 1;
  using qn::bench::best_seconds;
  // PyDict_GetItemString gives a borrowed reference, so split is not released and depends on the
  // peer's dictionary staying alive. frombuffer is a new reference and is released after the loop.
  PyObject* split = PyDict_GetItemString(py.peer, "split");
  PyObject* frombuffer = PyObject_GetAttrString(py.numpy, "frombuffer");
  for (std::size_t n : qn::bench::sizes({1000000u, 10000000u})) {
    std::vector<float> v(n);
    // The generator is reseeded for each size, so a size gets the same values whichever sizes run
    // before it.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (auto& x : v) x = normal(rng);
    // A tenth of the values goes to each outer band, 100000 of 10^6. On the numpy side the middle
    // band is whatever remains, so its k of 0 is not passed.
    const std::uint32_t k = static_cast<std::uint32_t>(n / 10);
    const RankPlan above = band_plan(k, 4, 2), here = band_plan(0, 2, 1), beneath = band_plan(k, 2, 4);
    const float tolerance = 1e-4f;
    const double ours = best_seconds([&] {
      if (!zspace_round::assign_bands(v, above, here, beneath, tolerance)) std::abort();
    }, 1.0);

    // The hints are worked out outside the timed calls and hand numpy the same weights and penalty
    // that belong to these plans.
    const auto ha = zspace_round::plan_band_hint(above, n), hh = zspace_round::plan_band_hint(here, n),
               hb = zspace_round::plan_band_hint(beneath, n);
    // split takes one segment count for all bands, so the largest of the three hints is used.
    const std::size_t segments = std::max({ha.segments, hh.segments, hb.segments});
    // The view borrows v's memory without a copy. v must not be resized or destroyed while view,
    // array or args still refer to it, which is why they are released inside the loop body.
    PyObject* view = PyMemoryView_FromMemory(reinterpret_cast<char*>(v.data()),
                                             static_cast<Py_ssize_t>(n * sizeof(float)), PyBUF_READ);
    PyObject* array = PyObject_CallFunction(frombuffer, "Os", view, "float32");
    // The format must follow split's parameter order: the array, three sizes, then six floats. "O"
    // takes its own reference to array, so args and array are each released later.
    PyObject* args = Py_BuildValue("(Onnnffffff)", array, static_cast<Py_ssize_t>(k), static_cast<Py_ssize_t>(k),
                                   static_cast<Py_ssize_t>(segments), ha.segment_weight, ha.coherence_weight,
                                   hb.segment_weight, hb.coherence_weight, hh.penalty, tolerance);
    // Py_BuildValue also returns null when array is null and keeps the earlier exception, so one
    // check covers both calls.
    if (!array || !args) {
      PyErr_Print();
      return 1;
    }
    const double peer = best_seconds([&] {
      PyObject* r = PyObject_CallObject(split, args);
      if (!r) {
        PyErr_Print();
        std::abort();
      }
      Py_DECREF(r);
    }, 1.0);
    // How many labels the two computations share (ties and rounding may differ).
    const auto labels = *zspace_round::assign_bands(v, above, here, beneath, tolerance);
    PyObject* theirs = PyObject_CallObject(split, args);
    PyObject* bytes = theirs ? PyObject_CallMethod(theirs, "tobytes", nullptr) : nullptr;
    std::size_t same = 0;
    // The labels are uint8, so tobytes yields one byte per value. The size check keeps the loop
    // below within the buffer.
    if (bytes && static_cast<std::size_t>(PyBytes_Size(bytes)) == n) {
      const char* b = PyBytes_AsString(bytes);
      for (std::size_t i = 0; i < n; ++i) same += static_cast<std::uint8_t>(b[i]) == labels[i];
    }
    Py_XDECREF(bytes);
    Py_XDECREF(theirs);
    std::printf("assign_bands n=%zu  labels shared with numpy %.4f%%\n", n, 100.0 * same / n);
    std::printf("assign_bands n=%zu  quenlith %.2f ms   numpy scores + argpartition %.2f ms\n", n, ours * 1e3,
                peer * 1e3);
    std::printf("ratio band_split_%zu_vs_numpy %.3f\n", n, peer / ours);
    Py_DECREF(args);
    Py_DECREF(array);
    Py_DECREF(view);
    // The profile's pass alone: a few long segments, and segments of 8 values
    // (a segment end in every block of the pass).
    for (std::size_t segments : {std::size_t{4}, n / 8}) {
      // With n = 10^6 the second case has 125000 segments.
      const double profile = best_seconds([&] {
        if (!zspace_round::segment_profile(v, segments)) std::abort();
      }, 1.0);
      std::printf("segment_profile n=%zu segments=%zu  quenlith %.3f ms\n", n, segments, profile * 1e3);
    }
  }
  Py_DECREF(frombuffer);
  py.finish();
  return 0;
}
