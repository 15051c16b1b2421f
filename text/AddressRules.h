// Client addresses as texts: the address binding a signed link may carry
// ("203.0.113.0/24", "2001:db8::/48") and the test whether a client's
// address falls within it. Parsed by hand rather than by the socket
// library, which differs between the platforms in what it accepts (leading
// zeros, zones, short forms) while a link must mean the same everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qelmor {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// is held as the IPv4 one, as a dual-stack server may report either for
// the same client. For IPv4 only bytes[0..3] are used; the rest stay zero.
struct IpAddress {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};

    bool operator==(const IpAddress&) const = default;
};

// Dotted decimal (exactly four parts 0-255, no leading zeros beyond "0",
// no sign or space) or IPv6 text (RFC 4291 section 2.2: groups of 1-4 hex
// digits in either case, at most one "::", an optional dotted IPv4 at the
// end). No zone ("%eth0"), no brackets, no port. nullopt otherwise.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// An address and how many of its leading bits a client's must share.
struct AddressBinding {
    IpAddress network;
    int bits = 0;
};

// An address with an optional "/BITS" (decimal, no leading zeros, 0-32 for
// IPv4 and 0-128 for IPv6). Without it the binding is the exact address.
// A mapped IPv6 binding becomes an IPv4 one: its bits must be at least 96
// and count 96 fewer.
std::optional<AddressBinding> ParseAddressBinding(std::string_view text);

// Whether `client` falls within the binding: the same family and the first
// `bits` bits equal. The binding's host bits are ignored, so
// "203.0.113.7/24" admits all of 203.0.113.0-255.
bool BindingAdmits(const AddressBinding& binding, const IpAddress& client);

}  // namespace qelmor
