/*
 * Runs one excerpt from arguments to exit status: the options and span are checked, the span is
 * planned against the archive, and a reader over that plan feeds a FLAC or WAV writer. Audio goes
 * to standard output or to a temporary file that is renamed to OUT after a sync; messages and the
 * report go to stderr, so they never mix with piped audio. The temporary name is held both by
 * OutputFile and in a global buffer, so that the destructor or a signal handler can remove the
 * file.
 */
#include "ExcerptCommand.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AirTime.h"
#include "Archive.h"
#include "AtomicFile.h"
#include "Escape.h"
#include "Excerpt.h"
#include "ExcerptReport.h"

namespace {

constexpr const char* kUsage =
    "usage: brenlo-excerpt [--force] [--no-fill] [--zone ZONE] [--json] FOLDER FROM TO OUT";

struct Options {
  bool force = false;
  bool noFill = false;
  bool json = false;
  bool help = false;
  std::string zone;
  std::vector<std::string> words;  // FOLDER FROM TO OUT
  std::string error;
};

// Options and words may be mixed in any order. A lone "-" is shorter than two characters and so
// counts as a word, which lets OUT be "-"; after "--" even words with a dash are taken as they
// are. When several options are wrong, the last one sets the error.
Options parseOptions(int argc, char** argv) {
  Options options;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (optionsEnd || word.size() < 2 || word[0] != '-') {
      options.words.push_back(word);
    } else if (word == "--") {
      optionsEnd = true;
    } else if (word == "--force") {
      options.force = true;
    } else if (word == "--no-fill") {
      options.noFill = true;
    } else if (word == "--json") {
      options.json = true;
    } else if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (word.rfind("--zone=", 0) == 0) {
      options.zone = word.substr(7);
    } else if (word == "--zone" && i + 1 < argc) {
      // Takes the next argument whatever it looks like, and steps past it so that it is not read
      // again as a word.
      options.zone = argv[++i];
    } else if (word == "--zone") {
      options.error = "--zone needs a ZONE";
    } else {
      options.error = "unknown option " + escapeText(word);
    }
  }
  if (options.error.empty() && !options.help && options.words.size() != 4) {
    options.error = "needs FOLDER FROM TO OUT";
  }
  // An empty zone, as from "--zone=", skips this check and is the same as giving no zone.
  if (options.error.empty() && !options.zone.empty()) options.error = zoneError(options.zone);
  return options;
}

void say(const std::string& line) {
  std::fprintf(stderr, "brenlo-excerpt: %s\n", line.c_str());
}

// The temporary file's name, for the signal handler to remove.
char gTemporary[PATH_MAX];

// Runs as a signal handler, so it keeps to async-signal-safe calls and a plain char array.
void removeTemporaryAndDie(int signal) {
  if (gTemporary[0] != '\0') unlink(gTemporary);
  ::signal(signal, SIG_DFL);
  // With the default action restored, raising the signal again ends the process by that signal, so
  // a parent sees the true cause of death. The signal is blocked while its handler runs, so it
  // takes effect when the handler returns.
  raise(signal);
}

void removeTemporaryOnSignals() {
  struct sigaction action {};
  action.sa_handler = removeTemporaryAndDie;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// The mask can only be read by setting it, hence the two calls. A mask of 022 gives 0666 & ~022 =
// 0644.
mode_t creationMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// OUT's contents, written under a hidden name beside it and given OUT's name
// only once whole and on disk, so that OUT is never a part of an excerpt.
class OutputFile {
 public:
  explicit OutputFile(std::string out) : out_(std::move(out)) {}
  // Covers each early return: until publish() has renamed the file and cleared temporary_,
  // destruction deletes the unfinished output.
  ~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!temporary_.empty()) unlink(temporary_.c_str());
    gTemporary[0] = '\0';
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }

  std::string open() {
    size_t slash = out_.rfind('/');
    // The folder keeps its slash: "out/a.flac" gives folder "out/" and pattern
    // "out/.a.flac.XXXXXX", a bare "a.flac" gives "." and ".a.flac.XXXXXX". The temporary must lie
    // in OUT's own folder because a rename cannot cross file systems.
    folder_ = slash == std::string::npos ? "." : out_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out_ : out_.substr(slash + 1);
    std::string pattern = (slash == std::string::npos ? "" : folder_) + "." + base + ".XXXXXX";
    // Refusing an equal size too keeps room for the terminating null.
    if (pattern.size() >= sizeof gTemporary) return "the name " + escapeText(out_) + " is too long";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    std::strcpy(gTemporary, name.data());
    // mkstemp fills in the X's in place, so the signal handler's buffer holds the real name as
    // soon as the file exists.
    fd_ = mkstemp(gTemporary);
    if (fd_ < 0) {
      gTemporary[0] = '\0';
      return "cannot create a file beside " + escapeText(out_) + ": " + std::strerror(errno);
    }
    temporary_ = gTemporary;
    // mkstemp creates the file readable by its owner alone; this gives it the mode an ordinarily
    // created file would have.
    fchmod(fd_, creationMode());
    return "";
  }

  // Syncs the file and names it OUT (over an old one only with `replace`).
  std::string publish(bool replace) {
    // The data must be on disk before the name changes, or a crash could leave OUT naming a file
    // with missing contents. A close can also report a write error, so it is checked as well.
    if (fsync(fd_) != 0 || close(fd_) != 0) {
      fd_ = -1;
      return "cannot write " + escapeText(out_) + ": " + std::strerror(errno);
    }
    fd_ = -1;
    if (!rename(replace)) {
      return (errno == EEXIST ? escapeText(out_) + " exists (--force replaces it)"
                              : "cannot name " + escapeText(out_) + ": " + std::strerror(errno));
    }
    // The temporary name is gone after the rename; clearing both copies keeps the destructor and
    // the signal handler from unlinking it.
    temporary_.clear();
    gTemporary[0] = '\0';
    // The rename itself is an entry in the folder, and lasts through a crash only once the folder
    // is synced.
    if (!syncFolder(folder_)) return "cannot sync the folder of " + escapeText(out_);
    return "";
  }

 private:
  bool rename(bool replace) {
    if (replace) return ::rename(temporary_.c_str(), out_.c_str()) == 0;
    // RENAME_NOREPLACE checks and renames in one step, so a file that appeared during the encode
    // is not overwritten. EINVAL or ENOSYS means that the file system or kernel lacks it.
    if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, out_.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // No RENAME_NOREPLACE here: a link fails the same way on an existing name.
    if (link(temporary_.c_str(), out_.c_str()) != 0) return false;
    // After the link both names refer to the same file; dropping the temporary one completes the
    // rename.
    unlink(temporary_.c_str());
    return true;
  }

  std::string out_;
  std::string folder_;
  std::string temporary_;
  int fd_ = -1;
};

bool endsWithWav(const std::string& name) {
  if (name.size() < 4) return false;
  std::string end = name.substr(name.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return end == ".wav";
}

ExcerptOutput writeTo(ExcerptReader& reader, int fd, bool wav) {
  return wav ? writeExcerptWav(reader, fd) : writeExcerptFlac(reader, fd);
}

// Milliseconds since the Unix epoch, with from < to whenever error is empty.
struct Span {
  int64_t from = 0;
  int64_t to = 0;
  std::string error;
};

// FROM is read first because TO may be relative to it. An empty span (TO equal to FROM) is refused
// like a reversed one.
Span parseSpan(const Options& options) {
  ParsedAirTime from = parseAirTime(options.words[1], options.zone);
  if (!from.millis) return {0, 0, "FROM: " + from.error};
  ParsedAirTime to = parseAirTimeEnd(options.words[2], *from.millis, options.zone);
  if (!to.millis) return {0, 0, "TO: " + to.error};
  if (*to.millis <= *from.millis) {
    return {0, 0,
            "TO (" + formatUtcMillis(*to.millis) + ") is not after FROM (" +
                formatUtcMillis(*from.millis) + ")"};
  }
  return {*from.millis, *to.millis, ""};
}

// Names the damaged files as well, so that a span whose segments could not be used is told apart
// from one that was never recorded.
std::string noAudio(const std::string& folder, const ExcerptPlan& plan) {
  std::string line = "no audio in " + escapeText(folder) + " from " +
                     formatUtcMillis(plan.fromMillis) + " to " + formatUtcMillis(plan.toMillis);
  for (const ExcerptDamage& d : plan.damaged) {
    line += "; " + escapeText(d.file) + " is damaged (" + escapeText(d.reason) + ")";
  }
  return line;
}

// Writes the excerpt to OUT; "" or what failed.
std::string writeExcerpt(const Options& options, ExcerptReader& reader, ExcerptOutput& output) {
  const std::string& out = options.words[3];
  // Only the ending of OUT picks the format, in any letter case: "A.WAV" is WAV, every other name
  // and standard output get FLAC.
  bool wav = out != "-" && endsWithWav(out);
  if (out == "-") {
    if (isatty(STDOUT_FILENO)) return "will not write audio to a terminal; give a file or a pipe";
    output = writeTo(reader, STDOUT_FILENO, wav);
    return output.error;
  }
  struct stat st;
  // An early check that spares a long encode; publish() decides again, since the name can be taken
  // meanwhile. lstat also counts a dangling symlink as existing.
  if (!options.force && lstat(out.c_str(), &st) == 0) {
    return escapeText(out) + " exists (--force replaces it)";
  }
  OutputFile file(out);
  std::string error = file.open();
  if (!error.empty()) return error;
  output = writeTo(reader, file.fd(), wav);
  if (!output.error.empty()) return output.error + " (" + escapeText(out) + ")";
  return file.publish(options.force);
}

int run(const Options& options) {
  Span span = parseSpan(options);
  if (!span.error.empty()) {
    say(span.error);
    return kExcerptFailed;
  }
  const std::string& folder = options.words[0];
  Archive archive(folder);
  if (!archive.error().empty()) {
    say(archive.error());
    return kExcerptFailed;
  }
  ExcerptPlan plan = planExcerpt(archive, span.from, span.to, !options.noFill);
  // Checked before any output is opened, so a span without audio creates no file.
  if (plan.audioSamples == 0) {
    say(noAudio(folder, plan));
    return kExcerptFailed;
  }
  ExcerptReader reader(folder, plan);
  ExcerptOutput output;
  std::string error = writeExcerpt(options, reader, output);
  if (!error.empty()) {
    say(error);
    return kExcerptFailed;
  }
  // Built after the writing, because the reader's damage is asked for once the audio has been
  // read.
  std::string report = options.json
                           ? excerptReportJson(plan, reader.damage(), output)
                           : excerptReportText(plan, reader.damage(), output, options.zone);
  std::fputs(report.c_str(), stderr);
  // The gaps are worked out from the plan and the reader's damage together, so a segment that
  // fails only while being read also changes the status.
  return excerptGaps(plan, reader.damage()).empty() ? kExcerptWhole : kExcerptHasGaps;
}

}  // namespace

int runExcerptCommand(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  if (options.help) {
    std::printf("%s\n", kUsage);
    return 0;
  }
  if (!options.error.empty()) {
    say(options.error);
    std::fprintf(stderr, "%s\n", kUsage);
    return kExcerptFailed;
  }
  // A closed pipe or a file size limit is a write error to report (and the
  // temporary file to remove), not a silent death.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // The handlers must be in place before run() can create a temporary file.
  removeTemporaryOnSignals();
  return run(options);
}
