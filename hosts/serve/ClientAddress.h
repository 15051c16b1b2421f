// Whose request it is: the peer's address, or, when the peer is a proxy this
// server trusts, the address that proxy says it took the request from. The
// filter binds tokens to that address, so behind a proxy it must be the
// client's and not the proxy's, and from anyone else a forwarded address is
// a forgery to ignore.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/serve/ClientRequest.h"

namespace qelmor::serve {

// An IP address in 16 bytes, an IPv4 one in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that a v4 client on a dual-stack socket and a v4
// prefix compare as one family.
using IpAddress = std::array<unsigned char, 16>;

struct AddressPrefix {
    IpAddress address{};  // the bits past `bits` are zero
    int bits = 128;
};

// "192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7"; nothing for anything else,
// a port, brackets or blanks included.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The address as the server shows it: IPv4 dotted, IPv6 in its shortest
// form, an IPv4-mapped one as IPv4.
std::string IpAddressText(const IpAddress& address);

// "10.0.0.0/8", "2001:db8::/32", or a bare address (/32 or /128). Bits past
// the length are dropped. Nothing when it is no prefix.
std::optional<AddressPrefix> ParseAddressPrefix(std::string_view text);

bool PrefixContains(const AddressPrefix& prefix, const IpAddress& address);

// The last address of the X-Forwarded-For headers (all of them, in order):
// the one the nearest proxy saw. Nothing when none was sent; an empty text
// when the last element is no address.
std::optional<std::string> LastForwardedAddress(const ClientRequest& request);

// Puts the client's address in `request.remoteAddr` (the peer's on entry):
// from a peer within `trustedProxies` that sent X-Forwarded-For, the last
// address in it, with the port unknown (0). False when such a peer sent an
// element that is no address: the request is refused rather than judged as
// the proxy's own.
bool TakeForwardedClient(ClientRequest& request, const std::vector<AddressPrefix>& trustedProxies);

}  // namespace qelmor::serve
