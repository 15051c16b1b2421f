/*
 * Runs `qelmor config`. It loads the settings file the filter would read, runs the filter's own
 * checks and the tool's lint over it, and prints one of three things: the key table with its
 * findings, one JSON object, or, with --check, only the filter's own lines. Filter findings get
 * their key from KeyNamedIn; lint warnings bring theirs. Both kinds become Reports. The exit
 * status is decided by refusals first, then by whether any report exists.
 */
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filter/SettingsCheck.h"
#include "tools/qelmor/Commands.h"
#include "tools/qelmor/ConfigLint.h"
#include "tools/qelmor/Printing.h"

namespace qelmor::tool {
namespace {

// --ini and --server-name take a value; --check and --json are flags, so "--json=1" is refused by
// Arguments.
constexpr OptionInfo kOptions[] = {
    kIniOption, {"--server-name", true}, {"--check", false}, {"--json", false}};

constexpr char kHelp[] = R"(Usage: qelmor config [--ini FILE] [--server-name NAME] [--json]
       qelmor config --check [--ini FILE]

Prints the configuration the filter loads from FILE (default: KAVRO.ini in
this folder, else the installed filter's; see FILES in qelmor(1)): every
key, whether its value came from the file or is the default, and the value,
with texts quoted (bytes that are not printable ASCII as \xHH). Then what
keeps the filter from registering with the file, as "refused:" lines, the
same checks the filter and the servers make:

  - a missing or unreadable file, or one of nothing but blanks
  - no [KAVRO] section; an unknown key that looks like a known one mistyped
  - AdvancedExt or MediaExt without a PubKey of your own
  - a NUL byte in a value

and warnings for common mistakes:

  - a [KAVRO] section without keys, or a second one; another unknown key, or
    a key given twice; a PubKey shorter than 16 bytes
  - no list names an extension: the filter guards nothing
  - a text longer than the filter keeps; a number or flag written as a word
    ("true", "yes"), which leaves the default
  - an extension in two lists, or taken by an earlier list's longer entry
    (".rm" in MediaExt, ".rmvb" in SuperExt): the class tested first wins;
    a list entry without its dot ("jpg")
  - PlayOnline=1 with a format browsers play themselves (.mp4, .webm,
    .m3u8, .mpd) in MediaExt: every browser is refused (not-player-agent)
  - RedirectUrl left at http://localhost/ while a class shows the block page
  - AllowNoReferer=1 with CommonExt: any page can hotlink the common files
    by adding referrerpolicy="no-referrer" to its links
  - DomainName with blanks; a negative UrlLength; EncryptMode outside 0 to 3
  - TokenGrace above 10, or without effect (EncryptMode 0); with
    SignedLinks=1, an EncryptMode other than 0, which links leave unused,
    and a TokenGrace above 10, the minutes a link is taken past its expiry
  - DomainName set while the server may answer other host names, which the
    filter passes unexamined: --server-name NAME says the server answers
    NAME only (qelmor-serve --server-name, an nginx server_name beside a
    default_server that returns 444), and the warning becomes a check that
    NAME is the host the filter examines

--json prints one object instead: "file", "findings" (each with "level",
"refused" or "warning", "text" and "key", the key it is about or null) and
"keys" (each with "name", "source", "file" or "default", and "value", a
number or a string).

With --check, prints only the lines the filter itself would write about the
file ("FILE: refused: ..." and "FILE: warning: ...") and exits 0 when the
filter takes the file: the check a server's reload makes.

Exit status: 0 without warnings, 1 with warnings only, 2 for a bad argument,
3 when the filter would refuse the file (with --check: 0 or 3). A reload
that takes warnings:  qelmor config; [ $? -le 1 ] && nginx -s reload
)";

// What the filter and the servers make of the file: the filter's own
// checks, and the servers' refusal of a file that is not there.
std::vector<Finding> FilterFindings(const Setting& setting) {
    // A missing file never reaches CheckSettings; it yields one refusal, whose wording mentions
    // this folder only when iniNamed is false.
    if (setting.iniState == SettingsFileState::Missing) {
        return {{FindingLevel::Refusal,
                 std::string(setting.iniNamed ? "not found"
                                              : "not found, nor a KAVRO.ini in this folder") +
                     "; the servers run on the defaults, which guard nothing, only when "
                     "told to (allow_default_config, --allow-default-config)"}};
    }
    // For any other state, the findings come from the filter's own check of the file's state, text
    // and parsed config.
    return CheckSettings(setting.iniState, setting.iniText, setting.config);
}

const char* LevelName(FindingLevel level) {
    // Any level other than Refusal prints as "warning".
    return level == FindingLevel::Refusal ? "refused" : "warning";
}

bool IsNameByte(char c) {
    // Only ASCII letters and digits count, so '_', '-', spaces and punctuation end a word for
    // KeyNamedIn.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The key a finding of the filter is about: the first key it names as a
// word ("MediaExt needs tokens, but PubKey ..." is about MediaExt).
const char* KeyNamedIn(std::string_view text) {
    // Keeps the earliest whole-word key in the text. For "MediaExt needs tokens, but PubKey ...",
    // MediaExt at 0 beats PubKey further on. The result is null when no key appears as a word.
    const char* found = nullptr;
    size_t foundAt = std::string_view::npos;
    for (const ConfigKeyInfo& key : ConfigKeys()) {
        const std::string_view name = key.name;
        // Stops once an occurrence lies past the best one so far, since a later one cannot win.
        for (size_t at = text.find(name); at != std::string_view::npos && at <= foundAt;
             at = text.find(name, at + 1)) {
            const size_t end = at + name.size();
            // Skips a match that touches a letter or digit on either side, so a key inside a
            // longer word is not taken.
            if ((at > 0 && IsNameByte(text[at - 1])) ||
                (end < text.size() && IsNameByte(text[end])))
                continue;
            // An earlier position wins outright; at an equal position the longer name wins.
            if (at < foundAt || std::string_view(found).size() < name.size()) {
                found = key.name;
                foundAt = at;
            }
            // Only the first whole-word occurrence of each key is considered.
            break;
        }
    }
    return found;
}

struct Report {
    FindingLevel level;
    std::string text;
    // Null when the text names no key; it is printed as JSON null.
    const char* key;
};

void PrintJson(const Setting& setting, const std::vector<Report>& reports, bool withKeys) {
    // The whole object is built in one string and written with a single fputs.
    std::string out = "{\"file\":" + JsonString(setting.iniPath) + ",\"findings\":[";
    for (size_t i = 0; i < reports.size(); ++i) {
        const Report& report = reports[i];
        out += std::string(i == 0 ? "" : ",") + "{\"level\":\"" + LevelName(report.level) +
               "\",\"text\":" + JsonString(report.text) +
               ",\"key\":" + (report.key ? JsonString(report.key) : "null") + "}";
    }
    out += "],\"keys\":[";
    bool first = true;
    // When withKeys is false, an empty span keeps the "keys" array in the output but leaves it
    // empty.
    for (const ConfigKeyInfo& key : withKeys ? ConfigKeys() : std::span<const ConfigKeyInfo>()) {
        const std::string value = ConfigValueText(setting.config, key);
        // Number and flag values go out unquoted as JSON numbers; only Text keys become JSON
        // strings.
        out += std::string(first ? "" : ",") + "{\"name\":" + JsonString(key.name) +
               ",\"source\":\"" + (ReadKey(setting.iniText, key).fromFile ? "file" : "default") +
               "\",\"value\":" + (key.kind == ConfigKeyKind::Text ? JsonString(value) : value) +
               "}";
        first = false;
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace

int RunConfig(std::span<const std::string> args) {
    const Arguments arguments(args, kOptions);
    if (AnswersHelp(arguments, kHelp)) return 0;
    std::optional<std::string_view> serverName;
    if (const std::string* name = arguments.Value("--server-name")) {
        // --server-name only feeds the lint, which --check does not run, so the two options
        // together are refused.
        if (arguments.Has("--check")) throw UsageError("--check takes no --server-name");
        // "--server-name=" passes CheckShape with an empty value, so it is caught here.
        if (name->empty()) throw UsageError("--server-name needs a host name");
        serverName = *name;
    }
    if (arguments.Has("--check") && arguments.Has("--json")) {
        throw UsageError("--check takes no --json");
    }
    Setting setting = LoadSetting(arguments);
    FixDateAndClock(arguments, setting);
    const std::vector<Finding> findings = FilterFindings(setting);
    // Refusal is decided from the filter's findings alone; lint warnings never refuse a file.
    const bool refused = RefusesSettings(findings);
    NoteIniState("config", setting);
    if (arguments.Has("--check")) {
        // With --check, warnings do not change the exit status: it is 0 or kExitRefused only.
        for (const Finding& finding : findings) {
            std::printf("%s: %s: %s\n", setting.iniPath.c_str(), LevelName(finding.level),
                        finding.text.c_str());
        }
        return refused ? kExitRefused : 0;
    }
    // A file that is there but cannot be read says nothing of the keys: no
    // table of defaults that it does not hold.
    const bool unreadable = setting.iniState == SettingsFileState::NotARegularFile ||
                            setting.iniState == SettingsFileState::Unreadable;
    // Goes to standard error, so standard output holds only the table or the JSON.
    if (unreadable) std::fprintf(stderr, "qelmor config: %s\n", IniProblem(setting).c_str());

    std::vector<Report> reports;
    // Filter findings get their key by searching their own text.
    for (const Finding& finding : findings)
        reports.push_back({finding.level, finding.text, KeyNamedIn(finding.text)});
    // Lint warnings are all at Warning level, carry their own key, and follow the filter's
    // findings in the output.
    for (LintWarning& warning : LintConfig(setting.iniText, setting, serverName))
        reports.push_back({FindingLevel::Warning, std::move(warning.text), warning.key});

    if (arguments.Has("--json")) {
        // For an unreadable file the JSON also omits the keys.
        PrintJson(setting, reports, !unreadable);
    } else {
        std::printf("file: %s\n", setting.iniPath.c_str());
        for (const ConfigKeyInfo& key :
             unreadable ? std::span<const ConfigKeyInfo>() : ConfigKeys()) {
            const KeyReading reading = ReadKey(setting.iniText, key);
            const std::string value = ConfigValueText(setting.config, key);
            // The widths line name and source up in columns; only Text values are quoted.
            std::printf("%-14s %-7s %s\n", key.name, reading.fromFile ? "file" : "default",
                        key.kind == ConfigKeyKind::Text ? Quoted(value).c_str() : value.c_str());
        }
        for (const Report& report : reports)
            std::printf("%s: %s\n", LevelName(report.level), report.text.c_str());
    }
    // Refusal outranks warnings, so a refused file exits 3 even when it also has warnings.
    // Otherwise one warning or more gives 1; for example, two warnings and no refusal exit 1.
    if (refused) return kExitRefused;
    return reports.empty() ? 0 : 1;
}

}  // namespace qelmor::tool
