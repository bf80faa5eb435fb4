#pragma once
// A small pool of sender threads that push the bytes of answers already decided, so that the
// event loop, which decides everything (accepting, reading, processing, the log), does not spend
// its time copying answers into sockets.
//
// A sender is handed a frame writer whose frame is encoded and a descriptor; from then on until
// it calls the job's `done`, only the sender touches that writer. It sends all of the frame but
// its last kLeftToCaller bytes, which the caller sends itself once it has the result: so the peer
// cannot hold the whole answer (and ask again) before the event loop is done with it, as when
// the event loop sends every byte itself. It sends without waiting,
// makes the cells the writer makes as they are sent, and, while the socket is full, waits for
// room on its own poll set. It ends the job when the frame is sent, when sending fails, or when
// the peer has taken no byte for the idle timeout (timed_out). `done` is called once, on the
// sender's thread, and must hand the result to the event loop itself (post to it): the job
// never touches a packet's shared pointers, so that every reference to the cells an answer holds
// (a layer's lease among them) is taken and let go on the event loop alone.
//
// The pool's threads run until it is destroyed; jobs not done by then are dropped without their
// `done` being called (the event loop's run is over by then).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>

#include "net/frame_writer.h"

namespace vantrel {

class CSenderPool {
 public:
  // Called once with the job's result, on the sender's thread.
  using Done = std::function<void(const boost::system::error_code&)>;

  // Bytes at the end of a frame that a sender leaves for the caller to send.
  static constexpr std::size_t kLeftToCaller = 1;

  // Starts `threads` senders (at least one).
  explicit CSenderPool(int threads);
  ~CSenderPool();
  CSenderPool(const CSenderPool&) = delete;
  CSenderPool& operator=(const CSenderPool&) = delete;

  int Threads() const { return static_cast<int>(m_Senders.size()); }

  // Sends the frame `writer` holds (Start done), but for its last kLeftToCaller bytes, on
  // `descriptor`, a connected socket, on the
  // sender with the fewest jobs (the first of them on a tie). `writer` must stay alive and
  // untouched until `done` has been called. Called from one thread (the event loop).
  void Send(int descriptor, CFrameWriter* writer, std::chrono::milliseconds idle_timeout,
            Done done);

 private:
  class CSender;
  std::vector<std::unique_ptr<CSender>> m_Senders;
};

// The senders a server starts: VTR_SENDERS when it holds a whole number (0: none, every answer
// is sent on the event loop), else the CPUs the process may use, at most 8.
int SendersFromEnvironment();

}  // namespace vantrel
