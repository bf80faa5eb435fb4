// The entry point of the server: checks the command line, creates the log, the grid I/O facade
// and the request processor, runs the TCP server on the main thread until it stops, and logs why
// it stopped.

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "shell/multi_log.h"
#include "shell/paths.h"
#include "shell/service_interfaces.h"

namespace {

const char* const kBanner = "Corvane Server v1.1(beta)[build no: <787> on 2011-08-23]";
const char* const kUsage = "Usage: server <port> <root folder>";
const char* const kLogFileName = "kestovan_log.txt";
const char* const kLastWordsPath = "d:/vtr_test/last_words.txt";
const std::string kSeparator(80, '=');
// Lines a shutdown entry's second line up under the text of its first (the stamp prefix width).
const std::string g_LogIndent(vantrel::kLogPrefixWidth, ' ');

// What the process leaves in the last-words file when it ends through the normal exit path.
std::string g_LastWords;

// Writes g_LastWords, without a newline, to the last-words file (VTR_LAST_WORDS when set).
// Registered with the at-exit list; does nothing when the file cannot be opened.
void WriteLastWords() {
  const char* override_path = std::getenv("VTR_LAST_WORDS");
  const char* path = (override_path != nullptr && *override_path != '\0') ? override_path
                                                                          : kLastWordsPath;
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return;
  std::fputs(g_LastWords.c_str(), file);
  std::fclose(file);
}

// The port argument as an unsigned 16-bit number; false when the conversion rejects it.
// A leading minus negates the value modulo 65536, as the lexical conversion does.
bool ParsePort(const char* text, uint16_t* port) {
  try {
    *port = boost::lexical_cast<uint16_t>(text);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

// Writes the start-up entries, then serves until the server stops. The event loop and the server
// live only inside this function; the server goes first.
void Serve(vantrel::IVtrLog& log, const std::string& root, uint16_t port,
           std::shared_ptr<vantrel::IVtrIO> processor) {
  log.LogFile("\n" + kSeparator, false, true);
  log.Log(kBanner, true, true);
  log.Log((boost::format("Server started [%s] [port: %d]") % root % port).str(), true, true);
  log.LogFile(kSeparator, false, true);
  log.LogConsole(g_LogIndent + "Press Ctrl-C to shutdown server\n", false, true);

  boost::asio::io_context io_context;
  std::shared_ptr<vantrel::IVtrServer> server =
      vantrel::CreateServer(io_context, port, std::move(processor));
  server->Run();
}

}  // namespace

int main(int argc, char* argv[]) {
  // Cell arrays of whole grids and blocks (tens of MiB) are allocated and freed on every data
  // request. Served from the heap and kept there when freed, each request reuses the pages of
  // the last one instead of mapping fresh memory and faulting in every page again. Blocks up to
  // 256 MiB come from the heap, and up to 256 MiB of freed memory stays for reuse.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::cout << kBanner << "\n\n";
  if (argc != 3) {
    std::cerr << kUsage << "\n";
    return 1;
  }
  std::atexit(WriteLastWords);
  g_LastWords = "going down ...";

  uint16_t port = 0;
  if (!ParsePort(argv[1], &port)) {
    std::cerr << kUsage << "\n";
    return 1;
  }
  const std::string root = argv[2];
  const std::string log_path = vantrel::MakeFilePath(root, kLogFileName);

  std::shared_ptr<vantrel::IVtrLog> log = vantrel::CreateLog(true, true, log_path);
  if (!log) {
    // Without a log nothing the server does could be traced afterwards: refuse to start.
    std::cerr << "Cannot open the log file " << log_path
              << " nor log.txt in the working folder." << std::endl;
    return 1;
  }
  std::shared_ptr<vantrel::IGIO> gio = vantrel::CreateGIO();
  std::shared_ptr<vantrel::IVtrIO> processor = vantrel::CreateIO(root, 1, log.get());

  try {
    if (gio && gio->IsReady() && processor) {
      Serve(*log, root, port, processor);
    } else {
      log->Log("The server cannot initialize the IO subsystem. Shutting down.", true, true);
    }
  } catch (const vantrel::shutdown_server& e) {
    log->Log("Server shutdown: \n" + g_LogIndent + e.m_Message, true, true);
  } catch (const std::exception& e) {
    log->Log("Server shutting down. Unexpected exception encountered: \n" + g_LogIndent +
                 e.what(),
             true, true);
  }

  processor.reset();
  gio.reset();
  log.reset();
  return 0;
}
