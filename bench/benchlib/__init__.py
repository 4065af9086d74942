"""bench/run's parts and the small library they share.

common:  settings from the environment, the run's context, logging
procs:   processes started by the benchmark (time-bounded, ended by PID), /proc readings
stats:   medians and fixed-width tables
prepare: packages, build, input audio
gst:     decoder choice, pipeline shapes, brenlo runs
icecast: the local Icecast server and its sources
compare, stall, live, callgrind, heaptrack: one part each, a report section each
targets: the PASS/FAIL lines
"""
