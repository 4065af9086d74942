// The station timeline: for every segment brenlo publishes, one line in a
// text file beside the segments that says when its samples were on air.
//
// Files: "timeline-YYYY-MM-DD.txt", one per UTC day of the segment's name
// (the second its encode began), in the station folder; no segment can take
// such a name. A line is appended (O_APPEND, one write) and synced after
// its segment is published, so that a line never names audio that is not
// on disk: after a crash a segment has its whole line or none, and a reader
// ignores a torn last line (one without its line end) and any line it
// cannot parse. Lines starting with '#' are comments.
//
// A line is space-separated key=value pairs (logfmt); readers ignore keys
// they do not know, so the format can grow:
//   segment=1767189905.flac samples=441000 clock=air
//   air=2026-12-31T14:05:00.123Z uncertainty_ms=38
//   join=220500,2026-12-31T14:05:07.100Z,reconnect,1.250,2.700
//   title=12345,"Artist - Title"  cut=stop  clock_step_ms=-1500
// segment, samples, clock and air are required. air is the air time of the
// segment's first sample (UTC, milliseconds). Each join is the sample offset
// inside the segment where the audio after a new connection begins, the air
// time at that offset, the cause, the air time missing there in seconds
// ("-" when unknown, as at a process start; negative when the new audio
// began on air before the last connection's ended, so that both hold that
// stretch), and the repeated audio that was
// dropped there, in seconds. A title is a sample offset and the text
// announced there, quoted, with \" \\ \n \t \r and \xHH escapes (every
// other control byte and every byte that is not UTF-8 as \xHH). cut says why a
// segment is shorter than its length (the process stopped, the source
// ended, the rate changed, the link failed). clock_step_ms says the system
// clock stepped by that much since the segment before ended; a segment's
// air times keep the clock it began with.
#ifndef BRENLO_TIMELINE_H
#define BRENLO_TIMELINE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the air times come from.
enum class AirClock {
  air,      // arrival of a live stream, less the connect burst: UTC on air
  program,  // EXT-X-PROGRAM-DATE-TIME of an HLS playlist: UTC on air
  file,     // a file source: time from the file's start, counted from the
            // Unix epoch (1970-01-01T00:00:00Z is the file's first sample)
};

enum class JoinCause {
  start,          // the process began recording
  reconnect,      // a listener connection ended and the next one brought audio at once
  outage,         // the source was away: one or more connects failed before audio came again
  stall,          // the connection stalled and was given up
  discontinuity,  // an HLS playlist's program date-time jumped: audio goes on, air time does not
};

struct TimelineJoin {
  uint64_t offset = 0;  // sample offset in the segment
  int64_t airMillis = 0;
  JoinCause cause = JoinCause::start;
  std::optional<double> missingSeconds;  // none when unknown
  double droppedSeconds = 0;             // repeated audio dropped at the join
};

struct TimelineTitle {
  uint64_t offset = 0;
  std::string text;
};

struct TimelineRecord {
  std::string segment;  // the file name, no folder
  uint64_t samples = 0;
  AirClock clock = AirClock::air;
  int64_t airMillis = 0;  // air time of sample 0, ms since the Unix epoch
  int uncertaintyMillis = 0;
  std::vector<TimelineJoin> joins;
  std::vector<TimelineTitle> titles;
  std::string cut;  // empty for a whole segment; else stop, end, rate or link
  std::optional<int64_t> clockStepMillis;
};

const char* airClockName(AirClock clock);
const char* joinCauseName(JoinCause cause);

// "timeline-2026-12-31.txt" for a segment named by `unixSecond`.
std::string timelineFileName(int64_t unixSecond);
// The UTC day a timeline file covers, as seconds of its 00:00:00; none when
// `name` is not a timeline file's name.
std::optional<int64_t> timelineFileDay(std::string_view name);

// RFC 3339 in UTC with milliseconds: "2026-12-31T14:05:00.123Z".
std::string formatUtcMillis(int64_t millis);
// The inverse of formatUtcMillis (exactly that form); none for anything else.
std::optional<int64_t> parseUtcMillis(std::string_view text);

// One line, with its line end.
std::string formatTimelineLine(const TimelineRecord& record);
// `line` without its line end; none when it is a comment, torn or malformed.
std::optional<TimelineRecord> parseTimelineLine(std::string_view line);

// Every record of a timeline file, in file order; a torn last line and lines
// that cannot be parsed are skipped. An unreadable file gives none.
std::vector<TimelineRecord> readTimelineFile(const std::string& path);
// The same for a file's contents.
std::vector<TimelineRecord> parseTimelineText(std::string_view text);
// Every record of the day files of `folder` from the day of `firstSecond`
// to that of `lastSecond` (Unix seconds, both included), in day order; a
// missing day file gives nothing. Only those files are opened.
std::vector<TimelineRecord> readTimelineDays(const std::string& folder, int64_t firstSecond,
                                             int64_t lastSecond);

// Appends `record`'s line to the timeline file of `nameSecond` in the folder
// open as `folderFd`, in one write, and syncs the file (and the folder when
// the file was new). A new file begins with a "# brenlo timeline 1: ..."
// comment, written with its first line; a torn last line, left by a crash,
// is cut off first so that it cannot run into the new one. Returns "" or
// what failed.
std::string appendTimelineLine(int folderFd, const TimelineRecord& record, int64_t nameSecond);

#endif
