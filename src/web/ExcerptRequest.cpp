/*
 * Turns an audio request's query into a checked span and then into a plan for the response.
 * readSpanRequest reads zone, from, to and format in that order and stops at the first that fails.
 * planAudio answers such a failure with status 400 and a failure to plan the excerpt with 404.
 * Otherwise it adds the content type and file name to the plan.
 */
#include "ExcerptRequest.h"

#include <libsoup/soup.h>

#include "AirTime.h"
#include "ExcerptSource.h"
#include "Pages.h"

namespace {

// A missing key, an empty value and a null table all give null, so "to=" counts as leaving it out.
// The text belongs to the table and lasts no longer than it.
const char* value(GHashTable* query, const char* key) {
  const char* text = query ? static_cast<const char*>(g_hash_table_lookup(query, key)) : nullptr;
  return text && text[0] ? text : nullptr;
}

// The plan has no produce function, so callers must look at the status before running it.
AudioPlan refused(unsigned status, std::string message) {
  AudioPlan plan;
  plan.status = status;
  plan.error = std::move(message);
  return plan;
}

// "2026-12-31T14-05-00": a local time that every file system takes in a name.
std::string nameTime(int64_t millis, const std::string& zone) {
  // 19 characters is the length of "2026-12-31T14:05:00"; whatever follows is cut before the
  // colons are replaced.
  std::string text = formatAirTime(millis, zone).substr(0, 19);
  for (char& c : text) {
    if (c == ':') c = '-';
  }
  return text;
}

}  // namespace

std::optional<SpanRequest> readSpanRequest(GHashTable* query, double maxSeconds,
                                           std::string& error) {
  SpanRequest span;
  const char* zone = value(query, "zone");
  span.zone = zone ? zone : "";
  // The zone is checked first because both times below are read in it.
  if (!span.zone.empty() && !zoneError(span.zone).empty()) {
    error = "zone: " + zoneError(span.zone);
    return std::nullopt;
  }
  const char* from = value(query, "from");
  if (!from) {
    error = "from: a start time is needed, such as 2026-12-31T14:05:00+01:00";
    return std::nullopt;
  }
  ParsedAirTime begin = parseAirTime(from, span.zone);
  if (!begin.millis) {
    error = "from: " + begin.error;
    return std::nullopt;
  }
  // Without an end (the day page's play form before its script runs), the
  // player's hour.
  const char* to = value(query, "to");
  // A leading "+" makes the end a length in seconds counted from begin, which is why from must be
  // parsed before to.
  std::string end = to ? to : "+" + std::to_string(int64_t(kPlaySeconds));
  ParsedAirTime last = parseAirTimeEnd(end, *begin.millis, span.zone);
  if (!last.millis) {
    error = "to: " + last.error;
    return std::nullopt;
  }
  span.fromMillis = *begin.millis;
  span.toMillis = *last.millis;
  if (span.toMillis <= span.fromMillis) {
    error = "to must come after from";
    return std::nullopt;
  }
  // The limit is inclusive: with maxSeconds 3600, a span of 3600000 ms passes and one of 3600001
  // ms does not.
  if (double(span.toMillis - span.fromMillis) > maxSeconds * 1000) {
    error = "the span is longer than the longest excerpt served (" +
            std::to_string(int64_t(maxSeconds)) + " s)";
    return std::nullopt;
  }
  const char* format = value(query, "format");
  std::string name = format ? format : "flac";
  if (name != "flac" && name != "wav") {
    error = "format: flac or wav";
    return std::nullopt;
  }
  span.wav = name == "wav";
  return span;
}

AudioPlan planAudio(Fd folder, const std::string& station, GHashTable* query,
                    double maxExcerptSeconds) {
  std::string error;
  std::optional<SpanRequest> span = readSpanRequest(query, maxExcerptSeconds, error);
  if (!span) return refused(SOUP_STATUS_BAD_REQUEST, error);
  // error is still empty here, since readSpanRequest sets it only when it returns none. The test
  // below relies on that to tell whether planning failed.
  AudioPlan plan = planExcerptBytes(std::move(folder), *span, error);
  if (!error.empty()) return refused(SOUP_STATUS_NOT_FOUND, error);
  plan.contentType = span->wav ? "audio/wav" : "audio/flac";
  plan.fileName = station + "_" + nameTime(span->fromMillis, span->zone) + "_" +
                  nameTime(span->toMillis, span->zone) + (span->wav ? ".wav" : ".flac");
  return plan;
}
