/*
 * Maps each [KAVRO] key name to a FilterConfig member through one table, kConfigKeys, which drives
 * loading, describing and printing alike. LoadFilterConfig reads every key in one batch, truncates
 * texts to their capacity, parses numbers and flags, clamps TokenGrace, folds the lists and keys
 * the signed links. ConfigKeys exposes the table as ConfigKeyInfo entries in the same order, and
 * ConfigValueText maps an entry back to its row by position, so the two arrays must keep matching
 * indices.
 */
#include "filter/FilterConfig.h"

#include <array>
#include <iterator>
#include <stdexcept>
#include <variant>

#include "filter/SignedLink.h"
#include "platform/Platform.h"
#include "text/AsciiCase.h"
#include "text/DateRules.h"
#include "text/TextRules.h"

namespace qelmor {
namespace {

// A text member and the most bytes it keeps after loading.
struct TextKey {
    std::string FilterConfig::*field;
    size_t capacity;
};
using IntegerKey = int32_t FilterConfig::*;
using FlagKey = bool FilterConfig::*;

// The variant's alternative decides how the file value is parsed and printed.
struct ConfigKey {
    const char* name;
    std::variant<TextKey, IntegerKey, FlagKey> target;
};

// Row order is file order and the index shared by ConfigKeys, the read entries and the returned
// values. Names are matched as written here, so "Mediaaction" fills MediaAction.
const ConfigKey kConfigKeys[] = {
    {"DomainName", TextKey{&FilterConfig::DomainName, kShortTextCapacity}},
    {"FriendDomain", TextKey{&FilterConfig::FriendDomain, kTextCapacity}},
    {"PubFile", TextKey{&FilterConfig::PubFile, kTextCapacity}},
    {"OpenSecurity", &FilterConfig::OpenSecurity},
    {"PubKey", TextKey{&FilterConfig::PubKey, kShortTextCapacity}},
    {"PassMode", &FilterConfig::PassMode},
    {"EncryptMode", &FilterConfig::EncryptMode},
    {"CommonExt", TextKey{&FilterConfig::CommonExt, kTextCapacity}},
    {"CommonAction", &FilterConfig::CommonAction},
    {"AdvancedExt", TextKey{&FilterConfig::AdvancedExt, kTextCapacity}},
    {"AdvancedAction", &FilterConfig::AdvancedAction},
    {"MediaExt", TextKey{&FilterConfig::MediaExt, kTextCapacity}},
    {"PlayOnline", &FilterConfig::PlayOnline},
    {"Mediaaction", &FilterConfig::MediaAction},
    {"SuperExt", TextKey{&FilterConfig::SuperExt, kTextCapacity}},
    {"SuperAction", &FilterConfig::SuperAction},
    {"UrlLength", &FilterConfig::UrlLength},
    {"BadChar", TextKey{&FilterConfig::BadChar, kTextCapacity}},
    {"Title", TextKey{&FilterConfig::Title, kTextCapacity}},
    {"Alert", TextKey{&FilterConfig::Alert, kTextCapacity}},
    {"PauseTime", &FilterConfig::PauseTime},
    {"RedirectUrl", TextKey{&FilterConfig::RedirectUrl, kTextCapacity}},
    {"TokenGrace", &FilterConfig::TokenGrace},
    {"ReasonHeader", &FilterConfig::ReasonHeader},
    {"PubKeyOld", TextKey{&FilterConfig::PubKeyOld, kShortTextCapacity}},
    {"SignedLinks", &FilterConfig::SignedLinks},
    {"AllowNoReferer", &FilterConfig::AllowNoReferer},
    {"AdHost", TextKey{&FilterConfig::AdHost, kTextCapacity}},
    {"ReasonLog", &FilterConfig::ReasonLog},
};

constexpr size_t kKeyCount = std::size(kConfigKeys);

// Text keys report their capacity; numbers and flags report 0.
ConfigKeyInfo DescribeKey(const ConfigKey& key) {
    if (const auto* text = std::get_if<TextKey>(&key.target)) {
        return {key.name, ConfigKeyKind::Text, text->capacity};
    }
    const bool integer = std::holds_alternative<IntegerKey>(key.target);
    return {key.name, integer ? ConfigKeyKind::Integer : ConfigKeyKind::Flag, 0};
}

}  // namespace

std::span<const ConfigKeyInfo> ConfigKeys() {
    // A function-local static, built on the first call; C++ makes that initialisation thread-safe.
    static const auto infos = [] {
        std::array<ConfigKeyInfo, kKeyCount> all{};
        for (size_t i = 0; i < kKeyCount; ++i)
            all[i] = DescribeKey(kConfigKeys[i]);
        return all;
    }();
    return infos;
}

std::string ConfigValueText(const FilterConfig& config, const ConfigKeyInfo& key) {
    // The pointer difference recovers the row, so `key` must be an element of ConfigKeys() itself,
    // not a copy; the fourth entry gives row 3, OpenSecurity.
    const ConfigKey& entry = kConfigKeys[size_t(&key - ConfigKeys().data())];
    if (const auto* text = std::get_if<TextKey>(&entry.target)) return config.*(text->field);
    if (const auto* integer = std::get_if<IntegerKey>(&entry.target)) {
        return DecimalText(config.**integer);
    }
    // Neither text nor integer leaves FlagKey, so this get_if is never null.
    return config.**std::get_if<FlagKey>(&entry.target) ? "1" : "0";
}

// "0x1F" is hexadecimal in the file; ParseInteger reads it the same way as
// "$1F", which is the form it is rewritten to.
std::string ConfigNumberText(std::string_view fileText) {
    std::string text(fileText);
    // Needs more than two characters, so a bare "0x" stays as it is.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.replace(0, 2, "$");
    }
    return text;
}

void LoadFilterConfig(FilterConfig& config, const platform::IniFile& file) {
    // A default-constructed record supplies every fallback, so defaults live only in the member
    // initialisers.
    const FilterConfig defaults;
    // A text key falls back to its default; a number is read as text with an
    // empty fallback, and ParseInteger gives the default for it.
    std::array<IniEntry, kKeyCount> entries;
    for (size_t i = 0; i < kKeyCount; ++i) {
        const ConfigKey& key = kConfigKeys[i];
        const auto* text = std::get_if<TextKey>(&key.target);
        entries[i] = {key.name, text ? std::string_view(defaults.*(text->field)) : ""};
    }
    // The loop below indexes values exactly like entries and kConfigKeys.
    std::vector<std::string> values = file.Read(kConfigSection, entries, kIniReadBuffer);

    for (size_t i = 0; i < kKeyCount; ++i) {
        const ConfigKey& key = kConfigKeys[i];
        std::string& value = values[i];
        if (const auto* text = std::get_if<TextKey>(&key.target)) {
            // Truncation counts bytes: a 60-byte PubKey keeps its first 50.
            if (value.size() > text->capacity) value.resize(text->capacity);
            config.*(text->field) = std::move(value);
        } else if (const auto* integer = std::get_if<IntegerKey>(&key.target)) {
            config.** integer = ParseInteger(ConfigNumberText(value), defaults.**integer);
        } else if (const auto* flag = std::get_if<FlagKey>(&key.target)) {
            // Any nonzero number turns a flag on, "2" or "0x10" alike; the default enters
            // ParseInteger as 1 or 0.
            config.** flag = ParseInteger(ConfigNumberText(value), defaults.**flag ? 1 : 0) != 0;
        }
    }
    // Each minute of grace costs two digests (the minute before and the
    // one after) on every token that fails the current minute.
    if (config.TokenGrace < 0) config.TokenGrace = 0;
    // Clamping to 0 through 60 bounds a failing token at 121 digests per key: the current minute
    // plus two for each minute of grace.
    if (config.TokenGrace > kMaxTokenGrace) config.TokenGrace = kMaxTokenGrace;
    // Runs after every text key is set, so Folded matches the loaded lists.
    FoldLists(config);
    // Reset first, so a reload with SignedLinks off, or with keying failing, keeps no keys from
    // earlier settings.
    config.Signing = nullptr;
    if (config.SignedLinks) {
        // Without HMAC-SHA256 no link can be checked: the settings check
        // refuses such settings, and each link is refused meanwhile.
        try {
            // Only std::runtime_error is caught and leaves Signing null; any other exception
            // propagates.
            config.Signing = MakeSigningKeys(config.PubKey, config.PubKeyOld);
        } catch (const std::runtime_error&) {
        }
    }
}

void FoldLists(FilterConfig& config) {
    // The braced values fill FoldedLists in member order, so both must list the same fields in the
    // same sequence.
    config.Folded = {UpperAscii(config.FriendDomain), UpperAscii(config.PubFile),
                     UpperAscii(config.CommonExt),    UpperAscii(config.AdvancedExt),
                     UpperAscii(config.MediaExt),     UpperAscii(config.SuperExt)};
}

void LoadFilterConfig(FilterConfig& config, const std::string& path) {
    // Opens the path as a temporary IniFile and loads through the overload above.
    LoadFilterConfig(config, platform::IniFile(path));
}

}  // namespace qelmor
