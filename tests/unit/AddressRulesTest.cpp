/*
 * Checks the address rules: ParseIpAddress turns text into an IPv4 or IPv6 address,
 * ParseAddressBinding reads an address with an optional "/BITS" prefix length, and BindingAdmits
 * decides whether a client address falls inside a binding. Each test is a table of named rows run
 * in a loop, with SCOPED_TRACE naming the row that fails. Parsing is strict, so any non-canonical
 * spelling is refused rather than normalised. IPv4-mapped IPv6 addresses come out as IPv4
 * whichever way they are written, so bindings and clients of either spelling compare alike.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "text/AddressRules.h"

namespace qelmor {
namespace {

// "4:" or "6:" and the address's bytes in hex (4 of them for IPv4), or
// "refused": one line that shows both the family and every byte.
std::string Describe(const std::optional<IpAddress>& address) {
    // Describe reads only the first four bytes for IPv4, so the rows also pin that IPv4 bytes,
    // including those of a mapped address, sit at the front of bytes.
    if (!address) return "refused";
    std::string text = address->v4 ? "4:" : "6:";
    const size_t count = address->v4 ? 4 : 16;
    for (size_t i = 0; i < count; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", address->bytes[i]);
        text += hex;
    }
    return text;
}

TEST(AddressRulesTest, ParseIpAddress) {
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"dotted", "1.2.3.4", "4:01020304"},
        {"dotted extremes", "0.0.0.255", "4:000000ff"},
        {"dotted all high", "255.255.255.255", "4:ffffffff"},
        {"dotted leading zero", "01.2.3.4", "refused"},
        {"dotted zero written twice", "1.00.3.4", "refused"},
        {"dotted part over 255", "256.1.1.1", "refused"},
        {"dotted four digits", "1.2.3.0255", "refused"},
        {"dotted three parts", "1.2.3", "refused"},
        {"dotted five parts", "1.2.3.4.5", "refused"},
        {"dotted empty part", "1..3.4", "refused"},
        {"dotted trailing dot", "1.2.3.4.", "refused"},
        {"dotted sign", "+1.2.3.4", "refused"},
        {"dotted space", "1.2.3.4 ", "refused"},
        {"dotted with port", "1.2.3.4:80", "refused"},
        {"dotted hex", "0x1.2.3.4", "refused"},
        {"empty", "", "refused"},
        {"unspecified", "::", "6:00000000000000000000000000000000"},
        {"loopback", "::1", "6:00000000000000000000000000000001"},
        {"gap in the middle", "2001:db8::7", "6:20010db8000000000000000000000007"},
        {"full form, upper case", "2001:DB8:0:0:0:0:0:7", "6:20010db8000000000000000000000007"},
        {"four-digit groups", "fe80:0000:0000:0000:abcd:EF01:2345:6789",
         "6:fe80000000000000abcdef0123456789"},
        {"gap at the end", "fe80::", "6:fe800000000000000000000000000000"},
        {"gap for a single group", "1:2:3:4:5:6::8", "6:00010002000300040005000600000008"},
        {"seven groups and a gap", "1:2:3:4:5:6:7::", "6:00010002000300040005000600070000"},
        {"embedded dotted", "64:ff9b::192.0.2.33", "6:0064ff9b0000000000000000c0000221"},
        {"embedded dotted, full form", "1:2:3:4:5:6:1.2.3.4", "6:00010002000300040005000601020304"},
        {"mapped", "::ffff:1.2.3.4", "4:01020304"},
        {"mapped in hex, upper case", "::FFFF:102:304", "4:01020304"},
        {"mapped, full form", "0:0:0:0:0:ffff:a00:1", "4:0a000001"},
        {"compatible form stays IPv6", "::1.2.3.4", "6:00000000000000000000000001020304"},
        {"almost mapped", "::fffe:1.2.3.4", "6:00000000000000000000fffe01020304"},
        {"half the mapped marker", "::ff:1.2.3.4", "6:0000000000000000000000ff01020304"},
        {"mapped marker after a non-zero group", "::1:ffff:1.2.3.4",
         "6:00000000000000000001ffff01020304"},
        {"mapped marker after a non-zero first group", "1::ffff:1.2.3.4",
         "6:00010000000000000000ffff01020304"},
        {"two gaps", "1::2::3", "refused"},
        {"three colons", "1:::2", "refused"},
        {"nine groups", "1:2:3:4:5:6:7:8:9", "refused"},
        {"seven groups without a gap", "1:2:3:4:5:6:7", "refused"},
        {"eight groups and a gap", "1:2:3:4:5:6:7:8::", "refused"},
        {"gap and embedded dotted too long", "1:2:3:4:5:6::1.2.3.4", "refused"},
        {"five-digit group", "12345::", "refused"},
        {"not hex", "g::", "refused"},
        {"lone leading colon", ":1::", "refused"},
        {"lone trailing colon", "::1:", "refused"},
        {"a single colon", ":", "refused"},
        {"zone", "fe80::1%4", "refused"},
        {"brackets", "[::1]", "refused"},
        {"dotted not last", "::1.2.3.4:5", "refused"},
        {"dotted before the gap", "1.2.3.4::", "refused"},
        {"embedded dotted with leading zero", "::ffff:1.2.3.04", "refused"},
        {"embedded dotted three parts", "::ffff:1.2.3", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Streaming c.text prints the input beside the row name when the expectation fails.
        EXPECT_EQ(Describe(ParseIpAddress(c.text)), c.expected) << c.text;
    }
}

// The address a binding holds keeps the family rules of ParseIpAddress;
// these rows are about the "/BITS" and what it becomes.
TEST(AddressRulesTest, ParseAddressBindingBits) {
    // Without /BITS a binding is exact: 32 bits for IPv4, 128 for IPv6. A mapped binding's bits
    // include the 96 bits of the mapped prefix, so they are stored less 96: /104 becomes 8 and /96
    // becomes 0. Anything under 96 is refused. Bits are plain decimal with no leading zeros, sign
    // or space.
    const struct {
        const char* name;
        std::string text;
        std::optional<int> bits;  // nullopt: refused
    } cases[] = {
        {"IPv4 without bits is exact", "1.2.3.4", 32},
        {"IPv6 without bits is exact", "2001:db8::7", 128},
        {"mapped without bits is an exact IPv4", "::ffff:1.2.3.4", 32},
        {"IPv4 /0", "1.2.3.4/0", 0},
        {"IPv4 /32", "1.2.3.4/32", 32},
        {"IPv6 /128", "::1/128", 128},
        {"mapped /104 counts as /8", "::ffff:10.0.0.0/104", 8},
        {"mapped /96 counts as /0", "::ffff:10.0.0.0/96", 0},
        {"IPv4 /33", "1.2.3.4/33", std::nullopt},
        {"IPv6 /129", "::/129", std::nullopt},
        {"empty bits", "1.2.3.4/", std::nullopt},
        {"leading zero", "1.2.3.4/08", std::nullopt},
        {"zero written twice", "1.2.3.4/00", std::nullopt},
        {"sign", "1.2.3.4/+8", std::nullopt},
        {"space", "1.2.3.4/ 8", std::nullopt},
        {"two slashes", "1.2.3.4/8/8", std::nullopt},
        {"many digits", "::/0000000128", std::nullopt},
        {"mapped shorter than the mapped block", "::ffff:1.2.3.4/95", std::nullopt},
        {"mapped /0", "::ffff:1.2.3.4/0", std::nullopt},
        {"bits without address", "/24", std::nullopt},
        {"bad address", "1.2.3/24", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto binding = ParseAddressBinding(c.text);
        // Folding the binding into an optional of its bits lets a refusal and a wrong count fail
        // the same single comparison.
        EXPECT_EQ(binding ? std::optional<int>(binding->bits) : std::nullopt, c.bits) << c.text;
        if (binding) {
            // With no slash, find gives npos and substr keeps the whole text. The stored network
            // is the parsed address itself with its host bits kept, and a mapped address is stored
            // as IPv4.
            EXPECT_EQ(binding->network, ParseIpAddress(c.text.substr(0, c.text.find('/'))));
        }
    }
}

TEST(AddressRulesTest, BindingAdmits) {
    const struct {
        const char* name;
        std::string binding, client;
        bool admitted;
    } cases[] = {
        {"exact IPv4", "203.0.113.7", "203.0.113.7", true},
        {"exact IPv4, last bit differs", "203.0.113.7", "203.0.113.6", false},
        {"/24 in", "203.0.113.0/24", "203.0.113.255", true},
        {"/24 out", "203.0.113.0/24", "203.0.114.0", false},
        {"/24 host bits of the binding ignored", "203.0.113.7/24", "203.0.113.200", true},
        {"/0 admits any IPv4", "203.0.113.7/0", "8.8.4.4", true},
        {"/0 still wants the family", "203.0.113.7/0", "2001:db8::1", false},
        {"/32 in", "10.1.2.3/32", "10.1.2.3", true},
        {"/32 out", "10.1.2.3/32", "10.1.2.2", false},
        {"/20 in", "10.1.16.0/20", "10.1.31.255", true},
        {"/20 out above", "10.1.16.0/20", "10.1.32.0", false},
        {"/20 out below", "10.1.16.0/20", "10.1.15.255", false},
        {"/1 in", "128.0.0.0/1", "255.1.1.1", true},
        {"/1 out", "128.0.0.0/1", "127.255.255.255", false},
        {"IPv6 /64 in", "2001:db8:1:2::/64", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"IPv6 /64 out", "2001:db8:1:2::/64", "2001:db8:1:3::", false},
        {"IPv6 /61 in", "2001:db8:0:8::/61", "2001:db8:0:f::1", true},
        {"IPv6 /61 out", "2001:db8:0:8::/61", "2001:db8:0:10::", false},
        {"IPv6 /61 out below", "2001:db8:0:8::/61", "2001:db8:0:7::", false},
        {"IPv6 /128 in", "2001:db8::7/128", "2001:db8::7", true},
        {"IPv6 /128 out", "2001:db8::7/128", "2001:db8::6", false},
        {"IPv6 exact, other case", "2001:DB8::A", "2001:db8::a", true},
        {"IPv6 /0 admits any IPv6", "::/0", "2001:db8::7", true},
        {"mapped client in an IPv4 binding", "203.0.113.0/24", "::ffff:203.0.113.9", true},
        {"mapped client out of an IPv4 binding", "203.0.113.0/24", "::ffff:203.0.112.9", false},
        {"IPv4 client in a mapped binding", "::ffff:10.0.0.0/104", "10.200.3.4", true},
        {"IPv4 client out of a mapped binding", "::ffff:10.0.0.0/104", "11.0.0.0", false},
        {"mapped binding /96 admits any IPv4", "::ffff:10.0.0.0/96", "192.0.2.1", true},
        {"IPv4 binding, IPv6 client", "0.0.0.0/0", "::", false},
        {"IPv6 binding, IPv4 client", "::/0", "1.2.3.4", false},
        {"compatible IPv6 binding, IPv4 client", "::1.2.3.4", "1.2.3.4", false},
        {"IPv6 binding around the mapped block, mapped client", "::/80", "::ffff:1.2.3.4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto binding = ParseAddressBinding(c.binding);
        const auto client = ParseIpAddress(c.client);
        // ASSERT rather than EXPECT: a row whose binding or client fails to parse ends the test
        // instead of dereferencing an empty optional.
        ASSERT_TRUE(binding.has_value()) << c.binding;
        ASSERT_TRUE(client.has_value()) << c.client;
        EXPECT_EQ(BindingAdmits(*binding, *client), c.admitted);
    }
}

// A binding made by hand with bits beyond its family's admits nobody
// rather than reading past the address.
TEST(AddressRulesTest, OutOfRangeBitsAdmitNobody) {
    // The brace form fills the network and then the bits directly, bypassing ParseAddressBinding's
    // range check. Bits of 33 and -1 for IPv4 and 129 for IPv6 must all be refused, even when the
    // client equals the network.
    const IpAddress client = *ParseIpAddress("1.2.3.4");
    EXPECT_FALSE(BindingAdmits({client, 33}, client));
    EXPECT_FALSE(BindingAdmits({client, -1}, client));
    const IpAddress v6 = *ParseIpAddress("2001:db8::7");
    EXPECT_FALSE(BindingAdmits({v6, 129}, v6));
}

}  // namespace
}  // namespace qelmor
