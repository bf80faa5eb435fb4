// The client's exchange on Boost.Asio: every step (resolve, connect, write, read header, read
// payload) runs asynchronously on a private event loop, so that one deadline covers the whole
// exchange and closes the socket when it passes.
#include "client/client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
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
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// With a progress report the payload moves in pieces of at most this much, each one reported.
constexpr std::size_t kProgressStep = 4u << 20;
// The most a frame header can announce.
constexpr std::size_t kLargestFrame = 0xFFFFFFFFu;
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

// One exchange: a private event loop, its socket and the deadline over everything.
class Session {
 public:
  explicit Session(const ClientOptions& options)
      : m_Options(options), m_Socket(m_IO), m_Deadline(m_IO) {}

  // Runs `start` (which begins the first asynchronous step) until the steps finish or the
  // deadline passes. False when the deadline passed.
  template <class Start>
  bool Run(Start start) {
    m_Deadline.expires_after(std::chrono::milliseconds(std::max(1, m_Options.timeout_ms)));
    m_Deadline.async_wait([this](const error_code& error) {
      if (error) return;
      m_Expired = true;
      error_code ignored;
      m_Socket.close(ignored);
      m_Resolver.cancel();
    });
    start();
    m_IO.run();
    return !m_Expired;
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
                             if (e && !m_Expired && index + 1 < endpoints->size()) {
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
    m_Socket.set_option(tcp::no_delay(true), ignored);
    next();
  }

  // Ends the exchange with a failure (the first one reported wins).
  void Finish(const error_code& error, ClientFailure failure) {
    if (m_Failure == ClientFailure::kNone) {
      m_Failure = failure;
      m_Error = error.message();
    }
    m_Deadline.cancel();
    error_code ignored;
    m_Socket.close(ignored);
  }
  void FinishWith(ClientFailure failure, std::string why) {
    if (m_Failure == ClientFailure::kNone) {
      m_Failure = failure;
      m_Error = std::move(why);
    }
    m_Deadline.cancel();
    error_code ignored;
    m_Socket.close(ignored);
  }
  void Done() {
    m_Deadline.cancel();
    error_code ignored;
    m_Socket.close(ignored);
  }

  const ClientOptions& m_Options;
  asio::io_context m_IO;
  tcp::socket m_Socket;
  tcp::resolver m_Resolver{m_IO};
  asio::steady_timer m_Deadline;
  bool m_Expired = false;
  bool m_Connected = false;
  int m_ReceiveBuffer = 0;
  ClientFailure m_Failure = ClientFailure::kNone;
  std::string m_Error;
};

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
template <class Done>
void ReadFrame(Session* session, CFrameReader* reader, std::size_t* have, std::size_t size,
               const ExchangeProgress& progress, Done done) {
  if (progress) progress(true, *have, size);
  const CFrameReader::CRoom room = reader->Room();
  if (room.size == 0) {
    reader->Received(0);
    return session->FinishWith(ClientFailure::kUndecodable, "response too large to hold");
  }
  const std::size_t piece = progress ? std::min(room.size, kProgressStep) : room.size;
  session->m_Socket.async_read_some(
      asio::buffer(room.data, piece),
      [session, reader, have, size, &progress, done](const error_code& error,
                                                     std::size_t bytes) {
        if (error) return session->Finish(error, ReadFailure(error));
        *have += bytes;
        switch (reader->Received(bytes)) {
          case CFrameReader::Status::kDone:
            if (progress) progress(true, *have, size);
            return done();
          case CFrameReader::Status::kFault:
            return session->FinishWith(ClientFailure::kUndecodable,
                                       "undecodable response: " + reader->Error());
          case CFrameReader::Status::kMore:
            return ReadFrame(session, reader, have, size, progress, done);
        }
      });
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

CVtrClient::CVtrClient(ClientOptions options) : m_Options(std::move(options)) {}

bool CVtrClient::Exchange(const CVtrPacket& request, PacketPtr* response, std::string* error,
                          const ExchangeLimits& limits) {
  m_Failure = ClientFailure::kNone;
  std::string payload;
  try {
    EncodePacket(&request, &payload);
  } catch (const std::exception& e) {
    m_Failure = ClientFailure::kOther;
    if (error != nullptr) *error = std::string("cannot encode the request: ") + e.what();
    return false;
  }
  const std::string header = FormatFrameHeader(payload.size());
  if (header.size() != kFrameHeaderSize) {
    m_Failure = ClientFailure::kOther;
    if (error != nullptr) *error = "request too large for one frame";
    return false;
  }

  const std::size_t largest =
      limits.largest_answer != 0 ? limits.largest_answer : LargestAnswer(request);
  Session session(m_Options);
  char inbound_header[kFrameHeaderSize];
  CFrameReader reader;
  std::size_t received = 0;
  PacketPtr decoded;
  const int receive_buffer =
      largest >= kPresetAnswer && largest <= kPresetAnswerMost
          ? static_cast<int>(std::min(largest, kPresetBuffer))
          : 0;
  const bool in_time = session.Run([&] {
    session.Connect([&] {
      WriteRequest(&session, header, payload, 0, limits.progress, [&] {
        asio::async_read(
            session.m_Socket, asio::buffer(inbound_header, kFrameHeaderSize),
            [&](const error_code& e2, std::size_t) {
              if (e2) return session.Finish(e2, ReadFailure(e2));
              uint32_t size = 0;
              if (!ParseFrameHeader(inbound_header, &size) || size == 0) {
                return session.FinishWith(ClientFailure::kUndecodable, "bad response header");
              }
              if (size > largest) {
                return session.FinishWith(
                    ClientFailure::kTooLarge,
                    "the answer announces " + std::to_string(size) + " bytes, more than the " +
                        std::to_string(largest) + " that can answer this " +
                        TrimmedActionName(request.m_ActionID) + "; refused");
              }
              reader.Start();
              std::size_t used = 0;
              if (reader.Feed(inbound_header, kFrameHeaderSize, &used) !=
                  CFrameReader::Status::kMore) {
                return session.FinishWith(ClientFailure::kUndecodable, "bad response header");
              }
              ReadFrame(&session, &reader, &received, size, limits.progress, [&] {
                decoded = reader.TakePacket();
                session.Done();
              });
            });
      });
    }, receive_buffer);
  });

  if (!in_time) {
    m_Failure = ClientFailure::kTimedOut;
    if (error != nullptr) *error = Describe(m_Options, "no response in time");
    return false;
  }
  if (session.m_Failure != ClientFailure::kNone) {
    m_Failure = session.m_Failure;
    if (error != nullptr) *error = Describe(m_Options, session.m_Error);
    return false;
  }
  *response = std::move(decoded);
  return true;
}

bool CVtrClient::SendRaw(const std::string& bytes, std::string* reply, std::string* error,
                         bool close_send) {
  m_Failure = ClientFailure::kNone;
  reply->clear();
  Session session(m_Options);
  std::array<char, 4096> chunk;
  std::function<void()> read_more = [&] {
    session.m_Socket.async_read_some(asio::buffer(chunk), [&](const error_code& e, std::size_t n) {
      reply->append(chunk.data(), n);
      if (e) return session.Done();  // closed (or reset) by the server
      read_more();
    });
  };
  const bool in_time = session.Run([&] {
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
