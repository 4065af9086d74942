// The timeline's lines: written as Timeline.h describes, read back without
// trusting them (a torn or foreign line is skipped, never half taken), and
// appended so that a crash leaves every line whole or absent.
#include "Timeline.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "Escape.h"

namespace {

constexpr const char* kFilePrefix = "timeline-";
constexpr const char* kFileSuffix = ".txt";
// The leading '#' makes parseTimelineLine skip this line. It must stay a single line with its line
// end, or the first record would run into it.
constexpr const char* kFileHeader =
    "# brenlo timeline 1: one line per segment; see brenlo(1). Keys: segment samples clock air "
    "uncertainty_ms join=offset,air,cause,missing_s,dropped_s title=offset,\"text\" cut "
    "clock_step_ms\n";

// Rounds towards minus infinity, where C++ division rounds towards zero, so that times before 1970
// fall in the right second and day: -1 / 1000 is 0 with remainder -1, and the differing signs make
// it -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Digits only, all of `text`, no sign.
template <typename T>
std::optional<T> parseUnsigned(std::string_view text) {
  // from_chars takes a minus sign for a signed T such as int, so the first character is checked
  // here.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parseSigned(std::string_view text) {
  int64_t value = 0;
  if (text.empty()) return std::nullopt;
  // from_chars takes a leading '-' but no '+', and reports a value beyond int64_t as an error
  // instead of wrapping it.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A count of seconds as written: digits, a point and decimals, with a minus
// sign where `signedValue`; free of the locale.
std::optional<double> parseSeconds(std::string_view text, bool signedValue = false) {
  // The recursive call leaves signedValue false, so a second minus sign is refused: "-0.250" gives
  // -0.25, "--1" gives nothing.
  if (signedValue && text.size() > 1 && text[0] == '-') {
    auto magnitude = parseSeconds(text.substr(1));
    return magnitude ? std::optional<double>(-*magnitude) : std::nullopt;
  }
  // Keeps out "inf" and "nan", which from_chars would accept. An exponent is refused further down:
  // in fixed format "1e3" stops at the 'e', short of the end of the text.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string formatSeconds(double seconds) {
  char text[64];
  // to_chars ignores the locale, so the decimal point is the one parseSeconds expects; 1.23456
  // becomes "1.235". A number too long for the buffer is written as "0.000".
  auto [end, error] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
  if (error != std::errc()) return "0.000";
  return std::string(text, end);
}

// Puts a backslash before each double quote left in escapeText's result, since a bare one would
// end the quoted part for splitPairs and make unquote refuse the text.
std::string quote(const std::string& text) {
  std::string escaped = escapeText(text);
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a quoted string that is all of `text`; none when it is not one.
std::optional<std::string> unquote(std::string_view text) {
  // The size test comes first because a lone quote character is both front and back.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash just before the closing quote has nothing left to escape: in "ab\" the text has
    // five characters, the backslash is at 3, and 3 + 2 reaches the size.
    if (i + 2 >= text.size()) return std::nullopt;
    char e = text[++i];
    switch (e) {
      case '"':
      case '\\':
        out += e;
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        // `i` is at the 'x', and two digits and the closing quote must follow. For "\x41" the size
        // is 6 and i is 2, so 5 < 6 passes, and 4 * 16 + 1 gives 'A'.
        if (i + 3 >= text.size()) return std::nullopt;
        int high = hexDigit(text[i + 1]);
        int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// One key=value pair; a value may hold a quoted part, in which blanks and
// escaped quotes do not end it.
struct Pair {
  // Both views point into the line given to splitPairs, which must outlive the pair.
  std::string_view key;
  std::string_view value;
};

// Splits at blanks outside quotes and refuses the whole line if one part is not key=value. The
// quotes and escapes stay in the value for unquote to handle: title=120,"a b" cut=stop gives the
// values 120,"a b" and stop.
std::optional<std::vector<Pair>> splitPairs(std::string_view line) {
  std::vector<Pair> pairs;
  size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    size_t equals = line.find('=', at);
    size_t blank = line.find(' ', at);
    // Refuses a word with no '=' of its own, which would otherwise borrow the one of a later pair,
    // and an empty key.
    if (equals == std::string_view::npos || (blank != std::string_view::npos && blank < equals) ||
        equals == at) {
      return std::nullopt;
    }
    size_t end = equals + 1;
    bool quoted = false;
    for (; end < line.size(); ++end) {
      char c = line[end];
      // Steps over the escaped character, so that \" does not close the quoted part. A backslash
      // at the very end of the line carries `end` past its size, which the test after the loop
      // refuses.
      if (quoted && c == '\\') {
        ++end;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == ' ') {
        break;
      }
    }
    if (quoted || end > line.size()) return std::nullopt;
    pairs.push_back({line.substr(at, equals - at), line.substr(equals + 1, end - equals - 1)});
    at = end;
  }
  return pairs;
}

// Cuts at the first commas only and leaves the rest whole in the last part, so a title may hold
// commas: 5,"a, b" with `most` 2 gives 5 and "a, b".
std::vector<std::string_view> splitCommas(std::string_view text, size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) break;
    parts.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  parts.push_back(text);
  return parts;
}

std::optional<AirClock> parseClock(std::string_view text) {
  // Compares with the names that airClockName writes, so a new clock must be added both there and
  // to this list, or its lines will not be read back.
  for (AirClock clock : {AirClock::air, AirClock::program, AirClock::file}) {
    if (text == airClockName(clock)) return clock;
  }
  return std::nullopt;
}

std::optional<JoinCause> parseCause(std::string_view text) {
  // As with the clocks, a cause missing from this list makes the lines that carry it unreadable.
  for (JoinCause cause : {JoinCause::start, JoinCause::reconnect, JoinCause::outage,
                          JoinCause::stall, JoinCause::discontinuity}) {
    if (text == joinCauseName(cause)) return cause;
  }
  return std::nullopt;
}

std::optional<TimelineJoin> parseJoin(std::string_view value) {
  // A sixth field is not split off but stays in the fifth part, where parseSeconds refuses it
  // because of the comma.
  std::vector<std::string_view> parts = splitCommas(value, 5);
  if (parts.size() != 5) return std::nullopt;
  auto offset = parseUnsigned<uint64_t>(parts[0]);
  auto air = parseUtcMillis(parts[1]);
  auto cause = parseCause(parts[2]);
  auto dropped = parseSeconds(parts[4]);
  if (!offset || !air || !cause || !dropped) return std::nullopt;
  TimelineJoin join{*offset, *air, *cause, std::nullopt, *dropped};
  // "-" stands for a missing time that is not known, which differs from a known 0.000. Unlike the
  // dropped seconds, this value may be negative.
  if (parts[3] != "-") {
    join.missingSeconds = parseSeconds(parts[3], /*signedValue=*/true);
    if (!join.missingSeconds) return std::nullopt;
  }
  return join;
}

std::optional<TimelineTitle> parseTitle(std::string_view value) {
  std::vector<std::string_view> parts = splitCommas(value, 2);
  if (parts.size() != 2) return std::nullopt;
  auto offset = parseUnsigned<uint64_t>(parts[0]);
  auto text = unquote(parts[1]);
  if (!offset || !text) return std::nullopt;
  return TimelineTitle{*offset, *text};
}

bool validSegmentName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // A blank or a quote would upset splitPairs, and a slash would make the name a path. The cast
    // keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative where char is signed.
    if (c == '/' || c == '"' || static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

bool validCut(std::string_view cut) {
  // formatTimelineLine writes the cut unchecked, so a new reason must be added here too, or
  // parseTimelineLine drops the whole line.
  return cut == "stop" || cut == "end" || cut == "rate" || cut == "link";
}

// Joins and titles lie inside the segment, joins in order.
bool offsetsInside(const TimelineRecord& record) {
  uint64_t last = 0;
  for (const TimelineJoin& join : record.joins) {
    // Equal offsets are allowed, and so is one equal to the sample count, which lies at the very
    // end of the segment.
    if (join.offset < last || join.offset > record.samples) return false;
    last = join.offset;
  }
  for (const TimelineTitle& title : record.titles) {
    if (title.offset > record.samples) return false;
  }
  return true;
}

// Applies one pair to `record`; false when its value is malformed or a
// single key repeats. Unknown keys are ignored.
bool applyPair(const Pair& pair, TimelineRecord& record, std::map<std::string_view, int>& seen) {
  const std::string_view key = pair.key;
  if (key == "join") {
    auto join = parseJoin(pair.value);
    if (join) record.joins.push_back(*join);
    return join.has_value();
  }
  if (key == "title") {
    auto title = parseTitle(pair.value);
    if (title) record.titles.push_back(*title);
    return title.has_value();
  }
  // Unknown keys are counted as well but may repeat; join and title have returned above, as a
  // segment can have several of each.
  if (++seen[key] > 1 && (key == "segment" || key == "samples" || key == "clock" || key == "air" ||
                          key == "uncertainty_ms" || key == "cut" || key == "clock_step_ms")) {
    return false;
  }
  if (key == "segment") {
    // Here and below the field is set before the result is known; that does no harm, because
    // parseTimelineLine drops the record on false.
    record.segment = std::string(pair.value);
    return validSegmentName(pair.value);
  }
  if (key == "samples") {
    auto samples = parseUnsigned<uint64_t>(pair.value);
    record.samples = samples.value_or(0);
    return samples.has_value();
  }
  if (key == "clock") {
    auto clock = parseClock(pair.value);
    record.clock = clock.value_or(AirClock::air);
    return clock.has_value();
  }
  if (key == "air") {
    auto air = parseUtcMillis(pair.value);
    record.airMillis = air.value_or(0);
    return air.has_value();
  }
  if (key == "uncertainty_ms") {
    auto uncertainty = parseUnsigned<int>(pair.value);
    record.uncertaintyMillis = uncertainty.value_or(0);
    return uncertainty.has_value();
  }
  if (key == "cut") {
    record.cut = std::string(pair.value);
    return validCut(pair.value);
  }
  if (key == "clock_step_ms") {
    record.clockStepMillis = parseSigned(pair.value);
    return record.clockStepMillis.has_value();
  }
  // Accepting an unknown key lets a line with keys added later still be read.
  return true;
}

// Reads errno, so it must be called before anything else can change it. In a return statement the
// text is built before the locals' destructors close or unlock anything.
std::string failure(const std::string& what, const std::string& name) {
  return what + " " + name + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from `done`. A signal before any
  // byte was written is retried.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, and failure() would then report a stale one.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The length of the file's whole lines: its size less a torn last line.
std::optional<off_t> wholeLinesLength(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  off_t end = st.st_size;
  char block[4096];
  // Searches backwards block by block for the last line end. With 10000 bytes and the last '\n' at
  // 5000, the block from 5904 has none; the next starts at 1808, finds it at index 3192 and
  // returns 1808 + 3193 = 5001, just past it.
  while (end > 0) {
    off_t start = end > static_cast<off_t>(sizeof block) ? end - sizeof block : 0;
    ssize_t n = pread(fd, block, static_cast<size_t>(end - start), start);
    if (n != end - start) return std::nullopt;
    for (ssize_t i = n; i > 0; --i) {
      if (block[i - 1] == '\n') return start + i;
    }
    end = start;
  }
  // No line end at all: the file is empty or holds nothing but a torn line.
  return 0;
}

// Opens the day file for appending; `created` says whether this made it.
int openTimelineFile(int folderFd, const std::string& name, bool& created) {
  // Read too: the tail is read to find a torn last line.
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_CREAT;
  // O_EXCL makes this open succeed only if it creates the file, which is how `created` is known;
  // appendTimelineLine then syncs the folder as well.
  int fd = openat(folderFd, name.c_str(), flags | O_EXCL, 0666);
  created = fd >= 0;
  if (fd >= 0 || errno != EEXIST) return fd;
  return openat(folderFd, name.c_str(), flags, 0666);
}

// Owns a file descriptor and closes it on every way out of the scope. Copying is barred, as two
// owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that the caller sees close's error.
  bool closeNow() {
    int fd = fd_;
    // Cleared before closing, so that the destructor does not close the number again, by then
    // perhaps given to another file.
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

// These names are part of the file format, as parseClock compares with them: changing one makes
// lines already written unreadable.
const char* airClockName(AirClock clock) {
  switch (clock) {
    case AirClock::air:
      return "air";
    case AirClock::program:
      return "program";
    case AirClock::file:
      return "file";
  }
  return "air";
}

const char* joinCauseName(JoinCause cause) {
  switch (cause) {
    case JoinCause::start:
      return "start";
    case JoinCause::reconnect:
      return "reconnect";
    case JoinCause::outage:
      return "outage";
    case JoinCause::stall:
      return "stall";
    case JoinCause::discontinuity:
      return "discontinuity";
  }
  return "start";
}

std::string timelineFileName(int64_t unixSecond) {
  // The first ten characters are YYYY-MM-DD in UTC, so all seconds of one UTC day give the same
  // file name.
  std::string day = formatUtcMillis(unixSecond * 1000).substr(0, 10);
  return kFilePrefix + day + kFileSuffix;
}

// The reverse of timelineFileName. It returns the Unix second at which the UTC day begins, not a
// count of days.
std::optional<int64_t> timelineFileDay(std::string_view name) {
  const std::string_view prefix = kFilePrefix;
  const std::string_view suffix = kFileSuffix;
  // With the length fixed at 9 + 10 + 4 = 23, the prefix, day and suffix cannot overlap and the
  // substr calls stay in range.
  if (name.size() != prefix.size() + 10 + suffix.size()) return std::nullopt;
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  // Completing the day to midnight lets parseUtcMillis check the digits and refuse days that do
  // not exist.
  std::string stamp = std::string(name.substr(prefix.size(), 10)) + "T00:00:00.000Z";
  auto millis = parseUtcMillis(stamp);
  if (!millis) return std::nullopt;
  return *millis / 1000;
}

std::string formatUtcMillis(int64_t millis) {
  // Rounding down keeps `rest` within 0 to 999 before 1970 too: -1 ms is second -1 with rest 999,
  // shown as 23:59:59.999 of the day before the epoch.
  std::time_t second = static_cast<std::time_t>(floorDiv(millis, 1000));
  int rest = static_cast<int>(millis - static_cast<int64_t>(second) * 1000);
  std::tm utc{};
  if (!gmtime_r(&second, &utc)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
  return text;
}

std::optional<int64_t> parseUtcMillis(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS.mmmZ": digits where the form has them, nothing else.
  static const std::string_view kForm = "0000-00-00T00:00:00.000Z";
  if (text.size() != kForm.size()) return std::nullopt;
  for (size_t i = 0; i < kForm.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // A '0' in the form stands for any digit; every other character must match exactly.
    if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  auto number = [&](size_t at, size_t length) {
    // The dereference relies on the loop above, which has made sure that these places hold digits
    // only.
    return *parseUnsigned<int>(text.substr(at, length));
  };
  std::tm utc{};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  std::tm asked = utc;
  // timegm writes the normalised fields back into `utc`, hence the copy taken before. A leap
  // second, written :60, moves into the next minute and is refused too.
  std::time_t second = timegm(&utc);
  // timegm normalises (Feb 30 becomes Mar 2); a date that moved did not exist.
  if (utc.tm_year != asked.tm_year || utc.tm_mon != asked.tm_mon || utc.tm_mday != asked.tm_mday ||
      utc.tm_hour != asked.tm_hour || utc.tm_min != asked.tm_min || utc.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  // The milliseconds are added before 1970 as well, which undoes formatUtcMillis: second -1 with
  // .999 gives -1000 + 999 = -1.
  return static_cast<int64_t>(second) * 1000 + number(20, 3);
}

std::string formatTimelineLine(const TimelineRecord& record) {
  // The segment name goes in unquoted and unchecked, so it must be one that validSegmentName
  // accepts for the line to be read back.
  std::string line = "segment=" + record.segment + " samples=" + std::to_string(record.samples) +
                     " clock=" + airClockName(record.clock) +
                     " air=" + formatUtcMillis(record.airMillis) +
                     " uncertainty_ms=" + std::to_string(record.uncertaintyMillis);
  for (const TimelineJoin& join : record.joins) {
    line += " join=" + std::to_string(join.offset) + "," + formatUtcMillis(join.airMillis) + "," +
            joinCauseName(join.cause) + "," +
            (join.missingSeconds ? formatSeconds(*join.missingSeconds) : "-") + "," +
            formatSeconds(join.droppedSeconds);
  }
  for (const TimelineTitle& title : record.titles) {
    line += " title=" + std::to_string(title.offset) + "," + quote(title.text);
  }
  if (!record.cut.empty()) line += " cut=" + record.cut;
  if (record.clockStepMillis) line += " clock_step_ms=" + std::to_string(*record.clockStepMillis);
  // The line end also marks the line as complete: parseTimelineText and wholeLinesLength take a
  // last line without one as torn.
  return line + "\n";
}

std::optional<TimelineRecord> parseTimelineLine(std::string_view line) {
  if (line.empty() || line[0] == '#') return std::nullopt;
  auto pairs = splitPairs(line);
  if (!pairs) return std::nullopt;
  TimelineRecord record;
  std::map<std::string_view, int> seen;
  for (const Pair& pair : *pairs) {
    if (!applyPair(pair, record, seen)) return std::nullopt;
  }
  // Only these four keys are required; without the others a record keeps its default values.
  if (!seen.count("segment") || !seen.count("samples") || !seen.count("clock") ||
      !seen.count("air")) {
    return std::nullopt;
  }
  // Checked after the last pair, because a join or title may stand before the samples key that
  // bounds it.
  if (!offsetsInside(record)) return std::nullopt;
  return record;
}

std::vector<TimelineRecord> parseTimelineText(std::string_view text) {
  std::vector<TimelineRecord> records;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // torn: its write did not finish
    auto record = parseTimelineLine(text.substr(at, end - at));
    // A line that cannot be parsed costs only itself; reading goes on after its line end.
    if (record) records.push_back(std::move(*record));
    at = end + 1;
  }
  return records;
}

std::vector<TimelineRecord> readTimelineFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A day without a file gives no records, just as an empty file does.
  if (!file) return {};
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parseTimelineText(text);
}

std::vector<TimelineRecord> readTimelineDays(const std::string& folder, int64_t firstSecond,
                                             int64_t lastSecond) {
  std::vector<TimelineRecord> records;
  const int64_t kDay = 86400;
  // Both ends count: seconds 86399 to 86400 read the files of days 0 and 1. Whole days are
  // returned, in day order and then file order, so records outside the range can be among them.
  for (int64_t day = floorDiv(firstSecond, kDay); day <= floorDiv(lastSecond, kDay); ++day) {
    std::vector<TimelineRecord> some =
        readTimelineFile(folder + "/" + timelineFileName(day * kDay));
    for (TimelineRecord& record : some) records.push_back(std::move(record));
  }
  return records;
}

namespace {

// The folder's lock, which brenlo-retention holds while it rewrites a day
// file: a line appended to the file being replaced would go with it. A
// file system that cannot lock a folder still gets the line.
class FolderLock {
 public:
  explicit FolderLock(int folderFd) : fd_(folderFd) {
    // Retries only when a signal interrupted the wait; after another error `locked_` stays false
    // and the destructor leaves the lock alone.
    while ((locked_ = flock(fd_, LOCK_EX) == 0) == false && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (locked_) flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace

// Returns "" on success, else a message. The lock is taken before the file is opened and held to
// the end, so the file cannot be replaced between the open and the write by anyone who takes the
// same lock.
std::string appendTimelineLine(int folderFd, const TimelineRecord& record, int64_t nameSecond) {
  const std::string name = timelineFileName(nameSecond);
  FolderLock lock(folderFd);
  bool created = false;
  Descriptor file(openTimelineFile(folderFd, name, created));
  if (file.get() < 0) return failure("cannot open", name);
  // A line torn by a crash is cut off, so that it cannot run into this one;
  // a fresh file starts with its header, in the same write as its first line.
  auto whole = wholeLinesLength(file.get());
  if (!whole) return failure("cannot read", name);
  struct stat st;
  if (fstat(file.get(), &st) != 0) return failure("cannot read", name);
  // The file is open with O_APPEND, so the write below lands at the shortened end.
  if (*whole != st.st_size && ftruncate(file.get(), *whole) != 0) {
    return failure("cannot cut the torn last line of", name);
  }
  std::string text = formatTimelineLine(record);
  // Also true when the file held nothing but a torn line, so its header is written anew.
  if (*whole == 0) text = kFileHeader + text;
  if (!writeAll(file.get(), text)) return failure("cannot write", name);
  if (fsync(file.get()) != 0) return failure("cannot sync", name);
  if (!file.closeNow()) return failure("cannot write", name);
  // Syncing a file does not make its name durable; a new day file needs its folder synced as well,
  // or a power cut could lose the entry.
  if (created && fsync(folderFd) != 0) return failure("cannot sync the folder of", name);
  return "";
}
