// What the server does with the filter's outcome, without a socket: the
// header lines and whole responses a filter hands over, the action taken
// for every kind of result, and what the log says of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/serve/FilterNote.h"
#include "hosts/serve/HostAction.h"
#include "hosts/serve/ResponseText.h"

namespace qelmor::serve {
namespace {

// "Name=value" for every field, joined with '|', so a row shows the names
// and values exactly, blanks and all.
std::string Fields(const std::vector<HeaderField>& fields) {
    // A '|' goes in only before the second and later fields, so one field reads "A=1" and no
    // fields read "".
    std::string joined;
    for (const HeaderField& field : fields) {
        if (!joined.empty()) joined += '|';
        // Names and values are appended unchanged, so a trailing blank or a carriage return inside
        // a value shows in the row, as the "A=1 " and "A=1\r2" rows need.
        joined += std::string(field.name) + "=" + std::string(field.value);
    }
    return joined;
}

// Each row gives raw header lines and the joined fields expected back, which fixes the rules. A
// line ends at CRLF or a bare LF, and a last line needs no end. Blanks and tabs after the colon
// are dropped but trailing ones are kept, so "A: \t 1 \r\n" gives "A=1 ". A blank before the colon
// stays in the name. Lines with no colon or an empty name are skipped. The first empty line ends
// the head.
TEST(ResponseTextTest, ReadsHeaderLinesAsAFilterAddsThem) {
    const struct {
        const char* name;
        std::string lines;
        std::string fields;
    } cases[] = {
        {"empty", "", ""},
        {"one line", "X-A: 1\r\n", "X-A=1"},
        {"bare line feeds", "A: 1\nB: 2\n", "A=1|B=2"},
        {"last line without its end", "A: 1\r\nB: 2", "A=1|B=2"},
        {"no blank after the colon", "A:1\r\n", "A=1"},
        {"blanks after the colon dropped, trailing ones kept", "A: \t 1 \r\n", "A=1 "},
        {"blank before the colon kept in the name", "A : 1\r\n", "A =1"},
        {"empty value", "A:\r\nB: \r\n", "A=|B="},
        {"a colon in the value", "Location: http://x.test:81/\r\n",
         "Location=http://x.test:81/"},
        {"missing colon skipped", "garbage\r\nA: 1\r\n", "A=1"},
        {"nothing before the colon skipped", ": 1\r\nA: 2\r\n", "A=2"},
        {"folded continuation is a line of its own", "A: 1\r\n folded: 2\r\n  more\r\n",
         "A=1| folded=2"},
        {"lone carriage return kept in the value", "A: 1\r2\r\n", "A=1\r2"},
        {"empty line ends the head", "A: 1\r\n\r\nB: 2\r\n", "A=1"},
        {"bare empty line ends it too", "A: 1\n\nB: 2\n", "A=1"},
        {"empty line first", "\r\nA: 1\r\n", ""},
        {"trailing garbage after the last line", "A: 1\r\nno colon", "A=1"},
    };
    // Every row is checked even after a failure, because EXPECT_EQ does not stop the loop.
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the row's name, so the failing row can be found among
        // many.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Fields(ParseHeaderLines(c.lines)), c.fields);
    }
}

// By these rows a whole response needs an upper-case "HTTP/" status line, a three-digit status
// from 200 to 599 and a head closed by an empty line. Anything else is no response at all.
// Content-Length, Transfer-Encoding, Connection, Keep-Alive and Date are dropped in any letter
// case, and the body is kept byte for byte, empty lines included.
TEST(ResponseTextTest, ReadsAWholeResponseApart) {
    const struct {
        const char* name;
        std::string written;
        int status;  // 0: not a whole response
        std::string reason, fields, body;
    } cases[] = {
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: /notice.html\r\n\r\n", 302, "Found",
         "Location=/notice.html", ""},
        {"headers and body", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nPATH=/x\n", 200,
         "OK", "Content-Type=text/plain", "PATH=/x\n"},
        {"framing headers are the server's, in any case",
         "HTTP/1.1 200 OK\r\ncontent-LENGTH: 99\r\nTransfer-Encoding: chunked\r\n"
         "Connection: keep-alive\r\nKeep-Alive: 5\r\nDate: today\r\nX-A: 1\r\n\r\nbody",
         200, "OK", "X-A=1", "body"},
        {"bare line feeds", "HTTP/1.0 403 Forbidden\nX-A: 1\n\nno", 403, "Forbidden", "X-A=1",
         "no"},
        {"reason of several words", "HTTP/1.1 503 Service Unavailable\r\n\r\n", 503,
         "Service Unavailable", "", ""},
        {"no reason", "HTTP/1.1 404\r\n\r\n", 404, "", "", ""},
        {"empty lines in the body kept", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", 200, "OK", "",
         "a\r\n\r\nb"},
        {"a page", "<html><body>refused</body></html>", 0, "", "", ""},
        {"no end of the head", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", 0, "", "", ""},
        {"status below 200", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0, "", "", ""},
        {"status above 599", "HTTP/1.1 600 Odd\r\n\r\n", 0, "", "", ""},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", 0, "", "", ""},
        {"status cut short", "HTTP/1.1 20\r\n\r\n", 0, "", "", ""},
        {"no blank in the status line", "HTTP/1.1\r\n\r\n", 0, "", "", ""},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", 0, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional is expected exactly for the rows whose status is 0.
        const std::optional<WrittenResponse> response = ParseWrittenResponse(c.written);
        // ASSERT_EQ ends the whole test on a mismatch, so the field checks below never run against
        // a response that should not exist.
        ASSERT_EQ(response.has_value(), c.status != 0);
        // Rows expecting no response have nothing more to compare.
        if (!response) continue;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->reason, c.reason);
        EXPECT_EQ(Fields(response->headers), c.fields);
        EXPECT_EQ(response->body, c.body);
    }
}

// kMapped lies under kRoot, so an outcome with no replaced path serves kMapped, and a relative
// replacement resolves against kRoot: "notice.txt" becomes "/srv/site/notice.txt".
constexpr const char* kRoot = "/srv/site";
constexpr const char* kMapped = "/srv/site/media/a.mp4";

// Builds an outcome as if the filter was called. pathReplaced follows from whether `replaced` is
// non-empty, so passing "" leaves finalPath at kMapped.
FilterOutcome Outcome(uint32_t status, std::string written = {}, std::string replaced = {}) {
    FilterOutcome outcome;
    outcome.status = status;
    outcome.called = true;
    outcome.written = std::move(written);
    outcome.pathReplaced = !replaced.empty();
    outcome.finalPath = outcome.pathReplaced ? replaced : kMapped;
    return outcome;
}

// The table fixes the mapping. NEXT and HANDLED serve the mapped file. A replaced path is served
// from the root, or from itself if absolute, and climbing out gives 404. With FINISHED, a whole
// written response is sent as is, other written bytes become a 403 page, written bytes outrank a
// replaced path, and nothing at all drops the connection. ERROR, READ_NEXT and unnamed statuses
// give 500 and close.
TEST(HostActionTest, EveryOutcomeHasItsAnswer) {
    using Kind = HostAction::Kind;
    // A default outcome whose only set field is finalPath, for a request the filter was never
    // called on.
    FilterOutcome unregistered;
    unregistered.finalPath = kMapped;
    const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n";
    const struct {
        const char* name;
        FilterOutcome outcome;
        Kind kind;
        int status;
        std::string path;
        // By the rows, redirectDirectory is true only when the mapped path is served untouched.
        // filterHeaders is false for the filter's own whole response and for every closing
        // outcome.
        bool redirectDirectory, filterHeaders, closeConnection;
    } cases[] = {
        {"not registered", unregistered, Kind::ServeFile, 0, kMapped, true, true, false},
        {"next", Outcome(SF_STATUS_REQ_NEXT_NOTIFICATION), Kind::ServeFile, 0, kMapped, true, true,
         false},
        {"handled", Outcome(SF_STATUS_REQ_HANDLED_NOTIFICATION), Kind::ServeFile, 0, kMapped, true,
         true, false},
        {"next with a relative path in place",
         Outcome(SF_STATUS_REQ_NEXT_NOTIFICATION, "", "notice.txt"), Kind::ServeFile, 0,
         "/srv/site/notice.txt", false, true, false},
        {"next with a path climbing out", Outcome(SF_STATUS_REQ_NEXT_NOTIFICATION, "", "../x.txt"),
         Kind::SendStatus, 404, "", false, true, false},
        {"finished, diverted to the notice clip",
         Outcome(SF_STATUS_REQ_FINISHED, "", "KAVRO.wmv"), Kind::ServeFile, 0,
         "/srv/site/KAVRO.wmv", false, true, false},
        {"finished, diverted to an absolute path",
         Outcome(SF_STATUS_REQ_FINISHED_KEEP_CONN, "", "/var/notice/KAVRO.wmv"), Kind::ServeFile,
         0, "/var/notice/KAVRO.wmv", false, true, false},
        {"finished, diverted out of the root", Outcome(SF_STATUS_REQ_FINISHED, "", "../KAVRO.wmv"),
         Kind::SendStatus, 404, "", false, true, false},
        {"finished with a page", Outcome(SF_STATUS_REQ_FINISHED, "<html>no</html>"),
         Kind::SendPage, 403, "", false, true, false},
        {"finished with a whole response", Outcome(SF_STATUS_REQ_FINISHED, redirect),
         Kind::SendWritten, 302, "", false, false, false},
        {"finished with a status line out of range",
         Outcome(SF_STATUS_REQ_FINISHED_KEEP_CONN, "HTTP/1.1 999 Odd\r\n\r\n"), Kind::SendPage,
         403, "", false, true, false},
        {"what was written goes before a replaced path",
         Outcome(SF_STATUS_REQ_FINISHED, "<html>no</html>", "KAVRO.wmv"), Kind::SendPage, 403, "",
         false, true, false},
        {"finished with nothing", Outcome(SF_STATUS_REQ_FINISHED), Kind::Drop, 0, "", false, false,
         true},
        {"finished, keep the connection, with nothing", Outcome(SF_STATUS_REQ_FINISHED_KEEP_CONN),
         Kind::Drop, 0, "", false, false, true},
        {"error", Outcome(SF_STATUS_REQ_ERROR, "<html>no</html>"), Kind::SendStatus, 500, "", false,
         false, true},
        {"read next", Outcome(SF_STATUS_REQ_READ_NEXT), Kind::SendStatus, 500, "", false, false,
         true},
        {"a status of no name", Outcome(0x1234), Kind::SendStatus, 500, "", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ActionFor takes the outcome and the root that relative replaced paths are joined to.
        const HostAction action = ActionFor(c.outcome, kRoot);
        EXPECT_EQ(action.kind, c.kind);
        EXPECT_EQ(action.status, c.status);
        EXPECT_EQ(action.path, c.path);
        EXPECT_EQ(action.redirectDirectory, c.redirectDirectory);
        EXPECT_EQ(action.filterHeaders, c.filterHeaders);
        EXPECT_EQ(action.closeConnection, c.closeConnection);
        // The parsed response travels with the action only when it is to be sent as written.
        EXPECT_EQ(action.written.has_value(), c.kind == Kind::SendWritten);
    }
}

// A note is the status name with one suffix. ":path=" plus the replacement is added when nothing
// was written, and ":wrote=" plus the byte count when something was, even alongside a replaced
// path. ":closed" is added for a FINISHED status with neither. An unnamed status prints as 0x and
// eight hex digits, and an uncalled filter as "not-registered".
TEST(FilterNoteTest, SaysWhereTheNotificationLeftTheRequest) {
    FilterOutcome unregistered;
    const struct {
        const char* name;
        FilterOutcome outcome;
        const char* note;
    } cases[] = {
        {"not registered", unregistered, "not-registered"},
        {"next", Outcome(SF_STATUS_REQ_NEXT_NOTIFICATION), "NEXT"},
        {"handled", Outcome(SF_STATUS_REQ_HANDLED_NOTIFICATION), "HANDLED"},
        {"next with a path in place", Outcome(SF_STATUS_REQ_NEXT_NOTIFICATION, "", "notice.txt"),
         "NEXT:path=notice.txt"},
        {"diverted", Outcome(SF_STATUS_REQ_FINISHED, "", "KAVRO.wmv"), "FINISHED:path=KAVRO.wmv"},
        {"wrote", Outcome(SF_STATUS_REQ_FINISHED, std::string(363, 'x')), "FINISHED:wrote=363"},
        {"wrote and diverted", Outcome(SF_STATUS_REQ_FINISHED, "abc", "KAVRO.wmv"),
         "FINISHED:wrote=3"},
        {"closed", Outcome(SF_STATUS_REQ_FINISHED), "FINISHED:closed"},
        {"closed, keep the connection", Outcome(SF_STATUS_REQ_FINISHED_KEEP_CONN),
         "FINISHED_KEEP_CONN:closed"},
        {"error", Outcome(SF_STATUS_REQ_ERROR), "ERROR"},
        {"read next", Outcome(SF_STATUS_REQ_READ_NEXT), "READ_NEXT"},
        {"a status of no name", Outcome(0x1234), "0x00001234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FilterNote(c.outcome), c.note);
    }
}

// Going by the row names, the reason is logged only for a refusal whose note asks for the log. A
// pass or an unasked refusal gives "". The header the filter adds for the client never feeds the
// log, even when it names another reason.
TEST(FilterReasonTest, TheReasonOfARefusalWhoseNoteAsksForTheLog) {
    const struct {
        const char* name;
        FilterDecision decision;
        const char* headers;  // what the filter added for the client
        const char* reason;
    } cases[] = {
        {"no note", {}, "", ""},
        {"refusal, log asked", {true, QELMOR_CLASS_MEDIA, false, true, "token-expired"}, "",
         "token-expired"},
        {"refusal, log not asked", {true, QELMOR_CLASS_MEDIA, false, false, ""}, "", ""},
        {"pass, log asked", {true, QELMOR_CLASS_COMMON, true, true, "same-host-referer"}, "", ""},
        // The header is the client's: the log takes the note's reason.
        {"header and note disagree",
         {true, QELMOR_CLASS_SUPER, false, true, "super-class"},
         "X-Qelmor-Reason: token-missing\r\n",
         "super-class"},
        {"header without a note", {}, "X-Qelmor-Reason: token-missing\r\n", ""},
    };
    for (const auto& c : cases) {
        FilterOutcome outcome;
        outcome.decision = c.decision;
        outcome.responseHeaders = c.headers;
        // The row name is streamed into the failure message, which does the job SCOPED_TRACE does
        // elsewhere.
        EXPECT_EQ(FilterReason(outcome), c.reason) << c.name;
    }
}

}  // namespace
}  // namespace qelmor::serve
