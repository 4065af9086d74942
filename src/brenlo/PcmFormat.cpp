/*
 * Builds a new caps object on each call from one fixed structure.
 */
#include "PcmFormat.h"

GstCaps* newFormatCaps() {
  GstStructure* structure =
      gst_structure_new("audio/x-raw", "channels", G_TYPE_INT, 1, "rate", G_TYPE_INT, kSampleRate,
                        "format", G_TYPE_STRING, "S16LE", "signed", G_TYPE_BOOLEAN, TRUE,
                        "endianness", G_TYPE_INT, G_LITTLE_ENDIAN, nullptr);
  // The caps take over the structure, so the caller has only the caps to release.
  return gst_caps_new_full(structure, nullptr);
}
