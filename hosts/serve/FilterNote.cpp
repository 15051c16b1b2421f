#include "hosts/serve/FilterNote.h"

#include "hosts/serve/AsciiCase.h"
#include "hosts/serve/ResponseText.h"

namespace qelmor::serve {

std::string FilterNote(const FilterOutcome& outcome) {
    if (!outcome.called) return "not-registered";
    std::string note = DescribeFilterStatus(outcome.status);
    if (!outcome.written.empty()) {
        note += ":wrote=" + std::to_string(outcome.written.size());
    } else if (outcome.pathReplaced) {
        note += ":path=" + outcome.finalPath;
    } else if (outcome.status == SF_STATUS_REQ_FINISHED ||
               outcome.status == SF_STATUS_REQ_FINISHED_KEEP_CONN) {
        note += ":closed";
    }
    return note;
}

std::string FilterReason(const FilterOutcome& outcome) {
    for (const HeaderField& field : ParseHeaderLines(outcome.responseHeaders)) {
        if (EqualsNoCase(field.name, "X-Qelmor-Reason")) return std::string(field.value);
    }
    return {};
}

}  // namespace qelmor::serve
