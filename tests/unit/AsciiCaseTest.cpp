/*
 * Checks the ASCII-only case helpers. UpperAscii, LowerAscii and the in-place upper form change
 * only A-Z and a-z. The no-case search and comparisons must behave exactly as if both sides were
 * folded first. Fixed rows cover the edges, and a seeded random run cross-checks the comparisons
 * against folded byte comparisons.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/AsciiCase.h"
#include "text/TextRules.h"

namespace qelmor {
namespace {

using namespace std::string_literals;

// Bytes from 0x80 on may be halves of double-byte characters: only A-Z and
// a-z change, even where a lead byte comes before.
TEST(AsciiCaseTest, FoldingOnlyTouchesLetters) {
    // The neighbours `, {, @ and [ sit just outside the letter ranges and must stay unchanged; the
    // s suffix keeps the embedded zero byte inside the string.
    const struct {
        const char* name;
        std::string in, upper, lower;
    } cases[] = {
        {"letters and their neighbours", "az-AZ`{@[", "AZ-AZ`{@[", "az-az`{@["},
        {"high bytes kept", "\xE4\x80\xFF\xE1\xC1", "\xE4\x80\xFF\xE1\xC1", "\xE4\x80\xFF\xE1\xC1"},
        {"trail byte 0x61 changes", "\x81\x61", "\x81\x41", "\x81\x61"},
        {"zero bytes kept", "a\0B"s, "A\0B"s, "a\0b"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpperAscii(c.in), c.upper);
        EXPECT_EQ(LowerAscii(c.in), c.lower);
        // The in-place form is run on a copy and held to the same upper-case expectation.
        std::string copy = c.in;
        UpperAsciiInPlace(copy.data(), copy.size());
        EXPECT_EQ(copy, c.upper);
    }
}

TEST(AsciiCaseTest, FindNoCase) {
    constexpr size_t npos = std::string_view::npos;
    // An empty needle is reported as npos, and ContainsNoCase as false, unlike
    // std::string_view::find, which would return 0. "aab" with "AB" must still find the match at 1
    // after the failed start at 0.
    const struct {
        const char* name;
        std::string haystack, needle;
        size_t found;
    } cases[] = {
        {"other case", "a=1&KaVrO=x", "kavro=", 4},
        {"first of two", "xABab", "ab", 1},
        {"at the very end", "abC", "c", 2},
        {"empty needle", "abc", "", npos},
        {"needle longer", "ab", "abc", npos},
        {"high bytes are not letters", "\xE1", "\xC1", npos},
        {"a partial match then the match", "aab", "AB", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindNoCase(c.haystack, c.needle), c.found);
        EXPECT_EQ(ContainsNoCase(c.haystack, c.needle), c.found != npos);
    }
}

// The forms that fold as they compare must agree with folding both sides
// first and comparing bytes.
TEST(AsciiCaseTest, ComparisonsMatchFoldedComparison) {
    // The fixed seed makes each failing pair reproducible. The alphabet mixes case pairs, the
    // letters' neighbours, high bytes and a dot. b is at most 3 long against a's 8, so it is often
    // found in a.
    std::mt19937 random(4242);
    const std::string alphabet = "aAbB`{zZ\xE1\xC1\x81."s;
    auto randomText = [&](size_t most) {
        std::string text(std::uniform_int_distribution<size_t>(0, most)(random), ' ');
        for (char& c : text)
            c = alphabet[random() % alphabet.size()];
        return text;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string a = randomText(8), b = randomText(3);
        const std::string upperA = UpperAscii(a), upperB = UpperAscii(b);
        ASSERT_EQ(ContainsNoCase(a, b), ContainsText(upperA, upperB)) << a << "|" << b;
        ASSERT_EQ(EqualsNoCase(a, b), upperA == upperB) << a << "|" << b;
        // Comparing lower-case folding too checks that EqualsNoCase does not depend on which way
        // the letters are folded.
        ASSERT_EQ(EqualsNoCase(a, b), LowerAscii(a) == LowerAscii(b)) << a << "|" << b;
        ASSERT_EQ(StartsWithNoCase(a, b), upperA.starts_with(upperB)) << a << "|" << b;
    }
}

}  // namespace
}  // namespace qelmor
