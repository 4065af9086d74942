#include <gst/gst.h>
#include <signal.h>

#include <climits>
#include <cstdlib>

#include "Console.h"
#include "LibavTypefinders.h"
#include "StopSignals.h"
#include "StreamRecorder.h"

namespace {

int tooFewArguments() {
  console::err("too few arguments");
  return 1;
}

// Reads the duration as atoi does ("10s" is 10, "abc" is 0), but a number
// beyond the int range saturates instead of wrapping into the valid range.
int parseSeconds(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before any thread exists, so that GStreamer's threads inherit the mask.
  blockStopSignals();
  // A console that went away (a reader of the pipe that quit) must not end
  // the recording: its writes fail, and the console drops them.
  signal(SIGPIPE, SIG_IGN);
  if (argc <= 2) return tooFewArguments();
  gst_init(&argc, &argv);
  standInForLibavTypefinders();
  // GStreamer's own options may have been all that made the count.
  if (argc <= 2) return tooFewArguments();

  StreamRecorder myRecorder(argv[1], parseSeconds(argv[2]));

  GMainLoop* main_loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(main_loop);
  return 0;
}
