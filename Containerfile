# One station per container: brenlo records $URI in $SECONDS-long segments
# into the volume /data, as the unprivileged user brenlo (uid 10001).
#
#   scripts/image                  builds localhost/brenlo:latest and localhost/brenlo:slim
#   podman run -d --stop-timeout 120 -v one:/data \
#     -e URI=http://radio.example.org:8000/live.mp3 -e SECONDS=3600 localhost/brenlo:latest
#
# Two images (build targets) from this one file:
# - default (latest): the package with what it depends on and
#   gstreamer1.0-plugins-bad, which it recommends, installed by apt: every
#   format the package records, HLS included;
# - slim: only the files that MP3, AAC and Ogg over HTTP, HTTPS and Icecast
#   need (packaging/slim-files lists them), copied from the first stage onto
#   the bare base: of plugins-bad only its AAC decoder (faad), so no HLS.
#
# brenlo is PID 1 itself (the shell below replaces itself with it), so a stop
# signal reaches it directly and its exit status is the container's. A stop
# during an encode finishes that segment first: give the runtime the time-out
# the README gives (--stop-timeout, terminationGracePeriodSeconds).
ARG BASE=docker.io/library/debian:bookworm-slim
FROM ${BASE} AS packages

# The package built by scripts/package with what it depends on and, named
# since no dependency brings them, plugins-bad (AAC by faad, HLS), libsoup 3
# (GStreamer's HTTP source loads it at run time; the tests run with it) and
# the certificates HTTPS is checked against. No other recommends: they would
# add GTK, its icons, ALSA and more that nothing here calls.
COPY brenlo.deb /tmp/brenlo.deb
RUN apt-get update \
  && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    /tmp/brenlo.deb gstreamer1.0-plugins-bad libsoup-3.0-0 ca-certificates </dev/null \
  && apt-get clean \
  && rm -rf /var/lib/apt/lists/* /tmp/brenlo.deb \
  && useradd --system --uid 10001 --user-group --home-dir /data --no-create-home \
    --shell /usr/sbin/nologin brenlo \
  && install -d -o 10001 -g 10001 -m 0755 /data

FROM packages AS slim-files
COPY slim-files /tmp/slim-files
RUN bash /tmp/slim-files /slim

FROM ${BASE} AS slim
COPY --from=slim-files /slim/ /
RUN useradd --system --uid 10001 --user-group --home-dir /data --no-create-home \
    --shell /usr/sbin/nologin brenlo \
  && install -d -o 10001 -g 10001 -m 0755 /data
# As in the default image below.
ENV XDG_CACHE_HOME=/tmp/cache
USER 10001:10001
WORKDIR /data
VOLUME /data
STOPSIGNAL SIGTERM
ENTRYPOINT ["/bin/sh", "-c", "exec /usr/bin/brenlo \"${URI:?set URI to the stream}\" \"${SECONDS:?set SECONDS to the segment length}\"", "brenlo"]

# The default image: the last stage, which a build without --target makes.
FROM packages AS default
# GStreamer keeps its plug-in registry there; /tmp stays writable when the
# root file system is read-only (a tmpfs or an emptyDir).
ENV XDG_CACHE_HOME=/tmp/cache
USER 10001:10001
WORKDIR /data
VOLUME /data
STOPSIGNAL SIGTERM
ENTRYPOINT ["/bin/sh", "-c", "exec /usr/bin/brenlo \"${URI:?set URI to the stream}\" \"${SECONDS:?set SECONDS to the segment length}\"", "brenlo"]
