/*
 * Tests for the reference pass `interpolate_document`, which replaces `${path}` and `${env:NAME}`
 * references in a document. Most tests build a document, resolve it against a `FakeEnv` and
 * compare the compact JSON, or the error message, with a literal. `DirectReading` redoes the pass
 * as a plain memoised recursion and serves as the expected answer for thirty thousand random
 * documents. The last group pushes the limits on nesting, copied values, copied text, chain length
 * and stack size.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "core/inline_layer.hpp"
#include "core/interp/resolve.hpp"
#include "core/json.hpp"
#include "small_stack.hpp"

namespace velm {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Sets an environment variable, or removes it when `value` is null.
int set_env(const char* name, const char* value) {
#if defined(_WIN32)
  return _putenv_s(name, value == nullptr ? "" : value);  // an empty value removes the variable there
#else
  // `setenv` with overwrite 1 and `unsetenv` both return 0 on success, as `_putenv_s` does, so
  // callers can assert on 0 whichever branch is built.
  return value == nullptr ? unsetenv(name) : setenv(name, value, 1);
#endif
}

// An environment made of `vars`, typed the way the process lookup types values.
// Counts the lookups it answers.
struct FakeEnv {
  Vars vars;
  int lookups = 0;

  // The closure captures `this`, so the `FakeEnv` must outlive every call of the lookup;
  // `FakeEnv{}.lookup()` passed straight to `interpolate_document` works only because the
  // temporary lives to the end of that full expression.
  EnvLookup lookup() {
    return [this](std::string_view name) -> std::optional<EnvValue> {
      ++lookups;
      // `find` takes the `string_view` directly because `Vars` is ordered by the transparent
      // `std::less<>`.
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      // `raw` keeps the text exactly as set, and `typed` is that text read as an inline value:
      // "8080" becomes an integer, "\"1.0\"" the string 1.0 and "[1, 2]" an array.
      return EnvValue{it->second, parse_inline_value(it->second)};
    };
  }
};

// The resolved document as compact JSON, or "error: " and the message.
std::string resolved(const char* json, Vars vars = {}) {
  // A fixture that is not JSON returns "bad fixture", so the comparison fails with the document
  // shown instead of dereferencing an empty result.
  auto doc = read_json(json);
  EXPECT_TRUE(doc.has_value()) << json;
  if (!doc) return "bad fixture";
  // The variables move into a local `FakeEnv`, which lives until `interpolate_document` has
  // returned.
  FakeEnv env{std::move(vars)};
  auto result = interpolate_document(std::move(*doc), env.lookup());
  if (!result) return "error: " + result.error().message();
  // `false` asks for the compact form, with no spaces, which is how every expected string below is
  // written.
  return write_json(*result, false);
}

// A document and what it should resolve to; the cycle and problem tests store only the message and
// prepend "error: " when they compare.
struct Case {
  const char* doc;
  const char* result;
};

TEST(Resolve, WholeStringsTakeTheValueEmbeddedOnesItsText) {
  // Whole-string references keep the kind of their target, and embedded ones splice in its text.
  // Chains resolve in either member order, and a reference may reach into a subtree that itself
  // holds references. `[0001]` reads as index 1, and keys with spaces, colons or no characters at
  // all are addressed as written. `$$` gives one `$`, so "$$$" becomes "$$".
  const Case cases[] = {
      {R"({"root":"/srv","data_dir":"${root}/data"})", R"({"root":"/srv","data_dir":"/srv/data"})"},
      {R"({"port":8080,"p":"${port}","url":"h:${port}"})", R"({"port":8080,"p":8080,"url":"h:8080"})"},
      {R"({"db":{"host":"${h}","port":1},"h":"x","c":"${db}"})",
       R"({"db":{"host":"x","port":1},"h":"x","c":{"host":"x","port":1}})"},
      {R"({"servers":[{"host":"a"},{"host":"b"}],"h":"${servers[1].host}","s":"${servers[0]}"})",
       R"({"servers":[{"host":"a"},{"host":"b"}],"h":"b","s":{"host":"a"}})"},
      {R"({"n":null,"xs":[1,[2]],"a":"${n}","b":"${xs}","c":"${xs[1][0]}","d":"${xs[0001]}"})",
       R"({"n":null,"xs":[1,[2]],"a":null,"b":[1,[2]],"c":2,"d":[2]})"},
      {R"({"a b":{" c":1},"r":"${a b. c}"})", R"({"a b":{" c":1},"r":1})"},
      {R"({"t":true,"f":1.0,"s":"${t}/${f}"})", R"({"t":true,"f":1.0,"s":"true/1.0"})"},
      {R"({"a":"$${NOT_A_REF}","b":"USD $5","c":"$$$"})", R"({"a":"${NOT_A_REF}","b":"USD $5","c":"$$"})"},
      {R"({"a:b":1,"ENV:X":2,"r":"${a:b}${ENV:X}"})", R"({"a:b":1,"ENV:X":2,"r":"12"})"},
      {R"({"":{"x":1},"a":{"":2},"r":"${a}"})", R"({"":{"x":1},"a":{"":2},"r":{"":2}})"},
      {R"({"a":"${b}","b":"${c}","c":1})", R"({"a":1,"b":1,"c":1})"},
      {R"({"c":1,"b":"${c}","a":"${b}"})", R"({"c":1,"b":1,"a":1})"},
      {R"({"a":"${b}","b":"x${c}","c":"${d}","d":5})", R"({"a":"x5","b":"x5","c":5,"d":5})"},
      {R"({"s":"<${a}>","a":"${b}","b":"${c}","c":"z"})", R"({"s":"<z>","a":"z","b":"z","c":"z"})"},
      {R"({"a":{"b":"${a.c}","c":1}})", R"({"a":{"b":1,"c":1}})"},
      {R"({"xs":["${y}",2],"y":"z","s":"${xs}","t":"${s}"})",
       R"({"xs":["z",2],"y":"z","s":["z",2],"t":["z",2]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.doc), c.result) << c.doc;
}

TEST(Resolve, EnvironmentValuesAreTypedWholeAndRawEmbeddedNeverRescanned) {
  // `REF` holds reference text, which must come out unchanged, and `LIST` types as an array. `a.b`
  // shows that a dotted name goes to the environment as one name.
  const Vars vars = {{"PORT", "8080"}, {"NAME", "foo"},    {"REF", "${a}"},    {"LIST", "[1, 2]"},
                     {"Q", "\"1.0\""}, {"EMPTY", ""},      {"a.b", "dotted"},  {"x", "from env"}};
  // In the fifth case `${env:x}` reads the variable x, not the document key "env:x". In the
  // fourth, `Q` is a string when whole but its raw quotes when embedded.
  const Case cases[] = {
      {R"({"p":"${env:PORT}","u":"x:${env:PORT}","n":"${env:NAME}"})", R"({"p":8080,"u":"x:8080","n":"foo"})"},
      {R"({"a":1,"r":"${env:REF}","s":"<${env:REF}>"})", R"({"a":1,"r":"${a}","s":"<${a}>"})"},
      {R"({"l":"${env:LIST}","m":"${env:LIST}!"})", R"({"l":[1,2],"m":"[1, 2]!"})"},
      {R"({"q":"${env:Q}","r":"q=${env:Q}","e":"${env:EMPTY}","f":"[${env:EMPTY}]"})",
       R"({"q":"1.0","r":"q=\"1.0\"","e":"","f":"[]"})"},
      {R"({"d":"${env:a.b}","env:x":"doc","k":"${env:x}"})", R"({"d":"dotted","env:x":"doc","k":"from env"})"},
      {R"({"p":"${env:PORT}","q":"${p}/${p}"})", R"({"p":8080,"q":"8080/8080"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.doc, vars), c.result) << c.doc;
  // `l` takes the typed array from `LIST`, so embedding `${l}` is a problem, while embedding
  // `${env:LIST}` directly uses the raw text.
  EXPECT_EQ(resolved(R"({"l":"${env:LIST}","m":"x${l}"})", vars),
            "error: reference cannot be rendered into a string\n  --> m: `l` is an array");

  // Each environment reference is read once, however often its string is used.
  FakeEnv env{vars};
  // `b` is resolved once and kept. `a` and both pieces of `c` reuse that result, so the variable
  // is read only once.
  auto out = interpolate_document(*read_json(R"({"a":"${b}","b":"${env:PORT}","c":"${b}x${b}"})"), env.lookup());
  ASSERT_TRUE(out);
  EXPECT_EQ(write_json(*out, false), R"({"a":8080,"b":8080,"c":"8080x8080"})");
  EXPECT_EQ(env.lookups, 1);
}

TEST(Resolve, CyclesReportTheChainFromWhereTheWalkEnteredIt) {
  // The chain starts at the member where the document walk first met the cycle, so swapping the
  // order of `a` and `b` swaps the chain. Paths inside the chain use dots for keys and brackets
  // for indices.
  const Case cases[] = {
      {R"({"a":"${a}"})", "reference cycle: `a` -> `a`"},
      {R"({"a":"${b}","b":"${a}"})", "reference cycle: `a` -> `b` -> `a`"},
      {R"({"b":"${a}","a":"${b}"})", "reference cycle: `b` -> `a` -> `b`"},
      {R"({"a":{"b":"${a}"}})", "reference cycle: `a` -> `a.b` -> `a`"},
      {R"({"a":"x${b}","b":"y${a}"})", "reference cycle: `a` -> `b` -> `a`"},
      {R"({"xs":[1,"${xs}"]})", "reference cycle: `xs` -> `xs[1]` -> `xs`"},
      {R"({"top":"${m.x}","m":{"x":"${m.y}","y":"${m}"}})", "reference cycle: `m.x` -> `m.y` -> `m` -> `m.x`"},
      {R"({"o":{"i":{"v":"${w}"}},"w":"${o.i}"})", "reference cycle: `o.i` -> `o.i.v` -> `w` -> `o.i`"},
      // A cycle ends the pass; problems met before it are not reported.
      {R"({"p":"${nope} ${}","a":"${a}","q":"${nope}"})", "reference cycle: `a` -> `a`"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.doc), std::string("error: ") + c.result) << c.doc;
}

TEST(Resolve, ProblemsAreCollectedAndGroupedByKind) {
  // Each kind of problem appears once as a heading, followed by one "-->" line per problem. Each
  // such line names the member path that holds the reference.
  EXPECT_EQ(resolved(R"({"a":"x${y","b":"${env:NO_SUCH}","c":"${nope}","d":"url: ${db}","db":{}})"),
            "error: invalid reference\n"
            "  --> a: unterminated `${` at offset 1\n"
            "unresolved reference\n"
            "  --> b: `env:NO_SUCH`\n"
            "  --> c: `nope`\n"
            "reference cannot be rendered into a string\n"
            "  --> d: `db` is an object");

  // An empty key is printed as nothing after its dot, as in `x[0].`. An index as large as
  // 18446744073709551615 is accepted by the syntax but finds no element.
  const Case cases[] = {
      // Every syntax fault, in piece order within a string.
      {R"({"s":"${a..b}${[0]}${a.}${a[x]}${env:}${}${x${y}","t":"${]}${a[1}${a[-1]}"})",
       "invalid reference\n"
       "  --> s: empty segment in reference `${a..b}`\n"
       "  --> s: empty segment in reference `${[0]}`\n"
       "  --> s: empty segment in reference `${a.}`\n"
       "  --> s: malformed index in reference `${a[x]}`\n"
       "  --> s: empty variable name in `${env:}`\n"
       "  --> s: empty reference `${}`\n"
       "  --> s: nested `${` in `${x${y}`\n"
       "  --> t: malformed index in reference `${]}`\n"
       "  --> t: malformed index in reference `${a[1}`\n"
       "  --> t: malformed index in reference `${a[-1]}`"},
      // Problems inside a referenced string are recorded when it is first
      // needed, before the rest of the referring string, and only once.
      {R"({"a":"${b} ${gone}","b":"x${missing}","c":"${b}"})",
       "unresolved reference\n  --> b: `missing`\n  --> a: `gone`"},
      {R"({"a":"${env:UNSET}","b":"x${env:UNSET}"})",
       "unresolved reference\n  --> a: `env:UNSET`\n  --> b: `env:UNSET`"},
      {R"({"xs":[1,2],"a":"${xs[2]}","b":"${xs.0}","c":"${s.x}","s":"str","d":"${xs[18446744073709551615]}"})",
       "unresolved reference\n  --> a: `xs[2]`\n  --> b: `xs.0`\n  --> c: `s.x`\n"
       "  --> d: `xs[18446744073709551615]`"},
      {R"({"o":{},"xs":[],"n":null,"m":{"k":[{"s":"${o}${xs}-${n}"}]}})",
       "reference cannot be rendered into a string\n"
       "  --> m.k[0].s: `o` is an object\n"
       "  --> m.k[0].s: `xs` is an array\n"
       "  --> m.k[0].s: `n` is a null"},
      {R"({"x":[{"":"${q}"}]})", "unresolved reference\n  --> x[0].: `q`"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.doc), std::string("error: ") + c.result) << c.doc;
}

TEST(Resolve, AWholeObjectReferenceIsNoProblemButAnEmbeddedOneIs) {
  // A whole-string reference to an object inside an array is replaced by a copy of that object and
  // raises no problem.
  auto ok = interpolate_document(*read_json(R"({"a":{"b":["${q}"]},"q":{"k":1}})"), FakeEnv{}.lookup());
  ASSERT_TRUE(ok);
  EXPECT_EQ(write_json(*ok, false), R"({"a":{"b":[{"k":1}]},"q":{"k":1}})");

  auto bad = interpolate_document(*read_json(R"({"a":{"b":["<${q}>"]},"q":{"k":1}})"), FakeEnv{}.lookup());
  ASSERT_FALSE(bad);
  // `problems()` is non-null when the error is a list of problems rather than a cycle or a limit;
  // here that list holds exactly one problem.
  const auto* problems = bad.error().problems();
  ASSERT_NE(problems, nullptr);
  ASSERT_EQ(problems->size(), 1u);
  const Problem& p = problems->front();
  EXPECT_EQ(p.kind, Problem::Kind::NotStringifiable);
  // A `Path` mixes strings for object keys and unsigned integers for array indices, so `a.b[0]` is
  // the three elements shown.
  EXPECT_EQ(p.path, (Path{std::string("a"), std::string("b"), std::uint64_t{0}}));
  EXPECT_EQ(p.reference, "q");
  EXPECT_EQ(p.value_kind, "object");
}

TEST(Resolve, DocumentWithoutReferencesComesBackUnchanged) {
  // Lone `$` signs not followed by `{` stay literal, so this document has nothing to replace and
  // must come back equal to its own compact form.
  const char* json = R"({"a":[1,2.5,{"b":"no refs"}],"c":null,"d":"x$y$","e":"a long string without any dollar"})";
  EXPECT_EQ(resolved(json), write_json(*read_json(json), false));
  EXPECT_EQ(resolved("{}"), "{}");
}

TEST(Resolve, StringifySpellsEachKind) {
  struct StrCase {
    Value value;
    const char* text;
  };
  // Floats print with the shortest digits that read back to the same value and always carry a ".0"
  // or an exponent, which keeps them floats when read again. In these cases the exponent form
  // starts below 0.0001 and from 1e16 up. NaN loses its sign, and the integer extremes print in
  // full.
  StrCase cases[] = {
      {Value(true), "true"},
      {Value(false), "false"},
      {Value::from_int(100), "100"},
      {Value::from_int(-7), "-7"},
      {Value::from_int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value::from_uint(18446744073709551615ull), "18446744073709551615"},
      {Value::from_float(1.0), "1.0"},
      {Value::from_float(0.5), "0.5"},
      {Value::from_float(100.0), "100.0"},
      {Value::from_float(0.0001), "0.0001"},
      {Value::from_float(0.00001), "1e-5"},
      {Value::from_float(1.5e-5), "1.5e-5"},
      {Value::from_float(0.0), "0.0"},
      {Value::from_float(-0.0), "-0.0"},
      {Value::from_float(-2.25), "-2.25"},
      {Value::from_float(1e16), "1e16"},
      {Value::from_float(9999999999999998.0), "9999999999999998.0"},
      {Value::from_float(123456789.125), "123456789.125"},
      {Value::from_float(1.7976931348623157e308), "1.7976931348623157e308"},
      {Value::from_float(-5e-324), "-5e-324"},
      {Value::from_float(0.1 + 0.2), "0.30000000000000004"},
      {Value::from_float(std::numeric_limits<double>::infinity()), "inf"},
      {Value::from_float(-std::numeric_limits<double>::infinity()), "-inf"},
      {Value::from_float(std::nan("")), "nan"},
      {Value::from_float(-std::nan("")), "nan"},
      {Value::string("s ${x}"), "s ${x}"},
      {Value::datetime("1979-05-27T07:32:00Z"), "1979-05-27T07:32:00Z"},
  };
  for (const StrCase& c : cases) EXPECT_EQ(stringify(c.value), c.text) << c.text;
  // Null, arrays and objects have no text form; the resolver reports embedding one of them as
  // NotStringifiable.
  EXPECT_EQ(stringify(Value()), std::nullopt);
  EXPECT_EQ(stringify(Value::array()), std::nullopt);
  EXPECT_EQ(stringify(Value::object()), std::nullopt);
}

TEST(Resolve, EmbeddedNumbersAndDatetimesUseTheirTextForm) {
  // The document is built by hand so that it can hold datetime values.
  Object obj;
  obj.append_new(Str("when"), Value::datetime("07:32"));
  obj.append_new(Str("big"), Value::from_float(1e16));
  obj.append_new(Str("s"), Value::string("${when} ${big} ${when}"));
  obj.append_new(Str("w"), Value::string("${when}"));
  auto out = interpolate_document(Value::object(std::move(obj)), FakeEnv{}.lookup());
  ASSERT_TRUE(out);
  // Embedded datetimes and floats splice in their text, the same text on every use.
  EXPECT_EQ(out->as_object().find("s")->as_text(), "07:32 1e16 07:32");
  // A whole-string reference keeps the datetime kind instead of turning it into text.
  EXPECT_TRUE(out->as_object().find("w")->is_datetime());
}

TEST(Resolve, ProcessEnvironmentLookup) {
  // These set the real process environment, and the lookup below reads it.
  ASSERT_EQ(set_env("VELM_TEST_PORT", "8080"), 0);
  ASSERT_EQ(set_env("VELM_TEST_WORD", "foo"), 0);
  ASSERT_EQ(set_env("VELM_TEST_QUOTED", "\"1.0\""), 0);
  // The byte 0xE9 alone is not UTF-8, and the lookup is expected to treat such a value as absent.
  ASSERT_EQ(set_env("VELM_TEST_LATIN1", "caf\xE9"), 0);
  ASSERT_EQ(set_env("VELM_TEST_A", "B=C"), 0);
  // The variable is removed first, so the test does not depend on the environment it was started
  // in.
  set_env("VELM_TEST_UNSET", nullptr);

  auto port = process_env_lookup("VELM_TEST_PORT");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->raw, "8080");
  EXPECT_EQ(port->typed, Value::from_int(8080));
  EXPECT_EQ(process_env_lookup("VELM_TEST_WORD")->typed, Value::string("foo"));
  // A quoted value types as the string inside the quotes, not as the float 1.0.
  EXPECT_EQ(process_env_lookup("VELM_TEST_QUOTED")->typed, Value::string("1.0"));
#if !defined(_WIN32)  // Windows keeps no variable with an empty value
  ASSERT_EQ(set_env("VELM_TEST_EMPTY", ""), 0);
  EXPECT_EQ(process_env_lookup("VELM_TEST_EMPTY")->typed, Value::string(""));
#endif
  EXPECT_FALSE(process_env_lookup("VELM_TEST_UNSET"));
  // The value that is not UTF-8 is answered as missing, not passed through.
  EXPECT_FALSE(process_env_lookup("VELM_TEST_LATIN1"));
  // A name with a NUL inside, 16 bytes here, must be refused rather than cut short to
  // `VELM_TEST_PORT`.
  EXPECT_FALSE(process_env_lookup(std::string_view("VELM_TEST_PORT\0x", 16)));
  // getenv would answer "C" here, from the variable VELM_TEST_A.
  EXPECT_FALSE(process_env_lookup("VELM_TEST_A=B"));

  // Passing `process_env_lookup` itself as the lookup. Only `bad` is reported, because `p` and `s`
  // resolve.
  auto out = interpolate_document(*read_json(R"({"p":"${env:VELM_TEST_PORT}","s":":${env:VELM_TEST_PORT}",)"
                                             R"("bad":"${env:VELM_TEST_LATIN1}"})"),
                                  process_env_lookup);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "unresolved reference\n  --> bad: `env:VELM_TEST_LATIN1`");
}

// ---- against a direct reading ---------------------------------------------------

// The pass as a plain recursion with a memo keyed by path and a linear search of
// the stack. The resolver must give the same document or the same message.
struct DirectReading {
  // The reading borrows the document and the lookup, so it must not outlive either.
  const Value& doc;
  const EnvLookup& env;
  // The paths being resolved right now, outermost first; finding a path already on it means a
  // cycle.
  std::vector<Path> stack = {};
  // Results by path, so each path is resolved once, however many references lead to it.
  std::map<Path, Value> memo = {};
  std::vector<Problem> problems = {};
  std::optional<Cycle> cycle = {};

  // A memo hit hands out a deep copy, so the caller may move it into its own result while the
  // stored one stays whole.
  std::optional<Value> resolve(const Path& path) {
    if (auto it = memo.find(path); it != memo.end()) return deep_copy(it->second);
    for (std::size_t i = 0; i < stack.size(); ++i) {
      if (stack[i] != path) continue;
      // The cycle runs from the first stack entry equal to `path` to the top, then `path` again.
      // Resolving a while a, then b, are on the stack gives a -> b -> a.
      cycle = Cycle{{stack.begin() + static_cast<std::ptrdiff_t>(i), stack.end()}};
      cycle->chain.push_back(path);
      return std::nullopt;
    }
    // The path is always present here: the root exists, child paths come from the value's own
    // members, and `reference` checks targets before they are resolved.
    const Value& v = *lookup_path(doc, path);
    stack.push_back(path);
    std::optional<Value> out;
    if (v.is_string()) {
      out = string(v.as_text(), path);
    } else if (v.is_array()) {
      Array items;
      for (std::uint64_t i = 0; i < v.as_array().size(); ++i) {
        // On a cycle the result returns at once with the stack left as it is, since a cycle ends
        // the whole reading.
        if (!(out = resolve(child_path(path, i)))) return out;
        items.push_back(std::move(*out));
      }
      out = Value::array(std::move(items));
    } else if (v.is_object()) {
      Object obj;
      for (const Entry& e : v.as_object()) {
        if (!(out = resolve(child_path(path, std::string(e.key.view()))))) return out;
        obj.append_new(e.key, std::move(*out));
      }
      out = Value::object(std::move(obj));
    } else {
      out = deep_copy(v);
    }
    if (!out) return out;
    stack.pop_back();
    // The root, the empty path, is left out of the memo; it is resolved once, as the entry point.
    if (!path.empty()) memo.emplace(path, deep_copy(*out));
    return out;
  }

  void problem(Problem::Kind kind, const Path& at, std::string_view body, ScanError error = {},
               std::string_view value_kind = {}) {
    problems.push_back(Problem{kind, at, std::move(error), std::string(body), value_kind});
  }

  // A path that does not parse becomes a Syntax problem, with BadIndex or EmptySegment as the
  // parser says. A path with no target becomes Unresolved. Both return nothing, so the caller
  // keeps the text as written.
  std::optional<Path> reference(std::string_view body, const Path& at) {
    auto path = parse_path(body);
    if (!path) {
      const bool bad_index = path.error().code == PathError::Code::BadIndex;
      problem(Problem::Kind::Syntax, at, {},
              {bad_index ? ScanError::Code::BadIndex : ScanError::Code::EmptySegment, 0, std::string(body)});
    } else if (lookup_path(doc, *path) == nullptr) {
      problem(Problem::Kind::Unresolved, at, body);
    } else {
      return *path;
    }
    return std::nullopt;
  }

  std::optional<EnvValue> variable(std::string_view body, const Path& at) {
    // A size of 4 means the body is just "env:", with no name after it.
    if (body.size() == 4) {
      problem(Problem::Kind::Syntax, at, {}, {ScanError::Code::EmptyEnvName, 0, {}});
      return std::nullopt;
    }
    // `substr(4)` drops the "env:" prefix before asking the environment.
    auto found = env(body.substr(4));
    if (!found) problem(Problem::Kind::Unresolved, at, body);
    return found;
  }

  std::optional<Value> string(std::string_view text, const Path& at) {
    const std::vector<Piece> pieces = scan(text);
    // `whole` is set only when the entire string is one reference piece; otherwise the string is
    // treated as text to be built.
    const std::string_view whole = pieces.size() == 1 && pieces[0].kind == Piece::Kind::Reference
                                       ? pieces[0].text : std::string_view();
    // A string with no pieces, or a whole reference that fails to parse or find its target, stays
    // exactly as written.
    if (pieces.empty() || (!whole.empty() && !whole.starts_with("env:") && !reference(whole, at)))
      return Value::string(text);
    if (!whole.empty() && whole.starts_with("env:")) {
      auto found = variable(whole, at);
      // A whole environment reference takes the typed value, and a missing variable leaves the
      // string unchanged.
      return found ? std::move(found->typed) : Value::string(text);
    }
    // A whole document reference becomes the target's resolved value, keeping its kind.
    if (!whole.empty()) return resolve(*parse_path(whole));
    std::string out;
    for (const Piece& p : pieces) {
      const std::string as_written = "${" + std::string(p.text) + "}";
      if (p.kind == Piece::Kind::Literal) {
        out += p.text;
      } else if (p.kind == Piece::Kind::Malformed) {
        problem(Problem::Kind::Syntax, at, {}, p.error);
        out += p.text;
      } else if (p.text.starts_with("env:")) {
        auto found = variable(p.text, at);
        // Embedded environment values use the raw text, which is spliced in and never scanned
        // again for references.
        out += found ? found->raw : as_written;
      } else if (auto path = reference(p.text, at)) {
        auto value = resolve(*path);
        // A cycle met while building text stops the string at once, so no later piece is looked
        // at.
        if (!value) return value;
        if (auto text = stringify(*value)) {
          out += *text;
        } else {
          // A value with no text form is recorded along with its kind name, and its reference text
          // stays in the output.
          problem(Problem::Kind::NotStringifiable, at, p.text, {}, kind_name(*value));
          out += as_written;
        }
      } else {
        out += as_written;
      }
    }
    return Value::string(out);
  }
};

// Checks the resolver against `DirectReading` on random documents, both output and error messages.
// The parts mix valid references, escapes, every kind of syntax fault and env variables that are
// set or unset.
TEST(Resolve, AgreesWithADirectReadingOnRandomDocuments) {
  std::mt19937 rng(12345);
  const char* keys[] = {"a", "b", "c"};
  const char* parts[] = {"x",        "$$",       "${a}",    "${b}", "${c}",    "${a.b}",  "${b.a}",
                         "${a[0]}",  "${c[1]}",  "${b.c.a}", "$",   "${env:E}", "${env:N}", "${env:U}",
                         "${env:}",  "${}",      "${a..b}", "${a[x]}", "${a${b}", "${a"};
  std::function<Value(int)> random_value = [&](int depth) -> Value {
    // From depth 3 only cases 0 to 4 can occur: an integer, null or a string. That keeps the
    // random trees shallow.
    switch (rng() % (depth >= 3 ? 5 : 8)) {
      case 0: return Value::from_int(rng() % 10);
      case 1: return Value();
      case 5:
      case 6: {
        Object obj;
        for (int n = rng() % 4; n > 0; --n) obj.insert(std::string_view(keys[rng() % 3]), random_value(depth + 1));
        return Value::object(std::move(obj));
      }
      case 7: {
        Array items;
        for (int n = rng() % 3; n > 0; --n) items.push_back(random_value(depth + 1));
        return Value::array(std::move(items));
      }
      default: {
        std::string text;
        // One piece half the time, otherwise two or three; the ternary binds as `(rng() % 2) ? 1 :
        // 2 + rng() % 2`.
        for (int n = rng() % 2 ? 1 : 2 + rng() % 2; n > 0; --n) text += parts[rng() % std::size(parts)];
        return Value::string(text);
      }
    }
  };
  // `E` holds reference text that must stay unscanned, `N` types as an array, and `U` is left
  // unset.
  FakeEnv fake{{{"E", "e${a}"}, {"N", R"([1,{"k":2}])"}}};
  const EnvLookup env = fake.lookup();

  for (int round = 0; round < 30000; ++round) {
    Object top;
    for (int n = 1 + rng() % 3; n > 0; --n) top.insert(std::string_view(keys[rng() % 3]), random_value(1));
    Value doc = Value::object(std::move(top));
    DirectReading direct{doc, env};
    std::optional<Value> value = direct.resolve({});
    // The expected outcome is a cycle message if the reading stopped, then the problem list if
    // there is one, else the resolved JSON.
    const std::string expected = !value                     ? "error: " + direct.cycle->message()
                                 : !direct.problems.empty() ? "error: " + InterpError{direct.problems}.message()
                                                            : write_json(*value, false);
    // The input is written out before `doc` is moved into the resolver, so the failure message can
    // still show it.
    const std::string json = write_json(doc, false);
    auto result = interpolate_document(std::move(doc), env);
    ASSERT_EQ(result ? write_json(*result, false) : "error: " + result.error().message(), expected) << json;
  }
}

// ---- scale -------------------------------------------------------------------

// {"a": {"a": ... {"a": leaf}}} with `levels` objects, the top one included.
Value nested(std::size_t levels, Value leaf) {
  // Wraps the leaf from the inside out. Two levels with leaf 1 give {"a":{"a":1}}.
  Value v = std::move(leaf);
  for (std::size_t i = 0; i < levels; ++i) {
    Object obj;
    obj.append_new(Str("a"), std::move(v));
    v = Value::object(std::move(obj));
  }
  return v;
}

TEST(Resolve, NestingLimitCoversInputAndReferences) {
  // A hundred thousand levels of input are refused on the nesting limit before any reference is
  // followed.
  auto deep = interpolate_document(nested(100000, Value::string("${a}")), FakeEnv{}.lookup());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "document nested deeper than 1000 levels in `a`");

  // Exactly `kMaxNesting` levels are accepted, and one more is refused.
  EXPECT_TRUE(interpolate_document(nested(kMaxNesting, Value::from_int(1)), FakeEnv{}.lookup()));
  EXPECT_FALSE(interpolate_document(nested(kMaxNesting + 1, Value::from_int(1)), FakeEnv{}.lookup()));

  // `x.y` sits below two objects; the value it copies adds its own levels.
  auto with_reference = [](std::size_t copied_levels) {
    Object x;
    x.append_new(Str("y"), Value::string("${d}"));
    Object top;
    top.append_new(Str("x"), Value::object(std::move(x)));
    top.append_new(Str("d"), nested(copied_levels, Value::from_int(1)));
    return interpolate_document(Value::object(std::move(top)), FakeEnv{}.lookup());
  };
  // The top object and `x` make two levels, so a copy of `kMaxNesting - 2` levels reaches the
  // limit exactly. One level more is refused.
  EXPECT_TRUE(with_reference(kMaxNesting - 2));
  auto too_deep = with_reference(kMaxNesting - 1);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "references in `x.y` would nest the document deeper than 1000 levels");

  // Each step of a chain copies the one below it one level deeper.
  Object chain;
  // Each `s<i>.v` copies `s<i+1>`, so `s0` would grow to 1201 nested objects and be refused as
  // DeepResult.
  for (int i = 0; i < 1200; ++i) {
    Object step;
    step.append_new(Str("v"), Value::string("${s" + std::to_string(i + 1) + "}"));
    chain.append_new(Str("s" + std::to_string(i)), Value::object(std::move(step)));
  }
  chain.append_new(Str("s1200"), Value::from_int(0));
  auto grown = interpolate_document(Value::object(std::move(chain)), FakeEnv{}.lookup());
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().limit()->kind, InterpLimit::Kind::DeepResult);
}

TEST(Resolve, MillionLongChainsResolveOrReportTheirCycle) {
  constexpr int kLength = 1000000;
  auto chain = [](bool closed) {
    Object obj;
    // A million members plus the last one, reserved up front.
    obj.reserve(kLength + 1);
    for (int i = 0; i < kLength; ++i) {
      obj.append_new(Str("a" + std::to_string(i)), Value::string("${a" + std::to_string(i + 1) + "}"));
    }
    // When closed, the last member points back to `a0`, making the whole chain one cycle.
    obj.append_new(Str("a" + std::to_string(kLength)), closed ? Value::string("${a0}") : Value::from_int(7));
    return Value::object(std::move(obj));
  };

  auto open = interpolate_document(chain(false), FakeEnv{}.lookup());
  ASSERT_TRUE(open);
  // When open, every member resolves to the same 7.
  for (const Entry& e : open->as_object()) ASSERT_EQ(e.value, Value::from_int(7)) << e.key.view();

  auto closed = interpolate_document(chain(true), FakeEnv{}.lookup());
  ASSERT_FALSE(closed);
  const Cycle* cycle = closed.error().cycle();
  ASSERT_NE(cycle, nullptr);
  // `a0` through `a1000000` are `kLength + 1` paths, and `a0` is repeated to close the chain, so
  // the cycle holds `kLength + 2` paths.
  ASSERT_EQ(cycle->chain.size(), static_cast<std::size_t>(kLength) + 2);
  EXPECT_EQ(cycle->chain.front(), Path{std::string("a0")});
  EXPECT_EQ(cycle->chain[kLength], Path{std::string("a1000000")});
  EXPECT_EQ(cycle->chain.back(), Path{std::string("a0")});
}

// `s0` = {"v": "${s1}"}, `s1` = {"v": "${s2}"}, ... `s<steps>` = 0: the value of
// `s0` becomes `steps` objects nested in each other.
Value stacked_chain(int steps) {
  Object chain;
  for (int i = 0; i < steps; ++i) {
    Object step;
    step.append_new(Str("v"), Value::string("${s" + std::to_string(i + 1) + "}"));
    chain.append_new(Str("s" + std::to_string(i)), Value::object(std::move(step)));
  }
  chain.append_new(Str("s" + std::to_string(steps)), Value::from_int(0));
  return Value::object(std::move(chain));
}

// Objects nested along the first member of each.
std::size_t height(const Value& v) {
  std::size_t levels = 0;
  // Walks the first member of each object and counts the objects passed, stopping at a value that
  // is not an object or is empty.
  for (const Value* at = &v; at->is_object() && !at->as_object().empty(); at = &at->as_object().begin()->value) {
    ++levels;
  }
  return levels;
}

TEST(Resolve, DeepestResultsAndLongChainsNeedNoDeepStack) {
  // On a small thread stack, so any recursion per level or per chain link would overflow.
  testing::run_on_stack(testing::kSmallThreadStack, [] {
    // Results kMaxNesting levels deep, built by references from a flat document
    // and copied from a deep one; one more level is refused with its message.
    auto built = interpolate_document(stacked_chain(kMaxNesting - 1), FakeEnv{}.lookup());
    ASSERT_TRUE(built);
    EXPECT_EQ(height(*built), kMaxNesting);
    auto over = interpolate_document(stacked_chain(kMaxNesting), FakeEnv{}.lookup());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "references in `s0.v` would nest the document deeper than 1000 levels");

    Object top;
    // `d` with the top object is `kMaxNesting` levels deep. `x`, at the same depth, copies it and
    // must equal it.
    top.append_new(Str("d"), nested(kMaxNesting - 1, Value::string("leaf")));
    top.append_new(Str("x"), Value::string("${d}"));
    auto copied = interpolate_document(Value::object(std::move(top)), FakeEnv{}.lookup());
    ASSERT_TRUE(copied);
    EXPECT_EQ(height(*copied), kMaxNesting);
    EXPECT_EQ(*copied->as_object().find("x"), *copied->as_object().find("d"));

    // Long chains, open and then closed: whole-string references, and embedded
    // ones that the cycle stops before any text is built.
    constexpr int kLength = 100000;
    // A link of "}" makes every string a whole reference. A link of "}." leaves text after the
    // reference, making every reference embedded.
    auto chain = [](const char* link, const char* last) {
      Object obj;
      for (int i = 0; i < kLength; ++i) {
        obj.append_new(Str("a" + std::to_string(i)), Value::string("${a" + std::to_string(i + 1) + link));
      }
      obj.append_new(Str("a" + std::to_string(kLength)), Value::string(last));
      return Value::object(std::move(obj));
    };
    auto open = interpolate_document(chain("}", "end"), FakeEnv{}.lookup());
    ASSERT_TRUE(open);
    EXPECT_EQ(open->as_object().find("a0")->as_text(), "end");
    auto closed = interpolate_document(chain("}.", "${a0}"), FakeEnv{}.lookup());
    ASSERT_FALSE(closed);
    ASSERT_NE(closed.error().cycle(), nullptr);
    EXPECT_EQ(closed.error().cycle()->chain.size(), static_cast<std::size_t>(kLength) + 2);
    // The message ends with the last link and the return to `a0`.
    EXPECT_TRUE(closed.error().message().ends_with("-> `a100000` -> `a0`"));
  });
}

TEST(Resolve, ReferencesThatMultiplyCopiesAreRefused) {
  // Level k holds two references to level k-1: 2^64 values if built.
  Object objects;
  for (int k = 63; k >= 1; --k) {
    Object level;
    level.append_new(Str("l"), Value::string("${l" + std::to_string(k - 1) + "}"));
    level.append_new(Str("r"), Value::string("${l" + std::to_string(k - 1) + "}"));
    objects.append_new(Str("l" + std::to_string(k)), Value::object(std::move(level)));
  }
  objects.append_new(Str("l0"), Value::string("leaf"));
  auto values = interpolate_document(Value::object(std::move(objects)), FakeEnv{}.lookup());
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "references in `l23` would copy more than 10000000 values into the document");

  // The same with text: each string is two copies of the one below.
  Object strings;
  for (int k = 63; k >= 1; --k) {
    strings.append_new(Str("s" + std::to_string(k)),
                       Value::string("${s" + std::to_string(k - 1) + "}${s" + std::to_string(k - 1) + "}"));
  }
  // `s0` has 16 bytes and each level doubles it, so `s23` is 16 × 2^23 = 134217728 bytes. `s24`
  // alone would be 16 × 2^24 = 268435456, over the cap.
  strings.append_new(Str("s0"), Value::string("0123456789abcdef"));
  auto bytes = interpolate_document(Value::object(std::move(strings)), FakeEnv{}.lookup());
  ASSERT_FALSE(bytes);
  // s23 holds 128 MiB, and the strings below it as much again.
  EXPECT_EQ(bytes.error().message(), "references in `s24` would add more than 268435456 bytes of text to the document");
}

// A generated configuration: chains, embedded and environment references, and
// whole-string references to objects, 100,000 references in all.
TEST(Resolve, HundredThousandMixedReferences) {
  // Each group holds five references: two in `url`, one in `home`, one in `copy` (except for `s0`)
  // and one in its alias.
  constexpr int kGroups = 20000;
  Object top;
  Object services;
  for (int i = 0; i < kGroups; ++i) {
    const std::string n = std::to_string(i);
    Object svc;
    svc.append_new(Str("host"), Value::string("h" + n));
    svc.append_new(Str("port"), Value::from_int(8000 + i));
    svc.append_new(Str("url"), Value::string("http://${services.s" + n + ".host}:${services.s" + n + ".port}/"));
    svc.append_new(Str("home"), Value::string("${env:HOME_DIR}/s" + n));
    // Each `copy` takes the previous service's `url`, chaining all the services in order.
    svc.append_new(Str("copy"), Value::string(i > 0 ? "${services.s" + std::to_string(i - 1) + ".url}" : "first"));
    services.append_new(Str("s" + n), Value::object(std::move(svc)));
    top.append_new(Str("alias" + n), Value::string("${services.s" + n + "}"));
  }
  top.append_new(Str("services"), Value::object(std::move(services)));
  FakeEnv env{{{"HOME_DIR", "/home/velm"}}};

  const auto start = std::chrono::steady_clock::now();
  auto out = interpolate_document(Value::object(std::move(top)), env.lookup());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out);
  const Object& doc = out->as_object();
  EXPECT_EQ(write_json(*doc.find("alias19999"), false),
            R"({"host":"h19999","port":27999,"url":"http://h19999:27999/","home":"/home/velm/s19999",)"
            R"("copy":"http://h19998:27998/"})");
  EXPECT_EQ(*doc.find("services")->as_object().find("s0"), *doc.find("alias0"));
  // One lookup per `home` string. The whole-object aliases reuse the resolved services and read
  // nothing more.
  EXPECT_EQ(env.lookups, kGroups);
  std::printf("[   INFO   ] 100,000 references resolved in %.1f ms\n",
              std::chrono::duration<double, std::milli>(elapsed).count());
}

}  // namespace
}  // namespace velm
