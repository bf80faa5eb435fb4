#include "shell/paths.h"

#include <algorithm>
#include <vector>

#include <boost/filesystem.hpp>

namespace vantrel {
namespace {

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// The components of an absolute path after resolving "." and ".." by text alone; ".." at the
// top stays at the top, as the file system does.
std::vector<std::string> NormalComponents(const std::string& absolute) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= absolute.size()) {
    std::size_t end = absolute.find('/', begin);
    if (end == std::string::npos) end = absolute.size();
    std::string part = absolute.substr(begin, end - begin);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    begin = end + 1;
  }
  return parts;
}

// `path` made absolute against the working folder, or empty when that folder is unknown.
std::string AbsoluteText(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  boost::system::error_code error;
  boost::filesystem::path cwd = boost::filesystem::current_path(error);
  if (error) return {};
  return cwd.string() + "/" + path;
}

}  // namespace

std::string MakeFilePath(const std::string& folder, const std::string& name) {
  return EndsWithSlash(folder) ? folder + name : folder + "/" + name;
}

std::string ResolvePath(const std::string& root, const std::string& name) {
  if (root.empty()) return name;
  const std::string absolute_root = boost::filesystem::absolute(root).string();
  std::string clean = name;
  std::replace(clean.begin(), clean.end(), '\\', '/');
  if (!clean.empty() && clean.front() == '/') return clean;
  if (clean.empty()) return absolute_root;
  return EndsWithSlash(absolute_root) ? absolute_root + clean : absolute_root + "/" + clean;
}

bool IsInsideFolder(const std::string& folder, const std::string& path) {
  const std::string absolute_folder = AbsoluteText(folder);
  const std::string absolute_path = AbsoluteText(path);
  if (absolute_folder.empty() || absolute_path.empty()) return false;
  const std::vector<std::string> outer = NormalComponents(absolute_folder);
  const std::vector<std::string> inner = NormalComponents(absolute_path);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace vantrel
