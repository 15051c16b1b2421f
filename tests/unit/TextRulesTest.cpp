/*
 * Unit tests for the text helpers: byte-wise search, nearest-name suggestion, trimming and exact
 * comparison, clamped substrings, path splitting with and without lead bytes, decimal text and
 * integer parsing. Each test walks a table of named cases and streams the name into the assertion,
 * so a failing row names itself. Strings built with the s suffix keep their embedded zero bytes,
 * which several rows depend on. An empty LeadByteSet stands for single-byte text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "text/TextRules.h"

namespace qelmor {
namespace {

using namespace std::string_literals;

struct TextCase {
    const char* name;
    std::string in, out;
};

// Marks 0x81 through 0xFE as lead bytes, so the byte after any of them is read as the second half
// of one character, even when it is a backslash or a dot.
LeadByteSet Gbk() {
    LeadByteSet leads;
    leads.AddRange(0x81, 0xFE);
    return leads;
}

// Positions are 1-based and 0 means not found: "c" in "abc" gives 3, the first of two matches
// wins, and an empty needle also gives 0. The last row shows plain byte matching: "ax" is found at
// 2 although its 'a' follows 0x81.
TEST(TextSearchTest, TextPos) {
    struct Case {
        const char* name;
        std::string haystack, needle;
        int expected;
    } cases[] = {
        {"empty needle", "abc", "", 0},        {"both empty", "", "", 0},
        {"first of two", "abcbc", "bc", 2},    {"needle longer", "abc", "abcd", 0},
        {"at the end", "abc", "c", 3},         {"case sensitive", "ABC", "b", 0},
        {"zero bytes", "a\0b\0c"s, "\0c"s, 4}, {"from a second byte", "\x81\x61x", "ax", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextPos(c.haystack, c.needle), c.expected) << c.name;
        EXPECT_EQ(ContainsText(c.haystack, c.needle), c.expected > 0) << c.name;
    }
}

// Best() gives the closest offered name, or empty when none is near enough ("--thr"). For
// "--liste", "--listen" and "--list" are each one letter away, and the earlier offer wins.
TEST(NearestNameTest, WhatAMistypedNameMeant) {
    const std::vector<std::string> names = {"--listen", "--list", "--root", "--threads"};
    struct Case {
        const char* name;
        std::string typed, meant;
    } cases[] = {
        {"exact", "--root", "--root"},
        {"one letter dropped", "--rot", "--root"},
        {"two letters off", "--thraeds", "--threads"},
        {"three letters off is too far", "--thr", ""},
        {"the nearer of two", "--lisen", "--listen"},
        {"a near one", "--lis", "--list"},
        {"equals go to the first offered", "--liste", "--listen"},
        {"nothing typed", "", ""},
    };
    for (const Case& c : cases) {
        // Candidates are offered in the vector's order, which decides ties.
        NearestName nearest(c.typed);
        for (const std::string& name : names)
            nearest.Offer(name);
        EXPECT_EQ(nearest.Best(), c.meant) << c.name;
    }
}

// Trimming strips bytes up to the blank from both ends (tab, CR, LF, zero, 0x1F), keeps 0x7F and
// 0xA0, and leaves inner bytes alone. TextEquals compares every byte untrimmed, including those
// after a zero byte.
TEST(TextTrimTest, TrimAndEquals) {
    const TextCase cases[] = {
        {"controls and blanks", "\t x y\r\n", "x y"},
        {"0x7F and 0xA0 stay", "\x7F\x61\xA0", "\x7F\x61\xA0"},
        {"only controls", " \t\0\x1F"s, ""},
        {"inner controls stay", "a\t\0b"s, "a\t\0b"s},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(std::string(TrimText(c.in)), c.out) << c.name;
    EXPECT_FALSE(TextEquals("A", "A "));
    EXPECT_FALSE(TextEquals("a\0b"s, "a\0c"s));
    EXPECT_TRUE(TextEquals("", ""));
}

// Indexes are 0-based and clamped: a negative index becomes 0 while the count stays (-5, 3 gives
// "abc"), and a count past the end stops there (5, 100 gives "ef"). The extremes row checks that
// clamping does not overflow.
TEST(TextSubTest, SubText) {
    struct Case {
        const char* name;
        int64_t index, count;
        std::string expected;
    } cases[] = {
        {"index 0", 0, 2, "ab"},
        {"negative index keeps count", -5, 3, "abc"},
        {"index past end", 7, 1, ""},
        {"negative count", 1, -1, ""},
        {"count cut at end", 5, 100, "ef"},
        {"extremes", INT64_MIN, INT64_MAX, "abcdef"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(SubText("abcdef", c.index, c.count)), c.expected) << c.name;
    }
    EXPECT_EQ(SubText("", 1, 1), "");
}

// The directory keeps its trailing delimiter and the extension runs from the file name's last dot,
// so a dot in the directory gives none. Under lead bytes a trail byte 0x5C or dot neither splits
// nor starts an extension; in the bytes 0x81 0x81 0x5C the second 0x81 is the first one's trail
// byte, so the 0x5C still splits.
TEST(PathTest, DirectoryFileNameExtension) {
    constexpr std::string_view kWin = "\\:", kPosix = "/";
    struct Case {
        const char* name;
        std::string path;
        std::string_view delimiters;
        bool gbk;
        std::string directory, fileName, extension;
    } cases[] = {
        {"win plain", "D:\\media\\movie.RMVB", kWin, false, "D:\\media\\", "movie.RMVB", ".RMVB"},
        {"win dotted dir", "D:\\media.old\\movie", kWin, false, "D:\\media.old\\", "movie", ""},
        {"win trailing dot", "D:\\media\\movie.", kWin, false, "D:\\media\\", "movie.", "."},
        {"win two dots", "D:\\m\\movie.tar.gz", kWin, false, "D:\\m\\", "movie.tar.gz", ".gz"},
        {"win slash", "D:/media.old/movie", kWin, false, "D:", "/media.old/movie", ".old/movie"},
        {"win drive only", "D:movie.rm", kWin, false, "D:", "movie.rm", ".rm"},
        {"win trailing backslash", "D:\\media\\", kWin, false, "D:\\media\\", "", ""},
        {"no delimiter", "movie.rm", kWin, false, "", "movie.rm", ".rm"},
        {"gbk trail 0x5C", "D:\\a\\\x81\x5C.rm", kWin, true, "D:\\a\\", "\x81\x5C.rm", ".rm"},
        {"single-byte 0x5C", "D:\\a\\\x81\x5C.rm", kWin, false, "D:\\a\\\x81\\", ".rm", ".rm"},
        {"two leads then 0x5C", "a.b\\\x81\x81\\x", kWin, true, "a.b\\\x81\x81\\", "x", ""},
        {"gbk trail dot", "a.b\\x\x81.", kWin, true, "a.b\\", "x\x81.", ""},
        {"posix dotted dir", "/srv/www/media.old/movie", kPosix, false, "/srv/www/media.old/",
         "movie", ""},
        {"posix two dots", "/srv/x/movie.tar.gz", kPosix, false, "/srv/x/", "movie.tar.gz", ".gz"},
        {"posix backslash", "/srv/a\\b.rm", kPosix, false, "/srv/", "a\\b.rm", ".rm"},
    };
    for (const Case& c : cases) {
        const LeadByteSet leads = c.gbk ? Gbk() : LeadByteSet{};
        EXPECT_EQ(std::string(PathDirectory(c.path, leads, c.delimiters)), c.directory) << c.name;
        EXPECT_EQ(std::string(PathFileName(c.path, leads, c.delimiters)), c.fileName) << c.name;
        EXPECT_EQ(std::string(PathExtension(c.path, leads, c.delimiters)), c.extension) << c.name;
    }
}

TEST(ParseNumberTest, DecimalText) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0"},     {7, "7"},       {9, "9"},     {10, "10"},
        {59, "59"},   {99, "99"},     {100, "100"}, {-1, "-1"},
        {-100, "-100"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(DecimalText(value), text) << text;
}

// 9 is the fallback and no valid row yields it, so every row expecting 9 is a rejection. One
// leading space is skipped, but a tab or trailing blank rejects. Eight hex digits wrap to 32 bits
// ("$ffffffff" is -1), a ninth significant digit rejects, and leading zeros do not count. A
// leading 0 is still decimal, and parsing ends at a zero byte.
TEST(ParseNumberTest, ParseInteger) {
    struct Case {
        const char* name;
        std::string text;
        int32_t expected;
    } cases[] = {
        {"leading blank", " 42", 42},
        {"trailing blank", "42 ", 9},
        {"plus", "+42", 42},
        {"minus 0x", "-0x10", -16},
        {"x prefix", "x1A", 26},
        {"0X prefix", "0X1f", 31},
        {"all ones", "$ffffffff", -1},
        {"nine digits", "$100000000", 9},
        {"sign bit", "$80000000", INT32_MIN},
        {"minus sign bit", "-$80000000", INT32_MIN},
        {"minus all ones", "-$FFFFFFFF", 1},
        {"hex leading zeros", "$0000000000ff", 255},
        {"max", "2147483647", INT32_MAX},
        {"max plus one", "2147483648", 9},
        {"min", "-2147483648", INT32_MIN},
        {"min minus one", "-2147483649", 9},
        {"no octal", "012", 12},
        {"zero", "0", 0},
        {"empty", "", 9},
        {"blanks only", "   ", 9},
        {"sign only", "-", 9},
        {"prefix only", "0x", 9},
        {"dollar only", "-$", 9},
        {"exponent", "1e3", 9},
        {"thousands", "1,000", 9},
        {"point", "1.0", 9},
        {"word", "true", 9},
        {"tab", "\t5", 9},
        {"two signs", "+-1", 9},
        {"blank after sign", "- 1", 9},
        {"sign after prefix", "0x-1", 9},
        {"bad hex digit", "$1g", 9},
        {"ends at zero byte", "12\0xyz"s, 12},
        {"zero byte first", "\00012"s, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseInteger(c.text, 9), c.expected) << c.name;
}

}  // namespace
}  // namespace qelmor
