#pragma once
// The names the servers of one farm share: which farm a process serves in (VTR_FARM_NAME), and
// the file under the root where that farm keeps its access window. The file's name holds a
// backslash, which client names read as '/', so no client can name, list or replace it.

#include <string>

namespace vantrel {

// True for a farm name: 1 to 64 letters, digits, '-', '_' or '.', not beginning with '.'.
bool IsFarmName(const std::string& name);

// VTR_FARM_NAME as set (empty when unset or empty: a single server, in no farm). Not checked:
// the server refuses to start with a value IsFarmName rejects.
std::string FarmNameSetting();

// The file of farm `farm`'s access window under `root`: `root/farm\<farm>.window`.
std::string FarmWindowFile(const std::string& root, const std::string& farm);

}  // namespace vantrel
