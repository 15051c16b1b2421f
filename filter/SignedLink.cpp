/*
 * Builds, reads and checks signed link values. SignLink checks the fields, names the key by its
 * fingerprint, MACs the canonical text and joins six dot-separated fields, three of them in
 * base64url. ParseSignedLink reads a value back into fixed buffers without allocating.
 * CheckLinkValue rebuilds the canonical text in a stack buffer and tries the current key, then the
 * old one, whose fingerprint matches. It then checks expiry with its grace, scope and client
 * binding; the first failure decides. SigningKeys holds an HMAC object built from each configured
 * key, next to that key's fingerprint.
 */
#include "filter/SignedLink.h"

#include <cstdio>
#include <stdexcept>

#include "filter/AccessToken.h"
#include "filter/FilterConfig.h"
#include "platform/Platform.h"
#include "text/AddressRules.h"
#include "text/AsciiCase.h"
#include "text/Base64Url.h"
#include "text/TextRules.h"

namespace qelmor {
namespace {

constexpr std::string_view kVersion = "1";
constexpr std::string_view kTextHead = "qelmor-link-1\nexpires:";
constexpr size_t kMaxExpiresDigits = 12;
// Version, expiry, scope, client, key id, MAC.
constexpr size_t kFieldCount = 6;

// The bytes a value is written with: safe in a query and in a cookie.
bool IsLinkByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
}

// Only lower case, as KeyFingerprint writes it, so an upper-case key id fails to parse.
bool IsLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A scope is a decoded path: it starts at the root and holds no control
// byte, so that no scope can carry a line of the canonical text.
bool IsScope(std::string_view scope) {
    if (scope.empty() || scope.size() > kMaxScopeLength || scope[0] != '/') return false;
    for (const char c : scope) {
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) return false;
    }
    return true;
}

// An empty client means the link is bound to no address.
bool IsBinding(std::string_view client) {
    return client.empty() ||
           (client.size() <= kMaxBindingLength && ParseAddressBinding(client).has_value());
}

std::optional<int64_t> ExpiresOf(std::string_view digits) {
    // With no leading zero each expiry has one spelling, and "0" is refused too; at most 12 digits
    // (999999999999 at most) cannot overflow int64.
    if (digits.empty() || digits.size() > kMaxExpiresDigits || digits[0] == '0') return {};
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return {};
        value = value * 10 + (c - '0');
    }
    return value;
}

// Appends `part` to a fixed buffer; false when it does not fit.
struct TextBuffer {
    // The labels "\nscope:", "\nclient:", "\nkey:" and the last "\n" take 21 bytes, within the 32
    // added.
    char bytes[kTextHead.size() + kMaxExpiresDigits + kMaxScopeLength + kMaxBindingLength +
               kKeyIdLength + 32];
    size_t length = 0;

    bool Add(std::string_view part) {
        if (part.size() > sizeof bytes - length) return false;
        part.copy(bytes + length, part.size());
        length += part.size();
        return true;
    }
    std::string_view Text() const { return {bytes, length}; }
};

// Stops at the first part that does not fit, leaving the text partial.
bool BuildCanonicalText(TextBuffer& text, std::string_view expires, std::string_view scope,
                        std::string_view client, std::string_view keyId) {
    return text.Add(kTextHead) && text.Add(expires) && text.Add("\nscope:") && text.Add(scope) &&
           text.Add("\nclient:") && text.Add(client) && text.Add("\nkey:") && text.Add(keyId) &&
           text.Add("\n");
}

}  // namespace

struct SigningKeys {
    struct Key {
        std::string id;
        platform::HmacSha256 mac;
    };
    std::optional<Key> current;
    std::optional<Key> old;
};

// The first four digest bytes as two hex digits each; 9 bytes leaves room for the terminator.
std::string KeyFingerprint(std::string_view key) {
    const std::array<uint8_t, 32> digest = platform::Sha256(key);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return hex;
}

// std::to_string writes a valid expiry exactly as ExpiresOf accepts it, so signer and checker
// build the same text.
std::string CanonicalLinkText(const SignedLinkFields& fields) {
    return std::string(kTextHead) + std::to_string(fields.expires) + "\nscope:" + fields.scope +
           "\nclient:" + fields.client + "\nkey:" + fields.keyId + "\n";
}

std::string LinkFieldsFault(const SignedLinkFields& fields) {
    // An expiry of 0 or below prints as "0" or "-…", both refused.
    if (!ExpiresOf(std::to_string(fields.expires)))
        return "the expiry must be a time after 1970, in at most 12 digits of seconds";
    if (!IsScope(fields.scope))
        return "the scope must be a path that starts with \"/\", of at most 512 bytes and no "
               "control bytes";
    if (!IsBinding(fields.client))
        return "the client must be an IPv4 or IPv6 address, with /BITS for a prefix";
    return {};
}

std::string SignLink(SignedLinkFields fields, std::string_view key) {
    if (const std::string fault = LinkFieldsFault(fields); !fault.empty()) {
        throw std::invalid_argument(fault);
    }
    // Any keyId the caller gave is replaced before signing, because the MAC covers it.
    fields.keyId = KeyFingerprint(key);
    platform::HmacSha256::Mac mac{};
    if (!platform::HmacSha256(key).Sign(CanonicalLinkText(fields), mac)) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    // "1.<expires>.<scope64>.<client64>.<keyid>.<mac64>"; an empty client encodes to an empty
    // field.
    std::string value = std::string(kVersion) + "." + std::to_string(fields.expires) + ".";
    AppendBase64Url(value, {reinterpret_cast<const uint8_t*>(fields.scope.data()),
                            fields.scope.size()});
    value += ".";
    AppendBase64Url(value, {reinterpret_cast<const uint8_t*>(fields.client.data()),
                            fields.client.size()});
    value += "." + fields.keyId + ".";
    AppendBase64Url(value, mac);
    return value;
}

SignedLinkFields ParsedLink::Fields() const {
    return {expires, std::string(Scope()), std::string(Client()), std::string(KeyId())};
}

std::optional<ParsedLink> ParseSignedLink(std::string_view value) {
    if (value.size() > kMaxLinkLength) return {};
    std::string_view fields[kFieldCount];
    size_t count = 0;
    for (size_t start = 0;;) {
        const size_t dot = value.find('.', start);
        // Counting before storing means a seventh field returns nothing instead of writing past
        // the array: "1.a.b.c.d.e.f" fails here.
        if (count == kFieldCount) return {};
        // With no dot left, the npos length takes the rest of the value.
        fields[count++] = value.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Fewer than six fields fail here too.
    if (count != kFieldCount || fields[0] != kVersion) return {};

    ParsedLink link;
    const std::optional<int64_t> expires = ExpiresOf(fields[1]);
    if (!expires) return {};
    link.expires = *expires;

    // Decoded into the link's own buffer, then held to the same scope rule the signer used.
    const std::optional<size_t> scope = DecodeBase64Url(
        fields[2], {reinterpret_cast<uint8_t*>(link.scope), sizeof link.scope});
    if (!scope || !IsScope({link.scope, *scope})) return {};
    link.scopeLength = *scope;

    const std::optional<size_t> client = DecodeBase64Url(
        fields[3], {reinterpret_cast<uint8_t*>(link.client), sizeof link.client});
    if (!client || !IsBinding({link.client, *client})) return {};
    link.clientLength = *client;

    // Exactly 8 lower-hex digits, the fingerprint's form.
    if (fields[4].size() != kKeyIdLength) return {};
    for (size_t i = 0; i < kKeyIdLength; ++i) {
        if (!IsLowerHex(fields[4][i])) return {};
        link.keyId[i] = fields[4][i];
    }

    const std::optional<size_t> mac = DecodeBase64Url(fields[5], link.mac);
    // Anything but a 32-byte MAC is malformed, not merely a bad signature.
    if (!mac || *mac != kLinkMacSize) return {};
    return link;
}

// "/media/" covers "/media/a.mp4"; "/media" covers only "/media", not "/media/a.mp4" or "/mediaX".
bool ScopeCovers(std::string_view scope, std::string_view path) {
    if (scope.ends_with('/')) return path.starts_with(scope);
    return path == scope;
}

std::shared_ptr<const SigningKeys> MakeSigningKeys(std::string_view pubKey,
                                                   std::string_view pubKeyOld) {
    auto keys = std::make_shared<SigningKeys>();
    keys->current.emplace(SigningKeys::Key{KeyFingerprint(pubKey), platform::HmacSha256(pubKey)});
    // No PubKeyOld leaves the old slot empty, and a link naming it gets UnknownKey.
    if (!pubKeyOld.empty()) {
        keys->old.emplace(
            SigningKeys::Key{KeyFingerprint(pubKeyOld), platform::HmacSha256(pubKeyOld)});
    }
    return keys;
}

std::string_view SignedLinkValue(std::string_view query, std::string_view cookie,
                                 const FilterConfig& config, bool& named) {
    constexpr std::string_view kName = "KAVRO=";
    const std::string_view source = config.PassMode ? query : cookie;
    // The name is found case-blind, so "kavro=" matches; only its first occurrence counts.
    const size_t found = FindNoCase(source, kName);
    named = found != std::string_view::npos;
    if (!named) return {};
    const std::string_view rest = source.substr(found + kName.size());
    size_t length = 0;
    while (length < rest.size() && length <= kMaxLinkLength && IsLinkByte(rest[length])) ++length;
    return rest.substr(0, length);
}

LinkCheck CheckSignedLink(std::string_view query, std::string_view cookie, std::string_view path,
                          std::string_view clientAddress, const FilterConfig& config, int64_t now) {
    bool named = false;
    const std::string_view value = SignedLinkValue(query, cookie, config, named);
    // A name with an empty value goes on and parses as Malformed.
    if (!named) return {LinkState::Missing};
    return CheckLinkValue(value, path, clientAddress, config, now);
}

LinkCheck CheckLinkValue(std::string_view value, std::string_view path,
                         std::string_view clientAddress, const FilterConfig& config, int64_t now) {
    const std::optional<ParsedLink> link = ParseSignedLink(value);
    if (!link) return {LinkState::Malformed};
    const SigningKeys* keys = config.Signing.get();
    if (keys == nullptr) return {LinkState::UnknownKey};

    TextBuffer text;
    // Digits as the value wrote them: ExpiresOf took only canonical ones.
    const std::string_view expires = value.substr(2, value.find('.', 2) - 2);
    if (!BuildCanonicalText(text, expires, link->Scope(), link->Client(), link->KeyId())) {
        return {LinkState::Malformed};
    }
    // Two keys of one fingerprint are as good as never seen; both are tried
    // all the same, the current one first.
    bool named = false;
    bool signedBy = false;
    bool oldKey = false;
    // The current key is tried first, so a link both keys verify is reported as the current key's.
    for (const std::optional<SigningKeys::Key>* key : {&keys->current, &keys->old}) {
        if (!key->has_value() || (*key)->id != link->KeyId()) continue;
        named = true;
        platform::HmacSha256::Mac mac{};
        // A failed MAC computation counts as no match; with no other key matching, the result is
        // BadSignature.
        if (!(*key)->mac.Sign(text.Text(), mac)) continue;
        const std::string_view expected(reinterpret_cast<const char*>(mac.data()), mac.size());
        const std::string_view given(reinterpret_cast<const char*>(link->mac.data()),
                                     link->mac.size());
        // Compared in constant time, so the time taken does not show how many leading bytes agree.
        if (ConstantTimeEquals(expected, given)) {
            signedBy = true;
            oldKey = key == &keys->old;
            break;
        }
    }
    if (!named) return {LinkState::UnknownKey};
    if (!signedBy) return {LinkState::BadSignature};

    // TokenGrace is in minutes: with grace 5, a link expiring at 1000 passes through now 1300 and
    // is Expired from 1301.
    const int64_t allowance = int64_t(config.TokenGrace) * 60;
    if (now > link->expires + allowance) return {LinkState::Expired, oldKey};
    if (!ScopeCovers(link->Scope(), path)) return {LinkState::OutOfScope, oldKey};
    // A link with no client skips the binding; a request address that does not parse counts as
    // OtherAddress.
    if (link->clientLength != 0) {
        const std::optional<AddressBinding> binding = ParseAddressBinding(link->Client());
        const std::optional<IpAddress> address = ParseIpAddress(clientAddress);
        if (!binding || !address || !BindingAdmits(*binding, *address)) {
            return {LinkState::OtherAddress, oldKey};
        }
    }
    return {LinkState::Valid, oldKey};
}

}  // namespace qelmor
