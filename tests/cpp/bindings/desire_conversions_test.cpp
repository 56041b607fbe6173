// The desire bindings' shared conversions: wall-clock times to epoch
// milliseconds, and non-collapse records to NonCollapseSnapshot objects.
#include <Python.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "python/nn/language/desire.h"

namespace qn::py {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The conversion drops the part below a millisecond instead of rounding: 2 s plus 999,999 ns stays
// 2000. Times before the epoch come out as 0, where a plain cast to the unsigned result would wrap
// to a huge number.
TEST(SystemTimeToMillis, WholeMillisecondsAndZeroBeforeTheEpoch) {
  struct Case {
    Clock::duration since_epoch;
    std::uint64_t want;
  };
  // The casts are needed because the system clock's tick differs between platforms, and a
  // nanosecond sum does not convert implicitly to a coarser one.
  const Case cases[] = {
      {Clock::duration::zero(), 0},
      {std::chrono::duration_cast<Clock::duration>(seconds(2) + nanoseconds(999'999)), 2000},
      {std::chrono::duration_cast<Clock::duration>(seconds(1) + milliseconds(999)), 1999},
      {std::chrono::duration_cast<Clock::duration>(seconds(1'700'000'000) + milliseconds(123)), 1'700'000'000'123},
      {std::chrono::duration_cast<Clock::duration>(-milliseconds(1)), 0},
      {std::chrono::duration_cast<Clock::duration>(-seconds(100)), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_time_to_millis(Clock::time_point(c.since_epoch)), c.want) << c.since_epoch.count();
  }
}

TEST(DesirePhaseRecordToPy, PhaseCodesAndFieldsPresentOrAbsent) {
  nb::gil_scoped_acquire gil;
  nb::module_::import_("quenlith");  // registers the snapshot class
  telemetry::NonCollapseSnapshot record;
  record.hypergrad_penalty = 0.5f;
  record.preserved_channels = 3;
  record.phase = telemetry::NonCollapsePhase::Integration;  // replaced by the code
  struct Case {
    std::optional<std::uint8_t> code;
    const char* phase;  // null: absent
  };
  // Codes 0 to 2 select a name; 3, 7 and an absent code all give None, although the record itself
  // carries Integration. So the code argument alone decides the phase.
  const Case cases[] = {{0, "observation"}, {1, "injection"}, {2, "integration"}, {3, nullptr},
                        {std::nullopt, nullptr}, {7, nullptr}};
  for (const Case& c : cases) {
    nb::object snapshot = desire_phase_record_to_py(record, c.code);
    nb::object phase = snapshot.attr("phase");
    if (c.phase) {
      EXPECT_STREQ(nb::str(phase).c_str(), c.phase);
    } else {
      EXPECT_TRUE(phase.is_none());
    }
    // 0.5 is exact in both float and double, so plain equality holds.
    EXPECT_EQ(nb::cast<double>(snapshot.attr("hypergrad_penalty")), 0.5);
    EXPECT_EQ(nb::cast<long>(snapshot.attr("preserved_channels")), 3);
    EXPECT_TRUE(snapshot.attr("z_bias").is_none());
    // The dictionary leaves out absent fields: the penalty and the channel count make 2, and a
    // known phase makes 3.
    EXPECT_EQ(nb::len(snapshot.attr("to_dict")()), c.phase ? 3u : 2u);
  }
}

}  // namespace
}  // namespace qn::py
