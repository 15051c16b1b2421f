#include "text/AddressRules.h"

#include <algorithm>
#include <cstddef>

namespace qelmor {
namespace {

constexpr int kIpv4Bits = 32;
constexpr int kIpv6Bits = 128;
// ::ffff:0:0/96, the block of IPv4-mapped IPv6 addresses.
constexpr int kMappedPrefixBits = 96;
constexpr int kMappedPrefixBytes = kMappedPrefixBits / 8;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal number of at most `maxDigits` digits without a leading zero
// (but "0" itself) and at most `maxValue`; -1 otherwise.
int ParseSmallDecimal(std::string_view text, size_t maxDigits, int maxValue) {
    if (text.empty() || text.size() > maxDigits) return -1;
    if (text.size() > 1 && text[0] == '0') return -1;
    int value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) return -1;
        value = value * 10 + (c - '0');
    }
    return value <= maxValue ? value : -1;
}

// Exactly four dotted parts, each 0-255, into out[0..3].
bool ParseDottedQuad(std::string_view text, uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        const size_t dot = text.find('.');
        const bool last = part == 3;
        if (last != (dot == std::string_view::npos)) return false;
        const int value = ParseSmallDecimal(text.substr(0, dot), 3, 255);
        if (value < 0) return false;
        out[part] = static_cast<uint8_t>(value);
        if (!last) text.remove_prefix(dot + 1);
    }
    return true;
}

// One side of a "::" (or the whole address without one): hex groups
// joined by ':', appended as 16-bit values to groups[count...]. A dotted
// IPv4 may stand last when `ipv4Last` allows and counts as two groups.
bool ParseGroups(std::string_view text, bool ipv4Last, std::array<uint16_t, 8>& groups,
                 size_t& count) {
    if (text.empty()) return true;
    while (true) {
        const size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        const bool last = colon == std::string_view::npos;
        if (piece.find('.') != std::string_view::npos) {
            uint8_t quad[4];
            if (!last || !ipv4Last || count + 2 > groups.size() || !ParseDottedQuad(piece, quad))
                return false;
            groups[count++] = static_cast<uint16_t>(quad[0] << 8 | quad[1]);
            groups[count++] = static_cast<uint16_t>(quad[2] << 8 | quad[3]);
            return true;
        }
        if (piece.empty() || piece.size() > 4 || count == groups.size()) return false;
        unsigned value = 0;
        for (const char c : piece) {
            const int digit = HexValue(c);
            if (digit < 0) return false;
            value = value << 4 | static_cast<unsigned>(digit);
        }
        groups[count++] = static_cast<uint16_t>(value);
        if (last) return true;
        text.remove_prefix(colon + 1);
    }
}

bool ParseIpv6(std::string_view text, std::array<uint8_t, 16>& bytes) {
    std::array<uint16_t, 8> groups{};
    size_t count = 0;
    const size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!ParseGroups(text, true, groups, count) || count != groups.size()) return false;
    } else {
        const std::string_view head = text.substr(0, gap);
        const std::string_view tail = text.substr(gap + 2);
        // A second "::" (or a ":::") leaves an empty group in the tail,
        // which ParseGroups refuses.
        std::array<uint16_t, 8> tailGroups{};
        size_t tailCount = 0;
        if (!ParseGroups(head, false, groups, count)) return false;
        if (!ParseGroups(tail, true, tailGroups, tailCount)) return false;
        // "::" stands for one zero group at least.
        if (count + tailCount >= groups.size()) return false;
        std::copy_n(tailGroups.begin(), tailCount,
                    groups.end() - static_cast<ptrdiff_t>(tailCount));
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
    }
    return true;
}

bool IsMapped(const std::array<uint8_t, 16>& bytes) {
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return false;
    return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

// `writtenAsIpv6` tells a mapped address, now held as IPv4, from a dotted one.
std::optional<IpAddress> ParseIpText(std::string_view text, bool& writtenAsIpv6) {
    IpAddress address;
    writtenAsIpv6 = text.find(':') != std::string_view::npos;
    if (!writtenAsIpv6) {
        if (!ParseDottedQuad(text, address.bytes.data())) return std::nullopt;
        address.v4 = true;
        return address;
    }
    if (!ParseIpv6(text, address.bytes)) return std::nullopt;
    if (IsMapped(address.bytes)) {
        std::array<uint8_t, 16> v4Bytes{};
        std::copy_n(address.bytes.begin() + kMappedPrefixBytes, 4, v4Bytes.begin());
        address.bytes = v4Bytes;
        address.v4 = true;
    }
    return address;
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
    bool writtenAsIpv6 = false;
    return ParseIpText(text, writtenAsIpv6);
}

std::optional<AddressBinding> ParseAddressBinding(std::string_view text) {
    const size_t slash = text.find('/');
    bool writtenAsIpv6 = false;
    const std::optional<IpAddress> address = ParseIpText(text.substr(0, slash), writtenAsIpv6);
    if (!address) return std::nullopt;

    const int writtenMax = writtenAsIpv6 ? kIpv6Bits : kIpv4Bits;
    int bits = writtenMax;
    if (slash != std::string_view::npos) {
        bits = ParseSmallDecimal(text.substr(slash + 1), 3, writtenMax);
        if (bits < 0) return std::nullopt;
    }
    if (writtenAsIpv6 && address->v4) {
        // A mapped binding shorter than the mapped prefix would take in
        // IPv6 addresses that are not IPv4 ones at all.
        if (bits < kMappedPrefixBits) return std::nullopt;
        bits -= kMappedPrefixBits;
    }
    return AddressBinding{*address, bits};
}

bool BindingAdmits(const AddressBinding& binding, const IpAddress& client) {
    if (binding.network.v4 != client.v4) return false;
    const int maxBits = client.v4 ? kIpv4Bits : kIpv6Bits;
    // A binding built by hand outside its family's range admits nobody.
    if (binding.bits < 0 || binding.bits > maxBits) return false;
    const size_t wholeBytes = static_cast<size_t>(binding.bits / 8);
    if (!std::equal(client.bytes.begin(), client.bytes.begin() + static_cast<ptrdiff_t>(wholeBytes),
                    binding.network.bytes.begin()))
        return false;
    const int restBits = binding.bits % 8;
    if (restBits == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF00 >> restBits);
    return ((client.bytes[wholeBytes] ^ binding.network.bytes[wholeBytes]) & mask) == 0;
}

}  // namespace qelmor
