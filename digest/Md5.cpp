/*
 * Computes MD5 digests and renders them as hexadecimal text. Update collects input in a 64-byte
 * buffer and hands each full block to Block, which folds it into the four state words. Final pads
 * the message, appends its bit length, compresses the last one or two blocks, writes the state out
 * byte by byte and then wipes the object. DigestText runs one Md5 over a whole string. The hex
 * writers map each digest byte through a table of digit pairs built at compile time.
 */
#include "digest/Md5.h"

#include <cstring>

namespace qelmor {
namespace {

// Every shift passed here is between 4 and 23; a shift of 0 would make x >> 32, which is undefined
// for a 32-bit value.
inline uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Builds the word with byte 0 lowest whatever the host's byte order; bytes 01 02 03 04 give
// 0x04030201.
inline uint32_t ReadLittleEndian(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The inverse of ReadLittleEndian; it stores the lowest byte first.
inline void WriteLittleEndian(uint32_t value, uint8_t* p) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

// One step of a round: a = b + ((a + f(b,c,d) + x + t) <<< s). The word
// and constant are added first: they do not wait for the previous step.
#define QELMOR_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += (x) + (t);                             \
    a += f(b, c, d);                            \
    a = RotateLeft(a, s) + (b)

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    // Takes y's bit where x has a one and z's bit where x has a zero, using one AND and two XORs;
    // for x=1 this gives z^y^z = y.
    return z ^ (x & (y ^ z));
}
// The two halves share no bits, so they may be added; the half without x
// can be computed before the previous step ends.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (y & ~z) + (x & z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// The compiler may drop a plain memset of storage that is never read again.
// The empty assembly statement claims to read the memory, so the stores must
// stay; unlike byte-wise volatile stores they remain one wide memset, which
// matters when every token check ends here.
void WipeBytes(void* bytes, size_t length) {
    std::memset(bytes, 0, length);
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
}

}  // namespace

void Md5::Block(const uint8_t block[64]) {
    // The block's sixteen words, read little-endian so the result does not depend on the host's
    // byte order.
    uint32_t x[16];
    for (int k = 0; k < 16; ++k)
        x[k] = ReadLittleEndian(block + 4 * k);
    // These are working copies. Each step shifts the roles of a, b, c and d by one place, which is
    // why the macro's arguments rotate from line to line.
    uint32_t a = a_, b = b_, c = c_, d = d_;

    // clang-format off
    QELMOR_MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    // Round one takes the words in order, 0 to 15.
    QELMOR_MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    QELMOR_MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    QELMOR_MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    QELMOR_MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    QELMOR_MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    QELMOR_MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    QELMOR_MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    QELMOR_MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    QELMOR_MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    QELMOR_MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    QELMOR_MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    QELMOR_MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    QELMOR_MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    QELMOR_MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    QELMOR_MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

    // Round two takes word (1 + 5k) mod 16 at step k: 1, 6, 11, 0, 5 and so on.
    QELMOR_MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
    QELMOR_MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
    QELMOR_MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
    QELMOR_MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    QELMOR_MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
    QELMOR_MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    QELMOR_MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
    QELMOR_MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    QELMOR_MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
    QELMOR_MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
    QELMOR_MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
    QELMOR_MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
    QELMOR_MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
    QELMOR_MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    QELMOR_MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
    QELMOR_MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Round three takes word (5 + 3k) mod 16: 5, 8, 11, 14, 1 and so on.
    QELMOR_MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    QELMOR_MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    QELMOR_MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    QELMOR_MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    QELMOR_MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    QELMOR_MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    QELMOR_MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    QELMOR_MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    QELMOR_MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    QELMOR_MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    QELMOR_MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    QELMOR_MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    QELMOR_MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    QELMOR_MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    QELMOR_MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    QELMOR_MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // Round four takes word 7k mod 16: 0, 7, 14, 5, 12 and so on.
    QELMOR_MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    QELMOR_MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    QELMOR_MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    QELMOR_MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    QELMOR_MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    QELMOR_MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    QELMOR_MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    QELMOR_MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    QELMOR_MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    QELMOR_MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    QELMOR_MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    QELMOR_MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    QELMOR_MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    QELMOR_MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    QELMOR_MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    QELMOR_MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);
    // clang-format on

    a_ += a;
    // The block's result is added to the previous state rather than replacing it, which chains
    // each block to the ones before it.
    b_ += b;
    c_ += c;
    d_ += d;
}

#undef QELMOR_MD5_STEP

void Md5::Update(const void* bytes, size_t length) {
    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    // Every full block has already been compressed, so the low six bits of the count give the
    // bytes waiting in the buffer. For example, with 70 bytes seen, 6 are waiting and 58 more fill
    // the buffer.
    const size_t index = size_t(length_ & 63);
    length_ += length;

    const size_t room = 64 - index;
    // Input shorter than the room left only joins the buffer. The guard skips memcpy when length
    // is zero, where input may be null.
    if (length < room) {
        if (length != 0) std::memcpy(buffer_ + index, input, length);
        return;
    }
    std::memcpy(buffer_ + index, input, room);
    Block(buffer_);
    size_t p = room;
    // Whole blocks are compressed where they lie, without a copy.
    for (; length - p >= 64; p += 64)
        Block(input + p);
    // Fewer than 64 bytes remain. Continuing the example above, an Update of 100 bytes fills the
    // buffer with 58 and keeps the last 42 here.
    if (length != p) std::memcpy(buffer_, input + p, length - p);
}

Digest Md5::Final() {
    // The padding and the bit count are written straight into the buffer:
    // one or two compressions, with no detour through Update.
    const size_t index = size_t(length_ & 63);
    // index is always below 64, so this byte always fits in the buffer.
    buffer_[index] = 0x80;
    // Bytes 56 to 63 hold the length. At 55 bytes the marker lands at 55 and one block suffices.
    // At 56 bytes the marker and zeros finish one block, and a second block of zeros carries the
    // length.
    if (index < 56) {
        std::memset(buffer_ + index + 1, 0, 55 - index);
    } else {
        std::memset(buffer_ + index + 1, 0, 63 - index);
        Block(buffer_);
        std::memset(buffer_, 0, 56);
    }
    // The low word goes at offset 56 and the high word at 60.
    const uint64_t bits = length_ << 3;
    WriteLittleEndian(uint32_t(bits), buffer_ + 56);
    WriteLittleEndian(uint32_t(bits >> 32), buffer_ + 60);
    Block(buffer_);

    Digest digest;
    WriteLittleEndian(a_, digest.data());
    WriteLittleEndian(b_, digest.data() + 4);
    WriteLittleEndian(c_, digest.data() + 8);
    WriteLittleEndian(d_, digest.data() + 12);
    // sizeof *this covers the state words, the count and the buffer, so key bytes left from the
    // last partial block are erased too.
    WipeBytes(this, sizeof *this);
    return digest;
}

Digest DigestText(std::string_view text) {
    Md5 md5;
    md5.Update(text);
    return md5.Final();
}

namespace {

// Both digits of every byte, made at compile time: one load a byte.
struct HexPairs {
    char pairs[256][2];
    // Because this is constexpr, both tables are built during compilation and no work happens at
    // startup.
    constexpr explicit HexPairs(const char (&alphabet)[17]) : pairs{} {
        for (int byte = 0; byte < 256; ++byte) {
            pairs[byte][0] = alphabet[byte >> 4];
            pairs[byte][1] = alphabet[byte & 15];
        }
    }
};
constexpr HexPairs kLowerHex("0123456789abcdef");
constexpr HexPairs kUpperHex("0123456789ABCDEF");

// Writes exactly 32 characters and no terminator, so out must have room for 32.
void WriteHex(const Digest& digest, const HexPairs& hex, char out[32]) {
    for (size_t i = 0; i < digest.size(); ++i)
        std::memcpy(out + 2 * i, hex.pairs[digest[i]], 2);
}

}  // namespace

void DigestToHex(const Digest& digest, char out[32]) {
    WriteHex(digest, kLowerHex, out);
}

void DigestToUpperHex(const Digest& digest, char out[32]) {
    WriteHex(digest, kUpperHex, out);
}

std::string DigestToHex(const Digest& digest) {
    // The string is sized first and filled in place; std::string keeps its own terminator beyond
    // the 32 characters.
    std::string hex(32, '\0');
    DigestToHex(digest, hex.data());
    return hex;
}

}  // namespace qelmor
