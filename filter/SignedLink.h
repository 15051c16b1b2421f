// The signed link: one value of "kavro=" that names its own expiry, the
// paths it opens, the addresses it may come from and the key that signed
// it, under an HMAC-SHA256 of all of them.
//
//   1.<expires>.<scope64>.<client64>.<keyid>.<mac64>
//
// The MAC covers the canonical text of the fields (CanonicalLinkText), not
// the value's bytes, so that page code in any language can build it from
// the fields alone; docs/signed-links.md gives the rules to generator
// writers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qelmor {

struct FilterConfig;

inline constexpr size_t kMaxLinkLength = 1024;
inline constexpr size_t kMaxScopeLength = 512;
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128" is the longest
// binding an address text can make.
inline constexpr size_t kMaxBindingLength = 64;
inline constexpr size_t kKeyIdLength = 8;
inline constexpr size_t kLinkMacSize = 32;

// 8 hex digits of the SHA-256 of the key: enough to tell two keys apart in
// a log or a link, too few to confirm a guess of the key. A link names the
// key that signed it by this.
std::string KeyFingerprint(std::string_view key);

// What a link says, as its issuer meant it.
struct SignedLinkFields {
    int64_t expires = 0;  // UTC seconds since 1970
    std::string scope;    // "/media/film/" (a folder) or "/media/film.mp4"
    std::string client;   // "", "203.0.113.7", "203.0.113.0/24", "2001:db8::/64"
    std::string keyId;    // KeyFingerprint of the signing key
};

// The text the MAC covers: five lines, each ending in LF.
std::string CanonicalLinkText(const SignedLinkFields& fields);

// Why fields cannot make a link; empty when they can.
std::string LinkFieldsFault(const SignedLinkFields& fields);

// The value of "kavro=" for `fields` signed with `key`; fields.keyId is
// taken from the key. Throws std::invalid_argument for fields that make no
// link (LinkFieldsFault), std::runtime_error when the system offers no
// HMAC-SHA256.
std::string SignLink(SignedLinkFields fields, std::string_view key);

// A value read back into its fields, in buffers of its own so that a
// request allocates nothing.
struct ParsedLink {
    int64_t expires = 0;
    char scope[kMaxScopeLength];
    size_t scopeLength = 0;
    char client[kMaxBindingLength];
    size_t clientLength = 0;
    char keyId[kKeyIdLength];
    std::array<uint8_t, kLinkMacSize> mac{};

    std::string_view Scope() const { return {scope, scopeLength}; }
    std::string_view Client() const { return {client, clientLength}; }
    std::string_view KeyId() const { return {keyId, kKeyIdLength}; }
    SignedLinkFields Fields() const;
};

// The value's fields, or nothing when it is not a well-formed link.
std::optional<ParsedLink> ParseSignedLink(std::string_view value);

// Whether `path` is within `scope`: the same path, or under a scope that
// ends in "/". Bytes compared as they are.
bool ScopeCovers(std::string_view scope, std::string_view path);

// The keys links are checked with, each keyed once when the settings are
// built, with its fingerprint.
struct SigningKeys;

// Keys for PubKey and, when it is set, PubKeyOld. Throws
// std::runtime_error when the system offers no HMAC-SHA256.
std::shared_ptr<const SigningKeys> MakeSigningKeys(std::string_view pubKey,
                                                   std::string_view pubKeyOld);

// How a link fared, in the order the checks run: the first that fails
// decides.
enum class LinkState : uint8_t {
    Valid,
    Missing,       // no "kavro=" where PassMode looks
    Malformed,     // not a link of this version
    UnknownKey,    // signed by neither PubKey nor PubKeyOld
    BadSignature,  // the MAC is not the key's for these fields
    Expired,       // past its expiry and TokenGrace
    OutOfScope,    // the path asked for is outside its scope
    OtherAddress,  // the client's address is outside its binding
};

struct LinkCheck {
    LinkState state = LinkState::Malformed;
    bool oldKey = false;  // signed by PubKeyOld
};

// The value of "kavro=" in the query string or the cookie, as PassMode
// says: the run of link bytes after the name. `named` tells whether the
// name was there at all. A run longer than any link is returned one byte
// too long, so that it fails to parse.
std::string_view SignedLinkValue(std::string_view query, std::string_view cookie,
                                 const FilterConfig& config, bool& named);

// The check of a request's link: `path` is the path the client asked for,
// as the server decoded and normalised it; `now` is UTC seconds.
LinkCheck CheckSignedLink(std::string_view query, std::string_view cookie, std::string_view path,
                          std::string_view clientAddress, const FilterConfig& config, int64_t now);

// The same for a value already taken from the request.
LinkCheck CheckLinkValue(std::string_view value, std::string_view path,
                         std::string_view clientAddress, const FilterConfig& config, int64_t now);

}  // namespace qelmor
