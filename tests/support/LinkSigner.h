// Signed links made without the filter's code: HMAC-SHA256 composed here
// from the system's SHA-256, and base64url written here, after the
// published rules. Tests sign with it and the filter must agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelmor::testing {

// The key id a link names: the first 4 bytes of SHA-256(key), lower-case hex.
std::string OracleKeyId(std::string_view key);

// The value of "kavro=" for these fields under `key`.
std::string OracleSignedLink(std::string_view key, int64_t expires, std::string_view scope,
                             std::string_view client);

}  // namespace qelmor::testing
