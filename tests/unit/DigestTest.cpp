/*
 * Checks the Md5 class and the digest helpers against known digests and against OpenSSL's MD5. Md5
 * takes Update any number of times, in pieces of any size including zero, and Final returns the
 * 16-byte Digest. DigestText does the same in one call. DigestToHex and DigestToUpperHex turn a
 * Digest into 32 hex characters. Tests cover splits across block and padding boundaries, lengths
 * past 2^32 bits, and that Final zeroes the object.
 */
#include <openssl/md5.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "digest/Md5.h"

namespace qelmor {
namespace {

std::string HexOf(std::string_view text) {
    return DigestToHex(DigestText(text));
}

// Runs OpenSSL's one-shot MD5 and formats it through the same DigestToHex, so only the digest
// bytes themselves are compared.
std::string OpenSslHex(const std::vector<uint8_t>& bytes) {
    unsigned char out[MD5_DIGEST_LENGTH];
    // The one-shot call is deprecated in OpenSSL 3 but is exactly what we
    // compare with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5(bytes.data(), bytes.size(), out);
#pragma GCC diagnostic pop
    Digest digest;
    std::copy(out, out + 16, digest.begin());
    return DigestToHex(digest);
}

// Fixed inputs with their expected MD5 digests, from the empty string to eighty digits.
TEST(DigestTest, Rfc1321TestSuite) {
    struct Case {
        const char* name;
        std::string input;
        const char* hex;
    } cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"eight times digits",
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HexOf(c.input), c.hex) << c.name;
}

// Every length across the padding boundaries (55/56, 63/64/65, 119/120) and
// beyond, fed whole and in random pieces, against OpenSSL.
TEST(DigestTest, MatchesOpenSslForEveryLengthAndSplit) {
    // The fixed seed makes failures reproducible; lengths up to 300 span several 64-byte blocks.
    std::mt19937 random(20261209);
    for (size_t length = 0; length <= 300; ++length) {
        std::vector<uint8_t> bytes(length);
        for (auto& b : bytes)
            b = uint8_t(random());
        const std::string expected = OpenSslHex(bytes);

        std::string_view whole(reinterpret_cast<const char*>(bytes.data()), length);
        ASSERT_EQ(HexOf(whole), expected) << "whole, length " << length;

        Md5 md5;
        size_t fed = 0;
        while (fed < length) {
            // Pieces of 0 to 130 bytes can be empty, shorter than a block, or span more than one
            // block.
            size_t piece = std::uniform_int_distribution<size_t>(0, 130)(random);
            piece = std::min(piece, length - fed);
            md5.Update(bytes.data() + fed, piece);
            fed += piece;
        }
        ASSERT_EQ(DigestToHex(md5.Final()), expected) << "pieces, length " << length;
    }
}

TEST(DigestTest, FixedPiecesEqualOneCall) {
    std::string text(1 + 63 + 64 + 7, 'q');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = char(0x80 + i % 128);
    Md5 md5;
    size_t at = 0;
    // 1 + 63 fills the 64-byte buffer exactly, and the empty piece must change nothing. The next
    // 64 are a whole block after an emptied buffer, and 7 bytes are left for Final.
    for (size_t piece : {1, 0, 63, 64, 7}) {
        md5.Update(std::string_view(text).substr(at, piece));
        at += piece;
    }
    EXPECT_EQ(DigestToHex(md5.Final()), HexOf(text));
}

// The length enters the digest in bits, modulo 2^64; from 512 MiB on it no
// longer fits 32 bits. One pass through such a message, against OpenSSL's
// own pieces, with the digest taken at each length of the table.
TEST(DigestTest, LengthsPast32BitsOfBitsMatchOpenSsl) {
    // 1 << 29 bytes is 2^32 bits, the first length whose bit count no longer fits 32 bits.
    constexpr uint64_t k2To32Bits = uint64_t(1) << 29;  // bytes
    struct Case {
        const char* name;
        uint64_t length;
    } cases[] = {
        {"one byte short of 2^32 bits", k2To32Bits - 1},
        {"2^32 bits", k2To32Bits},
        {"2^32 bits and a block and a byte", k2To32Bits + 65},
    };
    // An odd piece length keeps the pieces off the block boundaries, so
    // both the buffered and the in-place blocks are taken.
    std::vector<uint8_t> piece(1000003);
    std::mt19937 random(20261210);
    for (auto& b : piece)
        b = uint8_t(random());

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Md5 md5;
    MD5_CTX reference;
    MD5_Init(&reference);
    uint64_t fed = 0;
    // Feeding carries on from row to row, so all three lengths cost a single pass of about 512
    // MiB.
    for (const Case& c : cases) {
        while (fed < c.length) {
            const size_t n = size_t(std::min<uint64_t>(piece.size(), c.length - fed));
            md5.Update(piece.data(), n);
            MD5_Update(&reference, piece.data(), n);
            fed += n;
        }
        // Final is taken on copies, so both running states keep absorbing bytes for the next row.
        Md5 ours = md5;
        MD5_CTX theirs = reference;
        unsigned char out[MD5_DIGEST_LENGTH];
        MD5_Final(out, &theirs);
        Digest expected;
        std::copy(out, out + 16, expected.begin());
        EXPECT_EQ(DigestToHex(ours.Final()), DigestToHex(expected)) << c.name;
    }
#pragma GCC diagnostic pop
}

TEST(DigestTest, FinalWipesTheWholeState) {
    Md5 md5;
    md5.Update("some bytes that stay in the buffer");
    md5.Final();
    // Reading the object as raw bytes requires every byte, buffered input and counters alike, to
    // be zero after Final.
    const auto* raw = reinterpret_cast<const uint8_t*>(&md5);
    for (size_t i = 0; i < sizeof md5; ++i)
        ASSERT_EQ(raw[i], 0) << "byte " << i;
}

TEST(DigestTest, HexKeepsLeadingZerosInEitherCase) {
    Digest digest{};
    digest[0] = 0x0a;
    digest[7] = 0x9b;
    digest[15] = 0xf0;
    // Each byte gives two digits, so 0x0a stays 0a rather than a.
    EXPECT_EQ(DigestToHex(digest), "0a0000000000009b00000000000000f0");
    // DigestToUpperHex writes exactly 32 characters with no terminator, hence the explicit length
    // below.
    char upper[32];
    DigestToUpperHex(digest, upper);
    EXPECT_EQ(std::string(upper, 32), "0A0000000000009B00000000000000F0");
}

}  // namespace
}  // namespace qelmor
