/*
 * Builds signed links without the filter's own code, so tests can sign links that the filter must
 * accept. HMAC-SHA256 is assembled from the platform's SHA-256. OracleSignedLink builds the signed
 * text, signs it, and joins the fields with dots, encoding them as unpadded base64url.
 */
#include "tests/support/LinkSigner.h"

#include <array>

#include "platform/Platform.h"

namespace qelmor::testing {
namespace {

constexpr size_t kBlock = 64;  // SHA-256's block

// Each byte gives two digits, high nibble first. For example, 0xA5 becomes "a5".
std::string Hex(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < count; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

std::string Bytes(const std::array<uint8_t, 32>& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// RFC 2104: H((K ^ opad) || H((K ^ ipad) || text)).
std::string Hmac(std::string_view key, std::string_view text) {
    // A key longer than the 64-byte block is first hashed down to its 32-byte digest. The resize
    // below then pads any shorter key with zero bytes.
    std::string block = key.size() > kBlock ? Bytes(platform::Sha256(key)) : std::string(key);
    block.resize(kBlock, '\0');
    std::string inner(kBlock, '\0'), outer(kBlock, '\0');
    for (size_t i = 0; i < kBlock; ++i) {
        inner[i] = char(block[i] ^ 0x36);
        outer[i] = char(block[i] ^ 0x5c);
    }
    return Bytes(platform::Sha256(outer + Bytes(platform::Sha256(inner + std::string(text)))));
}

// RFC 4648 section 5, without padding.
std::string Base64Url(std::string_view bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    uint32_t bits = 0;
    int held = 0;
    for (const char c : bytes) {
        // Each byte adds 8 bits and each 6 bits give one character. For 'M' (0x4D), the first six
        // bits 010011 give 19, which is 'T'. The two bits left over are handled below.
        bits = (bits << 8) | uint8_t(c);
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += kAlphabet[(bits >> held) & 63];
        }
    }
    // Leftover bits are padded with zeros on the right and no '=' is added. For 'M', the leftover
    // 01 becomes 010000, which is 16, 'Q', so the result is "TQ".
    if (held > 0) text += kAlphabet[(bits << (6 - held)) & 63];
    return text;
}

}  // namespace

std::string OracleKeyId(std::string_view key) {
    // Takes the first 4 digest bytes, which give 8 hex characters.
    return Hex(platform::Sha256(key).data(), 4);
}

std::string OracleSignedLink(std::string_view key, int64_t expires, std::string_view scope,
                             std::string_view client) {
    const std::string id = OracleKeyId(key);
    const std::string seconds = std::to_string(expires);
    // The fields are signed in this fixed order, each ending in a newline. The link repeats
    // expiry, scope, client and key id in clear, with the MAC last.
    const std::string text = "qelmor-link-1\nexpires:" + seconds + "\nscope:" + std::string(scope) +
                             "\nclient:" + std::string(client) + "\nkey:" + id + "\n";
    return "1." + seconds + "." + Base64Url(scope) + "." + Base64Url(client) + "." + id + "." +
           Base64Url(Hmac(key, text));
}

}  // namespace qelmor::testing
