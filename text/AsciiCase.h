// ASCII case: the one folding that every layer uses, for INI names, host
// names, file extensions, tokens and the protocol's header names, which are
// all compared without regard to ASCII case. Only A-Z and a-z change: a
// text is bytes of the host's ANSI code page (or of HTTP), where a byte from
// 0x80 on may be half of a double-byte character and must stay as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qelmor {

constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

constexpr char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
void UpperAsciiInPlace(char* bytes, size_t length);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// The 0-based index of the first place `needle` stands in `haystack`,
// std::string_view::npos when nowhere or when `needle` is empty.
size_t FindNoCase(std::string_view haystack, std::string_view needle);
bool ContainsNoCase(std::string_view haystack, std::string_view needle);

}  // namespace qelmor
