// The program's command line, run as a separate process with a time bound.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>

#include "TestSupport.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

// Test names from words: letters and digits kept, the rest spelled as '_'.
std::string nameOf(const std::vector<std::string>& words) {
  std::string name;
  for (const auto& word : words) {
    if (!name.empty()) name += "_";
    for (char c : word) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name.empty() ? "none" : name;
}

class CommandLine : public ::testing::Test {
 protected:
  std::vector<std::string> brenlo(std::vector<std::string> args) {
    args.insert(args.begin(), brenloBinary());
    return args;
  }
  std::string missingUri() const { return fileUri(dir_.path() / "missing.wav"); }

  TempDir dir_;
};

class TooFewArguments : public CommandLine,
                        public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(TooFewArguments, StatusOneAndOneLineOnStandardError) {
  RunResult result = run(brenlo(GetParam()), dir_.path(), seconds(20));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("too few arguments\n", result.err);
  EXPECT_EQ("", result.out);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// The last two leave enough words only because GStreamer takes its options.
INSTANTIATE_TEST_SUITE_P(
    Words, TooFewArguments,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"file:///x.wav"},
                      std::vector<std::string>{"--gst-debug-level=0", "file:///x.wav"},
                      std::vector<std::string>{"file:///x.wav", "--gst-disable-segtrap"},
                      std::vector<std::string>{"--gst-debug-level=0", "--gst-disable-segtrap"}),
    [](const auto& info) { return nameOf(info.param) + "_" + std::to_string(info.index); });

struct Refusal {
  std::string text;
  std::string value;
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class RefusedDuration : public CommandLine, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedDuration, StatusOneBeforeAnythingIsPrinted) {
  RunResult result = run(brenlo({missingUri(), GetParam().text}), dir_.path(), seconds(20));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("invalid duration: " + GetParam().value + " (expected 1 to 24347 seconds)\n",
            result.err);
  EXPECT_EQ("", result.out);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Numbers beyond the int range saturate rather than wrap into range.
INSTANTIATE_TEST_SUITE_P(Texts, RefusedDuration,
                         ::testing::Values(Refusal{"abc", "0"}, Refusal{"0", "0"},
                                           Refusal{"-5", "-5"}, Refusal{"24348", "24348"},
                                           Refusal{"", "0"}, Refusal{"4294967297", "2147483647"},
                                           Refusal{"99999999999999999999", "2147483647"},
                                           Refusal{"-4294967295", "-2147483648"}),
                         [](const auto& info) {
                           return nameOf({info.param.text}) + "_" + std::to_string(info.index);
                         });

struct Accepted {
  std::vector<std::string> words;  // "URI" stands for the stream's URI
  int recordTime;
};

void PrintTo(const Accepted& c, std::ostream* os) {
  *os << nameOf(c.words);
}

class AcceptedCommandLine : public CommandLine, public ::testing::WithParamInterface<Accepted> {};

// The duration is read like atoi; GStreamer options and extra words are not
// taken as the URI or the duration; the recorder keeps running until stopped.
TEST_P(AcceptedCommandLine, RecordsUntilStopped) {
  std::vector<std::string> words = GetParam().words;
  for (auto& word : words) {
    if (word == "URI") word = missingUri();
  }
  Process process(brenlo(words), dir_.path());
  ASSERT_TRUE(process.waitForErr("Error: ", seconds(20))) << process.out() << process.err();
  // Still running, so ended by the test's signal.
  process.stop();
  EXPECT_EQ(-SIGTERM, process.status());
  EXPECT_EQ("record time: " + std::to_string(GetParam().recordTime) + "\nconnecting to " +
                missingUri() + "\n",
            process.out());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

INSTANTIATE_TEST_SUITE_P(Words, AcceptedCommandLine,
                         ::testing::Values(Accepted{{"URI", "10s"}, 10}, Accepted{{"URI", " 7"}, 7},
                                           Accepted{{"URI", "+3"}, 3},
                                           Accepted{{"URI", "24347"}, 24347},
                                           Accepted{{"URI", "2", "extra", "words"}, 2},
                                           Accepted{{"--gst-debug-level=0", "URI", "2"}, 2},
                                           Accepted{{"URI", "--gst-debug-level=0", "2"}, 2}),
                         [](const auto& info) {
                           return nameOf(info.param.words) + "_" + std::to_string(info.index);
                         });

// Address space too small for the largest segment: the allocation fails
// cleanly instead of crashing later. (ASan reserves far more address space
// than such a limit allows, so the sanitizer build leaves this out.)
TEST_F(CommandLine, SegmentBufferThatCannotBeAllocatedEndsWithStatusOne) {
#ifdef BRENLO_SANITIZE
  GTEST_SKIP() << "an address-space limit stops ASan itself";
#endif
  RunResult result = run({"prlimit", "--as=1500000000", brenloBinary(), missingUri(), "24347"},
                         dir_.path(), seconds(20));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("record time: 24347\n", result.out);
  EXPECT_EQ("cannot allocate segment buffer of 2147406336 bytes\n", result.err);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
