// Keeps a stream from the network from reading local files: an HLS playlist
// fetched over HTTP may list file:// (or other non-network) segments, and
// GStreamer's HLS demuxer makes a source for each URI it lists. Inside a
// pipeline that records a network URI, every source that GStreamer adds for
// a URI other than the recorded one must be http or https; any other is
// refused before it opens anything, with an error on the pipeline's bus.
#ifndef BRENLO_NETWORK_SOURCE_GUARD_H
#define BRENLO_NETWORK_SOURCE_GUARD_H

#include <gst/gst.h>

// Watches `pipeline` for the rest of its life when `recordedUri` (which must
// outlive it) is a network URI; a local file may lead anywhere.
void guardNetworkSources(GstElement* pipeline, const char* recordedUri);

// Whether a source for `uri`, found inside a pipeline that records the
// network URI `recordedUri`, may open it.
bool mayFollow(const char* recordedUri, const char* uri);

#endif
