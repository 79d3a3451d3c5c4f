// Origins: where each value of the merged document was set, and a path's history through the layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/interp/resolve.hpp"
#include "core/origin/key_spots.hpp"
#include "core/merge.hpp"
#include "core/path.hpp"
#include "core/value.hpp"

namespace velm {

// One layer as origins name it.
struct LayerSource {
  std::string name;  // FILE as given, "<stdin>", "--set ARG" or "override"
  KeySpots spots;    // where its keys stand; empty for a layer without a text
};

// One layer's part in a path's history.
struct Change {
  enum class How : std::uint8_t {
    Sets,              // the layer holds the path itself
    ReplacesAncestor,  // it sets an ancestor of the path to something that is not an object
    ReplacesWhole,     // under --shallow, it replaces the path's top-level key, which an earlier layer set, whole
  };
  // What of it the merged document keeps.
  enum class Holds : std::uint8_t {
    Nothing,
    Whole,    // the path's value is this layer's
    Members,  // the path's value is an object that merged layers, and some of its members are this layer's
  };
  How how = How::Sets;
  std::string origin;  // where the layer set it
  Path path;           // the path it set: the one asked about, or the ancestor
  Value value;         // what it set there, as it stood in that layer
  Holds holds = Holds::Nothing;
  std::string replaced;  // ReplacesWhole: where the layer it replaced set the top-level key
  bool removes = false;  // the path is not in the merged document, and this change removed it
};

// One reference met while resolving a value: `depth` 0 for the references of
// the value itself, one more for those of each referent.
struct ResolutionStep {
  std::size_t depth = 0;
  std::string reference;  // the target as a path, or env:NAME
  std::string origin;     // where the target was set; empty for the environment
  Value value;            // what the reference resolved to
  bool seen = false;      // its own references were listed above
};

// The history of one path asked about.
struct Explained {
  Path path;             // as asked
  Path subject;          // whose history it is: the path, cut at its first index, or at
                         // the value holding the reference that made it
  Value value;           // the path's value in the merged document
  bool removed = false;  // the path is not in the merged document: a layer set it, and the newest
                         // change, a replacement, removed it
  std::vector<Change> changes;  // newest first
  bool interpolated = false;
  Value held;                   // with interpolation: the subject's value before it, holding references
  std::string held_origin;      // and where it was set
  std::vector<ResolutionStep> resolution;  // every step, however many
};

struct OriginRequest {
  MergeOptions merge;
  bool interpolate = false;
  std::vector<Path> explain;
};

// What tracing produced: the merged (and resolved) document and the origin of
// each of its leaves; a leaf is any value but a non-empty object, so an array
// is one leaf.
class OriginReport {
 public:
  OriginReport();
  ~OriginReport();
  OriginReport(OriginReport&&) noexcept;
  OriginReport& operator=(OriginReport&&) noexcept;

  const Value& document() const noexcept;
  // Drops the documents and values the report holds, which live in the run's
  // document arena, on this thread; what is left may be freed on any thread.
  void release_documents() noexcept;
  // Hands the document out; for_each_leaf sees nothing after it.
  Value take_document() noexcept;
  // Calls `leaf` for every leaf in document order with its path as
  // display_path writes it, its origin and its value. Origins:
  // FILE:LINE:COLUMN, "--set ARG" or "override"; a value built from references
  // adds " via " and each reference's target with its own origin in
  // parentheses, the environment as env:NAME.
  // Only the leaves under the top-level members [first, last) when given: the
  // calls for consecutive ranges, one after another, are the calls for all.
  // The report is only read, so ranges may be walked on several threads.
  void for_each_leaf(const std::function<void(std::string_view path, std::string_view origin, const Value& value)>& leaf,
                     std::size_t first = 0, std::size_t last = SIZE_MAX) const;
  std::size_t top_level_size() const noexcept;
  // The size of the texts the layers were read from, when the caller noted it.
  std::size_t input_bytes() const noexcept { return input_bytes_; }
  void set_input_bytes(std::size_t bytes) noexcept { input_bytes_ = bytes; }
  // The origin of any node of the document (after interpolation, when it was
  // asked), in the form for_each_leaf gives a leaf's, for reports that name
  // where an offending value was set: a member of an object has the spot of
  // its key (so an object has the spot of the key that made it, and a value
  // copied by a whole-string reference adds " via " and the copy's target);
  // an array element has its array's origin; the root has the name of the
  // first layer whose object it started as. nullopt when `path` names no node
  // of the document. It costs the length of the path and of its keys (plus,
  // with interpolation, the references of the value named), whatever the
  // size of the document; the document must not have been released or taken.
  std::optional<std::string> origin_of(const Path& path) const;
  std::vector<Explained>& explained() noexcept;

  struct State;

 private:
  friend std::expected<OriginReport, Error> trace_origins(std::vector<Value>, std::vector<LayerSource>&,
                                                          const OriginRequest&, const EnvLookup&,
                                                          const std::function<void()>&);
  std::unique_ptr<State> state_;
  std::size_t input_bytes_ = 0;
};

// Merges `layers` (and resolves references when asked) as merge_layers and
// interpolate_document would, with the same errors, and reports where every
// value came from. `sources` names the layers, in the same order, and is taken
// over. Their spots may still be being found when the call starts: it reads
// them only after `spots_ready` (when given) returns, and first folds the
// layers without them. A path of `request.explain` that is not in the result
// is an error with a hint naming the nearest paths that are.
std::expected<OriginReport, Error> trace_origins(std::vector<Value> layers, std::vector<LayerSource>& sources,
                                                 const OriginRequest& request, const EnvLookup& env,
                                                 const std::function<void()>& spots_ready = {});

// The explanation as the command writes it: a block per path.
void append_explained(std::string& out, const Explained& explained);

// A value on one line: compact JSON, a datetime as its text in quotes, and
// non-finite floats as nan, inf and -inf; the characters that reorder a line
// escaped as \u202e (see has_reordering).
void append_compact(std::string& out, const Value& value);
// Whether a string of `value`, or a key inside it, holds such a character.
bool holds_reordering(const Value& value);

}  // namespace velm
