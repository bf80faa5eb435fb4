#pragma once
// The start-up check of a root on an object store ("/vsis3/BUCKET/PREFIX"): the address is well
// formed, its store can be opened and answers a listing of the prefix's own folder. Part of the
// server program (like main.cpp and settings.cpp), not of the shell library: it uses objstore/.

#include <string>

namespace vantrel {

// True when `root` names a store root (it begins with "/vsis3/").
bool IsStoreRootText(const std::string& root);

// True when the store root `root` is well formed and its store answers; false with one line in
// `*error` saying why (the store's own message, which names no credential).
bool CheckStoreRoot(const std::string& root, std::string* error);

// The folder on this host that takes the log and whatever else a server writes for itself when
// its root is a store root and VTR_LOG_DIR is not set: "corvane-logs" in the working folder.
extern const char* const kStoreLogFolder;

}  // namespace vantrel
