// What the recorder asks GStreamer about its source: whether a URI is a
// network stream, whether the stream has a known length, and, of a pad the
// source adds, its name, its media type and whether its format fits.
#ifndef BRENLO_SOURCE_QUERIES_H
#define BRENLO_SOURCE_QUERIES_H

#include <gst/gst.h>

#include <string>

// Any URI GStreamer has a source for, but a local file: a file that ends is
// done, while a network stream that ends or fails may come back.
bool isNetworkUri(const char* uri);

// Whether `pipeline` reports a duration: a podcast file over HTTP has one, a
// live stream none.
bool hasKnownDuration(GstElement* pipeline);

// An object's name; empty when it has none.
std::string objectName(gpointer object);

// The media type of the first structure of `caps`; empty caps have none.
std::string mediaType(GstCaps* caps);

// Whether the format `pad` already carries can pass `sinkpad`. A decoder's
// pad may offer every rate it could produce while its stream is fixed at
// another; linking checks only the former, and the stream would then fail
// to negotiate, or be dropped without a word. A pad without a fixed format
// fits.
bool formatFits(GstPad* pad, GstPad* sinkpad);

#endif
