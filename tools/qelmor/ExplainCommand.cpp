/*
 * Runs one request, built from the command's options, through the filter's URL-map policy and
 * prints what it decided. RunExplain fills a Request, defaulting the Host header to DomainName,
 * and passes it to Explain. Explain hands only the given headers to RunPolicy, then turns the
 * outcome into an Explanation: the pass flag, the step with the request facts behind it, the
 * reason code, the token's facts when a token step decided, and what the client receives.
 * PrintText or PrintJson writes that Explanation. The Setting must already carry the loaded
 * config, the installed locale and the fixed clock before Explain runs.
 */
#include <cstdio>
#include <iterator>
#include <optional>

#include "filter/SignedLink.h"
#include "text/TextRules.h"
#include "tools/qelmor/Commands.h"
#include "tools/qelmor/PolicyRun.h"
#include "tools/qelmor/Printing.h"

namespace qelmor::tool {
namespace {

// Command options; the ones marked true are the ones the help shows taking an argument, and the
// two marked false are the bare switches --json and --exit-status.
constexpr OptionInfo kOptions[] = {
    kIniOption,
    {"--path", true},
    {"--url", true},
    {"--host", true},
    {"--referer", true},
    {"--addr", true},
    {"--query", true},
    {"--cookie", true},
    {"--agent", true},
    kAtOption,
    kDatePatternOption,
    {"--json", false},
    {"--exit-status", false},
};

constexpr char kHelp[] =
    R"(Usage: qelmor explain [--ini FILE] --path PATH [--url PATH] [--host HOST]
                      [--referer URL] [--addr ADDR] [--query TEXT] [--cookie TEXT]
                      [--agent TEXT] [--at "YYYY-MM-DD HH:MM"] [--date-pattern PATTERN]
                      [--json] [--exit-status]

Runs one request through the filter's own URL-map policy, the code that
qelmor.so runs, with no server and no library loaded, and prints the result
(pass or refused), the step that decided it, the reason code (as
ReasonHeader sends it in X-Qelmor-Reason), and what the client receives: the
file, the diverted path, or the bytes of the block page or message. A
refused token is told apart as missing, expired (valid at an earlier minute
within the last hour, past TokenGrace) or invalid. With SignedLinks=1 a
refused signed link is told apart as missing, malformed, of an unknown key,
of a bad signature, expired, outside its scope or of another address, with
the reason codes token-missing, token-invalid, token-unknown-key,
token-expired, token-out-of-scope and token-other-address.

  --ini FILE              the filter's INI file (default: KAVRO.ini in this
                          folder, else the installed filter's; see FILES in
                          qelmor(1))
  --path PATH             the physical path the server mapped the URL to
  --url PATH              the URL path the client asked for, as the server
                          decoded it, without the query: what a signed
                          link's scope is compared with (default: PATH)
  --host HOST             the Host header (HTTP_HOST); default: DomainName
                          when it is set, else no Host header
  --referer URL           the Referer header (HTTP_REFERER)
  --addr ADDR             the client's address (REMOTE_ADDR)
  --query TEXT            the query string as sent, without "?" (QUERY_STRING)
  --cookie TEXT           the Cookie header (HTTP_COOKIE)
  --agent TEXT            the User-Agent header (HTTP_USER_AGENT)
  --at "YYYY-MM-DD HH:MM" the server's local date and minute (default: now).
                          With SignedLinks=1 a UTC time "YYYY-MM-DD
                          HH:MM[:SS]" or "@SECONDS" since 1970
  --date-pattern PATTERN  the server's short date pattern (see qelmor token)
  --json                  print one JSON object instead
  --exit-status           exit 1 when the request is refused

A header that is not given is absent from the request. Bytes that are not
printable ASCII are shown as \xHH; in JSON, byte values from 0x80 on are
written \u0080 to \u00ff, one code point per byte (decode the string as
Latin-1 to get the bytes back).

Exit status: 0 when the request was explained (with --exit-status: when it
passes, and 1 when it is refused); 2 for a bad argument.
)";

// The request as the options gave it; each optional field stays nullopt when its option was not
// given, so that header is left out of the request entirely rather than sent empty.
struct Request {
    // Here url is the decoded URL path from --url; when it is absent, Url() falls back to path, so
    // a signed link's scope is compared with the physical path.
    std::optional<std::string> host, referer, addr, query, cookie, agent, url;
    std::string path;

    // The URL path the filter compares a signed link's scope with.
    const std::string& Url() const { return url ? *url : path; }
};

// What the explanation says about the token or signed link when a token step decided; it is filled
// only for the steps IsTokenStep lists.
struct TokenFacts {
    // Either "query string" or "cookie", chosen by PassMode.
    const char* source;
    // Here found is the token text taken from the request, and expected is the timed token the
    // filter would accept now; expected stays empty for signed links, which both printers show as
    // "none" or null.
    std::string found, expected;
    // "valid", "missing", "expired" or "invalid"; for a signed link also
    // "malformed", "unknown-key", "bad-signature", "out-of-scope" or
    // "other-address" in place of "invalid"
    const char* state;
    std::string validAt;   // for a valid or expired timed token: "HH:MM", maybe a day
    std::string judgment;  // what the text output says of it
    // True only when DescribeLink built the facts; PrintText then prints a "link:" line with no
    // expected token.
    bool signedLink = false;
};

// Outcome of one explained request; exactly one of path and body is set, since Explain fills path
// for a pass or divert and body for every other action.
struct Explanation {
    bool pass = false;
    std::string step;
    std::string reason;
    std::optional<TokenFacts> token;
    // Points into kReceived, picked by the verdict's action.
    const char* receives = "";
    std::optional<std::string> path, body;
};

// A view into the request, which outlives every TokenInput built from it.
std::string_view ValueOr(const std::optional<std::string>& value) {
    // Returns an empty view for an absent header, so the filter's helpers treat a missing header
    // and an empty one alike.
    return value ? std::string_view(*value) : std::string_view();
}

// True for the five policy steps that a token check decided; only these get a TokenFacts in the
// explanation.
bool IsTokenStep(PolicyStep step) {
    switch (step) {
        case PolicyStep::AdvancedValidToken:
        case PolicyStep::AdvancedInvalidToken:
        case PolicyStep::MediaValidToken:
        case PolicyStep::MediaNotPlayer:
        case PolicyStep::MediaInvalidToken:
            return true;
        default:
            return false;
    }
}

// " for \"/media/film/a.mp4\" from 127.0.0.1 at 2026-12-13 10:00:00 UTC":
// what a signed link is checked against.
std::string LinkScope(const Request& request, const Setting& setting) {
    // Leaves the address out when --addr was not given or is empty, and always ends with the UTC
    // moment the link's expiry is judged against.
    std::string scope = " for " + Quoted(request.Url());
    if (request.addr && !request.addr->empty()) scope += " from " + *request.addr;
    return scope + " at " + UtcText(setting.utcSeconds);
}

// " for 127.0.0.1 at 10:41", as far as the mode digests each.
std::string TokenScope(const Request& request, const Setting& setting) {
    // Signed links are scoped by URL, address and UTC time, so they take LinkScope; the rest of
    // this function covers timed tokens.
    if (setting.config.SignedLinks) return LinkScope(request, setting);
    const TokenInput input = TokenInputAt(ValueOr(request.addr), setting);
    // An invalid input means the configured EncryptMode cannot produce any token, so no address or
    // minute would help the reader.
    if (!input.valid) {
        return " (EncryptMode " + DecimalText(setting.config.EncryptMode) +
               ": no token can be valid)";
    }
    std::string scope;
    // Names the address only when the token mode mixes it into the token, and the minute only when
    // the input uses the clock; a mode using neither gives an empty scope.
    if (TokenUsesAddress(setting)) {
        scope += request.addr && !request.addr->empty() ? " for " + *request.addr
                                                        : " for an empty address";
    }
    if (input.usesClock) {
        scope += " at " + ClockText(setting.clock.time.hour, setting.clock.time.minute);
    }
    return scope;
}

// The policy's name for the step, with the facts of this request that made
// it decide.
std::string DescribeStep(PolicyStep step, const Request& request, const Setting& setting) {
    const FilterConfig& config = setting.config;
    // The current locale's lead bytes let PathExtension and PathFileName step over multi-byte
    // characters, so they split the path the way the filter does.
    const LeadByteSet& leads = CurrentLocale().LeadBytes;
    const std::string_view host = ValueOr(request.host);
    const std::string_view query = ValueOr(request.query);
    const std::string_view agent = ValueOr(request.agent);
    // Only the host part of the Referer is compared with FriendDomain and the Host header, so that
    // is all the step text shows.
    const std::string refererHost(RefererHost(ValueOr(request.referer)));
    const std::string extension(PathExtension(request.path, leads));
    const std::string name = PolicyStepName(step);

    switch (step) {
        case PolicyStep::OtherHost:
            return name + " (host " + Quoted(host) + ", DomainName " + Quoted(config.DomainName) +
                   ")";
        case PolicyStep::FriendlyReferer:
            return name + " (" + Quoted(refererHost) + " is in FriendDomain)";
        case PolicyStep::QueryTooLong:
            // Counts the query in bytes, as sent without the "?", against UrlLength; for example a
            // 300-byte query with UrlLength 256 reads "(300 bytes, UrlLength 256)".
            return name + " (" + DecimalText(int32_t(query.size())) + " bytes, UrlLength " +
                   DecimalText(config.UrlLength) + ")";
        case PolicyStep::QueryHasBadChar:
            return name + " (" + Quoted(config.BadChar) + ")";
        case PolicyStep::NoExtension:
            return name + " (path " + Quoted(request.path) + ")";
        case PolicyStep::PublicFile:
            return name + " (" + Quoted(PathFileName(request.path, leads)) + " is in PubFile)";
        case PolicyStep::SuperClass:
            return name + " (" + Quoted(extension) + " is in SuperExt)";
        case PolicyStep::CommonSameHost:
            return name + " (" + Quoted(refererHost) + ")";
        case PolicyStep::CommonForeignReferer:
            return name + " (referer host " + Quoted(refererHost) + ", host " + Quoted(host) + ")";
        case PolicyStep::AdvancedValidToken:
        case PolicyStep::AdvancedInvalidToken:
        case PolicyStep::MediaInvalidToken:
            return name + TokenScope(request, setting);
        case PolicyStep::MediaValidToken:
            // A valid token still needs a player agent when PlayOnline is set, so the agent is
            // shown; with PlayOnline 0 the token alone passed.
            return name + TokenScope(request, setting) +
                   (config.PlayOnline ? " (player agent " + Quoted(agent) + ")"
                                      : std::string(" (PlayOnline 0)"));
        case PolicyStep::MediaNotPlayer:
            // Here the token was valid but the User-Agent was not taken as a player, so the agent
            // comes first, then the token's scope.
            return name + " (" + Quoted(agent) + "; token valid" + TokenScope(request, setting) +
                   ")";
        case PolicyStep::NoClass:
            return name + " (" + Quoted(extension) + " is in no list)";
        default:
            return name;
    }
}

// "09:05", or "23:59 on 2026-12-10" when the minute is of another day.
std::string MinuteText(const TokenMinute& at, const CalendarDate& today) {
    // For example, a token made at 23:59 and checked just after midnight reads "23:59 on" the
    // previous date, while a minute of the same day is the bare "HH:MM".
    std::string text = ClockText(at.hour, at.minute);
    if (at.date.year != today.year || at.date.month != today.month || at.date.day != today.day) {
        char date[32];
        std::snprintf(date, sizeof date, " on %04d-%02d-%02d", at.date.year, at.date.month,
                      at.date.day);
        text += date;
    }
    return text;
}

// "PubKey is 4e738ca5, PubKeyOld is 243f5f4a": the keys a link may name.
std::string KnownKeys(const FilterConfig& config) {
    // Shows only fingerprints of the keys, so the printed text never holds the key material
    // itself.
    return "PubKey is " + KeyFingerprint(config.PubKey) +
           (config.PubKeyOld.empty() ? std::string(", no PubKeyOld")
                                     : ", PubKeyOld is " + KeyFingerprint(config.PubKeyOld));
}

// The words for a signed link, from its fields and the state the filter's
// policy gave it; the decision itself is the policy's.
TokenFacts DescribeLink(const Request& request, const Setting& setting, const TokenCheck& check) {
    const FilterConfig& config = setting.config;
    bool named = false;
    // Reads the link from the query or the cookie as PassMode picks; the named flag it sets is not
    // used here.
    const std::string_view found =
        SignedLinkValue(ValueOr(request.query), ValueOr(request.cookie), config, named);
    TokenFacts facts{
        config.PassMode ? "query string" : "cookie", std::string(found), "", "", "", "", true};
    const std::optional<ParsedLink> link = ParseSignedLink(found);
    const std::string grace = "TokenGrace " + DecimalText(config.TokenGrace);
    const std::string keyName = check.oldKey ? "PubKeyOld" : "PubKey";
    // Missing and Invalid are settled before the parse is required: Invalid with a link that
    // parses means the signature failed, and Invalid without one means the text was not a signed
    // link at all.
    switch (check.state) {
        case TokenState::Missing:
            facts.state = "missing";
            facts.judgment = std::string("missing: no \"kavro=\" in the ") + facts.source;
            return facts;
        case TokenState::Invalid:
            facts.state = link ? "bad-signature" : "malformed";
            facts.judgment = link ? "bad signature" : "not a signed link (malformed)";
            return facts;
        default:
            break;
    }
    // Every other state is of a link that parsed.
    if (!link) {
        facts.state = "malformed";
        facts.judgment = "not a signed link (malformed)";
        return facts;
    }
    // Scope and client come from the link and are passed through Printable, so bytes outside
    // printable ASCII show as \xHH.
    const std::string scope = Printable(link->Scope());
    const std::string client = Printable(link->Client());
    switch (check.state) {
        case TokenState::UnknownKey:
            facts.state = "unknown-key";
            facts.judgment =
                "unknown key " + std::string(link->KeyId()) + " (" + KnownKeys(config) + ")";
            break;
        case TokenState::Expired:
            facts.state = "expired";
            facts.judgment = "expired at " + UtcText(link->expires) + " (" + grace + ")";
            break;
        case TokenState::OutOfScope:
            facts.state = "out-of-scope";
            facts.judgment = "outside its scope " + scope + " (URL " + Printable(request.Url()) +
                             (request.url ? ")" : ", from --path; --url gives the URL)");
            break;
        case TokenState::OtherAddress: {
            facts.state = "other-address";
            const std::string address = request.addr && !request.addr->empty()
                                            ? Printable(*request.addr)
                                            : std::string("an empty address");
            // Here client is the address part the link carries; an empty --addr is named as "an
            // empty address" instead of printing nothing.
            facts.judgment = "another address: " + address + " is not in " + client;
            break;
        }
        // Valid and any state not listed above land here; keyName tells whether the link matched
        // PubKey or PubKeyOld.
        default:
            facts.state = "valid";
            facts.judgment = "valid: key " + std::string(link->KeyId()) + " (" + keyName +
                             "), scope " + scope + ", " +
                             (client.empty() ? std::string("any address") : "client " + client) +
                             ", until " + UtcText(link->expires) + " (" + grace + ")";
            break;
    }
    return facts;
}

// Describes a timed token from the verdict's token check, or hands signed links to DescribeLink;
// the filter's verdict decides, and this only puts it into words.
TokenFacts DescribeToken(const Request& request, const Setting& setting, const Verdict& verdict) {
    const FilterConfig& config = setting.config;
    if (config.SignedLinks) return DescribeLink(request, setting, verdict.token);
    const AccessToken found =
        ExtractAccessToken(ValueOr(request.query), ValueOr(request.cookie), config);
    TokenFacts facts{config.PassMode ? "query string" : "cookie",
                     std::string(found.Text()),
                     ExpectedTokenText(TokenInputAt(ValueOr(request.addr), setting)),
                     "",
                     "",
                     ""};
    // The fixed clock as a token minute, the base that minutesEarlier and expiredMinutes count
    // back from.
    const TokenMinute now{setting.clock.date, setting.clock.time.hour, setting.clock.time.minute};
    const std::string grace = "TokenGrace " + DecimalText(config.TokenGrace);
    if (verdict.token.state == TokenState::Valid) {
        facts.state = "valid";
        facts.judgment = "valid";
        // A nonzero minutesEarlier means the token matched a nearby minute rather than the current
        // one; a negative count is a minute later than this clock, shown as "ahead of this clock".
        // For example, at 10:00 a count of 3 gives "made at 09:57".
        if (verdict.token.minutesEarlier != 0) {
            facts.validAt = MinuteText(MinutesEarlier(now, verdict.token.minutesEarlier), now.date);
            facts.judgment += ": made at " + facts.validAt +
                              (verdict.token.minutesEarlier < 0 ? ", ahead of this clock" : "") +
                              ", within " + grace;
        }
    } else if (verdict.token.state == TokenState::Missing) {
        facts.state = "missing";
        facts.judgment = std::string("missing: no \"kavro=\" in the ") + facts.source;
    } else if (verdict.expiredMinutes > 0) {
        facts.state = "expired";
        facts.validAt = MinuteText(MinutesEarlier(now, verdict.expiredMinutes), now.date);
        facts.judgment = "expired: valid at " + facts.validAt + " (" + grace + ")";
    } else {
        facts.state = "invalid";
        facts.judgment = "invalid";
    }
    return facts;
}

// What the client receives, as the explanation names it, in the order of
// Action.
constexpr const char* kReceived[] = {"file", "block page", "length message", "character message",
                                     "diverted path"};
// Ties the table's length to Action::Divert; the entries must stay in the enum's order, since
// Explain indexes the table with the action's value.
static_assert(std::size(kReceived) == size_t(Action::Divert) + 1);

// Feeds the request through the filter's policy exactly as RunPolicy runs it, then turns the
// outcome into the explanation's parts.
Explanation Explain(const Request& request, const Setting& setting) {
    PolicyRequest server;
    server.physicalPath = request.path;
    server.url = request.Url();
    const std::pair<const char*, const std::optional<std::string>*> variables[] = {
        {"HTTP_HOST", &request.host},     {"HTTP_REFERER", &request.referer},
        {"REMOTE_ADDR", &request.addr},   {"QUERY_STRING", &request.query},
        {"HTTP_COOKIE", &request.cookie}, {"HTTP_USER_AGENT", &request.agent},
    };
    // Adds only the headers that were given, so a header not given reads as absent to the policy,
    // as it would from a server.
    for (const auto& [name, value] : variables) {
        if (*value) server.variables.emplace_back(name, **value);
    }
    // The policy reads the one fixed moment from Setting: the local date and minute for timed
    // tokens, and the UTC seconds for signed links.
    const TokenClock clock{setting.clock.date, setting.clock.time, setting.clock.time,
                           setting.utcSeconds};
    const PolicyOutcome outcome = RunPolicy(server, setting.config, CurrentLocale(), clock);

    Explanation explanation;
    // The request passes only when the filter's status lets the server go on with the request;
    // every other status is a refusal.
    explanation.pass = outcome.decision.status == SF_STATUS_REQ_NEXT_NOTIFICATION;
    explanation.step = DescribeStep(outcome.decision.step, request, setting);
    explanation.reason = ReasonCode(outcome.verdict);
    // Token facts are worked out only when a token step decided, so a refusal for a bad query or
    // extension carries no token part.
    if (IsTokenStep(outcome.decision.step)) {
        explanation.token = DescribeToken(request, setting, outcome.verdict);
    }

    explanation.receives = kReceived[size_t(outcome.verdict.action)];
    // A pass serves the file, a diverted request the replaced path, with
    // nothing written; every other refusal is the bytes written.
    const Action action = outcome.verdict.action;
    // A divert also reports a path, the replaced one in finalPath; for a pass, finalPath is the
    // unchanged mapped path.
    if (action == Action::Pass || action == Action::Divert) {
        explanation.path = outcome.finalPath;
    } else {
        explanation.body = outcome.written;
    }
    return explanation;
}

// Writes the explanation as "name: value" lines; the token line appears only for token steps, and
// the receives line shows either a quoted path or the byte count followed by the printable body.
void PrintText(const Explanation& explanation) {
    std::printf("result: %s\n", explanation.pass ? "pass" : "refused");
    std::printf("step: %s\n", explanation.step.c_str());
    std::printf("reason: %s\n", explanation.reason.c_str());
    if (const auto& token = explanation.token; token && token->signedLink) {
        std::printf("link: %s from the %s, %s\n", Quoted(token->found).c_str(), token->source,
                    token->judgment.c_str());
    } else if (token) {
        std::printf("token: %s from the %s, %s; the filter expects %s\n",
                    Quoted(token->found).c_str(), token->source, token->judgment.c_str(),
                    token->expected.empty() ? "none" : token->expected.c_str());
    }
    if (explanation.path) {
        std::printf("receives: %s %s\n", explanation.receives, Quoted(*explanation.path).c_str());
    } else if (explanation.body) {
        std::printf("receives: %s, %zu bytes:\n%s\n", explanation.receives,
                    explanation.body->size(), Printable(*explanation.body).c_str());
    }
}

// Absent text becomes JSON null, so a consumer can tell "no body" from an empty body.
std::string JsonOrNull(const std::optional<std::string>& text) {
    return text ? JsonString(*text) : "null";
}

// Writes one JSON object on one line, with keys always in the same order; fields that are empty or
// absent are written as null rather than left out.
void PrintJson(const Explanation& explanation) {
    std::string out = "{\"result\":";
    out += JsonString(explanation.pass ? "pass" : "refused");
    out += ",\"step\":" + JsonString(explanation.step);
    out += ",\"reason\":" + JsonString(explanation.reason);
    out += ",\"token\":";
    // Here expected and validAt are null when empty, which happens for signed links and for tokens
    // not matched at another minute.
    if (const auto& token = explanation.token) {
        out += "{\"source\":" + JsonString(token->source) +
               ",\"found\":" + JsonString(token->found) +
               ",\"expected\":" + (token->expected.empty() ? "null" : JsonString(token->expected)) +
               ",\"state\":" + JsonString(token->state) +
               ",\"validAt\":" + (token->validAt.empty() ? "null" : JsonString(token->validAt)) +
               ",\"signedLink\":" + (token->signedLink ? "true" : "false") +
               ",\"judgment\":" + JsonString(token->judgment) + "}";
    } else {
        out += "null";
    }
    out += ",\"receives\":" + JsonString(explanation.receives);
    out += ",\"path\":" + JsonOrNull(explanation.path);
    out += ",\"body\":" + JsonOrNull(explanation.body);
    out += "}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace

// Loads the settings first, which requires a readable INI and fixes the locale and clock, then
// reads the request options, explains, and prints. A usage error is thrown when --path is missing
// or --url is empty.
int RunExplain(std::span<const std::string> args) {
    const Arguments arguments(args, kOptions);
    if (AnswersHelp(arguments, kHelp)) return 0;
    Setting setting = LoadSettingAtMoment(arguments);

    Request request;
    const std::string* path = arguments.Value("--path");
    if (path == nullptr) throw UsageError("--path is needed: the physical path of the file");
    request.path = *path;
    const std::pair<const char*, std::optional<std::string>*> headers[] = {
        {"--host", &request.host},   {"--referer", &request.referer}, {"--addr", &request.addr},
        {"--query", &request.query}, {"--cookie", &request.cookie},   {"--agent", &request.agent},
        {"--url", &request.url},
    };
    // Each given option replaces the empty optional, so an option given as an empty string still
    // sends an empty header.
    for (const auto& [option, field] : headers) {
        if (const std::string* value = arguments.Value(option)) *field = *value;
    }
    if (request.url && request.url->empty()) {
        throw UsageError("--url needs the URL path, e.g. /media/film/a.mp4");
    }
    // A request the server sends to the filter is one for the site's name;
    // without it the filter would pass it as another host's, unexamined.
    const std::string_view domain = TrimText(setting.config.DomainName);
    // The default host applies only when --host was absent and DomainName is not blank; an
    // explicitly empty --host is kept as it is.
    const bool hostOfDomain = !request.host && !domain.empty();
    if (hostOfDomain) request.host = std::string(domain);

    const Explanation explanation = Explain(request, setting);
    // The settings note and any refusals of the INI go to stderr, so standard output stays only
    // the explanation, which --json output depends on.
    NoteIniState("explain", setting);
    if (hostOfDomain)
        std::fprintf(stderr, "qelmor: host: %s (DomainName)\n", request.host->c_str());
    if (arguments.Has("--json")) {
        PrintJson(explanation);
    } else {
        PrintText(explanation);
    }
    // Without --exit-status a refusal still exits 0, since the request was explained.
    return arguments.Has("--exit-status") && !explanation.pass ? 1 : 0;
}

}  // namespace qelmor::tool
