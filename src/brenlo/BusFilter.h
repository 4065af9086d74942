// Keeps the recorder's main loop asleep for bus messages nobody reads: a
// sync handler lets through only what the bus watch uses and drops the rest.
#ifndef BRENLO_BUS_FILTER_H
#define BRENLO_BUS_FILTER_H

#include <gst/gst.h>

// True for the messages the bus watch acts on: end of stream, errors,
// warnings, missing plug-in reports and the HTTP source's response headers. Everything else
// (buffering, tags, QoS, stream status, latency, state changes, ...) would only wake the main loop;
// uridecodebin's queue posts buffering levels many times a second.
bool busWatchWants(GstMessage* message);

// Installs the filter as BUS's sync handler. Dropped messages are unreffed
// on the thread that posted them, so they cost no main-loop wake-up and are
// never kept.
void filterBusForWatch(GstBus* bus);

#endif
