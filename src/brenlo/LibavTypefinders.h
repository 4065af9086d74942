// Keeps typefinding from loading the libav plug-in when GStreamer's own
// typefinders know the stream: libav's typefinders get stand-ins that ask
// GStreamer's first. Left alone when the user sets GST_PLUGIN_FEATURE_RANK.
#ifndef BRENLO_LIBAV_TYPEFINDERS_H
#define BRENLO_LIBAV_TYPEFINDERS_H

// GStreamer's typefinding calls every typefinder until one is certain, and
// its MP3 typefinder is not certain of a station joined part-way through a
// frame: so libav's avtype_* typefinders ran too, and calling the first one
// loads the whole libav plug-in and the libraries it maps (about 8 MiB more
// private memory per process), although mpg123 decodes. Their rank cannot
// help: it orders the calls, it skips none.
//
// Replaces each avtype_* typefinder in the registry (before libav is loaded)
// by a stand-in of the same name, rank, extensions and caps. The stand-in
// runs GStreamer's own typefinders on the same data; when one of them is at
// least likely of it, it suggests nothing; otherwise it calls libav's
// typefinder, which loads libav as before, so a stream only libav knows
// (NUT, NSV, 4xm, ...) is still found. libav's decoders and demuxers stay.
//
// Does nothing when GST_PLUGIN_FEATURE_RANK is set (to anything, even empty)
// or libav's typefinders are already loaded. Call after gst_init and before
// any stream is typefound. Returns how many typefinders it stood in for.
int standInForLibavTypefinders();

#endif
