/*
 * Reads the text a filter hands back, either header lines or a whole response, into views over
 * that text without copying it. ParseWrittenResponse finds where the head ends, takes the status
 * line apart and passes the rest to ParseHeaderLines, the same reader used for header lines alone.
 * It then drops the framing headers. Every result points into the caller's string and lives only
 * as long as that string does.
 */
#include "hosts/serve/ResponseText.h"

#include "text/AsciiCase.h"

namespace qelmor::serve {
namespace {

// The next line of `text`, without its CRLF or bare LF, and `text` moved
// past it.
std::string_view TakeLine(std::string_view& text) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline the whole rest is the line, and `text` becomes empty, which ends the
    // caller's loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool IsFramingHeader(std::string_view name) {
    for (std::string_view framing :
         {"content-length", "transfer-encoding", "connection", "date", "keep-alive"}) {
        if (EqualsNoCase(name, framing)) return true;
    }
    return false;
}

// "HTTP/1.1 302 Found": the three digits after the first blank, and what
// follows the blank after them.
std::optional<int> ParseStatusLine(std::string_view line, std::string_view& reason) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
    int status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        status = status * 10 + (line[i] - '0');
    }
    if (status < 200 || status > 599) return std::nullopt;
    // For "HTTP/1.1 302 Found" the blank is at index 8, digits 9 to 11 give 302, and the reason
    // starts at 13. "HTTP/1.1 302" alone gives an empty reason, because min clamps the start to
    // the end.
    reason = line.substr(std::min(line.size(), space + 5));
    return status;
}

}  // namespace

std::vector<HeaderField> ParseHeaderLines(std::string_view lines) {
    std::vector<HeaderField> fields;
    while (!lines.empty()) {
        const std::string_view line = TakeLine(lines);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
        fields.push_back({line.substr(0, colon), value});
    }
    return fields;
}

std::optional<WrittenResponse> ParseWrittenResponse(std::string_view written) {
    if (!written.starts_with("HTTP/")) return std::nullopt;
    size_t headEnd = written.find("\r\n\r\n");
    size_t bodyAt = headEnd == std::string_view::npos ? headEnd : headEnd + 4;
    // The bare-LF ending is tried only when no CRLF CRLF appears anywhere in the text.
    if (headEnd == std::string_view::npos) {
        headEnd = written.find("\n\n");
        bodyAt = headEnd == std::string_view::npos ? headEnd : headEnd + 2;
    }
    if (headEnd == std::string_view::npos) return std::nullopt;

    WrittenResponse response;
    // Two bytes past the head's end keep the last header's line end, so the final header is read
    // as a whole line.
    std::string_view head = written.substr(0, headEnd + 2);
    const std::optional<int> status = ParseStatusLine(TakeLine(head), response.reason);
    if (!status) return std::nullopt;
    response.status = *status;
    for (const HeaderField& field : ParseHeaderLines(head)) {
        if (!IsFramingHeader(field.name)) response.headers.push_back(field);
    }
    response.body = written.substr(bodyAt);
    return response;
}

}  // namespace qelmor::serve
