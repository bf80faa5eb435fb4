#pragma once
// Joining a folder and a file name, and resolving grid names against a root folder, on POSIX.

#include <string>

namespace vantrel {

// `text` with every backslash read as "/" (client programs written for Windows send them, and
// "..\" must not slip through a check that looks for "/").
std::string ForwardSlashes(std::string text);

// folder + "/" + name; no "/" is inserted when the folder already ends with one.
// An empty folder gives "/" + name.
std::string MakeFilePath(const std::string& folder, const std::string& name);

// Resolves a grid name against a root folder. An empty root returns the name unchanged.
// Otherwise the root is made absolute (may throw boost::filesystem::filesystem_error); an
// absolute name is returned as it is; a relative one is appended to the absolute root with one
// "/" between them. Backslashes in the name are read as "/" (clients written for Windows send them).
std::string ResolvePath(const std::string& root, const std::string& name);

// One spelling for every name of the same grid under `root`: the name resolved as ResolvePath
// does, then normalised by text alone ("." and ".." resolved, repeated and trailing "/"
// dropped, never touching the disk), relative to the root when it lies inside it ("g", "./g",
// "sub/../g" and "<root>/g" all give "g"; the root itself gives ""), else the normalised
// absolute path. With an empty root the name is only normalised. May throw as ResolvePath does.
std::string RootRelativeName(const std::string& root, const std::string& name);

// `path` normalised by text alone: "." and ".." resolved (".." at the top of an absolute path
// stays at the top, a relative path keeps its leading ".."), repeated and trailing "/" dropped.
// Never touches the disk; an absolute path stays absolute ("/" for the top itself).
std::string LexicalNormal(const std::string& path);

// True when `path`, after lexical normalisation ("." and ".." resolved, never touching the disk),
// lies inside `folder` (or is the folder itself). Both are made absolute against the working folder.
bool IsInsideFolder(const std::string& folder, const std::string& path);

// The path the file system reaches for `path`: made absolute against the working folder, each
// existing component looked at without following it, a link replaced by its target (a relative
// target read from the link's folder, at most 40 links in all), ".." applied to what is resolved
// so far, as the kernel does; components from the first one that does not exist on are appended
// as they stand (".." still removing one). A dangling link leads where its target would be.
// Empty when the working folder is unknown, the links loop or a component cannot be examined.
std::string RealPath(const std::string& path);

// RealPath of `path`, taking the folder `base` (absolute, free of ".", ".." and repeated or
// trailing slashes) to be where it led when `base_real` (its RealPath) was found: a path that
// lies below `base` by text is resolved on from `base_real`, so only its components below the
// folder are examined. Any other path, or an empty `base_real`, is resolved in full.
std::string RealPathFrom(const std::string& base, const std::string& base_real,
                         const std::string& path);

// True when `path` is `folder` or lies below it, by whole components of both texts as given
// (both absolute and free of ".", ".." and repeated slashes, as RealPath gives them).
bool IsBelowFolder(const std::string& folder, const std::string& path);

}  // namespace vantrel
