#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/platform/platform.hpp"

namespace velm::platform {
namespace {

namespace fs = std::filesystem;

class PlatformFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velm-platform-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(PlatformFile, PathStatusTellsKindAndSize) {
  std::string path = file("a.json", std::string(1234, 'x'));
  auto regular = path_status(path);
  ASSERT_TRUE(regular.has_value());
  EXPECT_EQ(regular->kind, PathStatus::Kind::Regular);
  EXPECT_EQ(regular->size, 1234u);
  auto dir = path_status(dir_.string());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->kind, PathStatus::Kind::Directory);
  EXPECT_FALSE(path_status((dir_ / "missing.json").string()).has_value());
  EXPECT_FALSE(path_status((dir_ / "missing" / "a.json").string()).has_value());
}

TEST_F(PlatformFile, MissingFilesAndFoldersAreNotFound) {
  for (const fs::path& missing : {dir_ / "missing.json", dir_ / "missing" / "a.json"}) {
    auto opened = File::open(missing.string());
    ASSERT_FALSE(opened.has_value()) << missing;
    EXPECT_EQ(opened.error().kind(), OsError::Kind::NotFound) << opened.error().message();
    const std::string message = opened.error().message();
    const std::string code = " (os error " + std::to_string(opened.error().code) + ")";
    // The system's description, then the code; no line break or period between.
    ASSERT_GT(message.size(), code.size() + 1) << message;
    EXPECT_TRUE(message.ends_with(code)) << message;
    EXPECT_NE(message[message.size() - code.size() - 1], '.') << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// Reads at offsets from two threads at once, then plain reads from a seek: each
// sees its own bytes, whichever order the system serves them in.
TEST_F(PlatformFile, ReadsAtOffsetsFromTwoThreadsAndFromThePosition) {
  std::string content(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  auto file = File::open(this->file("data.bin", content));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->regular_size(), content.size());

  constexpr std::size_t kPiece = 64 * 1024 + 3;
  std::string read(content.size() + 100, '\0');
  bool failed[2] = {false, false};
  auto reader = [&](int half) {
    for (std::size_t at = half * kPiece; at < read.size(); at += 2 * kPiece) {
      auto n = file->read_at(read.data() + at, std::min(kPiece, read.size() - at), at);
      if (!n || *n != std::min(kPiece, content.size() - std::min(content.size(), at))) failed[half] = true;
    }
  };
  std::thread other(reader, 1);
  reader(0);
  other.join();
  EXPECT_FALSE(failed[0] || failed[1]);
  EXPECT_TRUE(std::string_view(read).substr(0, content.size()) == content);

  ASSERT_TRUE(file->seek(content.size() - 10).has_value());
  EXPECT_EQ(file->position(), content.size() - 10);
  char tail[32];
  std::size_t got = 0;
  for (;;) {
    auto n = file->read(tail + got, sizeof tail - got);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(std::string_view(tail, got), std::string_view(content).substr(content.size() - 10));
  EXPECT_EQ(file->position(), content.size());
}

// A file moved into another, over an open one and onto itself, stays open and
// keeps its size once every moved-from File is gone: only the last owner closes
// it. (A stray close would free the handle for the next file opened, whose
// bytes the read below would then see.)
TEST_F(PlatformFile, MovedFileStaysOpenUntilItsLastOwnerCloses) {
  const std::string content = "0123456789";
  auto first = File::open(file("a.json", content));
  auto kept = File::open(file("b.json", "other bytes"));
  ASSERT_TRUE(first.has_value() && kept.has_value());
  {
    File moved(std::move(*first));
    File& same = moved;
    moved = std::move(same);
    *kept = std::move(moved);  // over b.json, still open
  }
  first = File::open(file("c.json", "later"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(kept->regular_size(), content.size());
  char buf[32];
  auto n = kept->read_at(buf, sizeof buf, 0);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(std::string_view(buf, *n), content);
}

TEST(Platform, RandomBytesDifferFromDrawToDraw) {
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_FALSE(std::equal(a, a + sizeof a, b));
  // 64 bytes from a uniform source show dozens of distinct values, and odd sizes are filled to the end.
  EXPECT_GT(std::set<unsigned char>(a, a + sizeof a).size(), 32u);
  unsigned char odd[7] = {};
  bool tail_set = false;
  for (int draw = 0; draw < 8 && !tail_set; ++draw) {
    ASSERT_TRUE(random_bytes(odd, sizeof odd));
    tail_set = odd[6] != 0;
  }
  EXPECT_TRUE(tail_set);
}

TEST(Platform, RunsOnANewThreadAndWaitsForIt) {
  struct Seen {
    std::thread::id id;
    int touched = 0;
  } seen;
  ASSERT_TRUE(run_on_new_thread(
      256 * 1024,
      [](void* arg) {
        auto* s = static_cast<Seen*>(arg);
        s->id = std::this_thread::get_id();
        // Some of the stack asked for is used: a thread given less would crash.
        volatile char frame[96 * 1024];
        for (std::size_t i = 0; i < sizeof frame; i += 512) frame[i] = static_cast<char>(i / 1024);
        s->touched = frame[sizeof frame - 512];
      },
      &seen));
  EXPECT_NE(seen.id, std::this_thread::get_id());
  EXPECT_EQ(seen.touched, 95);
  EXPECT_GE(usable_processors(), 1u);
}

}  // namespace
}  // namespace velm::platform
