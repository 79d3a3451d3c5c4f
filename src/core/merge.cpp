#include "core/merge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/arena.hpp"
#include "core/cores.hpp"

namespace velm {

std::string MergeError::message() const {
  std::string where;
  if (path.empty()) {
    where = "<root>";
  } else {
    // Every key verbatim, a dot between each two: an empty key still takes its separators.
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) where += '.';
      where += path[i];
    }
  }
  return "type conflict at `" + where + "`: " + expected + " would be replaced by " + found;
}

namespace {

using Clock = std::chrono::steady_clock;

// Whose turn it is to take a member, when a test has chosen the order
// (MergeSplit::turns). The threads sleep while they wait: on a busy machine a
// thread that spun would keep the other from taking its turn. A mutex and a
// condition rather than an atomic's wait: the C++ libraries without a futex
// underneath (mingw's) can lose an atomic's wake-up, and this is no hot path.
class Turns {
 public:
  explicit Turns(std::string_view order) noexcept : order_(order) {}

  // Waits until `who` ('f' or 'b') may take its next member.
  void wait(char who) {
    std::unique_lock lock(mutex_);
    const bool& other_ended = who == 'f' ? back_ended_ : front_ended_;
    changed_.wait(lock, [&] { return at_ >= order_.size() || order_[at_] == who || other_ended; });
  }
  // The thread whose turn it was has taken (and merged) its member.
  void took() {
    {
      std::lock_guard lock(mutex_);
      ++at_;
    }
    changed_.notify_all();
  }
  // `who` takes no more members.
  void end(char who) {
    {
      std::lock_guard lock(mutex_);
      (who == 'f' ? front_ended_ : back_ended_) = true;
    }
    changed_.notify_all();
  }

 private:
  std::string_view order_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t at_ = 0;  // the turn reached
  bool front_ended_ = false, back_ended_ = false;
};

class Merger {
 public:
  explicit Merger(MergeOptions options) : options_(options) {}

  bool merge_value(Value& target, Value incoming) {
    if (!target.is_object() || !incoming.is_object()) return replace_value(target, std::move(incoming));
    Object& into = target.as_object();
    if (into.empty()) {
      // Nothing can conflict with an empty object: take the incoming one whole.
      target = std::move(incoming);
      return true;
    }
    if (!options_.strict && !options_.shallow) {
      merge_wide(into, incoming.as_object().take_entries());
      return true;
    }
    if (!options_.shallow) return merge_strict(into, incoming.as_object().take_entries());
    for (Entry& entry : incoming.as_object().take_entries()) {
      Value* existing = into.find(entry.key.view());
      if (existing == nullptr) {
        into.append_new(std::move(entry.key), std::move(entry.value));
        continue;
      }
      if (!merge_member(*existing, entry)) return false;
    }
    return true;
  }

  // merge_value for a layer on the top level. Once merging its members has
  // taken `split.after` and two are left, a second thread merges members from
  // the back while this one goes on from the front. Members go into distinct
  // values, so the threads never meet in the document; the keys that are new
  // are appended afterwards, in their order. The result and the error, if
  // any, are those of merge_value: every member before the first conflict in
  // merge order is merged, whichever thread meets it.
  bool merge_top(Value& target, Value incoming, const detail::MergeSplit& split) {
    if (!target.is_object() || !incoming.is_object() || target.as_object().empty() ||
        incoming.as_object().size() < 2 || incoming.as_object().size() >= (std::size_t{1} << 32)) {
      return merge_value(target, std::move(incoming));
    }
    Object& into = target.as_object();
    Object::Entries entries = incoming.as_object().take_entries();
    std::vector<Value*> existing(entries.size());
    {
      std::vector<std::size_t> found(entries.size());
      into.find_indices(entries, found.data());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        existing[i] = found[i] == Object::kAbsent ? nullptr : &into.entries()[found[i]].value;
      }
    }

    TwoEndedRange range(entries.size(), split.block);
    std::optional<Turns> turns;  // outlives the other thread, which takes its turns
    if (!split.turns.empty()) turns.emplace(split.turns);
    std::unique_ptr<Back> back;
    const bool by_time = split.after != std::chrono::nanoseconds::max();
    const Clock::time_point start = by_time ? Clock::now() : Clock::time_point();
    bool ok = true;
    std::size_t taken = 0, i;
    for (;; ++taken) {
      if (!back && entries.size() - taken >= 2 &&
          (taken >= split.after_members || (by_time && Clock::now() - start >= split.after))) {
        back = start_back(entries, existing, range, turns ? &*turns : nullptr);
      }
      if (turns && back) turns->wait('f');
      if (!range.take_front(i)) break;
      if (existing[i] != nullptr && !merge_member(*existing[i], entries[i])) {
        ok = false;
        break;
      }
      if (turns && back) turns->took();
    }
    if (back) {
      if (turns) turns->end('f');
      if (!ok) back->stop.store(true, std::memory_order_relaxed);
      back->thread.join();
      // This thread's conflict comes before anything the back met.
      if (!ok) return false;
      if (!back->ok || back->failed) {
        // The back stopped at a conflict (or ran out of memory) in a member.
        // The members it had claimed and not merged yet come before that one
        // and after all of this thread's: a conflict among them comes first.
        const auto [from, to] = range.back_unhanded();
        for (std::size_t k = from; k < to; ++k) {
          if (existing[k] != nullptr && !merge_member(*existing[k], entries[k])) return false;
        }
        if (back->failed) throw std::bad_alloc();
        error_ = std::move(back->error);
        return false;
      }
    }
    if (!ok) return false;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (existing[k] == nullptr) keep_new(entries, kept, k);
    }
    into.append_new_all(std::span(entries.data(), kept));
    return true;
  }

  bool replace_value(Value& target, Value incoming) {
    if (options_.strict && target.kind() != incoming.kind()) {
      error_ = MergeError{std::vector<std::string>(path_.begin(), path_.end()), kind_name(target), kind_name(incoming)};
      return false;
    }
    target = std::move(incoming);
    return true;
  }

  MergeError take_error() { return std::move(error_); }

 private:
  // The second thread of merge_top, with an arena of its own when the run has
  // one; the run's arena takes it over once the thread is done.
  struct Back {
    Task thread;
    std::atomic<bool> stop{false};
    detail::Arena* arena = nullptr;
    bool ok = true;
    bool failed = false;  // out of memory
    MergeError error{{}, "", ""};
    Turns* turns = nullptr;
    ~Back() {
      stop.store(true, std::memory_order_relaxed);
      if (turns != nullptr) turns->end('f');  // the front may have left by an exception
      thread.join();
      if (arena != nullptr) detail::adopt_arena(detail::current_arena, arena);
    }
  };

  // The member `entry` of an incoming object onto the value of the same key.
  // The key stays in `entry` (only the value is taken), for the merge path.
  bool merge_member(Value& existing, Entry& entry) {
    path_.push_back(entry.key.view());
    bool ok = options_.shallow ? replace_value(existing, std::move(entry.value))
                               : merge_value(existing, std::move(entry.value));
    if (ok) path_.pop_back();
    return ok;
  }

  std::unique_ptr<Back> start_back(Object::Entries& entries, const std::vector<Value*>& existing,
                                   TwoEndedRange& range, Turns* turns) {
    auto back = std::make_unique<Back>();
    if (detail::current_arena != nullptr) back->arena = detail::new_arena();
    Back* b = back.get();
    b->turns = turns;
    try {
      back->thread.start([b, &entries, &existing, &range, turns, options = options_]() noexcept {
        detail::current_arena = b->arena;
        try {
          Merger merger(options);
          std::size_t i;
          for (;;) {
            if (turns != nullptr) turns->wait('b');
            if (b->stop.load(std::memory_order_relaxed) || !range.take_back(i)) break;
            if (existing[i] != nullptr && !merger.merge_member(*existing[i], entries[i])) {
              b->ok = false;
              b->error = merger.take_error();
              break;
            }
            if (turns != nullptr) turns->took();
          }
        } catch (...) {
          b->failed = true;
        }
        if (turns != nullptr) turns->end('b');
        detail::current_arena = nullptr;
      });
    } catch (const std::system_error&) {
      return nullptr;  // no thread to be had: this one merges everything
    }
    return back;
  }

  // merge_value of one object into another with the kind check, going down
  // one member at a time as the rule reads, with a stack of the objects it
  // is inside instead of recursion: documents nest up to kMaxNesting levels
  // and the merge may run on a small thread stack. path_ holds the key of
  // every level entered, whose entries (and so keys) the stack keeps.
  bool merge_strict(Object& into, Object::Entries entries) {
    const std::size_t bottom = levels_.size();
    levels_.push_back(Level{&into, std::move(entries), 0});
    while (levels_.size() > bottom) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        levels_.pop_back();
        if (levels_.size() > bottom) path_.pop_back();  // the key the level was entered by
        continue;
      }
      Entry& entry = level.entries[level.next++];
      Value* existing = level.into->find(entry.key.view());
      if (existing == nullptr) {
        level.into->append_new(std::move(entry.key), std::move(entry.value));
        continue;
      }
      path_.push_back(entry.key.view());
      if (existing->is_object() && entry.value.is_object() && !existing->as_object().empty()) {
        Object& child = existing->as_object();
        levels_.push_back(Level{&child, entry.value.as_object().take_entries(), 0});  // `level` is stale from here
        continue;
      }
      if (!replace_value(*existing, std::move(entry.value))) {
        levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(bottom), levels_.end());
        return false;
      }
      path_.pop_back();
    }
    return true;
  }

  // An object's incoming members, to be merged into `into`.
  struct Job {
    Object* into;
    Object::Entries entries;
  };

  // merge_value of one object into another without a kind check, a level of
  // the two trees at a time: every key of a level is looked up before any
  // member is merged. Lookups in different objects do not wait for each
  // other, so their cache misses overlap, where going down one member at a
  // time meets them one after another; and the objects a level finds are on
  // their way into the cache while the rest of it is looked up. Each object
  // gets the same members in the same order as going down would give it: its
  // new keys are appended after its lookups, in their order.
  void merge_wide(Object& into, Object::Entries entries) {
    level_.clear();
    level_.push_back(Job{&into, std::move(entries)});
    while (!level_.empty()) {
      found_.clear();
      for (const Job& job : level_) {
        // In steps, so that the nodes found are asked for while the lookups go on.
        constexpr std::size_t kStep = 64;
        const Object& into = *job.into;
        for (std::size_t from = 0; from < job.entries.size(); from += kStep) {
          const std::size_t n = std::min(kStep, job.entries.size() - from);
          const std::size_t at = found_.size();
          found_.resize(at + n);
          into.find_indices(std::span(job.entries.data() + from, n), found_.data() + at);
          for (std::size_t k = at; k < at + n; ++k) {
            if (found_[k] != Object::kAbsent) prefetch_node(into.entries()[found_[k]].value);
          }
        }
      }
      next_.clear();
      const std::size_t* found = found_.data();
      for (Job& job : level_) {
        const std::size_t* first = found;
        bool any_new = false;
        for (Entry& entry : job.entries) {
          const std::size_t i = *found++;
          if (i == Object::kAbsent) {
            any_new = true;
            continue;
          }
          Value& existing = job.into->entries()[i].value;
          if (existing.is_object() && entry.value.is_object() && !existing.as_object().empty()) {
            Object& child = existing.as_object();
            prefetch_entries(child);
            next_.push_back(Job{&child, entry.value.as_object().take_entries()});
          } else {
            existing = std::move(entry.value);
          }
        }
        if (any_new) {
          std::size_t kept = 0;
          for (std::size_t k = 0; k < job.entries.size(); ++k) {
            if (first[k] == Object::kAbsent) keep_new(job.entries, kept, k);
          }
          job.into->append_new_all(std::span(job.entries.data(), kept));
        }
      }
      level_.swap(next_);
    }
    next_.clear();
  }

  // Moves entries[k], a key that is new, down to the `kept` new ones before it.
  static void keep_new(Object::Entries& entries, std::size_t& kept, std::size_t k) noexcept {
    if (kept != k) entries[kept] = std::move(entries[k]);
    ++kept;
  }

  // The first lines of an object's entries, where short objects are searched.
  static void prefetch_entries(const Object& obj) noexcept {
    const char* p = reinterpret_cast<const char*>(obj.entries().data());
    const std::size_t bytes = std::min<std::size_t>(obj.size() * sizeof(Entry), 256);
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
  }

  // An object being merged by merge_strict: its incoming members, the next of them.
  struct Level {
    Object* into;
    Object::Entries entries;
    std::size_t next;
  };

  MergeOptions options_;
  // merge_wide's levels and the positions its lookups found.
  std::vector<Job> level_, next_;
  std::vector<std::size_t> found_;
  std::vector<Level> levels_;
  // The merge path: views of keys held by the incoming entries being merged.
  std::vector<std::string_view> path_;
  MergeError error_{{}, "", ""};
};

// A layer whose top-level members have taken this long to merge so far is
// large enough to share with a second thread; sooner when the run keeps a
// thread ready, which takes the work at once.
constexpr Clock::duration kSplitMergeAfter = std::chrono::microseconds(500);
constexpr Clock::duration kSplitMergeWithStandbyAfter = std::chrono::microseconds(50);

}  // namespace

namespace detail {

std::expected<Value, MergeError> merge_layers_split(std::vector<Value> layers, MergeOptions options,
                                                    const MergeSplit& split) {
  Value accumulator = Value::object();
  Merger merger(options);
  for (Value& layer : layers) {
    // On a conflict the accumulator is left part merged (by both threads, in
    // a split); it is dropped here with the layers, and nothing sees it.
    if (!merger.merge_top(accumulator, std::move(layer), split)) return std::unexpected(merger.take_error());
  }
  return accumulator;
}

}  // namespace detail

std::expected<Value, MergeError> merge_layers(std::vector<Value> layers, MergeOptions options) {
  detail::MergeSplit split;
  if (have_second_core()) split.after = detail::current_standby != nullptr ? kSplitMergeWithStandbyAfter : kSplitMergeAfter;
  return detail::merge_layers_split(std::move(layers), options, split);
}

}  // namespace velm
