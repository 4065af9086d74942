// The recorder's PCM format, the one every byte count in it counts: one
// channel of signed 16-bit little-endian samples at 44100 Hz, cut into
// frames of 1152 samples. newFormatCaps() is its one statement to GStreamer.
#ifndef BRENLO_PCM_FORMAT_H
#define BRENLO_PCM_FORMAT_H

#include <gst/gst.h>

#include "PcmConstants.h"

// Caps of one structure "audio/x-raw": channels 1, rate 44100, format
// S16LE, signed, endianness 1234, in that order. The caller owns them.
GstCaps* newFormatCaps();

#endif
