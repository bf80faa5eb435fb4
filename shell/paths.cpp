#include "shell/paths.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Pushes the components of `text` onto `pending` so that the first one is taken next.
void PushComponents(const std::string& text, std::vector<std::string>* pending) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('/', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  pending->insert(pending->end(), parts.rbegin(), parts.rend());
}

std::string JoinComponents(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string joined;
  for (const std::string& part : parts) joined += "/" + part;
  return joined;
}

// The target of the link at `path`; false when it cannot be read.
bool ReadLink(const std::string& path, std::string* target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      target->assign(buffer.data(), static_cast<std::size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string ForwardSlashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string MakeFilePath(const std::string& folder, const std::string& name) {
  return EndsWithSlash(folder) ? folder + name : folder + "/" + name;
}

std::string ResolvePath(const std::string& root, const std::string& name) {
  if (root.empty()) return name;
  // boost::filesystem::absolute asks for the working folder even for an absolute root; it is
  // left for the case where that folder cannot be had (it then throws, as it always did).
  std::string absolute_root = AbsoluteText(root);
  if (absolute_root.empty()) absolute_root = boost::filesystem::absolute(root).string();
  const std::string clean = ForwardSlashes(name);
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
      NormalComponents(ResolvePath(root, std::string()));
  if (parts.size() >= outer.size() && std::equal(outer.begin(), outer.end(), parts.begin())) {
    return JoinComponents(parts.begin() + static_cast<std::ptrdiff_t>(outer.size()), parts.end(),
                          false);
  }
  return JoinComponents(parts.begin(), parts.end(), true);
}

std::string LexicalNormal(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  const std::vector<std::string> parts = NormalComponents(path);
  return JoinComponents(parts.begin(), parts.end(), absolute);
}

bool IsInsideFolder(const std::string& folder, const std::string& path) {
  const std::string absolute_folder = AbsoluteText(folder);
  const std::string absolute_path = AbsoluteText(path);
  if (absolute_folder.empty() || absolute_path.empty()) return false;
  const std::vector<std::string> outer = NormalComponents(absolute_folder);
  const std::vector<std::string> inner = NormalComponents(absolute_path);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}


namespace {

// Resolves the components of `rest` on from `done` (components already free of links).
std::string ResolveOnFrom(std::vector<std::string> done, const std::string& rest) {
  std::vector<std::string> pending;  // components still to resolve, the next one last
  PushComponents(rest, &pending);
  int links = 0;
  bool missing = false;  // a component did not exist: the rest are only appended
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    if (missing) continue;
    const std::string current = JoinComponents(done);
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return {};
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::string target;
    if (++links > 40 || !ReadLink(current, &target)) return {};
    done.pop_back();
    if (!target.empty() && target.front() == '/') done.clear();
    PushComponents(target, &pending);
  }
  return JoinComponents(done);
}

}  // namespace

std::string RealPath(const std::string& path) {
  const std::string absolute = AbsoluteText(path);
  if (absolute.empty()) return {};
  return ResolveOnFrom({}, absolute);
}

std::string RealPathFrom(const std::string& base, const std::string& base_real,
                         const std::string& path) {
  if (base.size() < 2 || base_real.empty() || base_real.front() != '/' ||
      !IsBelowFolder(base, path)) {
    return RealPath(path);
  }
  std::vector<std::string> done;
  PushComponents(base_real, &done);
  std::reverse(done.begin(), done.end());
  return ResolveOnFrom(std::move(done), path.substr(base.size()));
}

bool IsBelowFolder(const std::string& folder, const std::string& path) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace vantrel
