#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "core/platform/platform.hpp"
#if defined(VELM_PLATFORM_POSIX)
#include <sys/stat.h>  // mkfifo
#include <unistd.h>    // pipe
#endif

#include "core/cores.hpp"
#include "core/load.hpp"
#include "core/utf8.hpp"

namespace velm {
namespace {

namespace fs = std::filesystem;

// The system's own text: Windows words it its own way (and its emulators theirs).
#if defined(VELM_PLATFORM_WINDOWS)
const std::string kNotFoundText = platform::error_text(2) + " (os error 2)";
#else
const std::string kNotFoundText = "No such file or directory (os error 2)";
#endif

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velm-load-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, std::string_view content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string chain(const std::vector<std::string>& files, std::optional<Format> format = std::nullopt) {
    auto layers = load_layers(files, format);
    if (layers) return "ok";
    std::string text = layers.error().message();
    for (const Error* e = layers.error().cause(); e != nullptr; e = e->cause()) text += " / " + e->message();
    return text;
  }

  fs::path dir_;
};

TEST(InferFormat, ExtensionsFoldAsciiCase) {
  struct Case {
    const char* path;
    std::optional<Format> format;
  };
  const Case cases[] = {
      {"a.json", Format::Json}, {"config.JSON", Format::Json}, {"settings.Toml", Format::Toml},
      {"dir.d/b.toml", Format::Toml}, {".json", std::nullopt}, {"notes", std::nullopt},
      {"a.json5", std::nullopt}, {"a.", std::nullopt}, {"a.jsonc", std::nullopt},
      {"a.json.bak", std::nullopt}, {"a.yaml", std::nullopt}, {"..", std::nullopt},
      {"/", std::nullopt}, {"x/.toml", std::nullopt}, {"a.json/", Format::Json}, {"d/a.toml/.", Format::Toml},
      {".", std::nullopt}, {"a/..", std::nullopt}, {"..json", Format::Json},
  };
  for (const Case& c : cases) EXPECT_EQ(infer_format(c.path), c.format) << c.path;
}

TEST_F(Load, ChecksComeInTheirOrder) {
  std::string missing_yaml = (dir_ / "x.yaml").string();
  EXPECT_EQ(chain({missing_yaml}), "cannot infer a format from `" + missing_yaml + "`");
  fs::create_directories(dir_ / "conf.json");
  std::string conf = (dir_ / "conf.json").string();
  EXPECT_EQ(chain({conf}), "`" + conf + "` is a directory; velm takes files as layers");
  EXPECT_EQ(chain({conf}, Format::Toml), "`" + conf + "` is a directory; velm takes files as layers");
  std::string missing = (dir_ / "b.json").string();
  EXPECT_EQ(chain({missing}), "reading `" + missing + "` / " + kNotFoundText);
  auto err = load_layers({missing}, std::nullopt).error();
  ASSERT_NE(err.find<OsError>(), nullptr);
  EXPECT_EQ(err.find<OsError>()->kind(), OsError::Kind::NotFound);
  EXPECT_EQ(chain({"-"}), "`-` reads stdin, which has no extension");
}

TEST_F(Load, ContentFailuresNameTheirFile) {
  std::string latin1 = file("l.json", "{\"a\": \"\xE9\"}");
  EXPECT_EQ(chain({latin1}), "reading `" + latin1 + "` / stream did not contain valid UTF-8");
  // A JSON text is checked for UTF-8 as it is parsed; a text that is not UTF-8
  // fails as such, before any fault of its syntax, wherever the bytes are.
  for (std::string text : {"{\"a\": 1,, \"b\": \"\xE9\"}", "{\"a\": \xE9}", "{\"\xC3\": 1}"}) {
    std::string path = file("u.json", text);
    EXPECT_EQ(chain({path}), "reading `" + path + "` / stream did not contain valid UTF-8") << text;
  }
  std::string bare = file("bare.json", "{\"a\": \xC3\xA9}");
  EXPECT_EQ(chain({bare}), bare + ": invalid JSON / expected value at line 1 column 7");
  std::string arr = file("arr.json", "[1, 2]");
  EXPECT_EQ(chain({arr}), arr + ": expected an object at the top level, found array");
  std::string bad = file("bad.json", "{\"a\":");
  EXPECT_EQ(chain({bad}), bad + ": invalid JSON / EOF while parsing a value at line 1 column 5");
  std::string empty = file("empty.json", "");
  EXPECT_EQ(chain({empty}), empty + ": invalid JSON / EOF while parsing a value at line 1 column 0");
  std::string nul = file("zeros.json", std::string(4, '\0'));  // not nul.json, which names the null device on Windows
  EXPECT_EQ(chain({nul}), nul + ": invalid JSON / expected value at line 1 column 1");
#if defined(VELM_PLATFORM_WINDOWS)
  const std::string null_device = "NUL";
#else
  const std::string null_device = "/dev/null";
#endif
  EXPECT_EQ(chain({null_device}, Format::Json), null_device + ": invalid JSON / EOF while parsing a value at line 1 column 0");
}

TEST_F(Load, FirstFailureStopsLoading) {
  std::string a = file("a.json", "{\"a\": 1}");
  std::string bad = file("bad.json", "oops");
  std::string c = (dir_ / "c.json").string();
#if defined(VELM_PLATFORM_POSIX)
  // c.json is a FIFO with no writer: opening it would block forever.
  ASSERT_EQ(::mkfifo(c.c_str(), 0600), 0);
#endif
  EXPECT_EQ(chain({a, bad, c}), bad + ": invalid JSON / expected value at line 1 column 1");
}

TEST_F(Load, OverrideAppliesToEveryFileAndLayersKeepTheirFormat) {
  std::string a = file("a.json", "{\"x\": 1}");
  std::string b = file("b.json", "{\"y\": 2}");
  auto layers = load_layers({a, b}, Format::Json);
  ASSERT_TRUE(layers.has_value());
  ASSERT_EQ(layers->size(), 2u);
  EXPECT_EQ((*layers)[1].format, Format::Json);
  EXPECT_TRUE((*layers)[1].doc.as_object().find("y") != nullptr);
}

TEST_F(Load, ReadsLargeFilesAndPipesWhole) {
  std::string big(50 * 1024 * 1024 + 17, ' ');
  big[0] = '{';
  big[big.size() - 1] = '}';
  std::string path = file("big.json", big);
  EXPECT_EQ(chain({path}), "ok");

#if defined(VELM_PLATFORM_POSIX)
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string payload(300000, 'x');
  std::thread writer([&] {
    (void)!::write(fds[1], payload.data(), payload.size());
    ::close(fds[1]);
  });
  platform::File in = platform::File::borrow(fds[0]);
  auto text = read_all(in);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), payload.size());
#else
  GTEST_SKIP() << "pipes are read through a descriptor only where the platform layer has them";
#endif
}

// Large files are read in two halves at once: from wherever the descriptor
// stands, byte for byte, leaving it at the end as a plain read would.
TEST_F(Load, ReadsLargeFilesWholeFromTheirOffset) {
  std::string content(9 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 23);
  std::string path = file("halves.json", content);
  for (std::size_t skip : {std::size_t{0}, std::size_t{1001}, std::size_t{6 * 1024 * 1024}}) {
    auto file = platform::File::open(path);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->seek(skip).has_value());
    auto text = read_all(*file);
    EXPECT_EQ(file->position(), content.size());
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(*text == std::string_view(content).substr(skip)) << "from offset " << skip;
  }
}

// Large files are checked for UTF-8 by the threads that read them, a piece at
// a time, cut where a character starts: a sequence across a cut, or a fault on
// either side of one or right at it, counts as in the whole text.
TEST_F(Load, LargeFilesAreCheckedForUtf8AcrossPieces) {
  struct Case {
    std::ptrdiff_t at;  // from a cut between pieces
    std::string bytes;
  };
  const Case cases[] = {
      {-1, "\xC3\xA9"},          {-2, "\xE2\x82\xAC"},     {-1, "\xE2\x82\xAC"},
      {-3, "\xF0\x9F\x98\x80"}, {-2, "\xF0\x9F\x98\x80"}, {-1, "\xF0\x9F\x98\x80"},
      {0, "\xF0\x9F\x98\x80"},  {0, "\x80"},                 {-1, "\xE2\x82"},
      {-2, "\x80\x80\x80\x80\x80"}, {-1, "\xC3\xA9\xA9"}, {-3, "\xF0\x9F\x98\x80\x80"},
      {-1000, "\xFF"},            {40, "\xC3"},                 {1, "\xED\xA0\x80"},
      {-4, "\xC3\xA9\xC3\xA9\xC3\xA9"}, {-4, "\x80\x80\x80\x80"}, {0, "\x80\x80\x80\x80"},
  };
  // Files of four pieces and more (the last one short) on their own; a file of
  // a megabyte and a half, in two halves, only with a standby thread at hand.
  constexpr std::size_t kLarge = 3 * detail::kReadPiece + 100, kSmall = 3 * 512 * 1024 + 100;
  const std::pair<std::size_t, std::size_t> files[] = {
      {kLarge, detail::kReadPiece}, {kLarge, 3 * detail::kReadPiece}, {kSmall, detail::read_piece(kSmall)}};
  for (const auto& [size, cut] : files) {
    std::optional<StandbyThread> standby;
    if (size == kSmall) standby.emplace();
    for (const Case& c : cases) {
      std::string content(size, 'x');
      content.replace(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(cut) + c.at), c.bytes.size(), c.bytes);
      std::string path = file("utf8.json", content);
      Utf8 utf8 = Utf8::Unknown;
      auto file = platform::File::open(path);
      ASSERT_TRUE(file.has_value());
      auto text = read_all(*file, {}, &utf8);
      ASSERT_TRUE(text.has_value());
      ASSERT_EQ(*text, content);
      if (!have_second_core()) {
        EXPECT_EQ(utf8, Utf8::Unknown);  // read by one thread and left to the caller
        continue;
      }
      EXPECT_EQ(utf8, is_valid_utf8(content) ? Utf8::Valid : Utf8::Invalid) << "cut " << cut << ", at " << c.at;
    }
  }
}

// Large JSON files are read and parsed by two threads, which check the
// strings they read: a byte that is not UTF-8 late in the text still fails
// the file as such, before a fault of its syntax earlier on.
TEST_F(Load, LargeJsonFilesAreCheckedForUtf8AsTheyAreParsed) {
  std::string text = "{\n";
  for (int i = 0; text.size() < 3 * detail::kReadPiece; ++i) {
    text += "  \"k" + std::to_string(i) + "\": [\"" + std::string(30, 'x') + "\", 1],\n";
  }
  text += "  \"last\": \"" + std::string(30, 'x') + "\"\n}\n";
  const std::size_t late = text.rfind(std::string(30, 'x')), early = text.find(",\n", 100);
  std::optional<StandbyThread> standby(std::in_place);
  DocumentArena arena;
  std::string valid = text;
  valid.replace(late, 2, "\xC3\xA9");
  EXPECT_EQ(load_layers({file("valid.json", valid)}, std::nullopt)->at(0).doc.as_object().find("last")->as_text(),
            "\xC3\xA9" + std::string(28, 'x'));
  std::string invalid = text;
  invalid.replace(late, 1, "\xE9");
  std::string path = file("invalid.json", invalid);
  EXPECT_EQ(chain({path}), "reading `" + path + "` / stream did not contain valid UTF-8");
  invalid.replace(early, 1, ";");
  path = file("both.json", invalid);
  EXPECT_EQ(chain({path}), "reading `" + path + "` / stream did not contain valid UTF-8");
  path = file("syntax.json", text.replace(early, 1, ";"));
  EXPECT_EQ(chain({path}).substr(0, path.size() + 16), path + ": invalid JSON /");
}

TEST_F(Load, RecycledBufferCarriesEveryTextAndComesBack) {
  // A large text first, then smaller ones read into its storage, then a larger
  // one that needs new storage: each layer is its own file's document.
  std::string large = "{\"a\": \"" + std::string(100000, 'a') + "\"}";
  std::string paths[] = {file("1.json", large), file("2.toml", "b = 2\n"), file("3.json", "{\"c\": [3]}"),
                         file("4.json", "{\"d\": \"" + std::string(300000, 'd') + "\"}")};
  std::string buffer;
  auto layers = load_layers({paths[0], paths[1], paths[2], paths[3]}, std::nullopt, &buffer);
  ASSERT_TRUE(layers.has_value());
  EXPECT_EQ((*layers)[0].doc.as_object().find("a")->as_text(), std::string(100000, 'a'));
  EXPECT_EQ((*layers)[1].doc.as_object().find("b")->as_number().i, 2);
  EXPECT_EQ((*layers)[2].doc.as_object().find("c")->as_array().size(), 1u);
  EXPECT_EQ((*layers)[3].doc.as_object().find("d")->as_text(), std::string(300000, 'd'));
  EXPECT_EQ((*layers)[1].text_size, 6u);
  EXPECT_EQ(buffer.size(), 300009u);  // the last text, in the storage handed back
  EXPECT_GE(buffer.capacity(), 300009u);

  // A read into storage that is larger than the text keeps that storage.
  const char* storage = buffer.data();
  auto source = read_source(paths[1], std::nullopt, std::move(buffer));
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->text, "b = 2\n");
  EXPECT_EQ(source->text.data(), storage);
}

// Runs keep a second thread ready only for inputs that may split their work.
TEST_F(Load, InputsMaySplitFromAMegabyteTogether) {
  std::string half = file("half.json", std::string(512 * 1024, ' ') + "{}");
  std::string small = file("small.json", "{}");
  std::string big = file("big.json", std::string(1024 * 1024, ' ') + "{}");
  EXPECT_FALSE(inputs_may_split({}));
  EXPECT_FALSE(inputs_may_split({small, half, small}));
  EXPECT_TRUE(inputs_may_split({half, half}));
  EXPECT_TRUE(inputs_may_split({small, big}));
  EXPECT_TRUE(inputs_may_split({small, "-"}));  // stdin's size is not known
  EXPECT_TRUE(inputs_may_split({(dir_ / "missing.json").string()}));
  EXPECT_FALSE(inputs_may_split({dir_.string()}));  // a directory is refused before any reading
}

}  // namespace
}  // namespace velm
