#include "core/merge.hpp"

namespace velm {

std::string MergeError::message() const {
  std::string where;
  if (path.empty()) {
    where = "<root>";
  } else {
    for (const std::string& key : path) {
      if (!where.empty()) where += '.';
      where += key;
    }
  }
  return "type conflict at `" + where + "`: " + expected + " would be replaced by " + found;
}

namespace {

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
    for (Entry& entry : incoming.as_object().take_entries()) {
      Value* existing = into.find(entry.key.view());
      if (existing == nullptr) {
        into.append_new(std::move(entry.key), std::move(entry.value));
        continue;
      }
      path_.emplace_back(entry.key.view());
      bool ok = options_.shallow ? replace_value(*existing, std::move(entry.value))
                                 : merge_value(*existing, std::move(entry.value));
      if (!ok) return false;
      path_.pop_back();
    }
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
  MergeOptions options_;
  std::vector<std::string> path_;
  MergeError error_{{}, "", ""};
};

}  // namespace

std::expected<Value, MergeError> merge_layers(std::vector<Value> layers, MergeOptions options) {
  Value accumulator = Value::object();
  Merger merger(options);
  for (Value& layer : layers) {
    if (!merger.merge_value(accumulator, std::move(layer))) return std::unexpected(merger.take_error());
  }
  return accumulator;
}

}  // namespace velm
