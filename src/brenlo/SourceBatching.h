// Reads a live HTTP stream in batches, not in the sips its server sends: a
// 128 kbit/s station arrives about 1.5 KB at a time, 11 times a second, and
// each read wakes several threads. Once the stream's decoder is in place,
// the source reads up to kBlockBytes at a time, and after a read that found
// less than kShortRead waiting, as the one before it did, the source's thread
// passes that block on at once, then reads again no sooner than kBatch after
// it, so the next read takes what has piled up in the socket meanwhile. A
// source that keeps up (a file over HTTP, a fast server) gives full reads and
// never waits, so nothing is read slower than it arrives; an adaptive stream's (HLS) fragment
// downloads are not touched, nor are local files. For the same reason the
// audio decoder that uridecodebin picks hands on its audio in blocks of
// kDecoderBlock. What is recorded stays the same, byte for byte.
#ifndef BRENLO_SOURCE_BATCHING_H
#define BRENLO_SOURCE_BATCHING_H

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class SourceBatching {
 public:
  // The longest a source waits after a short read; a stall is noticed up
  // to this much later.
  static constexpr std::chrono::milliseconds kBatch{250};
  // The decoder's blocks. Blocks as long as the batches kept the air time
  // estimated from their arrival 89 to 115 ms off on a live source, 42 ms
  // with these.
  static constexpr std::chrono::milliseconds kDecoderBlock{100};
  static constexpr guint kShortRead = 16 * 1024;
  static constexpr guint kBlockBytes = 32 * 1024;

  // Batches the reads of every source `uriDecodeBin` sets up for `uri`, when
  // it is a network URI. Call it after the recorder has connected its own
  // "source-setup" handler: the probe added here must see each block last.
  void attach(GstElement* uriDecodeBin, const char* uri);

  // Ends a wait at once, and lets none begin until the next source is set
  // up: a stopping pipeline, or a source being sent its end, waits for the
  // source's thread.
  void release();

 private:
  static void sourceSetup(GstElement* bin, GstElement* source, gpointer self);
  static void elementAdded(GstBin* bin, GstBin* parent, GstElement* element, gpointer self);
  static GstPadProbeReturn read_probe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  void readInBatches();
  void waitUntil(std::chrono::steady_clock::time_point then);

  GstElement* bin_ = nullptr;
  std::mutex mutex_;
  std::condition_variable released_;
  bool isReleased_ = false;  // under mutex_
  // Of the current connection:
  std::atomic<bool> batchable_{false};      // its source reads a byte stream
  std::atomic<bool> adaptive_{false};       // it turned out to be HLS (or DASH)
  std::atomic<bool> inBatches_{false};      // its decoder is in place: reads are batched
  std::atomic<bool> lastReadShort_{false};  // the source's thread's own
};

#endif
