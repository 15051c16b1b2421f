/*
 * Lints a settings file beyond the filter's own checks. A Linter reads the raw file text and the
 * loaded FilterConfig, runs a fixed series of checks, and collects LintWarnings, each naming the
 * key it is about. Questions about what the filter would do go through a Prober, which calls the
 * filter's policy functions on the same config: which class an extension gets, whether a host is
 * examined, whether a browser is refused. ReadKey tells whether a key's written value is the one
 * in force, and ConfigCommand uses it too. LintConfig builds a new Linter for each call.
 */
#include "tools/qelmor/ConfigLint.h"

#include <algorithm>
#include <cctype>

#include "text/AsciiCase.h"
#include "text/IniText.h"
#include "text/TextRules.h"
#include "tools/qelmor/Commands.h"
#include "tools/qelmor/PolicyRun.h"
#include "tools/qelmor/Printing.h"

namespace qelmor::tool {
namespace {

// Formats that browsers play themselves (<video>, hls.js, dash.js), with
// their own user agents rather than a media player's.
constexpr std::string_view kBrowserFormats[] = {".mp4", ".webm", ".m3u8", ".mpd"};
// A browser as it names itself: what PlayOnline=1 is held against.
constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

// Pairs a list's key name with a pointer into the config being linted; the pointer is valid while
// that config lives.
struct ExtensionList {
    const char* key;
    const std::string* text;
};

bool IsListSeparator(char c) {
    return uint8_t(c) <= 0x20 || c == ',' || c == ';' || c == '|' || c == '/' || c == '\\';
}

std::vector<std::string_view> Words(std::string_view text) {
    // For example, "jpg, .gif|.png" gives "jpg", ".gif" and ".png"; runs of separators give no
    // empty words.
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsListSeparator(text[at]))
            ++at;
        size_t end = at;
        while (end < text.size() && !IsListSeparator(text[end]))
            ++end;
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

bool IsAlphanumeric(std::string_view text) {
    // The cast keeps a negative char away from std::isalnum. Empty text is not alphanumeric, so a
    // word that starts with a dot has no dotless part.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return std::isalnum(uint8_t(c)) != 0; });
}

// What an operator wrote as entries: ".wmv.rmvb" is ".wmv" and ".rmvb".
struct ListEntries {
    std::vector<std::string_view> extensions;
    std::vector<std::string_view> dotless;  // "jpg" in "jpg,gif"
};

ListEntries EntriesOf(std::string_view list) {
    ListEntries entries;
    for (std::string_view word : Words(list)) {
        // The part before the first dot is the dotless candidate: "jpg.gif" gives dotless "jpg"
        // and extension ".gif", while ".gif" gives only the extension.
        const size_t dot = word.find('.');
        if (IsAlphanumeric(word.substr(0, dot))) entries.dotless.push_back(word.substr(0, dot));
        size_t at = dot;
        while (at != std::string_view::npos) {
            const size_t next = word.find('.', at + 1);
            // When next is npos, next - at takes the rest of the word.
            const std::string_view entry = word.substr(at, next - at);
            // A lone "." (as in "a..b") is dropped.
            if (entry.size() > 1) entries.extensions.push_back(entry);
            at = next;
        }
    }
    return entries;
}

// A probe runs one made-up request through the filter's policy, so that
// each warning states what the filter does rather than what the tool
// thinks it does.
class Prober {
  public:
    Prober(const FilterConfig& config, const TokenClock& clock) : config_(config), clock_(clock) {}

    // The list whose class the policy gives a file with `extension`; null
    // for none.
    const char* ClassOf(std::string_view extension) const {
        // Relies on the filter's own ClassOfExtension, so the answer follows the filter's order of
        // testing the lists.
        switch (ClassOfExtension(extension, config_)) {
            case FileClass::Super:
                return "SuperExt";
            case FileClass::Common:
                return "CommonExt";
            case FileClass::Advanced:
                return "AdvancedExt";
            case FileClass::Media:
                return "MediaExt";
            case FileClass::None:
                break;
        }
        // FileClass::None, and any value the switch does not list, gives null.
        return nullptr;
    }

    bool RefusesEmptyQueryForLength() const {
        // Works on a copy with DomainName and FriendDomain cleared and OpenSecurity on, then runs
        // a request for /probe/file with no query string. It is true when the verdict is
        // QueryTooLong, which is what CheckUrlLength reports on.
        FilterConfig config = config_;
        config.DomainName.clear();
        config.FriendDomain.clear();
        config.OpenSecurity = true;
        PolicyRequest request;
        request.physicalPath = "/probe/file";
        return Step(request, config) == PolicyStep::QueryTooLong;
    }

    bool Examines(std::string_view host) const { return IsExaminedHost(host, config_); }

    // True only when PlayOnline is on and the filter's IsPlayerAgent rejects kBrowserAgent.
    bool RefusesBrowsers() const { return config_.PlayOnline && !IsPlayerAgent(kBrowserAgent); }

  private:
    PolicyStep Step(const PolicyRequest& request, const FilterConfig& config) const {
        // Each probe uses the current locale and the setting's clock; only the verdict's step is
        // kept.
        return RunPolicy(request, config, CurrentLocale(), clock_).verdict.step;
    }

    const FilterConfig& config_;
    TokenClock clock_;
};

class Linter {
  public:
    Linter(std::string_view content, const Setting& setting,
           std::optional<std::string_view> serverName)
        : content_(content),
          setting_(setting),
          serverName_(serverName),
          config_(setting.config),
          probe_(config_,
                 {setting.clock.date, setting.clock.time, setting.clock.time, setting.utcSeconds}) {
    }

    std::vector<LintWarning> Run() {
        // The checks below run in this order, and the warnings come out in the same order.
        if (!CheckFile()) return std::move(warnings_);
        for (const ConfigKeyInfo& key : ConfigKeys())
            CheckValue(key);
        CheckExtensionLists();
        CheckGuarded();
        CheckBrowserFormats();
        CheckRedirectUrl();
        CheckNoReferer();
        CheckDomainName();
        CheckHostBinding();
        CheckUrlLength();
        CheckEncryptMode();
        CheckTokenGrace();
        return std::move(warnings_);
    }

  private:
    void Warn(std::string text, const char* key = nullptr) {
        // key may be null for a warning about no single key, such as CheckGuarded's.
        warnings_.push_back({std::move(text), key});
    }

    // False when there is nothing in the file to look at. The filter's own
    // checks have said why.
    bool CheckFile() {
        if (setting_.iniState != SettingsFileState::Read) return false;
        // nullopt when the file has no config section, in which case no lint runs.
        return IniSectionKeys(content_, kConfigSection).has_value();
    }

    void CheckValue(const ConfigKeyInfo& key) {
        const KeyReading reading = ReadKey(content_, key);
        // A key absent from the file draws no warning.
        if (!reading.raw) return;
        const std::string_view raw = *reading.raw;
        if (key.kind == ConfigKeyKind::Text) {
            // For example, a 300-byte value with capacity 255 warns and shows the 255 bytes the
            // filter keeps.
            if (raw.size() > key.capacity) {
                Warn(std::string(key.name) + " is " + DecimalText(int32_t(raw.size())) +
                         " bytes long; the filter keeps the first " +
                         DecimalText(int32_t(key.capacity)) + ": " +
                         Quoted(ConfigValueText(config_, key)),
                     key.name);
            }
            return;
        }
        // fromFile false with a value present means ReadKey found text that is not a number, as in
        // PlayOnline=yes; an empty value is passed over.
        if (!reading.fromFile && !raw.empty()) {
            // A default-constructed FilterConfig supplies the default value that the warning
            // quotes.
            const FilterConfig defaults;
            Warn(std::string(key.name) + ": " + Quoted(raw) + " is not a number, so the default " +
                     ConfigValueText(defaults, key) + " applies" +
                     (key.kind == ConfigKeyKind::Flag ? " (write 1 for on, 0 for off)" : ""),
                 key.name);
        }
    }

    std::vector<ExtensionList> Lists() const {
        return {{"SuperExt", &config_.SuperExt},
                {"CommonExt", &config_.CommonExt},
                {"AdvancedExt", &config_.AdvancedExt},
                {"MediaExt", &config_.MediaExt}};
    }

    void CheckExtensionLists() {
        const std::vector<ExtensionList> lists = Lists();
        std::vector<std::string> listed;  // upper-cased, each once
        for (const ExtensionList& list : lists) {
            const ListEntries entries = EntriesOf(*list.text);
            for (std::string_view word : entries.dotless) {
                std::string extension(1, '.');
                extension += word;
                const char* taken = probe_.ClassOf(extension);
                // There is no warning when the policy already gives ".jpg" this list's class, for
                // instance through another entry of the same list.
                if (taken == nullptr || std::string_view(taken) != list.key) {
                    Warn(std::string(list.key) + ": " + Quoted(word) +
                             " has no dot; extensions are matched with theirs, so " +
                             Quoted(extension) + " files are not taken by " + list.key,
                         list.key);
                }
            }
            for (std::string_view extension : entries.extensions) {
                const std::string upper = UpperAscii(extension);
                // Each extension is checked once across all lists, whatever its case: ".JPG" in
                // SuperExt and ".jpg" in MediaExt give one check.
                if (std::find(listed.begin(), listed.end(), upper) != listed.end()) continue;
                listed.push_back(upper);
                CheckClassOfListed(extension, lists);
            }
        }
    }

    // A list is one text that a file's extension is looked for in, in the
    // order super, common, advanced, media: an extension listed in one list
    // is taken by an earlier one that holds it, even inside a longer entry
    // (".rm" by SuperExt=.rmvb). Containment that leaves every listed
    // extension its list's class (".m3u" beside ".m3u8") changes nothing.
    void CheckClassOfListed(std::string_view extension, const std::vector<ExtensionList>& lists) {
        std::vector<const char*> listing;  // the lists with it as an entry of their own
        for (const ExtensionList& list : lists) {
            const std::vector<std::string_view> entries = EntriesOf(*list.text).extensions;
            // An entry counts only when it equals the extension, ignoring case; containment is
            // handled further down.
            if (std::any_of(entries.begin(), entries.end(), [&](std::string_view entry) {
                    return EqualsNoCase(entry, extension);
                })) {
                listing.push_back(list.key);
            }
        }
        const char* taken = probe_.ClassOf(extension);
        // An extension in two or more lists gets one warning that names them all, such as ".gif"
        // is in CommonExt and MediaExt. The warning is keyed to the second list that holds it.
        if (listing.size() >= 2) {
            std::string names;
            for (size_t i = 0; i < listing.size(); ++i) {
                if (i > 0) names += i + 1 == listing.size() ? " and " : ", ";
                names += listing[i];
            }
            // taken is null when the policy gives none of the lists' classes, and the text then
            // says "none of them".
            Warn(Quoted(extension) + " is in " + names + "; the filter applies " +
                     (taken ? taken : "none of them") + ", the class it tests first",
                 listing[1]);
            return;
        }
        // With one list, a warning is given only when the policy assigns some other class; a null
        // class is left alone.
        if (listing.empty() || taken == nullptr || std::string_view(taken) == listing[0]) return;
        std::string holder = std::string(taken) + " contains it";
        for (const ExtensionList& list : lists) {
            if (std::string_view(list.key) != taken) continue;
            for (std::string_view entry : EntriesOf(*list.text).extensions) {
                // Names the taking list's first entry that contains the extension, such as ".rmvb"
                // for ".rm"; when none does, the plain "contains it" text stays.
                if (ContainsNoCase(entry, extension)) {
                    holder = std::string(taken) + "'s " + Quoted(entry) + " contains it";
                    break;
                }
            }
        }
        Warn(Quoted(extension) + " is listed in " + listing[0] + ", but " + holder +
                 "; the filter applies " + taken + ", the class it tests first",
             listing[0]);
    }

    bool ListsAnExtension() const {
        for (const std::string* list :
             {&config_.SuperExt, &config_.CommonExt, &config_.AdvancedExt, &config_.MediaExt}) {
            if (!EntriesOf(*list).extensions.empty()) return true;
        }
        return false;
    }

    // A section without keys has had the filter's own warning.
    void CheckGuarded() {
        const auto entries = IniSectionEntries(content_, kConfigSection);
        // Also skipped when the file has no config section at all.
        if (!entries || entries->empty() || ListsAnExtension()) return;
        Warn(
            "no list names an extension (SuperExt, CommonExt, AdvancedExt, MediaExt): the filter "
            "guards nothing");
    }

    void CheckBrowserFormats() {
        if (!probe_.RefusesBrowsers()) return;
        std::string formats;
        for (std::string_view format : kBrowserFormats) {
            const char* taken = probe_.ClassOf(format);
            // Only formats the policy puts in the media class count: with MediaExt=.mp4,.flv and
            // PlayOnline=1, only ".mp4" is named.
            if (taken == nullptr || std::string_view(taken) != "MediaExt") continue;
            formats += (formats.empty() ? "" : ", ") + Quoted(format);
        }
        if (formats.empty()) return;
        Warn("PlayOnline is 1 and MediaExt takes " + formats +
                 ", which browsers play themselves (<video>, hls.js): a browser is no media "
                 "player, so every one is refused (not-player-agent); set PlayOnline=0",
             "PlayOnline");
    }

    // The block page is shown only for a guarded class whose action asks
    // for it.
    void CheckRedirectUrl() {
        // Only the default RedirectUrl is checked, compared against a new FilterConfig's value.
        if (config_.RedirectUrl != FilterConfig{}.RedirectUrl) return;
        const std::pair<const std::string*, bool> classes[] = {
            {&config_.SuperExt, config_.SuperAction},
            {&config_.CommonExt, config_.CommonAction},
            {&config_.AdvancedExt, config_.AdvancedAction},
            {&config_.MediaExt, config_.MediaAction},
        };
        // A class counts when its action flag is set and its list holds at least one extension
        // entry.
        const bool blockPage = std::any_of(
            std::begin(classes), std::end(classes),
            [](const auto& c) { return c.second && !EntriesOf(*c.first).extensions.empty(); });
        if (!blockPage) return;
        Warn("RedirectUrl is the default " + Quoted(config_.RedirectUrl) +
                 ": the block page sends a refused visitor to their own machine; set it to a "
                 "page of the site",
             "RedirectUrl");
    }

    void CheckNoReferer() {
        // Warns only when CommonExt holds an extension.
        if (!config_.AllowNoReferer || EntriesOf(config_.CommonExt).extensions.empty()) return;
        Warn(
            "AllowNoReferer is 1: any page can show the common files by adding "
            "referrerpolicy=\"no-referrer\" to its links",
            "AllowNoReferer");
    }

    void CheckDomainName() {
        const std::string& name = config_.DomainName;
        const std::string_view trimmed = TrimText(name);
        if (trimmed.empty()) return;
        // Checks the untrimmed value, so any byte up to 0x20 counts as a blank, whether leading,
        // trailing or inside.
        if (std::none_of(name.begin(), name.end(), [](char c) { return uint8_t(c) <= 0x20; })) {
            return;
        }
        std::string text = "DomainName " + Quoted(name) + " has blanks";
        // Asks the filter about the trimmed name: for " example.org" it asks whether "example.org"
        // is examined.
        if (!probe_.Examines(trimmed)) {
            text += ": no Host header equals it, so a request for " + Quoted(trimmed) +
                    " is not examined";
        }
        Warn(text, "DomainName");
    }

    // The filter passes every other host unexamined; only a server that
    // answers no other name keeps them from the files.
    void CheckHostBinding() {
        const std::string_view domain = TrimText(config_.DomainName);
        if (domain.empty()) return;
        // Without --server-name this warning is given whenever DomainName is set, so such a file
        // makes qelmor config exit 1.
        if (!serverName_) {
            Warn("DomainName is " + Quoted(config_.DomainName) +
                     ": requests for any other host name are served unexamined unless the server "
                     "answers this name only (qelmor-serve --server-name " +
                     std::string(domain) +
                     "; nginx: server_name with a default_server that returns 444); say so with "
                     "--server-name",
                 "DomainName");
        } else if (!probe_.Examines(*serverName_)) {
            // With a server name, the warning is given only when the filter would not examine that
            // host.
            Warn("the server answers " + Quoted(*serverName_) + " but DomainName is " +
                     Quoted(config_.DomainName) + ": requests for " + Quoted(*serverName_) +
                     " are served unexamined",
                 "DomainName");
        }
    }

    void CheckUrlLength() {
        // Zero and positive lengths draw no warning.
        if (config_.UrlLength >= 0) return;
        std::string text = "UrlLength is " + DecimalText(config_.UrlLength);
        if (probe_.RefusesEmptyQueryForLength()) {
            text +=
                ": with OpenSecurity on, every request gets the length message, even one "
                "without a query string";
            // The probe ran with OpenSecurity on, and this note tells when the file has it off.
            if (!config_.OpenSecurity) text += " (OpenSecurity is 0 now)";
        } else {
            text += ", a negative length";
        }
        Warn(text, "UrlLength");
    }

    void CheckEncryptMode() {
        if (config_.SignedLinks) {
            // Links replace the tokens of every mode: a mode written there
            // promises a check that is not made.
            if (config_.EncryptMode != 0) {
                Warn("EncryptMode " + DecimalText(config_.EncryptMode) +
                         " is not used with SignedLinks=1: the advanced and media classes take "
                         "signed links instead of its tokens",
                     "EncryptMode");
            }
            return;
        }
        // Asks the filter's own token input, built for an empty address, whether this mode can
        // give a valid input at all.
        if (TokenInputAt("", setting_).valid) return;
        Warn("EncryptMode " + DecimalText(config_.EncryptMode) +
                 " is outside 0 to 3: no token can be valid, so every advanced and media file is "
                 "refused",
             "EncryptMode");
    }

    void CheckTokenGrace() {
        const int32_t grace = config_.TokenGrace;
        if (const std::optional<std::string_view> raw =
                FindIniValue(content_, kConfigSection, "TokenGrace")) {
            // Parses the written text with the in-force grace as the fallback, so a non-number
            // gives back `grace` and draws no warning here; CheckValue has already reported it.
            const int32_t written = ParseInteger(ConfigNumberText(*raw), grace);
            // A difference means the filter moved the written number into 0 to kMaxTokenGrace.
            if (written != grace) {
                Warn("TokenGrace " + DecimalText(written) + " is outside 0 to " +
                         DecimalText(kMaxTokenGrace) + ": taken as " + DecimalText(grace),
                     "TokenGrace");
            }
        }
        if (config_.SignedLinks) {
            // Here the grace is how long past its expiry a link is taken,
            // for a page server's clock behind the filter's.
            if (grace > kTokenGraceWarning) {
                Warn("TokenGrace " + DecimalText(grace) + ": a signed link is taken up to " +
                         DecimalText(grace) + " minutes past its expiry",
                     "TokenGrace");
            }
        } else if (grace > 0 && config_.EncryptMode == 0) {
            // The branches exclude each other: with EncryptMode 0, only this no-effect warning is
            // given, however large the grace.
            Warn("TokenGrace has no effect with EncryptMode 0, whose tokens carry no time",
                 "TokenGrace");
        } else if (grace > kTokenGraceWarning) {
            // For example, grace 12 gives "up to 13 minutes" and "up to 24 more digests".
            Warn("TokenGrace " + DecimalText(grace) + ": a copied link works for up to " +
                     DecimalText(grace + 1) +
                     " minutes, and every token that fails the current "
                     "minute costs up to " +
                     DecimalText(2 * grace) + " more digests",
                 "TokenGrace");
        }
    }

    // Beyond this a copied link lives long enough to be passed around.
    static constexpr int32_t kTokenGraceWarning = 10;

    // content_ and serverName_ are views, so the caller's text and name must outlive the Linter.
    std::string_view content_;
    const Setting& setting_;
    std::optional<std::string_view> serverName_;
    // Declared before probe_, which is built from it; declaring probe_ first would hand the Prober
    // an unbound reference.
    const FilterConfig& config_;
    Prober probe_;
    // Run moves this out, so a Linter gives its warnings only once.
    std::vector<LintWarning> warnings_;
};

}  // namespace

KeyReading ReadKey(std::string_view content, const ConfigKeyInfo& key) {
    KeyReading reading;
    // When the key is absent, raw is nullopt and the reading is returned without fromFile being
    // set here.
    reading.raw = FindIniValue(content, kConfigSection, key.name);
    if (!reading.raw) return reading;
    if (key.kind == ConfigKeyKind::Text) {
        // Any text value found counts as written in the file, even an empty one.
        reading.fromFile = true;
    } else {
        // ParseInteger answers with the caller's fallback for a text it does
        // not take as a number: two fallbacks, two answers.
        const std::string number = ConfigNumberText(*reading.raw);
        // For example, "7" parses to 7 with both fallbacks, so fromFile is true; "yes" gives 0 and
        // 1, so the default is in force.
        reading.fromFile = ParseInteger(number, 0) == ParseInteger(number, 1);
    }
    return reading;
}

std::vector<LintWarning> LintConfig(std::string_view content, const Setting& setting,
                                    std::optional<std::string_view> serverName) {
    // Each call builds a fresh Linter, whose Run moves its warnings out.
    return Linter(content, setting, serverName).Run();
}

}  // namespace qelmor::tool
