// What the recorder says about a failure: GStreamer's error line,
// then, on a line of its own, the cause that GStreamer or the system gave
// ("  cause: ..."), all text from outside escaped. The wording of every such
// line is here. While the tries of a network stream fail for the same
// reason the cause is said once; it is said again when it changes, or when
// the stream failed again after its audio had flowed.
#ifndef BRENLO_FAILURE_REPORT_H
#define BRENLO_FAILURE_REPORT_H

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <string>

// "  cause: " and `text`, which the caller has escaped where it came from
// outside.
std::string causeLine(const std::string& text);

// The cause of a decoder's pad that could not be linked to `sinkpad`: a second
// audio track, or a rate other than the one recorded.
std::string linkFailureCause(GstPad* pad, GstPad* sinkpad);

// Of a stream that decodes at `rate`, which brenlo does not record.
std::string rateCause(int rate);

// A stream that changed to `rate` mid-stream: the line that ends the process.
std::string rateChangeLine(int rate);

// The cause of a segment file that could not be written in the working
// directory: the folder and the system's reason for `error` (an errno).
std::string folderFailureCause(bool creating, int error);

// A segment published as `name` whose folder would not sync: the file is on
// disk and kept; only its name may not survive a power cut yet.
std::string folderSyncLine(const std::string& name, int error);

// The cause of an HLS or other network source that was refused a URI that is
// not http or https.
std::string refusedUriText(const std::string& uri);

class FailureReport {
 public:
  FailureReport();
  ~FailureReport();
  FailureReport(const FailureReport&) = delete;
  FailureReport& operator=(const FailureReport&) = delete;

  // Prints "connecting to URI" and starts a new try. Main thread.
  void connecting(const char* uri);
  // An ERROR ("Error: TEXT", and for the try's first error its cause), or
  // an ELEMENT message that tells about the try (the HTTP status and content
  // type, a missing plug-in); all else prints nothing. Main thread.
  void handle(GstMessage* message);
  // Audio flows: the next failure's cause is said even when it is the last
  // one said. Any thread.
  void recovered() { recovered_.store(true, std::memory_order_relaxed); }

 private:
  struct Try;

  void error(GstMessage* message);
  void element(GstMessage* message);
  std::string knownCause() const;
  bool probeCause(GstMessage* message, const std::string& detail);
  // Prints the cause line unless it is the one said last since audio last
  // flowed.
  void say(const std::string& cause, const std::string& from);
  void forgetIfRecovered();

  std::unique_ptr<Try> try_;
  std::string lastCause_;
  std::atomic<bool> recovered_{false};
  std::shared_ptr<bool> alive_;  // probes that outlive the report find it expired
};

#endif
