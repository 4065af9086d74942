// Why a segment is shorter than the recorder's segment length: it is the
// tail, the audio the segment buffer held when the recording of it ended.
#ifndef BRENLO_SEGMENT_CUT_H
#define BRENLO_SEGMENT_CUT_H

enum class SegmentCut {
  none,  // a whole segment
  stop,  // the process was stopped (SIGTERM, SIGINT)
  end,   // the source ended for good: a file, or a stream that ended where it said
  rate,  // the stream changed its rate, which ends the process
  link,  // the decoded audio could not be linked, which ends the process
};

// The timeline's word for `cut` ("stop", "end", "rate", "link"); "" for none.
inline const char* segmentCutName(SegmentCut cut) {
  switch (cut) {
    case SegmentCut::none:
      return "";
    case SegmentCut::stop:
      return "stop";
    case SegmentCut::end:
      return "end";
    case SegmentCut::rate:
      return "rate";
    case SegmentCut::link:
      return "link";
  }
  return "";
}

#endif
