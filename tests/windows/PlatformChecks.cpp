// The Win32 platform layer on its own: module lookup, private-profile
// reading, the clock, the era walk over made-up calendars, and HMAC-SHA256.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "platform/Win32Eras.h"
#include "tests/support/FakeServer.h"
#include "tests/windows/Checks.h"

namespace qelmor::wintest {
namespace {

// Lowers ASCII letters only; bytes from 0x80 up are left unchanged.
std::string Lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return text;
}

// The size is checked first so the start position passed to compare cannot underflow.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The executable check wants a drive path, a letter followed by a colon and backslash, ending in
// qelmor_wintest.exe. Kernel32 is asked for in capitals and compared, lowered, with the system
// directory's copy, so the lookup must ignore case.
void CheckModuleLookup(Report& report) {
    // No module of that name is loaded yet.
    const std::string absent = platform::LoadedModuleFileName("qelmor.dll");
    report.Check("module_absent_gives_nothing", absent.empty() ? "" : "got " + Quoted(absent));
    const std::string program = Lowered(platform::ExecutableFileName());
    report.Check("executable_file_name", EndsWith(program, "\\qelmor_wintest.exe") &&
                                                 program.size() > 3 &&
                                                 program.compare(1, 2, ":\\") == 0
                                             ? ""
                                             : "got " + Quoted(program));

    char system[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    // GetSystemDirectoryA returns the length without the terminator, which is what the string
    // constructor takes.
    const std::string expected = Lowered(std::string(system, length) + "\\kernel32.dll");
    const std::string found = Lowered(platform::LoadedModuleFileName("KERNEL32.DLL"));
    report.Check(
        "module_loaded_gives_its_file",
        found == expected ? "" : "got " + Quoted(found) + ", expected " + Quoted(expected));
}

// bufferSize is the room given to the reader for the value and its terminator.
struct IniCase {
    const char* name;
    const char* content;  // null: no file at all
    std::string key;
    std::string fallback;
    size_t bufferSize;
    std::string expected;
};

// Each case gets its own temporary folder, so no file carries over, and a null content leaves the
// folder empty. The buffer counts the terminator: 8 yields 7 bytes and 2048 at most 2047. Section
// and key names match regardless of case, blanks around a value are dropped, and a key present
// with no value gives empty, not the fallback.
void CheckIniReading(Report& report) {
    const std::string v2047(2047, 'v');
    const std::string v3000(3000, 'w');
    // Title is longer than the buffer and Tail exactly fits; the c_str() pointers stay valid
    // because longValue outlives the cases.
    const std::string longValue = "[KAVRO]\nTitle=" + v3000 + "\nTail=" + v2047 + "\n";
    const std::vector<IniCase> cases = {
        {"ini_value_read", "[KAVRO]\nPubKey=secret\n", "PubKey", "ruftal", 2048, "secret"},
        {"ini_names_without_regard_to_case", "[kavro]\nMEDIAACTION=0\n", "Mediaaction", "1", 2048,
         "0"},
        {"ini_absent_key_gives_fallback", "[KAVRO]\nOther=1\n", "PubKey", "ruftal", 2048, "ruftal"},
        {"ini_other_section_ignored", "[OTHER]\nPubKey=x\n", "PubKey", "ruftal", 2048, "ruftal"},
        {"ini_missing_file_gives_fallback", nullptr, "PubKey", "ruftal", 2048, "ruftal"},
        {"ini_comment_line_ignored", "[KAVRO]\n;PubKey=x\n", "PubKey", "ruftal", 2048, "ruftal"},
        {"ini_blanks_around_value_dropped", "[KAVRO]\nTitle =  Stop here  \n", "Title", "", 2048,
         "Stop here"},
        {"ini_crlf_lines", "[KAVRO]\r\nTitle=Stop\r\nAlert=Go\r\n", "Title", "", 2048, "Stop"},
        {"ini_present_empty_value_is_empty", "[KAVRO]\nPauseTime=\n", "PauseTime", "3", 2048, ""},
        {"ini_value_cut_to_buffer", "[KAVRO]\nTitle=abcdefghij\n", "Title", "", 8, "abcdefg"},
        {"ini_2047_bytes_whole", longValue.c_str(), "Tail", "", 2048, v2047},
        {"ini_3000_bytes_cut_to_2047", longValue.c_str(), "Title", "", 2048, v3000.substr(0, 2047)},
        {"ini_ansi_bytes_unchanged", "[KAVRO]\nTitle=\xb1\xbe\xd5\xbe\n", "Title", "", 2048,
         "\xb1\xbe\xd5\xbe"},
    };
    for (const IniCase& c : cases) {
        qelmor::testing::TempFolder folder;
        if (c.content != nullptr) folder.Write("KAVRO.ini", c.content);
        const std::string got = platform::ReadIniString(folder.File("KAVRO.ini"), "KAVRO", c.key,
                                                        c.fallback, c.bufferSize);
        report.Check(c.name, got == c.expected
                                 ? ""
                                 : "got " + Quoted(got.substr(0, 40)) + " (" +
                                       std::to_string(got.size()) + " bytes), expected " +
                                       Quoted(c.expected.substr(0, 40)) + " (" +
                                       std::to_string(c.expected.size()) + " bytes)");
    }
}

// Hour 9 and minute 5, so both the unpadded hour and the unpadded minute show in the text built
// below.
platform::LocalClock FixedClock() {
    return {{2005, 1, 3}, {9, 5, 0, 0}};
}

// Reads the platform clock on both sides of the C runtime's reading; if the minute changed in
// between, the attempt is dropped, and after three such attempts the failure text stays as set.
// Only before is compared, since after shares its minute.
void CheckClock(Report& report) {
    std::string failure = "the minute changed during every attempt";
    for (int attempt = 0; attempt < 3; ++attempt) {
        const platform::LocalClock before = platform::ReadLocalClock();
        const std::time_t now = std::time(nullptr);
        // tm_year counts from 1900 and tm_mon from 0, hence the adjustments below.
        const std::tm local = *std::localtime(&now);
        const platform::LocalClock after = platform::ReadLocalClock();
        if (before.time.minute != after.time.minute) continue;
        const bool same = before.date.year == local.tm_year + 1900 &&
                          before.date.month == local.tm_mon + 1 &&
                          before.date.day == local.tm_mday && before.time.hour == local.tm_hour &&
                          before.time.minute == local.tm_min;
        failure = same ? "" : "platform clock and C runtime disagree";
        break;
    }
    report.Check("clock_agrees_with_c_runtime", failure);

    // The texts a token is made of, for a moment given as a value.
    const platform::LocalClock moment = FixedClock();
    // The default LocaleSettings give m/d/yy and hour and minute are printed unpadded, so the
    // expected text is "1/3/05 9:5".
    const std::string fixed = ShortDateText(moment.date, LocaleSettings{}) + " " +
                              std::to_string(HourOfDay(moment.time)) + ":" +
                              std::to_string(MinuteOfHour(moment.time));
    report.Check("clock_texts_of_a_moment", fixed == "1/3/05 9:5" ? "" : "got " + Quoted(fixed));
}

// A made-up era calendar: the eras it knows, and nothing before the first.
struct FakeEra {
    CalendarDate start;
    const char* name;
    const char* shortName;
};

// True when a falls on or before b, comparing year, then month, then day.
bool NotAfter(const CalendarDate& a, const CalendarDate& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    return a.day <= b.day;
}

// The formatter counts each call through calls, which must outlive it, and copies the eras. It
// answers for the latest era whose start is not after the date, relying on eras listed oldest
// first, and gives empty text before the first era or for any other picture. "yyyy" counts the
// era's first year as 1: 2026 in an era starting in 2019 gives 8.
platform::EraFormatter FakeCalendar(std::vector<FakeEra> eras, int* calls) {
    return [eras, calls](const CalendarDate& date, const char* picture) -> std::string {
        ++*calls;
        const FakeEra* found = nullptr;
        for (const FakeEra& era : eras) {
            if (NotAfter(era.start, date)) found = &era;
        }
        if (found == nullptr) return "";
        const std::string what = picture;
        if (what == "gg") return found->name;
        if (what == "g") return found->shortName;
        if (what == "yyyy") return std::to_string(date.year - found->start.year + 1);
        return "";
    };
}

// Fields are unpadded, so a negative year prints as -2332-1-1.
std::string DateText(const CalendarDate& d) {
    return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day);
}

// Space-separated name/shortName@start entries, in the order FindEras returned them.
std::string ErasText(const std::vector<Era>& eras) {
    std::string text;
    for (const Era& era : eras) {
        if (!text.empty()) text += " ";
        text += era.name + "/" + era.shortName + "@" + DateText(era.start);
    }
    return text;
}

struct EraCase {
    const char* name;
    std::vector<FakeEra> calendar;
    CalendarDate today;
    int maxEras;
    const char* expected;  // name/shortName@start, oldest first
};

// A limit of 2 keeps the newest two eras. An era's first day already belongs to it, while the day
// before the last era starts sees only the eras up to Heisei. An era starting before the
// formattable years is expected to start on month 1, day 1 of its year, and a calendar naming no
// eras yields none.
void CheckEraWalk(Report& report) {
    const std::vector<FakeEra> japan = {{{1868, 9, 8}, "Meiji", "M"},
                                        {{1912, 7, 30}, "Taisho", "T"},
                                        {{1926, 12, 25}, "Showa", "S"},
                                        {{1989, 1, 8}, "Heisei", "H"},
                                        {{2019, 5, 1}, "Reiwa", "R"}};
    const std::vector<EraCase> cases = {
        {"eras_japanese_all_with_first_days",
         japan,
         {2026, 12, 9},
         64,
         "Meiji/M@1868-9-8 Taisho/T@1912-7-30 Showa/S@1926-12-25 Heisei/H@1989-1-8 "
         "Reiwa/R@2019-5-1"},
        {"eras_bounded_by_the_host_count",
         japan,
         {2026, 12, 9},
         2,
         "Heisei/H@1989-1-8 Reiwa/R@2019-5-1"},
        {"eras_today_is_a_first_day", japan, {2019, 5, 1}, 2, "Heisei/H@1989-1-8 Reiwa/R@2019-5-1"},
        {"eras_today_is_a_last_day", japan, {2019, 4, 30}, 1, "Heisei/H@1989-1-8"},
        {"eras_taiwan_one_era", {{{1912, 1, 1}, "ROC", "ROC"}}, {2026, 12, 9}, 1, "ROC/@1912-1-1"},
        {"eras_before_formattable_years_start_on_new_year",
         {{{-2332, 1, 1}, "Tangun", ""}},
         {2026, 12, 9},
         5,
         "Tangun/@-2332-1-1"},
        {"eras_none_for_a_calendar_without_names", {}, {2026, 12, 9}, 5, ""},
    };
    for (const EraCase& c : cases) {
        int calls = 0;
        const std::vector<Era> eras =
            platform::FindEras(c.today, FakeCalendar(c.calendar, &calls), c.maxEras);
        const std::string got = ErasText(eras);
        std::string failure;
        if (got != c.expected) failure = "got " + Quoted(got);
        // Halving keeps the load quick: a few dozen calls per era at most.
        if (calls > 40 * std::max(1, int(c.calendar.size()))) {
            failure += " after " + std::to_string(calls) + " calls";
        }
        report.Check(c.name, failure);
    }
}

// Two lowercase hex digits per byte; pair holds the two digits and the terminator snprintf writes.
std::string Hex(const platform::HmacSha256::Mac& mac) {
    std::string text;
    for (const uint8_t byte : mac) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

struct HmacCase {
    const char* name;
    std::string key;
    std::string text;
    const char* expected;  // the MAC in lowercase hex
};

// 131 bytes, more than SHA-256's 64-byte block, so HMAC hashes the key before use.
const std::string kLongKey(131, '\xaa');
const std::string kLongText =
    "This is a test using a larger than block-size key and a larger than block-size data. The "
    "key needs to be hashed before being used by the HMAC algorithm.";

// The published HMAC-SHA-256 vectors of RFC 4231 (case 5 truncates, which
// nothing here does), and the empty key, which the constructor must take.
void CheckHmac(Report& report) {
    // Bytes 1 through 25 in order.
    std::string countingKey;
    for (char c = 1; c <= 25; ++c) {
        countingKey += c;
    }
    // The empty-key rows check that a zero-length key is accepted, both with empty text and with a
    // longer text.
    const std::vector<HmacCase> cases = {
        {"hmac_rfc4231_case1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"hmac_rfc4231_case2_short_key", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hmac_rfc4231_case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"hmac_rfc4231_case4", countingKey, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"hmac_rfc4231_case6_key_longer_than_block", kLongKey,
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"hmac_rfc4231_case7_key_and_text_longer_than_block", kLongKey, kLongText,
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"hmac_empty_key_empty_text", "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"hmac_empty_key_link_text", "",
         "qelmor-link-1\nexpires:1893456000\nscope:/media/film/\nclient:203.0.113.0/24\n"
         "key:e3b0c442\n",
         "2b514585019714a2a9a870b10f34a53f4cd7718609a6fd22ee64dee6601e3c9b"},
    };
    for (const HmacCase& c : cases) {
        std::string failure;
        try {
            // A constructor or Sign that throws is caught below and reported as this case's
            // failure.
            const platform::HmacSha256 hmac(c.key);
            // Twice from one object: signing must leave the keyed state as it was.
            for (int round = 0; round < 2 && failure.empty(); ++round) {
                platform::HmacSha256::Mac mac{};
                if (!hmac.Sign(c.text, mac)) {
                    failure = "Sign failed";
                } else if (Hex(mac) != c.expected) {
                    failure = "got " + Hex(mac) + " in round " + std::to_string(round + 1);
                }
            }
        } catch (const std::exception& error) {
            failure = std::string("threw: ") + error.what();
        }
        report.Check(c.name, failure);
    }
}

// One object, keyed once, signs for every request thread at once.
void CheckHmacThreads(Report& report) {
    constexpr int kThreads = 4;
    constexpr int kMacsPerThread = 200;
    std::string failure;
    try {
        const platform::HmacSha256 hmac(kLongKey);
        platform::HmacSha256::Mac alone{};
        if (!hmac.Sign(kLongText, alone)) throw std::runtime_error("Sign failed on one thread");
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kMacsPerThread; ++i) {
                    platform::HmacSha256::Mac mac{};
                    if (!hmac.Sign(kLongText, mac) || mac != alone) ++wrong;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        if (wrong != 0) {
            failure = std::to_string(wrong.load()) + " of " +
                      std::to_string(kThreads * kMacsPerThread) +
                      " MACs failed or differed from the one-thread MAC";
        }
    } catch (const std::exception& error) {
        failure = std::string("threw: ") + error.what();
    }
    report.Check("hmac_one_key_many_threads", failure);
}

}  // namespace

// CheckModuleLookup runs first, while these checks have loaded no qelmor.dll.
void RunPlatformChecks(Report& report) {
    CheckModuleLookup(report);
    CheckIniReading(report);
    CheckClock(report);
    CheckEraWalk(report);
    CheckHmac(report);
    CheckHmacThreads(report);
}

}  // namespace qelmor::wintest
