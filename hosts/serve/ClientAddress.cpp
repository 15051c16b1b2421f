/*
 * Reads and prints IP addresses as 16 bytes, holding IPv4 as IPv4-mapped IPv6 so that one prefix
 * test serves both families, and uses them to put a forwarded client in place of a trusted proxy.
 * ParseAddressPrefix clears the host bits once, so PrefixContains compares plain bytes.
 * TakeForwardedClient matches the peer against those prefixes, takes the last X-Forwarded-For
 * element, parses it and rewrites the request's address.
 */
#include "hosts/serve/ClientAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "text/AsciiCase.h"
#include "text/TextRules.h"

namespace qelmor::serve {
namespace {

// The twelve bytes that come before an IPv4 address mapped into IPv6.
constexpr IpAddress kMappedV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedV4Bits = 96;

bool IsMappedV4(const IpAddress& address) {
    return std::equal(address.begin(), address.begin() + kMappedV4Bits / 8,
                      kMappedV4Prefix.begin());
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
    // inet_pton wants a terminated string; no address is longer than this.
    char terminated[INET6_ADDRSTRLEN] = {};
    // A text this long leaves no room for the terminating zero and can be no address.
    if (text.empty() || text.size() >= sizeof terminated) return std::nullopt;
    std::copy(text.begin(), text.end(), terminated);
    IpAddress address = kMappedV4Prefix;
    if (inet_pton(AF_INET, terminated, address.data() + kMappedV4Bits / 8) == 1) return address;
    if (inet_pton(AF_INET6, terminated, address.data()) == 1) return address;
    return std::nullopt;
}

std::string IpAddressText(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (IsMappedV4(address)) {
        inet_ntop(AF_INET, address.data() + kMappedV4Bits / 8, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, address.data(), text, sizeof text);
    }
    return text;
}

std::optional<AddressPrefix> ParseAddressPrefix(std::string_view text) {
    const size_t slash = text.find('/');
    const auto address = ParseIpAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    // A v4 address given as such counts its bits from the start of its own
    // four bytes.
    const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    const int offset = v4 ? kMappedV4Bits : 0;
    AddressPrefix prefix{*address, 128};
    if (slash != std::string_view::npos) {
        const std::string_view length = text.substr(slash + 1);
        int bits = -1;
        const auto [end, error] =
            std::from_chars(length.data(), length.data() + length.size(), bits);
        if (length.empty() || error != std::errc() || end != length.data() + length.size() ||
            bits < 0 || bits > 128 - offset) {
            return std::nullopt;
        }
        prefix.bits = offset + bits;
    }
    for (int bit = prefix.bits; bit < 128; ++bit)
        prefix.address[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    return prefix;
}

bool PrefixContains(const AddressPrefix& prefix, const IpAddress& address) {
    const int whole = prefix.bits / 8;
    if (!std::equal(address.begin(), address.begin() + whole, prefix.address.begin())) return false;
    const int rest = prefix.bits % 8;
    if (rest == 0) return true;
    // For rest 3, 0xff00 >> 3 is 0x1FE0, cut to 0xE0, the top three bits; the prefix byte is
    // already masked.
    const auto mask = static_cast<unsigned char>(0xff00u >> rest);
    return (address[whole] & mask) == prefix.address[whole];
}

std::optional<std::string> LastForwardedAddress(const ClientRequest& request) {
    // The elements of every header joined in order end with the last
    // element of the last header.
    std::optional<std::string_view> last;
    for (const auto& [name, value] : request.headers) {
        // A later header replaces an earlier one, so only the last is kept.
        if (EqualsNoCase(name, "X-Forwarded-For")) last = value;
    }
    if (!last) return std::nullopt;
    const size_t comma = last->rfind(',');
    const std::string_view element =
        TrimText(comma == std::string_view::npos ? *last : last->substr(comma + 1));
    const auto address = ParseIpAddress(element);
    // An empty string marks a last element that is no address, apart from nullopt for no header at
    // all.
    return address ? IpAddressText(*address) : std::string();
}

bool TakeForwardedClient(ClientRequest& request, const std::vector<AddressPrefix>& trustedProxies) {
    // With no trusted proxies, or a peer outside all of them, the peer's own address stands.
    if (trustedProxies.empty()) return true;
    const auto peer = ParseIpAddress(request.remoteAddr);
    if (!peer || std::none_of(trustedProxies.begin(), trustedProxies.end(),
                              [&](const AddressPrefix& p) { return PrefixContains(p, *peer); })) {
        return true;
    }
    auto forwarded = LastForwardedAddress(request);
    if (!forwarded) return true;  // the proxy's own request
    // A trusted proxy forwarded something unreadable: false, and the request is left unchanged.
    if (forwarded->empty()) return false;
    request.remoteAddr = std::move(*forwarded);
    // The forwarded element carries no port.
    request.remotePort = 0;
    return true;
}

}  // namespace qelmor::serve
