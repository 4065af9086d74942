// Lets the process end without cutting a segment short: the thread that
// writes a segment holds the gate for the whole write, and a stop closes the
// gate and waits until the segment under way is published.
#ifndef BRENLO_WRITE_GATE_H
#define BRENLO_WRITE_GATE_H

#include <condition_variable>
#include <mutex>

class WriteGate {
 public:
  // Takes the gate for one segment; false once it is closed: the process is
  // ending and nothing more is written.
  bool enter();
  void leave();
  // Whether a segment is being written right now.
  bool busy() const;
  // Refuses every later enter(); true when a segment is under way.
  bool close();
  // Waits until no segment is under way. Never called from the writing
  // thread itself.
  void waitUntilIdle();

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool closed_ = false;
};

#endif
