// AirEnvelope on arrivals of known timing: a connect burst, then real time,
// with jitter, and senders whose clocks run fast or slow against ours.
#include <gtest/gtest.h>

#include <random>

#include "AirEnvelope.h"

namespace {

constexpr uint64_t kBlock = 1152;
constexpr int64_t kBlockMicros = static_cast<int64_t>(kBlock * 1000000 / 44100);

struct Arrivals {
  const char* name;
  double burstSeconds;  // audio from before the connect, sent at once
  double ppm;           // how much faster the sender's clock runs than ours
  int jitterMicros;     // added to each arrival, at random up to this
  double link = 10000;  // how many times faster than real time the link delivers
};

void PrintTo(const Arrivals& c, std::ostream* os) {
  *os << c.name;
}

class Envelope : public ::testing::TestWithParam<Arrivals> {};

// After the burst, the floor is the air time of the first sample to within
// the jitter, whatever the burst; it settles 2 s after the burst ends, and
// it follows the sender's clock over an hour.
TEST_P(Envelope, FloorIsTheFirstSamplesAirTimeOnceSettled) {
  const Arrivals& c = GetParam();
  std::mt19937 random(5);
  const int64_t connect = 1000000000;  // µs on the monotonic clock
  const int64_t firstOnAir = connect - static_cast<int64_t>(c.burstSeconds * 1e6);
  AirEnvelope envelope;
  envelope.reset();
  uint64_t samples = 0;
  int64_t settledAt = 0;
  const uint64_t hour = 3600 * 44100;
  while (samples < hour) {
    samples += kBlock;
    // The block is whole once its last sample was on air (by the sender's
    // clock), and the link brings the burst at its own speed.
    double played = static_cast<double>(samples) / 44100 / (1 + c.ppm * 1e-6);
    int64_t onAir = firstOnAir + static_cast<int64_t>(played * 1e6);
    int64_t arrives = std::max(onAir, connect + static_cast<int64_t>(played * 1e6 / c.link));
    arrives += c.jitterMicros > 0 ? static_cast<int64_t>(random() % c.jitterMicros) : 0;
    envelope.block(kBlock, arrives);
    if (settledAt == 0 && envelope.settled()) {
      settledAt = arrives;
      EXPECT_NEAR(firstOnAir, envelope.floor(), c.jitterMicros + 1000);
    }
    // Anchored where the segment's sample arrives, not extrapolated from
    // the connection's start: a drifting sender's floor moves with it.
    if (samples % (600 * 44100 / kBlock * kBlock) == 0) {
      int64_t estimated = envelope.floor() + static_cast<int64_t>(samples * 1000000 / 44100);
      EXPECT_NEAR(onAir, estimated, c.jitterMicros + 1000) << samples << " samples in";
    }
  }
  // The burst is in once the link has caught up with real time.
  const int64_t caughtUp = connect + static_cast<int64_t>(c.burstSeconds * 1e6 / (c.link - 1));
  ASSERT_NE(0, settledAt);
  EXPECT_GE(settledAt, caughtUp + AirEnvelope::kSettleMicros - 2 * kBlockMicros);
  EXPECT_LE(settledAt, caughtUp + AirEnvelope::kSettleMicros + 2 * kBlockMicros + c.jitterMicros);
  // An hour on, sample k's air time is still floor + k / 44100 to within
  // the jitter, however the clocks drift.
  double played = static_cast<double>(samples) / 44100 / (1 + c.ppm * 1e-6);
  int64_t lastOnAir = firstOnAir + static_cast<int64_t>(played * 1e6);
  int64_t estimated = envelope.floor() + static_cast<int64_t>(samples * 1000000 / 44100);
  EXPECT_NEAR(lastOnAir, estimated, c.jitterMicros + 1000) << "an hour on";
  EXPECT_EQ(hour / kBlock * kBlock + (hour % kBlock ? kBlock : 0), envelope.samples());
  EXPECT_EQ(kBlockMicros + AirEnvelope::kJitterMicros, envelope.uncertaintyMicros());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Envelope,
    ::testing::Values(Arrivals{"no_burst", 0, 0, 0}, Arrivals{"burst_of_4_s", 4, 0, 0},
                      Arrivals{"burst_and_jitter", 4, 0, 20000},
                      Arrivals{"sender_100_ppm_fast", 4, 100, 5000},
                      Arrivals{"sender_100_ppm_slow", 4, -100, 5000},
                      Arrivals{"burst_over_a_link_twice_real_time", 4, 0, 5000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection cut inside its burst never settles, and says by how much
// the floor is still falling.
TEST(EnvelopeInABurst, IsUnsettledWithTheLargerUncertainty) {
  AirEnvelope envelope;
  envelope.reset();
  for (uint64_t block = 1; block <= 100; ++block) envelope.block(kBlock, 1000000 + 1000 * block);
  EXPECT_FALSE(envelope.settled());
  EXPECT_GT(envelope.uncertaintyMicros(), 2000000);
}

}  // namespace
