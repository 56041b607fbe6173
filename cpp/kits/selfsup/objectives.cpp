#include "kits/selfsup/objectives.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "tensor/kernels/kernel_choice.h"
#include "util/fmt_float.h"

namespace qn::selfsup {

namespace {

using E = SelfSupervisedError;

constexpr float kNormFloor = std::numeric_limits<float>::epsilon();

std::string num(std::size_t v) { return std::to_string(v); }

// "<what> row {} has dim {} (expected {})" for row i of the batch.
E row_dim_error(const char* what, const RowBatch& batch, std::size_t i, std::size_t d) {
  return E::shape_mismatch(std::string(what) + " row " + num(i) + " has dim " + num(batch.lengths[i]) +
                           " (expected " + num(d) + ")");
}

// The first row whose length is not `d`.
std::expected<void, E> check_rows(const RowBatch& batch, std::size_t d, const char* what) {
  for (std::size_t i = 0; i < batch.rows(); ++i) {
    if (batch.lengths[i] != d) return std::unexpected(row_dim_error(what, batch, i, d));
  }
  return {};
}

// Euclidean norm of each row of an n x d matrix: squares summed in f64, the root
// rounded to f32 and raised to the f32 epsilon (a NaN norm becomes the floor too).
std::vector<float> row_norms(const std::vector<float>& m, std::size_t n, std::size_t d) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = m.data() + i * d;
    double sum = 0.0;
    for (std::size_t k = 0; k < d; ++k) sum += static_cast<double>(row[k]) * static_cast<double>(row[k]);
    const float norm = static_cast<float>(std::sqrt(sum));
    out[i] = norm >= kNormFloor ? norm : kNormFloor;
  }
  return out;
}

// Cosine of two rows of d values from f64 sums, each norm raised to the f32
// epsilon like the row factors; nothing when a sum is not finite (a row
// holding NaN or an infinity).
std::optional<float> f64_cosine(const float* a, const float* b, std::size_t d) {
  double dot = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t k = 0; k < d; ++k) {
    const double x = a[k], y = b[k];
    dot += x * y;
    aa += x * x;
    bb += y * y;
  }
  if (!std::isfinite(dot) || !std::isfinite(aa) || !std::isfinite(bb)) return std::nullopt;
  const double floor = kNormFloor;
  return static_cast<float>(dot / (std::max(std::sqrt(aa), floor) * std::max(std::sqrt(bb), floor)));
}

// log Σ exp(row - max) - (row[i] - max), the max ignoring NaN; exponentials in
// f64 on the f32 difference, rounded to f32 and summed in f32.
float cross_entropy_term(const float* row, std::size_t n, std::size_t i) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isnan(row[j]) && row[j] > m) m = row[j];
  }
  float s = 0.0f;
  for (std::size_t j = 0; j < n; ++j) s += static_cast<float>(std::exp(static_cast<double>(row[j] - m)));
  return std::log(s) - (row[i] - m);
}

}  // namespace

std::string SelfSupervisedError::display() const {
  return (kind == Kind::ShapeMismatch ? "shape mismatch: " : "invalid argument: ") + message;
}

void RowBatch::add_row(std::span<const float> row) {
  values.insert(values.end(), row.begin(), row.end());
  lengths.push_back(row.size());
}

Result<InfoNceResult> info_nce(const RowBatch& anchors, const RowBatch& positives, float temperature,
                               bool normalize) {
  if (!(std::isfinite(temperature) && temperature > 0.0f)) {
    return std::unexpected(
        E::invalid_argument("temperature must be > 0, got " + util::format_f32_shortest(temperature)));
  }
  const std::size_t n = anchors.rows();
  if (n == 0 || positives.rows() == 0) {
    return std::unexpected(E::invalid_argument("contrastive batches must be non-empty"));
  }
  if (positives.rows() != n) {
    return std::unexpected(E::shape_mismatch("batch mismatch (anchors=" + num(n) +
                                             ", positives=" + num(positives.rows()) + ")"));
  }
  const std::size_t d = anchors.lengths[0];
  if (d == 0) return std::unexpected(E::invalid_argument("feature dimension must be > 0"));
  if (auto ok = check_rows(anchors, d, "anchor"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_rows(positives, d, "positive"); !ok) return std::unexpected(ok.error());

  // Every row has d values: both batches are n x d row-major matrices.
  const std::vector<float>& a = anchors.values;
  const std::vector<float>& p = positives.values;
  std::vector<float> pt(d * n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < d; ++k) pt[k * n + j] = p[j * d + k];
  }

  InfoNceResult out;
  out.logits.assign(n * n, 0.0f);
  if (auto ok = tensor::cpu_simd_matmul(out.logits, a, pt, n, d, n); !ok) {
    return std::unexpected(E::shape_mismatch(ok.error()));
  }
  std::vector<float> fa, fp;
  if (normalize) {
    fa = row_norms(a, n, d);
    fp = row_norms(p, n, d);
  }
  for (std::size_t i = 0; i < n; ++i) {
    float* row = out.logits.data() + i * n;
    for (std::size_t j = 0; j < n; ++j) {
      float v = row[j];
      if (normalize) {
        const float scale = fa[i] * fp[j];
        // Finite rows whose f32 dot or norm product overflows (values from
        // about 1e19) would give inf / inf = NaN or v / inf = 0: their cosine
        // comes from f64 sums instead.
        const auto wide = !std::isfinite(v) || std::isinf(scale)
                              ? f64_cosine(a.data() + i * d, p.data() + j * d, d)
                              : std::nullopt;
        if (wide) {
          v = *wide;
        } else if (scale > 0.0f) {
          v = v / scale;
        }
      }
      row[j] = v / temperature;
    }
  }

  float total = 0.0f;
  for (std::size_t i = 0; i < n; ++i) total += cross_entropy_term(out.logits.data() + i * n, n, i);
  out.loss = total / static_cast<float>(n);
  out.labels.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.labels[i] = i;
  out.batch = n;
  return out;
}

Result<MaskedMseResult> masked_mse(const RowBatch& predictions, const RowBatch& targets,
                                   const std::vector<std::vector<std::uint64_t>>& mask_indices) {
  const std::size_t n = predictions.rows();
  if (n == 0) return std::unexpected(E::invalid_argument("predictions must be non-empty"));
  if (targets.rows() != n || mask_indices.size() != n) {
    return std::unexpected(E::shape_mismatch("batch mismatch (pred=" + num(n) + ", target=" + num(targets.rows()) +
                                             ", mask=" + num(mask_indices.size()) + ")"));
  }
  const std::size_t d = predictions.lengths[0];
  for (std::size_t i = 0; i < n; ++i) {
    if (predictions.lengths[i] != d) return std::unexpected(row_dim_error("prediction", predictions, i, d));
    if (targets.lengths[i] != d) return std::unexpected(row_dim_error("target", targets, i, d));
  }

  MaskedMseResult out;
  out.per_example.assign(n, 0.0f);
  for (std::size_t j = 0; j < n; ++j) {
    const auto& mask = mask_indices[j];
    if (mask.empty()) continue;
    const float* pred = predictions.values.data() + j * d;
    const float* target = targets.values.data() + j * d;
    float sum = 0.0f;
    for (std::uint64_t k : mask) {
      if (k >= d) {
        return std::unexpected(
            E::shape_mismatch("mask index " + std::to_string(k) + " out of bounds for sample " + num(j)));
      }
      const float diff = pred[k] - target[k];
      sum += diff * diff;
    }
    out.per_example[j] = sum / static_cast<float>(mask.size());
    out.total_masked += mask.size();
  }
  if (out.total_masked == 0) return std::unexpected(E::invalid_argument("mask selects zero elements"));
  float total = 0.0f;
  for (float e : out.per_example) total += e;
  out.loss = total / static_cast<float>(n);
  return out;
}

}  // namespace qn::selfsup
