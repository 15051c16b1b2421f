// What a verdict does to a request, as both the ISAPI adapter and the tool
// carry it out: the header, the bytes written, the path, the status.
#include <gtest/gtest.h>

#include <string>

#include "filter/BlockPage.h"
#include "filter/VerdictEffects.h"
#include "tests/support/PolicyCases.h"

namespace qelmor::testing {
namespace {

// Records each effect CarryOutVerdict asks for; calls counts all three kinds, so a repeated or
// extra effect is seen. path starts as "(unchanged)" so an untouched path can be told from a
// replaced one.
struct Recorded {
    std::string headers, written, path = "(unchanged)";
    int calls = 0;

    void AddHeader(std::string_view line) {
        headers += line;
        ++calls;
    }
    void Write(std::string_view bytes) {
        written += bytes;
        ++calls;
    }
    void ReplacePath(std::string_view replaced) {
        path = replaced;
        ++calls;
    }
};

// A marker in the expected table; the comparison swaps it for BlockPageText(config).
constexpr const char* kPage = "(the block page)";

TEST(VerdictEffectsTest, EachActionHasItsEffect) {
    // A 301-byte extension and a 256-byte one; either way the diverted path must hold the whole
    // extension.
    const std::string longExtension = "." + std::string(300, 'x');
    const std::string longestOnTheStack = "." + std::string(255, 'y');
    // Passes return SF_STATUS_REQ_NEXT_NOTIFICATION and write nothing, even with the reason header
    // on; every refusing action returns SF_STATUS_REQ_FINISHED.
    const struct {
        const char* name;
        Verdict verdict;
        bool reasonHeader;
        std::string headers, written, path;
        uint32_t status;
    } cases[] = {
        {"pass",
         {PolicyStep::NoClass},
         false,
         "",
         "",
         "(unchanged)",
         SF_STATUS_REQ_NEXT_NOTIFICATION},
        {"a pass gives no reason",
         {PolicyStep::PublicFile},
         true,
         "",
         "",
         "(unchanged)",
         SF_STATUS_REQ_NEXT_NOTIFICATION},
        {"block page",
         {PolicyStep::SuperClass, Action::BlockPage},
         false,
         "",
         kPage,
         "(unchanged)",
         SF_STATUS_REQ_FINISHED},
        {"length message",
         {PolicyStep::QueryTooLong, Action::LengthMessage},
         false,
         "",
         kExpectedLengthMessage,
         "(unchanged)",
         SF_STATUS_REQ_FINISHED},
        {"character message",
         {PolicyStep::QueryHasBadChar, Action::CharacterMessage},
         false,
         "",
         kExpectedCharacterMessage,
         "(unchanged)",
         SF_STATUS_REQ_FINISHED},
        {"diverted",
         {PolicyStep::CommonForeignReferer, Action::Divert, ".Jpg"},
         false,
         "",
         "",
         "KAVRO.Jpg",
         SF_STATUS_REQ_FINISHED},
        {"diverted, longest extension on the stack",
         {PolicyStep::SuperClass, Action::Divert, longestOnTheStack},
         false,
         "",
         "",
         "KAVRO" + longestOnTheStack,
         SF_STATUS_REQ_FINISHED},
        {"diverted, longer extension",
         {PolicyStep::SuperClass, Action::Divert, longExtension},
         false,
         "",
         "",
         "KAVRO" + longExtension,
         SF_STATUS_REQ_FINISHED},
        {"reason before the page",
         {PolicyStep::MediaInvalidToken, Action::BlockPage, {}, {TokenState::Missing}},
         true,
         "X-Qelmor-Reason: token-missing\r\n",
         kPage,
         "(unchanged)",
         SF_STATUS_REQ_FINISHED},
        {"reason of a diverted request",
         {PolicyStep::CommonForeignReferer, Action::Divert, ".css"},
         true,
         "X-Qelmor-Reason: foreign-referer\r\n",
         "",
         "KAVRO.css",
         SF_STATUS_REQ_FINISHED},
    };
    // The page is rendered once from this config; only ReasonHeader changes between cases.
    FilterConfig config;
    config.Title = "refused";
    const std::string page = BlockPageText(config);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set on every case, since the config is shared by the loop.
        config.ReasonHeader = c.reasonHeader;
        Recorded recorded;
        EXPECT_EQ(CarryOutVerdict(c.verdict, config, recorded), c.status);
        EXPECT_EQ(recorded.headers, c.headers);
        EXPECT_EQ(recorded.written, c.written == kPage ? page : c.written);
        EXPECT_EQ(recorded.path, c.path);
        // One call per effect: a header, then at most one write or path.
        EXPECT_EQ(recorded.calls,
                  int(!c.headers.empty()) + int(!c.written.empty()) + int(c.path != "(unchanged)"));
    }
}

// The adapter hands the line to AddResponseHeaders, which reads up to a
// zero byte.
TEST(VerdictEffectsTest, ReasonHeaderLineEndsInAZeroByte) {
    // A reason header line holds the reason between "X-Qelmor-Reason: " and CRLF.
    const ReasonHeaderLine line("resource-exhausted");
    ASSERT_EQ(line.Text(), "X-Qelmor-Reason: resource-exhausted\r\n");
    // Reads the byte just past the text, which must be the zero byte AddResponseHeaders stops at.
    EXPECT_EQ(line.Text().data()[line.Text().size()], '\0');
    // A 60-character reason gives empty text rather than a shortened line.
    EXPECT_EQ(ReasonHeaderLine(std::string(60, 'c')).Text(), "");
}

}  // namespace
}  // namespace qelmor::testing
