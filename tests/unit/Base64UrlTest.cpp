/*
 * Checks the unpadded URL-safe base64 coder. Base64UrlLength predicts the encoded size, and
 * AppendBase64Url appends to an existing string. DecodeBase64Url writes into a caller's buffer and
 * returns the byte count, or nothing when the text is not the one canonical encoding or the buffer
 * is too small. Round trips, refusals, exact room and an all-byte-values sweep are tested
 * separately.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "text/Base64Url.h"

namespace qelmor {
namespace {

// Turns text into its raw bytes for the table rows.
std::vector<uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Encoding and decoding are each other's inverse on every row.
TEST(Base64UrlTest, RoundTrips) {
    // Three bytes make four characters, and a tail of one or two bytes makes two or three, with no
    // padding, so four zero bytes give six characters. In the URL row, 0xFB 0xFF splits into
    // 111110, 111111 and 1111 padded to 111100, which are 62 '-', 63 '_' and 60 '8'.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string text;
    } cases[] = {
        {"empty", {}, ""},
        {"one byte", Bytes("f"), "Zg"},
        {"two bytes", Bytes("fo"), "Zm8"},
        {"three bytes", Bytes("foo"), "Zm9v"},
        {"four bytes", Bytes("foob"), "Zm9vYg"},
        {"five bytes", Bytes("fooba"), "Zm9vYmE"},
        {"six bytes", Bytes("foobar"), "Zm9vYmFy"},
        {"url alphabet for 62 and 63", {0xFB, 0xFF}, "-_8"},
        {"every bit set", {0xFF, 0xFF, 0xFF}, "____"},
        {"zero bytes", {0, 0, 0, 0}, "AAAAAA"},
        {"a scope", Bytes("/media/film/"), "L21lZGlhL2ZpbG0v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Base64UrlLength(c.bytes.size()), c.text.size());
        // The kept: prefix checks that encoding appends rather than replacing the string.
        std::string out = "kept:";
        AppendBase64Url(out, c.bytes);
        EXPECT_EQ(out, "kept:" + c.text);

        // Sixteen bytes of room exceed every row, so only the returned count decides how much is
        // compared.
        std::array<uint8_t, 16> decoded{};
        const auto count = DecodeBase64Url(c.text, decoded);
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(std::vector<uint8_t>(decoded.begin(), decoded.begin() + *count), c.bytes);
    }
}

TEST(Base64UrlTest, DecodingRefusesNonCanonicalText) {
    // A single leftover character carries only six bits, too few for a byte, so a length of 1 mod
    // 4 is refused even for A. The spare low bits of the last character must be zero: four after
    // one byte and two after two bytes. That refuses Zh and Zm9 (lowest spare bit set) and Zo and
    // Zm- (highest spare bit set). Room rows are one byte short of the decoded length.
    const struct {
        const char* name;
        std::string text;
        size_t room;
    } cases[] = {
        {"padding", "Zg==", 8},
        {"padding after a short tail", "Zm9vYg=", 8},
        {"plus of the standard alphabet", "Zm+v", 8},
        {"slash of the standard alphabet", "Zm/v", 8},
        {"space", "Zm9 ", 8},
        {"dot", "Zm9.", 8},
        {"high byte", "Zm9\xC3", 8},
        {"zero byte", std::string("Zm\0v", 4), 8},
        {"length 1 mod 4", "Zm9vY", 8},
        {"a lone character", "Z", 8},
        {"a lone zero character", "A", 8},
        {"length 1 mod 4, zero bits", "Zm9vA", 8},
        {"lowest trailing bit after one byte", "Zh", 8},
        {"lowest trailing bit after two bytes", "Zm9", 8},
        {"highest trailing bit after one byte", "Zo", 8},
        {"highest trailing bit after two bytes", "Zm-", 8},
        {"out one byte short", "Zm9vYmFy", 5},
        {"out one byte short of a tail", "Zm9vYg", 3},
        {"no room at all", "Zg", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(c.room);
        EXPECT_FALSE(DecodeBase64Url(c.text, out).has_value());
    }
}

// Exactly enough room is enough.
TEST(Base64UrlTest, DecodingFillsExactRoom) {
    // Three characters decode to two bytes, and a buffer of exactly that size needs no slack.
    std::array<uint8_t, 2> out{};
    const auto count = DecodeBase64Url("-_8", out);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(out[0], 0xFB);
    EXPECT_EQ(out[1], 0xFF);
}

// Every byte value survives, at every offset within a three-byte group.
TEST(Base64UrlTest, EveryByteValueRoundTrips) {
    // Prefixing 0, 1 or 2 filler bytes moves each of the 256 values through all three positions of
    // a three-byte group.
    for (size_t lead = 0; lead < 3; ++lead) {
        std::vector<uint8_t> bytes(lead, 0x5A);
        for (int value = 0; value < 256; ++value)
            bytes.push_back(static_cast<uint8_t>(value));
        std::string text;
        AppendBase64Url(text, bytes);
        // The output must use only the 64 URL-safe characters, with no padding.
        ASSERT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        std::vector<uint8_t> decoded(bytes.size());
        const auto count = DecodeBase64Url(text, decoded);
        ASSERT_TRUE(count.has_value()) << lead;
        EXPECT_EQ(*count, bytes.size());
        EXPECT_EQ(decoded, bytes) << lead;
    }
}

}  // namespace
}  // namespace qelmor
