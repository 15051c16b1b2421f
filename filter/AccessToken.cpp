#include "filter/AccessToken.h"

#include "digest/Md5.h"
#include "text/AsciiCase.h"
#include "text/TextRules.h"

namespace qelmor {
namespace {

constexpr std::string_view kTokenName = "KAVRO=";

// Where "kavro=" starts in any case, counted from 1; 0 when it is absent.
// Every request with a token looks: a letter with 0x20 set is its lower
// case, which spares folding each byte on the way.
int64_t TokenNamePos(std::string_view source) {
    static_assert(kTokenName.size() == 6 && kTokenName.back() == '=');
    if (source.size() < kTokenName.size()) return 0;
    const char* text = source.data();
    const size_t lastStart = source.size() - kTokenName.size();
    for (size_t start = 0; start <= lastStart; ++start) {
        if ((text[start] | 0x20) != 'k') continue;
        if ((text[start + 1] | 0x20) == 'a' && (text[start + 2] | 0x20) == 'v' &&
            (text[start + 3] | 0x20) == 'r' && (text[start + 4] | 0x20) == 'o' &&
            text[start + 5] == '=') {
            return int64_t(start) + 1;
        }
    }
    return 0;
}

}  // namespace

AccessToken ExtractAccessToken(std::string_view queryString, std::string_view cookie,
                               const FilterConfig& config) {
    const std::string_view source = config.PassMode ? queryString : cookie;
    // When the name is absent the position is 0 and the token is read from
    // the sixth byte on; such a token simply never matches.
    const int64_t namePos = TokenNamePos(source);
    const std::string_view taken =
        SubText(source, namePos + int64_t(kTokenName.size()), kTokenLength);
    AccessToken token;
    token.named = namePos != 0;
    token.length = taken.size();
    for (size_t i = 0; i < taken.size(); ++i)
        token.bytes[i] = AsciiUpper(taken[i]);
    return token;
}

namespace {

// The digest order of each EncryptMode, built once.
constexpr TokenPart kMode0[] = {TokenPart::Key, TokenPart::Address};
constexpr TokenPart kMode1[] = {TokenPart::Key, TokenPart::Date, TokenPart::Hour,
                                TokenPart::Minute};
constexpr TokenPart kMode2[] = {TokenPart::Key, TokenPart::Address, TokenPart::Date,
                                TokenPart::Hour, TokenPart::Minute};
constexpr TokenPart kMode3[] = {TokenPart::Key, TokenPart::Date, TokenPart::Hour,
                                TokenPart::Minute, TokenPart::Address};
constexpr std::span<const TokenPart> kDigestOrder[] = {kMode0, kMode1, kMode2, kMode3};

}  // namespace

const char* TokenPartLabel(TokenPart part) {
    switch (part) {
        case TokenPart::Key:
            return "key";
        case TokenPart::Address:
            return "address";
        case TokenPart::Date:
            return "date";
        case TokenPart::Hour:
            return "hour";
        case TokenPart::Minute:
            return "minute";
    }
    return "?";
}

std::string_view TokenInput::Text(TokenPart part) const {
    switch (part) {
        case TokenPart::Key:
            return key;
        case TokenPart::Address:
            return address;
        case TokenPart::Date:
            return ClockText().substr(0, dateLength);
        case TokenPart::Hour:
            return ClockText().substr(dateLength, hourLength);
        case TokenPart::Minute:
            return ClockText().substr(dateLength + hourLength, minuteLength);
    }
    return {};
}

namespace {

// The clock texts of a minute, remembered for the minute a decision reads
// (`current`): every timed token of that minute digests the same texts.
// Minutes of grace or of the look back for expiry are written each time,
// so that they never take the place of the current one.
void WriteClockText(TokenInput& input, const CalendarDate& date, int hour, int minute,
                    const LocaleSettings& locale, bool current) {
    const bool usual = hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
    const uint64_t dateKey = DateKey(date);
    const uint64_t key = usual && dateKey != 0 ? dateKey | uint64_t(hour * 60 + minute + 1) : 0;
    char remembered[RememberedText::kCapacity];
    const int found = current && key != 0 ? locale.ClockTexts.Find(key, remembered) : -1;
    if (found >= 0) {
        // A remembered minute is a usual one: one or two digits each.
        input.hourLength = hour < 10 ? 1 : 2;
        input.minuteLength = minute < 10 ? 1 : 2;
        input.clockText.assign(remembered, size_t(found));
        input.dateLength = size_t(found) - input.hourLength - input.minuteLength;
        return;
    }
    const DecimalDigits hourText = DecimalDigitsOf(hour);
    const DecimalDigits minuteText = DecimalDigitsOf(minute);
    input.hourLength = hourText.size;
    input.minuteLength = minuteText.size;
    // A text longer than the cache holds is written every time, whole.
    input.clockText = ShortDateText(date, locale);
    input.dateLength = input.clockText.size();
    input.clockText.append(hourText.View());
    input.clockText.append(minuteText.View());
    if (current) locale.ClockTexts.Remember(key, input.clockText);
}

TokenInput BuildTokenInputFor(std::string_view clientAddress, const CalendarDate& date,
                              const TimeOfDay& hourClock, const TimeOfDay& minuteClock,
                              const FilterConfig& config, const LocaleSettings& locale,
                              bool current) {
    TokenInput input;
    input.valid = config.EncryptMode >= 0 && config.EncryptMode <= 3;
    if (!input.valid) return input;
    input.order = kDigestOrder[config.EncryptMode];
    input.key = config.PubKey;
    if (config.EncryptMode != 1) input.address = clientAddress;
    input.usesClock = config.EncryptMode != 0;
    if (input.usesClock) {
        WriteClockText(input, date, HourOfDay(hourClock), MinuteOfHour(minuteClock), locale,
                       current);
    }
    return input;
}

}  // namespace

TokenInput BuildTokenInput(std::string_view clientAddress, const CalendarDate& date,
                           const TimeOfDay& hourClock, const TimeOfDay& minuteClock,
                           const FilterConfig& config, const LocaleSettings& locale) {
    return BuildTokenInputFor(clientAddress, date, hourClock, minuteClock, config, locale, true);
}

bool ExpectedToken(const TokenInput& input, char out[kTokenLength]) {
    if (!input.valid) return false;
    Md5 md5;
    const std::span<const TokenPart> order = input.order;
    for (size_t i = 0; i < order.size(); ++i) {
        // Date, hour and minute lie one after the other: one piece.
        if (order[i] == TokenPart::Date && i + 2 < order.size() &&
            order[i + 1] == TokenPart::Hour && order[i + 2] == TokenPart::Minute) {
            md5.Update(input.ClockText());
            i += 2;
            continue;
        }
        md5.Update(input.Text(order[i]));
    }
    DigestToUpperHex(md5.Final(), out);
    return true;
}

std::string ExpectedTokenText(const TokenInput& input) {
    char hex[kTokenLength];
    if (!ExpectedToken(input, hex)) return {};
    return std::string(hex, kTokenLength);
}

TokenMinute MinuteOf(const TokenClock& clock) {
    return {clock.date, HourOfDay(clock.hourClock), MinuteOfHour(clock.minuteClock)};
}

TokenMinute MinutesEarlier(const TokenMinute& at, int minutes) {
    TokenMinute earlier = at;
    constexpr int kMinutesPerDay = 24 * 60;
    int total = at.hour * 60 + at.minute - minutes;
    while (total < 0) {
        total += kMinutesPerDay;
        earlier.date = PreviousDay(earlier.date);
    }
    while (total >= kMinutesPerDay) {
        total -= kMinutesPerDay;
        earlier.date = NextDay(earlier.date);
    }
    earlier.hour = total / 60;
    earlier.minute = total % 60;
    return earlier;
}

TokenInput BuildTokenInputAt(std::string_view clientAddress, const TokenMinute& at,
                             const FilterConfig& config, const LocaleSettings& locale) {
    TimeOfDay clock;
    clock.hour = at.hour;
    clock.minute = at.minute;
    return BuildTokenInputFor(clientAddress, at.date, clock, clock, config, locale, false);
}

namespace {

bool Matches(const AccessToken& token, const TokenInput& input) {
    char expected[kTokenLength];
    if (!ExpectedToken(input, expected)) return false;
    return ConstantTimeEquals(token.Text(), std::string_view(expected, kTokenLength));
}

bool HasTimedTokens(const FilterConfig& config) {
    return config.EncryptMode >= 1 && config.EncryptMode <= 3;
}

// The keys a token may be of, the current one first: the retiring key is
// digested only for tokens the current one refuses.
int KeyCount(const FilterConfig& config) {
    return config.PubKeyOld.empty() ? 1 : 2;
}

bool MatchesWithKey(const AccessToken& token, const TokenInput& input, int key,
                    const FilterConfig& config) {
    if (key == 0) return Matches(token, input);
    TokenInput old = input;
    old.key = config.PubKeyOld;
    return Matches(token, old);
}

}  // namespace

TokenCheck CheckAccessToken(const AccessToken& token, std::string_view clientAddress,
                            const FilterConfig& config, const LocaleSettings& locale,
                            const ClockReading& clock) {
    const TokenCheck refused{token.named ? TokenState::Invalid : TokenState::Missing};
    if (config.EncryptMode < 0 || config.EncryptMode > 3) return refused;
    TokenClock now{};
    if (config.EncryptMode != 0) now = clock.Get();
    const TokenInput input =
        BuildTokenInput(clientAddress, now.date, now.hourClock, now.minuteClock, config, locale);
    const TokenMinute current = MinuteOf(now);
    for (int key = 0; key < KeyCount(config); ++key) {
        if (MatchesWithKey(token, input, key, config)) return {TokenState::Valid, key == 1, 0};
        if (!HasTimedTokens(config)) continue;
        // A link outlives its minute by the grace, and a page server whose
        // clock runs that much ahead or behind is borne with either way.
        for (int distance = 1; distance <= config.TokenGrace; ++distance) {
            for (const int earlier : {distance, -distance}) {
                const TokenMinute at = MinutesEarlier(current, earlier);
                if (MatchesWithKey(token, BuildTokenInputAt(clientAddress, at, config, locale),
                                   key, config)) {
                    return {TokenState::Valid, key == 1, earlier};
                }
            }
        }
    }
    return refused;
}

int MinutesSinceValid(const AccessToken& token, std::string_view clientAddress,
                      const FilterConfig& config, const LocaleSettings& locale,
                      const ClockReading& clock, int lookBack) {
    if (!HasTimedTokens(config) || !token.named) return 0;
    const TokenMinute current = MinuteOf(clock.Get());
    for (int earlier = config.TokenGrace + 1; earlier <= lookBack; ++earlier) {
        const TokenInput input =
            BuildTokenInputAt(clientAddress, MinutesEarlier(current, earlier), config, locale);
        for (int key = 0; key < KeyCount(config); ++key) {
            if (MatchesWithKey(token, input, key, config)) return earlier;
        }
    }
    return 0;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
        difference |= unsigned(uint8_t(a[i]) ^ uint8_t(b[i]));
    return difference == 0;
}

}  // namespace qelmor
