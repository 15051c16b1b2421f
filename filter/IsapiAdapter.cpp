#include "filter/IsapiAdapter.h"

#include <cstring>
#include <optional>

#include "filter/ServerServices.h"
#include "filter/VerdictEffects.h"
#include "isapi/DecisionNote.h"
#include "platform/Platform.h"

namespace qelmor {
namespace {

std::string_view PhysicalPathOf(const HTTP_FILTER_URL_MAP* urlMap) {
    if (urlMap == nullptr || urlMap->pszPhysicalPath == nullptr) return {};
    const char* path = urlMap->pszPhysicalPath;
    const size_t length =
        urlMap->cbPathBuff > 0 ? strnlen(path, urlMap->cbPathBuff) : std::strlen(path);
    return {path, length};
}

// The URL the notification maps, which IIS gives decoded and normalised.
// Without it no path is within a signed link's scope.
std::string_view UrlOf(const HTTP_FILTER_URL_MAP* urlMap) {
    if (urlMap == nullptr || urlMap->pszURL == nullptr) return {};
    return urlMap->pszURL;
}

// The values the facts are views into, one fixed buffer each.
struct FactBuffers {
    ServerVarBuffer host, referer, address, query, cookie, agent;
};

// A verdict's effects, carried out through the server's own services.
struct ServerEffects {
    HTTP_FILTER_CONTEXT* context;
    HTTP_FILTER_URL_MAP* urlMap;

    bool TakesHeaders() const {
        return context != nullptr && context->AddResponseHeaders != nullptr;
    }
    // The line is followed by a zero byte (ReasonHeaderLine).
    void AddHeader(std::string_view line) {
        if (TakesHeaders()) context->AddResponseHeaders(context, const_cast<char*>(line.data()), 0);
    }
    void Write(std::string_view bytes) { WriteToClient(context, bytes); }
    void ReplacePath(std::string_view path) { ReplacePhysicalPath(context, urlMap, path); }

    // Our hosts count and log it; IIS answers FALSE, which changes nothing.
    void Note(const Verdict& verdict, const FilterConfig& config) {
        if (context == nullptr || context->ServerSupportFunction == nullptr) return;
        QELMOR_DECISION_NOTE note{};
        note.cb = sizeof note;
        note.fileClass = NoteClassOf(verdict.step);
        note.passed = verdict.action == Action::Pass ? 1 : 0;
        note.flags = LogsReason(config) ? QELMOR_NOTE_LOG_REASON : 0;
        // The codes are literals, so the view ends in a zero byte.
        note.reason = ReasonCode(verdict).data();
        context->ServerSupportFunction(context, QELMOR_SF_REQ_DECISION_NOTE, &note, 0, 0);
    }
};

}  // namespace

TokenClock ReadTokenClock(LocalInstant (*read)()) {
    const LocalInstant now = read();
    TokenClock clock;
    clock.date = now.date;
    clock.hourClock = now.time;
    clock.minuteClock = now.time;
    clock.utcSeconds = now.utcSeconds;
    return clock;
}

TokenClock ReadTokenClock() {
    return ReadTokenClock([] {
        const platform::LocalClock now = platform::ReadLocalClock();
        return LocalInstant{now.date, now.time, now.utcSeconds};
    });
}

Decision FilterNotification(HTTP_FILTER_CONTEXT* context, uint32_t notificationType,
                            void* notification, const FilterConfig& config,
                            const LocaleSettings& locale, const ClockReading& clock) {
    FactBuffers buffers;
    RequestFacts facts;
    // The host gate runs for every notification; the rest is read only for
    // a URL-map notification the gate lets through.
    facts.host = GetServerVar(context, "HTTP_HOST", buffers.host);
    facts.urlMap = notificationType == SF_NOTIFY_URL_MAP;
    auto* urlMap = static_cast<HTTP_FILTER_URL_MAP*>(notification);
    std::optional<Verdict> verdict = DecideHostGate(facts, config);
    if (!verdict) {
        facts.referer = GetServerVar(context, "HTTP_REFERER", buffers.referer);
        facts.address = GetServerVar(context, "REMOTE_ADDR", buffers.address);
        facts.query = GetServerVar(context, "QUERY_STRING", buffers.query);
        facts.cookie = GetServerVar(context, "HTTP_COOKIE", buffers.cookie);
        facts.agent = GetServerVar(context, "HTTP_USER_AGENT", buffers.agent);
        facts.physicalPath = PhysicalPathOf(urlMap);
        facts.url = UrlOf(urlMap);
        verdict = DecideExamined(facts, config, locale, clock);
    }

    // A token that was valid within the last hour reads as expired, which
    // costs a digest per minute looked at: only servers that asked for the
    // reason, in a header they can take or in their log, pay.
    ServerEffects effects{context, urlMap};
    if ((SaysReason(*verdict, config) && effects.TakesHeaders()) ||
        (config.ReasonLog && verdict->action != Action::Pass)) {
        LookForExpiry(*verdict, facts, config, locale, clock);
    }
    effects.Note(*verdict, config);
    return {CarryOutVerdict(*verdict, config, effects), verdict->step};
}

}  // namespace qelmor
