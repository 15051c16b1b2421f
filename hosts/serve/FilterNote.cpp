/*
 * Turns a filter outcome into its access-log words through the shared result-note formatter, and
 * gives the refusal reason only when noted with logging asked.
 */
#include "hosts/serve/FilterNote.h"

#include "hosts/common/qelmor_result_note.h"

namespace qelmor::serve {

std::string FilterNote(const FilterOutcome& outcome) {
    if (!outcome.called) return "not-registered";
    const std::string_view path = outcome.pathReplaced ? outcome.finalPath : std::string_view();
    // Room for the fixed words plus the replaced path; the formatter's return value then trims the
    // string to its length.
    std::string note(QELMOR_RESULT_NOTE_ROOM + path.size(), '\0');
    note.resize(qelmor_result_note(note.data(), outcome.status, outcome.written.size(),
                                   outcome.pathReplaced ? path.data() : nullptr, path.size()));
    return note;
}

std::string FilterReason(const FilterOutcome& outcome) {
    const FilterDecision& decision = outcome.decision;
    // A pass, or a note without logReason, leaves the reason out.
    if (!decision.noted || !decision.logReason || decision.passed) return {};
    return decision.reason;
}

}  // namespace qelmor::serve
