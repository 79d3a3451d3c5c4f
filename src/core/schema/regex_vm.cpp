// The matcher: a simulation of the program's automaton over the code points of
// the text, every live state at once, so that time is linear in the text.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/schema/regex_program.hpp"
#include "core/utf8.hpp"

namespace velm::schema::regex_detail {

namespace {

constexpr std::size_t kKeptCodePoints = std::size_t{1} << 16;

// A set of instruction indices with constant-time insert, test and clear.
class StateSet {
 public:
  void reset(std::size_t capacity) {
    if (sparse_.size() < capacity) {
      sparse_.resize(capacity);
      dense_.resize(capacity);
    }
    size_ = 0;
  }
  void clear() noexcept { size_ = 0; }
  bool insert(std::uint32_t v) noexcept {
    std::uint32_t i = sparse_[v];
    if (i < size_ && dense_[i] == v) return false;
    sparse_[v] = static_cast<std::uint32_t>(size_);
    dense_[size_++] = v;
    return true;
  }
  std::size_t size() const noexcept { return size_; }
  std::uint32_t operator[](std::size_t i) const noexcept { return dense_[i]; }
  void swap(StateSet& other) noexcept {
    sparse_.swap(other.sparse_);
    dense_.swap(other.dense_);
    std::swap(size_, other.size_);
  }

 private:
  std::vector<std::uint32_t> sparse_, dense_;
  std::size_t size_ = 0;
};

// Buffers kept between searches of one thread.
struct Scratch {
  std::vector<std::uint32_t> text;     // the code points
  std::vector<std::uint64_t> tables;   // one row of bits per lookaround
  StateSet current, next;
  std::vector<std::uint32_t> stack;
};

void decode(std::string_view bytes, std::vector<std::uint32_t>& out) {
  out.clear();
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p != end) out.push_back(next_code_point(p, end));
}

bool is_word(std::uint32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_';
}

class Walk {
 public:
  Walk(const Regex::Program& program, Scratch& s, std::size_t row_words)
      : program_(program), s_(s), text_(s.text), row_words_(row_words) {}

  // The forward walk: with `row` null, true as soon as the body matches
  // anywhere (from position 0 only when not `inject_everywhere`); with a row,
  // its bit i is set when the body matches some text that ends at i.
  bool forward(const Body& body, bool inject_everywhere, std::uint64_t* row) {
    prepare(body);
    const std::size_t m = text_.size();
    for (std::size_t i = 0;; ++i) {
      if (i == 0 || inject_everywhere) add(body, s_.current, 0, i);
      if (matched_) {
        if (row == nullptr) return true;
        row[i / 64] |= std::uint64_t{1} << (i % 64);
      }
      if (i == m) break;
      if (s_.current.size() == 0 && !inject_everywhere) break;
      step(body, text_[i], i + 1);
    }
    return false;
  }

  // The backward walk of a lookahead's reversed body: bit i of `row` is set
  // when the body matches some text that starts at i.
  void backward(const Body& body, std::uint64_t* row) {
    prepare(body);
    for (std::size_t i = text_.size();; --i) {
      add(body, s_.current, 0, i);
      if (matched_) row[i / 64] |= std::uint64_t{1} << (i % 64);
      if (i == 0) break;
      step(body, text_[i - 1], i - 1);
    }
  }

 private:
  const Regex::Program& program_;
  Scratch& s_;
  const std::vector<std::uint32_t>& text_;
  std::size_t row_words_;
  bool matched_ = false;

  void prepare(const Body& body) {
    s_.current.reset(body.code.size());
    s_.next.reset(body.code.size());
    matched_ = false;
  }

  // Moves every state waiting on a set that holds `cp` to position `to`.
  void step(const Body& body, std::uint32_t cp, std::size_t to) {
    s_.next.clear();
    matched_ = false;
    for (std::size_t k = 0; k < s_.current.size(); ++k) {
      std::uint32_t pc = s_.current[k];
      const Inst& in = body.code[pc];
      if (in.op == Op::Set && program_.sets[in.x].contains(cp)) add(body, s_.next, pc + 1, to);
    }
    s_.current.swap(s_.next);
  }

  bool holds(Assertion a, std::size_t i) const {
    const std::size_t m = text_.size();
    switch (a) {
      case Assertion::Begin: return i == 0;
      case Assertion::End: return i == m;
      case Assertion::WordBoundary:
      case Assertion::NotWordBoundary: {
        bool before = i > 0 && is_word(text_[i - 1]);
        bool after = i < m && is_word(text_[i]);
        return (before != after) == (a == Assertion::WordBoundary);
      }
    }
    return false;
  }

  bool look(std::uint32_t id, std::size_t i) const {
    bool raw = (s_.tables[id * row_words_ + i / 64] >> (i % 64)) & 1;
    return raw != program_.looks[id].negated;
  }

  // Adds `pc` and every state reachable from it without consuming a code point,
  // at position i.
  void add(const Body& body, StateSet& set, std::uint32_t pc, std::size_t i) {
    auto& stack = s_.stack;
    stack.clear();
    stack.push_back(pc);
    while (!stack.empty()) {
      std::uint32_t at = stack.back();
      stack.pop_back();
      if (!set.insert(at)) continue;
      const Inst& in = body.code[at];
      switch (in.op) {
        case Op::Set: break;
        case Op::Match: matched_ = true; break;
        case Op::Jump: stack.push_back(in.x); break;
        case Op::Split:
          stack.push_back(in.y);
          stack.push_back(in.x);
          break;
        case Op::Assert:
          if (holds(static_cast<Assertion>(in.x), i)) stack.push_back(at + 1);
          break;
        case Op::Look:
          if (look(in.x, i)) stack.push_back(at + 1);
          break;
      }
    }
  }
};

}  // namespace

bool search_nfa(const Regex::Program& program, std::string_view text) {
  thread_local Scratch scratch;
  decode(text, scratch.text);
  const std::size_t row_words = scratch.text.size() / 64 + 1;
  if (!program.looks.empty()) {
    scratch.tables.assign(row_words * program.looks.size(), 0);
  }
  Walk walk(program, scratch, row_words);
  for (std::size_t id = 0; id < program.looks.size(); ++id) {
    const Lookaround& l = program.looks[id];
    std::uint64_t* row = scratch.tables.data() + id * row_words;
    if (l.ahead) {
      walk.backward(l.body, row);
    } else {
      walk.forward(l.body, true, row);
    }
  }
  bool found = walk.forward(program.main, !program.anchored, nullptr);
  // A thread keeps its buffers for the next search, unless a long text made
  // them large.
  if (scratch.text.capacity() > kKeptCodePoints) scratch.text = {};
  if (scratch.tables.capacity() > kKeptCodePoints) scratch.tables = {};
  return found;
}

}  // namespace velm::schema::regex_detail
