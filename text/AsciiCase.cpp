/*
 * Folds ASCII letters for case-insensitive work: the copying functions map each byte through
 * AsciiLower or AsciiUpper, and the comparisons and search fold both sides with AsciiUpper byte by
 * byte, so any byte outside A-Z and a-z matches only itself.
 */
#include "text/AsciiCase.h"

namespace qelmor {

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = AsciiLower(c);
    return lower;
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    UpperAsciiInPlace(upper.data(), upper.size());
    return upper;
}

void UpperAsciiInPlace(char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i)
        bytes[i] = AsciiUpper(bytes[i]);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Folding keeps each byte one byte, so texts of different lengths can never be equal.
    if (a.size() != b.size()) return false;
    // Most names compared are spelled alike; one wide comparison says so.
    if (a == b) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

size_t FindNoCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty() || needle.size() > haystack.size()) return std::string_view::npos;
    // The last start where the whole needle still fits, which keeps haystack[start + k] in range;
    // "abc" in "xxabc" gives 5 - 3 = 2, found at 2.
    const size_t lastStart = haystack.size() - needle.size();
    const char first = AsciiUpper(needle[0]);
    for (size_t start = 0; start <= lastStart; ++start) {
        if (AsciiUpper(haystack[start]) != first) continue;
        size_t k = 1;
        while (k < needle.size() && AsciiUpper(haystack[start + k]) == AsciiUpper(needle[k]))
            ++k;
        if (k == needle.size()) return start;
    }
    return std::string_view::npos;
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
    return FindNoCase(haystack, needle) != std::string_view::npos;
}

}  // namespace qelmor
