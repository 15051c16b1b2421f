#include "filter/UrlMapPolicy.h"

#include <cstring>
#include <iterator>

#include "filter/SignedLink.h"
#include "text/AsciiCase.h"
#include "text/TextRules.h"

namespace qelmor {
namespace {

constexpr std::string_view kPlayerAgents[] = {"RMA", "NSPlayer", "Windows-Media-Player", "Flash"};

bool IsAsciiDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A request's text folded to ASCII upper case on the stack, for searching
// the lists that were folded when the settings were built. Longer texts
// than the stack holds are searched with the case-blind scan instead.
class FoldedText {
  public:
    explicit FoldedText(std::string_view text) : original_(text) {
        if (text.size() > sizeof bytes_) return;
        for (size_t i = 0; i < text.size(); ++i)
            bytes_[i] = AsciiUpper(text[i]);
        folded_ = true;
    }

    // Whether `foldedList` (upper case already) contains the text.
    bool In(std::string_view foldedList) const {
        const size_t size = original_.size();
        if (size == 0 || size > foldedList.size()) return false;
        if (!folded_) return ContainsNoCase(foldedList, original_);
        // The lists are a few dozen bytes: a plain scan beats the setup of
        // a general search. An extension starts with the dot that starts
        // every entry, so the first two bytes are tried together.
        const size_t lastStart = foldedList.size() - size;
        const char* list = foldedList.data();
        if (size >= 2) {
            uint16_t head;
            std::memcpy(&head, bytes_, 2);
            for (size_t start = 0; start <= lastStart; ++start) {
                uint16_t here;
                std::memcpy(&here, list + start, 2);
                if (here != head) continue;
                size_t k = 2;
                while (k < size && list[start + k] == bytes_[k]) ++k;
                if (k == size) return true;
            }
            return false;
        }
        return std::memchr(list, bytes_[0], foldedList.size()) != nullptr;
    }

    // Whether `foldedList` holds the text as a whole host name or as the end
    // of one after a dot: "example.test" in "www.example.test", never
    // "e.test" or "www.example" in it.
    bool InAsHost(std::string_view foldedList) const {
        const size_t size = original_.size();
        if (size == 0 || size > foldedList.size()) return false;
        const size_t lastStart = foldedList.size() - size;
        for (size_t start = 0; start <= lastStart; ++start) {
            const bool opens = start == 0 || foldedList[start - 1] == '.' ||
                               !IsHostNameByte(foldedList[start - 1]);
            const bool closes =
                start + size == foldedList.size() || !IsHostNameByte(foldedList[start + size]);
            if (opens && closes && Matches(foldedList.substr(start, size))) return true;
        }
        return false;
    }

  private:
    // Letters, digits, '-', '_', '.', and every byte above ASCII, which may
    // be part of a name written in the code page.
    static bool IsHostNameByte(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || uint8_t(c) >= 0x80;
    }

    bool Matches(std::string_view foldedPart) const {
        return folded_ ? foldedPart == std::string_view(bytes_, original_.size())
                       : EqualsNoCase(foldedPart, original_);
    }

    std::string_view original_;
    char bytes_[64];
    bool folded_ = false;
};

Verdict Passed(PolicyStep step) {
    return {step, Action::Pass};
}

// The class's refusal: the block page, or the diverted path.
Verdict Refused(PolicyStep step, bool showBlockPage, std::string_view extension,
                TokenCheck token = {}) {
    Verdict verdict{step, showBlockPage ? Action::BlockPage : Action::Divert};
    if (!showBlockPage) verdict.extension = extension;
    verdict.token = token;
    return verdict;
}

Verdict PassedWith(PolicyStep step, TokenCheck token) {
    Verdict verdict = Passed(step);
    verdict.token = token;
    return verdict;
}

// The order the classes are tested in: the stricter of two names' classes
// is the one tested first.
int TestOrder(FileClass fileClass) {
    switch (fileClass) {
        case FileClass::Super:
            return 0;
        case FileClass::Common:
            return 1;
        case FileClass::Advanced:
            return 2;
        case FileClass::Media:
            return 3;
        case FileClass::None:
            break;
    }
    return 4;
}

TokenState TokenStateOf(LinkState state) {
    switch (state) {
        case LinkState::Valid:
            return TokenState::Valid;
        case LinkState::Missing:
            return TokenState::Missing;
        case LinkState::UnknownKey:
            return TokenState::UnknownKey;
        case LinkState::Expired:
            return TokenState::Expired;
        case LinkState::OutOfScope:
            return TokenState::OutOfScope;
        case LinkState::OtherAddress:
            return TokenState::OtherAddress;
        case LinkState::Malformed:
        case LinkState::BadSignature:
            break;
    }
    return TokenState::Invalid;
}

TokenCheck CheckRequestToken(const RequestFacts& facts, const FilterConfig& config,
                             const LocaleSettings& locale, const ClockReading& clock) {
    if (config.SignedLinks) {
        const LinkCheck link = CheckSignedLink(facts.query, facts.cookie, facts.url, facts.address,
                                               config, clock.UtcSeconds());
        return {TokenStateOf(link.state), link.oldKey, 0};
    }
    const AccessToken token = ExtractAccessToken(facts.query, facts.cookie, config);
    return CheckAccessToken(token, facts.address, config, locale, clock);
}

// The rule of the file's class; `extension` is the one the class was found
// by, which a diverted request keeps.
Verdict DecideClass(FileClass fileClass, std::string_view extension, std::string_view refererHost,
                    const RequestFacts& facts, const FilterConfig& config,
                    const LocaleSettings& locale, const ClockReading& clock) {
    switch (fileClass) {
        case FileClass::None:
            break;
        case FileClass::Super:
            return Refused(PolicyStep::SuperClass, config.SuperAction, extension);
        case FileClass::Common:
            if (EqualsNoCase(refererHost, facts.host)) return Passed(PolicyStep::CommonSameHost);
            // A referer that is there but foreign is refused all the same.
            if (config.AllowNoReferer && facts.referer.empty()) {
                return Passed(PolicyStep::CommonNoReferer);
            }
            return Refused(PolicyStep::CommonForeignReferer, config.CommonAction, extension);
        case FileClass::Advanced: {
            const TokenCheck token = CheckRequestToken(facts, config, locale, clock);
            if (token.state == TokenState::Valid) {
                return PassedWith(PolicyStep::AdvancedValidToken, token);
            }
            return Refused(PolicyStep::AdvancedInvalidToken, config.AdvancedAction, extension,
                           token);
        }
        case FileClass::Media: {
            const TokenCheck token = CheckRequestToken(facts, config, locale, clock);
            if (token.state != TokenState::Valid) {
                return Refused(PolicyStep::MediaInvalidToken, config.MediaAction, extension, token);
            }
            if (!config.PlayOnline || IsPlayerAgent(facts.agent)) {
                return PassedWith(PolicyStep::MediaValidToken, token);
            }
            return Refused(PolicyStep::MediaNotPlayer, config.MediaAction, extension, token);
        }
    }

    return Passed(PolicyStep::NoClass);
}

}  // namespace

// Servers route "site.test.", "site.test:" and "site.test:8080" to the site
// "site.test", so each of those spellings is examined as the site too.
bool IsExaminedHost(std::string_view host, const FilterConfig& config) {
    if (TrimText(config.DomainName).empty()) return true;
    return EqualsNoCase(host, config.DomainName) ||
           EqualsNoCase(HostForDomainGate(host), config.DomainName);
}

std::string_view RefererHost(std::string_view referer) {
    // "https://" is one byte longer than "http://"; every other scheme (or
    // none) loses its first seven bytes unexamined.
    const int64_t schemeLength = StartsWithNoCase(referer, "https://") ? 8 : 7;
    const std::string_view rest = SubText(referer, schemeLength + 1, int64_t(referer.size()));
    const int slash = TextPos(rest, "/");
    return slash > 0 ? rest.substr(0, size_t(slash - 1)) : rest;
}

bool IsPlayerAgent(std::string_view userAgent) {
    for (std::string_view agent : kPlayerAgents) {
        if (ContainsText(userAgent, agent)) return true;
    }
    return false;
}

std::string_view HostForDomainGate(std::string_view host) {
    const size_t colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    const bool portColon =
        colon != std::string_view::npos && (bracket == std::string_view::npos || bracket < colon);
    if (portColon) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || IsAsciiDigits(port)) host = host.substr(0, colon);
    }
    if (host.ends_with('.')) host.remove_suffix(1);
    return host;
}

std::string_view PathAsWindowsOpens(std::string_view path, const LeadByteSet& leads) {
    // Almost every path has neither a stream nor a trailing dot or blank:
    // one search of its bytes, past a drive's colon, says so without
    // splitting it.
    const size_t drive = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    if (path.find(':', drive) == std::string_view::npos &&
        (path.empty() || (path.back() != '.' && path.back() != ' '))) {
        return path;
    }
    // Positions of the text rules count from 1: the leaf starts just after
    // the separator, at 0-based index `separator`.
    const size_t leaf = size_t(LastSeparatorIndex("\\/", path, leads));
    for (size_t i = leaf; i < path.size(); ++i) {
        if (path[i] == ':' && !IsTrailByte(path, int64_t(i) + 1, leads)) {
            path = path.substr(0, i);
            break;
        }
    }
    while (path.size() > leaf && (path.back() == '.' || path.back() == ' ')) path.remove_suffix(1);
    return path;
}

FileClass ClassOfExtension(std::string_view extension, const FilterConfig& config) {
    const FilterConfig::FoldedLists& lists = config.Folded;
    const FoldedText folded(extension);
    if (folded.In(lists.SuperExt)) return FileClass::Super;
    if (folded.In(lists.CommonExt)) return FileClass::Common;
    if (folded.In(lists.AdvancedExt)) return FileClass::Advanced;
    if (folded.In(lists.MediaExt)) return FileClass::Media;
    return FileClass::None;
}

Verdict DecideUrlMap(const RequestFacts& facts, const FilterConfig& config,
                     const LocaleSettings& locale, const ClockReading& clock) {
    if (const std::optional<Verdict> gate = DecideHostGate(facts, config)) return *gate;
    return DecideExamined(facts, config, locale, clock);
}

std::optional<Verdict> DecideHostGate(const RequestFacts& facts, const FilterConfig& config) {
    if (!IsExaminedHost(facts.host, config)) return Passed(PolicyStep::OtherHost);
    if (!facts.urlMap) return Passed(PolicyStep::OtherNotification);
    return std::nullopt;
}

Verdict DecideExamined(const RequestFacts& facts, const FilterConfig& config,
                       const LocaleSettings& locale, const ClockReading& clock) {
    const std::string_view refererHost = RefererHost(facts.referer);
    // An empty list holds nothing: the texts are not folded for it.
    if (!config.Folded.FriendDomain.empty() &&
        FoldedText(refererHost).InAsHost(config.Folded.FriendDomain)) {
        return Passed(PolicyStep::FriendlyReferer);
    }

    if (config.OpenSecurity) {
        if (config.UrlLength != 0 && int64_t(facts.query.size()) > int64_t(config.UrlLength)) {
            return {PolicyStep::QueryTooLong, Action::LengthMessage};
        }
        if (ContainsText(facts.query, config.BadChar)) {
            return {PolicyStep::QueryHasBadChar, Action::CharacterMessage};
        }
    }

    // A name that Windows opens as another file ("film.mp4 ", "film.mp4.",
    // "film.mp4::$DATA" all open film.mp4) is judged under both names, and
    // the stricter class stands; an ordinary name is one name.
    const std::string_view path = facts.physicalPath;
    const std::string_view opened = PathAsWindowsOpens(path, locale.LeadBytes);
    const bool twoNames = opened.size() != path.size();
    const std::string_view writtenExtension = PathExtension(path, locale.LeadBytes);
    const std::string_view openedExtension =
        twoNames ? PathExtension(opened, locale.LeadBytes) : writtenExtension;
    if (writtenExtension.empty() && openedExtension.empty()) {
        return Passed(PolicyStep::NoExtension);
    }

    const std::string_view folded = config.Folded.PubFile;
    if (!folded.empty() && FoldedText(PathFileName(path, locale.LeadBytes)).In(folded) &&
        (!twoNames || FoldedText(PathFileName(opened, locale.LeadBytes)).In(folded))) {
        return Passed(PolicyStep::PublicFile);
    }

    const FileClass writtenClass = ClassOfExtension(writtenExtension, config);
    const FileClass openedClass =
        twoNames ? ClassOfExtension(openedExtension, config) : writtenClass;
    const bool openedIsStricter = TestOrder(openedClass) < TestOrder(writtenClass);
    const std::string_view extension = openedIsStricter ? openedExtension : writtenExtension;
    return DecideClass(openedIsStricter ? openedClass : writtenClass, extension, refererHost, facts,
                       config, locale, clock);
}

void LookForExpiry(Verdict& verdict, const RequestFacts& facts, const FilterConfig& config,
                   const LocaleSettings& locale, const ClockReading& clock) {
    const bool tokenRefused = verdict.step == PolicyStep::AdvancedInvalidToken ||
                              verdict.step == PolicyStep::MediaInvalidToken;
    // A signed link says its own expiry; only timed tokens are looked for.
    if (!tokenRefused || verdict.token.state != TokenState::Invalid || config.SignedLinks) return;
    const AccessToken token = ExtractAccessToken(facts.query, facts.cookie, config);
    verdict.expiredMinutes =
        MinutesSinceValid(token, facts.address, config, locale, clock, kExpiryLookBack);
}

namespace {

// Each step's reason code and name, in the order of PolicyStep.
struct StepTexts {
    std::string_view reason;
    const char* name;
};
constexpr StepTexts kStepTexts[] = {
    {"other-host", "other host: not examined"},
    {"other-notification", "not a URL-map notification"},
    {"friendly-referer", "friendly referer"},
    {"query-too-long", "security check: query string too long"},
    {"query-bad-text", "security check: query string has BadChar"},
    {"no-extension", "no extension"},
    {"public-file", "public file"},
    {"super-class", "super class: always refused"},
    {"same-host-referer", "common class: same-host referer"},
    {"no-referer", "common class: no referer (AllowNoReferer)"},
    {"foreign-referer", "common class: foreign referer"},
    {"token-valid", "advanced class: token valid"},
    {"token-invalid", "advanced class: token invalid"},
    {"token-valid", "media class: token valid"},
    {"not-player-agent", "media class: not a player agent"},
    {"token-invalid", "media class: token invalid"},
    {"no-class", "no class"},
    {"resource-exhausted", "resource exhausted: refused"},
};
static_assert(std::size(kStepTexts) == size_t(PolicyStep::ResourceExhausted) + 1);

const StepTexts* TextsOf(PolicyStep step) {
    const size_t index = size_t(step);
    return index < std::size(kStepTexts) ? &kStepTexts[index] : nullptr;
}

}  // namespace

std::string_view ReasonCode(const Verdict& verdict) {
    const StepTexts* texts = TextsOf(verdict.step);
    if (texts == nullptr) return "unknown";
    // A refused token says what was wrong with it.
    if (verdict.step == PolicyStep::AdvancedInvalidToken ||
        verdict.step == PolicyStep::MediaInvalidToken) {
        switch (verdict.token.state) {
            case TokenState::Missing:
                return "token-missing";
            case TokenState::UnknownKey:
                return "token-unknown-key";
            case TokenState::Expired:
                return "token-expired";
            case TokenState::OutOfScope:
                return "token-out-of-scope";
            case TokenState::OtherAddress:
                return "token-other-address";
            case TokenState::Valid:
            case TokenState::Invalid:
                break;
        }
        return verdict.expiredMinutes > 0 ? "token-expired" : "token-invalid";
    }
    return texts->reason;
}

const char* PolicyStepName(PolicyStep step) {
    const StepTexts* texts = TextsOf(step);
    return texts == nullptr ? "unknown" : texts->name;
}

}  // namespace qelmor
