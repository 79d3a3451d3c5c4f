#include "core/interp/resolve.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/inline_layer.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace velm {

namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Shortest round-trip digits; plain decimal for magnitudes in [1e-4, 1e16) and
// for zero, exponent form otherwise.
void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::signbit(value)) out += '-';
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  const FloatDigits d = float_digits(std::fabs(value));
  const int count = d.count;
  const int exp = d.exponent;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      for (int i = 0; i <= exp; ++i) out += i < count ? d.digits[i] : '0';
      out += '.';
      if (count > exp + 1) {
        out.append(d.digits + exp + 1, static_cast<std::size_t>(count - exp - 1));
      } else {
        out += '0';
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(d.digits, static_cast<std::size_t>(count));
    }
    return;
  }
  out += d.digits[0];
  if (count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(count - 1));
  }
  out += 'e';
  append_integer(out, exp);
}

bool is_env_reference(std::string_view body) noexcept { return body.starts_with("env:"); }

void append_reference(std::string& out, std::string_view body) {
  out += "${";
  out += body;
  out += '}';
}

// Written in backticks, or "the document" for the top level.
std::string where(const Path& path) {
  if (path.empty()) return "the document";
  return "`" + display_path(path) + "`";
}

// Size of a value that is not part of the document (an environment value).
struct Measure {
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;
  std::uint32_t height = 0;
};

Measure measure(const Value& root) {
  Measure m;
  std::vector<std::pair<const Value*, std::uint32_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    ++m.values;
    switch (v->kind()) {
      case Kind::String:
      case Kind::Datetime: m.bytes += v->as_text().size(); break;
      case Kind::Array:
        m.height = std::max(m.height, depth + 1);
        for (const Value& item : v->as_array()) stack.emplace_back(&item, depth + 1);
        break;
      case Kind::Object:
        m.height = std::max(m.height, depth + 1);
        for (const Entry& e : v->as_object()) {
          m.bytes += e.key.size();
          stack.emplace_back(&e.value, depth + 1);
        }
        break;
      default: break;
    }
  }
  return m;
}

constexpr std::uint32_t kNone = UINT32_MAX;
// String buffers are reused between strings up to this capacity.
constexpr std::size_t kKeptBuffer = 64 * 1024;

// One interpolation pass over a document it owns.
//
// The pass walks the document depth first and resolves each value once; a
// reference to a value not yet reached resolves it on the spot. Nodes are
// numbered up front, so the state of a value (unvisited, in progress, done) is
// an array lookup rather than a map keyed by path, and paths are rebuilt from
// parent links only for messages. The walk keeps its own stack of frames, so
// neither deep documents nor long reference chains use the machine stack.
//
// A resolved value is not copied while the pass runs: a string that is one
// whole reference becomes an alias of the value it names, and the copies are
// made once at the end, after the limits on what they add have been checked.
// The resolved strings are then written over the document's own strings.
class Resolver {
 public:
  Resolver(Value& doc, const EnvLookup& env) : doc_(doc), env_(env) {}

  std::optional<InterpError> run() {
    if (!number_nodes() || !walk()) return std::move(fatal_);
    if (!problems_.empty()) return InterpError{std::move(problems_)};
    write_results();
    return std::nullopt;
  }

 private:
  enum class State : std::uint8_t { Unvisited, InProgress, Done };
  // How a finished node's resolved value is found: the document's own value (a
  // container's children have forms of their own), a rebuilt string, an
  // environment value, or the resolved value of another node.
  enum class Form : std::uint8_t { Source, NewString, Env, Alias };
  enum class Mode : std::uint8_t { Container, StringStart, Whole, Embedded };
  enum class Status : std::uint8_t { Ready, Pending, Failed };

  struct Node {
    Value* value;
    std::uint32_t parent;
    std::uint32_t first_child = 0;  // children of a container are numbered consecutively
    std::uint32_t depth;            // containers above this node
    std::uint32_t ref = 0;          // in progress: its frame; done: slot or alias target
    std::uint32_t height = 0;       // containers in the resolved value
    State state = State::Unvisited;
    Form form = Form::Source;
    bool changed = false;           // the resolved value differs from the document's
    std::uint64_t values = 0;       // nodes in the resolved value
    std::uint64_t bytes = 0;        // text in it: strings, datetimes, keys
    std::uint64_t added_values = 0; // what references copied in
    std::uint64_t added_bytes = 0;
  };

  struct Frame {
    std::size_t pos = 0;   // container: next child; string: where scanning resumes
    std::size_t body = 0;  // string waiting on a reference: offset of its body
    std::uint32_t node;
    std::uint32_t target = kNone;
    Mode mode;
  };

  // ---- numbering --------------------------------------------------------

  // Breadth first, so that each container's children get consecutive numbers.
  bool number_nodes() {
    nodes_.reserve(count_nodes());
    nodes_.push_back(Node{&doc_, kNone, 0, 0});
    for (std::size_t id = 0; id < nodes_.size(); ++id) {
      Value& v = *nodes_[id].value;
      if (!v.is_array() && !v.is_object()) continue;
      const std::uint32_t depth = nodes_[id].depth;
      if (depth + 1 > kMaxNesting) {
        std::uint32_t top = static_cast<std::uint32_t>(id);
        while (nodes_[top].depth > 1) top = nodes_[top].parent;
        return fail(InterpLimit::Kind::DeepInput, top);
      }
      const std::size_t count = v.is_array() ? v.as_array().size() : v.as_object().size();
      if (nodes_.size() + count >= kNone) return fail(InterpLimit::Kind::ManyValues, 0);
      nodes_[id].first_child = static_cast<std::uint32_t>(nodes_.size());
      const auto parent = static_cast<std::uint32_t>(id);
      if (v.is_array()) {
        for (Value& item : v.as_array()) nodes_.push_back(Node{&item, parent, 0, depth + 1});
      } else {
        for (Entry& e : v.as_object().entries()) nodes_.push_back(Node{&e.value, parent, 0, depth + 1});
      }
    }
    return true;
  }

  // Nodes down to kMaxNesting + 1 levels: what numbering will hold at most.
  std::size_t count_nodes() const {
    std::size_t count = 1;
    std::vector<std::pair<const Value*, std::size_t>> stack{{&doc_, 0}};
    while (!stack.empty()) {
      auto [v, depth] = stack.back();
      stack.pop_back();
      if (depth >= kMaxNesting) continue;
      if (v->is_array()) {
        count += v->as_array().size();
        for (const Value& item : v->as_array()) {
          if (item.is_array() || item.is_object()) stack.emplace_back(&item, depth + 1);
        }
      } else if (v->is_object()) {
        count += v->as_object().size();
        for (const Entry& e : v->as_object()) {
          if (e.value.is_array() || e.value.is_object()) stack.emplace_back(&e.value, depth + 1);
        }
      }
    }
    return count;
  }

  Path path_of(std::uint32_t id) const {
    Path path;
    for (std::uint32_t at = id; nodes_[at].parent != kNone; at = nodes_[at].parent) {
      const Node& parent = nodes_[nodes_[at].parent];
      const std::size_t index = at - parent.first_child;
      if (parent.value->is_object()) {
        path.emplace_back(std::string(parent.value->as_object().entries()[index].key.view()));
      } else {
        path.emplace_back(static_cast<std::uint64_t>(index));
      }
    }
    std::reverse(path.begin(), path.end());
    return path;
  }

  // The node at `path` in the unresolved document, or kNone.
  std::uint32_t find_node(const Path& path) const {
    std::uint32_t id = 0;
    for (const Segment& segment : path) {
      const Node& n = nodes_[id];
      if (const auto* key = std::get_if<std::string>(&segment)) {
        if (!n.value->is_object()) return kNone;
        const Object& obj = n.value->as_object();
        const Value* found = obj.find(*key);
        if (found == nullptr) return kNone;
        id = n.first_child + entry_index(obj, found);
      } else {
        const std::uint64_t index = std::get<std::uint64_t>(segment);
        if (!n.value->is_array() || index >= n.value->as_array().size()) return kNone;
        id = n.first_child + static_cast<std::uint32_t>(index);
      }
    }
    return id;
  }

  // ---- failures and problems ---------------------------------------------

  bool fail(InterpLimit::Kind kind, std::uint32_t at) {
    fatal_ = InterpError{InterpLimit{kind, path_of(at)}};
    return false;
  }

  Status fail_status(InterpLimit::Kind kind, std::uint32_t at) {
    fail(kind, at);
    return Status::Failed;
  }

  // `id` is in progress in frame `frame`: the chain runs from there to the top
  // of the stack and back to `id`.
  Status cycle(std::uint32_t frame, std::uint32_t id) {
    Cycle c;
    c.chain.reserve(frames_.size() - frame + 1);
    for (std::size_t k = frame; k < frames_.size(); ++k) c.chain.push_back(path_of(frames_[k].node));
    c.chain.push_back(path_of(id));
    fatal_ = InterpError{std::move(c)};
    return Status::Failed;
  }

  void syntax_problem(std::uint32_t at, ScanError error) {
    Problem p;
    p.kind = Problem::Kind::Syntax;
    p.path = path_of(at);
    p.error = std::move(error);
    problems_.push_back(std::move(p));
  }

  void reference_problem(Problem::Kind kind, std::uint32_t at, std::string_view body,
                         std::string_view value_kind = {}) {
    Problem p;
    p.kind = kind;
    p.path = path_of(at);
    p.reference = std::string(body);
    p.value_kind = value_kind;
    problems_.push_back(std::move(p));
  }

  // ---- references ------------------------------------------------------

  // The node a well-formed body names, following the path grammar without
  // building the path; kNone for a malformed body or a missing value, which
  // lookup_reference then examines in full.
  std::uint32_t follow(std::string_view body) const {
    auto is_delimiter = [](char c) { return c == '.' || c == '[' || c == ']'; };
    std::uint32_t id = 0;
    std::size_t pos = 0;
    auto key_step = [&]() -> bool {
      const std::size_t start = pos;
      while (pos < body.size() && !is_delimiter(body[pos])) ++pos;
      const Value& v = *nodes_[id].value;
      if (pos == start || !v.is_object()) return false;
      const Object& obj = v.as_object();
      const Value* found = obj.find(body.substr(start, pos - start));
      if (found == nullptr) return false;
      id = nodes_[id].first_child + entry_index(obj, found);
      return true;
    };
    if (!key_step()) return kNone;
    while (pos < body.size()) {
      const char c = body[pos++];
      if (c == '.') {
        if (!key_step()) return kNone;
      } else if (c == '[') {
        std::uint64_t index = 0;
        const std::size_t start = pos;
        for (; pos < body.size() && body[pos] >= '0' && body[pos] <= '9'; ++pos) {
          if (index > (UINT64_MAX - 9) / 10) return kNone;  // the full parse decides
          index = index * 10 + static_cast<std::uint64_t>(body[pos] - '0');
        }
        if (pos == start || pos >= body.size() || body[pos] != ']') return kNone;
        ++pos;
        const Value& v = *nodes_[id].value;
        if (!v.is_array() || index >= v.as_array().size()) return kNone;
        id = nodes_[id].first_child + static_cast<std::uint32_t>(index);
      } else {
        return kNone;
      }
    }
    return id;
  }

  static std::uint32_t entry_index(const Object& obj, const Value* value) noexcept {
    const auto offset = reinterpret_cast<const char*>(value) -
                        reinterpret_cast<const char*>(&obj.entries().front().value);
    return static_cast<std::uint32_t>(static_cast<std::size_t>(offset) / sizeof(Entry));
  }

  // The node a document reference names, or kNone after recording why not.
  std::uint32_t lookup_reference(std::string_view body, std::uint32_t at) {
    if (const std::uint32_t id = follow(body); id != kNone) return id;
    auto path = parse_path(body);
    if (!path) {
      const auto code = path.error().code == PathError::Code::BadIndex ? ScanError::Code::BadIndex
                                                                       : ScanError::Code::EmptySegment;
      syntax_problem(at, ScanError{code, 0, std::string(body)});
      return kNone;
    }
    const std::uint32_t id = find_node(*path);
    if (id == kNone) reference_problem(Problem::Kind::Unresolved, at, body);
    return id;
  }

  std::optional<EnvValue> lookup_env(std::string_view body, std::uint32_t at) {
    const std::string_view name = body.substr(4);
    if (name.empty()) {
      syntax_problem(at, ScanError{ScanError::Code::EmptyEnvName, 0, {}});
      return std::nullopt;
    }
    std::optional<EnvValue> found = env_(name);
    if (!found) reference_problem(Problem::Kind::Unresolved, at, body);
    return found;
  }

  // The resolved value of a finished node, for stringifying.
  const Value& resolved_value(std::uint32_t id) const {
    const Node* n = &nodes_[id];
    if (n->form == Form::Alias) n = &nodes_[n->ref];
    switch (n->form) {
      case Form::NewString: return strings_[n->ref];
      case Form::Env: return env_values_[n->ref];
      default: return *n->value;
    }
  }

  // ---- the walk --------------------------------------------------------

  bool walk() {
    if (request(0) == Status::Failed) return false;
    while (!frames_.empty()) {
      const std::size_t top = frames_.size() - 1;
      const Status s = frames_[top].mode == Mode::Container ? step_container(top) : step_string(top);
      if (s == Status::Failed) return false;
    }
    return true;
  }

  // Ready when `id` is resolved; Pending when a frame was pushed to resolve it.
  Status request(std::uint32_t id) {
    Node& n = nodes_[id];
    if (n.state == State::Done) return Status::Ready;
    if (n.state == State::InProgress) return cycle(n.ref, id);
    const Value& v = *n.value;
    n.values = 1;
    switch (v.kind()) {
      case Kind::Array:
      case Kind::Object: push(id, Mode::Container); return Status::Pending;
      case Kind::String: {
        const std::string_view text = v.as_text();
        if (std::memchr(text.data(), '$', text.size()) != nullptr) {
          push(id, Mode::StringStart);
          return Status::Pending;
        }
        n.bytes = text.size();
        break;
      }
      case Kind::Datetime: n.bytes = v.as_text().size(); break;
      default: break;
    }
    n.state = State::Done;
    return Status::Ready;
  }

  void push(std::uint32_t id, Mode mode) {
    nodes_[id].state = State::InProgress;
    nodes_[id].ref = static_cast<std::uint32_t>(frames_.size());
    Frame f;
    f.node = id;
    f.mode = mode;
    frames_.push_back(f);
  }

  // Pops the top frame, which belongs to `id`, and checks the limits.
  Status finish(std::uint32_t id) {
    frames_.pop_back();
    Node& n = nodes_[id];
    n.state = State::Done;
    if (n.depth + n.height > kMaxNesting) return fail_status(InterpLimit::Kind::DeepResult, id);
    if (n.added_values > kMaxInterpolatedValues) return fail_status(InterpLimit::Kind::ManyValues, id);
    if (n.added_bytes > kMaxInterpolatedBytes) return fail_status(InterpLimit::Kind::ManyBytes, id);
    return Status::Ready;
  }

  Status step_container(std::size_t frame) {
    const std::uint32_t id = frames_[frame].node;
    Node& n = nodes_[id];  // nodes_ does not grow during the walk
    const bool is_object = n.value->is_object();
    const std::size_t count = is_object ? n.value->as_object().size() : n.value->as_array().size();
    for (std::size_t i = frames_[frame].pos; i < count; ++i) {
      const std::uint32_t child = n.first_child + static_cast<std::uint32_t>(i);
      const Status s = request(child);
      if (s == Status::Failed) return s;
      if (s == Status::Pending) {
        frames_[frame].pos = i;  // the child is done when this frame runs again
        return s;
      }
      const Node& c = nodes_[child];
      n.values += c.values;
      n.bytes += c.bytes;
      if (is_object) n.bytes += n.value->as_object().entries()[i].key.size();
      n.height = std::max(n.height, c.height);
      n.added_values += c.added_values;
      n.added_bytes += c.added_bytes;
      n.changed = n.changed || c.changed;
    }
    n.height += 1;
    return finish(id);
  }

  Status step_string(std::size_t frame) {
    const Frame f = frames_[frame];
    const std::string_view text = nodes_[f.node].value->as_text();
    switch (f.mode) {
      case Mode::StringStart: {
        Scanner scanner(text);
        Piece piece;
        scanner.next(piece);  // the text holds a `$`, so there is a piece
        if (piece.kind == Piece::Kind::Reference && piece.text.size() + 3 == text.size()) {
          return start_whole(frame, piece.text);
        }
        frames_[frame].mode = Mode::Embedded;
        if (buffers_used_ == buffers_.size()) buffers_.emplace_back();
        buffers_[buffers_used_++].clear();
        return embed(frame, scanner, &piece);
      }
      case Mode::Whole: return finish_alias(f.node, f.target);
      case Mode::Embedded: {
        const std::string_view body = text.substr(f.body, f.pos - 1 - f.body);
        if (!splice(f.target, body, f.node)) return Status::Failed;
        Scanner scanner(text, f.pos);
        return embed(frame, scanner, nullptr);
      }
      case Mode::Container: break;
    }
    return Status::Failed;
  }

  // A string that is one reference takes the value it names, of any kind.
  Status start_whole(std::size_t frame, std::string_view body) {
    const std::uint32_t id = frames_[frame].node;
    if (is_env_reference(body)) {
      std::optional<EnvValue> found = lookup_env(body, id);
      if (!found) return finish_unchanged(id);
      return finish_env(id, std::move(found->typed));
    }
    const std::uint32_t target = lookup_reference(body, id);
    if (target == kNone) return finish_unchanged(id);
    frames_[frame].mode = Mode::Whole;
    frames_[frame].target = target;
    const Status s = request(target);
    if (s != Status::Ready) return s;
    return finish_alias(id, target);
  }

  // Builds the string from `first` (if any) and the scanner's further pieces,
  // leaving the frame to wait when a reference names a value not yet resolved.
  Status embed(std::size_t frame, Scanner& scanner, Piece* first) {
    const std::uint32_t id = frames_[frame].node;
    const std::string_view text = nodes_[id].value->as_text();
    Piece piece;
    bool have = first != nullptr;
    if (have) piece = std::move(*first);
    else have = scanner.next(piece);
    for (; have; have = scanner.next(piece)) {
      std::string& out = buffers_[buffers_used_ - 1];
      switch (piece.kind) {
        case Piece::Kind::Literal: out += piece.text; break;
        case Piece::Kind::Malformed:
          syntax_problem(id, std::move(piece.error));
          out += piece.text;
          break;
        case Piece::Kind::Reference: {
          const std::string_view body = piece.text;
          if (is_env_reference(body)) {
            std::optional<EnvValue> found = lookup_env(body, id);
            if (!found) {
              append_reference(out, body);
            } else if (!room_for(id, found->raw.size())) {
              return Status::Failed;
            } else {
              out += found->raw;
            }
            break;
          }
          const std::uint32_t target = lookup_reference(body, id);
          if (target == kNone) {
            append_reference(out, body);
            break;
          }
          const Status s = request(target);
          if (s == Status::Failed) return s;
          if (s == Status::Pending) {
            Frame& f = frames_[frame];
            f.pos = scanner.position();
            f.body = static_cast<std::size_t>(body.data() - text.data());
            f.target = target;
            return s;
          }
          if (!splice(target, body, id)) return Status::Failed;
          break;
        }
      }
      if (!room_for(id, 0)) return Status::Failed;
    }
    return finish_embedded(id);
  }

  static std::uint64_t grown(std::size_t now, std::size_t before) noexcept {
    return now > before ? now - before : 0;
  }

  // Whether the string being built for `id` may take `extra` more bytes; fails
  // the pass when not, before the bytes are copied.
  bool room_for(std::uint32_t id, std::size_t extra) {
    const std::size_t size = buffers_[buffers_used_ - 1].size() + extra;
    if (grown(size, nodes_[id].value->as_text().size()) <= kMaxInterpolatedBytes - running_bytes_) return true;
    fail(InterpLimit::Kind::ManyBytes, id);
    return false;
  }

  // Appends the text of the resolved `target` to the string being built for `at`.
  bool splice(std::uint32_t target, std::string_view body, std::uint32_t at) {
    const Value& value = resolved_value(target);
    if (value.is_string() || value.is_datetime()) {
      if (!room_for(at, value.as_text().size())) return false;
    }
    std::string& out = buffers_[buffers_used_ - 1];
    if (!append_stringified(out, value)) {
      reference_problem(Problem::Kind::NotStringifiable, at, body, kind_name(value));
      append_reference(out, body);
    }
    return true;
  }

  Status finish_unchanged(std::uint32_t id) {
    nodes_[id].bytes = nodes_[id].value->as_text().size();
    return finish(id);
  }

  Status finish_embedded(std::uint32_t id) {
    std::string& out = buffers_[--buffers_used_];
    Node& n = nodes_[id];
    const std::string_view text = n.value->as_text();
    n.bytes = out.size();
    if (out != text) {
      n.form = Form::NewString;
      n.changed = true;
      n.ref = static_cast<std::uint32_t>(strings_.size());
      n.added_bytes = grown(out.size(), text.size());
      running_bytes_ += n.added_bytes;
      strings_.push_back(Value::string(out));
      changed_.push_back(id);
    }
    if (out.capacity() > kKeptBuffer) std::string().swap(out);
    return finish(id);
  }

  Status finish_env(std::uint32_t id, Value typed) {
    const Measure m = measure(typed);
    Node& n = nodes_[id];
    n.form = Form::Env;
    n.changed = true;
    n.ref = static_cast<std::uint32_t>(env_values_.size());
    n.values = m.values;
    n.bytes = m.bytes;
    n.height = m.height;
    n.added_values = m.values;
    n.added_bytes = m.bytes;
    running_values_ += m.values;
    running_bytes_ += m.bytes;
    if (running_values_ > kMaxInterpolatedValues) return fail_status(InterpLimit::Kind::ManyValues, id);
    if (running_bytes_ > kMaxInterpolatedBytes) return fail_status(InterpLimit::Kind::ManyBytes, id);
    env_values_.push_back(std::move(typed));
    changed_.push_back(id);
    return finish(id);
  }

  Status finish_alias(std::uint32_t id, std::uint32_t target) {
    if (nodes_[target].form == Form::Alias) target = nodes_[target].ref;
    const Node& t = nodes_[target];
    Node& n = nodes_[id];
    n.form = Form::Alias;
    n.changed = true;
    n.ref = target;
    n.values = t.values;
    n.bytes = t.bytes;
    n.height = t.height;
    n.added_values = t.values;
    n.added_bytes = t.bytes;
    changed_.push_back(id);
    return finish(id);
  }

  // ---- results ---------------------------------------------------------

  // Where a resolved value is copied from: `source` itself, or, when `first_child`
  // is not kNone, a container of the document whose children have resolved
  // values of their own (numbered from `first_child`). `height` bounds the
  // containers in the copy.
  struct CopySource {
    const Value* source;
    std::uint32_t first_child;
    std::uint32_t height;
  };

  CopySource copy_source(std::uint32_t id) const {
    const Node* n = &nodes_[id];
    while (n->form == Form::Alias) n = &nodes_[n->ref];
    switch (n->form) {
      case Form::NewString: return {&strings_[n->ref], kNone, 0};
      case Form::Env: return {&env_values_[n->ref], kNone, n->height};
      default: return {n->value, n->changed ? n->first_child : kNone, n->height};
    }
  }

  // A container being copied: the next child to copy and the copy so far.
  struct CopyFrame {
    CopySource from;
    std::uint32_t next = 0;
    Value out;
  };

  // Values at most this many containers high are copied by deep_copy, whose
  // recursion is then shallow; the rest keep their open containers on a stack.
  static constexpr std::uint32_t kShallowCopy = 16;

  // A fresh copy of the resolved value of `id`. A result kMaxNesting levels deep
  // needs no more machine stack than a flat one; `stack` is scratch space kept
  // between calls.
  Value materialize(std::uint32_t id, std::vector<CopyFrame>& stack) const {
    const CopySource from = copy_source(id);
    if (from.first_child == kNone && from.height <= kShallowCopy) return deep_copy(*from.source);
    return rebuild(from, stack);
  }

  [[gnu::noinline]] Value rebuild(CopySource root, std::vector<CopyFrame>& stack) const {
    Value done;
    // A value copied whole goes to `done`; a container to rebuild is opened on
    // the stack.
    auto open = [&](CopySource from) {
      const Value& v = *from.source;
      if (from.first_child == kNone && from.height <= kShallowCopy) {
        done = deep_copy(v);
        return false;
      }
      if (v.is_array()) {
        Array items;
        items.reserve(v.as_array().size());
        stack.push_back(CopyFrame{from, 0, Value::array(std::move(items))});
      } else {
        Object obj;
        obj.reserve(v.as_object().size());
        stack.push_back(CopyFrame{from, 0, Value::object(std::move(obj))});
      }
      return true;
    };
    open(root);
    for (;;) {
      CopyFrame& top = stack.back();
      const Value& v = *top.from.source;
      const bool is_object = v.is_object();
      const std::size_t count = is_object ? v.as_object().size() : v.as_array().size();
      if (top.next == count) {
        done = std::move(top.out);
        stack.pop_back();
        if (stack.empty()) return done;
      } else {
        const std::uint32_t i = top.next++;
        CopySource child;
        if (top.from.first_child != kNone) {
          child = copy_source(top.from.first_child + i);
        } else {
          child = {is_object ? &v.as_object().entries()[i].value : &v.as_array()[i], kNone,
                   top.from.height - 1};
        }
        if (open(child)) continue;
      }
      // `done` is the finished copy of the current child of the top frame.
      CopyFrame& parent = stack.back();
      const Value& pv = *parent.from.source;
      if (pv.is_object()) {
        parent.out.as_object().append_new(pv.as_object().entries()[parent.next - 1].key, std::move(done));
      } else {
        parent.out.as_array().push_back(std::move(done));
      }
    }
  }

  // Only strings change, so writing over them leaves every other node (and
  // every pointer into the document) in place. All alias copies are taken
  // before the first write, while the document is still the unresolved one.
  void write_results() {
    std::vector<Value> copies;
    std::vector<CopyFrame> stack;
    for (std::uint32_t id : changed_) {
      if (nodes_[id].form == Form::Alias) copies.push_back(materialize(nodes_[id].ref, stack));
    }
    std::size_t next_copy = 0;
    for (std::uint32_t id : changed_) {
      Node& n = nodes_[id];
      switch (n.form) {
        case Form::NewString: *n.value = std::move(strings_[n.ref]); break;
        case Form::Env: *n.value = std::move(env_values_[n.ref]); break;
        case Form::Alias: *n.value = std::move(copies[next_copy++]); break;
        case Form::Source: break;
      }
    }
  }

  Value& doc_;
  const EnvLookup& env_;
  std::vector<Node> nodes_;
  std::vector<Frame> frames_;
  std::vector<std::string> buffers_;  // one per string being built, reused
  std::size_t buffers_used_ = 0;
  std::vector<Value> strings_;        // rebuilt strings
  std::vector<Value> env_values_;     // typed environment values
  std::vector<std::uint32_t> changed_;  // nodes whose resolved value replaces theirs
  std::uint64_t running_values_ = 0;  // values and text made during the walk
  std::uint64_t running_bytes_ = 0;
  std::vector<Problem> problems_;
  std::optional<InterpError> fatal_;
};

// ---- messages ----------------------------------------------------------

struct GroupText {
  Problem::Kind kind;
  const char* header;
};

constexpr GroupText kGroups[] = {
    {Problem::Kind::Syntax, "invalid reference"},
    {Problem::Kind::Unresolved, "unresolved reference"},
    {Problem::Kind::NotStringifiable, "reference cannot be rendered into a string"},
};

void append_detail(std::string& out, const Problem& p) {
  switch (p.kind) {
    case Problem::Kind::Syntax: out += p.error.message(); break;
    case Problem::Kind::Unresolved:
      out += '`';
      out += p.reference;
      out += '`';
      break;
    case Problem::Kind::NotStringifiable: {
      out += '`';
      out += p.reference;
      out += "` is ";
      const bool vowel = !p.value_kind.empty() &&
                         std::string_view("aeiou").find(p.value_kind.front()) != std::string_view::npos;
      out += vowel ? "an " : "a ";
      out += p.value_kind;
      break;
    }
  }
}

std::string problems_message(const std::vector<Problem>& problems) {
  std::string text;
  for (const GroupText& group : kGroups) {
    bool header = false;
    for (const Problem& p : problems) {
      if (p.kind != group.kind) continue;
      if (!header) {
        if (!text.empty()) text += '\n';
        text += group.header;
        header = true;
      }
      text += "\n  --> ";
      text += display_path(p.path);
      text += ": ";
      append_detail(text, p);
    }
  }
  return text;
}

}  // namespace

std::optional<EnvValue> process_env_lookup(std::string_view name) {
  // A name with `=` would match the tail of another variable's entry.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view raw(value);
  if (!is_valid_utf8(raw)) return std::nullopt;
  return EnvValue{std::string(raw), parse_inline_value(raw)};
}

bool append_stringified(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
    case Kind::Array:
    case Kind::Object: return false;
    case Kind::Bool: out += value.as_bool() ? "true" : "false"; return true;
    case Kind::String:
    case Kind::Datetime: out += value.as_text(); return true;
    case Kind::Number: {
      const Number n = value.as_number();
      switch (n.repr) {
        case Number::Repr::Int: append_integer(out, n.i); break;
        case Number::Repr::UInt: append_integer(out, n.u); break;
        case Number::Repr::Float: append_float(out, n.f); break;
      }
      return true;
    }
  }
  return false;
}

std::optional<std::string> stringify(const Value& value) {
  std::string text;
  if (!append_stringified(text, value)) return std::nullopt;
  return text;
}

std::string Cycle::message() const {
  std::string text = "reference cycle: ";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) text += " -> ";
    text += '`';
    text += display_path(chain[i]);
    text += '`';
  }
  return text;
}

std::string InterpLimit::message() const {
  switch (kind) {
    case Kind::DeepInput:
      return "document nested deeper than " + std::to_string(kMaxNesting) + " levels in " + where(path);
    case Kind::DeepResult:
      return "references in " + where(path) + " would nest the document deeper than " +
             std::to_string(kMaxNesting) + " levels";
    case Kind::ManyValues:
      return "references in " + where(path) + " would copy more than " +
             std::to_string(kMaxInterpolatedValues) + " values into the document";
    case Kind::ManyBytes:
      return "references in " + where(path) + " would add more than " +
             std::to_string(kMaxInterpolatedBytes) + " bytes of text to the document";
  }
  return {};
}

std::string InterpError::message() const {
  if (const Cycle* c = cycle()) return c->message();
  if (const InterpLimit* l = limit()) return l->message();
  return problems_message(*problems());
}

std::expected<Value, InterpError> interpolate_document(Value doc, const EnvLookup& env) {
  Resolver resolver(doc, env);
  if (std::optional<InterpError> error = resolver.run()) return std::unexpected(std::move(*error));
  return doc;
}

}  // namespace velm
