#include "core/merge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <span>
#include <system_error>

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
  // taken `split_after` and two are left, a second thread merges members from
  // the back while this one goes on from the front. Members go into distinct
  // values, so the threads never meet in the document; the keys that are new
  // are appended afterwards, in their order. The result and the error, if
  // any, are those of merge_value.
  bool merge_top(Value& target, Value incoming, Clock::duration split_after) {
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

    TwoEndedRange range(entries.size());
    std::unique_ptr<Back> back;
    const Clock::time_point start = Clock::now();
    bool ok = true;
    std::size_t i;
    while (range.take_front(i)) {
      if (existing[i] != nullptr && !merge_member(*existing[i], entries[i])) {
        ok = false;
        break;
      }
      if (!back && i + 2 < entries.size() && Clock::now() - start >= split_after) {
        back = start_back(entries, existing, range);
      }
    }
    if (back) {
      if (!ok) back->stop.store(true, std::memory_order_relaxed);
      back->thread.join();
      if (back->failed) throw std::bad_alloc();
      // The back's members all come after the front's: its fault counts only
      // when the front had none.
      if (ok && !back->ok) {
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
      error_ = MergeError{path_, kind_name(target), kind_name(incoming)};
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
    ~Back() {
      stop.store(true, std::memory_order_relaxed);
      thread.join();
      if (arena != nullptr) detail::adopt_arena(detail::current_arena, arena);
    }
  };

  // The member `entry` of an incoming object onto the value of the same key.
  bool merge_member(Value& existing, Entry& entry) {
    path_.emplace_back(entry.key.view());
    bool ok = options_.shallow ? replace_value(existing, std::move(entry.value))
                               : merge_value(existing, std::move(entry.value));
    if (ok) path_.pop_back();
    return ok;
  }

  std::unique_ptr<Back> start_back(Object::Entries& entries, const std::vector<Value*>& existing,
                                   TwoEndedRange& range) {
    auto back = std::make_unique<Back>();
    if (detail::current_arena != nullptr) back->arena = detail::new_arena();
    Back* b = back.get();
    try {
      back->thread.start([b, &entries, &existing, &range, options = options_]() noexcept {
        detail::current_arena = b->arena;
        try {
          Merger merger(options);
          std::size_t i;
          while (!b->stop.load(std::memory_order_relaxed) && range.take_back(i)) {
            if (existing[i] != nullptr && !merger.merge_member(*existing[i], entries[i])) {
              b->ok = false;
              b->error = merger.take_error();
              break;
            }
          }
        } catch (...) {
          b->failed = true;
        }
        detail::current_arena = nullptr;
      });
    } catch (const std::system_error&) {
      return nullptr;  // no thread to be had: this one merges everything
    }
    return back;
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

  MergeOptions options_;
  // merge_wide's levels and the positions its lookups found.
  std::vector<Job> level_, next_;
  std::vector<std::size_t> found_;
  std::vector<std::string> path_;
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
                                                    std::chrono::nanoseconds split_after) {
  Value accumulator = Value::object();
  Merger merger(options);
  for (Value& layer : layers) {
    if (!merger.merge_top(accumulator, std::move(layer), split_after)) return std::unexpected(merger.take_error());
  }
  return accumulator;
}

}  // namespace detail

std::expected<Value, MergeError> merge_layers(std::vector<Value> layers, MergeOptions options) {
  Clock::duration split_after = !have_second_core()                   ? Clock::duration::max()
                                : detail::current_standby != nullptr ? kSplitMergeWithStandbyAfter
                                                                     : kSplitMergeAfter;
  return detail::merge_layers_split(std::move(layers), options, split_after);
}

}  // namespace velm
