// The client's exchange on Boost.Asio: every step (resolve, connect, write, read header, read
// payload) runs asynchronously on an event loop of the exchange's own (or one its caller keeps),
// so that one deadline covers the whole exchange and closes the socket when it passes. A large
// cell array from a server on this machine is taken as it arrives without going back to the
// loop between pieces (SpinRead), within the same deadline.
#include "client/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/frame.h"
#include "net/frame_reader.h"
#include "protocol/archive.h"
#include "protocol/packets.h"

namespace vantrel {

struct ExchangeLoop::State {
  boost::asio::io_context io;
};

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// With a progress report the payload moves in pieces of at most this much, each one reported.
constexpr std::size_t kProgressStep = 4u << 20;
// The most a frame header can announce.
constexpr std::size_t kLargestFrame = 0xFFFFFFFFu;
// With cells to place, the first payload bytes are read apart, this many at most: the members
// before a BlockLoad or GridLoad answer's cell array take far fewer.
constexpr std::size_t kFirstPayload = 4096 - kFrameHeaderSize;
// Room in an answer for the texts the server writes into it (full paths, names).
constexpr std::size_t kTextRoom = 64 * 1024;
// An answer that may take from kPresetAnswer to kPresetAnswerMost bytes is received through a
// socket whose receive buffer is set before it connects (to the answer's size, at most
// kPresetBuffer): a fresh connection otherwise starts with a small buffer that the system grows
// only as the answer arrives, and a 4 MiB block then takes about a third longer on loopback.
// Larger answers (whole grids) keep the system's own growing buffer, which may grow beyond.
constexpr std::size_t kPresetAnswer = 1u << 20;
constexpr std::size_t kPresetAnswerMost = 32u << 20;
constexpr std::size_t kPresetBuffer = 4u << 20;

// Bytes of rows x cols cells; 0 when either count is not positive.
std::size_t CellBytes(int64_t rows, int64_t cols) {
  if (rows <= 0 || cols <= 0) return 0;
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 4;
}

// An event loop and the deadline over every exchange run on it: on an event loop of its own,
// or on one a caller keeps (ExchangeLoop) from one exchange to the next.
class Loop {
 public:
  Loop(int timeout_ms, ExchangeLoop* kept)
      : m_IO(kept != nullptr ? Kept(kept) : m_Own.emplace()), m_Deadline(m_IO),
        m_TimeoutMs(timeout_ms) {}

  // Runs `start` (which begins the first asynchronous steps) until every session has ended or
  // the deadline passes; a passed deadline closes every session still open. False when the
  // deadline passed.
  template <class Start>
  bool Run(Start start);

  // The kept loop's event loop.
  static asio::io_context& Kept(ExchangeLoop* kept) { return kept->state().io; }

  std::optional<asio::io_context> m_Own;  // none when the loop is a kept one
  asio::io_context& m_IO;
  asio::steady_timer m_Deadline;
  int m_TimeoutMs;
  bool m_Expired = false;
  int m_Open = 0;  // sessions begun and not ended
  std::vector<class Session*> m_Sessions;
};

// One exchange's connection on a loop: its socket and how it ended.
class Session {
 public:
  Session(const ClientOptions& options, Loop* loop)
      : m_Options(options), m_Loop(loop), m_Socket(loop->m_IO), m_Resolver(loop->m_IO) {
    loop->m_Sessions.push_back(this);
  }

  // Counts the session as open on its loop until it ends (Finish, FinishWith, Done).
  void Begin() {
    m_Begun = true;
    ++m_Loop->m_Open;
  }

  // Closes the connection when the deadline passed.
  void Expire() {
    error_code ignored;
    m_Socket.close(ignored);
    m_Resolver.cancel();
  }

  // Resolves and connects, then calls `next`; a failure ends the exchange in `m_Error`. A
  // positive `receive_buffer` is the socket's receive buffer, set before it connects.
  template <class Next>
  void Connect(Next next, int receive_buffer = 0) {
    m_ReceiveBuffer = receive_buffer;
    error_code parse_error;
    const asio::ip::address address = asio::ip::make_address(m_Options.host, parse_error);
    if (!parse_error) {
      ConnectTo(std::make_shared<std::vector<tcp::endpoint>>(
                    1, tcp::endpoint(address, m_Options.port)),
                0, next);
      return;
    }
    m_Resolver.async_resolve(m_Options.host, std::to_string(m_Options.port),
                             [this, next](const error_code& error,
                                          tcp::resolver::results_type results) {
                               if (error) return Finish(error, ClientFailure::kOther);
                               auto endpoints = std::make_shared<std::vector<tcp::endpoint>>();
                               for (const auto& entry : results) {
                                 endpoints->push_back(entry.endpoint());
                               }
                               ConnectTo(endpoints, 0, next);
                             });
  }

  // Connects to `(*endpoints)[index]`, else to the ones after it in turn.
  template <class Next>
  void ConnectTo(std::shared_ptr<std::vector<tcp::endpoint>> endpoints, std::size_t index,
                 Next next) {
    if (index >= endpoints->size()) {
      return Connected(asio::error::host_not_found, next);
    }
    error_code error;
    m_Socket.close(error);
    m_Socket.open((*endpoints)[index].protocol(), error);
    if (error) return Connected(error, next);
    if (m_ReceiveBuffer > 0) {
      error_code ignored;  // a buffer the system refuses leaves its own
      m_Socket.set_option(asio::socket_base::receive_buffer_size(m_ReceiveBuffer), ignored);
    }
    m_Socket.async_connect((*endpoints)[index],
                           [this, endpoints, index, next](const error_code& e) {
                             if (e && !m_Loop->m_Expired && index + 1 < endpoints->size()) {
                               return ConnectTo(endpoints, index + 1, next);
                             }
                             Connected(e, next);
                           });
  }

  template <class Next>
  void Connected(const error_code& error, Next next) {
    if (error) {
      const bool refused = error == asio::error::connection_refused ||
                           error == asio::error::host_unreachable ||
                           error == asio::error::network_unreachable;
      return Finish(error, refused ? ClientFailure::kRefused : ClientFailure::kOther);
    }
    m_Connected = true;
    error_code ignored;
    const tcp::endpoint peer = m_Socket.remote_endpoint(ignored);
    m_LocalPeer = !ignored && peer.address().is_loopback();
    m_Socket.set_option(tcp::no_delay(true), ignored);
    next();
  }

  // Ends the exchange with a failure (the first one reported wins).
  void Finish(const error_code& error, ClientFailure failure) {
    if (m_Failure == ClientFailure::kNone && !m_Completed) {
      m_Failure = failure;
      m_Error = error.message();
    }
    End();
  }
  void FinishWith(ClientFailure failure, std::string why) {
    if (m_Failure == ClientFailure::kNone && !m_Completed) {
      m_Failure = failure;
      m_Error = std::move(why);
    }
    End();
  }
  void Done() {
    if (m_Failure == ClientFailure::kNone && !m_Loop->m_Expired) m_Completed = true;
    End();
  }

  const ClientOptions& m_Options;
  Loop* m_Loop;
  tcp::socket m_Socket;
  tcp::resolver m_Resolver;
  bool m_Connected = false;
  bool m_LocalPeer = false;  // the server is on this machine (a loopback address)
  bool m_Completed = false;  // Done before the deadline, without a failure
  int m_ReceiveBuffer = 0;
  ClientFailure m_Failure = ClientFailure::kNone;
  std::string m_Error;

 private:
  // Closes the connection; the last session of the loop to end lets the deadline go.
  void End() {
    error_code ignored;
    m_Socket.close(ignored);
    if (!m_Begun || m_Ended) return;
    m_Ended = true;
    if (--m_Loop->m_Open == 0) m_Loop->m_Deadline.cancel();
  }

  bool m_Begun = false;
  bool m_Ended = false;
};

template <class Start>
bool Loop::Run(Start start) {
  m_Deadline.expires_after(std::chrono::milliseconds(std::max(1, m_TimeoutMs)));
  m_Deadline.async_wait([this](const error_code& error) {
    if (error) return;
    m_Expired = true;
    for (Session* session : m_Sessions) session->Expire();
  });
  start();
  if (m_Open == 0) m_Deadline.cancel();
  m_IO.restart();  // a kept loop ran out of work at the end of its last exchanges
  m_IO.run();
  return !m_Expired;
}

// A read error while the response is still incomplete.
ClientFailure ReadFailure(const error_code& error) {
  if (error == asio::error::eof || error == asio::error::connection_reset ||
      error == asio::error::broken_pipe || error == asio::error::connection_aborted) {
    return ClientFailure::kClosedEarly;
  }
  return ClientFailure::kOther;
}

// Reads the rest of the frame of `size` payload bytes that `reader` has begun, a piece at a
// time into the room it offers, reporting the bytes that came (`*have` of them) to `progress`
// (may be empty), then calls `done` with the packet decoded. A large cell array is received
// straight into the array the packet holds (net/frame_reader.h): neither copied out of a
// receive buffer nor moved while one grows; every other byte goes to a buffer that grows with
// what arrives, whatever length the server announced.
// A cell array received into the caller's memory rather than the reader's (ExchangeLimits's
// cells_into): the reader counts its bytes as its own but never sees them.
struct Placing {
  char* into = nullptr;
  std::size_t bytes = 0;  // the array's, which are the caller's room's
  std::size_t have = 0;   // placed so far
  bool active = false;
};

// After `bytes` arrived in the room last offered (`placed`: the caller's): true when the frame
// wants more; otherwise the exchange has ended (`done` was called, or it failed).
template <class Done>
bool Arrived(Session* session, CFrameReader* reader, std::size_t* have, std::size_t size,
             const ExchangeProgress& progress, Placing* placing, bool placed,
             std::size_t bytes, const Done& done) {
  *have += bytes;
  if (placed) placing->have += bytes;
  switch (reader->Received(bytes)) {
    case CFrameReader::Status::kDone:
      if (progress) progress(true, *have, size);
      done();
      return false;
    case CFrameReader::Status::kFault:
      session->FinishWith(ClientFailure::kUndecodable, "undecodable response: " + reader->Error());
      return false;
    case CFrameReader::Status::kMore:
      return true;
  }
  return false;
}

// Takes what has arrived of a large cell array from a peer on this machine without sleeping,
// while it keeps arriving: such a peer's own thread delivers its bytes into this socket, and
// waking a receiver asleep in the event loop for each piece costs that thread more than the
// piece's copy (a 4 MiB block from a loopback server came about an eighth sooner). The wait
// ends after kSpinQuiet without a byte, or at the deadline; the event loop then waits as
// always. Returns the bytes taken into `room` (0: none came), or -1 when the exchange ended.
constexpr auto kSpinQuiet = std::chrono::microseconds(50);

long SpinRead(Session* session, char* room, std::size_t size) {
  const int socket = session->m_Socket.native_handle();
  const auto deadline = session->m_Loop->m_Deadline.expiry();
  auto quiet_until = std::chrono::steady_clock::now() + kSpinQuiet;
  for (;;) {
    const ssize_t n = ::recv(socket, room, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) {
      session->Finish(asio::error::eof, ClientFailure::kClosedEarly);
      return -1;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      const error_code error(errno, boost::system::system_category());
      session->Finish(error, ReadFailure(error));
      return -1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= quiet_until || now >= deadline) return 0;
  }
}

template <class Done>
void ReadFrame(Session* session, CFrameReader* reader, std::size_t* have, std::size_t size,
               const ExchangeProgress& progress, Placing* placing, Done done) {
  for (;;) {
    if (progress) progress(true, *have, size);
    CFrameReader::CRoom room = reader->Room();
    if (room.size == 0) {
      reader->Received(0);
      return session->FinishWith(ClientFailure::kUndecodable, "response too large to hold");
    }
    // The reader's room is its cell array now: the bytes go to the caller's instead.
    const bool placed = placing->active && placing->have < placing->bytes;
    if (placed) {
      room.size = std::min(room.size, placing->bytes - placing->have);
      room.data = placing->into + placing->have;
    }
    const std::size_t piece = progress ? std::min(room.size, kProgressStep) : room.size;
    if (placed && session->m_LocalPeer) {
      const long bytes = SpinRead(session, room.data, piece);
      if (bytes < 0) return;
      if (bytes > 0) {
        if (!Arrived(session, reader, have, size, progress, placing, placed,
                     static_cast<std::size_t>(bytes), done)) {
          return;
        }
        continue;
      }
    }
    session->m_Socket.async_read_some(
        asio::buffer(room.data, piece),
        [session, reader, have, size, &progress, placing, placed, done](const error_code& error,
                                                                        std::size_t bytes) {
          if (error) return session->Finish(error, ReadFailure(error));
          if (Arrived(session, reader, have, size, progress, placing, placed, bytes, done)) {
            ReadFrame(session, reader, have, size, progress, placing, done);
          }
        });
    return;
  }
}

// Writes `header` and then `payload` from offset `sent` on, in pieces reported to `progress`
// when there is one (in one gather write otherwise), then calls `done`.
template <class Done>
void WriteRequest(Session* session, const std::string& header, const std::string& payload,
                  std::size_t sent, const ExchangeProgress& progress, Done done) {
  if (!progress) {
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header),
                                                       asio::buffer(payload)};
    asio::async_write(session->m_Socket, buffers, [session, done](const error_code& e,
                                                                  std::size_t) {
      if (e) return session->Finish(e, ReadFailure(e));
      done();
    });
    return;
  }
  progress(false, sent, payload.size());
  if (sent >= payload.size()) return done();
  const std::size_t piece = std::min(payload.size() - sent, kProgressStep);
  std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(header.data(), sent == 0 ? header.size() : 0),
      asio::buffer(payload.data() + sent, piece)};
  asio::async_write(session->m_Socket, buffers,
                    [session, &header, &payload, sent, piece, &progress, done](
                        const error_code& e, std::size_t) {
                      if (e) return session->Finish(e, ReadFailure(e));
                      WriteRequest(session, header, payload, sent + piece, progress, done);
                    });
}

// The action's name without its padding ("BlockLoad").
std::string TrimmedActionName(int32_t id) {
  std::string name = ActionIDName(id);
  name.erase(name.find_last_not_of(' ') + 1);
  return name;
}

std::string Describe(const ClientOptions& options, const std::string& what) {
  return options.host + ":" + std::to_string(options.port) + ": " + what;
}

}  // namespace

std::size_t LargestAnswer(const CVtrPacket& request, std::optional<std::size_t> window_cells) {
  std::size_t own = 0;
  try {
    own = EncodedSize(&request);
  } catch (const std::exception&) {
    return kLargestFrame;  // not sent either: Exchange refuses to encode it
  }
  std::size_t cells = 0;
  switch (request.m_ActionID) {
    case BlockLoad:
      if (const auto* block = dynamic_cast<const CVtrPk_BlockOp*>(&request)) {
        cells = CellBytes(block->m_GrdCountY, block->m_GrdCountX);
      }
      break;
    case GridLoad:
      if (!window_cells) return kLargestFrame;
      cells = std::min(*window_cells, kLargestFrame / 4) * 4;
      break;
    case GridList:
      cells = kLargestListing;
      break;
    default:
      break;
  }
  return std::min(kLargestFrame, own + kTextRoom + cells);
}

namespace {

// One exchange on a loop: the request's bytes out, then the answer's frame in.
class Flight {
 public:
  Flight(const ClientOptions& options, Loop* loop, const CVtrPacket& request,
         const ExchangeLimits& limits)
      : m_Options(options), m_Request(request), m_Limits(limits), m_Session(options, loop) {}

  // Encodes the request; false with the failure and its text set.
  bool Prepare() {
    try {
      EncodePacket(&m_Request, &m_Payload);
    } catch (const std::exception& e) {
      return Refuse(std::string("cannot encode the request: ") + e.what());
    }
    m_Header = FormatFrameHeader(m_Payload.size());
    if (m_Header.size() != kFrameHeaderSize) return Refuse("request too large for one frame");
    m_Largest = m_Limits.largest_answer != 0 ? m_Limits.largest_answer : LargestAnswer(m_Request);
    return true;
  }

  // Begins the exchange on the loop; `answer_begun` (may be empty) is called once the answer's
  // header has arrived, the server having answered.
  void Start(std::function<void()> answer_begun = {}) {
    m_AnswerBegun = std::move(answer_begun);
    m_Session.Begin();
    const int receive_buffer = m_Largest >= kPresetAnswer && m_Largest <= kPresetAnswerMost
                                   ? static_cast<int>(std::min(m_Largest, kPresetBuffer))
                                   : 0;
    m_Session.Connect(
        [this] {
          WriteRequest(&m_Session, m_Header, m_Payload, 0, m_Limits.progress,
                       [this] { ReadAnswer(); });
        },
        receive_buffer);
  }

  // After the loop ran: the answer, or false with the failure and its text.
  bool Outcome(PacketPtr* response, std::string* error, ClientFailure* failure) {
    if (m_Refused) {
      *failure = ClientFailure::kOther;
      if (error != nullptr) *error = m_Error;
      return false;
    }
    if (!m_Session.m_Completed) {
      const bool timed_out = m_Session.m_Failure == ClientFailure::kNone ||
                             m_Session.m_Loop->m_Expired;
      *failure = timed_out ? ClientFailure::kTimedOut : m_Session.m_Failure;
      if (error != nullptr) {
        *error = Describe(m_Options, timed_out ? "no response in time" : m_Session.m_Error);
      }
      return false;
    }
    *failure = ClientFailure::kNone;
    *response = std::move(m_Decoded);
    return true;
  }

  bool Refused() const { return m_Refused; }

 private:
  bool Refuse(std::string why) {
    m_Refused = true;
    m_Error = std::move(why);
    return false;
  }

  void ReadAnswer() {
    asio::async_read(
        m_Session.m_Socket, asio::buffer(m_InboundHeader, kFrameHeaderSize),
        [this](const error_code& e, std::size_t) {
          if (e) return m_Session.Finish(e, ReadFailure(e));
          uint32_t size = 0;
          if (!ParseFrameHeader(m_InboundHeader, &size) || size == 0) {
            return m_Session.FinishWith(ClientFailure::kUndecodable, "bad response header");
          }
          if (size > m_Largest) {
            return m_Session.FinishWith(
                ClientFailure::kTooLarge,
                "the answer announces " + std::to_string(size) + " bytes, more than the " +
                    std::to_string(m_Largest) + " that can answer this " +
                    TrimmedActionName(m_Request.m_ActionID) + "; refused");
          }
          m_Reader.Start();
          std::size_t used = 0;
          if (m_Reader.Feed(m_InboundHeader, kFrameHeaderSize, &used) !=
              CFrameReader::Status::kMore) {
            return m_Session.FinishWith(ClientFailure::kUndecodable, "bad response header");
          }
          if (m_AnswerBegun) m_AnswerBegun();
          if (m_Limits.cells_into == nullptr) return ReadRest(size);
          // The first bytes tell where the cell array stands and how large it is.
          m_First.resize(std::min<std::size_t>(size, kFirstPayload));
          asio::async_read(m_Session.m_Socket, asio::buffer(m_First),
                           [this, size](const error_code& e, std::size_t) {
                             if (e) return m_Session.Finish(e, ReadFailure(e));
                             PlaceCells(size);
                           });
        });
  }

  // With the first payload bytes in m_First: when they show a cell array of the caller's
  // size and kind, the rest of its cells go to the caller's memory; the bytes go to the reader.
  void PlaceCells(std::size_t size) {
    CInboundCells cells;
    const bool fits = FindInboundCells(m_First.data(), m_First.size(), size, &cells) ==
                          InboundHead::kCells &&
                      cells.Bytes() == m_Limits.cells_bytes &&
                      cells.is_int == m_Limits.cells_int;
    std::size_t already = 0;
    if (fits) {
      already = std::min(m_First.size() - cells.at, cells.Bytes());
      std::memcpy(m_Limits.cells_into, m_First.data() + cells.at, already);
    }
    std::size_t used = 0;
    m_Received += m_First.size();
    const CFrameReader::Status status = m_Reader.Feed(m_First.data(), m_First.size(), &used);
    if (status == CFrameReader::Status::kFault) {
      return m_Session.FinishWith(ClientFailure::kUndecodable,
                                  "undecodable response: " + m_Reader.Error());
    }
    if (status == CFrameReader::Status::kDone) {
      m_Decoded = m_Reader.TakePacket();
      return m_Session.Done();
    }
    // The reader must be receiving the same array apart, with the same cells left.
    m_Placing.into = static_cast<char*>(m_Limits.cells_into);
    m_Placing.bytes = cells.Bytes();
    m_Placing.have = already;
    m_Placing.active = fits && m_Reader.CellsApart() && already < cells.Bytes() &&
                       m_Reader.Room().size == cells.Bytes() - already;
    ReadRest(size);
  }

  void ReadRest(std::size_t size) {
    ReadFrame(&m_Session, &m_Reader, &m_Received, size, m_Limits.progress, &m_Placing, [this] {
      m_Decoded = m_Reader.TakePacket();
      if (m_Decoded && m_Placing.active) {
        // The array the packet holds was never written: the cells are the caller's.
        m_Decoded->ClearData();
        if (m_Limits.cells_placed != nullptr) *m_Limits.cells_placed = true;
      }
      m_Session.Done();
    });
  }

  const ClientOptions& m_Options;
  const CVtrPacket& m_Request;
  const ExchangeLimits& m_Limits;
  Session m_Session;
  std::string m_Payload;
  std::string m_Header;
  std::size_t m_Largest = 0;
  char m_InboundHeader[kFrameHeaderSize] = {};
  CFrameReader m_Reader;
  std::size_t m_Received = 0;
  std::vector<char> m_First;  // the first payload bytes, with cells to place
  Placing m_Placing;
  PacketPtr m_Decoded;
  std::function<void()> m_AnswerBegun;
  bool m_Refused = false;  // never sent: the request could not be encoded
  std::string m_Error;
};

}  // namespace


ExchangeLoop::ExchangeLoop() : m_State(std::make_unique<State>()) {}
ExchangeLoop::~ExchangeLoop() = default;

bool ExchangeAtOnce(const ClientOptions& options, std::vector<ExchangeJob>* jobs,
                    ExchangeJob* then, ExchangeLoop* kept) {
  Loop loop(options.timeout_ms, kept);
  std::vector<std::unique_ptr<Flight>> flights;
  for (ExchangeJob& job : *jobs) {
    flights.push_back(std::make_unique<Flight>(options, &loop, *job.request, job.limits));
  }
  std::unique_ptr<Flight> after;
  if (then != nullptr) {
    after = std::make_unique<Flight>(options, &loop, *then->request, then->limits);
  }
  bool prepared = true;
  for (auto& flight : flights) prepared = flight->Prepare() && prepared;
  if (after) prepared = after->Prepare() && prepared;
  std::size_t begun = 0;
  bool then_started = false;
  if (prepared) {
    loop.Run([&] {
      for (auto& flight : flights) {
        flight->Start([&] {
          if (++begun == flights.size() && after) {
            then_started = true;
            after->Start();
          }
        });
      }
      if (flights.empty() && after) {
        then_started = true;
        after->Start();
      }
    });
  }
  bool all = prepared;
  for (std::size_t i = 0; i < flights.size(); ++i) {
    ExchangeJob& job = (*jobs)[i];
    job.response.reset();
    const bool done = (prepared || flights[i]->Refused()) &&
                      flights[i]->Outcome(&job.response, &job.error, &job.failure);
    if (!done && job.failure == ClientFailure::kNone) {
      job.failure = ClientFailure::kOther;
      job.error = "not sent: another request could not be encoded";
    }
    all = all && done;
  }
  if (after) {
    then->response.reset();
    bool done = false;
    if (then_started || after->Refused()) {
      done = after->Outcome(&then->response, &then->error, &then->failure);
    } else {
      then->failure = ClientFailure::kOther;
      then->error = Describe(options, "not sent: an exchange before it failed");
    }
    all = all && done;
  }
  return all;
}

CVtrClient::CVtrClient(ClientOptions options) : m_Options(std::move(options)) {}

bool CVtrClient::Exchange(const CVtrPacket& request, PacketPtr* response, std::string* error,
                          const ExchangeLimits& limits) {
  Loop loop(m_Options.timeout_ms, nullptr);
  Flight flight(m_Options, &loop, request, limits);
  if (flight.Prepare()) loop.Run([&] { flight.Start(); });
  return flight.Outcome(response, error, &m_Failure);
}

bool CVtrClient::SendRaw(const std::string& bytes, std::string* reply, std::string* error,
                         bool close_send) {
  m_Failure = ClientFailure::kNone;
  reply->clear();
  Loop loop(m_Options.timeout_ms, nullptr);
  Session session(m_Options, &loop);
  std::array<char, 4096> chunk;
  std::function<void()> read_more = [&] {
    session.m_Socket.async_read_some(asio::buffer(chunk), [&](const error_code& e, std::size_t n) {
      reply->append(chunk.data(), n);
      if (e) return session.Done();  // closed (or reset) by the server
      read_more();
    });
  };
  const bool in_time = loop.Run([&] {
    session.Begin();
    session.Connect([&] {
      asio::async_write(session.m_Socket, asio::buffer(bytes), [&](const error_code& e,
                                                                   std::size_t) {
        if (e) return session.Done();
        if (close_send) {
          error_code ignored;
          session.m_Socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        read_more();
      });
    });
  });
  if (!session.m_Connected) {
    m_Failure = in_time ? session.m_Failure : ClientFailure::kTimedOut;
    if (error != nullptr) *error = Describe(m_Options, in_time ? session.m_Error : "timed out");
    return false;
  }
  if (!in_time) m_Failure = ClientFailure::kTimedOut;
  return true;
}

}  // namespace vantrel
