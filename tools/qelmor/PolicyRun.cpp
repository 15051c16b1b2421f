/*
 * Runs one request through the filter's decision and records its effects instead of sending them.
 * RunPolicy reads the request variables into RequestFacts, decides, looks for an expiry, and
 * carries out the verdict through RecordedEffects, which appends to the PolicyOutcome. The facts
 * hold views into the request, so the request must outlive the run.
 */
#include "tools/qelmor/PolicyRun.h"

#include <algorithm>

#include "filter/VerdictEffects.h"

namespace qelmor::tool {
namespace {

// Returns the first variable with this name, or an empty view when the request lacks it; the view
// points into the request's storage.
std::string_view ValueOf(const PolicyRequest& request, std::string_view name) {
    const auto& variables = request.variables;
    const auto found = std::find_if(variables.begin(), variables.end(),
                                    [&](const auto& variable) { return variable.first == name; });
    return found == variables.end() ? std::string_view() : std::string_view(found->second);
}

// What a server would do, kept for the tool to show.
struct RecordedEffects {
    // Every effect writes straight into this outcome; header lines and written bytes are appended
    // in the order they are carried out.
    PolicyOutcome& outcome;

    void AddHeader(std::string_view line) { outcome.headers += line; }
    void Write(std::string_view bytes) { outcome.written += bytes; }
    void ReplacePath(std::string_view path) { outcome.finalPath = path; }
};

}  // namespace

PolicyOutcome RunPolicy(const PolicyRequest& request, const FilterConfig& config,
                        const LocaleSettings& locale, const TokenClock& clock) {
    RequestFacts facts;
    facts.host = ValueOf(request, "HTTP_HOST");
    facts.referer = ValueOf(request, "HTTP_REFERER");
    facts.address = ValueOf(request, "REMOTE_ADDR");
    facts.query = ValueOf(request, "QUERY_STRING");
    facts.cookie = ValueOf(request, "HTTP_COOKIE");
    facts.agent = ValueOf(request, "HTTP_USER_AGENT");
    // A server hands the path over up to its terminating zero.
    facts.physicalPath = request.physicalPath.c_str();
    facts.url = request.url;

    PolicyOutcome outcome;
    const ClockReading reading(clock);
    // LookForExpiry runs on the verdict before it is carried out, so anything it adds shows up in
    // the effects and the reason.
    outcome.verdict = DecideUrlMap(facts, config, locale, reading);
    LookForExpiry(outcome.verdict, facts, config, locale, reading);
    // Starts as the mapped path, so it remains the served path unless the verdict replaces it.
    outcome.finalPath = std::string(facts.physicalPath);
    RecordedEffects effects{outcome};
    outcome.decision = {CarryOutVerdict(outcome.verdict, config, effects), outcome.verdict.step};
    return outcome;
}

}  // namespace qelmor::tool
