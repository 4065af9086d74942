// What the recorder asks GStreamer about its source: whether a URI is a
// network stream, the length the stream announces and whether it was all
// received, whether it is an adaptive stream (HLS), how many blocks wait in a
// queue, and, of a pad the source adds, its name, its media type, its rate
// and whether its format fits.
#ifndef BRENLO_SOURCE_QUERIES_H
#define BRENLO_SOURCE_QUERIES_H

#include <gst/gst.h>

#include <string>

// Any URI GStreamer has a source for, but a local file: a file that ends is
// done, while a network stream that ends or fails may come back.
bool isNetworkUri(const char* uri);

// The duration `pipeline` reports in µs, or -1: a podcast file over HTTP has
// one, a live stream none; but a live stream with a bogus Content-Length, or
// a live WAV whose header gives no true size, has one too.
gint64 announcedDuration(GstElement* pipeline);

// Whether `receivedMicros` of audio is all of the `announcedMicros` a source
// said it had, allowing for the estimate a parser makes of a compressed
// stream's length.
bool receivedAllAnnounced(gint64 receivedMicros, gint64 announcedMicros);

// Whether `bin` holds an adaptive demuxer (HLS, DASH), which delivers a
// fragment at a time.
bool hasAdaptiveDemuxer(GstElement* bin);

// Sends an end of stream into the source element of the uridecodebin `bin`.
void endTheSource(GstElement* bin);

// The buffers waiting in a queue element.
guint queuedBuffers(GstElement* queue);

// The rate of the first structure of `caps`; 0 when it has none.
int streamRate(GstCaps* caps);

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
