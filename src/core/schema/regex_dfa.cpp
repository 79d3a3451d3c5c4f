// The deterministic walk: each state of it is the set of the program's states
// live at a position, built the first time a text reaches it and cached with
// its transitions, so that a pattern searched in many strings costs one table
// lookup per code point. The cache is bounded; when it fills, it is emptied and
// the search falls back on the plain walk.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/schema/regex_program.hpp"

namespace velm::schema::regex_detail {

namespace {

// Past these, a program keeps to the plain walk: the classes would cost more to
// find than the walk they save.
constexpr std::size_t kMaxClassWork = 4'000'000;  // intervals times sets
constexpr std::size_t kMaxClasses = 4096;
// What one program's cache may hold, and all of them together: a schema may
// hold thousands of patterns.
constexpr std::size_t kMaxCacheBytes = std::size_t{2} << 20;
constexpr std::size_t kMaxAllCachesBytes = std::size_t{64} << 20;
std::atomic<std::size_t> all_caches_bytes{0};

}  // namespace

std::uint16_t Classes::of(std::uint32_t cp) const noexcept {
  if (cp < 128) return ascii[cp];
  auto it = std::upper_bound(starts.begin(), starts.end(), cp);
  return of_interval[static_cast<std::size_t>(it - starts.begin()) - 1];
}

struct DfaCache {
  struct State {
    std::vector<std::uint32_t> pcs;  // instructions waiting on a set or on the end of the text
    std::int8_t match_at_end = -1;   // unknown until asked
  };
  std::vector<State> states;
  // Per state: kMatched when the program has matched, kDead when nothing can
  // match any more (an anchored program with no live instruction).
  static constexpr std::uint8_t kMatched = 1, kDead = 2;
  std::vector<std::uint8_t> flags;
  // Per state and class: the start of the next state's row ORed with its
  // flags, or -1 until computed.
  std::vector<std::int32_t> next;
  std::unordered_map<std::string, std::int32_t> index;
  std::int32_t start = -1;
  std::size_t bytes = 0;  // also counted in all_caches_bytes

  DfaCache() = default;
  DfaCache(const DfaCache&) = delete;
  DfaCache& operator=(const DfaCache&) = delete;
  ~DfaCache() { all_caches_bytes.fetch_sub(bytes, std::memory_order_relaxed); }

  // Scratch for building a state.
  std::vector<std::uint32_t> sparse, dense;
  std::size_t size = 0;
  std::vector<std::uint32_t> stack;
  bool match = false;
};

namespace {

void prepare_set(DfaCache& d, std::size_t capacity) {
  if (d.sparse.size() < capacity) {
    d.sparse.resize(capacity);
    d.dense.resize(capacity);
  }
  d.size = 0;
  d.match = false;
}

bool insert(DfaCache& d, std::uint32_t v) {
  std::uint32_t i = d.sparse[v];
  if (i < d.size && d.dense[i] == v) return false;
  d.sparse[v] = static_cast<std::uint32_t>(d.size);
  d.dense[d.size++] = v;
  return true;
}

// Adds `pc` and what it reaches without consuming a code point. An end-of-text
// assertion that does not hold yet stays in the set, to be tried at the end.
void closure(const Regex::Program& program, DfaCache& d, std::uint32_t pc, bool at_begin, bool at_end) {
  const auto& code = program.main.code;
  d.stack.clear();
  d.stack.push_back(pc);
  while (!d.stack.empty()) {
    std::uint32_t at = d.stack.back();
    d.stack.pop_back();
    if (!insert(d, at)) continue;
    const Inst& in = code[at];
    switch (in.op) {
      case Op::Match: d.match = true; break;
      case Op::Jump: d.stack.push_back(in.x); break;
      case Op::Split:
        d.stack.push_back(in.y);
        d.stack.push_back(in.x);
        break;
      case Op::Assert: {
        auto a = static_cast<Assertion>(in.x);
        if ((a == Assertion::Begin && at_begin) || (a == Assertion::End && at_end)) d.stack.push_back(at + 1);
        break;
      }
      case Op::Set:
      case Op::Look: break;
    }
  }
}

// The state of the set just built: found in the cache or added to it; -1 when
// the cache is full.
std::int32_t intern(const Regex::Program& program, DfaCache& d) {
  const auto& code = program.main.code;
  std::vector<std::uint32_t> pcs;
  for (std::size_t i = 0; i < d.size; ++i) {
    const Inst& in = code[d.dense[i]];
    if (in.op == Op::Set || (in.op == Op::Assert && static_cast<Assertion>(in.x) == Assertion::End)) {
      pcs.push_back(d.dense[i]);
    }
  }
  std::sort(pcs.begin(), pcs.end());
  std::string key(pcs.size() * sizeof(std::uint32_t) + 1, '\0');
  if (!pcs.empty()) std::memcpy(key.data(), pcs.data(), pcs.size() * sizeof(std::uint32_t));
  key.back() = d.match ? '\1' : '\0';
  if (auto it = d.index.find(key); it != d.index.end()) return it->second;
  std::size_t cost = 2 * key.size() + (std::size_t{1} << program.classes.shift) * sizeof(std::int32_t) + 64;
  if (d.bytes + cost > kMaxCacheBytes) return -1;
  if (all_caches_bytes.fetch_add(cost, std::memory_order_relaxed) + cost > kMaxAllCachesBytes) {
    all_caches_bytes.fetch_sub(cost, std::memory_order_relaxed);
    return -1;
  }
  d.bytes += cost;
  auto id = static_cast<std::int32_t>(d.states.size());
  d.states.push_back(DfaCache::State{std::move(pcs), -1});
  d.flags.push_back(d.match                              ? DfaCache::kMatched
                    : program.anchored && d.states.back().pcs.empty() ? DfaCache::kDead
                                                                      : 0);
  d.next.resize(d.next.size() + (std::size_t{1} << program.classes.shift), -1);
  d.index.emplace(std::move(key), id);
  return id;
}

std::int32_t transition(const Regex::Program& program, DfaCache& d, std::int32_t from, std::uint16_t cls) {
  const auto& code = program.main.code;
  prepare_set(d, code.size());
  std::uint32_t cp = program.classes.sample[cls];
  for (std::uint32_t pc : d.states[static_cast<std::size_t>(from)].pcs) {
    const Inst& in = code[pc];
    if (in.op == Op::Set && program.sets[in.x].contains(cp)) closure(program, d, pc + 1, false, false);
  }
  if (!program.anchored) closure(program, d, 0, false, false);
  return intern(program, d);
}

bool match_at_end(const Regex::Program& program, DfaCache& d, std::int32_t s) {
  DfaCache::State& state = d.states[static_cast<std::size_t>(s)];
  if (state.match_at_end < 0) {
    const auto& code = program.main.code;
    prepare_set(d, code.size());
    for (std::uint32_t pc : state.pcs) {
      if (code[pc].op == Op::Assert) closure(program, d, pc + 1, false, true);
    }
    state.match_at_end = d.match ? 1 : 0;
  }
  return state.match_at_end == 1;
}

void reset(DfaCache& d) {
  // Fresh containers, so that the memory goes too.
  d.states = {};
  d.flags = {};
  d.next = {};
  d.index = {};
  d.start = -1;
  all_caches_bytes.fetch_sub(d.bytes, std::memory_order_relaxed);
  d.bytes = 0;
}

}  // namespace

void prepare_dfa(Regex::Program& program) {
  for (const Inst& in : program.main.code) {
    if (in.op == Op::Look) return;
    if (in.op == Op::Assert) {
      auto a = static_cast<Assertion>(in.x);
      if (a != Assertion::Begin && a != Assertion::End) return;
    }
  }
  // Intervals above ASCII on whose code points every set agrees.
  std::vector<std::uint32_t> starts{128};
  for (const CharSet& set : program.sets) {
    for (const unicode::CodeRange& r : set.ranges()) {
      if (r.first > 128) starts.push_back(r.first);
      if (r.last + 1 > 128 && r.last < 0x10FFFF) starts.push_back(r.last + 1);
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  if ((starts.size() + 128) * std::max<std::size_t>(program.sets.size(), 1) > kMaxClassWork) return;
  Classes& classes = program.classes;
  std::unordered_map<std::string, std::uint16_t> by_signature;
  std::string signature(program.sets.size(), '\0');
  auto class_of = [&](std::uint32_t cp) -> int {
    for (std::size_t i = 0; i < program.sets.size(); ++i) signature[i] = program.sets[i].contains(cp) ? '\1' : '\0';
    auto [it, added] = by_signature.emplace(signature, static_cast<std::uint16_t>(classes.sample.size()));
    if (added) {
      if (classes.sample.size() >= kMaxClasses) return -1;
      classes.sample.push_back(cp);
    }
    return it->second;
  };
  for (std::uint32_t cp = 0; cp < 128; ++cp) {
    int c = class_of(cp);
    if (c < 0) return;
    classes.ascii[cp] = static_cast<std::uint16_t>(c);
  }
  for (std::uint32_t start : starts) {
    int c = class_of(start);
    if (c < 0) return;
    classes.of_interval.push_back(static_cast<std::uint16_t>(c));
  }
  classes.starts = std::move(starts);
  classes.count = classes.sample.size();
  while ((std::size_t{1} << classes.shift) < classes.count) ++classes.shift;
  program.dfa_ready = true;
}

std::optional<bool> search_dfa(const Regex::Program& program, std::string_view text) {
  // At an empty text the one position is both ends; the plain walk knows it.
  if (text.empty()) return std::nullopt;
  std::unique_lock lock(program.dfa_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (!program.dfa) program.dfa = std::make_unique<DfaCache>();
  DfaCache& d = *program.dfa;
  const Classes& classes = program.classes;
  if (d.start < 0) {
    prepare_set(d, program.main.code.size());
    closure(program, d, 0, true, false);
    d.start = intern(program, d);
    if (d.start < 0) {
      reset(d);
      return std::nullopt;
    }
  }
  const unsigned shift = classes.shift;
  std::int32_t row = d.start << shift;
  if (std::uint8_t f = d.flags[static_cast<std::size_t>(d.start)]; f != 0) return (f & DfaCache::kMatched) != 0;
  const std::int32_t* next = d.next.data();
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    auto byte = static_cast<unsigned char>(*p);
    std::uint16_t cls;
    if (byte < 0x80) {
      cls = classes.ascii[byte];
      ++p;
    } else {
      cls = classes.of(next_code_point(p, end));
    }
    std::int32_t entry = next[row + cls];
    if (entry < 0) {
      std::int32_t target = transition(program, d, row >> shift, cls);
      if (target < 0) {
        reset(d);
        return std::nullopt;
      }
      entry = (target << shift) | d.flags[static_cast<std::size_t>(target)];
      d.next[static_cast<std::size_t>(row + cls)] = entry;
      next = d.next.data();
    }
    if (entry & 3) return (entry & DfaCache::kMatched) != 0;
    row = entry;
  }
  return match_at_end(program, d, row >> shift);
}

}  // namespace velm::schema::regex_detail

namespace velm::schema {

Regex::Program::Program() = default;
Regex::Program::~Program() = default;

}  // namespace velm::schema
