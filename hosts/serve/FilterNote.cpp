#include "hosts/serve/FilterNote.h"

#include "hosts/common/qelmor_result_note.h"
#include "hosts/serve/ResponseText.h"
#include "text/AsciiCase.h"

namespace qelmor::serve {

std::string FilterNote(const FilterOutcome& outcome) {
    if (!outcome.called) return "not-registered";
    const std::string_view path = outcome.pathReplaced ? outcome.finalPath : std::string_view();
    std::string note(QELMOR_RESULT_NOTE_ROOM + path.size(), '\0');
    note.resize(qelmor_result_note(note.data(), outcome.status, outcome.written.size(),
                                   outcome.pathReplaced ? path.data() : nullptr, path.size()));
    return note;
}

std::string FilterReason(const FilterOutcome& outcome) {
    for (const HeaderField& field : ParseHeaderLines(outcome.responseHeaders)) {
        if (EqualsNoCase(field.name, "X-Qelmor-Reason")) return std::string(field.value);
    }
    return {};
}

}  // namespace qelmor::serve
