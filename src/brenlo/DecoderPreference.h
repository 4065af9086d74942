// Makes GStreamer pick the mpg123 MP3 decoder over libav's when both are
// installed, unless the user ranks elements with GST_PLUGIN_FEATURE_RANK.
#ifndef BRENLO_DECODER_PREFERENCE_H
#define BRENLO_DECODER_PREFERENCE_H

// avdec_mp3 and mpg123audiodec come with the same rank, so uridecodebin
// takes avdec_mp3 by name order, and it costs more CPU for the same work.
// This ranks mpg123audiodec one step above avdec_mp3 in GStreamer's registry
// when both are installed and mpg123audiodec does not already rank higher.
// When GST_PLUGIN_FEATURE_RANK is set (even empty) nothing is changed: the
// ranks stay as GStreamer set them from it at gst_init.
//
// Call after gst_init and before any decodebin picks its decoders. Returns
// true when it changed a rank.
bool preferLeanerMp3Decoder();

#endif
