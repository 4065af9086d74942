// The bytes of one response passed from the worker thread that makes them
// to the main loop that writes them: a bounded queue of chunks, so that a
// client that reads slowly slows the worker down instead of filling memory.
#ifndef BRENLO_WEB_CHUNK_PIPE_H
#define BRENLO_WEB_CHUNK_PIPE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

class ChunkPipe {
 public:
  explicit ChunkPipe(size_t maxChunks) : maxChunks_(maxChunks) {}

  // Worker side. Waits while the queue is full; false once the pipe is
  // cancelled (the client went away), and the worker should stop.
  bool push(std::string chunk);
  // No more chunks will come; `error` is "" or why the excerpt stopped short.
  void close(const std::string& error);

  // Main loop side. The next chunk, if one is queued.
  std::optional<std::string> pop();
  // Closed and emptied.
  bool drained();
  std::string error();
  // Ends the worker's pushes (it sees false) and drops what is queued.
  void cancel();
  bool cancelled();

 private:
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<std::string> chunks_;
  size_t maxChunks_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::string error_;
};

#endif
