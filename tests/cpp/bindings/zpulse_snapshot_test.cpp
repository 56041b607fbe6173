// ZPulseSnapshot: the Python form of a Z pulse record, built from a copy.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "python/telemetry/psi.h"
#include "raised.h"

namespace qn::py {
namespace {

using telemetry::ZPulse;
using telemetry::ZSource;

// Widening a 32-bit float to double is exact, so the getters can be compared with EXPECT_EQ rather
// than with a tolerance.
double f(nb::handle v) { return nb::cast<double>(v); }

TEST(ZPulseSnapshot, GettersCopyEveryFieldAndSourceNames) {
  nb::gil_scoped_acquire gil;
  nb::module_ q = nb::module_::import_("quenlith");
  ZPulse p;
  // The largest unsigned 64-bit value. A path through a signed integer or a double could not carry
  // it exactly.
  p.ts = 18446744073709551615ull;
  // 1.5 is exact in binary and 0.1 is not, so the pair covers both a plain literal and a value
  // that shows 32-bit rounding.
  p.scale = std::pair{1.5f, 0.1f};
  p.tempo = 0.25f;
  p.band_energy = {0.1f, 0.2f, 0.7f};
  p.density_fluctuation = 0.3f;
  p.drift = -0.4f;
  p.z_bias = 0.5f;
  p.support = {1.0f, 2.0f, 3.0f};
  p.quality = 0.6f;
  p.stderr_ = 0.4f;
  p.latency_ms = 12.5f;
  struct Case {
    ZSource source;
    const char* name;
  };
  const Case cases[] = {{ZSource::of(ZSource::Kind::Microlocal), "microlocal"},
                        {ZSource::of(ZSource::Kind::Maxwell), "maxwell"},
                        {ZSource::of(ZSource::Kind::GW), "gw"},
                        {ZSource::of(ZSource::Kind::RealGrad), "realgrad"},
                        {ZSource::other("psi"), "psi"},
                        {ZSource::other("My Source"), "My Source"}};
  // One record is reused and only its source changes, so each pass also shows that the wrapper
  // picks up the source set just before it. The last two rows expect the text of an other() source
  // back unchanged, including its capitals and space.
  for (const Case& c : cases) {
    p.source = c.source;
    nb::object s = wrap_zpulse(p);
    EXPECT_TRUE(s.type().is(q.attr("psi").attr("ZPulseSnapshot")));
    EXPECT_EQ(std::string(nb::str(s.attr("source")).c_str()), c.name);
    EXPECT_EQ(nb::cast<unsigned long long>(s.attr("ts")), p.ts);
    auto scale = nb::cast<nb::tuple>(s.attr("scale"));
    ASSERT_EQ(nb::len(scale), 2u);
    EXPECT_EQ(f(scale[0]), 1.5);
    EXPECT_EQ(f(scale[1]), static_cast<double>(0.1f));  // the stored 32-bit value
    EXPECT_EQ(f(s.attr("tempo")), 0.25);
    auto band = nb::cast<nb::tuple>(s.attr("band_energy"));
    ASSERT_EQ(nb::len(band), 3u);
    EXPECT_EQ(f(band[2]), static_cast<double>(0.7f));
    auto support = nb::cast<nb::tuple>(s.attr("support"));
    EXPECT_EQ(f(support[0]), 1.0);
    EXPECT_EQ(f(support[2]), 3.0);
    EXPECT_EQ(f(s.attr("density_fluctuation")), static_cast<double>(0.3f));
    EXPECT_EQ(f(s.attr("drift")), static_cast<double>(-0.4f));
    EXPECT_EQ(f(s.attr("z_bias")), 0.5);
    EXPECT_EQ(f(s.attr("quality")), static_cast<double>(0.6f));
    EXPECT_EQ(f(s.attr("stderr")), static_cast<double>(0.4f));
    EXPECT_EQ(f(s.attr("latency_ms")), 12.5);
  }
}

TEST(ZPulseSnapshot, AbsentScaleIsNoneReadOnlyAndNoConstructor) {
  nb::gil_scoped_acquire gil;
  nb::module_ q = nb::module_::import_("quenlith");
  // Only the source is given here; the checks below pin what the remaining members default to,
  // with an absent scale read as None rather than as a tuple.
  nb::object s = wrap_zpulse(ZPulse{ZSource::other("psi")});
  EXPECT_TRUE(s.attr("scale").is_none());
  EXPECT_EQ(f(s.attr("stderr")), 0.0);
  EXPECT_EQ(nb::cast<int>(s.attr("ts")), 0);
  // Getters hand out new tuples: one read never aliases another.
  EXPECT_FALSE(s.attr("band_energy").is(s.attr("band_energy")));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // the exception type and leaves the rest of the message free.
  EXPECT_EQ(test_support::raised([&] { s.attr("ts") = nb::int_(3); }).rfind("AttributeError", 0), 0u);
  nb::object cls = q.attr("psi").attr("ZPulseSnapshot");
  // The package and its psi submodule must expose the same class object, not two equal ones, or
  // isinstance checks would depend on the import path.
  EXPECT_TRUE(cls.is(q.attr("ZPulseSnapshot")));
  EXPECT_EQ(test_support::raised([&] { cls(); }), "TypeError: No constructor defined for ZPulseSnapshot");
  EXPECT_EQ(std::string(nb::str(cls.attr("__module__")).c_str()), "quenlith.psi");
}

}  // namespace
}  // namespace qn::py
