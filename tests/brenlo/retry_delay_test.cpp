// The waits between tries to connect to a live stream again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RetryDelay.h"

namespace {

struct Tries {
  const char* name;
  std::string flowed;  // one letter per connection that ended: 'a' brought audio, '-' none
  std::vector<unsigned> waits;
};

class RetryWaits : public ::testing::TestWithParam<Tries> {};

TEST_P(RetryWaits, FollowTheTriesThatFailed) {
  RetryDelay delay;
  std::vector<unsigned> waits;
  for (char c : GetParam().flowed) waits.push_back(delay.next(c == 'a'));
  EXPECT_EQ(GetParam().waits, waits);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RetryWaits,
    ::testing::Values(
        // Never up: five quick tries, then 2 s, then 3 s on, however long.
        Tries{"absent_at_start", "------------", {1, 1, 1, 1, 1, 2, 3, 3, 3, 3, 3, 3}},
        // Audio after each reconnect: every wait is the first one.
        Tries{"flowing_each_time", "aaaa", {1, 1, 1, 1}},
        // Audio again after a long outage starts the waits over.
        Tries{"back_after_an_outage", "a--------a--", {1, 1, 1, 1, 1, 2, 3, 3, 3, 1, 1, 1}},
        Tries{"back_quickly", "a-a-", {1, 1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
