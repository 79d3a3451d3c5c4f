#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/arena.hpp"
#include "core/json.hpp"
#include "core/sip_hash.hpp"
#include "core/value.hpp"
#include "small_stack.hpp"

namespace velm {
namespace {

TEST(Value, IsSixteenBytesAndKindNamesFollowTheVariant) {
  EXPECT_EQ(sizeof(Value), 16u);
  EXPECT_STREQ(kind_name(Value()), "null");
  EXPECT_STREQ(kind_name(Value(true)), "bool");
  EXPECT_STREQ(kind_name(Value::from_int(0)), "number");
  EXPECT_STREQ(kind_name(Value::from_uint(18446744073709551615ull)), "number");
  EXPECT_STREQ(kind_name(Value::from_float(std::nan(""))), "number");
  EXPECT_STREQ(kind_name(Value::string("")), "string");
  EXPECT_STREQ(kind_name(Value::datetime("not a date")), "datetime");
  EXPECT_STREQ(kind_name(Value::array()), "array");
  EXPECT_STREQ(kind_name(Value::object()), "object");
}

TEST(Value, NumberInvariantPlacesIntegersBySignedRange) {
  EXPECT_EQ(Value::from_uint(9223372036854775807ull).as_number().repr, Number::Repr::Int);
  EXPECT_EQ(Value::from_uint(9223372036854775808ull).as_number().repr, Number::Repr::UInt);
  EXPECT_EQ(Value::from_int(INT64_MIN).as_number().i, INT64_MIN);
}

TEST(Value, StringsInlineAndOnTheHeapKeepTheirBytes) {
  for (std::string text : {std::string(), std::string("abc"), std::string(14, 'x'), std::string(15, 'y'),
                           std::string("a\0b", 3), std::string(100000, 'z')}) {
    Value v = Value::string(text);
    EXPECT_EQ(v.as_text(), text);
    Value moved = std::move(v);
    EXPECT_EQ(moved.as_text(), text);
    EXPECT_TRUE(v.is_null());
    Value when = Value::datetime(text);
    EXPECT_TRUE(when.is_datetime());
    EXPECT_EQ(when.as_text(), text);
    Str s(text);
    Str copy = s;
    EXPECT_EQ(copy.view(), text);
  }
}

TEST(Object, ReplacesInPlaceAndKeepsFirstPosition) {
  Object obj;
  obj.insert("b", Value::from_int(1));
  obj.insert("a", Value::from_int(2));
  obj.insert("", Value::from_int(3));
  obj.insert("b", Value::from_int(4));
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj.entries()[0].key.view(), "b");
  EXPECT_EQ(obj.entries()[0].value.as_number().i, 4);
  EXPECT_EQ(obj.entries()[1].key.view(), "a");
  EXPECT_EQ(obj.entries()[2].key.view(), "");
}

TEST(Object, LargeObjectsFindEveryKeyThroughTheIndex) {
  Object obj;
  for (int i = 0; i < 100000; ++i) obj.insert("key" + std::to_string(i), Value::from_int(i));
  obj.insert("key500", Value::from_int(-1));
  ASSERT_EQ(obj.size(), 100000u);
  for (int i = 0; i < 100000; i += 997) {
    const Value* v = obj.find("key" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_number().i, i == 500 ? -1 : i);
  }
  EXPECT_EQ(obj.find("key100000"), nullptr);
  EXPECT_EQ(obj.entries()[500].value.as_number().i, -1);
}

TEST(Object, KeysAroundTheInlineLimitAreFoundExactly) {
  // Keys of every length on both sides of the inline limit; near misses differ
  // in one byte at each position, are one byte longer or end in a NUL byte. In a
  // small object (scanned) and a large one (indexed).
  std::vector<std::string> keys, absent = {std::string(21, 'k'), std::string(1, '\0')};
  for (std::size_t len = 0; len <= 20; ++len) {
    keys.push_back(std::string(len, 'k'));
    absent.push_back(std::string(len, 'k') + '\0');
    for (std::size_t pos = 0; pos < len; ++pos) {
      std::string miss(len, 'k');
      miss[pos] = 'j';
      absent.push_back(miss);
    }
  }
  for (std::size_t filler : {std::size_t{0}, std::size_t{100}}) {
    Object obj;
    for (std::size_t i = 0; i < filler; ++i) obj.insert("filler" + std::to_string(i), Value());
    for (std::size_t i = 0; i < keys.size(); ++i) obj.insert(keys[i], Value::from_uint(i));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Value* v = obj.find(keys[i]);
      ASSERT_NE(v, nullptr) << keys[i].size();
      EXPECT_EQ(v->as_number().u, i) << keys[i].size();
    }
    for (const std::string& key : absent) EXPECT_EQ(obj.find(key), nullptr) << key;
  }
}

// Keys appended in batches of every size, across the index's threshold and its
// regrowth, short and too long to sit inline: looking many up at once finds
// what looking them up one by one finds, and the order is the order appended.
TEST(Object, ManyKeysAtOnceMatchOneAtATime) {
  auto key = [](std::size_t i) {
    return i % 5 == 0 ? "a key too long to sit inline " + std::to_string(i) : "k" + std::to_string(i);
  };
  Object obj;
  std::size_t next = 0;
  for (std::size_t batch : {1, 7, 8, 300, 1, 5000, 2, 20000}) {
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < batch; ++i, ++next) entries.push_back(Entry{Str(key(next)), Value::from_uint(next)});
    obj.append_new_all(entries);
    ASSERT_EQ(obj.size(), next);
    // Every key so far, then as many that are absent, in a mixed order.
    std::vector<Entry> wanted;
    for (std::size_t i = 0; i < 2 * next; ++i) wanted.push_back(Entry{Str(key((i * 7919) % (2 * next))), Value()});
    std::vector<std::size_t> found(wanted.size());
    obj.find_indices(wanted, found.data());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      ASSERT_EQ(found[i], obj.find_index(wanted[i].key)) << wanted[i].key.view();
      const std::size_t k = (i * 7919) % (2 * next);
      ASSERT_EQ(found[i], k < next ? k : Object::kAbsent) << wanted[i].key.view();
    }
  }
  for (std::size_t i = 0; i < next; i += 101) EXPECT_EQ(obj.entries()[i].key.view(), key(i));
}

TEST(KeyHash, SipHashMatchesItsPublishedVectors) {
  // The reference key 00 01 .. 0f and messages 00 01 .. (n-1), SipHash-2-4;
  // the index uses the same rounds, fewer of them.
  const HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::string message;
  for (char c = 0; c < 16; ++c) message.push_back(c);
  EXPECT_EQ((sip_hash<2, 4>(std::string_view(), key)), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ((sip_hash<2, 4>(std::string_view(message).substr(0, 1), key)), 0x74f839c593dc67fdull);
  EXPECT_EQ((sip_hash<2, 4>(std::string_view(message).substr(0, 15), key)), 0xa129ca6149be45e5ull);
  std::uint64_t words[2];
  std::memcpy(words, message.data(), 16);
  EXPECT_EQ((sip_hash<1, 3>(words[0], words[1], key)), (sip_hash<1, 3>(message, key)));
  EXPECT_EQ(key_hash("a key too long to sit inline", key), (sip_hash<1, 3>("a key too long to sit inline", key)));
  // The secret changes every hash; the process has one of its own.
  const HashKey other{key.k0, key.k1 ^ 1};
  for (std::string_view text : {"", "k", "a key too long to sit inline"}) EXPECT_NE(key_hash(text, key), key_hash(text, other)) << text;
  EXPECT_TRUE(process_hash_key().k0 != 0 || process_hash_key().k1 != 0);
}

// `count` keys whose hashes under `secret` share their low `bits` bits: all
// fall on one slot of an index of 2^bits slots or fewer. Found by trying
// counters, in the short (inline) or long form.
std::vector<std::string> colliding_keys(const HashKey& secret, unsigned bits, std::size_t count, bool long_form) {
  std::vector<std::string> keys;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (std::uint64_t i = 0; keys.size() < count; ++i) {
    std::string key = (long_form ? "a key too long to sit inline " : "k") + std::to_string(i);
    if ((key_hash(key, secret) & mask) == 0) keys.push_back(std::move(key));
  }
  return keys;
}

// The longest search of an index of 2^bits slots holding `keys`, as the
// index probes: from the home slot on to the first empty one.
std::size_t longest_probe(const std::vector<std::string>& keys, const HashKey& secret, unsigned bits) {
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  std::vector<bool> used(mask + 1);
  std::size_t longest = 0;
  for (const std::string& key : keys) {
    std::size_t slot = key_hash(key, secret) & mask, probes = 1;
    for (; used[slot]; slot = (slot + 1) & mask) ++probes;
    used[slot] = true;
    longest = std::max(longest, probes);
  }
  return longest;
}

// Keys chosen to flood an index under one secret are spread by any other: an
// adversary who does not know the process's secret cannot build a collision.
TEST(KeyHash, KeysCraftedUnderOneSecretDoNotCollideUnderAnother) {
  const HashKey crafted_under{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  const HashKey other{0x243f6a8885a308d3ull, 0x13198a2e03707344ull};
  constexpr unsigned kBits = 12;
  constexpr std::size_t kKeys = 64;
  for (bool long_form : {false, true}) {
    const std::vector<std::string> keys = colliding_keys(crafted_under, kBits, kKeys, long_form);
    EXPECT_EQ(longest_probe(keys, crafted_under, kBits), kKeys) << long_form;
    // 64 keys in 4096 slots: a run of more than a few is as unlikely as a
    // random collision of that many keys.
    EXPECT_LE(longest_probe(keys, other, kBits), 3u) << long_form;
    EXPECT_LE(longest_probe(keys, process_hash_key(), kBits), 8u) << long_form;
  }
}

// However many keys share one home slot, every index path finds exactly them:
// keys built to collide under this process's own secret, short and long, taken
// in one at a time, and by the reader in batches, its index growing in between,
// with keys repeated along the way (the first position, the last value).
TEST(Object, KeysSharingOneHomeSlotAreFoundExactly) {
  DocumentArena arena;
  for (bool long_form : {false, true}) {
    std::vector<std::string> keys = colliding_keys(process_hash_key(), 10, 700, long_form);
    const std::vector<std::string> absent(keys.begin() + 600, keys.end());  // colliding too
    keys.resize(600);
    std::vector<std::uint64_t> last(keys.size());
    Object inserted;
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      inserted.insert(keys[i], Value::from_uint(i));
      text += "\"" + keys[i] + "\":" + std::to_string(i) + ",";
      last[i] = i;
      if (i % 50 == 49) {
        inserted.insert(keys[i - 40], Value::from_uint(1000 + i));
        text += "\"" + keys[i - 40] + "\":" + std::to_string(1000 + i) + ",";
        last[i - 40] = 1000 + i;
      }
    }
    text.back() = '}';
    auto read = read_json(text);
    ASSERT_TRUE(read.has_value());
    for (const Object* obj : {&inserted, &read->as_object()}) {
      ASSERT_EQ(obj->size(), keys.size());
      std::vector<Entry> wanted;
      for (const std::string& key : keys) wanted.push_back(Entry{Str(key), Value()});
      for (const std::string& key : absent) wanted.push_back(Entry{Str(key), Value()});
      std::vector<std::size_t> found(wanted.size());
      obj->find_indices(wanted, found.data());
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::size_t expected = i < keys.size() ? i : Object::kAbsent;
        ASSERT_EQ(found[i], expected) << wanted[i].key.view();
        ASSERT_EQ(obj->find_index(wanted[i].key.view()), expected) << wanted[i].key.view();
      }
      for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(obj->entries()[i].key.view(), keys[i]);
        ASSERT_EQ(obj->entries()[i].value.as_number().u, last[i]) << i;
      }
    }
  }
}

TEST(Value, DeepCopyIsIndependent) {
  Object inner;
  inner.insert("x", Value::array());
  inner.find("x")->as_array().push_back(Value::from_float(-std::nan("")));
  Object outer;
  outer.insert("in", Value::object(std::move(inner)));
  outer.insert("s", Value::string(std::string(40, 's')));
  Value doc = Value::object(std::move(outer));
  Value copy = deep_copy(doc);
  EXPECT_EQ(copy, doc);
  EXPECT_TRUE(std::signbit(copy.as_object().find("in")->as_object().find("x")->as_array()[0].as_number().f));
  doc.as_object().find("in")->as_object().insert("y", Value());
  doc.as_object().insert("s", Value());
  EXPECT_EQ(copy.as_object().find("in")->as_object().size(), 1u);
  EXPECT_EQ(copy.as_object().find("s")->as_text(), std::string(40, 's'));
}

// kMaxNesting levels of arrays and objects, each with members beside the
// nested one (a long string among them), as other stages may build them.
Value deep_document() {
  Value v = Value::from_int(1);
  for (std::size_t level = 0; level < kMaxNesting; ++level) {
    if (level % 2 == 0) {
      Array items;
      items.push_back(Value::string(std::string(20, 's')));
      items.push_back(std::move(v));
      items.push_back(Value::from_float(0.5));
      v = Value::array(std::move(items));
    } else {
      Object obj;
      obj.append_new(Str("k"), Value());
      obj.append_new(Str("a"), std::move(v));
      obj.append_new(Str("a key that is not inline"), Value::array());
      v = Value::object(std::move(obj));
    }
  }
  return v;
}

TEST(Value, DeepDocumentsCopyCompareAndFreeOnASmallThreadStack) {
  Value doc = deep_document();
  testing::run_on_stack(testing::kSmallThreadStack, [&] {
    Value copy = deep_copy(doc);
    EXPECT_TRUE(copy == doc);
    // A change at the bottom tells them apart.
    Value* bottom = &copy;
    while (bottom->is_array() || bottom->is_object()) {
      bottom = bottom->is_array() ? &bottom->as_array()[1] : bottom->as_object().find("a");
    }
    *bottom = Value::from_int(2);
    EXPECT_FALSE(copy == doc);
    EXPECT_FALSE(doc == copy);
    copy = Value();
    doc = Value();
  });
  EXPECT_TRUE(doc.is_null());
}

TEST(Value, FreeingAMillionLevelsDoesNotExhaustTheStack) {
  Value v = Value::from_int(1);
  for (int i = 0; i < 1000000; ++i) {
    Array items;
    items.push_back(std::move(v));
    if (i % 2 == 0) {
      v = Value::array(std::move(items));
    } else {
      Object obj;
      obj.append_new(Str("k"), Value::array(std::move(items)));
      v = Value::object(std::move(obj));
    }
  }
  v = Value();  // must not overflow the stack
  SUCCEED();
}

// Blocks from an arena never overlap, whatever their sizes: small ones from the
// chunks (handed out a step at a time past the first), large ones on their own.
// Every block is written to its last byte, up to one of more than a quarter
// of the largest chunk, which goes on its own at any point.
TEST(DocumentArena, BlocksOfEverySizeStayApart) {
  DocumentArena arena;
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  std::size_t total = 0;
  for (std::size_t i = 0; total < (80u << 20); ++i) {
    std::size_t size = i == 5000   ? (17u << 20) + 48
                       : i == 2000 ? (2u << 20) + 16
                       : (i % 97 == 0) ? 300000 + i
                                       : 16 + (i * 7919) % 4000;
    auto* p = static_cast<unsigned char*>(doc_alloc(size));
    std::memset(p, static_cast<int>(i & 0xFF), size);
    blocks.emplace_back(p, size);
    total += size;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto [p, size] = blocks[i];
    const auto mark = static_cast<unsigned char>(i & 0xFF);
    ASSERT_TRUE(std::all_of(p, p + size, [mark](unsigned char c) { return c == mark; })) << "block " << i;
  }
  // Mapping the pages of a written block again keeps what they hold.
  auto [p, size] = blocks[97];  // 300,097 bytes, each 97
  populate_pages(p, size);
  EXPECT_TRUE(std::all_of(p, p + size, [](unsigned char c) { return c == 97; }));
}

// An arena ended early hands the thread back to the arena around it (or to
// the heap), now or on another thread; ending it again does nothing.
TEST(DocumentArena, EndsEarlyOnRequest) {
  for (bool background : {false, true}) {
    DocumentArena outer;
    void* outer_block = doc_alloc(64);
    {
      DocumentArena inner;
      { Value doc = Value::string(std::string(5000, 'x')); }
      if (background) {
        DocumentArena::Release release = inner.end_in_background();
      } else {
        inner.end();
      }
      inner.end();
      EXPECT_TRUE(in_document_arena());
      outer.end();
      EXPECT_FALSE(in_document_arena());
    }
    Value heap = Value::string(std::string(5000, 'y'));  // freed by the heap: no arena is left
    EXPECT_EQ(heap.as_text().size(), 5000u);
    (void)outer_block;
  }
}

}  // namespace
}  // namespace velm
