#include "FailureReport.h"

#include <gst/pbutils/missing-plugins.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "ConnectionProbe.h"
#include "Console.h"
#include "Escape.h"
#include "GstHandles.h"
#include "PcmFormat.h"

namespace {

// What a .pls or .m3u link is served as; HLS playlists (application/
// vnd.apple.mpegurl, application/x-mpegurl) are streams and are not here.
bool isPlaylistType(const std::string& type) {
  static const char* const kPlaylistTypes[] = {
      "audio/x-scpls", "audio/scpls", "application/pls+xml", "audio/x-mpegurl", "audio/mpegurl"};
  for (const char* playlist : kPlaylistTypes) {
    if (g_ascii_strcasecmp(type.c_str(), playlist) == 0) return true;
  }
  return false;
}

// GStreamer's debug text is "file(line): function (): element path:" and,
// after its first line end, the detail that names the cause (which may span
// lines: escaped, they stay one). Empty when there is no detail, or when it
// only says that the source stopped on an error that it did not name.
std::string debugDetail(const gchar* debug) {
  const char* newline = debug ? std::strchr(debug, '\n') : nullptr;
  if (newline == nullptr || g_str_has_prefix(newline + 1, "streaming stopped, reason error (")) {
    return "";
  }
  std::string detail(newline + 1);
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  return detail;
}

std::string pathOf(GstObject* object) {
  GText path(object ? gst_object_get_path_string(object) : nullptr);
  return path ? escapeText(path.get()) : "";
}

// A header's value, whatever case the server gave its name in; only a
// single value is taken.
std::string headerValue(const GstStructure* headers, const char* name) {
  for (int i = 0; i < gst_structure_n_fields(headers); ++i) {
    const char* field = gst_structure_nth_field_name(headers, i);
    if (g_ascii_strcasecmp(field, name) != 0) continue;
    const char* value = gst_structure_get_string(headers, field);
    return value ? value : "";
  }
  return "";
}

// "audio/x-scpls" of "audio/x-scpls; charset=utf-8".
std::string mediaTypeOf(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

// The working directory as the kernel names it ("PATH (deleted)" once it is
// removed).
std::string workingFolder() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/cwd", path, sizeof path - 1);
  if (length > 0) return std::string(path, static_cast<size_t>(length));
  char* current = getcwd(path, sizeof path);
  return current ? current : "the working directory";
}

}  // namespace

std::string causeLine(const std::string& text) {
  return "  cause: " + text;
}

std::string linkFailureCause(GstPad* pad, GstPad* sinkpad) {
  if (gst_pad_is_linked(sinkpad)) {
    return "the stream has a second audio track; brenlo records a single one";
  }
  Caps current(gst_pad_get_current_caps(pad));
  int rate = 0;
  if (current && gst_caps_get_size(current.get()) > 0 &&
      gst_structure_get_int(gst_caps_get_structure(current.get(), 0), "rate", &rate) &&
      rate != kSampleRate) {
    return rateCause(rate);
  }
  Caps offered(current ? gst_caps_ref(current.get()) : gst_pad_query_caps(pad, nullptr));
  GText format(gst_caps_to_string(offered.get()));
  return "its format does not fit the converter: " + escapeText(format.get());
}

std::string rateCause(int rate) {
  return "the stream decodes at " + std::to_string(rate) + " Hz; brenlo records " +
         std::to_string(kSampleRate) + " Hz only and does not resample";
}

std::string rateChangeLine(int rate) {
  return "the stream changed to " + std::to_string(rate) + " Hz; brenlo records " +
         std::to_string(kSampleRate) + " Hz only, without resampling";
}

std::string folderFailureCause(bool creating, int error) {
  return std::string(creating ? "cannot create a file in " : "cannot write a file in ") +
         escapeText(workingFolder()) + ": " + g_strerror(error);
}

std::string folderSyncLine(const std::string& name, int error) {
  return "  warning: cannot sync " + escapeText(workingFolder()) + " after naming " + name + ": " +
         g_strerror(error) + "; the segment is kept, and the next one syncs the folder again";
}

std::string refusedUriText(const std::string& uri) {
  return "Refused " + uri + ": a stream from the network may lead to http and https URIs only.";
}

// What is known of the try under way.
struct FailureReport::Try {
  bool failed = false;        // its first error was reported
  bool answered = false;      // an HTTP response came (its status is not 0)
  std::string responseUri;    // the URI of the first HTTP response
  std::string contentType;    // and its media type
  std::string missingPlugin;  // the description of a plug-in it lacked
  bool uriList = false;       // the stream was typed as a list of URIs
};

FailureReport::FailureReport() : try_(new Try), alive_(std::make_shared<bool>(true)) {}

FailureReport::~FailureReport() = default;

void FailureReport::connecting(const char* uri) {
  *try_ = Try();
  console::out("connecting to " + escapeText(uri));
}

void FailureReport::handle(GstMessage* message) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
      error(message);
      break;
    case GST_MESSAGE_ELEMENT:
      element(message);
      break;
    default:
      break;
  }
}

// A try often fails with several errors, the first of which names the
// cause; only that one gets a cause line.
void FailureReport::error(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  console::err("Error: " + escapeText(error->message));
  g_error_free(error);
  std::string detail = escapeText(debugDetail(debug));
  g_free(debug);
  if (try_->failed) return;
  try_->failed = true;
  std::string known = knownCause();
  if (!known.empty()) {
    say(known, "");
  } else if (!probeCause(message, detail) && !detail.empty()) {
    say(detail, pathOf(GST_MESSAGE_SRC(message)));
  }
}

void FailureReport::element(GstMessage* message) {
  if (gst_is_missing_plugin_message(message)) {
    GText description(gst_missing_plugin_message_get_description(message));
    if (description && try_->missingPlugin.empty()) try_->missingPlugin = description.get();
    const GValue* detail = gst_structure_get_value(gst_message_get_structure(message), "detail");
    if (detail != nullptr && GST_VALUE_HOLDS_CAPS(detail)) {
      const GstCaps* caps = gst_value_get_caps(detail);
      try_->uriList |= gst_caps_get_size(caps) > 0 &&
                       gst_structure_has_name(gst_caps_get_structure(caps, 0), "text/uri-list");
    }
    return;
  }
  const GstStructure* headers = gst_message_get_structure(message);
  if (headers == nullptr || !gst_structure_has_name(headers, "http-headers")) return;
  guint status = 0;
  if (gst_structure_get_uint(headers, "http-status-code", &status) && status != 0) {
    try_->answered = true;
  }
  if (!try_->responseUri.empty()) return;  // the stream's own response, not a later one
  const char* uri = gst_structure_get_string(headers, "uri");
  try_->responseUri = uri ? uri : "";
  GstStructure* response = nullptr;
  if (gst_structure_get(headers, "response-headers", GST_TYPE_STRUCTURE, &response, nullptr)) {
    try_->contentType = mediaTypeOf(headerValue(response, "Content-Type"));
    gst_structure_free(response);
  }
}

std::string FailureReport::knownCause() const {
  if (isPlaylistType(try_->contentType) || try_->uriList) {
    std::string type = try_->contentType.empty() ? "text/uri-list" : try_->contentType;
    return escapeText(try_->responseUri) + " serves a playlist (" + escapeText(type) +
           "), not an audio stream: record the stream URL that it lists";
  }
  if (!try_->missingPlugin.empty()) return "missing plug-in: " + escapeText(try_->missingPlugin);
  return "";
}

// An HTTP source that failed before any response: the probe finds out why,
// and says it, or else the detail, once it is done.
bool FailureReport::probeCause(GstMessage* message, const std::string& detail) {
  GstObject* source = GST_MESSAGE_SRC(message);
  if (try_->answered || source == nullptr || !GST_IS_URI_HANDLER(source) ||
      gst_uri_handler_get_uri_type(GST_URI_HANDLER(source)) != GST_URI_SRC) {
    return false;
  }
  GText uri(gst_uri_handler_get_uri(GST_URI_HANDLER(source)));
  if (!uri) return false;
  std::weak_ptr<bool> alive = alive_;
  std::string from = pathOf(source);
  return probeConnection(uri.get(), [this, alive, detail, from](const std::string& failure) {
    if (alive.expired()) return;  // the report is gone
    if (!failure.empty()) {
      say(escapeText(failure), "");
    } else if (!detail.empty()) {
      say(detail, from);
    }
  });
}

void FailureReport::say(const std::string& cause, const std::string& from) {
  forgetIfRecovered();
  if (cause == lastCause_) return;
  lastCause_ = cause;
  console::err(causeLine(from.empty() ? cause : cause + " (from " + from + ")"));
}

void FailureReport::forgetIfRecovered() {
  if (recovered_.exchange(false, std::memory_order_relaxed)) lastCause_.clear();
}
