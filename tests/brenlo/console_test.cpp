// Console lines printed by several threads at once come out whole, on the
// stream they were meant for, through a pipe as under systemd's journal; a
// console that went away (a pipe whose reader quit) does not stop the
// recording.
#include "Console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "LocalHttpServer.h"
#include "TestSupport.h"

namespace {

// Reads everything written to `fd` (standard output or error) while `body`
// runs, through a pipe.
std::string throughPipe(int fd, const std::function<void()>& body) {
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  int saved = dup(fd);
  dup2(ends[1], fd);
  close(ends[1]);
  std::string got;
  std::thread reader([&got, in = ends[0]] {
    char chunk[65536];
    for (ssize_t n; (n = read(in, chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  });
  body();
  dup2(saved, fd);  // closes the last write end: the reader sees its end
  close(saved);
  reader.join();
  close(ends[0]);
  return got;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back("unterminated: " + text.substr(start));
  return lines;
}

struct Stream {
  const char* name;
  int fd;
  void (*print)(const std::string&);
};

class WholeLines : public ::testing::TestWithParam<Stream> {};

// Lines of up to 96 KiB, longer than a pipe holds, so that some need more
// than one write; eight threads print them at once.
TEST_P(WholeLines, FromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 60;
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      size_t length = (i % 6 == 5) ? 96 * 1024 : static_cast<size_t>(7 * i + t);
      expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(length, static_cast<char>('a' + t)));
    }
  }
  std::string got = throughPipe(GetParam().fd, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) GetParam().print(expected[t * kLines + i]);
      });
    }
    for (auto& thread : threads) thread.join();
  });

  std::vector<std::string> lines = splitLines(got);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(expected[i] == lines[i])
        << "expected " << expected[i].substr(0, 100) << "\n     got " << lines[i].substr(0, 100);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, WholeLines,
    ::testing::Values(
        Stream{"out", STDOUT_FILENO, [](const std::string& line) { console::out(line); }},
        Stream{"err", STDERR_FILENO, [](const std::string& line) { console::err(line); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each goes to its own stream, with nothing added but the line end.
TEST(Console, OutAndErrKeepTheirStreams) {
  std::string err;
  std::string out = throughPipe(STDOUT_FILENO, [&err] {
    err = throughPipe(STDERR_FILENO, [] {
      console::out("to standard output %s %n");
      console::err("to standard error");
    });
  });
  EXPECT_EQ("to standard output %s %n\n", out);
  EXPECT_EQ("to standard error\n", err);
}

// Which of the program's streams go into the pipe.
struct ClosedConsole {
  const char* name;
  bool outputs;
  bool errors;
};

void PrintTo(const ClosedConsole& c, std::ostream* os) {
  *os << c.name;
}

class ClosedPipe : public ::testing::TestWithParam<ClosedConsole> {};

// `brenlo URI 1 | head -1`: the reader takes the first line and quits. The
// stream is held back until then, so the lines of its decoder are written to
// a pipe without a reader; the recording goes on, every segment whole, until
// a stop ends it.
TEST_P(ClosedPipe, RecordingGoesOn) {
  using namespace testsupport;
  using std::chrono::seconds;
  constexpr size_t kSegments = 5;
  std::vector<int16_t> samples = testSamples(kSegments * kOneSecondSegmentSamples + 22050, 51);
  TempDir inputs, out;
  writeWav(inputs.path() / "stream.wav", samples, 44100, 1);
  const std::string wav = readText(inputs.path() / "stream.wav");
  ChunkFeed feed;
  LocalHttpServer server([&feed](LocalHttpServer::Connection& c, const std::string&) {
    if (!c.send("HTTP/1.0 200 OK\r\nContent-Type: audio/x-wav\r\n\r\n")) return;
    for (std::string chunk; feed.next(c, chunk);) {
      if (!c.send(chunk)) return;
    }
  });

  int ends[2];
  ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
  Process brenlo({brenloBinary(), server.url("/stream.wav"), "1"}, out.path(), {},
                 {GetParam().outputs ? ends[1] : -1, GetParam().errors ? ends[1] : -1});
  close(ends[1]);
  std::string first;
  for (char c; first.find('\n') == std::string::npos && read(ends[0], &c, 1) == 1;) first += c;
  close(ends[0]);
  EXPECT_EQ(GetParam().outputs ? "record time: 1\n" : "", first);
  feed.push(wav);

  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (segmentFiles(out.path()).size() < kSegments && brenlo.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(wholeSegments(out.path(), kSegments, kOneSecondSegmentSamples));
  EXPECT_TRUE(joinedSegments(out.path()) ==
              std::vector<int16_t>(samples.begin(),
                                   samples.begin() + kSegments * kOneSecondSegmentSamples));
  brenlo.stop();
  EXPECT_EQ(-SIGTERM, brenlo.status());
}

INSTANTIATE_TEST_SUITE_P(Consoles, ClosedPipe,
                         ::testing::Values(ClosedConsole{"standard_output", true, false},
                                           ClosedConsole{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
// ---- journal priorities -----------------------------------------------------

// "DEVICE:INODE" of what `fd` is now.
std::string deviceAndInode(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return "fstat failed";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// $JOURNAL_STREAM for the scope, as systemd sets it for a service.
class JournalStream {
 public:
  explicit JournalStream(const std::string& value) { setenv("JOURNAL_STREAM", value.c_str(), 1); }
  ~JournalStream() { unsetenv("JOURNAL_STREAM"); }
};

// What a line of each priority looks like on standard error, with
// $JOURNAL_STREAM set to `value(stderr's own device and inode)` while it
// prints, and what an error line looks like on standard output, which is
// another pipe.
struct Printed {
  std::string err;
  std::string out;
};
Printed printWithJournalStream(std::string (*value)(const std::string& own)) {
  Printed printed;
  printed.out = throughPipe(STDOUT_FILENO, [&printed, value] {
    printed.err = throughPipe(STDERR_FILENO, [value] {
      JournalStream journal(value(deviceAndInode(STDERR_FILENO)));
      console::err("an error");
      console::err("a warning", console::Priority::warning);
      console::err("news", console::Priority::info);
      console::out("an error on standard output", console::Priority::error);
    });
  });
  return printed;
}

// Standard error is the journal: errors and warnings carry their priority.
TEST(Journal, PrefixesErrorAndWarningLinesOnTheJournalOnly) {
  Printed printed = printWithJournalStream([](const std::string& own) { return own; });
  EXPECT_EQ("<3>an error\n<4>a warning\nnews\n", printed.err);
  EXPECT_EQ("an error on standard output\n", printed.out);
}

struct NotTheJournal {
  const char* name;
  std::string (*value)(const std::string& own);
};

void PrintTo(const NotTheJournal& c, std::ostream* os) {
  *os << c.name;
}

class NotJournal : public ::testing::TestWithParam<NotTheJournal> {};

// Anything but stderr's own device and inode: printed exactly as without it.
TEST_P(NotJournal, PrintsLinesAsTheyAre) {
  Printed printed = printWithJournalStream(GetParam().value);
  EXPECT_EQ("an error\na warning\nnews\n", printed.err);
  EXPECT_EQ("an error on standard output\n", printed.out);
}

INSTANTIATE_TEST_SUITE_P(
    Values, NotJournal,
    ::testing::Values(
        // Another inode on the same device: standard error was redirected
        // since systemd set the variable.
        NotTheJournal{"other_inode",
                      [](const std::string& own) {
                        std::string device = own.substr(0, own.find(':'));
                        return device + ":" +
                               std::to_string(std::stoull(own.substr(own.find(':') + 1)) + 1);
                      }},
        NotTheJournal{"empty", [](const std::string&) { return std::string(); }},
        NotTheJournal{"not_numbers", [](const std::string&) { return std::string("journal"); }},
        NotTheJournal{"trailing_text", [](const std::string& own) { return own + "x"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Unset, as on a terminal: no prefix.
TEST(Journal, UnsetPrintsLinesAsTheyAre) {
  unsetenv("JOURNAL_STREAM");
  std::string err = throughPipe(STDERR_FILENO, [] { console::err("an error"); });
  EXPECT_EQ("an error\n", err);
}

}  // namespace
