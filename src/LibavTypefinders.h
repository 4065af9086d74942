// Keeps libav's typefinders out of GStreamer's registry at start-up, so that
// typefinding a stream does not load libgstlibav and the libraries it maps,
// unless the user ranks features through GST_PLUGIN_FEATURE_RANK.
#ifndef BRENLO_LIBAV_TYPEFINDERS_H
#define BRENLO_LIBAV_TYPEFINDERS_H

// GStreamer's typefinding calls every typefinder until one is certain, and
// its MP3 and ADTS typefinders never are: so every stream ran libav's
// avtype_* typefinders too, which loads the whole libav plug-in (about
// 8 MiB more private memory per process) even when mpg123 decodes. Their
// rank does not help: it orders the calls, it skips none. They know only
// formats no GStreamer typefinder knows (4xm, NSV, NUT, ...), none of them
// a radio stream; libav's decoders and demuxers stay available.
//
// Removes the avtype_* typefinders from the registry when gstreamer1.0-libav
// is installed and GST_PLUGIN_FEATURE_RANK is not set (to anything, even
// empty). Call after gst_init and before any stream is typefound. Returns how
// many it removed.
int keepLibavTypefindersOut();

#endif
