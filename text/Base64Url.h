// Bytes as base64url (RFC 4648 section 5) without padding: the alphabet
// A-Z a-z 0-9 - _, safe in a query string and in a cookie as it stands.
// Signed links carry their scope, address binding and MAC this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qelmor {

// The length of the text AppendBase64Url writes for `byteCount` bytes.
size_t Base64UrlLength(size_t byteCount);

void AppendBase64Url(std::string& out, std::span<const uint8_t> bytes);

// Strict decoding: only A-Z a-z 0-9 - _, no '=', a length that is not 1
// mod 4, and the unused bits of the last character zero, so that each byte
// string has exactly one text and a link cannot be respelled. Writes into
// `out` and returns the byte count, or std::nullopt when the text is not
// canonical base64url or its bytes do not fit in `out` (whose contents are
// then unspecified).
std::optional<size_t> DecodeBase64Url(std::string_view text, std::span<uint8_t> out);

}  // namespace qelmor
