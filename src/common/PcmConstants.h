// The numbers of the recorder's PCM format, free of GStreamer so that
// brenlo-status shares them: one channel of signed 16-bit samples at
// 44100 Hz, cut into frames of 1152 samples.
#ifndef BRENLO_PCM_CONSTANTS_H
#define BRENLO_PCM_CONSTANTS_H

constexpr int kSampleRate = 44100;
constexpr int kChannels = 1;
constexpr int kBitsPerSample = 16;
constexpr int kFrameSamples = 1152;
constexpr int kFrameBytes = kFrameSamples * 2;
constexpr int kBytesPerSample = kBitsPerSample / 8;

// The play time of `bytes` of PCM in µs, rounded down.
constexpr long long pcmBytesToMicros(unsigned long long bytes) {
  return static_cast<long long>(bytes / kBytesPerSample) * 1000000LL / kSampleRate;
}

#endif
