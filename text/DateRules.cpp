/*
 * Turns the host's locale data into LocaleSettings, renders dates through a locale's patterns,
 * remembers rendered short dates and steps through the calendar. ReadLocaleSettings fills settings
 * from host texts and rewrites both patterns once, for era calendars or to drop era letters;
 * InstallLocale copies the result into one process-wide instance that CurrentLocale hands out.
 * RenderDatePattern walks a pattern with a one-shot PatternRenderer, and ShortDateText puts the
 * locale's single-entry cache, keyed by DateKey, in front of it.
 */
#include "text/DateRules.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "text/AsciiCase.h"

namespace qelmor {
namespace {

// The host hands every locale text through a 256-byte buffer.
constexpr size_t kHostTextLimit = 255;
// Full() stops the walk once this is reached, but one append may overshoot it, so Render cuts the
// result back to this length.
constexpr size_t kRenderLimit = 256;

bool IsAsciiLetter(char byte) {
    const char lower = AsciiLower(byte);
    return lower >= 'a' && lower <= 'z';
}

// An absent host text keeps the fallback; a present one replaces it even when empty, cut to 255
// bytes.
std::string HostTextOr(const HostText& host, std::string_view fallback) {
    if (!host.has) return std::string(fallback);
    return host.text.substr(0, kHostTextLimit);
}

// Only calendar kinds 3, 4 and 5 get the era translation; the default 1 used when the host names
// no kind does not.
bool IsEraCalendar(int kind) {
    return kind == 3 || kind == 4 || kind == 5;
}

// How many bytes from `at` on are the letter `lower` in either case.
size_t CaseInsensitiveRun(std::string_view pattern, size_t at, char lower, size_t most) {
    // Stops at `most`, at the pattern's end or at another byte: "yyyyy" from 0 with most 4 gives
    // 4.
    size_t run = 0;
    while (run < most && at + run < pattern.size() && AsciiLower(pattern[at + run]) == lower) {
        ++run;
    }
    return run;
}

// Era calendars number their years within the era, so the Gregorian year
// letters of the host's pattern become era-year letters and the era name is
// widened to its full form.
std::string TranslateForEras(std::string_view pattern, const LeadByteSet& leads) {
    // "gg" becomes "ggg", "yyyy" becomes "eeee" and "yy" becomes "ee"; "yyy" yields "ee" for its
    // first two letters and "e" for the third, so "eee". A lone "g" is copied as it stands.
    std::string out;
    size_t i = 0;
    while (i < pattern.size()) {
        const char byte = pattern[i];
        // A lead byte is copied with the byte after it, so a trail byte is never read as a pattern
        // letter; a lead byte at the very end is copied alone.
        if (leads.Contains(static_cast<uint8_t>(byte))) {
            const size_t width = std::min<size_t>(2, pattern.size() - i);
            out.append(pattern.substr(i, width));
            i += width;
            continue;
        }
        const char lower = AsciiLower(byte);
        if (lower == 'g' && CaseInsensitiveRun(pattern, i, 'g', 2) == 2) {
            out += "ggg";
            i += 2;
        } else if (lower == 'y') {
            const size_t run = CaseInsensitiveRun(pattern, i, 'y', 4);
            if (run == 4) {
                out += "eeee";
            } else if (run >= 2) {
                out += "ee";
            } else {
                out += "e";
            }
            i += run == 4 ? 4 : (run >= 2 ? 2 : 1);
        } else {
            out += byte;
            ++i;
        }
    }
    return out;
}

// Chinese, Japanese and Korean hosts on the Gregorian calendar carry era
// letters in their patterns that we have no era name for.
std::string WithoutEraLetters(std::string_view pattern) {
    // Drops each 'g' and 'G' byte: "gg yyyy" becomes " yyyy".
    std::string out;
    for (char byte : pattern) {
        if (byte != 'g' && byte != 'G') out += byte;
    }
    return out;
}

// An era calendar takes precedence over the language check; any other pattern is returned
// unchanged.
std::string TranslatePattern(std::string_view pattern, int calendarKind, int primaryLanguage,
                             const LeadByteSet& leads) {
    if (IsEraCalendar(calendarKind)) return TranslateForEras(pattern, leads);
    if (primaryLanguage == kLangChinese || primaryLanguage == kLangJapanese ||
        primaryLanguage == kLangKorean) {
        return WithoutEraLetters(pattern);
    }
    return std::string(pattern);
}

// Built on first use with LocaleSettings' defaults and kept until InstallLocale overwrites it;
// CurrentLocale and InstallLocale share this one instance.
LocaleSettings& InstalledLocale() {
    static LocaleSettings settings;
    return settings;
}

// Compares year, then month, then day; equal dates count as not after.
bool NotAfter(const CalendarDate& a, const CalendarDate& b) {
    return std::tie(a.year, a.month, a.day) <= std::tie(b.year, b.month, b.day);
}

// Sunday = 0, proleptic Gregorian.
int Weekday(const CalendarDate& date) {
    // 1970-01-01 counts as year 1969 (January and February belong to the previous year): 1969 +
    // 492 - 19 + 4 + 0 + 1 = 2447, and 2447 mod 7 = 4, a Thursday.
    static constexpr int kMonthOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    const int year = date.year - (date.month < 3 ? 1 : 0);
    const int sum =
        year + year / 4 - year / 100 + year / 400 + kMonthOffset[date.month - 1] + date.day;
    return (sum % 7 + 7) % 7;
}

// Pads on the left and never cuts: 7 at width 2 gives "07", 2024 at width 2 stays "2024".
std::string ZeroFilled(int value, size_t width) {
    std::string digits = DecimalText(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

// Holds references to the date and the locale, so it must not outlive them; Render moves its
// output out, so each instance renders once.
class PatternRenderer {
  public:
    PatternRenderer(const CalendarDate& date, const LocaleSettings& locale)
        : date_(date), locale_(locale) {}

    std::string Render(std::string_view pattern) {
        RenderLevel(pattern, false);
        if (out_.size() > kRenderLimit) out_.resize(kRenderLimit);
        return std::move(out_);
    }

  private:
    bool MonthValid() const { return date_.month >= 1 && date_.month <= 12; }
    bool Full() const { return out_.size() >= kRenderLimit; }

    // The era with the latest start on or before the date; the list is
    // searched whole so that a host listing its eras newest first still works.
    const Era* EraOfDate() const {
        // With eras starting 1989-01-08 and 2019-05-01, a 2020 date finds the second; with equal
        // starts the later listed wins; with none started, nullptr.
        const Era* found = nullptr;
        for (const Era& era : locale_.Eras) {
            if (NotAfter(era.start, date_) &&
                (found == nullptr || NotAfter(found->start, era.start))) {
                found = &era;
            }
        }
        return found;
    }

    // Letter runs are gathered by the exact byte, then lowered, so "Mm" is two runs of one 'm'
    // each; other non-letters are copied as they are.
    void RenderLevel(std::string_view pattern, bool nested) {
        // A minutes "m" must follow an hour run with nothing but non-letters
        // in between.
        bool afterHour = false;
        size_t i = 0;
        while (i < pattern.size() && !Full()) {
            const char byte = pattern[i];
            if (locale_.LeadBytes.Contains(static_cast<uint8_t>(byte))) {
                const size_t width = std::min<size_t>(2, pattern.size() - i);
                out_.append(pattern.substr(i, width));
                i += width;
            } else if (byte == '\'' || byte == '"') {
                i = CopyQuoted(pattern, i + 1, byte);
            } else if (byte == '/') {
                // A '\0' separator drops the '/' entirely.
                if (locale_.SeparatorChar != '\0') out_ += locale_.SeparatorChar;
                ++i;
            } else if (IsAsciiLetter(byte)) {
                size_t run = 1;
                while (i + run < pattern.size() && pattern[i + run] == byte)
                    ++run;
                const char letter = AsciiLower(byte);
                if (letter == 'm' && afterHour) {
                    out_ += run == 1 ? "0" : "00";
                } else {
                    RenderRun(pattern.substr(i, run), letter, run, nested);
                }
                afterHour = letter == 'h';
                i += run;
            } else {
                out_ += byte;
                ++i;
            }
        }
    }

    // Returns the position after the closing mark. A double-byte character
    // whose second byte looks like the mark does not close the quotation.
    size_t CopyQuoted(std::string_view pattern, size_t at, char mark) {
        // Copies bytes up to the closing mark, keeping lead and trail bytes together.
        while (at < pattern.size() && pattern[at] != mark) {
            const bool lead = locale_.LeadBytes.Contains(static_cast<uint8_t>(pattern[at]));
            const size_t width = lead ? std::min<size_t>(2, pattern.size() - at) : 1;
            out_.append(pattern.substr(at, width));
            at += width;
        }
        // An unterminated quotation returns a position past the pattern's end, which ends the
        // caller's loop.
        return at + 1;
    }

    void RenderRun(std::string_view run, char letter, size_t count, bool nested) {
        switch (letter) {
            case 'd':
                RenderDayRun(count, nested);
                break;
            case 'm':
                // One or two letters give the number, three the abbreviated name, four or more the
                // full name; a month outside 1-12 renders no name at all.
                if (count <= 2) {
                    out_ += ZeroFilled(date_.month, count);
                } else if (MonthValid()) {
                    out_ += count == 3 ? locale_.MonthAbbrevs[date_.month - 1]
                                       : locale_.MonthFullNames[date_.month - 1];
                }
                break;
            case 'y':
                // "y" and "yy" give the last two digits, 2024 as "24"; three or more give at least
                // four digits.
                out_ += count <= 2 ? ZeroFilled(date_.year % 100, 2) : ZeroFilled(date_.year, 4);
                break;
            case 'g':
                if (const Era* era = EraOfDate()) {
                    // A single 'g' prefers the short name when the era has one.
                    out_ += count == 1 && !era->shortName.empty() ? era->shortName : era->name;
                }
                break;
            case 'e': {
                const Era* era = EraOfDate();
                // An era starting in 2019 makes 2024 its year 6: "e" gives "6", "ee" "06", "eee"
                // "6" without the mod 100. With no era, the Gregorian year counts.
                const int yearInEra = era ? date_.year - era->start.year + 1 : date_.year;
                if (count == 1) {
                    out_ += DecimalText(yearInEra % 100);
                } else if (count == 2) {
                    out_ += ZeroFilled(yearInEra % 100, 2);
                } else {
                    out_ += DecimalText(yearInEra);
                }
                break;
            }
            // A date has no clock: time letters render midnight.
            case 'h':
            case 'n':
            case 's':
                out_ += count == 1 ? "0" : "00";
                break;
            case 'z':
                out_ += count == 1 ? "0" : "000";
                break;
            case 't':
                out_ += count == 1 ? "A" : "AM";
                break;
            default:
                // Any other letter run is copied in its original case.
                out_.append(run);
                break;
        }
    }

    // "d" and "dd" give the day number, "ddd" and "dddd" the weekday names, "ddddd" the short
    // pattern and six or more the long pattern.
    void RenderDayRun(size_t count, bool nested) {
        if (count <= 2) {
            out_ += ZeroFilled(date_.day, count);
            return;
        }
        if (count <= 4) {
            if (MonthValid()) {
                const int weekday = Weekday(date_);
                out_ += count == 3 ? locale_.DayAbbrevs[weekday] : locale_.DayFullNames[weekday];
            }
            return;
        }
        // One level only: the locale's own patterns could name each other.
        if (nested) return;
        // Rendering continues into the same output, so the limit applies across both levels.
        RenderLevel(count == 5 ? locale_.ShortPattern : locale_.LongPattern, true);
    }

    const CalendarDate& date_;
    const LocaleSettings& locale_;
    std::string out_;
};

}  // namespace

LocaleSettings ReadLocaleSettings(const HostLocale& host) {
    LocaleSettings settings;
    // The calendar kind falls back to 1 when the host gives none.
    const int calendarKind = host.calendarType.has ? ParseInteger(host.calendarType.text, 1) : 1;

    // Lead bytes are loaded first because the pattern translation below needs them to step over
    // double-byte characters.
    if (host.dbcsEnabled) {
        for (const auto& [first, last] : host.leadByteRanges)
            settings.LeadBytes.AddRange(first, last);
    }

    for (size_t m = 0; m < 12; ++m) {
        settings.MonthAbbrevs[m] = HostTextOr(host.monthAbbrevs[m], settings.MonthAbbrevs[m]);
        settings.MonthFullNames[m] = HostTextOr(host.monthFullNames[m], settings.MonthFullNames[m]);
    }
    for (size_t d = 0; d < 7; ++d) {
        settings.DayAbbrevs[d] = HostTextOr(host.dayAbbrevs[d], settings.DayAbbrevs[d]);
        settings.DayFullNames[d] = HostTextOr(host.dayFullNames[d], settings.DayFullNames[d]);
    }

    // An empty separator is kept as '\0', which drops '/' when rendering; a separator longer than
    // one byte is ignored and the default stays.
    if (host.separator.has && host.separator.text.size() <= 1) {
        settings.SeparatorChar = host.separator.text.empty() ? '\0' : host.separator.text[0];
    }

    // Translation happens once here, so every later rendering already sees era letters in place of
    // year letters.
    settings.ShortPattern =
        TranslatePattern(HostTextOr(host.shortPattern, settings.ShortPattern), calendarKind,
                         host.primaryLanguage, settings.LeadBytes);
    settings.LongPattern = TranslatePattern(HostTextOr(host.longPattern, settings.LongPattern),
                                            calendarKind, host.primaryLanguage, settings.LeadBytes);
    // Kept in host order; EraOfDate searches the whole list, so order does not matter.
    settings.Eras = host.eras;
    return settings;
}

const LocaleSettings& CurrentLocale() {
    return InstalledLocale();
}

// Overwrites the shared instance in place, so a reference from CurrentLocale stays valid and sees
// the new settings.
void InstallLocale(const LocaleSettings& settings) {
    InstalledLocale() = settings;
}

std::string RenderDatePattern(std::string_view pattern, const CalendarDate& date,
                              const LocaleSettings& locale) {
    return PatternRenderer(date, locale).Render(pattern);
}

std::string ShortDateText(const CalendarDate& date, const LocaleSettings& locale) {
    std::string text;
    // A hit skips rendering; on a miss the fresh text is returned whether or not Remember manages
    // to store it.
    if (locale.ShortDates.Find(date, text)) return text;
    text = RenderDatePattern(locale.ShortPattern, date, locale);
    locale.ShortDates.Remember(date, text);
    return text;
}

RememberedText& RememberedText::operator=(const RememberedText&) noexcept {
    // Settings are assigned before they are shared; forgetting is enough.
    key_.store(0, std::memory_order_relaxed);
    return *this;
}

uint64_t DateKey(const CalendarDate& date) {
    // Never 0 for a date of the calendar, which has no year 0 or below in
    // the keys that matter: a date outside it is simply not remembered.
    if (date.year < 1 || date.month < 1 || date.day < 1 || date.month > 255 || date.day > 255)
        return 0;
    // Day takes bits 11-18, month 19-26 and year from 27 on, which cannot overlap given the limits
    // above; 2024-03-05 is (2024 << 27) | (3 << 19) | (5 << 11).
    return (uint64_t(uint32_t(date.year)) << 27) | (uint64_t(date.month) << 19) |
           (uint64_t(date.day) << 11);
}

bool ShortDateCache::Find(const CalendarDate& date, std::string& out) const {
    char text[RememberedText::kCapacity];
    // A negative length means a miss: another date, a write in progress or a torn read.
    const int length = text_.Find(DateKey(date), text);
    if (length < 0) return false;
    out.assign(text, size_t(length));
    return true;
}

void ShortDateCache::Remember(const CalendarDate& date, std::string_view text) const {
    text_.Remember(DateKey(date), text);
}

int RememberedText::Find(uint64_t key, char (&out)[kCapacity]) const {
    if (key == 0) return -1;
    // A seqlock without fences, which ThreadSanitizer cannot follow: the
    // words are written with release and read with acquire, so a reader
    // that sees any word of a write in progress also sees its odd sequence
    // on the second look, and no later load moves before a word's.
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0 || key_.load(std::memory_order_acquire) != key) return -1;
    const uint64_t length = length_.load(std::memory_order_acquire);
    // Checked before the copy so that memcpy never writes past `out`.
    if (length > kCapacity) return -1;
    std::array<uint64_t, kWords> words;
    for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
    // A changed sequence means a writer ran during the reads and the words may be mixed, so this
    // read misses instead.
    if (sequence_.load(std::memory_order_relaxed) != before) return -1;
    std::memcpy(out, words.data(), size_t(length));
    return int(length);
}

void RememberedText::Remember(uint64_t key, std::string_view text) const {
    if (key == 0 || text.size() > kCapacity) return;
    uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    // A writer claims the slot by moving the sequence from even to odd; if another writer holds it
    // or wins the exchange, this text is simply not remembered.
    if ((sequence & 1) != 0 ||
        !sequence_.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acq_rel)) {
        return;
    }
    // Zero-filled so the bytes past the text are stored as zeros.
    std::array<uint64_t, kWords> words{};
    std::memcpy(words.data(), text.data(), text.size());
    key_.store(key, std::memory_order_release);
    length_.store(text.size(), std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_release);
    // Adding 2 to the even starting value makes it even again and different from any sequence a
    // reader saw earlier.
    sequence_.store(sequence + 2, std::memory_order_release);
}

namespace {

int DaysInMonth(int year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 1900 is not a leap year, 2000 and 2024 are; `month` must be 1-12.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

CalendarDate PreviousDay(const CalendarDate& date) {
    // 2024-03-01 steps back to 2024-02-29; 0001-01-01 is returned unchanged.
    if (date.day > 1) return {date.year, date.month, date.day - 1};
    if (date.month > 1) return {date.year, date.month - 1, DaysInMonth(date.year, date.month - 1)};
    if (date.year > 1) return {date.year - 1, 12, 31};
    return date;
}

CalendarDate NextDay(const CalendarDate& date) {
    // 2023-02-28 steps to 2023-03-01; 9999-12-31 is returned unchanged.
    if (date.day < DaysInMonth(date.year, date.month)) return {date.year, date.month, date.day + 1};
    if (date.month < 12) return {date.year, date.month + 1, 1};
    if (date.year < 9999) return {date.year + 1, 1, 1};
    return date;
}

CalendarDate DateFromUnixDays(int64_t days) {
    // Counted in 400-year eras from 0000-03-01, so that the leap day ends
    // each year of the count.
    const int64_t shifted = days + 719468;
    // Subtracting 146096 first makes the division round down for negative counts, so shifted = -1
    // lands in era -1 rather than 0.
    const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const int64_t dayOfEra = shifted - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Day 0 to 0 of the year is numbered from March 1: days=0 gives era 4, dayOfEra 135080,
    // yearOfEra 369 and dayOfYear 306, so monthFromMarch (5 * 306 + 2) / 153 = 10.
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    // Months from March 0-9 are March to December; 10 and 11 are January and February, which
    // belong to the next year, so 10 gives month 1, day 1 and year 369 + 1600 + 1 = 1970.
    const int month = int(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    const int year = int(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

}  // namespace qelmor
