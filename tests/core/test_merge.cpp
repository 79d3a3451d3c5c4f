#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "random_tree.hpp"
#include "small_stack.hpp"

#include "core/arena.hpp"
#include "core/cores.hpp"
#include "core/json.hpp"
#include "core/merge.hpp"

namespace velm {
namespace {

using testing::random_tree;

std::vector<Value> layers(std::initializer_list<const char*> texts) {
  std::vector<Value> out;
  for (const char* text : texts) out.push_back(std::move(*read_json(text)));
  return out;
}

std::string merged(std::initializer_list<const char*> texts, MergeOptions options = {}) {
  auto v = merge_layers(layers(texts), options);
  if (!v) return "error: " + v.error().message();
  return write_json(*v, false);
}

TEST(Merge, DeepShallowAndOrder) {
  struct Case {
    std::initializer_list<const char*> layers;
    MergeOptions options;
    const char* result;
  };
  const Case cases[] = {
      {{R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3,"z":4}})"}, {}, R"({"a":{"x":1,"y":3,"z":4}})"},
      {{R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3,"z":4}})"}, {false, true}, R"({"a":{"y":3,"z":4}})"},
      {{R"({"b":1,"a":1})", R"({"a":2,"c":3})"}, {}, R"({"b":1,"a":2,"c":3})"},
      {{R"({"a":[1,2]})", R"({"a":[3]})"}, {}, R"({"a":[3]})"},
      {{R"({"a":{"x":1}})", R"({"a":null})", R"({"a":{"y":2}})"}, {}, R"({"a":{"y":2}})"},
      {{R"({"a":1})", R"({"a":{"b":2}})"}, {}, R"({"a":{"b":2}})"},
      {{R"({"a":{"b":2}})", R"({"a":1})"}, {}, R"({"a":1})"},
      {{R"({"n":1})", R"({"n":1.5})"}, {true, false}, R"({"n":1.5})"},
      {{R"({"db":{"port":1}})", R"({"db":{"host":"h"}})"}, {true, true}, R"({"db":{"host":"h"}})"},
      {{R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":3},"e":[]}})"}, {}, R"({"a":{"b":{"c":3,"d":2},"e":[]}})"},
      {{}, {}, "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(merged(c.layers, c.options), c.result);
}

TEST(Merge, StrictReportsTheFirstConflictWithItsPath) {
  MergeOptions strict{true, false};
  EXPECT_EQ(merged({R"({"db":{"port":5432}})", R"({"db":{"port":"5432"}})"}, strict),
            "error: type conflict at `db.port`: number would be replaced by string");
  EXPECT_EQ(merged({R"({"a":"x"})", R"({"a":null})"}, strict),
            "error: type conflict at `a`: string would be replaced by null");
  EXPECT_EQ(merged({R"({"a":null})", R"({"a":"x"})"}, strict),
            "error: type conflict at `a`: null would be replaced by string");
  EXPECT_EQ(merged({R"({"db":{}})", R"({"db":[]})"}, {true, true}),
            "error: type conflict at `db`: object would be replaced by array");
  EXPECT_EQ(merged({R"({"x":{"a.b":1}})", R"({"x":{"a.b":"s"}})"}, strict),
            "error: type conflict at `x.a.b`: number would be replaced by string");
  // Only the first conflict in layer order, then key order, is reported.
  EXPECT_EQ(merged({R"({"a":1,"b":1})", R"({"b":"x","a":"y"})", R"({"a":[]})"}, strict),
            "error: type conflict at `b`: number would be replaced by string");
  // Every kind replaced by every kind, nested and at the top level, deep and
  // shallow: a change of kind is refused whatever the old value is (an array
  // and an object included), and a value of the same kind replaces.
  const char* values[] = {"null", "true", "1", R"("s")", "[1,2]", R"({"x":1})", "datetime"};
  auto value = [](const char* text) {
    return std::string_view(text) == "datetime" ? Value::datetime("1979-05-27") : std::move(*read_json(text));
  };
  for (const char* old_text : values) {
    for (const char* new_text : values) {
      for (bool shallow : {false, true}) {
        for (bool nested : {false, true}) {
          auto layer = [&](const char* text) {
            Value inner = value(text);
            if (nested) {
              Value holder = Value::object();
              holder.as_object().insert(std::string_view("b"), std::move(inner));
              inner = std::move(holder);
            }
            Value doc = Value::object();
            doc.as_object().insert(std::string_view("a"), std::move(inner));
            return doc;
          };
          std::vector<Value> docs;
          docs.push_back(layer(old_text));
          docs.push_back(layer(new_text));
          const Value incoming = layer(new_text);
          auto result = merge_layers(std::move(docs), MergeOptions{true, shallow});
          const std::string old_kind = kind_name(value(old_text)), new_kind = kind_name(value(new_text));
          const std::string where = std::string(old_text) + " then " + new_text + (shallow ? " shallow" : "") +
                                    (nested ? " nested" : "");
          if (old_kind == new_kind) {
            ASSERT_TRUE(result.has_value()) << where << ": " << result.error().message();
            EXPECT_TRUE(*result == incoming) << where;
          } else if (shallow && nested) {
            ASSERT_TRUE(result.has_value()) << where;  // the objects under `a` hold the change
            EXPECT_TRUE(*result == incoming) << where;
          } else {
            ASSERT_FALSE(result.has_value()) << where << " gave " << write_json(*result, false);
            EXPECT_EQ(result.error().message(), "type conflict at `" + std::string(nested ? "a.b" : "a") + "`: " +
                                                    old_kind + " would be replaced by " + new_kind)
                << where;
          }
        }
      }
    }
  }
  std::vector<Value> top;
  top.push_back(Value::object());
  top.push_back(Value::from_int(1));
  EXPECT_EQ(merge_layers(std::move(top), strict).error().message(),
            "type conflict at `<root>`: object would be replaced by number");
}

// Going down one member at a time, as the rule reads.
void merge_by_rule(Value& target, Value incoming) {
  if (!target.is_object() || !incoming.is_object()) {
    target = std::move(incoming);
    return;
  }
  for (Entry& entry : incoming.as_object().take_entries()) {
    if (Value* existing = target.as_object().find(entry.key.view())) {
      merge_by_rule(*existing, std::move(entry.value));
    } else {
      target.as_object().append_new(std::move(entry.key), std::move(entry.value));
    }
  }
}

TEST(Merge, LevelAtATimeGivesWhatGoingDownGives) {
  for (std::uint64_t round = 0; round < 200; ++round) {
    std::uint64_t seed = round;
    std::vector<Value> docs;
    for (int i = 0; i < 3; ++i) docs.push_back(random_tree(seed, 5));
    Value expected = Value::object();
    for (const Value& doc : docs) merge_by_rule(expected, deep_copy(doc));
    auto v = merge_layers(std::move(docs), {});
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(write_json(*v, false), write_json(expected, false)) << "round " << round;
  }
}

// Wide objects, at the top and below it: lookups of many keys at once and new
// keys appended a batch at a time give what going down one member at a time
// gives, on one thread and on two, and the merged objects find every key.
TEST(Merge, WideObjectsMergeAsGoingDownDoes) {
  auto key = [](int k) {
    return k % 9 == 0 ? "a key too long to sit inline " + std::to_string(k) : "k" + std::to_string(k);
  };
  // Members key(at(0)) to key(at(count - 1)); every fiftieth an object of forty.
  auto wide = [&](int count, int sign, auto at) {
    Value doc = Value::object();
    for (int i = 0; i < count; ++i) {
      const int k = at(i);
      Value value = Value::from_int(sign * k);
      if (k % 50 == 0) {
        value = Value::object();
        for (int j = 0; j < 40; ++j) value.as_object().insert(key(at(j)), Value::from_int(sign * j));
      }
      doc.as_object().insert(key(k), std::move(value));
    }
    return doc;
  };
  auto in_order = [](int i) { return i; };
  // Every third key of [0, 30000) and as many new ones, in turns.
  auto met_and_new = [](int i) { return i % 2 == 0 ? 3 * i : 30000 + 3 * i; };
  for (std::chrono::nanoseconds after : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(0)}) {
    // The overlays meet keys of the base and bring new ones, at the top and below it.
    std::vector<Value> docs;
    docs.push_back(wide(30000, 1, in_order));
    docs.push_back(wide(20000, -1, met_and_new));
    Value nested = Value::object();
    nested.as_object().insert("k100", wide(5000, 1, met_and_new));
    docs.push_back(std::move(nested));
    Value expected = Value::object();
    for (const Value& doc : docs) merge_by_rule(expected, deep_copy(doc));
    auto v = detail::merge_layers_split(std::move(docs), {}, detail::MergeSplit::timed(after));
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(*v == expected);
    for (const Value* obj : {&*v, v->as_object().find("k100")}) {
      for (const Entry& e : obj->as_object()) ASSERT_EQ(obj->as_object().find(e.key.view()), &e.value);
    }
  }
}

// Layers large enough that a second thread takes members from the back, with
// new keys between existing ones and type conflicts at chosen members: the
// result, its order and the first conflict are those of merging alone.
TEST(Merge, TwoThreadsMergeAsOneDoes) {
  constexpr int kMembers = 48;
  auto base = [] {
    Value doc = Value::object();
    for (int i = 0; i < kMembers; ++i) {
      Value member = Value::object();
      for (int k = 0; k < 400; ++k) member.as_object().insert("k" + std::to_string(k), Value::from_int(k));
      member.as_object().insert("deep", Value::object());
      doc.as_object().insert("m" + std::to_string(i), std::move(member));
    }
    return doc;
  };
  // Overlays members in reverse order, a new key after each; `conflicts` get a string for an integer.
  auto overlay = [](std::initializer_list<int> conflicts) {
    Value doc = Value::object();
    for (int i = kMembers; i-- > 0;) {
      Value member = Value::object();
      for (int k = i % 3; k < 400; k += 3) member.as_object().insert("k" + std::to_string(k), Value::from_int(-k));
      for (int c : conflicts) {
        if (c == i) member.as_object().insert("k7", Value::string("x"));
      }
      member.as_object().insert("new" + std::to_string(i), Value::array());
      Value deep = Value::object();
      deep.as_object().insert("d", Value::from_int(i));
      member.as_object().insert("deep", std::move(deep));
      doc.as_object().insert("m" + std::to_string(i), std::move(member));
      doc.as_object().insert("n" + std::to_string(i), Value::from_int(i));
    }
    return doc;
  };
  auto run = [&](std::initializer_list<int> conflicts, MergeOptions options, std::chrono::nanoseconds after) {
    std::vector<Value> docs;
    docs.push_back(base());
    docs.push_back(overlay(conflicts));
    auto v = detail::merge_layers_split(std::move(docs), options, detail::MergeSplit::timed(after));
    return v ? write_json(*v, false) : "error: " + v.error().message();
  };
  const std::chrono::nanoseconds alone = std::chrono::nanoseconds::max();
  for (bool in_arena : {false, true}) {
    // In a run's arena, the second thread is the run's standby thread.
    std::optional<StandbyThread> standby;
    std::optional<DocumentArena> arena;
    if (in_arena) {
      standby.emplace();
      arena.emplace();
    }
    for (MergeOptions options : {MergeOptions{}, MergeOptions{false, true}, MergeOptions{true, false}}) {
      for (auto conflicts : {std::initializer_list<int>{}, {0}, {kMembers - 1}, {kMembers / 2}, {3, kMembers - 2}}) {
        std::string expected = run(conflicts, options, alone);
        if (options.strict && conflicts.size() > 0) {
          // Members are overlaid last first: the conflict met first is the highest.
          EXPECT_EQ(expected, "error: type conflict at `m" + std::to_string(std::max(conflicts)) +
                                  ".k7`: number would be replaced by string");
        }
        for (int repeat = 0; repeat < 3; ++repeat) {
          EXPECT_EQ(run(conflicts, options, std::chrono::nanoseconds(0)), expected)
              << "strict " << options.strict << " shallow " << options.shallow << " arena " << in_arena;
        }
      }
    }
  }
}


struct Rng {
  std::uint64_t state;
  std::uint64_t operator()(std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  }
};

// A layer over `base`: each scalar kept, changed within its kind or, one time
// in `odds` (never when 0), changed to another kind; each object member kept,
// dropped or followed by a new one; objects sometimes made scalars or empty.
Value overlay_of(const Value& base, Rng& rng, std::uint64_t odds) {
  if (base.is_object()) {
    Value out = Value::object();
    if (odds != 0 && rng(odds * 4) == 0) return Value::from_int(1);
    for (const Entry& e : base.as_object()) {
      const std::uint64_t roll = rng(10);
      if (roll < 7) out.as_object().insert(e.key.view(), overlay_of(e.value, rng, odds));
      if (roll == 8) out.as_object().insert(std::string(e.key.view()) + "+", Value::from_int(8));
    }
    return out;
  }
  if (odds != 0 && rng(odds) == 0) return base.kind() == Kind::String ? Value() : Value::string("changed");
  if (base.kind() == Kind::Number) return Value::from_float(static_cast<double>(rng(100)) / 4);
  return deep_copy(base);
}

std::string outcome(std::expected<Value, MergeError> v) {
  return v ? write_json(*v, false) : "error: " + v.error().message();
}

std::vector<Value> copies(const std::vector<Value>& docs) {
  std::vector<Value> out;
  for (const Value& doc : docs) out.push_back(deep_copy(doc));
  return out;
}

const MergeOptions kAllOptions[] = {{}, {true, false}, {false, true}, {true, true}};

// A layer's top-level members shared by two threads, at every start, with
// blocks of every size and the threads taking members in every order: each
// result and each error (the first conflict in merge order, its path
// included) is the one of merging alone. The turns make the interleavings
// chosen here, whatever the scheduling.
TEST(Merge, SplitAtAnyPointMergesAsOneThreadDoes) {
  StandbyThread standby;
  const auto alone = detail::MergeSplit::timed(std::chrono::nanoseconds::max());
  for (std::uint64_t round = 0; round < 150; ++round) {
    Rng rng{round};
    std::uint64_t seed = round;
    Value base = Value::object();
    const std::uint64_t members = 2 + rng(40);
    for (std::uint64_t m = 0; m < members; ++m) {
      base.as_object().insert("m" + std::to_string(m), rng(5) == 0 ? Value::from_int(1) : random_tree(seed, 2));
    }
    const std::uint64_t odds[] = {0, 400, 60, 8};
    std::vector<Value> docs;
    docs.push_back(std::move(base));
    docs.push_back(overlay_of(docs[0], rng, odds[round % 4]));
    if (round % 3 == 0) docs.push_back(overlay_of(docs[0], rng, odds[(round / 4) % 4]));

    for (const MergeOptions& options : kAllOptions) {
      const std::string expected = outcome(detail::merge_layers_split(copies(docs), options, alone));
      for (int schedule = 0; schedule < 6; ++schedule) {
        detail::MergeSplit split;
        split.after_members = rng(members - 1);
        const std::size_t blocks[] = {0, 1, 2, 3, 7};
        split.block = blocks[rng(5)];
        std::string turns;
        for (std::uint64_t t = rng(12); t > 0; --t) turns += rng(3) == 0 ? 'f' : 'b';
        split.turns = turns;
        ASSERT_EQ(outcome(detail::merge_layers_split(copies(docs), options, split)), expected)
            << "round " << round << " strict " << options.strict << " shallow " << options.shallow
            << " after " << split.after_members << " block " << split.block << " turns " << turns;
      }
    }
  }
}

// 2,000 members of 100 numbers each, two of them turned to strings near the
// end: when the second thread meets the later one first, having claimed the
// earlier one with it, the earlier one is still the one reported.
TEST(Merge, SplitReportsTheFirstConflictWhenTheBackMeetsALaterOne) {
  StandbyThread standby;
  auto layer = [](bool conflicts) {
    Value doc = Value::object();
    for (int k = 0; k < 2000; ++k) {
      Value member = Value::object();
      for (int s = 0; s < 100; ++s) {
        const bool x = conflicts && s == 0 && (k == 1997 || k == 1999);
        member.as_object().insert("s" + std::to_string(s), x ? Value::string("x") : Value::from_int(s));
      }
      doc.as_object().insert("k" + std::to_string(k), std::move(member));
    }
    return doc;
  };
  std::vector<Value> docs;
  docs.push_back(layer(false));
  docs.push_back(layer(true));
  const std::string first = "error: type conflict at `k1997.s0`: number would be replaced by string";
  ASSERT_EQ(outcome(detail::merge_layers_split(copies(docs), {true, false},
                                               detail::MergeSplit::timed(std::chrono::nanoseconds::max()))),
            first);
  detail::MergeSplit back_first;  // the back takes k1999 before anything else is merged
  back_first.after_members = 0;
  back_first.turns = "b";
  EXPECT_EQ(outcome(detail::merge_layers_split(copies(docs), {true, false}, back_first)), first);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(outcome(detail::merge_layers_split(copies(docs), {true, false},
                                                 detail::MergeSplit::timed(std::chrono::nanoseconds(0)))),
              first);
  }
}

// kMaxNesting levels of objects under "a", the deepest holding `bottom`.
Value chain(const char* bottom) {
  Value doc = std::move(*read_json(bottom));
  for (std::size_t level = 1; level < kMaxNesting; ++level) {
    Value up = Value::object();
    up.as_object().insert("a", std::move(doc));
    doc = std::move(up);
  }
  return doc;
}

std::string chain_text(const std::string& bottom) {
  std::string text;
  for (std::size_t level = 1; level < kMaxNesting; ++level) text += "{\"a\":";
  return text + bottom + std::string(kMaxNesting - 1, '}');
}

// Merges meet at the deepest nesting on a small thread stack, a strict
// conflict at the bottom keeping its whole path; in a split too, the front
// thread (the one with the small stack) taking the deep member.
TEST(Merge, DeepestNestingOnASmallStack) {
  StandbyThread standby;
  std::string where;
  for (std::size_t level = 1; level < kMaxNesting; ++level) where += "a.";
  struct Case {
    MergeOptions options;
    const char* overlay;
    std::string result;
  };
  const Case cases[] = {
      {{}, R"({"y":3,"z":4})", chain_text(R"({"x":1,"y":3,"z":4})")},
      {{true, false}, R"({"y":3,"z":4})", chain_text(R"({"x":1,"y":3,"z":4})")},
      {{false, true}, R"({"y":3,"z":4})", chain_text(R"({"y":3,"z":4})")},
      {{true, false}, R"({"z":4,"y":"s"})",
       "error: type conflict at `" + where + "y`: number would be replaced by string"},
      {{true, false}, R"({"y":[]})", "error: type conflict at `" + where + "y`: number would be replaced by array"},
  };
  for (const Case& c : cases) {
    for (bool split : {false, true}) {
      std::vector<Value> docs;
      docs.push_back(chain(R"({"x":1,"y":2})"));
      docs.push_back(chain(c.overlay));
      for (Value& doc : docs) doc.as_object().insert("p", Value::from_int(1));
      detail::MergeSplit how = detail::MergeSplit::timed(std::chrono::nanoseconds::max());
      if (split) {
        how.after_members = 0;
        how.turns = "fb";
      }
      std::optional<std::expected<Value, MergeError>> v;
      testing::run_on_stack(testing::kSmallThreadStack,
                            [&] { v.emplace(detail::merge_layers_split(std::move(docs), c.options, how)); });
      std::string expected = c.result;
      if (expected.starts_with("{")) expected.insert(expected.size() - 1, ",\"p\":1");
      EXPECT_EQ(outcome(std::move(*v)), expected) << "strict " << c.options.strict << " split " << split;
    }
  }
}

}  // namespace
}  // namespace velm
