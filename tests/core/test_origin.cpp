#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json_support.hpp"
#include "random_tree.hpp"

#include "core/inline_layer.hpp"
#include "core/interp/resolve.hpp"
#include "core/merge.hpp"
#include "core/json.hpp"
#include "core/origin/origin.hpp"
#include "core/origin/origin_path.hpp"
#include "core/origin/run.hpp"

namespace velm {
namespace {

using testing::parse;
using testing::random_tree;

std::optional<EnvValue> no_env(std::string_view) { return std::nullopt; }

// The leaves of `doc` (values that are not non-empty objects), as key paths.
void collect_leaves(const Value& doc, std::vector<std::string>& prefix, std::vector<std::vector<std::string>>& out) {
  for (const Entry& entry : doc.as_object()) {
    prefix.emplace_back(entry.key.view());
    if (entry.value.is_object() && !entry.value.as_object().empty()) {
      collect_leaves(entry.value, prefix, out);
    } else {
      out.push_back(prefix);
    }
    prefix.pop_back();
  }
}

bool holds_path(const Value& layer, const std::vector<std::string>& keys) {
  const Value* v = &layer;
  for (const std::string& key : keys) {
    if (!v->is_object()) return false;
    v = v->as_object().find(key);
    if (v == nullptr) return false;
  }
  return true;
}

// The rule origins must follow, checked against the merge itself: a leaf of the
// merged document was set by the last layer that holds its path, deep or
// shallow, and its history lists every layer that holds it.
TEST(Origin, EveryLeafComesFromTheLastLayerHoldingItsPath) {
  for (std::uint64_t round = 0; round < 300; ++round) {
    std::uint64_t seed = round;
    const MergeOptions options{false, round % 3 == 0};
    std::vector<Value> layers;
    const std::size_t count = 2 + round % 3;
    for (std::size_t i = 0; i < count; ++i) layers.push_back(random_tree(seed, 4));
    std::vector<Value> copies, more;
    std::vector<LayerSource> sources;
    for (std::size_t i = 0; i < count; ++i) {
      copies.push_back(deep_copy(layers[i]));
      more.push_back(deep_copy(layers[i]));
      sources.push_back(LayerSource{"L" + std::to_string(i), {}});
    }
    auto merged = merge_layers(std::move(more), options);
    ASSERT_TRUE(merged.has_value());
    std::vector<std::string> prefix;
    std::vector<std::vector<std::string>> leaves;
    collect_leaves(*merged, prefix, leaves);

    OriginRequest request{options, false, {}};
    for (std::size_t k = 0; k < leaves.size(); k += 7) {
      request.explain.emplace_back(leaves[k].begin(), leaves[k].end());
    }
    auto report = trace_origins(std::move(copies), sources, request, no_env);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(write_json(report->document(), false), write_json(*merged, false));

    std::vector<std::pair<std::string, std::string>> got;
    report->for_each_leaf([&](std::string_view path, std::string_view origin, const Value&) {
      got.emplace_back(std::string(path), std::string(origin));
    });
    ASSERT_EQ(got.size(), leaves.size()) << "round " << round;
    // Walked in two ranges of top-level members, as two threads walk a large
    // document, the leaves are the same, in the same order.
    const std::size_t members = report->top_level_size();
    for (std::size_t split = 0; split <= members; split += 1 + members / 3) {
      std::vector<std::pair<std::string, std::string>> halves;
      auto add = [&](std::string_view path, std::string_view origin, const Value&) {
        halves.emplace_back(std::string(path), std::string(origin));
      };
      report->for_each_leaf(add, 0, split);
      report->for_each_leaf(add, split, members);
      ASSERT_EQ(halves, got) << "round " << round << ", split at " << split;
    }
    for (std::size_t k = 0; k < leaves.size(); ++k) {
      const Path keys(leaves[k].begin(), leaves[k].end());
      const std::string path = origin_path(keys);
      EXPECT_EQ(parse_origin_path(got[k].first), keys);
      // Any node's origin, asked alone, is the one its line shows.
      EXPECT_EQ(report->origin_of(keys), got[k].second);
      std::size_t last = count;
      for (std::size_t i = count; i-- > 0;) {
        if (holds_path(layers[i], leaves[k])) {
          last = i;
          break;
        }
      }
      ASSERT_LT(last, count);
      EXPECT_EQ(got[k], std::make_pair(path, "L" + std::to_string(last))) << "round " << round;
    }

    for (const Explained& explained : report->explained()) {
      std::vector<std::string> path;
      for (const Segment& s : explained.path) path.push_back(std::get<std::string>(s));
      std::vector<std::string> setters, expected;
      for (const Change& change : explained.changes) {
        if (change.how == Change::How::Sets) setters.push_back(change.origin);
        EXPECT_EQ(change.holds == Change::Holds::Whole, &change == &explained.changes.front()) << "round " << round;
      }
      for (std::size_t i = count; i-- > 0;) {
        if (holds_path(layers[i], path)) expected.push_back("L" + std::to_string(i));
      }
      EXPECT_EQ(setters, expected) << "round " << round;
    }
  }
}


// A run of origins over JSON texts, their spots walked as the command walks
// them: layer i is named L<i>.
struct Traced {
  std::vector<std::string> texts;
  std::expected<OriginReport, Error> report = std::unexpected(Error("not run"));
  std::vector<std::pair<std::string, std::string>> lines;  // path, origin

  Traced(std::vector<std::string> layers, OriginRequest request) : texts(std::move(layers)) {
    std::vector<Value> docs;
    std::vector<LayerSource> sources;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      docs.push_back(parse(texts[i]));
      sources.push_back(LayerSource{"L" + std::to_string(i), json_key_spots(texts[i], docs.back())});
    }
    report = trace_origins(std::move(docs), sources, request, no_env);
    if (!report) return;
    report->for_each_leaf([&](std::string_view path, std::string_view origin, const Value&) {
      lines.emplace_back(std::string(path), std::string(origin));
    });
  }
  std::string explained() {
    std::string out;
    for (const Explained& e : report->explained()) append_explained(out, e);
    return out;
  }
};

OriginRequest asking(std::vector<std::string> paths, bool interpolate = false, bool shallow = false) {
  OriginRequest request{MergeOptions{false, shallow}, interpolate, {}};
  for (const std::string& text : paths) {
    auto path = parse_origin_path(text);
    EXPECT_TRUE(path.has_value()) << text;
    if (path) request.explain.push_back(std::move(*path));
  }
  return request;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(OriginPath, EveryKeyReadsBack) {
  struct Case {
    Path path;
    const char* shown;
  };
  const Case cases[] = {
      {{std::string("server"), std::string("port")}, "server.port"},
      {{std::string("hosts"), std::string("db.example.com"), std::string("port")}, "hosts.\"db.example.com\".port"},
      {{std::string("")}, "\"\""},
      {{std::string("a"), std::string(""), std::string("b")}, "a.\"\".b"},
      {{std::string("a\tb")}, "\"a\\tb\""},
      {{std::string("a\\x09b")}, "\"a\\\\x09b\""},
      {{std::string("q\"t"), std::string("x[0]")}, "\"q\\\"t\".\"x[0]\""},
      {{std::string("list"), std::uint64_t{3}, std::string("k")}, "list[3].k"},
      {{std::string("caf\xC3\xA9"), std::string("\xE6\x97\xA5")}, "caf\xC3\xA9.\xE6\x97\xA5"},
      // Characters that reorder or hide text, and bytes that are not UTF-8.
      {{std::string("ab\xE2\x80\xAE" "cd")}, "\"ab\\u202ecd\""},
      {{std::string("x\xE2\x80\xA8y\xC2\xA0z\x7F")}, "\"x\\u2028y\\u00a0z\\u007f\""},
      {{std::string("\xFF")}, "\"\\xff\""},
      {{std::string("sp ace")}, "\"sp ace\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin_path(c.path), c.shown);
    auto back = parse_origin_path(c.shown);
    ASSERT_TRUE(back.has_value()) << c.shown;
    EXPECT_EQ(*back, c.path) << c.shown;
  }
  // What a user types without quotes reads as before, spaces included.
  EXPECT_EQ(parse_origin_path("a b.c"), (Path{std::string("a b"), std::string("c")}));
  EXPECT_EQ(parse_origin_path("\"\\u00e9\\ud83d\\ude00\""), (Path{std::string("\xC3\xA9\xF0\x9F\x98\x80")}));
  for (const char* bad : {"", "a..b", "a.", "\"a", "\"a\"b", "a\"b\"", "\"\\q\"", "\"\\u12\"", "\"\\udc00\"", "a[x]", "a]"}) {
    EXPECT_FALSE(parse_origin_path(bad).has_value()) << bad;
  }

  // Random keys from the characters that matter, many times over: a path
  // reads back as itself.
  const std::string pieces[] = {"a", "b", ".", "[", "]", "\"", "\\", " ", "\t", "\x01", "\xC3\xA9",
                                "\xE2\x80\xAE", "\xE2\x80\xA9", "0", "u", "x", "\xF0\x9F\x98\x80", "\xC2\x9B"};
  std::uint64_t seed = 7;
  auto next = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  for (int round = 0; round < 20000; ++round) {
    Path path;
    const std::uint64_t segments = 1 + next(4);
    for (std::uint64_t k = 0; k < segments; ++k) {
      if (k > 0 && next(5) == 0) {
        path.emplace_back(next(1000));
        continue;
      }
      std::string key;
      for (std::uint64_t n = next(5); n > 0; --n) key += pieces[next(std::size(pieces))];
      path.emplace_back(std::move(key));
    }
    const std::string shown = origin_path(path);
    auto back = parse_origin_path(shown);
    ASSERT_TRUE(back.has_value()) << shown;
    ASSERT_EQ(*back, path) << shown;
    for (char c : shown) ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << shown;
  }
}

TEST(Origin, KeysThatLookAlikeHaveLinesOfTheirOwn) {
  Traced t({R"({"p.q": 3, "p": {"q": 4}, "": 5, "a\tb": 6, "a\\x09b": 7, "hosts": {"db.example.com": {"port": 1}}})"},
           asking({"hosts.\"db.example.com\".port", "\"p.q\"", "\"\""}));
  ASSERT_TRUE(t.report.has_value()) << t.report.error().message();
  const std::string& text = t.texts[0];
  auto col = [&](std::string_view key) { return "L0:1:" + std::to_string(text.find(key) + 1); };
  const std::vector<std::pair<std::string, std::string>> want = {
      {"\"p.q\"", col("\"p.q\"")},         {"p.q", col("\"q\"")},
      {"\"\"", col("\"\"")},               {"\"a\\tb\"", col("\"a\\tb\"")},
      {"\"a\\\\x09b\"", col("\"a\\\\x09b\"")}, {"hosts.\"db.example.com\".port", col("\"port\"")},
  };
  EXPECT_EQ(t.lines, want);
  EXPECT_EQ(t.explained(),
            "hosts.\"db.example.com\".port = 1\n  " + col("\"port\"") + "  sets 1  (holds)\n" +
            "\"p.q\" = 3\n  L0:1:2  sets 3  (holds)\n" +
            "\"\" = 5\n  " + col("\"\"") + "  sets 5  (holds)\n");
  // The hint offers paths that can be typed back.
  Traced missing({R"({"hosts": {"db.example.com": 1, "db.example.org": 2}})"}, asking({"hosts.\"db.example.co\""}));
  ASSERT_FALSE(missing.report.has_value());
  EXPECT_EQ(missing.report.error().message(),
            "`hosts.\"db.example.co\"` is not in the merged document\n"
            "help: the nearest paths that are: `hosts.\"db.example.com\"`, `hosts.\"db.example.org\"`");
}

TEST(Origin, HistoriesSayWhatTheMergedValueKeeps) {
  // An object that merged layers holds members of several; an empty object
  // that merged in holds none.
  Traced merged({R"({"a": {"b": {"c": 1, "d": 2}}})", R"({"a": {"b": {"c": 6}}})", R"({"a": {"b": {}}})"},
                asking({"a.b", "a.b.c"}));
  ASSERT_TRUE(merged.report.has_value());
  EXPECT_EQ(merged.explained(),
            "a.b = {\"c\":6,\"d\":2}\n"
            "  L2:1:8  sets {}\n"
            "  L1:1:8  sets {\"c\":6}  (holds members)\n"
            "  L0:1:8  sets {\"c\":1,\"d\":2}  (holds members)\n"
            "a.b.c = 6\n"
            "  L1:1:14  sets 6  (holds)\n"
            "  L0:1:14  sets 1\n");
  // Under --shallow: the layer that replaced the top-level key, and the one it
  // replaced; a first layer replaces nothing.
  Traced shallow({R"({"s": {"r": 0}})", R"({"s": {"p": 3}})", R"({"s": {"r": 1}})", R"({"s": {"p": 1}})"},
                 asking({"s.p"}, false, true));
  ASSERT_TRUE(shallow.report.has_value());
  EXPECT_EQ(shallow.explained(),
            "s.p = 1\n"
            "  L3:1:8  sets 1  (holds)\n"
            "  L2:1:2  replaces `s` of L1:1:2 whole (--shallow) with {\"r\":1}\n"
            "  L1:1:8  sets 3\n");
  // A path that a layer set and a later replacement removed is explained; one
  // that no layer held is still the error.
  Traced removed({R"({"s": {"p": 3}})", R"({"s": {"r": 1}})"}, asking({"s.p"}, false, true));
  ASSERT_TRUE(removed.report.has_value());
  EXPECT_EQ(removed.explained(),
            "s.p: not in the merged document\n"
            "  L1:1:2  replaces `s` of L0:1:2 whole (--shallow) with {\"r\":1}  (removes it)\n"
            "  L0:1:8  sets 3\n");
  Traced replaced({R"({"s": {"p": 3}})", R"({"s": "off"})", R"({"s": {"q": 1}})"}, asking({"s.p"}));
  ASSERT_TRUE(replaced.report.has_value());
  EXPECT_EQ(replaced.explained(),
            "s.p: not in the merged document\n"
            "  L1:1:2  replaces `s` with \"off\"  (removes it)\n"
            "  L0:1:8  sets 3\n");
  Traced never({R"({"s": {"p": 3}})", R"({"s": "off"})"}, asking({"s.x"}));
  ASSERT_FALSE(never.report.has_value());
}

TEST(Origin, ResolutionIsWholeAndItsTextSaysWhatItLeavesOut) {
  std::string text = R"({"v": 1, "s": ")";
  for (int i = 0; i < 3000; ++i) text += "${v}-${w" + std::to_string(i) + "}";
  text += "\"";
  for (int i = 0; i < 3000; ++i) text += ", \"w" + std::to_string(i) + "\": " + std::to_string(i);
  text += "}";
  Traced t({text}, asking({"s"}, true));
  ASSERT_TRUE(t.report.has_value()) << t.report.error().message();
  const Explained& e = t.report->explained().front();
  ASSERT_EQ(e.resolution.size(), 3001u);  // v once, and every w
  EXPECT_EQ(e.resolution.back().reference, "w2999");
  const std::string out = t.explained();
  EXPECT_NE(out.find("\n    w998 = 998  at L0:1:"), std::string::npos);
  EXPECT_EQ(out.find("\n    w999 = "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n    ... and 2001 more references, left out\n")) << out.substr(out.size() - 200);
}

// What a normal run does with a text, interpolating: the yardstick of the
// cost of origins.
double normal_seconds(const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Value> docs;
  docs.push_back(parse(text));
  auto merged = merge_layers(std::move(docs), MergeOptions{});
  auto resolved = interpolate_document(std::move(*merged), no_env);
  EXPECT_TRUE(resolved.has_value());
  if (resolved) {
    EXPECT_FALSE(write_json(*resolved, true).empty());
  }
  return seconds_since(start);
}

// Shapes that cost time in the square of their size when a path was walked
// again for every leaf or every hop (tens of seconds where the normal run
// takes a tenth): each is now within a few times the normal run.
TEST(Origin, CostIsLinearOnChainsAndLongKeys) {
  std::string chain = R"({"c0": {"v": 1})";
  for (int i = 1; i <= 20000; ++i) chain += ", \"c" + std::to_string(i) + "\": \"${c" + std::to_string(i - 1) + "}\"";
  chain += "}";
  double normal = normal_seconds(chain);
  auto start = std::chrono::steady_clock::now();
  Traced links({chain}, asking({"c20000.v"}, true));
  ASSERT_TRUE(links.report.has_value()) << links.report.error().message();
  EXPECT_LT(seconds_since(start), 8 * normal + 0.1);
  ASSERT_EQ(links.lines.size(), 20001u);
  EXPECT_EQ(links.lines.back().second,
            "L0:1:" + std::to_string(chain.find("\"c20000\"") + 1) + " via c19999.v (L0:1:9)");

  std::string deep = R"({"d0": {"n": 1})";
  for (int i = 1; i < 998; ++i) deep += ", \"d" + std::to_string(i) + "\": {\"n\": \"${d" + std::to_string(i - 1) + "}\"}";
  deep += "}";
  normal = normal_seconds(deep);
  start = std::chrono::steady_clock::now();
  Traced nested({deep}, asking({"d997.n"}, true));
  ASSERT_TRUE(nested.report.has_value()) << nested.report.error().message();
  EXPECT_LT(seconds_since(start), 8 * normal + 0.1);
  ASSERT_EQ(nested.lines.size(), 998u);
  EXPECT_TRUE(nested.lines.back().second.ends_with(".n (L0:1:9)")) << nested.lines.back().second.substr(0, 100);

  // The hint for a long path among many long keys.
  std::string keys = "{";
  for (int i = 0; i < 1000; ++i) {
    keys += (i ? ", \"" : "\"") + std::string(2000 - 4, static_cast<char>('a' + i % 26)) + std::to_string(1000 + i) + "\": 1";
  }
  keys += "}";
  start = std::chrono::steady_clock::now();
  Traced hint({keys}, asking({std::string(2000, 'z')}));
  ASSERT_FALSE(hint.report.has_value());
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_NE(hint.report.error().message().find("help: the nearest paths that are: "), std::string::npos);
}

// Many small objects that merge member by member: every object of both
// layers is looked up by its address, in tables far larger than the cache.
// Origins once took three times the normal run's work here (six times in
// the command, whose normal run has both processors); the lookups now overlap
// their misses, and it takes under two. The best of three runs of each, so that a busy machine
// disturbs the ratio less.
TEST(Origin, CostOnManySmallObjectsStaysNearTheNormalRun) {
  std::string a = "{", b = "{";
  for (int i = 0; i < 400000; ++i) {
    const std::string key = "\n \"o" + std::to_string(i) + "\": ";
    a += (i ? "," : "") + key + "{\"a\": " + std::to_string(i) + "}";
    b += (i ? "," : "") + key + "{\"b\": " + std::to_string(i) + "}";
  }
  a += "\n}";
  b += "\n}";
  double normal = 1e9, traced = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    {
      std::vector<Value> docs;
      docs.push_back(parse(a));
      docs.push_back(parse(b));
      auto merged = merge_layers(std::move(docs), MergeOptions{});
      ASSERT_TRUE(merged.has_value());
      ASSERT_FALSE(write_json(*merged, true).empty());
    }
    normal = std::min(normal, seconds_since(start));
    start = std::chrono::steady_clock::now();
    {
      std::vector<Value> docs;
      std::vector<LayerSource> sources;
      for (const std::string* text : {&a, &b}) {
        docs.push_back(parse(*text));
        sources.push_back(LayerSource{"L", json_key_spots(*text, docs.back())});
      }
      auto report = trace_origins(std::move(docs), sources, OriginRequest{}, no_env);
      ASSERT_TRUE(report.has_value());
      std::string out;
      std::size_t lines = 0;
      report->for_each_leaf([&](std::string_view path, std::string_view origin, const Value&) {
        out += origin;
        out += '\t';
        out += path;
        out += '\n';
        ++lines;
      });
      ASSERT_EQ(lines, 800000u);
    }
    traced = std::min(traced, seconds_since(start));
  }
  // The bound leaves room for the C++ library's allocator: with libc++ the
  // ratio is about 2.6, with libstdc++ about 1.8.
  EXPECT_LT(traced, 4 * normal) << "origins " << traced << " s, normal run " << normal << " s";
}

TEST(Origin, AnyNodeHasTheOriginItsKeyGives) {
  Traced t({R"({"a": {"b": {"c": 1}, "l": [1, {"x": 2}]}, "t": {"u": 1}})", R"({"a": {"b": {"d": 2}}, "r": "${t}"})"},
           asking({}, true));
  ASSERT_TRUE(t.report.has_value()) << t.report.error().message();
  const OriginReport& r = *t.report;
  auto at = [&](std::string text) { return r.origin_of(*parse_origin_path(text)); };
  EXPECT_EQ(r.origin_of({}), "L0");
  EXPECT_EQ(at("a"), "L0:1:2");
  EXPECT_EQ(at("a.b"), "L0:1:8");
  EXPECT_EQ(at("a.b.d"), "L1:1:14");
  EXPECT_EQ(at("a.l"), "L0:1:23");
  EXPECT_EQ(at("a.l[1]"), "L0:1:23");
  EXPECT_EQ(at("a.l[1].x"), "L0:1:23");
  EXPECT_EQ(at("r"), "L1:1:24 via t (L0:1:44)");
  EXPECT_EQ(at("r.u"), "L1:1:24 via t.u (L0:1:50)");
  EXPECT_EQ(at("a.x"), std::nullopt);
  EXPECT_EQ(at("a.l[2]"), std::nullopt);
}

// From the inputs of a run, as a check of the merged document would ask:
// the origin of any node, files and --set layers alike.
TEST(Origin, TracedInputsAnswerForAnyNode) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velm-origin-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".json");
  std::ofstream(file) << "{\n  \"db\": {\"hosts\": [\"a\", \"b\"], \"port\": 1}\n}\n";
  OriginJob job;
  job.files = {file.string()};
  auto assignment = parse_assignment("db.port=2");
  ASSERT_TRUE(assignment.has_value());
  auto layer = build_inline_layer(std::move(*assignment));
  ASSERT_TRUE(layer.has_value());
  job.set_layers.push_back(std::move(*layer));
  job.set_names.push_back("--set db.port=2");
  auto report = trace_inputs(job, no_env);
  std::filesystem::remove(file);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const std::string name = file.string();
  EXPECT_EQ(report->origin_of({}), name);
  EXPECT_EQ(report->origin_of({std::string("db")}), name + ":2:3");
  EXPECT_EQ(report->origin_of({std::string("db"), std::string("hosts"), std::uint64_t{1}}), name + ":2:10");
  EXPECT_EQ(report->origin_of({std::string("db"), std::string("port")}), "--set db.port=2");
  EXPECT_EQ(report->origin_of({std::string("nope")}), std::nullopt);
}

}  // namespace
}  // namespace velm
