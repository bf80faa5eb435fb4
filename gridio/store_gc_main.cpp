// corvane-store-gc: collects the old versions of a store root's grids and the objects that no
// kept version names any more (store_gc.h). Usage: corvane-store-gc [--dry-run] [--grace SECONDS] /vsis3/BUCKET[/PREFIX]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gridio/store_gc.h"
#include "gridio/store_grid.h"
#include "objstore/object_store.h"

namespace {

// Turns the command line into one CollectGarbage call, and its report into printed lines and an
// exit status. Arguments are checked before a store is opened, so a bad command line ends with 2
// and touches nothing; a store that cannot be opened, or a report that is not ok, ends with 1.
constexpr char kUsage[] =
    "usage: corvane-store-gc [--dry-run] [--grace SECONDS] /vsis3/BUCKET[/PREFIX]\n"
    "Removes the versions of the grids under PREFIX that were followed by another more than the\n"
    "grace time ago (default VTR_STORE_GC_GRACE_S, else 3600 s), and the objects under\n"
    "PREFIX/.corvane/objects/ that no kept version names and that were written more than the\n"
    "grace time ago.\n"
    "The store is a local folder when VTR_STORE_FOLDER is set, else S3 (AWS_* settings).\n"
    "--dry-run lists what would go and removes nothing.\n";

}  // namespace

int main(int argc, char** argv) {
  bool dry_run = false;
  std::int64_t grace = corvane_gridio::DefaultGraceSeconds();
  std::string root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--dry-run") {
      dry_run = true;
    } else if (arg == "--grace" && i + 1 < argc) {
      char* end = nullptr;
      const long long v = std::strtoll(argv[++i], &end, 10);
      // Refuses a value without digits, with trailing text ("90s" stops at the s) or below zero; 0
      // is accepted.
      if (end == argv[i] || *end != '\0' || v < 0) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      grace = v;
    } else if (root.empty() && arg.rfind("--", 0) != 0) {
      root = arg;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  vantrel::objstore::StoreAddress address;
  std::string error;
  if (root.empty() || !vantrel::objstore::ParseStoreRoot(root, &address, &error)) {
    std::fprintf(stderr, "corvane-store-gc: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  // The store stays owned by the table in store_grid.cpp, so it is not deleted here.
  vantrel::objstore::ObjectStore* store = corvane_gridio::StoreOfBucket(address.bucket);
  if (store == nullptr) {
    std::fprintf(stderr, "corvane-store-gc: the store of bucket %s cannot be opened\n",
                 address.bucket.c_str());
    return 1;
  }
  // Read once, so one collection measures each age against the same moment. With now 10000 and a
  // grace of 3600, an unnamed object written at 6400 is kept as young, one written at 6399 goes.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const corvane_gridio::GcReport report =
      corvane_gridio::CollectGarbage(store, address.prefix, grace, now, dry_run);
  // Printed even when the report is not ok: a collection that stopped at a failed delete may
  // already have removed these keys.
  for (const auto* keys : {&report.versions_removed, &report.swept}) {
    for (const std::string& key : *keys) {
      std::printf("%s %s\n", dry_run ? "would remove" : "removed", key.c_str());
    }
  }
  std::printf("versions kept %d, old versions %s %zu, objects named %d, unnamed but young %d, "
              "%s %zu\n",
              report.versions, dry_run ? "to remove" : "removed", report.versions_removed.size(),
              report.marked, report.kept_young, dry_run ? "to remove" : "removed",
              report.swept.size());
  if (!report.ok) std::fprintf(stderr, "corvane-store-gc: %s\n", report.message.c_str());
  // Frees the store, so it comes after the last use of the pointer; the report holds its own
  // strings.
  corvane_gridio::DropStores();
  return report.ok ? 0 : 1;
}
