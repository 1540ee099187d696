// Whole-file replacement: links followed and kept, modes kept, errors, concurrent
// read-modify-write cycles under the file lock, and writers killed mid-write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files/safe_write.h"
#include "base/process/child.h"

namespace base::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "base-files-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") out.push_back(entry.path());
  }
  return out;
}

TEST(SafeWrite, ALinkStaysAndItsTargetIsReplacedWithItsMode) {
  TempDir temp;
  fs::create_directories(temp.dir / "elsewhere");
  fs::create_directories(temp.dir / "home");
  const fs::path target = temp.dir / "elsewhere" / "settings.json";
  { std::ofstream(target) << "old"; }
  ::chmod(target.c_str(), 0640);
  // A relative link to a link: both are read against their own folders.
  fs::create_symlink("../elsewhere/settings.json", temp.dir / "home" / "middle.json");
  fs::create_symlink("middle.json", temp.dir / "home" / "settings.json");

  ASSERT_EQ(follow_links(temp.dir / "home" / "settings.json").value(),
            temp.dir / "home" / "../elsewhere/settings.json");
  ASSERT_TRUE(replace_file(temp.dir / "home" / "settings.json", "new"));
  EXPECT_TRUE(fs::is_symlink(temp.dir / "home" / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(temp.dir / "home" / "middle.json"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_TRUE(temporaries(temp.dir / "elsewhere").empty());
  EXPECT_TRUE(temporaries(temp.dir / "home").empty());

  // A dangling link creates its target with the new-file mode, whatever the umask.
  fs::create_symlink(temp.dir / "elsewhere" / "fresh.json", temp.dir / "home" / "fresh.json");
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(replace_file(temp.dir / "home" / "fresh.json", "{}", {.new_file_mode = 0644}));
  ::umask(old_mask);
  EXPECT_TRUE(fs::is_symlink(temp.dir / "home" / "fresh.json"));
  EXPECT_EQ(slurp(temp.dir / "elsewhere" / "fresh.json"), "{}");
  EXPECT_EQ(mode_of(temp.dir / "elsewhere" / "fresh.json"), 0644u);

  // read_text: a missing file is nothing, an existing one its text (through links).
  EXPECT_EQ(read_text(temp.dir / "home" / "absent.json").value(), std::optional<std::string>());
  EXPECT_EQ(read_text(temp.dir / "home" / "settings.json").value(), std::optional<std::string>("new"));
}

TEST(SafeWrite, RefusesLinkLoopsAndFoldersAndLeavesNothingBehind) {
  TempDir temp;
  fs::create_symlink("b", temp.dir / "a");
  fs::create_symlink("a", temp.dir / "b");
  auto looped = replace_file(temp.dir / "a", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), (temp.dir / "a").string() + ": too many levels of symbolic links");

  fs::create_directories(temp.dir / "folder");
  auto folder = replace_file(temp.dir / "folder", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), (temp.dir / "folder").string() + " is not a regular file");

  auto missing_dir = replace_file(temp.dir / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), "No such file or directory");
  EXPECT_TRUE(temporaries(temp.dir).empty());
}

TEST(SafeWrite, ConcurrentReadModifyWritesUnderTheLockAllLand) {
  TempDir temp;
  const fs::path real = temp.dir / "real.txt";
  const fs::path link = temp.dir / "link.txt";
  fs::create_symlink(real, link);
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Half the writers name the link, half the file: one lock either way.
    threads.emplace_back([&, t] {
      const fs::path& path = t % 2 == 0 ? link : real;
      for (int round = 0; round < 5; ++round) {
        const FileLock lock(path);
        auto text = read_text(path);
        ASSERT_TRUE(text);
        ASSERT_TRUE(replace_file(path, text->value_or("") + std::to_string(t) + "." + std::to_string(round) + "\n"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string all = slurp(real);
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < 5; ++round) {
      EXPECT_NE(all.find(std::to_string(t) + "." + std::to_string(round) + "\n"), std::string::npos) << t;
    }
  }
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(SafeWriteCrash, AWriterKilledMidWriteLeavesOldOrNewWholeAndTheLinkInPlace) {
  TempDir temp;
  fs::create_directories(temp.dir / "dotfiles");
  const fs::path target = temp.dir / "dotfiles" / "settings.json";
  const fs::path link = temp.dir / "settings.json";
  fs::create_symlink(target, link);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto child = base::process::Child::start({.program = FILES_WRITER_BINARY, .args = {link.string()}},
                                             {.stderr_mode = base::process::ChildStderr::kCapture});
    ASSERT_TRUE(child) << child.error();
    auto ready = child->read_line(10s);
    ASSERT_TRUE(ready && *ready) << child->stderr_data();
    ASSERT_EQ(**ready, "ready");
    // Let it run a varying number of rounds before the kill lands.
    for (int i = 0; i < 100 * (round + 1); ++i) (void)read_text(target);
    ASSERT_TRUE(child->kill());
    auto status = child->wait(10s);
    ASSERT_TRUE(status) << status.error();

    ASSERT_TRUE(fs::is_symlink(link));
    ASSERT_EQ(fs::read_symlink(link), target);
    const std::string text = slurp(target);
    ASSERT_TRUE(text.starts_with("{\"round\": ")) << text.substr(0, 40);
    ASSERT_TRUE(text.ends_with("\"}")) << text.size();
    EXPECT_GE(text.size(), 64u * 1024);
  }
}

}  // namespace
}  // namespace base::files
