// The rules a request meets before any file is looked at, the redirect of a
// directory and where the filter's KAVRO.ini is expected, without a socket.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "filter/FilterConfig.h"
#include "filter/SettingsLocation.h"
#include "hosts/serve/ClientAddress.h"
#include "hosts/serve/FilterSettings.h"
#include "hosts/serve/RequestPath.h"
#include "hosts/serve/RequestRules.h"
#include "tests/hosttest/HostHarness.h"
#include "tests/support/SettingsFileMaker.h"
#include "tests/support/SettingsLocationCases.h"
#include "text/DateRules.h"

namespace qelmor::serve {
namespace {

// One row of a host table. The name labels failures through SCOPED_TRACE, and an empty canonical
// means the host must be refused rather than normalised.
struct HostCase {
    const char* name;
    std::string host;
    std::optional<std::string> canonical;
};

TEST(CanonicalHostTest, NormalisesOrRefuses) {
    const HostCase cases[] = {
        {"plain name", "www.example.test", "www.example.test"},
        {"capitals", "WWW.Example.TEST", "www.example.test"},
        {"trailing dot", "www.example.test.", "www.example.test"},
        {"only one trailing dot goes", "www.example.test..", "www.example.test."},
        {"empty port", "www.example.test:", "www.example.test"},
        {"port", "www.example.test:8080", "www.example.test"},
        {"dot before the port", "www.example.test.:8080", "www.example.test"},
        {"address and port", "127.0.0.1:8080", "127.0.0.1"},
        {"IPv6 literal keeps its brackets", "[::1]:8080", "[::1]"},
        {"IPv6 literal in capitals", "[FE80::A]", "[fe80::a]"},
        {"one letter", "x", "x"},
        {"percent escape", "a%2Db.test", "a%2db.test"},
        {"empty host", "", ""},
        {"a dot alone", ".", std::nullopt},
        {"port without a name", ":80", std::nullopt},
        {"blank inside", "www.example.test evil", std::nullopt},
        {"credentials", "user@www.example.test", std::nullopt},
        {"path", "www.example.test/x", std::nullopt},
        {"two ports", "x:80:81", std::nullopt},
        {"port with a letter", "x:8o", std::nullopt},
        {"bare IPv6", "::1", std::nullopt},
        {"unclosed bracket", "[::1", std::nullopt},
        {"bracketed name", "[www.example.test]", std::nullopt},
        {"text after the bracket", "[::1]x", std::nullopt},
        {"tab", "a\tb", std::nullopt},
        {"byte above ASCII", "\xC3\xA9.test", std::nullopt},
        {"bad escape", "a%zz", std::nullopt},
    };
    // SCOPED_TRACE names the row in any failure, and EXPECT_EQ keeps going, so one bad row does
    // not hide the others.
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanonicalHost(c.host), c.canonical);
    }
}

// CanonicalServerName normalises configured names the same way but refuses any port, even an empty
// one. Unlike CanonicalHost, it also refuses the empty string.
TEST(CanonicalHostTest, ServerNamesCarryNoPort) {
    const HostCase cases[] = {
        {"name", "WWW.Example.test", "www.example.test"},
        {"trailing dot", "www.example.test.", "www.example.test"},
        {"address", "127.0.0.1", "127.0.0.1"},
        {"IPv6 literal", "[::1]", "[::1]"},
        {"with a port", "www.example.test:80", std::nullopt},
        {"with an empty port", "www.example.test:", std::nullopt},
        {"IPv6 with a port", "[::1]:80", std::nullopt},
        {"empty", "", std::nullopt},
        {"not a name", "a b", std::nullopt},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanonicalServerName(c.host), c.canonical);
    }
}

// The expected split of a request target. Authority, path and query are compared only for forms
// other than Invalid and Asterisk.
struct TargetCase {
    const char* name;
    std::string target;
    TargetForm form;
    std::string authority;
    std::string path;
    std::optional<std::string> query;
};

// Only http and https schemes, in any case, give the absolute form, and a missing path becomes
// "/". A query of "" differs from no query at all. "//evil.test/x" stays an origin-form path
// rather than being read as an authority.
TEST(RequestTargetTest, ReadsEveryForm) {
    using F = TargetForm;
    const TargetCase cases[] = {
        {"origin form", "/a/b.mp4?x=1", F::Origin, "", "/a/b.mp4", "x=1"},
        {"origin form without query", "/a", F::Origin, "", "/a", std::nullopt},
        {"empty query", "/a?", F::Origin, "", "/a", ""},
        {"double slash stays a path", "//evil.test/x", F::Origin, "", "//evil.test/x",
         std::nullopt},
        {"absolute form", "http://www.example.test:8080/a?x", F::Absolute, "www.example.test:8080",
         "/a", "x"},
        {"scheme in capitals", "HTTP://h/p", F::Absolute, "h", "/p", std::nullopt},
        {"https scheme", "https://h/p", F::Absolute, "h", "/p", std::nullopt},
        {"absolute without a path", "http://h", F::Absolute, "h", "/", std::nullopt},
        {"absolute with a query only", "http://h?x=1", F::Absolute, "h", "/", "x=1"},
        {"asterisk", "*", F::Asterisk, "", "", std::nullopt},
        {"other scheme", "ftp://h/p", F::Invalid, "", "", std::nullopt},
        {"credentials", "http://www.example.test@evil.test/p", F::Invalid, "", "", std::nullopt},
        {"empty authority", "http:///p", F::Invalid, "", "", std::nullopt},
        {"fragment", "http://h#x", F::Invalid, "", "", std::nullopt},
        {"relative", "a.txt", F::Invalid, "", "", std::nullopt},
        {"empty", "", F::Invalid, "", "", std::nullopt},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The target text is parsed with no request around it, so each row depends only on the
        // string.
        const RequestTarget parsed = ParseRequestTarget(c.target);
        EXPECT_EQ(parsed.form, c.form);
        // Invalid and asterisk rows hold empty placeholders, so their fields are not compared.
        if (c.form == F::Invalid || c.form == F::Asterisk) continue;
        EXPECT_EQ(parsed.authority, c.authority);
        EXPECT_EQ(parsed.path, c.path);
        EXPECT_EQ(parsed.query, c.query);
    }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a ClientRequest that defaults to an HTTP/1.1 GET. Headers keep their order and repeats,
// which the duplicate-header rows depend on.
ClientRequest Request(std::string target, Headers headers, std::string version = "1.1",
                      std::string method = "GET") {
    ClientRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.httpVersion = std::move(version);
    request.headers = std::move(headers);
    return request;
}

// When host is set, ServerVariable must report it as HTTP_HOST after admission; when unset, that
// check is skipped.
struct AdmissionCase {
    const char* name;
    ClientRequest request;
    std::vector<std::string> serverNames;
    Admission admission;
    std::optional<std::string> host = std::nullopt;  // HTTP_HOST the filter reads
};

// AdmitRequest is run against a list with one server name and against an empty list that accepts
// any host. A duplicated Host, or a missing Host in HTTP/1.1, gives BadRequest even when unbound.
// A well-formed host not in the list gives Misdirected, and HTTP/1.0 without Host is Misdirected
// only when bound. An absolute-form authority replaces the Host header.
TEST(AdmissionTest, HostsLimitsAndForms) {
    // Matching against this name is exact after normalising, so a longer name that merely ends
    // with it is Misdirected.
    const std::vector<std::string> bound{"www.example.test"};
    const std::vector<std::string> any;
    const Headers named{{"Host", "www.example.test"}};
    const Headers other{{"Host", "evil.test"}};
    // 62 extra lines plus Host make 63 header lines, which the "63 header lines" row expects to
    // pass. One more line makes 64, which must be refused.
    Headers manyLines;
    for (int i = 0; i < 62; ++i)
        manyLines.emplace_back("X-Line-" + std::to_string(i), "v");
    manyLines.emplace_back("Host", "x");
    Headers tooManyLines = manyLines;
    tooManyLines.emplace_back("X-One-More", "v");
    // A Cookie value of kMaxHeaderBytes bytes alone, beside a short Host line, pushes the header
    // bytes past the limit.
    const Headers bigHeader{{"Host", "x"}, {"Cookie", std::string(kMaxHeaderBytes, 'c')}};
    // One slash plus kMaxTargetBytes - 1 letters gives a target of exactly kMaxTargetBytes bytes,
    // which is admitted. Appending one more byte must give TargetTooLong.
    const std::string longest = "/" + std::string(kMaxTargetBytes - 1, 'a');
    using A = Admission;
    const AdmissionCase cases[] = {
        {"bound name", Request("/a", named), bound, A::Proceed, "www.example.test"},
        {"bound name in capitals", Request("/a", {{"host", "WWW.EXAMPLE.TEST"}}), bound,
         A::Proceed},
        {"bound name with dot and port", Request("/a", {{"Host", "www.example.test.:81"}}), bound,
         A::Proceed, "www.example.test.:81"},
        {"other host", Request("/a", other), bound, A::Misdirected},
        {"suffix of the bound name", Request("/a", {{"Host", "www.example.test.evil.test"}}), bound,
         A::Misdirected},
        {"address as host", Request("/a", {{"Host", "127.0.0.1:8080"}}), bound, A::Misdirected},
        {"empty host", Request("/a", {{"Host", ""}}), bound, A::Misdirected},
        {"HTTP/1.0 without host, bound", Request("/a", {}, "1.0"), bound, A::Misdirected},
        {"HTTP/1.0 without host, unbound", Request("/a", {}, "1.0"), any, A::Proceed},
        {"any host when unbound", Request("/a", other), any, A::Proceed, "evil.test"},
        {"two hosts, bound", Request("/a", {{"Host", "evil.test"}, {"Host", "www.example.test"}}),
         bound, A::BadRequest},
        {"two hosts, unbound", Request("/a", {{"Host", "a"}, {"HOST", "a"}}), any, A::BadRequest},
        {"HTTP/1.1 without host, bound", Request("/a", {}), bound, A::BadRequest},
        {"HTTP/1.1 without host, unbound", Request("/a", {}), any, A::BadRequest},
        {"host that is no host", Request("/a", {{"Host", "a b"}}), any, A::BadRequest},
        {"absolute form names the bound host", Request("http://www.example.test/a", other), bound,
         A::Proceed, "www.example.test"},
        {"absolute form names another host", Request("http://evil.test/a", named), bound,
         A::Misdirected},
        {"absolute form gives its host to the filter", Request("http://t.test:81/a", other), any,
         A::Proceed, "t.test:81"},
        {"absolute form without a Host header in HTTP/1.0",
         Request("http://www.example.test/a", {}, "1.0"), bound, A::Proceed, "www.example.test"},
        {"absolute form with two Host headers",
         Request("http://a/x", {{"Host", "a"}, {"Host", "b"}}), any, A::BadRequest},
        {"absolute form with a bad host", Request("http://a b/x", named), any, A::BadRequest},
        {"other scheme", Request("ftp://www.example.test/a", named), bound, A::BadRequest},
        {"OPTIONS *", Request("*", named, "1.1", "OPTIONS"), bound, A::ServerOptions},
        {"OPTIONS * for another host", Request("*", other, "1.1", "OPTIONS"), bound,
         A::Misdirected},
        {"GET *", Request("*", named), bound, A::BadRequest},
        {"target at the limit", Request(longest, named), bound, A::Proceed},
        {"target over the limit", Request(longest + "a", named), bound, A::TargetTooLong},
        {"63 header lines", Request("/a", manyLines), any, A::Proceed},
        {"64 header lines", Request("/a", tooManyLines), any, A::HeadersTooLarge},
        {"header lines over the limit", Request("/a", bigHeader), any, A::HeadersTooLarge},
        {"one length", Request("/a", {{"Host", "x"}, {"Content-Length", "5"}}), any, A::Proceed},
        {"chunked alone", Request("/a", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}), any,
         A::Proceed},
        {"two lengths that differ",
         Request("/a", {{"Host", "x"}, {"Content-Length", "5"}, {"Content-Length", "6"}}), any,
         A::BadRequest},
        {"the same length twice",
         Request("/a", {{"Host", "x"}, {"Content-Length", "0"}, {"content-length", "0"}}), any,
         A::BadRequest},
        {"a list of lengths", Request("/a", {{"Host", "x"}, {"Content-Length", "5, 6"}}), any,
         A::BadRequest},
        {"a signed length", Request("/a", {{"Host", "x"}, {"Content-Length", "+5"}}), any,
         A::BadRequest},
        {"an empty length", Request("/a", {{"Host", "x"}, {"Content-Length", ""}}), any,
         A::BadRequest},
        {"length beside chunked",
         Request("/a", {{"Host", "x"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}),
         any, A::BadRequest},
        {"chunked before the length",
         Request("/a", {{"Host", "x"}, {"transfer-encoding", "gzip"}, {"CONTENT-LENGTH", "3"}}),
         any, A::BadRequest},
    };
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const and AdmitRequest takes the request by reference and can rewrite it,
        // as the absolute-form test below shows, so each row works on a copy.
        ClientRequest request = c.request;
        EXPECT_EQ(AdmitRequest(request, c.serverNames), c.admission);
        if (c.host) {
            EXPECT_EQ(ServerVariable(request, "HTTP_HOST"), c.host);
        }
    }
}

// An absolute-form target is served by its path and query, held in rawPath and rawQuery still
// percent-encoded. RequestLine still reports the target as the client wrote it. With an empty
// server-name list, the HTTP/1.0 request without Host is admitted.
TEST(AdmissionTest, AbsoluteFormIsServedAsItsPath) {
    ClientRequest request = Request("http://www.example.test/media/a%20b.mp4?kavro=x", {});
    request.httpVersion = "1.0";
    // ASSERT stops the test here, because the raw fields are only checked after a Proceed result.
    ASSERT_EQ(AdmitRequest(request, {}), Admission::Proceed);
    EXPECT_EQ(request.rawPath, "/media/a%20b.mp4");
    EXPECT_EQ(request.rawQuery, std::optional<std::string>("kavro=x"));
    EXPECT_EQ(RequestLine(request), "GET http://www.example.test/media/a%20b.mp4?kavro=x HTTP/1.0");
}

// Each refusal maps to the HTTP status code sent back for it.
TEST(AdmissionTest, RefusalsHaveTheirStatus) {
    EXPECT_EQ(StatusOf(Admission::BadRequest), 400);
    EXPECT_EQ(StatusOf(Admission::Misdirected), 421);
    EXPECT_EQ(StatusOf(Admission::TargetTooLong), 414);
    EXPECT_EQ(StatusOf(Admission::HeadersTooLarge), 431);
}

// contains is whether the address falls in the prefix.
struct PrefixCase {
    const char* name;
    std::string prefix;
    std::string address;
    std::optional<bool> contains;  // nothing: the prefix is refused
};

TEST(AddressPrefixTest, PrefixesOfBothFamilies) {
    const PrefixCase cases[] = {
        {"bare v4 address", "127.0.0.1", "127.0.0.1", true},
        {"bare v4 address, neighbour", "127.0.0.1", "127.0.0.2", false},
        {"v4 /8", "10.0.0.0/8", "10.200.3.4", true},
        {"v4 /8, outside", "10.0.0.0/8", "11.0.0.1", false},
        {"v4 /12 splits a byte", "172.16.0.0/12", "172.31.255.255", true},
        {"v4 /12, just outside", "172.16.0.0/12", "172.32.0.0", false},
        {"host bits dropped", "10.1.2.3/8", "10.9.9.9", true},
        {"v4 /0 is every v4", "0.0.0.0/0", "203.0.113.9", true},
        {"v4 /0 is no v6", "0.0.0.0/0", "2001:db8::1", false},
        {"v4 /32", "192.0.2.7/32", "192.0.2.7", true},
        {"v4-mapped peer compares as v4", "192.0.2.0/24", "::ffff:192.0.2.9", true},
        {"bare v6 address", "::1", "::1", true},
        {"bare v6 address, v4 loopback", "::1", "127.0.0.1", false},
        {"v6 /32", "2001:db8::/32", "2001:db8:ffff::1", true},
        {"v6 /32, outside", "2001:db8::/32", "2001:db9::1", false},
        {"v6 in capitals", "2001:DB8::/32", "2001:db8::5", true},
        {"v6 /0 is everything", "::/0", "10.0.0.1", true},
        {"mapped prefix holds v4", "::ffff:10.0.0.0/104", "10.3.3.3", true},
        {"v4 length over 32", "10.0.0.0/33", "", std::nullopt},
        {"v6 length over 128", "::/129", "", std::nullopt},
        {"empty length", "10.0.0.0/", "", std::nullopt},
        {"signed length", "10.0.0.0/+8", "", std::nullopt},
        {"host name", "localhost", "", std::nullopt},
        {"v6 in brackets", "[::1]", "", std::nullopt},
        {"with a port", "127.0.0.1:80", "", std::nullopt},
        {"short v4", "10.0/8", "", std::nullopt},
        {"empty", "", "", std::nullopt},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prefix = ParseAddressPrefix(c.prefix);
        // Parsing must succeed exactly for the rows that give an expected membership. Refused rows
        // carry an empty address and stop at the next line.
        ASSERT_EQ(prefix.has_value(), c.contains.has_value());
        if (!prefix) continue;
        const auto address = ParseIpAddress(c.address);
        // Every accepted row uses a valid address, so a failure here points to the table rather
        // than to the prefix code.
        ASSERT_TRUE(address);
        EXPECT_EQ(PrefixContains(*prefix, *address), *c.contains);
    }
}

// client is the address expected in both REMOTE_ADDR and REMOTE_HOST. An empty client means
// TakeForwardedClient must return false.
struct ForwardedCase {
    const char* name;
    std::string peer;
    Headers headers;
    std::vector<std::string> trusted;
    std::optional<std::string> client;  // nothing: refused
};

TEST(ForwardedClientTest, LastAddressFromATrustedPeer) {
    const std::vector<std::string> local{"127.0.0.1", "::1"};
    const ForwardedCase cases[] = {
        {"untrusted peer, header ignored", "192.0.2.1", {{"X-Forwarded-For", "10.1.2.3"}}, local,
         "192.0.2.1"},
        {"no proxy trusted", "127.0.0.1", {{"X-Forwarded-For", "10.1.2.3"}}, {}, "127.0.0.1"},
        {"trusted peer", "127.0.0.1", {{"X-Forwarded-For", "10.1.2.3"}}, local, "10.1.2.3"},
        {"trusted v6 peer", "::1", {{"x-forwarded-for", "10.1.2.3"}}, local, "10.1.2.3"},
        {"trusted prefix", "10.0.0.9", {{"X-Forwarded-For", "198.51.100.4"}}, {"10.0.0.0/8"},
         "198.51.100.4"},
        {"the last of a list", "127.0.0.1", {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2 ,3.3.3.3 "}},
         local, "3.3.3.3"},
        {"the last of the last header", "127.0.0.1",
         {{"X-Forwarded-For", "4.4.4.4"}, {"Host", "x"}, {"X-Forwarded-For", "1.1.1.1, 5.5.5.5"}},
         local, "5.5.5.5"},
        {"v6 client shown short", "127.0.0.1", {{"X-Forwarded-For", "2001:DB8:0::1"}}, local,
         "2001:db8::1"},
        {"v4-mapped client shown as v4", "127.0.0.1", {{"X-Forwarded-For", "::ffff:10.1.2.3"}},
         local, "10.1.2.3"},
        {"no header: the proxy's own request", "127.0.0.1", {{"Host", "x"}}, local, "127.0.0.1"},
        {"last element empty", "127.0.0.1", {{"X-Forwarded-For", "10.1.2.3,"}}, local,
         std::nullopt},
        {"empty header", "127.0.0.1", {{"X-Forwarded-For", ""}}, local, std::nullopt},
        {"name, not address", "127.0.0.1", {{"X-Forwarded-For", "unknown"}}, local, std::nullopt},
        {"address with a port", "127.0.0.1", {{"X-Forwarded-For", "10.1.2.3:5000"}}, local,
         std::nullopt},
        {"bracketed v6", "127.0.0.1", {{"X-Forwarded-For", "[2001:db8::1]"}}, local,
         std::nullopt},
        {"bad element before a good last one", "127.0.0.1",
         {{"X-Forwarded-For", "junk, 10.1.2.3"}}, local, "10.1.2.3"},
        {"untrusted peer, bad header ignored", "192.0.2.1", {{"X-Forwarded-For", "junk"}}, local,
         "192.0.2.1"},
    };
    for (const ForwardedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // value() throws on a prefix that fails to parse, so every trusted entry in the table must
        // be valid.
        std::vector<AddressPrefix> trusted;
        for (const std::string& text : c.trusted)
            trusted.push_back(ParseAddressPrefix(text).value());
        ClientRequest request = Request("/a", c.headers);
        request.remoteAddr = c.peer;
        // A known peer port lets the last check tell whether the client was replaced.
        request.remotePort = 40000;
        // A false result means the request is refused; the variables are then not compared.
        const bool taken = TakeForwardedClient(request, trusted);
        ASSERT_EQ(taken, c.client.has_value());
        if (!taken) continue;
        EXPECT_EQ(ServerVariable(request, "REMOTE_ADDR"), c.client);
        EXPECT_EQ(ServerVariable(request, "REMOTE_HOST"), c.client);
        EXPECT_EQ(request.remotePort, *c.client == c.peer ? 40000 : 0);
    }
}

// An empty query means no "?" in the Location, while an empty string still adds a bare "?".
struct LocationCase {
    const char* name;
    std::string url;
    std::optional<std::string> query;
    std::string location;
};

// DirectoryLocation appends a slash to the path and folds several leading slashes into one, so
// "//evil.test/media" stays a local path. Bytes outside the kept punctuation are percent-encoded
// in upper-case hex, as when CR LF becomes %0D%0A and a blank becomes %20. In the query, existing
// escapes are kept and only "#" is encoded.
TEST(DirectoryLocationTest, OneLeadingSlashAndAnEncodedPath) {
    const LocationCase cases[] = {
        {"plain directory", "/media", std::nullopt, "/media/"},
        {"query kept", "/media", "a=1&b=%41", "/media/?a=1&b=%41"},
        {"empty query kept", "/media", "", "/media/?"},
        {"blank", "/a b", std::nullopt, "/a%20b/"},
        {"percent sign", "/100%", std::nullopt, "/100%25/"},
        {"question mark and hash in a name", "/a?b#c", std::nullopt, "/a%3Fb%23c/"},
        {"bytes above ASCII", "/\xE4\xB8\xAD", std::nullopt, "/%E4%B8%AD/"},
        {"kept punctuation", "/a-b_c.d~e!$&'()*+,;=:@", std::nullopt, "/a-b_c.d~e!$&'()*+,;=:@/"},
        {"leading slashes folded", "//evil.test/media", std::nullopt, "/evil.test/media/"},
        {"control byte", "/a\r\nX: y", std::nullopt, "/a%0D%0AX:%20y/"},
        {"fragment mark in the query", "/m", "a#b", "/m/?a%23b"},
    };
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DirectoryLocation(c.url, c.query), c.location);
    }
}

// qelmor-serve's names for the filter's rule, over the rows every copy of
// the rule is checked against.
TEST(FilterSettingsTest, KavroIniIsWhereTheFilterLooks) {
    // kSettingsPathCases is the shared table. Each row pairs a library path and an executable path
    // with the settings file path expected for them.
    for (const SettingsPathCase& c : kSettingsPathCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FilterConfigPath(c.library, c.executable), c.expected);
    }
}

// The filter's own lookup, run in this process with a copy of the filter
// loaded under each name, must name the same file.
TEST(FilterSettingsTest, AgreesWithTheFilterItself) {
    char self[4096];
    // readlink writes no terminator, so the length it returns bounds the string built below. One
    // byte of the buffer is held back, and a result of 0 or -1 fails the test.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string program(self, size_t(length));

    // The filter is loaded under two leaf names to check that the lookup follows the file actually
    // loaded.
    for (const char* leaf : {"qelmor.so", "renamed.so"}) {
        SCOPED_TRACE(leaf);
        // Each name gets its own temporary folder, so the two copies never share a directory.
        hosttest::TempDir folder;
        folder.Copy(hosttest::FilterLibrary(), leaf);
        // RTLD_NOW resolves every symbol at load, so a copy that cannot link fails here.
        // RTLD_LOCAL keeps its symbols out of the global namespace for the next load.
        void* handle = dlopen(folder.File(leaf).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        // FilterConfigPath for the copy's path must equal ConfigFileName given the LeadBytes of
        // CurrentLocale(), computed while that copy is loaded.
        EXPECT_EQ(FilterConfigPath(folder.File(leaf), program),
                  ConfigFileName(CurrentLocale().LeadBytes));
        // Each copy is unloaded before the loop body ends and its folder goes out of scope.
        dlclose(handle);
    }
}

// kStates is indexed by c.expected, so its order must stay in step with the codes the shared file
// table uses.
TEST(FilterSettingsTest, ChecksTheFileWithoutOpeningIt) {
    constexpr ConfigFileState kStates[] = {ConfigFileState::Present, ConfigFileState::Missing,
                                           ConfigFileState::NotARegularFile,
                                           ConfigFileState::Unreadable};
    for (const SettingsFileCase& c : kSettingsFileCases) {
        SCOPED_TRACE(c.name);
        hosttest::TempDir folder;
        // The file is built inside this row's temporary folder, and an empty returned path ends
        // the row through ASSERT_FALSE.
        const std::string path = testing::MakeSettingsFile(c.made, folder.Path());
        ASSERT_FALSE(path.empty());
        // The check only inspects the file, so an unreadable or non-regular file is reported as a
        // state rather than as an error.
        const ConfigFileCheck check = CheckConfigFile(path);
        EXPECT_EQ(check.state, kStates[c.expected]);
        // A reason must be given for every state except Present, and streaming it shows the text
        // if the check fails.
        EXPECT_EQ(check.reason.empty(), c.expected == SETTINGS_FILE_IS_PRESENT) << check.reason;
    }
}

// The section and key match without regard to case, and blanks around the key and value are
// dropped along with the quotes. CRLF lines and ";" comment lines are read. A file without
// DomainName under KAVRO, with it only in another section, or missing entirely gives the empty
// string.
TEST(FilterSettingsTest, ReadsDomainNameAsTheFilterDoes) {
    hosttest::TempDir folder;
    folder.Write("set.ini", "; site\r\n[kavro]\r\n  domainname = \"www.example.test\"  \r\n");
    folder.Write("unset.ini", "[KAVRO]\nPubKey=x\n");
    folder.Write("other.ini", "[OTHER]\nDomainName=www.example.test\n");
    EXPECT_EQ(ConfiguredDomainName(folder.File("set.ini")), "www.example.test");
    EXPECT_EQ(ConfiguredDomainName(folder.File("unset.ini")), "");
    EXPECT_EQ(ConfiguredDomainName(folder.File("other.ini")), "");
    EXPECT_EQ(ConfiguredDomainName(folder.File("missing.ini")), "");
}

}  // namespace
}  // namespace qelmor::serve
