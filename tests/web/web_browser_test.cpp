// brenlo-web in a real browser: headless Chromium, driven by chromedriver
// through python3-selenium (browser_test.py), over the tests' archive and a
// station of each state. The script checks what the page shows; this test
// then compares the span it downloaded with the excerpt engine's own cut.
#include <glib.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "WebArchive.h"
#include "WebSupport.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

TEST(WebBrowser, StatesGapPlayerAndDownload) {
  TempDir root;
  // This runs first because the copied stations fill the root before the folders below are added
  // and the server starts; the cuts near the end read the "live" folder in it.
  copyArchive(root.path());
  long long now = static_cast<long long>(std::time(nullptr));
  for (const char* name : {"fresh", "old", "empty"}) fs::create_directory(root.path() / name);
  // Times within the last three seconds give "recording", times two hours back (7200 s) give
  // "late", and "empty" gets no segments, so it waits.
  writeSegments(root.path() / "fresh", {now - 3, now - 2, now - 1});
  writeSegments(root.path() / "old", {now - 7200, now - 7199});
  Outage outage = liveOutage();
  LocalPlace place = placeInBerlin(outage.stoppedMillis);
  WebServerProcess server(root.path());
  TempDir downloads;
  std::string screenshot = BRENLO_WEB_SCREENSHOT;
  // The span runs from 5 s before the stop to 5 s after the restart, so the download crosses the
  // gap; playing starts 3 s before the stop, inside that span. On 29 March 2026 clocks in Berlin
  // go forward, so that day has 23 hours.
  std::vector<std::string> args = {"/usr/bin/python3",
                                   BRENLO_WEB_BROWSER_SCRIPT,
                                   "--url",
                                   server.url("").substr(0, server.url("").size()),
                                   "--states",
                                   "fresh=recording,old=late,empty=waiting",
                                   "--station",
                                   "live",
                                   "--day",
                                   place.day,
                                   "--hour",
                                   std::to_string(place.hour),
                                   "--gap",
                                   std::to_string(outage.stoppedMillis),
                                   std::to_string(outage.restartedMillis),
                                   "--play",
                                   std::to_string(outage.stoppedMillis - 3000),
                                   "--span",
                                   std::to_string(outage.stoppedMillis - 5000),
                                   std::to_string(outage.restartedMillis + 5000),
                                   "--downloads",
                                   downloads.path().string(),
                                   "--screenshot-station",
                                   "dst",
                                   "--screenshot-day",
                                   "2026-03-29",
                                   "--screenshot",
                                   screenshot};
  RunResult browser = run(args, root.path(), seconds(240));
  std::cout << browser.out << browser.err;
  ASSERT_EQ(0, browser.status) << browser.out << browser.err;
  // The newlines on both sides make "ok" a whole line, so the word inside a longer message does
  // not count.
  ASSERT_NE(std::string::npos, browser.out.find("\nok\n"));
  EXPECT_TRUE(fs::exists(screenshot));

  // The matches point into browser.out, which must stay unchanged while they are used.
  std::smatch span, file;
  ASSERT_TRUE(std::regex_search(browser.out, span, std::regex("span (\\S+) (\\S+)\n")));
  ASSERT_TRUE(std::regex_search(browser.out, file, std::regex("downloaded (\\S+)\n")));
  FlacContents got = decodeFlac(file[1].str());
  ASSERT_TRUE(got.decoded);
  std::vector<int16_t> expected = engineExcerpt(root.path() / "live", span[1], span[2]);
  // Without this check two empty results would compare equal and the test would pass on nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected.size(), got.samples.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing the sample vectors.
  EXPECT_TRUE(expected == got.samples) << "the download's samples differ from the engine's";
  // A third cut of the same span, made by the command-line program; the browser's file is already
  // decoded by now, so writing into the same folder cannot change `got`.
  std::string cut = programExcerpt(root.path() / "live", span[1], span[2],
                                   downloads.path() / "brenlo-excerpt.flac");
  ASSERT_FALSE(cut.empty());
  FlacContents program = decodeFlac(downloads.path() / "brenlo-excerpt.flac");
  EXPECT_TRUE(program.samples == got.samples)
      << "the download's samples differ from brenlo-excerpt's";
}

}  // namespace
