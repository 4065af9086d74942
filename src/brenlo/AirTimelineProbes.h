// Where the capture pipeline tells the timeline what happens: when each
// decoded block arrives (on the converter's side of queue0, so that a long
// encode holding the queue back does not delay it), which titles the stream
// announces and an HLS playlist's program date-times (behind queue0, in
// order with the audio), and the audio bytes of each connection, where a
// repeat of the last one's tail is dropped: the source's own bytes, or
// icydemux's output when the server interleaves ICY metadata, which sits at
// other places in each connection.
#ifndef BRENLO_AIR_TIMELINE_PROBES_H
#define BRENLO_AIR_TIMELINE_PROBES_H

#include <gst/gst.h>

#include "AirTimeline.h"
#include "WriteGate.h"

// Once, on the assembled pipeline: `decodebin` is the uridecodebin,
// `formatFilter` the capsfilter before queue0, `handoff` the identity
// element behind it, and `gate` the segment buffer's write gate, which the
// handoff's notes on titles and program times take as its blocks do.
void watchAirTime(GstElement* decodebin, GstElement* formatFilter, GstElement* handoff,
                  AirTimeline* air, WriteGate* gate);

// For each connection's source element, as uridecodebin sets it up.
void watchSourceBytes(GstElement* source, AirTimeline* air);

#endif
