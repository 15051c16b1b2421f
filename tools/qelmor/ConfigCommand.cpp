#include <cstdio>
#include <optional>
#include <string_view>

#include "filter/SettingsCheck.h"
#include "tools/qelmor/Commands.h"
#include "tools/qelmor/ConfigLint.h"
#include "tools/qelmor/Printing.h"

namespace qelmor::tool {
namespace {

constexpr OptionInfo kOptions[] = {kIniOption, {"--server-name", true}, {"--check", false}};

constexpr char kHelp[] = R"(Usage: qelmor config [--ini FILE] [--server-name NAME]
       qelmor config --check [--ini FILE]

Prints the configuration the filter loads from FILE (default: KAVRO.ini in
this folder): every key, whether its value came from the file or is the
default, and the value, with texts quoted (bytes that are not printable
ASCII as \xHH). Then what keeps the filter from registering with the file,
as "refused:" lines, the same checks the filter and the servers make:

  - a missing or unreadable file, or one of nothing but blanks
  - no [KAVRO] section; an unknown key that looks like a known one mistyped
  - AdvancedExt or MediaExt without a PubKey of your own
  - a NUL byte in a value

and warnings for common mistakes:

  - a [KAVRO] section without keys, or a second one; another unknown key, or
    a key given twice; a PubKey shorter than 16 bytes
  - a text longer than the filter keeps; a number or flag written as a word
    ("true", "yes"), which leaves the default
  - an extension in two lists (the class tested first wins); a well-known
    extension taken in by a longer entry (".rm" by ".rmvb"); a list entry
    without its dot ("jpg")
  - DomainName with blanks; a negative UrlLength; EncryptMode outside 0 to 3
  - TokenGrace above 10, or without effect (EncryptMode 0); with
    SignedLinks=1, an EncryptMode other than 0, which links leave unused,
    and a TokenGrace above 10, the minutes a link is taken past its expiry
  - DomainName set while the server may answer other host names, which the
    filter passes unexamined: --server-name NAME says the server answers
    NAME only (qelmor-serve --server-name, an nginx server_name beside a
    default_server that returns 444), and the warning becomes a check that
    NAME is the host the filter examines

With --check, prints only the lines the filter itself would write about the
file ("FILE: refused: ..." and "FILE: warning: ...") and exits 0 when the
filter takes the file: the check to run before a reload.

Exit status: 0 without warnings, 1 with warnings, 2 for a bad argument, 3
when the filter would refuse the file (with --check: 0 or 3).
)";

// What the filter and the servers make of the file: the filter's own
// checks, and the servers' refusal of a file that is not there.
std::vector<Finding> FilterFindings(const Setting& setting) {
    if (setting.iniState == SettingsFileState::Missing) {
        return {{FindingLevel::Refusal,
                 "not found; the servers run on the defaults, which guard nothing, only when "
                 "told to (allow_default_config, --allow-default-config)"}};
    }
    return CheckSettings(setting.iniState, setting.iniText, setting.config);
}

const char* LevelName(const Finding& finding) {
    return finding.level == FindingLevel::Refusal ? "refused" : "warning";
}

}  // namespace

int RunConfig(std::span<const std::string> args) {
    const Arguments arguments(args, kOptions);
    if (AnswersHelp(arguments, kHelp)) return 0;
    Setting setting = LoadSetting(arguments);
    const std::vector<Finding> findings = FilterFindings(setting);
    const bool refused = RefusesSettings(findings);
    if (arguments.Has("--check")) {
        if (arguments.Has("--server-name")) throw UsageError("--check takes no --server-name");
        for (const Finding& finding : findings) {
            std::printf("%s: %s: %s\n", setting.iniPath.c_str(), LevelName(finding),
                        finding.text.c_str());
        }
        return refused ? kExitRefused : 0;
    }
    FixDateAndClock(arguments, setting);
    const std::string& content = setting.iniText;

    std::printf("file: %s\n", setting.iniPath.c_str());
    for (const ConfigKeyInfo& key : ConfigKeys()) {
        const KeyReading reading = ReadKey(content, key);
        const std::string value = ConfigValueText(setting.config, key);
        std::printf("%-14s %-7s %s\n", key.name, reading.fromFile ? "file" : "default",
                    key.kind == ConfigKeyKind::Text ? Quoted(value).c_str() : value.c_str());
    }
    std::optional<std::string_view> serverName;
    if (const std::string* name = arguments.Value("--server-name")) {
        if (name->empty()) throw UsageError("--server-name needs a host name");
        serverName = *name;
    }
    for (const Finding& finding : findings)
        std::printf("%s: %s\n", LevelName(finding), finding.text.c_str());
    const std::vector<std::string> warnings = LintConfig(content, setting, serverName);
    for (const std::string& warning : warnings)
        std::printf("warning: %s\n", warning.c_str());
    if (refused) return kExitRefused;
    return warnings.empty() && findings.empty() ? 0 : 1;
}

}  // namespace qelmor::tool
