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
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "shell/multi_log.h"
#include "shell/paths.h"
#include "shell/service_interfaces.h"
#include "shell/settings.h"
#include "shell/store_root_check.h"

namespace {

const char* const kBanner = "Corvane Server v1.1(beta)[build no: <787> on 2011-08-23]";
const char* const kUsage = "Usage: server <port> <root folder>";
const char* const kProgram = "corvane-server: ";
const char* const kLogFileName = "kestovan_log.txt";
const char* const kLastWordsPath = "d:/vtr_test/last_words.txt";
const std::string kSeparator(80, '=');
// Lines a shutdown entry's second line up under the text of its first (the stamp prefix width).
const std::string g_LogIndent(vantrel::kLogPrefixWidth, ' ');

// The program's own name and the package's version, beside the banner in --help and --version.
const char* const kProgramVersion = "corvane-server " CORVANE_VERSION;
const char* const kHelpUsage = "Usage: corvane-server <port> <root folder>";

const char* const kHelpIntro =
    "Serves the raster grids under <root folder> to clients on TCP <port>, one request per\n"
    "connection, until a client retires it or it receives SIGTERM or SIGINT.\n"
    "A root /vsis3/BUCKET/PREFIX serves grids kept in an S3-compatible object store, reached\n"
    "with the usual AWS_* settings (AWS_S3_ENDPOINT, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,\n"
    "AWS_REGION, AWS_HTTPS, AWS_VIRTUAL_HOSTING); the store must answer at start.\n"
    "\n"
    "  --help      this text\n"
    "  --version   the banner and the package version\n"
    "\n"
    "Settings (environment; a value that is not valid stops the start with a line naming it):\n";
const char* const kHelpExit =
    "\n"
    "Exit code: 0 after a retire or a signal, 1 when the server could not start or stopped on\n"
    "an error (one line on standard error says why).\n";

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

// One line on standard error, prefixed with the program's name.
void ReportError(const std::string& text) { std::cerr << kProgram << text << std::endl; }

// The value of environment variable `name`, empty when it is not set.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The request processor's I/O mode from VTR_IO_MODE (checked already: 1 when unset).
int32_t IOModeSetting() { return Setting("VTR_IO_MODE") == "2" ? 2 : 1; }

// Names `path` on standard error when it is not an existing folder. The server still starts: a
// log whose folder is missing falls back to log.txt in the working folder, and the folder may
// appear later (a mount that comes up after the service).
void NameMissingFolder(const char* what, const std::string& path) {
  boost::system::error_code error;
  const boost::filesystem::file_status status = boost::filesystem::status(path, error);
  if (boost::filesystem::is_directory(status)) return;
  ReportError(std::string(what) + " " + path +
              (boost::filesystem::exists(status) ? " is not a folder" : " does not exist"));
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
  log.Flush();

  boost::asio::io_context io_context;
  std::shared_ptr<vantrel::IVtrServer> server =
      vantrel::CreateServer(io_context, port, std::move(processor));
  server->Run();
}

// Why the facade or the processor cannot serve, for standard error.
std::string NotReadyReason(const std::shared_ptr<vantrel::IGIO>& gio,
                           const std::shared_ptr<vantrel::IVtrIO>& processor) {
  if (!gio) return "the grid I/O facade could not be created";
  if (!gio->IsReady()) {
    const std::string reason = gio->NotReadyReason();
    return "the raster library is not ready" + (reason.empty() ? "" : ": " + reason);
  }
  if (!processor) return "the request processor could not be created";
  return {};
}

}  // namespace

int main(int argc, char* argv[]) {
  // Cell arrays of whole grids and blocks (tens of MiB) are allocated and freed on every data
  // request. Served from the heap and kept there when freed, each request reuses the pages of
  // the last one instead of mapping fresh memory and faulting in every page again. Blocks up to
  // 256 MiB come from the heap, and up to 256 MiB of freed memory stays for reuse.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::cout << kBanner << "\n\n" << std::flush;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kProgramVersion << "\n\n"
              << kHelpUsage << "\n\n"
              << kHelpIntro << vantrel::SettingsHelp() << kHelpExit << std::flush;
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << kProgramVersion << "\n" << std::flush;
    return 0;
  }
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
  // Every setting is checked before anything is made or said to have started.
  std::string bad_setting;
  if (!vantrel::CheckSettings(&bad_setting)) {
    ReportError(bad_setting);
    return 1;
  }
  const int32_t io_mode = IOModeSetting();
  const std::string root = argv[2];
  const std::string log_dir = Setting("VTR_LOG_DIR");
  std::string log_folder = log_dir.empty() ? root : log_dir;
  if (vantrel::IsStoreRootText(root)) {
    // A store root must answer before the server says it started; nothing the server writes
    // for itself goes into the store: its log stays on this host.
    std::string unreachable;
    if (!vantrel::CheckStoreRoot(root, &unreachable)) {
      ReportError(unreachable);
      return 1;
    }
    if (log_dir.empty()) {
      log_folder = vantrel::kStoreLogFolder;
      boost::system::error_code ignored;  // a folder that cannot be made is named below
      boost::filesystem::create_directories(log_folder, ignored);
      NameMissingFolder("The log folder", log_folder);
    }
  } else {
    NameMissingFolder("The root folder", root);
  }
  if (!log_dir.empty()) NameMissingFolder("The log folder (VTR_LOG_DIR)", log_dir);
  const std::string log_path = vantrel::MakeFilePath(log_folder, kLogFileName);

  std::shared_ptr<vantrel::IVtrLog> log = vantrel::CreateLog(true, true, log_path);
  if (!log) {
    // Without a log nothing the server does could be traced afterwards: refuse to start.
    std::cerr << "Cannot open the log file " << log_path
              << " nor log.txt in the working folder." << std::endl;
    return 1;
  }
  std::shared_ptr<vantrel::IGIO> gio = vantrel::CreateGIO();
  std::shared_ptr<vantrel::IVtrIO> processor = vantrel::CreateIO(root, io_mode, log.get());

  // A run ends well only through a retire or a signal (shutdown_server); every other end means
  // the server could not serve, and the exit code says so to whoever started it.
  int exit_code = 1;
  try {
    const std::string not_ready = NotReadyReason(gio, processor);
    if (not_ready.empty()) {
      Serve(*log, root, port, processor);
      ReportError("stopped: the server accepts no more clients after an accept error");
    } else {
      log->Log("The server cannot initialize the IO subsystem. Shutting down.", true, true);
      ReportError("cannot serve: " + not_ready);
    }
  } catch (const vantrel::shutdown_server& e) {
    log->Log("Server shutdown: \n" + g_LogIndent + e.m_Message, true, true);
    exit_code = 0;
  } catch (const std::exception& e) {
    log->Log("Server shutting down. Unexpected exception encountered: \n" + g_LogIndent +
                 e.what(),
             true, true);
    ReportError(std::string("cannot serve: ") + e.what());
  }

  processor.reset();
  gio.reset();
  log.reset();
  return exit_code;
}
