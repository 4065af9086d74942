# One station per container: brenlo records $URI in $SECONDS-long segments
# into the volume /data, as the unprivileged user brenlo (uid 10001).
#
#   scripts/image                  builds it from the package into localhost/brenlo:latest
#   podman run -d --stop-timeout 120 -v one:/data \
#     -e URI=http://radio.example.org:8000/live.mp3 -e SECONDS=3600 localhost/brenlo:latest
#
# brenlo is PID 1 itself (the shell below replaces itself with it), so a stop
# signal reaches it directly and its exit status is the container's. A stop
# during an encode finishes that segment first: give the runtime the time-out
# the README gives (--stop-timeout, terminationGracePeriodSeconds).
ARG BASE=docker.io/library/debian:bookworm-slim
FROM ${BASE}

# The package built by scripts/package, with what it depends on and
# recommends, and nothing else.
COPY brenlo.deb /tmp/brenlo.deb
RUN apt-get update \
  && DEBIAN_FRONTEND=noninteractive apt-get install -y -o APT::Install-Recommends=true \
    -o APT::Install-Suggests=false /tmp/brenlo.deb </dev/null \
  && apt-get clean \
  && rm -rf /var/lib/apt/lists/* /tmp/brenlo.deb \
  && useradd --system --uid 10001 --user-group --home-dir /data --no-create-home \
    --shell /usr/sbin/nologin brenlo \
  && install -d -o 10001 -g 10001 -m 0755 /data

# GStreamer keeps its plug-in registry there; /tmp stays writable when the
# root file system is read-only (a tmpfs or an emptyDir).
ENV XDG_CACHE_HOME=/tmp/cache
USER 10001:10001
WORKDIR /data
VOLUME /data
STOPSIGNAL SIGTERM
ENTRYPOINT ["/bin/sh", "-c", "exec /usr/bin/brenlo \"${URI:?set URI to the stream}\" \"${SECONDS:?set SECONDS to the segment length}\"", "brenlo"]
