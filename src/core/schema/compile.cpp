// Compiling a schema: its documents scanned for identifiers, references resolved, keywords checked and laid out.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/load.hpp"
#include "core/schema/compiled.hpp"
#include "core/schema/meta_schemas.hpp"
#include "core/schema/uri.hpp"

namespace velm::schema {
namespace {

// The draft whose rules a subschema follows; it picks the keyword set and how references and
// identifiers behave.
enum class Draft : std::uint8_t { Draft7, Draft2019, Draft2020 };

// One bit per vocabulary, combined in Dialect::vocabs; compile_node compiles a keyword only when
// its vocabulary's bit is set.
enum Vocab : std::uint16_t {
  kCore = 1,
  kApplicator = 2,
  kUnevaluated = 4,
  kValidation = 8,
  kMetaData = 16,
  kFormatAnnotation = 32,
  kFormatAssertion = 64,
  kContent = 128,
  // All vocabularies but format assertion, so by default format is only asserted when the options
  // ask for it.
  kAllVocabs = 0xFF & ~kFormatAssertion,
};

struct Dialect {
  Draft draft = Draft::Draft2020;
  std::uint16_t vocabs = kAllVocabs;
};

constexpr std::string_view kDraft7Uri = "http://json-schema.org/draft-07/schema";
constexpr std::string_view kDraft2019Uri = "https://json-schema.org/draft/2019-09/schema";
constexpr std::string_view kDraft2020Uri = "https://json-schema.org/draft/2020-12/schema";

std::optional<Draft> known_draft(std::string_view uri) {
  // Draft 7 is accepted under both http and https.
  if (uri == kDraft7Uri || uri == "https://json-schema.org/draft-07/schema") return Draft::Draft7;
  if (uri == kDraft2019Uri) return Draft::Draft2019;
  if (uri == kDraft2020Uri) return Draft::Draft2020;
  return std::nullopt;
}

// Maps a vocabulary URI to its bits; the 2019-09 applicator vocabulary also carries the
// unevaluated keywords, so it sets both bits. An unknown URI gives nothing.
std::optional<std::uint16_t> vocab_bit(std::string_view uri) {
  static const std::pair<std::string_view, std::uint16_t> kVocabs[] = {
      {"https://json-schema.org/draft/2020-12/vocab/core", kCore},
      {"https://json-schema.org/draft/2020-12/vocab/applicator", kApplicator},
      {"https://json-schema.org/draft/2020-12/vocab/unevaluated", kUnevaluated},
      {"https://json-schema.org/draft/2020-12/vocab/validation", kValidation},
      {"https://json-schema.org/draft/2020-12/vocab/meta-data", kMetaData},
      {"https://json-schema.org/draft/2020-12/vocab/format-annotation", kFormatAnnotation},
      {"https://json-schema.org/draft/2020-12/vocab/format-assertion", kFormatAssertion},
      {"https://json-schema.org/draft/2020-12/vocab/content", kContent},
      {"https://json-schema.org/draft/2019-09/vocab/core", kCore},
      {"https://json-schema.org/draft/2019-09/vocab/applicator", kApplicator | kUnevaluated},
      {"https://json-schema.org/draft/2019-09/vocab/validation", kValidation},
      {"https://json-schema.org/draft/2019-09/vocab/meta-data", kMetaData},
      {"https://json-schema.org/draft/2019-09/vocab/format", kFormatAnnotation},
      {"https://json-schema.org/draft/2019-09/vocab/content", kContent},
  };
  for (const auto& [name, bit] : kVocabs) {
    if (name == uri) return bit;
  }
  return std::nullopt;
}

// Where a subschema stands and what governs it.
struct Info {
  // Index into docs_ and out_->documents, which are filled in step.
  std::uint32_t doc = 0;
  std::string pointer;  // from the document's root, escaped
  std::string base;     // the URI its relative references resolve against
  Dialect dialect;
  // Index into resources_ and out_->resources, which new_resource keeps in step.
  std::uint32_t resource = 0;
};

// A schema resource as compiling sees it: its URI, its root value, whether that root sets
// $recursiveAnchor, and its $dynamicAnchors, which run compiles into nodes once all documents are
// in.
struct ResourceRec {
  std::string uri;
  // Points into a document owned by out_->documents.
  const Value* root = nullptr;
  bool recursive_anchor = false;
  std::vector<std::pair<std::string, const Value*>> dynamic_anchors;
};

struct DocRec {
  // uri is absolute and without fragment.
  std::string name;  // how locations in it are written
  std::string uri;
};

// Appends one escaped JSON Pointer token: "a/b~c" becomes "/a~1b~0c".
void append_pointer_token(std::string& out, std::string_view token) {
  out += '/';
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

const Value* member(const Value& v, std::string_view key) {
  // Any value that is not an object has no members.
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

std::optional<std::string_view> string_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_text();
}

// Booleans are schemas too: true accepts everything and false rejects everything.
bool is_schema_value(const Value& v) { return v.is_object() || v.kind() == Kind::Bool; }

// Keywords whose values are schemas, by shape.
constexpr std::string_view kSingleSchema[] = {"additionalProperties", "additionalItems", "unevaluatedItems",
                                              "unevaluatedProperties", "contains", "propertyNames", "not",
                                              "if", "then", "else", "items", "contentSchema"};
// "items" is in this list and the single-schema one, so scan follows whichever shape its value
// has.
constexpr std::string_view kSchemaArrays[] = {"allOf", "anyOf", "oneOf", "prefixItems", "items"};
constexpr std::string_view kSchemaMaps[] = {"properties", "patternProperties", "$defs", "definitions",
                                            "dependentSchemas", "dependencies"};

// Builds the flat node list in out_ in stages: scan records an Info for each subschema and
// registers its URIs and anchors, node_for hands out node ids lazily and queues values, drain
// compiles queued values into keyword lists, and the post-passes mark scope sensitivity, build
// name probes and refuse cycles.
class Compiler {
 public:
  // Keeps references to the options and to the output pointer, so both must outlive the compiler.
  Compiler(const Options& options, std::unique_ptr<Compiled>& out) : options_(options), out_(out) {}

  std::expected<void, Error> run(std::unique_ptr<Value> schema, std::string name, std::string base_uri) {
    const Value* root = schema.get();
    // Checked before anything else, so a bad root is reported at "name#".
    if (!is_schema_value(*root)) return fault(name + "#", "a schema must be an object or a boolean");
    Dialect dialect;
    if (!options_.default_dialect.empty()) {
      // docs_ is still empty here, so errors in the default dialect are located as "(default
      // dialect)".
      auto d = dialect_of(options_.default_dialect, Info{0, "", "", dialect, 0});
      if (!d) return std::unexpected(d.error());
      dialect = *d;
    }
    // The base URI loses its fragment; the root becomes document 0 and resource 0.
    auto added = add_document(std::move(schema), std::move(name), std::string(uri_without_fragment(base_uri)),
                              dialect);
    if (!added) return std::unexpected(added.error());
    // Documents that references name are read before any reference is
    // resolved, so that an `$id` one of them declares is known to all.
    while (!prefetch_.empty()) {
      // Each entry carries the Info of the place that referenced the document, which gives its
      // dialect and error location.
      auto [uri, from] = std::move(prefetch_.back());
      prefetch_.pop_back();
      // Documents loaded meanwhile are skipped; a failure is dropped here.
      if (!by_uri_.contains(uri)) (void)document_at(uri, from);  // a failure is reported where the reference stands
    }
    // Nothing has a node yet, so the root gets id 0.
    auto id = node_for(root);
    if (!id) return std::unexpected(id.error());
    out_->root = *id;
    // Dynamic anchors are where dynamic references may land at run time, and
    // recursive resources' roots where recursive ones may: compiled too, until
    // no new document comes in.
    std::size_t done_resources = 0;
    // Compiling references can load documents that add resources, whose anchors need nodes too;
    // each pass handles only the resources added since the last, and the loop ends when a drain
    // adds none.
    while (true) {
      if (auto done = drain(); !done) return done;
      if (done_resources == resources_.size()) break;
      for (std::size_t r = done_resources; r < resources_.size(); ++r) {
        for (const auto& [anchor, target] : resources_[r].dynamic_anchors) {
          auto n = node_for(target);
          if (!n) return std::unexpected(n.error());
          // out_->resources[r] matches resources_[r] because new_resource pushes to both.
          out_->resources[r].dynamic_anchors.emplace_back(anchor, *n);
        }
        out_->resources[r].recursive_anchor = resources_[r].recursive_anchor;
        if (resources_[r].recursive_anchor) {
          auto n = node_for(resources_[r].root);
          if (!n) return std::unexpected(n.error());
          out_->resources[r].root_node = *n;
        }
      }
      done_resources = resources_.size();
    }
    // These passes need every node in place: scope marking walks all edges, and the cycle check
    // runs last over the finished graph.
    mark_scope_sensitive();
    make_probes();
    return check_cycles();
  }

 private:
  // Failures are not cached, so a bad pattern is compiled again and reports its error each time it
  // is met.
  std::expected<Regex, std::string> regex(std::string_view pattern) {
    std::string key(pattern);
    if (auto it = regexes_.find(key); it != regexes_.end()) return it->second;
    auto re = Regex::compile(pattern);
    if (re) regexes_.emplace(std::move(key), *re);
    return re;
  }

  // Builds a schema fault with its location, ready to return from any expected-returning step.
  std::unexpected<Error> fault(std::string location, std::string what) {
    return std::unexpected(Error::of(SchemaFault{std::move(location), std::move(what)}));
  }

  // Document name, "#", pointer, then the keyword: name "s.json", pointer "/properties/a" and
  // keyword "type" give "s.json#/properties/a/type". A doc index past docs_ belongs only to the
  // default dialect's placeholder.
  std::string location_of(const Info& info, std::string_view keyword = {}) const {
    std::string loc = (info.doc < docs_.size() ? docs_[info.doc].name : std::string("(default dialect)")) + "#" + info.pointer;
    if (!keyword.empty()) append_pointer_token(loc, keyword);
    return loc;
  }

  std::uint32_t new_resource(std::string uri, const Value* root) {
    // Pushed to both vectors so their indices agree; the output copy starts without a recursive
    // anchor or root node.
    resources_.push_back({std::move(uri), root, false, {}});
    out_->resources.push_back({resources_.back().uri, false, kNoNode, {}});
    return static_cast<std::uint32_t>(resources_.size() - 1);
  }

  // The document moves into out_->documents, so every Value pointer kept in the maps stays valid;
  // its URI maps to its root, it gets its own resource, and it is scanned at once.
  std::expected<std::uint32_t, Error> add_document(std::unique_ptr<Value> doc, std::string name, std::string uri,
                                                   Dialect dialect) {
    const Value* root = doc.get();
    std::uint32_t index = static_cast<std::uint32_t>(docs_.size());
    docs_.push_back({std::move(name), uri});
    out_->documents.push_back(std::move(doc));
    // emplace keeps an existing entry, so the first value registered under a URI wins.
    by_uri_.emplace(uri, root);
    Info info{index, "", uri, dialect, new_resource(uri, root)};
    if (auto scanned = scan(*root, std::move(info), true); !scanned) return std::unexpected(scanned.error());
    return index;
  }

  // The dialect a `$schema` names: a draft, or a meta-schema of one whose
  // `$vocabulary` chooses the keywords.
  std::expected<Dialect, Error> dialect_of(std::string_view uri_text, const Info& where, int depth = 0) {
    std::string uri(uri_text);
    // A trailing empty fragment is dropped, so ".../schema#" matches the known drafts.
    if (uri.ends_with('#')) uri.pop_back();
    if (auto draft = known_draft(uri)) return Dialect{*draft, kAllVocabs};
    auto fail = [&](std::string what) { return fault(location_of(where, "$schema"), std::move(what)); };
    // A chain deeper than 8 meta-schemas is refused, which also ends a loop.
    if (depth > 8) return fail("meta-schemas name each other in a loop");
    // Loading the meta-schema adds it as a document and scans it.
    auto meta = document_at(uri, where);
    if (!meta) return fail("unknown meta-schema \"" + uri + "\": " + meta.error().message());
    const Value& m = **meta;
    auto meta_schema = string_member(m, "$schema");
    if (!meta_schema) return fail("the meta-schema \"" + uri + "\" names no draft in its $schema");
    // A meta-schema's own $schema gives its base dialect, read where that meta-schema stands.
    auto base = dialect_of(*meta_schema, info_.at(&m), depth + 1);
    if (!base) return base;
    Dialect d = *base;
    // A $vocabulary, ignored in draft 7, replaces the inherited set: {".../core": true,
    // ".../validation": true} leaves only core and validation, so applicator keywords are then
    // skipped. Unknown vocabularies fail only when required (true), and core is always kept.
    if (const Value* vocabs = member(m, "$vocabulary"); vocabs != nullptr && vocabs->is_object() &&
                                                        d.draft != Draft::Draft7) {
      d.vocabs = 0;
      for (const Entry& e : vocabs->as_object()) {
        auto bit = vocab_bit(e.key.view());
        if (bit) {
          d.vocabs |= *bit;
        } else if (e.value.kind() == Kind::Bool && e.value.as_bool()) {
          return fail("the meta-schema \"" + uri + "\" requires the vocabulary \"" + std::string(e.key.view()) +
                      "\", which velm does not know");
        }
      }
      d.vocabs |= kCore;
    }
    return d;
  }

  // Walks a schema, noting where every subschema stands and registering the
  // resources and anchors it declares.
  std::expected<void, Error> scan(const Value& v, Info info, bool document_root) {
    // A value reached twice keeps the Info from its first scan.
    if (info_.contains(&v)) return {};
    if (!v.is_object()) {
      info_.emplace(&v, std::move(info));
      return {};
    }
    const Value* id = member(v, "$id");
    // $schema counts only at a document root or beside an $id, that is, at a resource root.
    if (auto meta = string_member(v, "$schema"); meta && (document_root || id != nullptr)) {
      auto d = dialect_of(*meta, info);
      if (!d) return std::unexpected(d.error());
      info.dialect = *d;
    }
    const bool draft7 = info.dialect.draft == Draft::Draft7;
    // Queues the document a $ref names for prefetch when it is a file not yet loaded; other URIs
    // are loaded when the reference is resolved.
    auto note_reference = [&](const Info& where) {
      if (auto ref = string_member(v, "$ref")) {
        std::string uri(uri_without_fragment(resolve_uri(where.base, *ref)));
        if (is_file_uri(uri) && !by_uri_.contains(uri)) prefetch_.emplace_back(std::move(uri), where);
      }
    };
    // In draft 7, a $ref hides its siblings, $id included, so nothing below it is scanned.
    if (draft7 && member(v, "$ref") != nullptr) {
      note_reference(info);
      info_.emplace(&v, std::move(info));
      return {};
    }
    if (id != nullptr && id->is_string()) {
      std::string_view text = id->as_text();
      // A draft 7 $id of the form "#name" is a plain anchor under the current base.
      if (draft7 && text.starts_with('#')) {
        by_uri_.emplace(info.base + std::string(text), &v);
      } else {
        std::string resolved = resolve_uri(info.base, text);
        std::string fragment(uri_fragment(resolved));
        std::string base(uri_without_fragment(resolved));
        // An $id that keeps the enclosing base starts no resource; at a document root it renames
        // the document's resource instead of adding one.
        if (base != info.base || document_root) {
          if (document_root) {
            resources_[info.resource].uri = base;
            out_->resources[info.resource].uri = base;
          } else {
            info.resource = new_resource(base, &v);
          }
          info.base = base;
          by_uri_.emplace(base, &v);
        }
        // Draft 7 ids with a fragment also act as anchors.
        if (draft7 && !fragment.empty()) by_uri_.emplace(base + "#" + fragment, &v);
      }
    }
    if (!draft7) {
      // Each anchor is registered as "base#name", resolved against the base in effect here.
      if (auto anchor = string_member(v, "$anchor")) by_uri_.emplace(info.base + "#" + std::string(*anchor), &v);
      if (info.dialect.draft == Draft::Draft2020) {
        // A $dynamicAnchor is also a plain anchor, and is remembered on its resource for dynamic
        // references.
        if (auto anchor = string_member(v, "$dynamicAnchor")) {
          by_uri_.emplace(info.base + "#" + std::string(*anchor), &v);
          resources_[info.resource].dynamic_anchors.emplace_back(std::string(*anchor), &v);
        }
      } else if (const Value* ra = member(v, "$recursiveAnchor"); ra != nullptr && ra->kind() == Kind::Bool &&
                                                                   ra->as_bool() && resources_[info.resource].root == &v) {
        resources_[info.resource].recursive_anchor = true;
      }
    }
    // Recorded after base and resource are updated, so children inherit them.
    auto [it, inserted] = info_.emplace(&v, info);
    (void)it;
    // Another scan reached this value meanwhile, and its children are left to that one.
    if (!inserted) return {};
    note_reference(info);
    // Builds the child's pointer: key "properties" with member "a/b" gives "/properties/a~1b", and
    // key "allOf" with index 2 gives "/allOf/2".
    auto child = [&](const Value& c, std::string_view k1, std::optional<std::string_view> k2,
                     std::optional<std::size_t> index) -> std::expected<void, Error> {
      Info ci = info;
      append_pointer_token(ci.pointer, k1);
      if (k2) append_pointer_token(ci.pointer, *k2);
      if (index) ci.pointer += "/" + std::to_string(*index);
      return scan(c, std::move(ci), false);
    };
    for (const Entry& e : v.as_object()) {
      std::string_view key = e.key.view();
      const Value& c = e.value;
      // Values of the wrong shape are skipped here and reported by compile_node.
      if (std::find(std::begin(kSingleSchema), std::end(kSingleSchema), key) != std::end(kSingleSchema) &&
          is_schema_value(c)) {
        if (auto r = child(c, key, std::nullopt, std::nullopt); !r) return r;
      } else if (std::find(std::begin(kSchemaArrays), std::end(kSchemaArrays), key) != std::end(kSchemaArrays) &&
                 c.is_array()) {
        const Array& items = c.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (auto r = child(items[i], key, std::nullopt, i); !r) return r;
        }
      } else if (std::find(std::begin(kSchemaMaps), std::end(kSchemaMaps), key) != std::end(kSchemaMaps) &&
                 c.is_object()) {
        for (const Entry& m : c.as_object()) {
          // Members that are not schemas, such as the string arrays of "dependencies", are
          // skipped.
          if (is_schema_value(m.value)) {
            if (auto r = child(m.value, key, m.key.view(), std::nullopt); !r) return r;
          }
        }
      }
    }
    return {};
  }

  // The root of the document an absolute URI (without fragment) names: one
  // loaded already, a meta-schema, or one the retriever or the file system gives.
  std::expected<const Value*, Error> document_at(const std::string& uri, const Info& from) {
    // A document loaded already, or any URI a scanned $id or anchor registered, is found here
    // first.
    if (auto it = by_uri_.find(uri); it != by_uri_.end()) return it->second;
    std::unique_ptr<Value> doc;
    std::string name = uri;
    for (std::string_view text : meta_schema_texts()) {
      // The embedded texts start with their $schema and $id; a cheap look before parsing.
      std::string probe = "\"$id\":\"" + uri;
      auto at = text.find(probe);
      if (at == std::string_view::npos || at > 200) continue;
      char after = text[at + probe.size()];
      if (after != '"' && after != '#') continue;
      auto parsed = read_json(text);
      if (!parsed) return std::unexpected(Error("embedded meta-schema unreadable: " + parsed.error().message()));
      doc = std::make_unique<Value>(std::move(*parsed));
      break;
    }
    if (!doc && options_.retrieve) {
      // An error from the retriever stops resolution; an empty answer falls through to the file
      // system.
      auto got = options_.retrieve(uri);
      if (!got) return std::unexpected(got.error());
      if (*got) doc = std::make_unique<Value>(std::move(**got));
    }
    if (!doc && is_file_uri(uri)) {
      std::string path = file_path_of(uri);
      // Reading or parsing errors pass up unchanged.
      auto layer = load_layer(path, std::nullopt);
      if (!layer) return std::unexpected(layer.error());
      doc = std::make_unique<Value>(std::move(layer->doc));
      name = display_name(path);
    }
    if (!doc) {
      if (uri.starts_with("http://") || uri.starts_with("https://")) {
        return std::unexpected(Error("no loaded schema declares \"" + uri + "\", and velm never reads the network"));
      }
      return std::unexpected(Error("no loaded schema declares \"" + uri + "\""));
    }
    const Value* root = doc.get();
    // A document that is neither an object nor a boolean is refused before it is registered.
    if (!is_schema_value(*root)) return std::unexpected(Error("\"" + uri + "\" holds no schema"));
    // A new document inherits the referencing place's dialect unless its root names its own
    // $schema.
    auto added = add_document(std::move(doc), std::move(name), uri, from.dialect);
    if (!added) return std::unexpected(added.error());
    return root;
  }

  // A file brought in by a reference is written as the root schema's file is:
  // relative to the same folder when it is under it.
  std::string display_name(const std::string& path) const {
    // Root folder "/w/s/" written as "s/" turns "/w/s/sub/x.json" into "s/sub/x.json"; paths
    // elsewhere are shown in full.
    if (!root_dir_.empty() && path.starts_with(root_dir_)) return root_prefix_ + path.substr(root_dir_.size());
    return path;
  }

 public:
  // compile_schema calls this before run, so references found while running already display like
  // the root.
  void set_root_file(std::string absolute_dir, std::string given_dir) {
    root_dir_ = std::move(absolute_dir);
    root_prefix_ = std::move(given_dir);
  }

 private:
  // The subschema a reference names, with what governs it.
  std::expected<const Value*, Error> resolve(const std::string& uri, const Info& from, std::string_view keyword) {
    auto fail = [&](std::string what) { return fault(location_of(from, keyword), std::move(what)); };
    std::string base(uri_without_fragment(uri));
    // The fragment is percent-decoded before being used as an anchor name or a pointer.
    std::string fragment = percent_decode(uri_fragment(uri));
    auto doc = document_at(base, from);
    if (!doc) return fail("cannot resolve \"" + uri + "\": " + doc.error().message());
    const Value* target = *doc;
    // No fragment means the document root.
    if (fragment.empty()) return target;
    // A fragment that is not a pointer is an anchor name, looked up under the document's base.
    if (!fragment.starts_with('/')) {
      auto it = by_uri_.find(base + "#" + fragment);
      if (it == by_uri_.end()) return fail("cannot resolve \"" + uri + "\": no anchor \"" + fragment + "\"");
      return it->second;
    }
    // A JSON pointer: followed through the document, remembering the last
    // subschema whose place is known for one that lies outside the known ones.
    const Info* known = &info_.at(target);
    std::string rest;
    std::size_t pos = 1;
    while (true) {
      auto slash = fragment.find('/', pos);
      // The text between slashes is one token, so fragment "/" names the member whose key is
      // empty.
      std::string token = fragment.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      std::string key;
      for (std::size_t i = 0; i < token.size(); ++i) {
        // "~0" becomes '~' and "~1" becomes '/'; any other tilde is kept as it is.
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          key += token[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          key += token[i];
        }
      }
      const Value* next = nullptr;
      if (target->is_object()) {
        next = target->as_object().find(key);
      } else if (target->is_array() && !key.empty() && key.size() < 19 &&
                 key.find_first_not_of("0123456789") == std::string::npos && (key == "0" || key[0] != '0')) {
        std::size_t i = std::stoull(key);
        if (i < target->as_array().size()) next = &target->as_array()[i];
      }
      if (next == nullptr) return fail("cannot resolve \"" + uri + "\": nothing at that pointer");
      target = next;
      // rest gathers the tokens walked past the last scanned value, and is cleared whenever the
      // walk reaches one.
      append_pointer_token(rest, key);
      if (auto it = info_.find(target); it != info_.end()) {
        known = &it->second;
        rest.clear();
      }
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    // A target outside any schema keyword is scanned now, from the nearest known Info plus the
    // remaining pointer, so its location, base and dialect are set.
    if (!info_.contains(target)) {
      if (!is_schema_value(*target)) return fail("\"" + uri + "\" names no schema");
      Info ci = *known;
      ci.pointer += rest;
      if (auto scanned = scan(*target, std::move(ci), false); !scanned) return std::unexpected(scanned.error());
    }
    return target;
  }

  // Repeat calls return the same id, so a subschema that is shared or references itself is
  // compiled once, and recursion through references ends.
  std::expected<std::uint32_t, Error> node_for(const Value* v) {
    if (auto it = node_of_.find(v); it != node_of_.end()) return it->second;
    std::uint32_t id = static_cast<std::uint32_t>(out_->nodes.size());
    out_->nodes.emplace_back();
    node_of_.emplace(v, id);
    pending_.push_back(v);
    return id;
  }

  // Handles values last in, first out; compiling one can queue more through node_for.
  std::expected<void, Error> drain() {
    while (!pending_.empty()) {
      const Value* v = pending_.back();
      pending_.pop_back();
      if (auto r = compile_node(*v, node_of_.at(v)); !r) return r;
    }
    return {};
  }

  std::uint32_t add_location(std::string loc) {
    out_->locations.push_back(std::move(loc));
    return static_cast<std::uint32_t>(out_->locations.size() - 1);
  }

  // Replaces the empty node reserved by node_for with the keywords of the value.
  std::expected<void, Error> compile_node(const Value& v, std::uint32_t id) {
    const Info& info = info_.at(&v);
    Node node;
    node.resource = info.resource;
    node.location = add_location(location_of(info));
    // true leaves the node without keywords, which accepts anything; false gets one False keyword.
    if (v.kind() == Kind::Bool) {
      if (!v.as_bool()) {
        Keyword k{Op::False};
        k.location = node.location;
        node.keywords.push_back(std::move(k));
      }
      out_->nodes[id] = std::move(node);
      return {};
    }
    if (!v.is_object()) return fault(location_of(info), "a schema must be an object or a boolean");
    const Object& o = v.as_object();
    const Draft draft = info.dialect.draft;
    const std::uint16_t vocabs = info.dialect.vocabs;
    // Vocabulary bits decide which families of keywords below are compiled at all.
    const bool applicator = (vocabs & kApplicator) != 0;
    const bool validation = (vocabs & kValidation) != 0;
    auto bad = [&](std::string_view keyword, std::string what) { return fault(location_of(info, keyword), std::move(what)); };
    auto sub_of = [&](const Value& c, std::string_view keyword) -> std::expected<std::uint32_t, Error> {
      if (!is_schema_value(c)) return bad(keyword, "expected a schema (an object or a boolean)");
      return node_for(&c);
    };
    auto subs_of = [&](const Value& c, std::string_view keyword,
                       bool nonempty) -> std::expected<std::vector<std::uint32_t>, Error> {
      if (!c.is_array() || (nonempty && c.as_array().empty())) {
        return bad(keyword, nonempty ? "expected a non-empty array of schemas" : "expected an array of schemas");
      }
      std::vector<std::uint32_t> out;
      for (std::size_t i = 0; i < c.as_array().size(); ++i) {
        const Value& s = c.as_array()[i];
        if (!is_schema_value(s)) return bad(keyword, "item " + std::to_string(i) + " is not a schema");
        auto n = node_for(&s);
        if (!n) return std::unexpected(n.error());
        out.push_back(*n);
      }
      return out;
    };
    // Accepts non-negative integers and integral floats: 3.0 gives 3, a float of 1.8e19 or more
    // gives UINT64_MAX, and -1 or 2.5 fail.
    auto count_of = [&](const Value& c, std::string_view keyword) -> std::expected<std::uint64_t, Error> {
      if (c.kind() == Kind::Number) {
        Number n = c.as_number();
        if (n.repr == Number::Repr::Int && n.i >= 0) return static_cast<std::uint64_t>(n.i);
        if (n.repr == Number::Repr::UInt) return n.u;
        if (n.repr == Number::Repr::Float && n.f >= 0 && n.f == std::floor(n.f)) {
          return n.f >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(n.f);
        }
      }
      return bad(keyword, "expected a non-negative integer");
    };
    auto names_of = [&](const Value& c, std::string_view keyword) -> std::expected<std::vector<std::string>, Error> {
      if (!c.is_array()) return bad(keyword, "expected an array of strings");
      std::vector<std::string> out;
      for (const Value& s : c.as_array()) {
        if (!s.is_string()) return bad(keyword, "expected an array of strings");
        out.emplace_back(s.as_text());
      }
      return out;
    };
    // Each keyword gets its own location, its key appended to the node's pointer.
    auto keyword = [&](Op op, std::string_view name) {
      Keyword k{op};
      k.location = add_location(location_of(info, name));
      return k;
    };
    auto add = [&](Keyword k) { node.keywords.push_back(std::move(k)); };

    // In draft 7 a reference replaces its schema: the other keywords are not looked at.
    if (draft == Draft::Draft7 && o.find("$ref") != nullptr) {
      auto r = compile_ref(info, *o.find("$ref"), "$ref", Op::Ref);
      if (!r) return std::unexpected(r.error());
      add(std::move(*r));
      out_->nodes[id] = std::move(node);
      return {};
    }

    // The array form of items, before 2020, is a tuple; its length fixes where additionalItems
    // starts.
    std::optional<std::size_t> prefix_count;  // of the array form of items
    const Value* items = o.find("items");
    if (applicator && items != nullptr && items->is_array() && draft != Draft::Draft2020) {
      prefix_count = items->as_array().size();
    }
    // Positions of properties and patternProperties in node.keywords, which additionalProperties
    // needs.
    std::uint32_t props_kw = kNoNode, patterns_kw = kNoNode;
    // Keywords held back and appended after all others.
    std::vector<Keyword> last;  // the unevaluated ones

    for (const Entry& e : o) {
      std::string_view name = e.key.view();
      const Value& c = e.value;
      if (name == "$ref") {
        auto r = compile_ref(info, c, name, Op::Ref);
        if (!r) return std::unexpected(r.error());
        add(std::move(*r));
      } else if (name == "$dynamicRef" && draft == Draft::Draft2020) {
        auto r = compile_ref(info, c, name, Op::DynamicRef);
        if (!r) return std::unexpected(r.error());
        add(std::move(*r));
      } else if (name == "$recursiveRef" && draft == Draft::Draft2019) {
        auto r = compile_ref(info, c, name, Op::RecursiveRef);
        if (!r) return std::unexpected(r.error());
        add(std::move(*r));
      } else if (applicator && (name == "allOf" || name == "anyOf" || name == "oneOf")) {
        auto s = subs_of(c, name, true);
        if (!s) return std::unexpected(s.error());
        Keyword k = keyword(name == "allOf" ? Op::AllOf : name == "anyOf" ? Op::AnyOf : Op::OneOf, name);
        k.subs = std::move(*s);
        add(std::move(k));
      } else if (applicator && name == "not") {
        auto s = sub_of(c, name);
        if (!s) return std::unexpected(s.error());
        Keyword k = keyword(Op::Not, name);
        k.sub = *s;
        add(std::move(k));
      } else if (applicator && name == "if") {
        auto s = sub_of(c, name);
        if (!s) return std::unexpected(s.error());
        Keyword k = keyword(Op::If, name);
        k.subs = {*s};
        if (const Value* t = o.find("then")) {
          auto n = sub_of(*t, "then");
          if (!n) return std::unexpected(n.error());
          k.sub = *n;
        }
        if (const Value* t = o.find("else")) {
          auto n = sub_of(*t, "else");
          if (!n) return std::unexpected(n.error());
          k.sub2 = *n;
        }
        add(std::move(k));
      } else if (applicator && (name == "then" || name == "else")) {
        if (!is_schema_value(c)) return bad(name, "expected a schema (an object or a boolean)");
      } else if (applicator && (name == "properties" || name == "patternProperties" ||
                                name == "dependentSchemas" || name == "dependencies")) {
        // One keyword holds names and subschemas index by index; "dependencies" members that are
        // arrays go to a DependentRequired keyword instead.
        if (!c.is_object()) return bad(name, "expected an object of schemas");
        const bool patterns = name == "patternProperties";
        Keyword k = keyword(patterns ? Op::PatternProperties : name == "properties" ? Op::Properties : Op::DependentSchemas,
                            name);
        Keyword required = keyword(Op::DependentRequired, name);
        for (const Entry& m : c.as_object()) {
          if (name == "dependencies" && m.value.is_array()) {
            auto list = names_of(m.value, name);
            if (!list) return std::unexpected(list.error());
            required.names.emplace_back(m.key.view());
            required.name_lists.push_back(std::move(*list));
            continue;
          }
          if (!is_schema_value(m.value)) {
            std::string loc_key(name);
            return fault(location_of(info, name) + "/" + std::string(m.key.view()), "expected a schema (an object or a boolean)");
          }
          // Regexes are pushed alongside names and subs, so index i of each belongs to the same
          // member.
          if (patterns) {
            auto re = regex(m.key.view());
            if (!re) {
              return fault(location_of(info, name), "invalid regular expression \"" + std::string(m.key.view()) +
                                                        "\": " + re.error());
            }
            k.regexes.push_back(std::move(*re));
          }
          k.names.emplace_back(m.key.view());
          auto n = node_for(&m.value);
          if (!n) return std::unexpected(n.error());
          k.subs.push_back(*n);
        }
        // A lookup map from name to index is built only for more than 8 properties.
        if (k.op == Op::Properties && k.names.size() > 8) {
          for (std::size_t i = 0; i < k.names.size(); ++i) {
            k.name_index.emplace(k.names[i], static_cast<std::uint32_t>(i));
          }
        }
        // Taken before add, so it is the index the keyword gets; properties and patternProperties
        // are always added, even when empty, which keeps these indices valid.
        if (k.op == Op::Properties) props_kw = static_cast<std::uint32_t>(node.keywords.size());
        if (k.op == Op::PatternProperties) patterns_kw = static_cast<std::uint32_t>(node.keywords.size());
        // An empty DependentSchemas is dropped.
        if (!k.subs.empty() || k.op != Op::DependentSchemas) add(std::move(k));
        if (!required.names.empty()) add(std::move(required));
      } else if (applicator && name == "additionalProperties") {
        auto s = sub_of(c, name);
        if (!s) return std::unexpected(s.error());
        Keyword k = keyword(Op::AdditionalProperties, name);
        k.sub = *s;
        last.push_back(std::move(k));  // placed after properties; wired below
      } else if (applicator && name == "propertyNames") {
        auto s = sub_of(c, name);
        if (!s) return std::unexpected(s.error());
        Keyword k = keyword(Op::PropertyNames, name);
        k.sub = *s;
        add(std::move(k));
      } else if (applicator && name == "prefixItems" && draft == Draft::Draft2020) {
        auto s = subs_of(c, name, true);
        if (!s) return std::unexpected(s.error());
        Keyword k = keyword(Op::PrefixItems, name);
        k.subs = std::move(*s);
        add(std::move(k));
      } else if (applicator && name == "items") {
        // The array form compiles as PrefixItems and may be empty.
        if (prefix_count) {
          auto s = subs_of(c, name, false);
          if (!s) return std::unexpected(s.error());
          Keyword k = keyword(Op::PrefixItems, name);
          k.subs = std::move(*s);
          add(std::move(k));
        } else {
          auto s = sub_of(c, name);
          if (!s) return std::unexpected(s.error());
          Keyword k = keyword(Op::Items, name);
          k.sub = *s;
          // In 2020, items applies after as many elements as prefixItems has.
          if (draft == Draft::Draft2020) {
            if (const Value* p = o.find("prefixItems"); p != nullptr && p->is_array()) k.count = p->as_array().size();
          }
          add(std::move(k));
        }
      } else if (applicator && name == "additionalItems" && draft != Draft::Draft2020) {
        auto s = sub_of(c, name);
        if (!s) return std::unexpected(s.error());
        if (prefix_count) {
          Keyword k = keyword(Op::Items, name);
          k.sub = *s;
          k.count = *prefix_count;
          add(std::move(k));
        }
      } else if (applicator && name == "contains") {
        auto s = sub_of(c, name);
        if (!s) return std::unexpected(s.error());
        Keyword k = keyword(Op::Contains, name);
        k.sub = *s;
        // By default contains needs one match; minContains and maxContains, read here outside
        // draft 7, change that, and flag marks draft 2020.
        k.count = 1;
        k.flag = draft == Draft::Draft2020;
        if (draft != Draft::Draft7 && validation) {
          if (const Value* m = o.find("minContains")) {
            auto n = count_of(*m, "minContains");
            if (!n) return std::unexpected(n.error());
            k.count = *n;
          }
          if (const Value* m = o.find("maxContains")) {
            auto n = count_of(*m, "maxContains");
            if (!n) return std::unexpected(n.error());
            k.count2 = *n;
          }
        }
        add(std::move(k));
      } else if ((name == "unevaluatedItems" || name == "unevaluatedProperties") && draft != Draft::Draft7 &&
                 (vocabs & kUnevaluated) != 0) {
        auto s = sub_of(c, name);
        if (!s) return std::unexpected(s.error());
        Keyword k = keyword(name == "unevaluatedItems" ? Op::UnevaluatedItems : Op::UnevaluatedProperties, name);
        k.sub = *s;
        // Marks the node as having unevaluated keywords.
        node.has_unevaluated = true;
        last.push_back(std::move(k));
      } else if (validation && name == "type") {
        Keyword k = keyword(Op::Type, name);
        auto bit = [](std::string_view t) -> std::uint8_t {
          static const std::pair<std::string_view, std::uint8_t> kTypes[] = {
              {"null", kNull},     {"boolean", kBoolean}, {"object", kObject}, {"array", kArray},
              {"number", kNumber}, {"string", kString},   {"integer", kInteger}};
          for (const auto& [n, b] : kTypes) {
            if (n == t) return b;
          }
          return 0;
        };
        if (c.is_string()) {
          k.types = bit(c.as_text());
          if (k.types == 0) return bad(name, "unknown type \"" + std::string(c.as_text()) + "\"");
        } else if (c.is_array()) {
          // An array of names ORs their bits: ["string", "null"] gives kString | kNull.
          for (const Value& t : c.as_array()) {
            std::uint8_t b = t.is_string() ? bit(t.as_text()) : 0;
            if (b == 0) return bad(name, "expected type names");
            k.types |= b;
          }
        } else {
          return bad(name, "expected a type name or an array of them");
        }
        add(std::move(k));
      } else if (validation && (name == "const" || name == "enum")) {
        if (name == "enum" && !c.is_array()) return bad(name, "expected an array");
        Keyword k = keyword(name == "const" ? Op::Const : Op::Enum, name);
        // Points into the document that out_ owns.
        k.value = &c;
        add(std::move(k));
      } else if (validation && (name == "multipleOf" || name == "maximum" || name == "exclusiveMaximum" ||
                                name == "minimum" || name == "exclusiveMinimum")) {
        if (c.kind() != Kind::Number) return bad(name, "expected a number");
        Op op = name == "multipleOf"         ? Op::MultipleOf
                : name == "maximum"          ? Op::Maximum
                : name == "exclusiveMaximum" ? Op::ExclusiveMaximum
                : name == "minimum"          ? Op::Minimum
                                             : Op::ExclusiveMinimum;
        Keyword k = keyword(op, name);
        k.number = c.as_number();
        // multipleOf must be above zero.
        if (op == Op::MultipleOf && compare_numbers(k.number, Number::from_int(0)) <= 0) {
          return bad(name, "expected a number greater than 0");
        }
        add(std::move(k));
      } else if (validation && (name == "maxLength" || name == "minLength" || name == "maxItems" ||
                                name == "minItems" || name == "maxProperties" || name == "minProperties")) {
        auto n = count_of(c, name);
        if (!n) return std::unexpected(n.error());
        Op op = name == "maxLength"   ? Op::MaxLength
                : name == "minLength" ? Op::MinLength
                : name == "maxItems"  ? Op::MaxItems
                : name == "minItems"  ? Op::MinItems
                : name == "maxProperties" ? Op::MaxProperties
                                          : Op::MinProperties;
        Keyword k = keyword(op, name);
        k.count = *n;
        add(std::move(k));
      } else if ((name == "minContains" || name == "maxContains") && validation && draft != Draft::Draft7) {
        auto n = count_of(c, name);
        if (!n) return std::unexpected(n.error());
      } else if (validation && name == "uniqueItems") {
        if (c.kind() != Kind::Bool) return bad(name, "expected true or false");
        // false adds nothing.
        if (c.as_bool()) add(keyword(Op::UniqueItems, name));
      } else if (validation && name == "pattern") {
        if (!c.is_string()) return bad(name, "expected a string");
        auto re = regex(c.as_text());
        if (!re) return bad(name, "invalid regular expression \"" + std::string(c.as_text()) + "\": " + re.error());
        Keyword k = keyword(Op::Pattern, name);
        k.regexes.push_back(std::move(*re));
        k.text = std::string(c.as_text());
        add(std::move(k));
      } else if (validation && name == "required") {
        auto list = names_of(c, name);
        if (!list) return std::unexpected(list.error());
        Keyword k = keyword(Op::Required, name);
        k.names = std::move(*list);
        // An empty list is dropped.
        if (!k.names.empty()) add(std::move(k));
      } else if (validation && name == "dependentRequired" && draft != Draft::Draft7) {
        if (!c.is_object()) return bad(name, "expected an object of string arrays");
        Keyword k = keyword(Op::DependentRequired, name);
        for (const Entry& m : c.as_object()) {
          auto list = names_of(m.value, name);
          if (!list) return std::unexpected(list.error());
          k.names.emplace_back(m.key.view());
          k.name_lists.push_back(std::move(*list));
        }
        add(std::move(k));
      } else if (name == "format" && (vocabs & (kFormatAnnotation | kFormatAssertion)) != 0) {
        if (!c.is_string()) return bad(name, "expected a string");
        Keyword k = keyword(Op::Format, name);
        k.text = std::string(c.as_text());
        // Asserted when the options or the assertion vocabulary ask for it; an annotation-only
        // format compiles to nothing.
        k.flag = options_.assert_formats || (vocabs & kFormatAssertion) != 0;
        if (k.flag) add(std::move(k));
      } else if (name == "$id" || name == "$anchor" || name == "$dynamicAnchor") {
        if (!c.is_string()) return bad(name, "expected a string");
      } else if (name == "$defs" || name == "definitions") {
        if (!c.is_object()) return bad(name, "expected an object of schemas");
      }
    }
    // Node.types is narrowed by every type keyword's bits.
    for (const Keyword& k : node.keywords) {
      if (k.op == Op::Type) node.types &= k.types;
    }
    // additionalProperties goes after the keywords it depends on, with their positions; a
    // properties keyword without patternProperties is marked joined with it.
    for (Keyword& k : last) {
      if (k.op == Op::AdditionalProperties) {
        k.props_keyword = props_kw;
        k.patterns_keyword = patterns_kw;
        if (props_kw != kNoNode && patterns_kw == kNoNode) node.keywords[props_kw].joined = true;
        node.keywords.push_back(std::move(k));
      }
    }
    // The unevaluated keywords come last of all, after every other keyword of the node.
    for (Keyword& k : last) {
      if (k.op != Op::AdditionalProperties) node.keywords.push_back(std::move(k));
    }
    out_->nodes[id] = std::move(node);
    return {};
  }

  std::expected<Keyword, Error> compile_ref(const Info& info, const Value& c, std::string_view name, Op op) {
    if (!c.is_string()) return fault(location_of(info, name), "expected a URI reference");
    Keyword k{op};
    k.location = add_location(location_of(info, name));
    // $recursiveRef always resolves "#" against the base, that is, the root of its own resource.
    std::string uri = op == Op::RecursiveRef ? resolve_uri(info.base, "#") : resolve_uri(info.base, c.as_text());
    auto target = resolve(uri, info, name);
    if (!target) return std::unexpected(target.error());
    auto n = node_for(*target);
    if (!n) return std::unexpected(n.error());
    k.sub = *n;
    // "#meta" landing on {"$dynamicAnchor": "meta"} sets text to "meta"; a pointer such as
    // "#/$defs/x", or an anchor that is not dynamic, leaves the reference static.
    if (op == Op::DynamicRef) {
      // Dynamic only when the reference first lands on a dynamic anchor of its name.
      std::string_view fragment = uri_fragment(uri);
      if (!fragment.empty() && !fragment.starts_with('/')) {
        auto anchor = string_member(**target, "$dynamicAnchor");
        if (anchor && *anchor == fragment) k.text = std::string(fragment);
      }
    }
    return k;
  }

  // The probes of the names that `properties` and `required` look for, when all are short.
  void make_probes() {
    for (Node& node : out_->nodes) {
      for (Keyword& k : node.keywords) {
        if (k.op != Op::Properties && k.op != Op::Required) continue;
        std::vector<std::array<std::uint64_t, 2>> probes(k.names.size());
        bool all = true;
        for (std::size_t i = 0; i < k.names.size() && all; ++i) all = Str::make_probe(k.names[i], probes[i].data());
        if (all) k.probes = std::move(probes);
      }
    }
  }

  // Nodes from which a dynamic reference can be reached, found backwards from
  // those references over every edge.
  void mark_scope_sensitive() {
    auto& nodes = out_->nodes;
    std::vector<std::vector<std::uint32_t>> parents(nodes.size());
    std::vector<std::uint32_t> work;
    for (std::uint32_t id = 0; id < nodes.size(); ++id) {
      for (const Keyword& k : nodes[id].keywords) {
        auto edge = [&](std::uint32_t child) {
          if (child != kNoNode) parents[child].push_back(id);
        };
        edge(k.sub);
        edge(k.sub2);
        for (std::uint32_t s : k.subs) edge(s);
        const bool dynamic = (k.op == Op::DynamicRef && !k.text.empty()) ||
                             (k.op == Op::RecursiveRef && out_->resources[nodes[k.sub].resource].recursive_anchor);
        if (dynamic && !nodes[id].scope_sensitive) {
          nodes[id].scope_sensitive = true;
          work.push_back(id);
        }
      }
    }
    while (!work.empty()) {
      std::uint32_t id = work.back();
      work.pop_back();
      for (std::uint32_t p : parents[id]) {
        if (!nodes[p].scope_sensitive) {
          nodes[p].scope_sensitive = true;
          work.push_back(p);
        }
      }
    }
  }

  // A loop of in-place applications (references, allOf, not, ...) that never
  // reaches a keyword would never end: refused here, with explicit stacks.
  std::expected<void, Error> check_cycles() {
    const auto& nodes = out_->nodes;
    std::vector<std::uint8_t> state(nodes.size(), 0);  // 0 new, 1 on the path, 2 done
    struct Frame {
      std::uint32_t node;
      std::size_t next;
    };
    auto in_place = [&](std::uint32_t id) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> out;  // (child, location)
      for (const Keyword& k : nodes[id].keywords) {
        switch (k.op) {
          case Op::Ref:
          case Op::Not:
            out.emplace_back(k.sub, k.location);
            break;
          case Op::AllOf:
          case Op::AnyOf:
          case Op::OneOf:
          case Op::DependentSchemas:
            for (auto s : k.subs) out.emplace_back(s, k.location);
            break;
          case Op::If:
            // subs[0] holds the if schema.
            out.emplace_back(k.subs[0], k.location);
            if (k.sub != kNoNode) out.emplace_back(k.sub, k.location);
            if (k.sub2 != kNoNode) out.emplace_back(k.sub2, k.location);
            break;
          default:
            break;
        }
      }
      return out;
    };
    for (std::uint32_t start = 0; start < nodes.size(); ++start) {
      if (state[start] != 0) continue;
      // edges runs parallel to stack: edges.back() lists the current frame's edges.
      std::vector<Frame> stack{{start, 0}};
      std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> edges{in_place(start)};
      state[start] = 1;
      while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == edges.back().size()) {
          state[f.node] = 2;
          stack.pop_back();
          edges.pop_back();
          continue;
        }
        auto [child, loc] = edges.back()[f.next++];
        if (state[child] == 1) {
          return fault(out_->locations[loc], "a reference cycle that never reaches a keyword");
        }
        if (state[child] == 0) {
          state[child] = 1;
          stack.push_back({child, 0});
          edges.push_back(in_place(child));
        }
      }
    }
    return {};
  }

  const Options& options_;
  std::unique_ptr<Compiled>& out_;
  std::vector<DocRec> docs_;
  std::vector<ResourceRec> resources_;
  // Absolute URIs, with a fragment for anchors, mapped to the values they name; the first
  // registration of a URI wins.
  std::unordered_map<std::string, const Value*> by_uri_;
  // Patterns compiled so far: a schema repeats the same few many times, and
  // copies of a Regex share its program.
  std::unordered_map<std::string, Regex> regexes_;
  // Keyed by address, which stays stable because out_ owns the documents.
  std::unordered_map<const Value*, Info> info_;
  std::unordered_map<const Value*, std::uint32_t> node_of_;
  std::vector<const Value*> pending_;
  // Documents named by file references, waiting to be loaded before resolution.
  std::vector<std::pair<std::string, Info>> prefetch_;
  std::string root_dir_, root_prefix_;
};

}  // namespace

std::expected<std::unique_ptr<Compiled>, Error> compile_schema(std::unique_ptr<Value> schema, std::string name,
                                                              std::string base_uri, const Options& options) {
  auto out = std::make_unique<Compiled>();
  out->options = options;
  Compiler compiler(options, out);
  if (is_file_uri(base_uri)) {
    std::string path = file_path_of(base_uri);
    auto slash = path.rfind('/');
    auto given_slash = name.find_last_of("/\\");
    compiler.set_root_file(path.substr(0, slash + 1),
                           given_slash == std::string::npos ? std::string() : name.substr(0, given_slash + 1));
  }
  if (auto done = compiler.run(std::move(schema), std::move(name), std::move(base_uri)); !done) {
    return std::unexpected(done.error());
  }
  // On failure the partly built output is discarded with out.
  return out;
}

}  // namespace velm::schema
