/*
 * Makes pseudo-random 32-bit words from a key and a 64-bit block counter: the counter goes through
 * seven AES rounds whose round keys step by fixed increments, and each block yields four words.
 * ars_words() cuts a run of words starting at any offset into a partial first block, whole blocks
 * and a partial last one, and hands them to a block kernel. The kernels, portable or AES
 * instructions at three widths, must agree bit for bit, since the choice depends on the processor.
 * That choice is made once during static initialisation unless the caller names a variant. No
 * position is kept between calls.
 */
#include "random/ars.h"

#include <array>
#include <cstring>

#include "random/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tp {

namespace {

// The Weyl increments of the round keys, per 64-bit lane.
constexpr std::uint64_t weyl_low = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t weyl_high = 0xBB67AE8584CAA73Bull;
// Sizes the key tables and bounds the loops of all the kernels; another value changes the output.
constexpr int rounds = 7;

// Multiplies by x in the S-box's field. The cast drops the bit shifted out, and 0x1b stands in for
// it: 0x80 gives 0x1b, while 0x57 just doubles to 0xae.
constexpr std::uint8_t xtime(std::uint8_t a) {
  return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0));
}

constexpr std::uint8_t rotate_left(std::uint8_t b, int n) {
  return static_cast<std::uint8_t>((b << n) | (b >> (8 - n)));
}

// AES's S-box: the inverse in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (0
// for 0), then the affine map. The inverses come from the powers of 3, a
// generator of the field's multiplicative group: 3^k has the inverse
// 3^(255 - k).
constexpr std::array<std::uint8_t, 256> make_sbox() {
  std::array<std::uint8_t, 256> power{};
  std::array<std::uint8_t, 256> log{};
  std::uint8_t p = 1;
  // The 255 powers visit each nonzero byte once, so log has an entry for all of them. log[0] stays
  // unset in effect, which is why zero is handled apart below.
  for (int k = 0; k < 255; ++k) {
    power[static_cast<std::size_t>(k)] = p;
    log[p] = static_cast<std::uint8_t>(k);
    p = static_cast<std::uint8_t>(p ^ xtime(p));  // times 3
  }
  std::array<std::uint8_t, 256> box{};
  for (int x = 0; x < 256; ++x) {
    // The remainder matters for x = 1 alone: its log is 0, and index 255 of power was never
    // filled, whereas index 0 gives 1, its own inverse. For x = 3 the log is 1 and power[254] is
    // 0xf6.
    const std::uint8_t inverse =
        x == 0 ? 0
               : power[static_cast<std::size_t>(
                     (255 - log[static_cast<std::size_t>(x)]) % 255)];
    // For x = 1 the inverse is 1, its rotations are 2, 4, 8 and 16, together 0x1f, and 0x1f ^ 0x63
    // is 0x7c.
    box[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(
        inverse ^ rotate_left(inverse, 1) ^ rotate_left(inverse, 2) ^
        rotate_left(inverse, 3) ^ rotate_left(inverse, 4) ^ 0x63);
  }
  return box;
}

constexpr std::array<std::uint8_t, 256> sbox = make_sbox();
// Checks at compile time the zero case, the wrapped index and one ordinary entry.
static_assert(sbox[0] == 0x63 && sbox[1] == 0x7c && sbox[0x53] == 0xed);

// Key 0 is mixed in before the first round, hence one more key than rounds. The low lane covers
// state bytes 0 to 7, the high lane bytes 8 to 15.
struct RoundKeys {
  std::uint64_t low[rounds + 1];
  std::uint64_t high[rounds + 1];
};

// Key r is the user's key plus r times the increments. Each lane wraps modulo 2^64 by itself, with
// no carry from low to high.
RoundKeys round_keys(const std::uint32_t (&key)[4]) noexcept {
  RoundKeys k;
  std::uint64_t low = std::uint64_t{key[0]} | (std::uint64_t{key[1]} << 32);
  std::uint64_t high = std::uint64_t{key[2]} | (std::uint64_t{key[3]} << 32);
  for (int r = 0; r <= rounds; ++r, low += weyl_low, high += weyl_high) {
    k.low[r] = low;
    k.high[r] = high;
  }
  return k;
}

// Lowest byte first whatever the host's byte order, which is also how the vector kernels' lanes
// lie in memory.
void to_bytes(std::uint64_t low, std::uint64_t high, std::uint8_t (&b)[16]) {
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(low >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
  }
}

// The counter fills the low lane only. The high lane of the input block is zero, so after the
// first key it is simply k.high[0].
void block_baseline(const RoundKeys& k, std::uint64_t counter,
                    std::uint32_t* out) noexcept {
  std::uint8_t v[16];
  std::uint8_t key[16];
  to_bytes(counter ^ k.low[0], k.high[0], v);
  for (int r = 1; r <= rounds; ++r) {
    to_bytes(k.low[r], k.high[r], key);
    aes_round(v, key, r == rounds);
  }
  for (int i = 0; i < 4; ++i)
    out[i] = std::uint32_t{v[4 * i]} | (std::uint32_t{v[4 * i + 1]} << 8) |
             (std::uint32_t{v[4 * i + 2]} << 16) |
             (std::uint32_t{v[4 * i + 3]} << 24);
}

void blocks_baseline(const ArsStream& s, std::uint64_t counter, std::size_t n,
                     std::uint32_t* out) noexcept {
  const RoundKeys k = round_keys(s.key);
  for (std::size_t i = 0; i < n; ++i, ++counter, out += 4)
    block_baseline(k, counter, out);
}

#if defined(__x86_64__)

// Bit 25 of ECX in CPUID leaf 1 reports the AES instructions.
bool cpu_has_aes() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 25)) != 0;
}

// Bit 9 of ECX in leaf 7 reports AES on wide vectors. Plain AES is required as well because the
// wide kernels leave their last blocks to blocks_aesni().
bool cpu_has_vaes() noexcept {
  if (!cpu_has_aes()) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 9)) != 0;
}

bool cpu_has_vaes512() noexcept { return cpu_has_avx512() && cpu_has_vaes(); }

bool cpu_has_vaes256() noexcept { return cpu_has_avx2() && cpu_has_vaes(); }

// Blocks in flight at once, to hide the rounds' latency.
constexpr std::size_t group128 = 8;

// One aesenc is aes_round() with last false, and aesenclast is it with last true, so rounds 1 to 6
// use the former and round 7 the latter. With n = 19, two groups of eight run first and three
// blocks go singly.
[[gnu::target("aes,sse4.1")]] void blocks_aesni(const ArsStream& s,
                                                std::uint64_t counter,
                                                std::size_t n,
                                                std::uint32_t* out) noexcept {
  const RoundKeys k = round_keys(s.key);
  __m128i keys[rounds + 1];
  for (int r = 0; r <= rounds; ++r)
    keys[r] = _mm_set_epi64x(static_cast<long long>(k.high[r]),
                             static_cast<long long>(k.low[r]));
  for (; n >= group128; n -= group128, out += 4 * group128) {
    __m128i v[group128];
    for (std::size_t g = 0; g < group128; ++g, ++counter)
      v[g] = _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(counter)),
                           keys[0]);
    for (int r = 1; r < rounds; ++r)
      for (std::size_t g = 0; g < group128; ++g)
        v[g] = _mm_aesenc_si128(v[g], keys[r]);
    for (std::size_t g = 0; g < group128; ++g)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * g),
                       _mm_aesenclast_si128(v[g], keys[rounds]));
  }
  for (; n > 0; --n, out += 4, ++counter) {
    __m128i v = _mm_xor_si128(
        _mm_set_epi64x(0, static_cast<long long>(counter)), keys[0]);
    for (int r = 1; r < rounds; ++r) v = _mm_aesenc_si128(v, keys[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_aesenclast_si128(v, keys[rounds]));
  }
}

// GCC 12 takes the placeholder source operand of some AVX-512 intrinsics
// (_mm512_undefined_epi32) for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Four blocks a vector, vectors at once.
constexpr std::size_t group512 = 4;

[[gnu::target("avx512f,vaes,aes")]] void blocks_vaes(
    const ArsStream& s, std::uint64_t counter, std::size_t n,
    std::uint32_t* out) noexcept {
  constexpr std::size_t step = 4 * group512;
  const RoundKeys k = round_keys(s.key);
  __m512i keys[rounds + 1];
  for (int r = 0; r <= rounds; ++r)
    keys[r] = _mm512_broadcast_i32x4(_mm_set_epi64x(
        static_cast<long long>(k.high[r]), static_cast<long long>(k.low[r])));
  // The intrinsic lists the highest lane first, so step lands in the low half of each 128-bit
  // block and the zero halves stay zero.
  const __m512i advance = _mm512_set_epi64(0, step, 0, step, 0, step, 0, step);
  __m512i base[group512];
  for (std::size_t g = 0; g < group512; ++g) {
    const auto c = static_cast<long long>(counter + 4 * g);
    // Vector g holds four consecutive counters: with counter = 100, vector 1 holds 104 to 107,
    // lowest in the lowest lane, so the stores come out in stream order.
    base[g] = _mm512_set_epi64(0, c + 3, 0, c + 2, 0, c + 1, 0, c);
  }
  for (; n >= step; n -= step, out += 4 * step, counter += step) {
    __m512i v[group512];
    for (std::size_t g = 0; g < group512; ++g) {
      v[g] = _mm512_xor_si512(base[g], keys[0]);
      // The next group's counters are 16 further on. The scalar counter moves in step only so that
      // the tail call knows where to go on.
      base[g] = _mm512_add_epi64(base[g], advance);
    }
    for (int r = 1; r < rounds; ++r)
      for (std::size_t g = 0; g < group512; ++g)
        v[g] = _mm512_aesenc_epi128(v[g], keys[r]);
    for (std::size_t g = 0; g < group512; ++g)
      _mm512_storeu_si512(out + 16 * g,
                          _mm512_aesenclast_epi128(v[g], keys[rounds]));
  }
  // Zero to 15 blocks are left, and counter and out already point at the first of them.
  blocks_aesni(s, counter, n, out);
}

#pragma GCC diagnostic pop

// Two blocks a vector: processors with VAES but not AVX-512.
constexpr std::size_t group256 = 4;

// Works as blocks_vaes() does, with two blocks a vector and eight a step, so at most seven blocks
// are left for blocks_aesni().
[[gnu::target("avx2,vaes,aes")]] void blocks_vaes256(
    const ArsStream& s, std::uint64_t counter, std::size_t n,
    std::uint32_t* out) noexcept {
  constexpr std::size_t step = 2 * group256;
  const RoundKeys k = round_keys(s.key);
  __m256i keys[rounds + 1];
  for (int r = 0; r <= rounds; ++r)
    keys[r] = _mm256_broadcastsi128_si256(_mm_set_epi64x(
        static_cast<long long>(k.high[r]), static_cast<long long>(k.low[r])));
  const __m256i advance = _mm256_set_epi64x(0, step, 0, step);
  __m256i base[group256];
  for (std::size_t g = 0; g < group256; ++g) {
    const auto c = static_cast<long long>(counter + 2 * g);
    base[g] = _mm256_set_epi64x(0, c + 1, 0, c);
  }
  for (; n >= step; n -= step, out += 4 * step, counter += step) {
    __m256i v[group256];
    for (std::size_t g = 0; g < group256; ++g) {
      v[g] = _mm256_xor_si256(base[g], keys[0]);
      base[g] = _mm256_add_epi64(base[g], advance);
    }
    for (int r = 1; r < rounds; ++r)
      for (std::size_t g = 0; g < group256; ++g)
        v[g] = _mm256_aesenc_epi128(v[g], keys[r]);
    for (std::size_t g = 0; g < group256; ++g)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g),
                          _mm256_aesenclast_epi128(v[g], keys[rounds]));
  }
  blocks_aesni(s, counter, n, out);
}

#else
bool cpu_has_aes() noexcept { return false; }
bool cpu_has_vaes512() noexcept { return false; }
bool cpu_has_vaes256() noexcept { return false; }
#endif

using Blocks = void (*)(const ArsStream&, std::uint64_t, std::size_t,
                        std::uint32_t*) noexcept;

// Does not ask whether the processor can run the kernel; ars_supported() answers that.
// ArsVariant::best also ends in the default, so callers resolve it beforehand.
Blocks blocks_for(ArsVariant variant) noexcept {
  switch (variant) {
#if defined(__x86_64__)
    case ArsVariant::vaes:
      return blocks_vaes;
    case ArsVariant::vaes256:
      return blocks_vaes256;
    case ArsVariant::aesni:
      return blocks_aesni;
#endif
    default:
      return blocks_baseline;
  }
}

// Widest first, since a processor that passes an earlier test passes the AES one too.
ArsVariant resolve_best() noexcept {
  if (cpu_has_vaes512()) return ArsVariant::vaes;
  if (cpu_has_vaes256()) return ArsVariant::vaes256;
  if (cpu_has_aes()) return ArsVariant::aesni;
  return ArsVariant::baseline;
}

const ArsVariant best_variant = resolve_best();
// Must stay below best_variant: within a file, such variables are initialised in order of
// definition.
const Blocks best_blocks = blocks_for(best_variant);

}  // namespace

void aes_round(std::uint8_t (&state)[16], const std::uint8_t (&key)[16],
               bool last) noexcept {
  // A separate array is needed because the row shift reads bytes of other columns: s[1] comes from
  // state[5], and s[13] from state[1].
  std::uint8_t s[16];
  // ShiftRows and SubBytes: byte i is row i % 4 of column i / 4, and row r
  // moves r columns to the left.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      s[r + 4 * c] = sbox[state[r + 4 * ((c + r) % 4)]];
  // MixColumns, left out of the last round as in AES. Times 3 is written xtime(a) ^ a. The column
  // is copied first because s is overwritten in place: db 13 53 45 becomes 8e 4d a1 bc.
  if (!last) {
    for (int c = 0; c < 4; ++c) {
      const std::uint8_t a0 = s[4 * c], a1 = s[4 * c + 1], a2 = s[4 * c + 2],
                         a3 = s[4 * c + 3];
      s[4 * c] =
          static_cast<std::uint8_t>(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
      s[4 * c + 1] =
          static_cast<std::uint8_t>(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
      s[4 * c + 2] =
          static_cast<std::uint8_t>(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
      s[4 * c + 3] =
          static_cast<std::uint8_t>(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
    }
  }
  for (int i = 0; i < 16; ++i)
    state[i] = static_cast<std::uint8_t>(s[i] ^ key[i]);
}

// Takes all 128 bits of the counter and always uses the portable rounds. With counter[2] and
// counter[3] zero it gives the same block as the kernels.
ArsBlock ars4x32_7(const std::uint32_t (&counter)[4],
                   const std::uint32_t (&key)[4]) noexcept {
  const RoundKeys k = round_keys(key);
  std::uint8_t v[16];
  std::uint8_t round_key[16];
  to_bytes(std::uint64_t{counter[0]} | (std::uint64_t{counter[1]} << 32),
           std::uint64_t{counter[2]} | (std::uint64_t{counter[3]} << 32), v);
  to_bytes(k.low[0], k.high[0], round_key);
  for (int i = 0; i < 16; ++i)
    v[i] = static_cast<std::uint8_t>(v[i] ^ round_key[i]);
  for (int r = 1; r <= rounds; ++r) {
    to_bytes(k.low[r], k.high[r], round_key);
    aes_round(v, round_key, r == rounds);
  }
  ArsBlock b;
  for (int i = 0; i < 4; ++i)
    b.w[i] = std::uint32_t{v[4 * i]} | (std::uint32_t{v[4 * i + 1]} << 8) |
             (std::uint32_t{v[4 * i + 2]} << 16) |
             (std::uint32_t{v[4 * i + 3]} << 24);
  return b;
}

// best is always supported because it resolves to a variant whose test passed, or to baseline.
bool ars_supported(ArsVariant variant) noexcept {
  switch (variant) {
    case ArsVariant::best:
    case ArsVariant::baseline:
      return true;
    case ArsVariant::aesni:
      return cpu_has_aes();
    case ArsVariant::vaes:
      return cpu_has_vaes512();
    case ArsVariant::vaes256:
      return cpu_has_vaes256();
  }
  return false;
}

ArsVariant ars_best() noexcept { return best_variant; }

// first counts words, not blocks. For first = 6 and count = 9, block 1 gives words 6 and 7, block
// 2 is written whole, and block 3 gives words 12 to 14. The variant named must be one the
// processor supports.
void ars_words(const ArsStream& stream, std::uint64_t first, std::size_t count,
               std::uint32_t* out, ArsVariant variant) noexcept {
  const Blocks blocks =
      variant == ArsVariant::best ? best_blocks : blocks_for(variant);
  std::uint64_t counter = first / 4;
  std::uint32_t partial[4];
  // Kernels write four words at a time, so a block wanted only in part goes through partial to
  // keep out from being written beyond count.
  if (const auto skip = static_cast<std::size_t>(first % 4); skip != 0) {
    blocks(stream, counter++, 1, partial);
    // The run may end inside its first block: first = 5 and count = 1 copies one word, leaving
    // count at 0 and nothing for the steps below.
    const std::size_t n = count < 4 - skip ? count : 4 - skip;
    std::memcpy(out, partial + skip, n * sizeof *out);
    out += n;
    count -= n;
  }
  const std::size_t whole = count / 4;
  if (whole > 0) blocks(stream, counter, whole, out);
  counter += whole;
  out += 4 * whole;
  if (const std::size_t rest = count % 4; rest != 0) {
    blocks(stream, counter, 1, partial);
    std::memcpy(out, partial, rest * sizeof *out);
  }
}

}  // namespace tp
