// Who may touch the segment buffer, and when the process may end. The
// handoff holds the gate while it puts a block into the buffer (and encodes a
// segment the block completes); a writer of a short segment (the tail at a
// source's end) takes it the same way, so the two never touch the buffer at
// once. A stop closes the gate: no handoff enters again, and once the holder
// has left, the buffer belongs to the thread that stops for good, which
// writes what the buffer holds as the last, shorter segment.
#ifndef BRENLO_WRITE_GATE_H
#define BRENLO_WRITE_GATE_H

#include <condition_variable>
#include <mutex>

class WriteGate {
 public:
  // Takes the gate, waiting while another thread holds it; false once it is
  // closed: the process is ending and the buffer is no longer the caller's.
  bool enter();
  void leave();
  // Whether it is closed; for the holder, which then leaves the buffer as
  // it is.
  bool closed() const;
  // The holder marks the encode of a segment.
  void beginWrite();
  void endWrite();
  // Whether a segment is being written right now.
  bool busy() const;
  // Refuses every later enter(); true when a segment is under way.
  bool close();
  // Waits until nobody holds the gate. Never called from the holder itself.
  void waitUntilIdle();

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool held_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

#endif
