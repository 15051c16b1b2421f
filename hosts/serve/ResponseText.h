// Responses as text a filter hands the server: the "Name: value" lines of
// AddResponseHeaders, and a whole response it wrote with WriteClient. Read
// here without h2o, so every rule of the reading can be checked alone.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qelmor::serve {

struct HeaderField {
    std::string_view name;   // as written, letter case kept
    std::string_view value;  // without the blanks after the colon
};

// The header lines of `lines`, each ended by CRLF or a bare LF (the last
// one may lack its end), up to the first empty line, where a head ends.
// A line without a colon, or with nothing before it, is skipped. Nothing
// else is mended: a line that begins with a blank (a folded continuation)
// is a field whose name begins with that blank, and blanks before the
// colon or at the end of the value stay where they are.
std::vector<HeaderField> ParseHeaderLines(std::string_view lines);

// A whole response as a filter writes it: "HTTP/1.1 302 Found", header
// lines, an empty line, a body.
struct WrittenResponse {
    int status = 0;           // 200 to 599
    std::string_view reason;  // empty when the status line gives none
    // Without the framing headers (Content-Length, Transfer-Encoding,
    // Connection, Keep-Alive, Date), which are the server's to give for the
    // body it sends.
    std::vector<HeaderField> headers;
    std::string_view body;
};

// `written` read as a whole response, its views pointing into `written`.
// Nothing when it is not one: no "HTTP/" at the start, no empty line after
// the head, or no three-digit status from 200 to 599 after the first blank.
std::optional<WrittenResponse> ParseWrittenResponse(std::string_view written);

}  // namespace qelmor::serve
