// Answers through h2o: headers, whole bodies, the server's own pages, a
// dropped connection, and the entries a request carries to its log line.
#pragma once

#include <h2o.h>

#include <optional>
#include <string_view>

#include "hosts/serve/ResponseText.h"

namespace qelmor::serve {

// The environment entries that carry the filter's result to the log line.
inline constexpr std::string_view kFilterNoteKey = "qelmor.filter";
inline constexpr std::string_view kFilterReasonKey = "qelmor.reason";
// Set on a request whose connection was closed without an answer.
inline constexpr std::string_view kDroppedKey = "qelmor.dropped";

const char* ReasonPhrase(int status);

void AddHeader(h2o_req_t* req, std::string_view name, std::string_view value);
// "Name: value\r\n" lines, as a filter adds them.
void AddHeaderLines(h2o_req_t* req, std::string_view lines);

void SetEnv(h2o_req_t* req, std::string_view key, std::string_view value);
std::optional<std::string_view> GetEnv(const h2o_req_t* req, std::string_view key);

// No further request on this connection.
void CloseAfter(h2o_req_t* req);
bool IsHead(const h2o_req_t* req);

// A whole answer at once; h2o leaves out the body of a HEAD.
void SendBytes(h2o_req_t* req, int status, std::string_view body);
// A small HTML page of `status`, with `extraHeaders` ("Name: value\r\n"
// lines) after the server's own.
void SendSimple(h2o_req_t* req, int status, std::string_view extraHeaders = {});
// The response the filter wrote, read apart (ParseWrittenResponse), in
// h2o's framing.
void SendWrittenResponse(h2o_req_t* req, const WrittenResponse& response);
// The connection closed without a word, as IIS does for a filter that
// finishes a request without one.
void DropConnection(h2o_req_t* req);

}  // namespace qelmor::serve
