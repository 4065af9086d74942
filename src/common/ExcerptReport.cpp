/*
 * Turns an excerpt plan, the damage met while reading it and the writer's result into a report,
 * either as lines of text for a console or as one JSON object. Both forms take their gaps from
 * excerptGaps, which merges the plan's gaps with the read damage, so it must be given the damage
 * after the samples have been read. The text form shows times in the caller's zone and passes file
 * names and reasons through escapeText; the JSON form gives UTC and does its own quoting in
 * jsonString. Nothing here changes the plan or keeps state.
 */
#include "ExcerptReport.h"

#include <algorithm>
#include <cstdio>

#include "AirTime.h"
#include "Escape.h"
#include "PcmConstants.h"

namespace {

// Three decimals, so 22050 samples give "0.500". The JSON uses the result unquoted, as a number,
// so no unit may be added here.
std::string seconds(uint64_t samples) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(samples) / kSampleRate);
  return text;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because bytes of multi-byte UTF-8 characters would be negative in a signed char and
  // fall into the control character branch below.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string startAccuracy(const ExcerptPlan& plan) {
  // Without audio the plan's start fields still hold their defaults, which describe no sample.
  if (plan.audioSamples == 0) return "no audio";
  std::string within = "within " + std::to_string(plan.startUncertaintyMillis) + " ms";
  return plan.startSource == AirSource::timeline ? "placed by the timeline, " + within
                                                 : "estimated from segment names, " + within;
}

std::string md5Note(const ExcerptOutput& output) {
  // WAV has no STREAMINFO, so the flag says something only for FLAC.
  if (!output.flac || output.md5InStreamInfo) return "";
  return " (not in its STREAMINFO: the output could not seek back to write it)";
}

std::string gapLine(const ExcerptGap& gap, const std::string& zone) {
  std::string line = "gap " + formatAirTime(gap.airMillis, zone) + ": " + seconds(gap.samples) +
                     " s (" + std::to_string(gap.samples) + " samples) ";
  line += gap.file.empty()
              ? "not in the archive"
              : "of damaged segment " + escapeText(gap.file) + " (" + escapeText(gap.reason) + ")";
  return line + (gap.filled ? ", filled with silence\n" : ", left out\n");
}

}  // namespace

// Read damage becomes gaps of the same form as the plan's, each placed in air time through the
// piece that holds its position.
std::vector<ExcerptGap> excerptGaps(const ExcerptPlan& plan,
                                    const std::vector<ReadDamage>& damage) {
  std::vector<ExcerptGap> gaps = plan.gaps;
  for (const ReadDamage& d : damage) {
    // Where the excerpt's sample `position` was on air, from its piece.
    int64_t air = plan.fromMillis;
    for (const ExcerptPiece& piece : plan.pieces) {
      // Half-open ranges of consecutive pieces, so at most one matches. With a piece at position
      // 88200, on air at 5000 ms, damage at position 132300 lies 44100 samples in and is on air at
      // 6000 ms.
      if (piece.position <= d.position && d.position < piece.position + piece.samples) {
        air = piece.airMillis + samplesToMillis(d.position - piece.position);
      }
    }
    // Always marked filled, even when the plan leaves its gaps out: the silence for undecodable
    // frames is in the excerpt either way.
    gaps.push_back({air, d.samples, true, d.file, d.reason});
  }
  // Stable, so at equal air times the plan's gaps stay ahead of read damage, and damage stays in
  // the order found.
  std::stable_sort(gaps.begin(), gaps.end(), [](const ExcerptGap& a, const ExcerptGap& b) {
    return a.airMillis < b.airMillis;
  });
  return gaps;
}

std::string excerptReportText(const ExcerptPlan& plan, const std::vector<ReadDamage>& damage,
                              const ExcerptOutput& output, const std::string& zone) {
  std::string text = "excerpt " + formatAirTime(plan.fromMillis, zone) + " to " +
                     formatAirTime(plan.toMillis, zone) + ": " + std::to_string(plan.totalSamples) +
                     " samples (" + seconds(plan.totalSamples) + " s), MD5 " + output.md5 +
                     md5Note(output) + "\n";
  text += "start: " + startAccuracy(plan) + "\n";
  for (const ExcerptPiece& piece : plan.pieces) {
    // Silence is reported by the gap lines below.
    if (piece.silence) continue;
    // The end is exclusive: 500 samples from 1000 print as "1000 to 1500 (500)".
    text += "segment " + escapeText(piece.file) + ": samples " + std::to_string(piece.firstSample) +
            " to " + std::to_string(piece.firstSample + piece.samples) + " (" +
            std::to_string(piece.samples) + "), on air from " +
            formatAirTime(piece.airMillis, zone) + "\n";
  }
  for (const ExcerptGap& gap : excerptGaps(plan, damage)) text += gapLine(gap, zone);
  // A damaged segment is listed here even if none of its air time falls in the span and it has no
  // gap line.
  for (const ExcerptDamage& d : plan.damaged) {
    text += "damaged " + escapeText(d.file) + ": " + escapeText(d.reason) + "\n";
  }
  return text;
}

namespace {

std::string pieceJson(const ExcerptPiece& piece) {
  return "{\"file\":" + jsonString(piece.file) +
         ",\"first_sample\":" + std::to_string(piece.firstSample) +
         ",\"samples\":" + std::to_string(piece.samples) +
         ",\"position\":" + std::to_string(piece.position) +
         ",\"air\":" + jsonString(formatUtcMillis(piece.airMillis)) + "}";
}

std::string gapJson(const ExcerptGap& gap) {
  std::string json = "{\"air\":" + jsonString(formatUtcMillis(gap.airMillis)) +
                     ",\"samples\":" + std::to_string(gap.samples) +
                     ",\"seconds\":" + seconds(gap.samples) +
                     ",\"filled\":" + (gap.filled ? "true" : "false");
  if (!gap.file.empty()) {
    json +=
        ",\"damaged_segment\":" + jsonString(gap.file) + ",\"reason\":" + jsonString(gap.reason);
  }
  return json + "}";
}

std::string damageJson(const ExcerptDamage& damage) {
  return "{\"file\":" + jsonString(damage.file) + ",\"reason\":" + jsonString(damage.reason) + "}";
}

// The items as a JSON array.
template <typename Items, typename Format>
std::string jsonArray(const Items& items, Format format) {
  std::string json = "[";
  // Only the opening bracket is there before the first item, so the comma starts with the second;
  // no items give "[]".
  for (const auto& item : items) json += (json.size() > 1 ? "," : "") + format(item);
  return json + "]";
}

}  // namespace

std::string excerptReportJson(const ExcerptPlan& plan, const std::vector<ReadDamage>& damage,
                              const ExcerptOutput& output) {
  std::vector<ExcerptPiece> audio;
  for (const ExcerptPiece& piece : plan.pieces) {
    if (!piece.silence) audio.push_back(piece);
  }
  return "{\"from\":" + jsonString(formatUtcMillis(plan.fromMillis)) +
         ",\"to\":" + jsonString(formatUtcMillis(plan.toMillis)) +
         ",\"samples\":" + std::to_string(plan.totalSamples) +
         ",\"seconds\":" + seconds(plan.totalSamples) +
         ",\"audio_samples\":" + std::to_string(plan.audioSamples) +
         ",\"format\":" + jsonString(output.flac ? "flac" : "wav") +
         ",\"md5\":" + jsonString(output.md5) +
         ",\"md5_in_streaminfo\":" + (output.md5InStreamInfo ? "true" : "false") +
         ",\"start\":{\"source\":" + jsonString(airSourceName(plan.startSource)) +
         ",\"uncertainty_ms\":" + std::to_string(plan.startUncertaintyMillis) +
         "},\"segments\":" + jsonArray(audio, pieceJson) +
         ",\"gaps\":" + jsonArray(excerptGaps(plan, damage), gapJson) +
         ",\"damaged\":" + jsonArray(plan.damaged, damageJson) + "}\n";
}
