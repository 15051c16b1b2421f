// Every link of tests/vectors/signed-links.tsv through the filter's own
// code: read back, signed again, and checked as a request would be. The
// vectors were made apart from this code, as the page generators make them.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/FilterConfig.h"
#include "filter/SignedLink.h"
#include "platform/Platform.h"
#include "tests/support/LinkSigner.h"
#include "tests/support/SignedLinkVectors.h"

namespace qelmor {
namespace {

using testing::LinkVector;

std::vector<LinkVector> Vectors() {
    const testing::LinkVectorFile file = testing::ReadLinkVectors(QELMOR_LINK_VECTORS);
    for (const std::string& fault : file.faults)
        ADD_FAILURE() << QELMOR_LINK_VECTORS << ": " << fault;
    return file.rows;
}

FilterConfig LinkConfig(const std::string& ini) {
    FilterConfig config;
    LoadFilterConfig(config, platform::IniFile::FromText("[KAVRO]\nSignedLinks=1\n" + ini));
    EXPECT_NE(config.Signing, nullptr);
    return config;
}

FilterConfig ConfigFor(const std::string& key, int grace = 0) {
    return LinkConfig("PubKey=" + key + "\nTokenGrace=" + std::to_string(grace) + "\n");
}

// A path the row's scope covers: a file within a folder scope.
std::string PathIn(const LinkVector& row) {
    return row.scope.ends_with('/') ? row.scope + "x" : row.scope;
}

// An address the row's binding admits: the binding's own.
std::string ClientIn(const LinkVector& row) {
    if (row.client.empty()) return "192.0.2.200";
    return row.client.substr(0, row.client.find('/'));
}

// An address of the other family, which no binding of a row admits.
std::string ClientOutside(const LinkVector& row) {
    const bool v6 = row.client.find(':') != std::string::npos && row.client.find("::ffff:") != 0;
    return v6 ? "192.0.2.1" : "2001:db8::1";
}

const char* StateName(LinkState state) {
    switch (state) {
        case LinkState::Valid:
            return "Valid";
        case LinkState::Missing:
            return "Missing";
        case LinkState::Malformed:
            return "Malformed";
        case LinkState::UnknownKey:
            return "UnknownKey";
        case LinkState::BadSignature:
            return "BadSignature";
        case LinkState::Expired:
            return "Expired";
        case LinkState::OutOfScope:
            return "OutOfScope";
        case LinkState::OtherAddress:
            return "OtherAddress";
    }
    return "?";
}

TEST(SignedLinkVectorsTest, ParsingGivesTheRowsFields) {
    for (const LinkVector& row : Vectors()) {
        const std::optional<ParsedLink> link = ParseSignedLink(row.link);
        ASSERT_TRUE(link.has_value()) << row.name;
        const SignedLinkFields fields = link->Fields();
        EXPECT_EQ(fields.expires, row.expires) << row.name;
        EXPECT_EQ(fields.scope, row.scope) << row.name;
        EXPECT_EQ(fields.client, row.client) << row.name;
        EXPECT_EQ(fields.keyId, testing::OracleKeyId(row.key)) << row.name;
    }
}

// The filter's link for the row's fields, or why it refused them, so that
// one refusal does not hide the rows after it.
std::string FilterSigned(const LinkVector& row) {
    try {
        return SignLink({row.expires, row.scope, row.client, ""}, row.key);
    } catch (const std::exception& refusal) {
        return std::string("refused: ") + refusal.what();
    }
}

// The filter's signer, and the tests' own one, both make each row's link.
TEST(SignedLinkVectorsTest, SigningGivesTheRowsLink) {
    for (const LinkVector& row : Vectors()) {
        EXPECT_EQ(FilterSigned(row), row.link) << row.name;
        EXPECT_EQ(testing::OracleSignedLink(row.key, row.expires, row.scope, row.client), row.link)
            << row.name;
    }
}

TEST(SignedLinkVectorsTest, CheckTakesEachLinkWithinItsBoundsOnly) {
    for (const LinkVector& row : Vectors()) {
        const FilterConfig config = ConfigFor(row.key);
        const FilterConfig rolled = LinkConfig("PubKey=n3w-k3y\nPubKeyOld=" + row.key + "\n");
        struct Case {
            const char* name;
            const FilterConfig& config;
            std::string path, client;
            int64_t now;
            LinkState state;
        };
        std::vector<Case> cases = {
            {"a second before expiry", config, PathIn(row), ClientIn(row), row.expires - 1,
             LinkState::Valid},
            {"at expiry", config, PathIn(row), ClientIn(row), row.expires, LinkState::Valid},
            {"a second after expiry", config, PathIn(row), ClientIn(row), row.expires + 1,
             LinkState::Expired},
            {"a path one byte short of the scope", config,
             row.scope.substr(0, row.scope.size() - 1), ClientIn(row), row.expires - 1,
             LinkState::OutOfScope},
            {"signed by PubKeyOld", rolled, PathIn(row), ClientIn(row), row.expires - 1,
             LinkState::Valid},
        };
        if (!row.client.empty()) {
            cases.push_back({"a client of the other family", config, PathIn(row),
                             ClientOutside(row), row.expires - 1, LinkState::OtherAddress});
        }
        for (const Case& c : cases) {
            const LinkCheck check = CheckLinkValue(row.link, c.path, c.client, c.config, c.now);
            EXPECT_EQ(StateName(check.state), std::string(StateName(c.state)))
                << row.name << ": " << c.name;
            EXPECT_EQ(check.oldKey, &c.config == &rolled) << row.name << ": " << c.name;
        }
    }
}

// TokenGrace minutes after the expiry, to the second.
TEST(SignedLinkVectorsTest, GraceExtendsTheExpiryByItsMinutes) {
    for (const LinkVector& row : Vectors()) {
        const FilterConfig config = ConfigFor(row.key, 2);
        const auto stateAt = [&](int64_t now) {
            return CheckLinkValue(row.link, PathIn(row), ClientIn(row), config, now).state;
        };
        EXPECT_EQ(stateAt(row.expires + 120), LinkState::Valid) << row.name;
        EXPECT_EQ(stateAt(row.expires + 121), LinkState::Expired) << row.name;
    }
}

// One character of one field changed: the link is refused, and for the
// reason the change makes.
struct Tampering {
    const char* name;
    size_t field;   // 0 the version ... 5 the MAC
    size_t offset;  // within the field
    char replacement;
    LinkState state;
};

const Tampering kTamperings[] = {
    {"version 2", 0, 0, '2', LinkState::Malformed},
    {"expiry a second later", 1, 9, '1', LinkState::BadSignature},
    {"expiry with a leading zero", 1, 0, '0', LinkState::Malformed},
    {"expiry with a letter", 1, 4, 'a', LinkState::Malformed},
    // "/media/" read as "/medla/"
    {"scope one byte other", 2, 6, 'x', LinkState::BadSignature},
    // the first byte no longer "/"
    {"scope off the root", 2, 0, 'M', LinkState::Malformed},
    {"scope with '+' of plain base64", 2, 3, '+', LinkState::Malformed},
    // "/24" read as "/25"
    {"binding one bit narrower", 3, 18, 'U', LinkState::BadSignature},
    // the last character's unused bits set: another spelling of the same bytes
    {"binding respelled", 3, 18, 'R', LinkState::Malformed},
    {"binding with '='", 3, 18, '=', LinkState::Malformed},
    {"key id of another key", 4, 0, '5', LinkState::UnknownKey},
    {"key id in upper case", 4, 2, 'E', LinkState::Malformed},
    {"MAC one byte other", 5, 0, '1', LinkState::BadSignature},
    {"MAC respelled", 5, 42, 'h', LinkState::Malformed},
};

// `link` with one character replaced.
std::string Tampered(const std::string& link, const Tampering& tampering) {
    size_t start = 0;
    for (size_t i = 0; i < tampering.field; ++i)
        start = link.find('.', start) + 1;
    std::string changed = link;
    changed.at(start + tampering.offset) = tampering.replacement;
    return changed;
}

TEST(SignedLinkVectorsTest, TamperedLinksAreRefusedForTheirReason) {
    // The documented example: every field set, a binding. The table's
    // offsets and characters are chosen for its link.
    const std::vector<LinkVector> rows = Vectors();
    const auto example = std::find_if(rows.begin(), rows.end(), [](const LinkVector& row) {
        return row.name == "example-ascii-key-folder-v4-24";
    });
    ASSERT_NE(example, rows.end());
    const LinkVector& row = *example;
    const FilterConfig config = ConfigFor(row.key);
    ASSERT_EQ(CheckLinkValue(row.link, PathIn(row), ClientIn(row), config, row.expires - 1).state,
              LinkState::Valid);
    for (const Tampering& tampering : kTamperings) {
        const std::string link = Tampered(row.link, tampering);
        ASSERT_NE(link, row.link) << tampering.name;
        const LinkCheck check =
            CheckLinkValue(link, PathIn(row), ClientIn(row), config, row.expires - 1);
        EXPECT_EQ(StateName(check.state), std::string(StateName(tampering.state)))
            << tampering.name << ": " << link;
    }
}

}  // namespace
}  // namespace qelmor
