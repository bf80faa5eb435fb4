#include "shell/paths.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

std::string WorkingFolder() { return boost::filesystem::current_path().string(); }

TEST(MakeFilePathTest, JoinsWithExactlyOneSlash) {
  struct Case {
    const char* folder;
    const char* expected;
  };
  const Case cases[] = {
      {"grids", "grids/kestovan_log.txt"},
      {"grids/", "grids/kestovan_log.txt"},
      {"/srv/grids", "/srv/grids/kestovan_log.txt"},
      {"", "/kestovan_log.txt"},
      {"/", "/kestovan_log.txt"},
      // A backslash is an ordinary character in a POSIX folder name.
      {"grids\\", "grids\\/kestovan_log.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeFilePath(c.folder, "kestovan_log.txt"), c.expected) << "folder " << c.folder;
  }
}

TEST(ResolvePathTest, ResolvesNamesAgainstTheRoot) {
  const std::string cwd = WorkingFolder();
  struct Case {
    std::string root;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      // No root: the name is handed back untouched, even a relative or Windows-style one.
      {"", "sub/g", "sub/g"},
      {"", "sub\\g", "sub\\g"},
      {"", "", ""},
      // Absolute names stay as they are.
      {"/root", "/abs/g", "/abs/g"},
      {"/root", "\\abs\\g", "/abs/g"},
      // Relative names go under the absolute root with one slash.
      {"/root", "sub/g", "/root/sub/g"},
      {"/root/", "sub/g", "/root/sub/g"},
      {"/root", "sub\\g", "/root/sub/g"},
      {"rel", "g", cwd + "/rel/g"},
      // An empty name is the absolute root alone.
      {"/root", "", "/root"},
      {"rel", "", cwd + "/rel"},
      // Resolving does not normalise; keeping the result inside the root is IsInsideFolder's job.
      {"/root", "../x", "/root/../x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePath(c.root, c.name), c.expected)
        << "root [" << c.root << "] name [" << c.name << "]";
  }
}

TEST(IsInsideFolderTest, ComparesNormalisedComponents) {
  const std::string cwd = WorkingFolder();
  struct Case {
    std::string folder;
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {"/root", "/root", true},
      {"/root", "/root/", true},
      {"/root/", "/root", true},
      {"/root", "/root/g", true},
      {"/root", "/root/./sub/../g", true},
      {"/root", "/root/sub/g/.", true},
      {"/root/./", "/root/g", true},
      {"/root/a/..", "/root/g", true},
      {"/root", "/root/..", false},
      {"/root", "/root/../x", false},
      {"/root", "/root/a/../../x", false},
      {"/root", "/root2", false},
      {"/root", "/root2/g", false},
      {"/root", "/ro", false},
      {"/root", "/", false},
      {"/root", "/../root/g", true},  // ".." at the top stays at the top
      {"/root/sub", "/root", false},
      {"/", "/anything/at/all", true},
      // Relative sides are taken against the working folder.
      {"rel", cwd + "/rel/g", true},
      {cwd + "/rel", "rel/g", true},
      {"rel", "a/../../x", false},
      {"rel", "rel/../rel2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInsideFolder(c.folder, c.path), c.inside)
        << "folder [" << c.folder << "] path [" << c.path << "]";
  }
}

TEST(RootRelativeNameTest, EverySpellingOfAGridGivesOneName) {
  const std::string cwd = WorkingFolder();
  struct Case {
    std::string root;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"/root", "g", "g"},
      {"/root", "./g", "g"},
      {"/root", "/root/g", "g"},
      {"/root/", "/root/./g/", "g"},
      {"/root", "sub/../g", "g"},
      {"/root", "sub\\..\\g", "g"},
      {"/root", "sub//g", "sub/g"},
      {"/root/./", "a/b/../c", "a/c"},
      {"rel", cwd + "/rel/g", "g"},
      {"rel", "./g", "g"},
      // The root itself.
      {"/root", "", ""},
      {"/root", ".", ""},
      {"/root", "/root", ""},
      // Outside the root: the normalised absolute path.
      {"/root", "../x", "/x"},
      {"/root", "/elsewhere/./g", "/elsewhere/g"},
      {"/root", "/root2/g", "/root2/g"},
      // No root: the name normalised, a leading ".." kept.
      {"", "./g", "g"},
      {"", "a/../../g", "../g"},
      {"", "/a/../g", "/g"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RootRelativeName(c.root, c.name), c.expected)
        << "root [" << c.root << "] name [" << c.name << "]";
  }
}

// A small tree with links of every kind: RealPath follows each as the kernel would.
TEST(RealPathTest, FollowsLinksAsTheFileSystemDoes) {
  namespace fs = boost::filesystem;
  const fs::path temp = fs::temp_directory_path() / fs::unique_path("realpath-%%%%-%%%%");
  fs::create_directories(temp / "real/sub");
  fs::create_directories(temp / "other");
  const std::string base = fs::canonical(temp).string();
  fs::create_symlink("real", temp / "rel");               // relative, beside it
  fs::create_symlink(base + "/other", temp / "abs");      // absolute
  fs::create_symlink("rel", temp / "chain");              // a link to a link
  fs::create_symlink("../other", temp / "real/up");       // read from the link's folder
  fs::create_symlink("gone/deeper", temp / "dangling");   // its target does not exist
  fs::create_symlink("loop2", temp / "loop1");
  fs::create_symlink("loop1", temp / "loop2");
  struct Case {
    std::string path;
    std::string expected;  // empty: no real path
  };
  const Case cases[] = {
      {base + "/real/sub", base + "/real/sub"},
      {base + "/rel/sub", base + "/real/sub"},
      {base + "/abs/x", base + "/other/x"},
      {base + "/chain/sub/", base + "/real/sub"},
      {base + "/real/up/y", base + "/other/y"},
      // ".." after a link goes up from where the link leads, not from the link.
      {base + "/real/up/../z", base + "/z"},
      {base + "/rel/sub/../../other", base + "/other"},
      {base + "/dangling", base + "/gone/deeper"},
      {base + "/missing/a/../b", base + "/missing/b"},
      {base + "//real/./sub", base + "/real/sub"},
      {base + "/loop1", ""},
      {base + "/loop1/x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RealPath(c.path), c.expected) << c.path;
    // Resolved on from a folder already known, the same.
    EXPECT_EQ(RealPathFrom(base, base, c.path), c.expected) << c.path;
    EXPECT_EQ(RealPathFrom(base + "/real", base + "/real", c.path), c.expected) << c.path;
  }
  // A folder that is a link is taken to lead where it led when its real path was found; paths
  // not below it by text are resolved in full.
  EXPECT_EQ(RealPathFrom(base + "/rel", base + "/real", base + "/rel/sub"), base + "/real/sub");
  EXPECT_EQ(RealPathFrom(base + "/rel", base + "/real", base + "/rel/../other"), base + "/other");
  EXPECT_EQ(RealPathFrom(base + "/rel", base + "/other", base + "/rel/x"), base + "/other/x");
  EXPECT_EQ(RealPathFrom(base + "/rel", base + "/other", base + "/relx"), base + "/relx");
  EXPECT_EQ(RealPathFrom(base + "/rel", base + "/other", base + "/abs/x"), base + "/other/x");
  EXPECT_EQ(RealPathFrom(base + "/rel", "", base + "/rel/sub"), base + "/real/sub");
  fs::remove_all(temp);
}

TEST(IsBelowFolderTest, ComparesWholeComponents) {
  EXPECT_TRUE(IsBelowFolder("/root", "/root"));
  EXPECT_TRUE(IsBelowFolder("/root", "/root/g"));
  EXPECT_FALSE(IsBelowFolder("/root", "/root2"));
  EXPECT_FALSE(IsBelowFolder("/root", "/"));
  EXPECT_TRUE(IsBelowFolder("/", "/any"));
}

}  // namespace
}  // namespace vantrel
