// The check's thresholds: ranges as the monitoring plugins' guidelines write
// them, each value inside or outside; -w and -c on a real station folder,
// with the exit status and the perfdata they give.
#include <gtest/gtest.h>

#include <ctime>
#include <iostream>

#include "CheckRange.h"
#include "StatusSupport.h"

using namespace testsupport;

namespace {

// The label becomes the test's name, so it must be unique and hold only letters, digits and
// underscores. The range is both the text parsed and the text expected back.
struct RangeCase {
  const char* label;
  const char* range;
  double value;
  bool alerts;
};

class Ranges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, AlertAsTheGuidelinesSay) {
  const RangeCase& c = GetParam();
  std::optional<CheckRange> range = parseCheckRange(c.range);
  // Stops here on a refused range, since the lines below dereference the optional.
  ASSERT_TRUE(range) << c.range;
  EXPECT_EQ(c.alerts, range->alerts(c.value)) << c.range << " at " << c.value;
  // The text comes back exactly as written; the perfdata cases further down rely on the same
  // spelling, such as "@150:250" or "~:10".
  EXPECT_EQ(c.range, range->text);
}

// The guidelines' own table: 10 is 0..10, 10: is 10..inf, ~:10 is -inf..10,
// 10:20 is 10..20, @10:20 alerts inside 10..20; the ends belong to the range.
INSTANTIATE_TEST_SUITE_P(
    Guidelines, Ranges,
    ::testing::Values(
        RangeCase{"upper_below", "10", 5, false}, RangeCase{"upper_at_end", "10", 10, false},
        RangeCase{"upper_above", "10", 10.5, true}, RangeCase{"upper_negative", "10", -1, true},
        RangeCase{"lower_below", "10:", 9.9, true}, RangeCase{"lower_at_start", "10:", 10, false},
        RangeCase{"lower_far_above", "10:", 1e9, false},
        RangeCase{"no_lower_negative", "~:10", -1e9, false},
        RangeCase{"no_lower_above", "~:10", 11, true}, RangeCase{"span_below", "10:20", 9, true},
        RangeCase{"span_inside", "10:20", 15, false}, RangeCase{"span_above", "10:20", 21, true},
        RangeCase{"inside_start", "@10:20", 10, true}, RangeCase{"inside_end", "@10:20", 20, true},
        RangeCase{"inside_below", "@10:20", 9.9, false},
        RangeCase{"inside_above", "@10:20", 20.1, false},
        RangeCase{"fraction", "0.5:1.5", 1.6, true},
        RangeCase{"negative_start", "-5:5", -4, false}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.label); });

class NotRanges : public ::testing::TestWithParam<const char*> {};

TEST_P(NotRanges, AreRefused) {
  EXPECT_FALSE(parseCheckRange(GetParam())) << GetParam();
}

// "10:5" starts above its end. "1e3", "0x10", "inf" and " 10" are all words strtod would take, so
// a parser that leaned on it alone would fail here.
INSTANTIATE_TEST_SUITE_P(Words, NotRanges,
                         ::testing::Values("", "@", "~", "ten", "10:5", "1e3", "0x10", " 10",
                                           "10:20:30", "inf", "10s"));

struct ThresholdCase {
  const char* label;
  std::vector<std::string> args;
  int status;
  // A fragment searched for in the figures, each written value;warning;critical. Those that begin
  // with "s;" start at the age's unit and leave out its digits, which may grow by a second during
  // the run.
  const char* perfdata;  // the age and missed figures' thresholds
};

// One station whose newest 1-s segment is 200 s old and which missed 199 s
// between its two segments: late, and over the 60 s missed by default.
class Thresholds : public ::testing::TestWithParam<ThresholdCase> {
 protected:
  // Declared before station_, whose initialiser calls dir_.path().
  TempDir dir_;
  fs::path station_ = dir_.path() / "my station";
};

TEST_P(Thresholds, SetTheCheckStatusAndThePerfdata) {
  const ThresholdCase& c = GetParam();
  // Read once, so the two names are exactly 200 s apart however slowly the test runs.
  long long now = static_cast<long long>(std::time(nullptr));
  fs::create_directory(station_);
  writeSegments(station_, {now - 400, now - 200});
  std::vector<std::string> args = {"--check"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(station_.string());
  RunResult check = runStatus(args);
  ASSERT_TRUE(check.exited) << check.err;
  std::cout << check.out;
  EXPECT_EQ(c.status, check.status) << check.out << check.err;
  EXPECT_EQ(1u, occurrences(check.out, "\n")) << check.out;
  size_t bar = check.out.find(" | ");
  // Without a bar, npos + 3 would wrap round to 2 and the figures would be cut from the wrong
  // place, hence an assertion that ends the test.
  ASSERT_NE(std::string::npos, bar) << check.out;
  // The label is one word: the blank in the station's name became '_'.
  std::string figures = check.out.substr(bar + 3);
  EXPECT_EQ(0u, figures.find("my_station_age=")) << figures;
  EXPECT_NE(std::string::npos, figures.find(c.perfdata)) << figures;
}

// The worse of the two figures sets the status. With -c 300 the age of 200 passes, but 199 missed
// is over the default 60, so 1; adding -w ",200" leaves the age's warning unset and lifts the
// other to 200, so 0. In "~:10,199:" the missed 199 lies on the range's end and is fine, and the
// age, above 10, gives the 1.
INSTANTIATE_TEST_SUITE_P(
    Options, Thresholds,
    ::testing::Values(
        ThresholdCase{"defaults_late_is_critical", {}, 2, "s;;61 my_station_missed=199s;60;"},
        ThresholdCase{"age_critical_raised_missed_warns", {"-c", "300"}, 1, "s;;300 "},
        ThresholdCase{
            "both_raised", {"-c", "300", "-w", ",200"}, 0, "s;;300 my_station_missed=199s;200;"},
        ThresholdCase{"age_warning", {"-w", "100", "-c", "300,"}, 1, "s;100;300 "},
        ThresholdCase{"age_inside_critical", {"-c", "@150:250"}, 2, "s;;@150:250 "},
        ThresholdCase{"missed_critical", {"-c", "300,150"}, 2, "my_station_missed=199s;60;150"},
        ThresholdCase{"missed_lower_bound",
                      {"-c", "300", "-w", "~:10,199:"},
                      1,
                      "s;~:10;300 my_station_missed=199s;199:;"},
        ThresholdCase{
            "missed_inside_ok", {"-c", "300", "-w", ",@0:100"}, 0, "missed=199s;@0:100;"}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) {
      return std::string(info.param.label);
    });

// Here args is the whole command line, folder included; nothing is added to it.
struct BadThresholdCase {
  const char* label;
  std::vector<std::string> args;
};

class BadThresholds : public ::testing::TestWithParam<BadThresholdCase> {};

TEST_P(BadThresholds, AreUsageErrors) {
  RunResult result = runStatus(GetParam().args);
  ASSERT_TRUE(result.exited);
  // 3 is the plugins' UNKNOWN, so a mistyped option is not taken for a critical station.
  EXPECT_EQ(3, result.status) << result.out << result.err;
  EXPECT_NE(std::string::npos, result.err.find("usage: brenlo-status")) << result.err;
}

// "1,2,3" has a part more than the age and missed pair. "without_check" gives a valid range,
// refused only because --check is absent.
INSTANTIATE_TEST_SUITE_P(
    Words, BadThresholds,
    ::testing::Values(BadThresholdCase{"not_a_range", {"--check", "-w", "soon", "."}},
                      BadThresholdCase{"three_parts", {"--check", "-c", "1,2,3", "."}},
                      BadThresholdCase{"without_check", {"-w", "10", "."}},
                      BadThresholdCase{"without_range", {"--check", "-c"}}),
    [](const ::testing::TestParamInfo<BadThresholdCase>& info) {
      return std::string(info.param.label);
    });

}  // namespace
