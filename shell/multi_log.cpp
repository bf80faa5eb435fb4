#include "shell/multi_log.h"

#include <ctime>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace vantrel {
namespace {

// English month abbreviations, independent of the process locale.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One entry's whole text: the time stamp prefix when asked for, the text up to its first NUL, and
// the newline when asked for. The stamp is taken once per entry so that both targets of Log show
// the same time, and each target gets the entry in one write.
std::string EntryText(const std::string& text, bool time_stamp, bool new_line) {
  const std::size_t length = std::strlen(text.c_str());
  std::string entry;
  // Sized once: an entry is built with a single allocation.
  entry.reserve((time_stamp ? kLogPrefixWidth : 0) + length + 1);
  if (time_stamp) {
    entry += LogTimeStamp();
    entry += " | ";
  }
  entry.append(text.c_str(), length);
  if (new_line) entry.push_back('\n');
  return entry;
}

void WriteEntry(std::ostream& out, const std::string& entry) {
  out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
}


}  // namespace

const std::string& LogTimeStamp() {
  // The stamp has a resolution of one second, and a busy server logs many entries within the
  // same second: the text of the last second is kept per thread and the time is converted and
  // formatted only when the second changes.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  const std::time_t now = std::time(nullptr);
  if (now == cached_second) return cached_text;
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  cached_text = buffer;
  cached_second = now;
  return cached_text;
}

std::shared_ptr<IVtrLog> CreateLog(bool console, bool file, std::string file_name) {
  try {
    if (file_name.empty()) file_name = "log.txt";
    auto log = std::make_shared<CMultiLog>(console, file, file_name);
    if (!log->FileIsOpen()) return {};
    return log;
  } catch (...) {
    return {};
  }
}

}  // namespace vantrel

CMultiLog::CMultiLog(bool console, bool file, std::string file_name)
    : m_LogToFile(file), m_LogToConsole(console), m_FileName(std::move(file_name)) {
  if (!m_LogToFile) return;
  // Append mode: entries of earlier runs stay; the file is created when missing.
  m_File.open(m_FileName, std::ios::out | std::ios::app);
  if (!m_File.is_open()) {
    m_File.clear();
    m_File.open("log.txt", std::ios::out | std::ios::app);
  }
}

CMultiLog::~CMultiLog() {
  if (m_File.is_open()) m_File.close();
}

void CMultiLog::Log(std::string text, bool time_stamp, bool new_line) {
  if (!m_LogToConsole && !m_File.is_open()) return;
  const std::string entry = vantrel::EntryText(text, time_stamp, new_line);
  if (m_LogToConsole) vantrel::WriteEntry(std::cout, entry);
  if (m_File.is_open()) vantrel::WriteEntry(m_File, entry);
}

void CMultiLog::LogConsole(std::string text, bool time_stamp, bool new_line) {
  if (!m_LogToConsole) return;
  vantrel::WriteEntry(std::cout, vantrel::EntryText(text, time_stamp, new_line));
}

void CMultiLog::LogFile(std::string text, bool time_stamp, bool new_line) {
  if (!m_File.is_open()) return;
  vantrel::WriteEntry(m_File, vantrel::EntryText(text, time_stamp, new_line));
}

void CMultiLog::Flush() {
  if (m_LogToConsole) std::cout.flush();
  if (m_File.is_open()) m_File.flush();
}
