// What a day page says of each join: its cause, the air time missing or
// heard twice there, the repeat dropped, and for a playlist's date-time that
// jumps, which way and how far.
#include <gtest/gtest.h>

#include "DayView.h"

namespace {

struct JoinCase {
  const char* name;
  TimelineJoin join;
  const char* text;
};

void PrintTo(const JoinCase& c, std::ostream* out) {
  *out << c.name;
}

class JoinTexts : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinTexts, SayWhatHappenedThere) {
  EXPECT_EQ(GetParam().text, joinText(GetParam().join));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinTexts,
    ::testing::Values(
        JoinCase{"start", {0, 0, JoinCause::start, std::nullopt, 0}, "start"},
        JoinCase{"outage", {0, 0, JoinCause::outage, 3600.0, 0}, "outage, 1 h 00 min missing"},
        JoinCase{"repeat_dropped",
                 {0, 0, JoinCause::reconnect, 0.0, 2.7},
                 "reconnect, 0.0 s missing, 2.7 s repeat dropped"},
        JoinCase{"heard_twice", {0, 0, JoinCause::stall, -7.965, 0}, "stall, 8.0 s heard twice"},
        JoinCase{"playlist_time_back",
                 {0, 0, JoinCause::discontinuity, -20.0, 0},
                 "discontinuity: the playlist's time jumps 20.0 s back"},
        JoinCase{"playlist_time_ahead",
                 {0, 0, JoinCause::discontinuity, 5.5, 0},
                 "discontinuity: the playlist's time jumps 5.5 s ahead"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
