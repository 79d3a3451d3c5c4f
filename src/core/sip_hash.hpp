// SipHash: a keyed pseudo-random function of byte strings, for hash tables fed
// with keys that an adversary may choose.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velm {

// A 128-bit secret. Without it, which texts share a hash is unpredictable.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

namespace sip {

// C compression rounds per eight-byte word, D finalisation rounds.
template <int C, int D>
class State {
 public:
  explicit State(const HashKey& key) noexcept
      : v0_(key.k0 ^ 0x736f6d6570736575ull),
        v1_(key.k1 ^ 0x646f72616e646f6dull),
        v2_(key.k0 ^ 0x6c7967656e657261ull),
        v3_(key.k1 ^ 0x7465646279746573ull) {}

  [[gnu::always_inline]] void absorb(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  [[gnu::always_inline]] std::uint64_t finish() noexcept {
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  [[gnu::always_inline]] void round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
};

}  // namespace sip

// The hash of `text` under `key`, its bytes read as little-endian words; the
// last word carries the length in its top byte.
template <int C, int D>
std::uint64_t sip_hash(std::string_view text, const HashKey& key) noexcept {
  static_assert(std::endian::native == std::endian::little, "words are read little-endian");
  sip::State<C, D> s(key);
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    s.absorb(m);
  }
  std::uint64_t last = std::uint64_t{text.size() & 0xff} << 56;
  if (n > 0) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    last |= tail;
  }
  s.absorb(last);
  return s.finish();
}

// sip_hash of the sixteen bytes of two little-endian words, without a loop:
// inline, so that hashes of consecutive keys overlap.
template <int C, int D>
[[gnu::always_inline]] inline std::uint64_t sip_hash(std::uint64_t lo, std::uint64_t hi, const HashKey& key) noexcept {
  sip::State<C, D> s(key);
  s.absorb(lo);
  s.absorb(hi);
  s.absorb(std::uint64_t{16} << 56);
  return s.finish();
}

}  // namespace velm
