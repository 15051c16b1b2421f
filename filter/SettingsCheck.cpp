/*
 * Checks a settings file's text, and the config loaded from it, and turns each problem into a
 * Finding that either refuses the file or only warns. CheckSettings sorts by file state first: a
 * missing file gives no findings, and an unreadable one or one that is not a regular file gives a
 * single refusal. A file that was read goes through Checker, which stops at a refusal about the
 * file's shape and otherwise runs every later check, gathering all findings. GuardedClasses,
 * CompareGuarded and GuardSummary describe what the settings guard, for a reload's warning and the
 * line said once the settings are in force.
 */
#include "filter/SettingsCheck.h"

#include <algorithm>
#include <cstdio>

#include "platform/Platform.h"
#include "text/AsciiCase.h"
#include "text/IniText.h"
#include "text/TextRules.h"

namespace qelmor {
namespace {

// A mistyped name lies this close to the name meant; unrelated keys of
// other programs lie further from every name of ours.
constexpr size_t kTypoDistance = 2;
// Shorter keys can be found by trying.
constexpr size_t kShortKey = 16;

bool IsBlankByte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The UTF-8 byte order mark is dropped first, so a file holding only the mark and whitespace still
// reads as blank; empty text is blank too, since all_of over nothing is true.
bool HoldsNothingButBlanks(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return std::all_of(text.begin(), text.end(), IsBlankByte);
}

// A name or value as a log line can carry it: control bytes as \xHH.
std::string Shown(std::string_view text) {
    std::string shown = "\"";
    for (const char c : text) {
        if (uint8_t(c) < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(c)));
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown + "\"";
}

// Yields the first entry of ConfigKeys whose name IniNamesMatch accepts, so names it treats as
// equal map to the same entry; null when none does.
const ConfigKeyInfo* KnownKey(std::string_view name) {
    for (const ConfigKeyInfo& key : ConfigKeys()) {
        if (IniNamesMatch(name, key.name)) return &key;
    }
    return nullptr;
}

// An extension list counts as set only when TrimText leaves something of it, so a list of blanks
// guards no class.
bool IsSet(const std::string& list) {
    return !TrimText(list).empty();
}

class Checker {
  public:
    Checker(std::string_view text, const FilterConfig& config) : text_(text), config_(config) {}

    // The first two refusals return at once, because there are no entries to check. An empty
    // section only warns, and the checks of the loaded config still run.
    std::vector<Finding> Run() {
        if (HoldsNothingButBlanks(text_)) {
            Refuse(
                "it holds nothing but blanks, as a file caught half written does; replace "
                "KAVRO.ini whole (write a new file, then rename it over the old one)");
            return std::move(findings_);
        }
        // No value here means the section is absent, which is distinct from a section with no
        // keys.
        const auto entries = IniSectionEntries(text_, kConfigSection);
        if (!entries) {
            Refuse(std::string("it has no [") + kConfigSection + "] section, so it sets nothing");
            return std::move(findings_);
        }
        if (entries->empty()) {
            Warn(std::string("its [") + kConfigSection +
                 "] section has no keys: the filter guards nothing");
        }
        if (IniSectionCount(text_, kConfigSection) > 1) {
            Warn(std::string("it has a second [") + kConfigSection +
                 "] section; the filter reads only the first");
        }
        CheckEntries(*entries);
        CheckKey();
        CheckSigning();
        CheckAdHost();
        return std::move(findings_);
    }

  private:
    void Refuse(std::string text) { findings_.push_back({FindingLevel::Refusal, std::move(text)}); }
    void Warn(std::string text) { findings_.push_back({FindingLevel::Warning, std::move(text)}); }

    // The NUL check comes before the key lookup, so a NUL byte is refused even in the value of an
    // unknown key. Unknown keys skip the duplicate count.
    void CheckEntries(const std::vector<IniEntryText>& entries) {
        std::vector<const ConfigKeyInfo*> seen;
        for (const IniEntryText& entry : entries) {
            if (entry.value.find('\0') != std::string_view::npos) {
                Refuse("the value of " + Shown(entry.name) +
                       " holds a NUL byte, where a reader stops: what the filter would read "
                       "is not what the file says");
            }
            const ConfigKeyInfo* key = KnownKey(entry.name);
            if (key == nullptr) {
                if (const char* meant = MistypedKeyOf(entry.name)) {
                    Refuse("unknown key " + Shown(entry.name) + " looks like " + meant +
                           " mistyped; as written the filter would ignore it");
                } else {
                    Warn("unknown key " + Shown(entry.name) + "; the filter ignores it");
                }
                continue;
            }
            // Tells a PubKey left out, where the config keeps its default, apart from one that is
            // written.
            keyWritten_ = keyWritten_ || std::string_view(key->name) == "PubKey";
            // Keys are compared by their ConfigKeys entry, and the warning fires only when exactly
            // one earlier copy exists. Example: three copies of a key give one warning, on the
            // second.
            if (std::count(seen.begin(), seen.end(), key) == 1) {
                Warn(std::string(key->name) +
                     " is given more than once; the filter reads the first");
            }
            seen.push_back(key);
        }
    }

    // The key is judged only when AdvancedExt or MediaExt is set. Each refusal returns, so a file
    // gets at most one about PubKey, and a refused key gets no length warning. Example: with
    // MediaExt set and a written key of 10 bytes, the result is one warning, 10 against 16.
    void CheckKey() {
        const char* tokened = IsSet(config_.AdvancedExt) ? "AdvancedExt"
                              : IsSet(config_.MediaExt)  ? "MediaExt"
                                                         : nullptr;
        const std::string& key = config_.PubKey;
        const bool written = keyWritten_;
        if (tokened != nullptr) {
            const std::string need = std::string(tokened) + " needs tokens, but ";
            const std::string own = "; set a key of your own (qelmor keygen makes one)";
            if (!written) return Refuse(need + "PubKey is not set, so anyone can make them" + own);
            if (key.empty()) return Refuse(need + "PubKey is empty, so anyone can make them" + own);
            if (key == FilterConfig{}.PubKey) {
                return Refuse(need + "PubKey is the default that every copy of qelmor knows" + own);
            }
        }
        // A key matters only where tokens are needed.
        if (tokened != nullptr && key.size() < kShortKey) {
            Warn("PubKey is " + DecimalText(int32_t(key.size())) + " bytes long; a key of " +
                 DecimalText(int32_t(kShortKey)) +
                 " or more cannot be found by trying (qelmor keygen makes one)");
        }
    }

    // The retiring key is a key all the same: what refuses PubKey refuses
    // it. Kept past the roll, it keeps every old link alive.
    void CheckSigning() {
        const std::string& old = config_.PubKeyOld;
        // This refusal does not return, so the checks of the old key still run after it.
        if (config_.SignedLinks && config_.Signing == nullptr) {
            Refuse(
                "SignedLinks needs HMAC-SHA256, which this system does not offer: no link could "
                "be checked");
        }
        // An empty old key means no roll is under way, and nothing is said.
        if (old.empty()) return;
        if (old == FilterConfig{}.PubKey) {
            return Refuse("PubKeyOld is the default that every copy of qelmor knows, so anyone "
                          "can make tokens of it; leave it out");
        }
        if (old == config_.PubKey) {
            return Warn("PubKeyOld is the same as PubKey; it changes nothing");
        }
        Warn("PubKeyOld is set: tokens and links of the old key (" + KeyFingerprint(old) +
             ") are still taken; remove it once the longest of them has expired");
    }

    // The host goes into the page as part of an unquoted attribute: a byte
    // a host name has no use for would end it, or add one of its own.
    void CheckAdHost() {
        // An empty AdHost passes, since the loop never runs. The first byte outside the set
        // refuses and returns, so at most one finding.
        for (const char c : config_.AdHost) {
            const bool hostByte = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                                  c == '[' || c == ']';
            if (!hostByte) {
                return Refuse("AdHost " + Shown(config_.AdHost) +
                              " is not a host name (letters, digits, '-', '.', and a port "
                              "after ':'); leave it empty for a block page without the frame");
            }
        }
    }

    std::string_view text_;
    const FilterConfig& config_;
    std::vector<Finding> findings_;
    bool keyWritten_ = false;  // PubKey is among the section's entries
};

}  // namespace

// Both names are compared upper-cased, and the first key in ConfigKeys order within the distance
// wins. Example: PUBKY lies at distance 1 from PUBKEY, so the result is "PubKey".
const char* MistypedKeyOf(std::string_view name) {
    const std::string upper = UpperAscii(name);
    for (const ConfigKeyInfo& key : ConfigKeys()) {
        if (EditDistance(upper, UpperAscii(key.name)) <= kTypoDistance) return key.name;
    }
    return nullptr;
}

// A missing file is not refused here: the caller decides whether defaults may run. For an
// unreadable file the text is never looked at.
std::vector<Finding> CheckSettings(SettingsFileState state, std::string_view text,
                                   const FilterConfig& config) {
    switch (state) {
        case SettingsFileState::Missing:
            return {};
        case SettingsFileState::NotARegularFile:
        case SettingsFileState::Unreadable:
            return {{FindingLevel::Refusal,
                     "it cannot be read (not a regular file, or no leave to read it)"}};
        case SettingsFileState::Read:
            break;
    }
    return Checker(text, config).Run();
}

bool RefusesSettings(const std::vector<Finding>& findings) {
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.level == FindingLevel::Refusal; });
}

// The names are string literals, so the views stay valid after the config is gone.
std::vector<std::string_view> GuardedClasses(const FilterConfig& config) {
    std::vector<std::string_view> classes;
    if (IsSet(config.SuperExt)) classes.push_back("super");
    if (IsSet(config.CommonExt)) classes.push_back("common");
    if (IsSet(config.AdvancedExt)) classes.push_back("advanced");
    if (IsSet(config.MediaExt)) classes.push_back("media");
    return classes;
}

// Only classes dropped count; classes added give no warning. Example: previous guarding super and
// media, next guarding only super, gives "no longer media".
std::optional<Finding> CompareGuarded(const FilterConfig& previous, const FilterConfig& next) {
    const std::vector<std::string_view> now = GuardedClasses(next);
    std::string dropped;
    for (std::string_view name : GuardedClasses(previous)) {
        if (std::find(now.begin(), now.end(), name) != now.end()) continue;
        dropped += (dropped.empty() ? "" : ", ") + std::string(name);
    }
    if (dropped.empty()) return std::nullopt;
    return Finding{FindingLevel::Warning,
                   "these settings guard fewer classes than the ones they replace: no longer " +
                       dropped + " (a file caught half written? replace KAVRO.ini whole)"};
}

// Example result: "guarding super, common; signed links; every host; key <fingerprint>; from
// <path>". EncryptMode is shown only when signed links are off.
std::string GuardSummary(const FilterConfig& config, SettingsFileState state,
                         std::string_view path) {
    std::string line = "guarding ";
    const std::vector<std::string_view> classes = GuardedClasses(config);
    if (classes.empty()) line += "nothing";
    for (size_t i = 0; i < classes.size(); ++i) {
        line += (i == 0 ? "" : ", ") + std::string(classes[i]);
    }
    line += config.SignedLinks ? std::string("; signed links")
                               : "; EncryptMode " + DecimalText(config.EncryptMode);
    line += TrimText(config.DomainName).empty() ? std::string("; every host")
                                                : "; DomainName " + Shown(config.DomainName);
    std::string fingerprint;
    // A KeyFingerprint that throws turns into "unknown" rather than leaving the line unbuilt.
    try {
        fingerprint = KeyFingerprint(config.PubKey);
    } catch (...) {
        fingerprint = "unknown";
    }
    line += "; key " + fingerprint;
    if (!config.PubKeyOld.empty()) {
        try {
            line += ", old key " + KeyFingerprint(config.PubKeyOld);
        } catch (...) {
            line += ", old key unknown";
        }
    }
    line += "; from " + std::string(path);
    if (state == SettingsFileState::Missing) line += " (not found: every key at its default)";
    return line;
}

}  // namespace qelmor
