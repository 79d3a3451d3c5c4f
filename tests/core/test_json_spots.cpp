#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "json_support.hpp"
#include "small_stack.hpp"

namespace velm {
namespace {

using testing::parse;

// "path@line:column" for every member of the objects outside arrays, in
// document order; "?" for an unknown spot.
std::string listing(const Value& doc, const KeySpots& spots) {
  std::string out;
  auto walk = [&](auto& self, const Value& v, const std::string& path) -> void {
    if (!v.is_object()) return;
    const Object& object = v.as_object();
    for (std::size_t i = 0; i < object.size(); ++i) {
      const Entry& e = object.entries()[i];
      const std::string at = path.empty() ? std::string(e.key.view()) : path + "." + std::string(e.key.view());
      const TextSpot spot = spots.at(object, i);
      if (!out.empty()) out += ' ';
      out += at + "@" + (spot.known() ? std::to_string(spot.line) + ":" + std::to_string(spot.column) : "?");
      self(self, e.value, at);
    }
  };
  walk(walk, doc, "");
  return out;
}

struct SpotCase {
  const char* name;
  std::string text;
  const char* spots;
  std::size_t objects;  // recorded
};

TEST(JsonKeySpots, KeysStandWhereTheTextHasThem) {
  const SpotCase cases[] = {
      {"nested, after strings holding quotes and brackets",
       "{\"a\": \"x\\\"{}[\", \"b\": {\"c\": 1,\n  \"d\": {\"e\": \"]\\\\\"}}, \"f\": 2}",
       "a@1:2 b@1:17 b.c@1:23 b.d@2:3 b.d.e@2:9 f@2:23", 3},
      {"escaped keys", R"({"a\u0062": {"q\"k": 1}, "c": 2})", "ab@1:2 ab.q\"k@1:14 c@1:26", 2},
      {"a repeated key: first place, last spot", R"({"a": 1, "b": 2, "a": 3})", "a@1:18 b@1:10", 1},
      {"a repeated key whose first value is an object with other members",
       "{\"a\": {\"x\": {\"z\": 1}, \"y\": 2},\n \"b\": 0,\n \"a\": {\"x\": {\"w\": 1}}}",
       "a@3:2 a.x@3:8 a.x.w@3:14 b@2:2", 3},
      {"an object, then a number", "{\"a\": {\"x\": 1},\n \"a\": 2}", "a@2:2", 1},
      {"a number, then an object", "{\"a\": 1,\n \"a\": {\"x\": {\"y\": 2}}}", "a@2:2 a.x@2:8 a.x.y@2:14", 3},
      {"an object whose keys come in another order", "{\"a\": {\"y\": 1, \"x\": 2},\n \"a\": {\"x\": 3}}",
       "a@2:2 a.x@2:8", 2},
      {"an object of a scalar, then of an object", "{\"a\": {\"x\": 1},\n \"a\": {\"x\": {\"k\": 1}}}",
       "a@2:2 a.x@2:8 a.x.k@2:14", 3},
      {"repeats within repeats", "{\"a\": {\"x\": 1, \"x\": 2},\n \"a\": {\"x\": 3, \"x\": 4}}", "a@2:2 a.x@2:16", 2},
      {"objects inside arrays", "{\"l\": [{\"x\": 1}, {\"y\": [{\"z\": \"}\"}]}],\n \"m\": {\"n\": [[{}]], \"o\": 1}}",
       "l@1:2 m@2:2 m.n@2:8 m.o@2:21", 2},
      {"CRLF, tabs and multi-byte characters",
       "{\r\n\t\"a\": {\r\n\t\t\"\xC3\xA9\": \"\xC3\xBC\xF0\x9F\x98\x80\", \"k\": 1\r\n\t}\r\n}",
       "a@2:2 a.\xC3\xA9@3:3 a.k@3:14", 2},
      {"minified", R"({"a":{"b":1,"c":[1,{"d":2}],"e":{"f":"g"}},"h":true})", "a@1:2 a.b@1:7 a.c@1:13 a.e@1:29 a.e.f@1:34 h@1:44",
       3},
      {"empty objects", R"({"a": {}, "b": {"c": {}}})", "a@1:2 b@1:11 b.c@1:17", 4},
      {"an empty document", " {} ", "", 1},
      {"a top-level array", R"([{"a": 1}])", "", 0},
  };
  for (const SpotCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Value doc = parse(c.text);
    const KeySpots spots = json_key_spots(c.text, doc);
    EXPECT_EQ(listing(doc, spots), c.spots);
    EXPECT_EQ(spots.objects(), c.objects);
  }
}

// A text that does not match the document ends the walk without a record of
// the objects it was in, and nothing is read outside the text.
TEST(JsonKeySpots, TextThatDoesNotMatchIsNotRecorded) {
  {
    const Value doc = parse(R"({"a": {"b": 1}, "c": {"d": 2}})");
    const KeySpots spots = json_key_spots(R"({"a": {"x": 1}, "c": {"d": 2}})", doc);
    EXPECT_EQ(listing(doc, spots), "a@? a.b@? c@? c.d@1:23");
  }
  {
    const Value doc = parse(R"({"a": {"b": [1]}})");
    EXPECT_EQ(listing(doc, json_key_spots(R"({"a": {"b": 1}})", doc)), "a@? a.b@?");
    EXPECT_EQ(listing(doc, json_key_spots(R"({"a": {"b": [1], "c": 2}})", doc)), "a@? a.b@?");
  }
  // Every cut of a text: the top-level object, whose brace ends the text, is never recorded.
  const std::string text = "{\"a\": {\"x\": \"s\\\"\\u0062\", \"l\": [{\"y\": 1}]},\n \"a\\u0062\": {\"z\": {}}, \"a\": {\"x\": 1}}";
  const Value doc = parse(text);
  for (std::size_t n = 0; n < text.size(); ++n) {
    const KeySpots spots = json_key_spots(std::string_view(text).substr(0, n), doc);
    EXPECT_FALSE(spots.at(doc.as_object(), 0).known()) << n;
  }
  EXPECT_EQ(listing(doc, json_key_spots(text, doc)), "a@2:24 a.x@2:30 ab@2:2 ab.z@2:14");
}

TEST(JsonKeySpots, DeepestTextOnASmallStack) {
  std::string text;
  for (std::size_t i = 1; i < kJsonMaxDepth; ++i) text += "{\"k\":";
  text += "{}";
  text.append(kJsonMaxDepth - 1, '}');
  const Value doc = parse(text);
  std::size_t objects = 0;
  testing::run_on_stack(testing::kSmallThreadStack, [&] { objects = json_key_spots(text, doc).objects(); });
  EXPECT_EQ(objects, kJsonMaxDepth);
}

// ---- every spot starts its key -----------------------------------------------

// Random JSON with what the walk must step over: repeated keys (of objects and
// scalars alike), objects inside arrays, escapes in keys and strings, brackets
// in strings, multi-byte characters, CRLF, tabs, and stretches without space.
class TextMaker {
 public:
  explicit TextMaker(unsigned seed) : rng_(seed) {}

  std::string document(std::size_t members) {
    out_.clear();
    object(0, members);
    return out_;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void space() {
    static const char* const kSpaces[] = {"", "", " ", "\n  ", "\r\n\t", "\t ", "\n"};
    out_ += kSpaces[pick(std::size(kSpaces))];
  }
  void string() {
    static const char* const kStrings[] = {"\"plain\"", "\"q\\\"{[\"", "\"}]\\\\\"", "\"caf\xC3\xA9\"",
                                           "\"\\u0062\\ud83d\\ude00\"", "\"\xF0\x9F\x9A\x80 a long string past sixteen bytes\"",
                                           "\"\""};
    out_ += kStrings[pick(std::size(kStrings))];
  }
  void key() {
    static const char* const kKeys[] = {"\"a\"", "\"b\"", "\"c\"", "\"a\\u0062\"", "\"\\\"q\"", "\"\xE6\x97\xA5\"",
                                        "\"a key longer than fourteen bytes\"", "\"d\"", "\"e\""};
    // A few keys, so that they repeat, and fresh ones.
    if (pick(3) == 0) {
      out_ += "\"k" + std::to_string(fresh_++) + "\"";
    } else {
      out_ += kKeys[pick(std::size(kKeys))];
    }
  }
  void value(std::size_t depth, bool in_array) {
    const std::size_t kind = pick(depth < 6 ? 8 : 5);
    switch (kind) {
      case 0: string(); break;
      case 1: out_ += std::to_string(pick(100000)); break;
      case 2: out_ += "-1.5e3"; break;
      case 3: out_ += pick(2) == 0 ? "true" : "null"; break;
      case 4: string(); break;
      case 5:
      case 6: object(depth + 1, pick(in_array ? 3 : 6)); break;
      default: array(depth + 1); break;
    }
  }
  void object(std::size_t depth, std::size_t members) {
    out_ += '{';
    for (std::size_t i = 0; i < members; ++i) {
      if (i != 0) out_ += ',';
      space();
      key();
      space();
      out_ += ':';
      space();
      value(depth, false);
    }
    space();
    out_ += '}';
  }
  void array(std::size_t depth) {
    out_ += '[';
    for (std::size_t i = 0, n = pick(4); i < n; ++i) {
      if (i != 0) out_ += ',';
      space();
      value(depth, true);
    }
    space();
    out_ += ']';
  }

  std::mt19937 rng_;
  std::string out_;
  std::size_t fresh_ = 0;
};

// The byte offset of a spot, counted back from lines and characters.
std::size_t offset_of(std::string_view text, TextSpot spot) {
  std::size_t at = 0;
  for (std::uint64_t line = 1; line < spot.line; ++line) at = text.find('\n', at) + 1;
  for (std::uint64_t column = 1; column < spot.column; ++column) {
    do ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
  }
  return at;
}

// The JSON string token from `at` on, quotes included, or empty.
std::string_view string_token(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return {};
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return text.substr(at, i + 1 - at);
  }
  return {};
}

TEST(JsonKeySpots, EverySpotStartsItsKeyInGeneratedTexts) {
  TextMaker maker(24);
  for (int round = 0; round < 20; ++round) {
    const std::string text = maker.document(round == 0 ? 2000 : 30);
    const Value doc = parse(text);
    ASSERT_TRUE(doc.is_object());
    const KeySpots spots = json_key_spots(text, doc);
    std::vector<const Object*> open{&doc.as_object()};
    std::size_t objects = 0;
    while (!open.empty()) {
      const Object& object = *open.back();
      open.pop_back();
      ++objects;
      for (std::size_t i = 0; i < object.size(); ++i) {
        const Entry& e = object.entries()[i];
        const TextSpot spot = spots.at(object, i);
        ASSERT_TRUE(spot.known()) << e.key.view();
        const std::string_view token = string_token(text, offset_of(text, spot));
        auto key = read_json(token);
        ASSERT_TRUE(key && key->is_string()) << spot.line << ":" << spot.column;
        EXPECT_EQ(key->as_text(), e.key.view()) << spot.line << ":" << spot.column;
        if (e.value.is_object()) open.push_back(&e.value.as_object());
      }
    }
    EXPECT_EQ(spots.objects(), objects);
  }
}

// A walk shared at a top-level member gives the spots of one walk wherever
// the second part starts: at every quote of generated texts, most of them not
// top-level keys, or keys that repeat, and with documents the texts do not
// match as well.
TEST(JsonKeySpots, AWalkInTwoPartsGivesTheSpotsOfOne) {
  TextMaker maker(77);
  std::size_t shared = 0;
  std::string before;
  for (int round = 0; round < 80; ++round) {
    const std::string text = maker.document(round % 4 == 0 ? 40 : 8);
    const Value doc = round % 5 == 4 && !before.empty() ? parse(before) : parse(text);
    before = text;
    const KeySpots one = json_key_spots(text, doc);
    const std::string expected = listing(doc, one);
    for (std::size_t at = 0; at <= text.size(); ++at) {
      if (at != text.size() && text[at] != '"') continue;
      const KeySpots two = detail::json_key_spots_split(text, doc, at);
      ASSERT_EQ(listing(doc, two), expected) << "split at " << at << " of " << text;
      ASSERT_EQ(two.objects(), one.objects()) << "split at " << at << " of " << text;
      shared += two.spot_count() != one.spot_count();  // the second part ran
    }
  }
  EXPECT_GT(shared, 300u);
  // Documents with keys the text lacks or has out of turn, before the split
  // and after it.
  const std::pair<const char*, const char*> mismatched[] = {
      {R"({"x": 1, "a": 2, "b": {"c": 3}})", R"({"a": 2, "b": {"c": 3}})"},
      {R"({"b": 1, "a": 2, "b": {"c": 3}})", R"({"a": 2, "b": {"c": 3}})"},
      {R"({"a": {"c": 1}, "b": 2})", R"({"a": 2, "b": 2})"},
      {R"({"a": 1, "b": 2, "x": 3})", R"({"a": 1, "b": 2})"},
      {R"({"a": 1, "b": {"c": 2}, "c": 3})", R"({"a": 1, "b": {"d": 2}, "c": 3})"},
  };
  for (const auto& [text, other] : mismatched) {
    const Value doc = parse(other);
    const KeySpots one = json_key_spots(text, doc);
    for (std::size_t at = 0; text[at] != '\0'; ++at) {
      const KeySpots two = detail::json_key_spots_split(text, doc, at);
      EXPECT_EQ(listing(doc, two), listing(doc, one)) << "split at " << at << " of " << text;
      EXPECT_EQ(two.objects(), one.objects()) << "split at " << at << " of " << text;
    }
  }
}

// A text of 10,000 top-level members, each on a line of its own, some keys
// repeating, the values as TextMaker makes them: lines inside them indented
// deeper, or as they come, when some begin like a top-level key.
std::string many_members(bool deeper) {
  TextMaker maker(5);
  std::string text = "{";
  for (int i = 0; i < 10000; ++i) {
    text += i == 0 ? "\n  \"" : ",\n  \"";
    text += i % 97 == 3 ? std::string("again") : "k" + std::to_string(i);
    text += "\": ";
    for (char c : maker.document(8)) {
      text += c;
      if (c == '\n' && deeper) text += "    ";
    }
  }
  return text + "\n}\n";
}

TEST(JsonKeySpots, ASharedWalkGivesTheSpotsOfOne) {
 for (const bool deeper : {true, false}) {
  const std::string text = many_members(deeper);
  ASSERT_GT(text.size(), 2u << 20);
  const Value doc = parse(text);
  const KeySpots one = json_key_spots(text, doc);
  const std::string expected = listing(doc, one);
  auto check = [&](SharedKeyWalk& walk, const char* how) {
    const KeySpots two = walk.take();
    EXPECT_EQ(listing(doc, two), expected) << how;
    EXPECT_EQ(two.objects(), one.objects()) << how;
    return two.spot_count() != one.spot_count();
  };
  {
    SharedKeyWalk walk(text, doc);  // the back half taken before the front starts
    walk.walk_back();
    walk.walk_front();
    const bool shared = check(walk, "back first");
    EXPECT_TRUE(shared || !deeper);
  }
  {
    SharedKeyWalk walk(text, doc);  // the front done before the back asks: nothing left to share
    walk.walk_front();
    walk.walk_back();
    EXPECT_FALSE(check(walk, "front first"));
  }
  for (int round = 0; round < 8; ++round) {
    SharedKeyWalk walk(text, doc);
    std::thread front([&] { walk.walk_front(); });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 700));
    walk.walk_back();
    front.join();
    check(walk, "two threads");
  }
 }
}

}  // namespace
}  // namespace velm
