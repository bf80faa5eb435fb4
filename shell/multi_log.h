#pragma once
// The server's log: each entry goes to the console (standard output) and/or to a log file,
// optionally prefixed by a local time stamp and " | " (23 characters in all) and optionally
// ended by a newline. Entries reach the console and the file on Flush (which the server calls
// after the start-up entries and after each answer's entries, so one request costs one write to
// each), when a buffer fills, and at exit, also when standard output is a pipe or a file. Runs
// on the single event-loop thread; no locking.

#include <fstream>
#include <memory>
#include <string>

namespace vantrel {

// Where every other subsystem writes its log entries. Holders keep a plain pointer; the
// entry point owns the log and releases it after everyone else.
class IVtrLog {
 public:
  IVtrLog() = default;
  IVtrLog(const IVtrLog&) = delete;
  IVtrLog& operator=(const IVtrLog&) = delete;
  virtual ~IVtrLog() = default;

  // Writes prefix, text and suffix to the console, then to the file.
  virtual void Log(std::string text, bool time_stamp, bool new_line) = 0;
  // Writes to the console only.
  virtual void LogConsole(std::string text, bool time_stamp, bool new_line) = 0;
  // Writes to the file only.
  virtual void LogFile(std::string text, bool time_stamp, bool new_line) = 0;
  // Writes out the console's and the log file's buffered entries.
  virtual void Flush() = 0;
};

// Width of the time-stamp prefix "2011-Aug-23 09:05:07 | "; continuation lines are indented by it.
constexpr std::size_t kLogPrefixWidth = 23;

// The local time as "2011-Aug-23 09:05:07": this thread's text, valid until its next call.
const std::string& LogTimeStamp();

// Creates the log. An empty file name means "log.txt". Returns an empty pointer when the file
// target cannot be opened, neither under its name nor as "log.txt" in the working folder.
std::shared_ptr<IVtrLog> CreateLog(bool console, bool file, std::string file_name);

}  // namespace vantrel

// The only implementation of the log (kept outside the namespace, like its name says it is).
class CMultiLog : public vantrel::IVtrLog {
 public:
  CMultiLog(bool console, bool file, std::string file_name);
  ~CMultiLog() override;

  void Log(std::string text, bool time_stamp, bool new_line) override;
  void LogConsole(std::string text, bool time_stamp, bool new_line) override;
  void LogFile(std::string text, bool time_stamp, bool new_line) override;
  void Flush() override;

  // True when the file target (the requested file or the fallback) is open.
  bool FileIsOpen() const { return m_File.is_open(); }
  // The file name requested at construction, even when the fallback was opened instead.
  const std::string& FileName() const { return m_FileName; }

 private:
  bool m_LogToFile;
  bool m_LogToConsole;
  std::string m_FileName;
  std::ofstream m_File;
};
