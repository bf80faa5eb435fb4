#include "shell/paths.h"

#include <algorithm>
#include <vector>

#include <boost/filesystem.hpp>

namespace vantrel {
namespace {

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// The components of a path after resolving "." and ".." by text alone. In an absolute path
// ".." at the top stays at the top, as the file system does; a relative one keeps its leading
// "..".
std::vector<std::string> NormalComponents(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(begin, end - begin);
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part == ".." && absolute) {
      // nothing above the top
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    begin = end + 1;
  }
  return parts;
}

std::string JoinComponents(std::vector<std::string>::const_iterator begin,
                           std::vector<std::string>::const_iterator end, bool absolute) {
  std::string text = absolute ? "/" : "";
  for (auto part = begin; part != end; ++part) {
    if (part != begin) text += '/';
    text += *part;
  }
  return text;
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

std::string RootRelativeName(const std::string& root, const std::string& name) {
  const std::string resolved = ResolvePath(root, name);
  const bool absolute = !resolved.empty() && resolved.front() == '/';
  const std::vector<std::string> parts = NormalComponents(resolved);
  if (root.empty() || !absolute) return JoinComponents(parts.begin(), parts.end(), absolute);
  const std::vector<std::string> outer =
      NormalComponents(boost::filesystem::absolute(root).string());
  if (parts.size() >= outer.size() && std::equal(outer.begin(), outer.end(), parts.begin())) {
    return JoinComponents(parts.begin() + static_cast<std::ptrdiff_t>(outer.size()), parts.end(),
                          false);
  }
  return JoinComponents(parts.begin(), parts.end(), true);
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
