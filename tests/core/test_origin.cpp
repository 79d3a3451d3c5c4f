#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "random_tree.hpp"

#include "core/merge.hpp"
#include "core/json.hpp"
#include "core/origin.hpp"

namespace velm {
namespace {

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
      std::string path;
      for (const std::string& key : leaves[k]) path += (path.empty() ? "" : ".") + key;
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
        EXPECT_EQ(change.holds, &change == &explained.changes.front()) << "round " << round;
      }
      for (std::size_t i = count; i-- > 0;) {
        if (holds_path(layers[i], path)) expected.push_back("L" + std::to_string(i));
      }
      EXPECT_EQ(setters, expected) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace velm
