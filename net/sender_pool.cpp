#include "net/sender_pool.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr int kMostDefaultSenders = 8;
constexpr int kEventsPerWait = 64;

error_code SystemError(int value) { return error_code(value, asio::error::get_system_category()); }

}  // namespace

// One sender thread with its own poll set, its inbox of new jobs and the jobs it is sending.
class CSenderPool::CSender {
 public:
  CSender() {
    m_Poll = ::epoll_create1(EPOLL_CLOEXEC);
    m_Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_Poll < 0 || m_Wake < 0) {
      CloseDescriptors();
      throw std::runtime_error("cannot make a sender's poll set");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the wake-up; every other entry points to its job
    ::epoll_ctl(m_Poll, EPOLL_CTL_ADD, m_Wake, &event);
    m_Thread = std::thread([this] { Run(); });
  }

  ~CSender() {
    m_Stop = true;
    WakeUp();
    m_Thread.join();
    CloseDescriptors();
  }

  // Jobs handed to this sender and not done yet.
  int Load() const { return m_Load.load(std::memory_order_relaxed); }

  void Add(int descriptor, CFrameWriter* writer, std::chrono::milliseconds idle_timeout,
           Done done) {
    m_Load.fetch_add(1, std::memory_order_relaxed);
    auto job = std::make_unique<CJob>();
    job->descriptor = descriptor;
    job->writer = writer;
    job->idle_timeout = idle_timeout;
    job->done = std::move(done);
    {
      const std::lock_guard<std::mutex> lock(m_InboxMutex);
      m_Inbox.push_back(std::move(job));
    }
    WakeUp();
  }

 private:
  struct CJob {
    int descriptor = -1;
    CFrameWriter* writer = nullptr;
    std::chrono::milliseconds idle_timeout{0};
    Done done;
    bool polled = false;       // the descriptor is in the poll set
    Clock::time_point silent;  // when the peer's silence ends the job (once polled)
  };

  void WakeUp() {
    const uint64_t one = 1;
    // A full counter is a pending wake-up already.
    [[maybe_unused]] const ssize_t n = ::write(m_Wake, &one, sizeof one);
  }

  void CloseDescriptors() {
    if (m_Poll >= 0) ::close(m_Poll);
    if (m_Wake >= 0) ::close(m_Wake);
  }

  void Run() {
    epoll_event events[kEventsPerWait];
    while (!m_Stop) {
      TakeInbox();
      const int ready = ::epoll_wait(m_Poll, events, kEventsPerWait, WaitMilliseconds());
      for (int i = 0; i < ready && !m_Stop; ++i) {
        if (events[i].data.ptr == nullptr) {
          uint64_t count = 0;
          [[maybe_unused]] const ssize_t n = ::read(m_Wake, &count, sizeof count);
          continue;
        }
        Pump(static_cast<CJob*>(events[i].data.ptr));
      }
      EndSilentJobs();
    }
  }

  void TakeInbox() {
    std::vector<std::unique_ptr<CJob>> arrived;
    {
      const std::lock_guard<std::mutex> lock(m_InboxMutex);
      arrived.swap(m_Inbox);
    }
    for (std::unique_ptr<CJob>& job : arrived) {
      CJob* taken = job.get();
      m_Jobs.push_back(std::move(job));
      Pump(taken);
    }
  }

  // Sends what the socket takes; waits for room on the poll set when it is full.
  void Pump(CJob* job) {
    const std::size_t sent_before = job->writer->Sent();
    const std::size_t end = job->writer->Size() - kLeftToCaller;
    switch (job->writer->Send(job->descriptor, end)) {
      case CFrameWriter::Status::kDone:
        return Finish(job, error_code());
      case CFrameWriter::Status::kFault:
        return Finish(job, job->writer->Error());
      case CFrameWriter::Status::kFull:
        break;
    }
    // The silence counts from the first wait, then from the last wait that followed bytes taken.
    if (!job->polled || job->writer->Sent() != sent_before) {
      job->silent = Clock::now() + job->idle_timeout;
    }
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.ptr = job;
    if (::epoll_ctl(m_Poll, job->polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, job->descriptor,
                    &event) != 0) {
      return Finish(job, SystemError(errno));
    }
    job->polled = true;
  }

  // Ends the jobs whose peer has taken no byte for their idle timeout.
  void EndSilentJobs() {
    const Clock::time_point now = Clock::now();
    std::vector<CJob*> silent;
    for (const std::unique_ptr<CJob>& job : m_Jobs) {
      if (job->polled && now >= job->silent) silent.push_back(job.get());
    }
    for (CJob* job : silent) Finish(job, asio::error::timed_out);
  }

  // How long the poll may wait: until the first silence ends; for ever with no job waiting.
  int WaitMilliseconds() const {
    Clock::time_point first = Clock::time_point::max();
    for (const std::unique_ptr<CJob>& job : m_Jobs) {
      if (job->polled) first = std::min(first, job->silent);
    }
    if (first == Clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60 * 1000));
  }

  // Forgets the job, then reports its result.
  void Finish(CJob* job, const error_code& error) {
    if (job->polled) ::epoll_ctl(m_Poll, EPOLL_CTL_DEL, job->descriptor, nullptr);
    Done done = std::move(job->done);
    const auto found = std::find_if(m_Jobs.begin(), m_Jobs.end(),
                                    [job](const std::unique_ptr<CJob>& j) { return j.get() == job; });
    m_Jobs.erase(found);
    m_Load.fetch_sub(1, std::memory_order_relaxed);
    done(error);
  }

  int m_Poll = -1;
  int m_Wake = -1;  // an event counter written to wake the thread
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Load{0};
  std::mutex m_InboxMutex;
  std::vector<std::unique_ptr<CJob>> m_Inbox;  // handed over, not taken yet
  std::vector<std::unique_ptr<CJob>> m_Jobs;   // being sent (the thread's own)
  std::thread m_Thread;
};

CSenderPool::CSenderPool(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) m_Senders.push_back(std::make_unique<CSender>());
}

CSenderPool::~CSenderPool() = default;

void CSenderPool::Send(int descriptor, CFrameWriter* writer,
                       std::chrono::milliseconds idle_timeout, Done done) {
  // The least loaded sender, the first of them on a tie: one client at a time is always sent to
  // by the same thread, whose caches hold what the last answer left there.
  CSender* chosen = m_Senders.front().get();
  for (const std::unique_ptr<CSender>& sender : m_Senders) {
    if (sender->Load() < chosen->Load()) chosen = sender.get();
  }
  chosen->Add(descriptor, writer, idle_timeout, std::move(done));
}

int SendersFromEnvironment() {
  const char* text = std::getenv("VTR_SENDERS");
  if (text != nullptr && *text >= '0' && *text <= '9') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end == '\0' && value <= 64) return static_cast<int>(value);
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int count = 1;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) count = CPU_COUNT(&cpus);
  return std::clamp(count, 1, kMostDefaultSenders);
}

}  // namespace vantrel
