// The validator's entry points: each runs on a thread of its own with a large stack, so that the
// nesting of schemas and documents is bounded by limits, not by the caller's stack.
#include "core/schema/schema.hpp"

#include <new>
#include <stdexcept>

#include "core/arena.hpp"
#include "core/load.hpp"
#include "core/platform/platform.hpp"
#include "core/schema/compiled.hpp"
#include "core/schema/uri.hpp"

namespace velm::schema {
namespace {

// Compiling and walking recurse along the nesting of schemas (at most
// kMaxNesting deep) and of evaluations (kMaxDepth in validate.cpp).
constexpr std::size_t kStackBytes = std::size_t{256} << 20;

// Set on the threads run_on_schema_stack starts.
thread_local bool on_schema_stack = false;

// Runs `work` on the large stack; its result, or the error of a thread that
// could not be started or memory that ran out.
template <class T, class F>
std::expected<T, Error> on_large_stack(F&& work) {
  std::optional<std::expected<T, Error>> result;
  const bool ran = run_on_schema_stack([&] {
    try {
      result.emplace(work());
    } catch (const std::bad_alloc&) {
      result.emplace(std::unexpected(Error("out of memory while checking the schema")));
    } catch (const std::length_error&) {
      result.emplace(std::unexpected(Error("out of memory while checking the schema")));
    }
  });
  if (!ran) return std::unexpected(Error("could not start a thread to check the schema"));
  return std::move(*result);
}

}  // namespace

bool run_on_schema_stack(const std::function<void()>& work) {
  if (on_schema_stack) {
    work();
    return true;
  }
  auto run = [](void* arg) {
    on_schema_stack = true;
    (*static_cast<const std::function<void()>*>(arg))();
  };
  return platform::run_on_new_thread(kStackBytes, run, const_cast<std::function<void()>*>(&work));
}

Validator::Validator(std::unique_ptr<Compiled> compiled) noexcept : compiled_(std::move(compiled)) {}
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&& other) noexcept {
  if (this != &other) {
    Validator gone(std::move(*this));
    compiled_ = std::move(other.compiled_);
  }
  return *this;
}

// The schema's documents were made on a thread without a document arena, and
// go on one too, whatever arena the caller's thread has.
Validator::~Validator() {
  if (!compiled_) return;
  if (on_schema_stack && !in_document_arena()) {
    compiled_.reset();
    return;
  }
  auto drop = [](void* arg) { static_cast<std::unique_ptr<Compiled>*>(arg)->reset(); };
  if (!platform::run_on_new_thread(kStackBytes, drop, &compiled_) && !in_document_arena()) compiled_.reset();
}

std::expected<Validator, Error> Validator::from_file(const std::string& path, const Options& options) {
  auto compiled = on_large_stack<std::unique_ptr<Compiled>>([&]() -> std::expected<std::unique_ptr<Compiled>, Error> {
    auto layer = load_layer(path, std::nullopt);
    if (!layer) return std::unexpected(layer.error());
    return compile_schema(std::make_unique<Value>(std::move(layer->doc)), path, file_uri(absolute_path(path)), options);
  });
  if (!compiled) return std::unexpected(compiled.error());
  return Validator(std::move(*compiled));
}

std::expected<Validator, Error> Validator::from_value(const Value& schema, std::string name, std::string base_uri,
                                                      const Options& options) {
  auto compiled = on_large_stack<std::unique_ptr<Compiled>>([&]() {
    return compile_schema(std::make_unique<Value>(deep_copy(schema)), std::move(name), std::move(base_uri), options);
  });
  if (!compiled) return std::unexpected(compiled.error());
  return Validator(std::move(*compiled));
}

std::expected<bool, Error> Validator::is_valid(const Value& doc) const {
  std::string too_deep;
  auto verdict = on_large_stack<bool>([&]() -> std::expected<bool, Error> { return run_is_valid(*compiled_, doc, &too_deep); });
  if (verdict && !too_deep.empty()) return std::unexpected(Error::of(EvaluationTooDeep{too_deep}));
  return verdict;
}

std::expected<Report, Error> Validator::validate(const Value& doc) const {
  std::string too_deep;
  auto report = on_large_stack<Report>([&]() -> std::expected<Report, Error> { return run_validate(*compiled_, doc, &too_deep); });
  if (report && !too_deep.empty()) return std::unexpected(Error::of(EvaluationTooDeep{too_deep}));
  return report;
}

}  // namespace velm::schema
