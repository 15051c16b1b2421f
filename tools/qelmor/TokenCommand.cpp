/*
 * Issues a token or a signed link from the setting that LoadSettingAtMoment fixes at one moment,
 * using the filter's own code. RunToken takes one of two paths, chosen by SignedLinks. With it
 * off, IssueToken builds the EncryptMode digest input through TokenInputAt and prints
 * ExpectedTokenText. With it on, IssueSignedLink builds SignedLinkFields from --path, --expires
 * and --client, checks them one at a time and signs them with SignLink. Either path can append its
 * value to a URL through LinkFor, which reads the value back with the filter's own query reader.
 * Every refusal is a UsageError, which main turns into exit status 2.
 */
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "filter/SignedLink.h"
#include "tools/qelmor/Commands.h"
#include "tools/qelmor/Printing.h"

namespace qelmor::tool {
namespace {

// One table holds the options of both forms. IssueToken rejects --path and --expires, while
// IssueSignedLink reads --path, --expires, --client, --key and --link.
constexpr OptionInfo kOptions[] = {
    kIniOption,       {"--client", true},  kAtOption,
    {"--link", true}, kDatePatternOption,  {"--verbose", false},
    {"--path", true}, {"--expires", true}, {"--key", true},
};

// AnswersHelp prints this text for --help. Its exit statuses are the ones main gives a successful
// command and a UsageError.
constexpr char kHelp[] =
    R"(Usage: qelmor token [--ini FILE] [--client ADDR] [--at "YYYY-MM-DD HH:MM"]
                    [--link URL] [--date-pattern PATTERN] [--key old] [--verbose]
       qelmor token [--ini FILE] --path SCOPE --expires WHEN [--client ADDR[/BITS]]
                    [--at TIME] [--link URL] [--key old] [--verbose]

Prints the token the filter accepts from a client at a minute of the server's
clock, computed by the filter's own code in the file's EncryptMode; with
SignedLinks=1 in the file, the signed link for a scope until an expiry,
signed by the filter's own code.

  --ini FILE              the filter's INI file (default: KAVRO.ini in this
                          folder, else the installed filter's; see FILES in
                          qelmor(1))
  --client ADDR           the client's address as the server gives it
                          (REMOTE_ADDR); needed unless EncryptMode is 1.
                          For a signed link, the address it binds to
                          (optional): an IPv4 or IPv6 address, with /BITS
                          for a prefix, e.g. 203.0.113.0/24
  --at "YYYY-MM-DD HH:MM" the server's local date and minute (default: now).
                          For a signed link, the issuing time in UTC:
                          "YYYY-MM-DD HH:MM[:SS]" or "@SECONDS" since 1970
  --link URL              print URL with the token parameter appended
                          ("?" or "&" as the URL needs) instead of the token
  --date-pattern PATTERN  the server's short date pattern; default: this
                          host's ("m/d/yy" on Linux). For a Windows server,
                          its locale's pattern, e.g. "yyyy/M/d"
  --key old               sign with PubKeyOld instead of PubKey, to try a
                          key roll (--key current is PubKey, the default)
  --verbose               show the digest input piece by piece, and the
                          minutes the filter accepts the token in
                          (TokenGrace minutes after its own); for a signed
                          link its fields, the text the MAC covers line by
                          line, the key and the expiry

Signed links (SignedLinks=1):
  --path SCOPE            the URL path the link opens (needed): ending in
                          "/" every path under it, otherwise that one path
  --expires WHEN          when the link ends (needed): a duration after the
                          issuing time (90s, 30m, 2h, 7d) or a UTC time
                          "YYYY-MM-DD HH:MM[:SS]" or "@SECONDS"

Exit status: 0 when a token was printed; 2 for a bad argument, or when the
file's EncryptMode is outside 0 to 3 and no token can be valid.
)";

// LinkFor's error messages spell out "kavro=" themselves, so changing the parameter here means
// changing them too.
constexpr std::string_view kTokenParameter = "kavro=";

// The URL with the token parameter added to its query string, before any
// fragment.
std::string AppendToken(std::string_view url, std::string_view token) {
    const size_t hash = url.find('#');
    std::string base(url.substr(0, hash));
    const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
    if (base.find('?') == std::string::npos) {
        base += '?';
    } else if (!base.ends_with('?') && !base.ends_with('&')) {
        base += '&';
    }
    base += kTokenParameter;
    base += token;
    base += fragment;
    return base;
}

// Returns the text between the first '?' and the next '#', or empty when there is no '?'. For
// "/a?x=1#f" that is "x=1".
std::string_view QueryOf(std::string_view url) {
    const size_t question = url.find('?');
    if (question == std::string_view::npos) return {};
    const std::string_view rest = url.substr(question + 1);
    return rest.substr(0, rest.find('#'));
}

// What the filter reads as the value of "kavro=" from a query string.
using ValueReader = std::function<std::string(std::string_view query)>;

// `what` is "token" or "signed link".
std::string LinkFor(const std::string& url, const std::string& token, const Setting& setting,
                    std::string_view what, const ValueReader& read) {
    // This is checked before the URL is looked at, because with PassMode 0 no link can carry the
    // value at all.
    if (!setting.config.PassMode) {
        throw UsageError("--link: PassMode is 0 in " + setting.iniPath +
                         ", so the filter takes the " + std::string(what) +
                         " from the cookie \"kavro=" + token + "\", not from the link");
    }
    const std::string link = AppendToken(url, token);
    // The filter reads the first "kavro=" of the query string, wherever it
    // stands; an earlier one would hide ours.
    if (read(QueryOf(link)) != token) {
        throw UsageError("--link: \"" + url +
                         "\" already carries \"kavro=\" in its query string; the filter would "
                         "read that instead of the " +
                         std::string(what));
    }
    return link;
}

// "10:39 to 10:43 (TokenGrace 2)": the minutes of the filter's clock in
// which it takes a token made at the given minute; the grace reaches both
// ways, for links that outlive their minute and for clocks that disagree.
std::string AcceptedMinutes(const Setting& setting) {
    const FilterConfig& config = setting.config;
    // Mode 0 takes a token whatever the minute, so there is no window to show.
    if (config.EncryptMode == 0) return "at any time (EncryptMode 0)";
    const int grace = config.TokenGrace;
    // The token minute comes from the clock that FixDateAndClock fixed, so it matches the minute
    // the token was computed at.
    const TokenMinute made{setting.clock.date, setting.clock.time.hour, setting.clock.time.minute};
    const auto text = [&made](int minutesLater) {
        // A negative count makes MinutesEarlier move later. Made at 23:59 with grace 2, text(2) is
        // "00:01 of the next day" and text(-2) is "23:57".
        const TokenMinute at = MinutesEarlier(made, -minutesLater);
        std::string clock = ClockText(at.hour, at.minute);
        if (at.date.day != made.date.day) {
            clock += minutesLater < 0 ? " of the day before" : " of the next day";
        }
        return clock;
    };
    std::string accepted = text(0);
    // A grace of 0 or below leaves the single minute. With made 10:41 and grace 2, the result is
    // "10:39 to 10:43 (TokenGrace 2)".
    if (grace > 0) accepted = text(-grace) + " to " + text(grace);
    return accepted + " (TokenGrace " + DecimalText(grace) + ")";
}

// Whether --key asks for PubKeyOld; it must then be set.
bool WantsOldKey(const Arguments& arguments, const Setting& setting) {
    // When --key is absent or "current", PubKey is used. Only "old" selects PubKeyOld, and only
    // when the file sets it.
    const std::string* key = arguments.Value("--key");
    if (key == nullptr || *key == "current") return false;
    if (*key != "old") {
        throw UsageError("--key: \"" + *key + "\" is neither \"current\" (PubKey) nor \"old\" " +
                         "(PubKeyOld)");
    }
    if (setting.config.PubKeyOld.empty()) {
        throw UsageError("--key old: PubKeyOld is not set in " + setting.iniPath);
    }
    return true;
}

// The tokens of EncryptMode 0 to 3, when SignedLinks is off.
int IssueToken(const Arguments& arguments, const Setting& setting) {
    // These options belong to signed links, and silently ignoring them would print a token that
    // has no scope or expiry.
    for (const char* option : {"--path", "--expires"}) {
        if (arguments.Has(option)) {
            throw UsageError(std::string(option) + ": SignedLinks is off in " + setting.iniPath +
                             ", so the filter takes tokens of EncryptMode, which carry no scope "
                             "or expiry");
        }
    }
    // --key is checked before anything else, so a bad --key is the error reported even when other
    // options are also wrong.
    const bool oldKey = WantsOldKey(arguments, setting);
    const std::string* client = arguments.Value("--client");
    if (client != nullptr && client->empty()) throw UsageError("--client needs an address");
    // An input built with no address serves only to test validity: it is invalid exactly when
    // EncryptMode lies outside 0 to 3.
    if (!TokenInputAt("", setting).valid) {
        throw UsageError("EncryptMode " + DecimalText(setting.config.EncryptMode) + " in " +
                         setting.iniPath + " is outside 0 to 3: no token can be valid");
    }
    // Without --client, an address-digesting mode would produce a token for the empty address,
    // which no real client sends.
    if (client == nullptr && TokenUsesAddress(setting)) {
        throw UsageError("--client is needed: EncryptMode " +
                         DecimalText(setting.config.EncryptMode) + " digests the client's address");
    }

    // TokenInput keeps views: the address must outlive it.
    const std::string_view address = client ? std::string_view(*client) : std::string_view();
    TokenInput input = TokenInputAt(address, setting);
    // Replacing the key after the input is built leaves every other digested piece as it was.
    if (oldKey) input.key = setting.config.PubKeyOld;
    const std::string token = ExpectedTokenText(input);
    const std::string* url = arguments.Value("--link");
    // The reader reads the value back from the query string the way the filter does, so LinkFor
    // can detect an earlier "kavro=" that would win.
    const ValueReader read = [&setting](std::string_view query) {
        return std::string(ExtractAccessToken(query, {}, setting.config).Text());
    };
    const std::string link = url ? LinkFor(*url, token, setting, "token", read) : std::string();
    // This note comes only after every check has passed, so a refused command line prints just its
    // one error line.
    NoteIniState("token", setting);

    if (arguments.Has("--verbose")) {
        const auto& clock = setting.clock;
        std::printf("EncryptMode %d at %04d-%02d-%02d %s\n", int(setting.config.EncryptMode),
                    clock.date.year, clock.date.month, clock.date.day,
                    ClockText(clock.time.hour, clock.time.minute).c_str());
        // The pieces the filter digests, in its own order.
        std::string whole;
        // The pieces are printed in the filter's digest order. Their concatenation, shown as
        // "input", is the text that is digested.
        for (const TokenPart part : input.order) {
            std::printf("%-8s %s\n", TokenPartLabel(part), Quoted(input.Text(part)).c_str());
            whole += input.Text(part);
        }
        std::printf("%-8s %s\n", "input", Quoted(whole).c_str());
        std::printf("%-8s %s\n", "token", token.c_str());
        std::printf("%-8s %s\n", "accepted", AcceptedMinutes(setting).c_str());
        if (url) std::printf("%-8s %s\n", "link", link.c_str());
    } else {
        // Without --verbose the output is exactly one line: the link when --link is given,
        // otherwise the bare token.
        std::printf("%s\n", url ? link.c_str() : token.c_str());
    }
    return 0;
}

// This wording is shared by the missing-option message in IssueSignedLink and the malformed-value
// message in ExpiryOf.
constexpr std::string_view kWhenForms =
    "a duration (90s, 30m, 2h, 7d) or a UTC time \"YYYY-MM-DD HH:MM[:SS]\" or \"@SECONDS\"";

// Seconds in one unit of a duration; 0 for a letter that is none.
int64_t UnitSeconds(char unit) {
    // Here 'm' means minutes, not months. Any other letter gives 0, which sends ExpiryOf to
    // ParseUtcMoment.
    switch (unit) {
        case 's':
            return 1;
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        default:
            return 0;
    }
}

// The expiry --expires names: a duration counted from the issuing time,
// or a UTC time.
int64_t ExpiryOf(const std::string& when, int64_t issued) {
    // Nine digits of days reach far past any expiry a link can carry,
    // without overflow.
    constexpr size_t kMaxDurationDigits = 9;
    const int64_t unit = when.empty() ? 0 : UnitSeconds(when.back());
    std::optional<int64_t> expires;
    // The text counts as a duration only when the unit letter is the first non-digit and it is the
    // last character, after 1 to 9 digits. "90s" gives issued+90 and "2h" gives issued+7200.
    // "1.5h" and a bare "s" fall through to ParseUtcMoment. 999999999d is about 8.6e13 seconds,
    // well inside int64.
    if (unit != 0 && when.size() >= 2 && when.size() - 1 <= kMaxDurationDigits &&
        when.find_first_not_of("0123456789") == when.size() - 1) {
        expires = issued + std::stoll(when.substr(0, when.size() - 1)) * unit;
    } else {
        expires = ParseUtcMoment(when);
    }
    if (!expires) {
        throw UsageError("--expires: \"" + when + "\" is not " + std::string(kWhenForms));
    }
    // This rejects "0s" as well as a UTC time at or before the issuing moment.
    if (*expires <= issued) {
        throw UsageError("--expires: " + UtcText(*expires) + " is not after the issuing time " +
                         UtcText(issued));
    }
    return *expires;
}

// Each field checked on its own with the filter's rules, so that the
// error names the option that gave it.
void CheckLinkFields(const SignedLinkFields& fields) {
    // The fields are checked in growing stages, and each stage is blamed on its option. The first
    // holds only the expiry, with a scope of "/" and the rest blank. The second adds the real
    // scope, and the last is the full set. A fault that appears only once the client is added is
    // therefore reported as --client.
    const struct {
        const char* option;
        SignedLinkFields alone;
        std::string_view given;
    } checks[] = {
        {"--expires", {fields.expires, "/", "", ""}, {}},
        {"--path", {fields.expires, fields.scope, "", ""}, fields.scope},
        {"--client", fields, fields.client},
    };
    for (const auto& check : checks) {
        const std::string fault = LinkFieldsFault(check.alone);
        if (fault.empty()) continue;
        // --expires, and a missing client, give an empty view, so the message then names only the
        // option.
        const std::string given = check.given.empty() ? "" : " " + Quoted(check.given);
        // For example: --path "media": followed by the fault the filter's rule reports.
        throw UsageError(check.option + given + ": " + fault);
    }
}

// "\"scope:/media/film/\\n\"": one line of the canonical text, its LF
// written out so that the line ends are seen.
std::string CanonicalLineText(std::string_view line) {
    // The \n is inserted before the last character, the closing quote, so the line end shows
    // inside the quotes.
    std::string quoted = Quoted(line);
    quoted.insert(quoted.size() - 1, "\\n");
    return quoted;
}

// The signed links of SignedLinks=1.
int IssueSignedLink(const Arguments& arguments, const Setting& setting) {
    const FilterConfig& config = setting.config;
    const std::string* scope = arguments.Value("--path");
    // Unlike --client, --path and --expires have no default, because the link must name both.
    if (scope == nullptr) {
        throw UsageError("--path is needed: SignedLinks is on in " + setting.iniPath +
                         ", and a signed link opens only the URL path it names, e.g. --path "
                         "/media/film/");
    }
    const std::string* when = arguments.Value("--expires");
    if (when == nullptr) {
        throw UsageError("--expires is needed: SignedLinks is on in " + setting.iniPath +
                         ", and a signed link ends at its expiry: " + std::string(kWhenForms));
    }
    const bool oldKey = WantsOldKey(arguments, setting);
    // This is a reference into the config, which lives as long as the Setting.
    const std::string& key = oldKey ? config.PubKeyOld : config.PubKey;
    const std::string* client = arguments.Value("--client");
    if (client != nullptr && client->empty()) {
        throw UsageError("--client needs an address, or leave it out for a link of any address");
    }

    SignedLinkFields fields;
    // The expiry is counted from utcSeconds, which with SignedLinks on is --at read as UTC, or the
    // current time.
    fields.expires = ExpiryOf(*when, setting.utcSeconds);
    fields.scope = *scope;
    fields.client = client ? *client : std::string();
    // The fields are checked before signing, so a bad field is reported against its option rather
    // than surfacing as a signing failure.
    CheckLinkFields(fields);
    const std::string value = SignLink(fields, key);
    // keyId is filled in only after SignLink has run, and before CanonicalLinkText builds the
    // verbose text from the fields.
    fields.keyId = KeyFingerprint(key);

    const std::string* url = arguments.Value("--link");
    const ValueReader read = [&config](std::string_view query) {
        bool named = false;
        // The flag SignedLinkValue sets through `named` is not needed here; only the returned
        // value is compared.
        return std::string(SignedLinkValue(query, {}, config, named));
    };
    const std::string link =
        url ? LinkFor(*url, value, setting, "signed link", read) : std::string();
    // The command name passed is "token", because both issuing paths belong to the token command.
    NoteIniState("token", setting);

    if (!arguments.Has("--verbose")) {
        std::printf("%s\n", url ? link.c_str() : value.c_str());
        return 0;
    }
    std::printf("signed link issued at %s\n", UtcText(setting.utcSeconds).c_str());
    std::printf("%-8s %lld (%s)\n", "expires", static_cast<long long>(fields.expires),
                UtcText(fields.expires).c_str());
    std::printf(
        "%-8s %s (%s)\n", "scope", Quoted(fields.scope).c_str(),
        fields.scope.ends_with('/') ? "this folder and every path under it" : "this path only");
    std::printf("%-8s %s\n", "client",
                fields.client.empty() ? "any address" : Quoted(fields.client).c_str());
    std::printf("%-8s %s (%s)\n", "key", fields.keyId.c_str(), oldKey ? "PubKeyOld" : "PubKey");
    // The text the MAC covers, a line of output for each of its lines.
    const std::string text = CanonicalLinkText(fields);
    // Each LF-terminated piece is printed as a line. "a\nb\n" prints "a" and "b", with no empty
    // third line. "a\nb" prints "b" through the npos case, since substr takes the rest of the
    // text.
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        std::printf("%-8s %s\n", "text",
                    CanonicalLineText(text.substr(start, end - start)).c_str());
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::printf("%-8s %s\n", "value", value.c_str());
    // The multiplication is done in int64, so the grace minutes cannot overflow int. With
    // TokenGrace 2 the link is accepted until 120 seconds after its expiry.
    std::printf("%-8s until %s (TokenGrace %d)\n", "accepted",
                UtcText(fields.expires + int64_t(config.TokenGrace) * 60).c_str(),
                int(config.TokenGrace));
    if (url) std::printf("%-8s %s\n", "link", link.c_str());
    return 0;
}

}  // namespace

// Both time parameters receive the same fixed clock time, so the input always reflects one minute
// of one clock.
TokenInput TokenInputAt(std::string_view address, const Setting& setting) {
    return BuildTokenInput(address, setting.clock.date, setting.clock.time, setting.clock.time,
                           setting.config, CurrentLocale());
}

bool TokenUsesAddress(const Setting& setting) {
    return !TokenInputAt("?", setting).address.empty();
}

int RunToken(std::span<const std::string> args) {
    const Arguments arguments(args, kOptions);
    if (AnswersHelp(arguments, kHelp)) return 0;
    // LoadSettingAtMoment throws SettingError for a missing or unreadable INI file, which main
    // reports with status 1 before any option is checked here.
    const Setting setting = LoadSettingAtMoment(arguments);
    return setting.config.SignedLinks ? IssueSignedLink(arguments, setting)
                                      : IssueToken(arguments, setting);
}

}  // namespace qelmor::tool
