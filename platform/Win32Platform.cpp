// Win32 implementation of the platform calls. Every text is asked for with
// the ANSI ("A") functions: the filter works on the bytes of the host's ANSI
// code page and never converts them.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/Platform.h"
#include "platform/Win32Eras.h"
#include "text/AsciiCase.h"

namespace qelmor::platform {
namespace {

// Room for 255 bytes of a locale text and its terminating zero.
constexpr int kLocaleTextRoom = 256;
// The separator gets room for one byte only: a longer one does not fit, the
// call fails and the default "/" applies.
constexpr int kSeparatorRoom = 2;
// A module path of at most 255 characters.
constexpr DWORD kModulePathRoom = 256;

// The earliest year GetDateFormatA accepts.
constexpr int kFirstFormattableYear = 1601;
// An era calendar never has more eras than this; it bounds the walk should
// the host list nonsense.
constexpr int kMaxEras = 64;

constexpr CALID kJapaneseEraCalendar = 3;
constexpr CALID kTaiwanCalendar = 4;
constexpr CALID kKoreanTangunCalendar = 5;

// Windows counts the week from Monday; our arrays start at Sunday.
constexpr std::array<LCTYPE, 7> kDayNames{LOCALE_SDAYNAME7, LOCALE_SDAYNAME1, LOCALE_SDAYNAME2,
                                          LOCALE_SDAYNAME3, LOCALE_SDAYNAME4, LOCALE_SDAYNAME5,
                                          LOCALE_SDAYNAME6};
constexpr std::array<LCTYPE, 7> kDayAbbrevs{
    LOCALE_SABBREVDAYNAME7, LOCALE_SABBREVDAYNAME1, LOCALE_SABBREVDAYNAME2, LOCALE_SABBREVDAYNAME3,
    LOCALE_SABBREVDAYNAME4, LOCALE_SABBREVDAYNAME5, LOCALE_SABBREVDAYNAME6};
constexpr std::array<LCTYPE, 12> kMonthNames{
    LOCALE_SMONTHNAME1, LOCALE_SMONTHNAME2,  LOCALE_SMONTHNAME3,  LOCALE_SMONTHNAME4,
    LOCALE_SMONTHNAME5, LOCALE_SMONTHNAME6,  LOCALE_SMONTHNAME7,  LOCALE_SMONTHNAME8,
    LOCALE_SMONTHNAME9, LOCALE_SMONTHNAME10, LOCALE_SMONTHNAME11, LOCALE_SMONTHNAME12};
constexpr std::array<LCTYPE, 12> kMonthAbbrevs{
    LOCALE_SABBREVMONTHNAME1,  LOCALE_SABBREVMONTHNAME2,  LOCALE_SABBREVMONTHNAME3,
    LOCALE_SABBREVMONTHNAME4,  LOCALE_SABBREVMONTHNAME5,  LOCALE_SABBREVMONTHNAME6,
    LOCALE_SABBREVMONTHNAME7,  LOCALE_SABBREVMONTHNAME8,  LOCALE_SABBREVMONTHNAME9,
    LOCALE_SABBREVMONTHNAME10, LOCALE_SABBREVMONTHNAME11, LOCALE_SABBREVMONTHNAME12};

HostText LocaleText(LCID locale, LCTYPE item, int room) {
    std::array<char, kLocaleTextRoom> buffer{};
    const int length = GetLocaleInfoA(locale, item, buffer.data(), room);
    if (length <= 0) return {};
    // The count includes the terminating zero.
    return {true, std::string(buffer.data(), size_t(length - 1))};
}

// The ANSI code page the locale's texts are written in; the process's own
// when the locale names none.
UINT AnsiCodePage(LCID locale) {
    const HostText text = LocaleText(locale, LOCALE_IDEFAULTANSICODEPAGE, kLocaleTextRoom);
    if (!text.has) return CP_ACP;
    char* end = nullptr;
    const unsigned long page = std::strtoul(text.text.c_str(), &end, 10);
    return (end == text.text.c_str() || *end != '\0' || page == 0) ? CP_ACP : UINT(page);
}

std::vector<std::pair<uint8_t, uint8_t>> LeadByteRanges(UINT codePage) {
    std::vector<std::pair<uint8_t, uint8_t>> ranges;
    CPINFO info{};
    if (!GetCPInfo(codePage, &info)) return ranges;
    for (size_t i = 0; i + 1 < MAX_LEADBYTES; i += 2) {
        const uint8_t first = info.LeadByte[i];
        const uint8_t last = info.LeadByte[i + 1];
        if (first == 0 && last == 0) break;
        ranges.emplace_back(first, last);
    }
    return ranges;
}

// EnumCalendarInfoA hands its callback no context; the load runs on one
// thread, but thread_local keeps a second caller from mixing in.
thread_local int enumeratedEras = 0;

BOOL CALLBACK CountEra(LPSTR) {
    ++enumeratedEras;
    return TRUE;
}

int EraCount(LCID locale, CALID calendar) {
    enumeratedEras = 0;
    EnumCalendarInfoA(CountEra, locale, calendar, CAL_SERASTRING);
    return std::clamp(enumeratedEras, 1, kMaxEras);
}

std::vector<Era> ReadEras(LCID locale, CALID calendar) {
    const EraFormatter format = [locale](const CalendarDate& date, const char* picture) {
        SYSTEMTIME at{};
        at.wYear = WORD(date.year);
        at.wMonth = WORD(date.month);
        at.wDay = WORD(date.day);
        std::array<char, kLocaleTextRoom> buffer{};
        const int length = GetDateFormatA(locale, DATE_USE_ALT_CALENDAR, &at, picture,
                                          buffer.data(), int(buffer.size()));
        return length > 0 ? std::string(buffer.data(), size_t(length - 1)) : std::string();
    };
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return FindEras({now.wYear, now.wMonth, now.wDay}, format, EraCount(locale, calendar));
}

bool IsEraCalendar(CALID calendar) {
    return calendar == kJapaneseEraCalendar || calendar == kTaiwanCalendar ||
           calendar == kKoreanTangunCalendar;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, so that era
// starts before year 1 (the Korean Tangun era) still compute; the inverse
// of DateFromUnixDays.
int64_t DayNumber(const CalendarDate& date) {
    const int64_t y = int64_t(date.year) - (date.month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t m = date.month;
    const int64_t dayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The year within the era as the host writes it: decimal digits only.
int EraYear(const std::string& text) {
    if (text.empty() || text.size() > 6) return 0;
    int year = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        year = year * 10 + (c - '0');
    }
    return year;
}

}  // namespace

std::vector<Era> FindEras(const CalendarDate& today, const EraFormatter& format, int maxEras) {
    std::vector<Era> eras;
    CalendarDate probe = today;
    while (int(eras.size()) < maxEras) {
        Era era;
        era.name = format(probe, "gg");
        // A name that does not change, going back past the start, is a host
        // that names no eras after all.
        if (era.name.empty() || (!eras.empty() && era.name == eras.back().name)) break;
        const int yearInEra = EraYear(format(probe, "yyyy"));
        if (yearInEra < 1 || yearInEra > probe.year + 10000) break;
        era.shortName = format(probe, "g");
        if (era.shortName == era.name) era.shortName.clear();
        era.start = {probe.year - yearInEra + 1, 1, 1};
        if (era.start.year >= kFirstFormattableYear) {
            // The era's first day lies in the year it numbers 1; the first
            // day carrying its name is found by halving.
            int64_t low = DayNumber(era.start);
            int64_t high = std::min(DayNumber({era.start.year, 12, 31}), DayNumber(probe));
            while (low < high) {
                const int64_t middle = low + (high - low) / 2;
                if (format(DateFromUnixDays(middle), "gg") == era.name) {
                    high = middle;
                } else {
                    low = middle + 1;
                }
            }
            era.start = DateFromUnixDays(low);
        }
        eras.push_back(era);
        if (era.start.year <= kFirstFormattableYear) break;
        probe = DateFromUnixDays(DayNumber(era.start) - 1);
    }
    std::reverse(eras.begin(), eras.end());
    return eras;
}

HostLocale ReadHostLocale() {
    const LCID locale = GetThreadLocale();
    HostLocale host;
    host.primaryLanguage = PRIMARYLANGID(LANGIDFROMLCID(locale));
    host.calendarType = LocaleText(locale, LOCALE_ICALENDARTYPE, kLocaleTextRoom);
    host.shortPattern = LocaleText(locale, LOCALE_SSHORTDATE, kLocaleTextRoom);
    host.longPattern = LocaleText(locale, LOCALE_SLONGDATE, kLocaleTextRoom);
    host.separator = LocaleText(locale, LOCALE_SDATE, kSeparatorRoom);
    for (size_t m = 0; m < 12; ++m) {
        host.monthAbbrevs[m] = LocaleText(locale, kMonthAbbrevs[m], kLocaleTextRoom);
        host.monthFullNames[m] = LocaleText(locale, kMonthNames[m], kLocaleTextRoom);
    }
    for (size_t d = 0; d < 7; ++d) {
        host.dayAbbrevs[d] = LocaleText(locale, kDayAbbrevs[d], kLocaleTextRoom);
        host.dayFullNames[d] = LocaleText(locale, kDayNames[d], kLocaleTextRoom);
    }
    host.dbcsEnabled = GetSystemMetrics(SM_DBCSENABLED) != 0;
    host.leadByteRanges = LeadByteRanges(AnsiCodePage(locale));

    if (host.calendarType.has) {
        const CALID calendar = CALID(std::strtoul(host.calendarType.text.c_str(), nullptr, 10));
        if (IsEraCalendar(calendar)) host.eras = ReadEras(locale, calendar);
    }
    return host;
}

LocalClock ReadLocalClock() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    LocalClock clock;
    clock.date = {now.wYear, now.wMonth, now.wDay};
    clock.time = {now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
    // Windows keeps the two apart: a second read, which may fall in the
    // next second; only signed links read it, and they allow for skew.
    clock.utcSeconds = UtcSecondsNow();
    return clock;
}

int64_t UtcSecondsNow() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // 100-nanosecond ticks since 1601-01-01; 1970 is 11,644,473,600 s later.
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return int64_t(ticks / 10000000u) - int64_t(11644473600);
}

namespace {

// The module that holds this code, when it carries the name: a server that
// gives each site its own copy of the library loads them all into one
// process, and each copy must find itself rather than the first one loaded.
HMODULE OwnModuleNamed(std::string_view name) {
    HMODULE own = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&OwnModuleNamed), &own)) {
        return nullptr;
    }
    std::array<char, kModulePathRoom> path{};
    const DWORD length = GetModuleFileNameA(own, path.data(), kModulePathRoom);
    if (length == 0 || length >= kModulePathRoom) return nullptr;
    std::string_view file(path.data(), length);
    const size_t slash = file.find_last_of("\\/");
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return EqualsNoCase(file, name) ? own : nullptr;
}

// A longer path comes back cut to the buffer; what fits is kept. A null
// handle names the executable.
std::string FileNameOf(HMODULE module) {
    std::array<char, kModulePathRoom> path{};
    const DWORD length = GetModuleFileNameA(module, path.data(), kModulePathRoom);
    if (length == 0) return {};
    return std::string(path.data(), std::min<DWORD>(length, kModulePathRoom - 1));
}

}  // namespace

std::string LoadedModuleFileName(std::string_view moduleName) {
    const std::string name(moduleName);
    HMODULE module = OwnModuleNamed(moduleName);
    if (module == nullptr) module = GetModuleHandleA(name.c_str());
    return module == nullptr ? std::string() : FileNameOf(module);
}

std::string ExecutableFileName() {
    return FileNameOf(nullptr);
}

FileLook LookAtFile(const std::string& path) {
    FileLook look;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        look.state = missing ? FileState::Missing : FileState::Unreadable;
        look.reason = missing ? "not found" : "cannot be examined";
    } else if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
        look.state = FileState::NotARegularFile;
        look.reason = "not a regular file";
    } else {
        // Whether this account may read it shows only when it is opened.
        look.state = FileState::Read;
    }
    return look;
}

namespace {

struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// Opens `path` for reading when it is a file on a disk; pipes and devices
// are not configuration files, and reading them may never end.
FileState OpenDiskFile(const std::string& path, HandleCloser& opened) {
    const FileState state = LookAtFile(path).state;
    if (state != FileState::Read) return state;
    opened.handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened.handle == INVALID_HANDLE_VALUE) return FileState::Unreadable;
    return GetFileType(opened.handle) == FILE_TYPE_DISK ? FileState::Read : FileState::Unreadable;
}

}  // namespace

FileText ReadRegularFile(const std::string& path) {
    FileText file;
    HandleCloser opened{INVALID_HANDLE_VALUE};
    file.state = OpenDiskFile(path, opened);
    if (file.state != FileState::Read) return file;
    file.state = FileState::Unreadable;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(opened.handle, &size) || size.QuadPart < 0) return file;
    if (uint64_t(size.QuadPart) > file.text.max_size()) throw std::length_error("KAVRO.ini");
    file.text.resize(size_t(size.QuadPart));
    size_t filled = 0;
    for (;;) {
        if (filled == file.text.size()) file.text.resize(filled + 64 * 1024);
        const size_t room = std::min<size_t>(file.text.size() - filled, size_t(1) << 30);
        DWORD got = 0;
        if (!ReadFile(opened.handle, file.text.data() + filled, DWORD(room), &got, nullptr)) {
            file.text.clear();
            return file;
        }
        if (got == 0) break;
        filled += got;
    }
    file.text.resize(filled);
    file.state = FileState::Read;
    return file;
}

// The system reads the values itself, key by key, as IIS filters always
// have.
std::vector<std::string> IniFile::Read(std::string_view section, std::span<const IniEntry> entries,
                                       size_t bufferSize) const {
    if (fromText_ || state_ != FileState::Read) {
        return ReadIniEntries(fromText_ ? std::string_view(text_) : std::string_view(), section,
                              entries, bufferSize);
    }
    std::vector<std::string> values;
    values.reserve(entries.size());
    if (bufferSize == 0) {
        values.resize(entries.size());
        return values;
    }
    const std::string sectionName(section);
    std::vector<char> buffer(bufferSize, '\0');
    for (const IniEntry& entry : entries) {
        const std::string keyName(entry.key);
        const std::string fallbackText(entry.fallback);
        const DWORD length =
            GetPrivateProfileStringA(sectionName.c_str(), keyName.c_str(), fallbackText.c_str(),
                                     buffer.data(), DWORD(bufferSize), path_.c_str());
        values.emplace_back(buffer.data(), std::min<size_t>(length, bufferSize - 1));
    }
    return values;
}

}  // namespace qelmor::platform

namespace qelmor::platform {

// The Application event log, under the source "qelmor": where an IIS
// administrator looks when a filter does not load.
void ReportMessage(MessageLevel level, std::string_view text) noexcept {
    HANDLE source = RegisterEventSourceW(nullptr, L"qelmor");
    if (source == nullptr) return;
    wchar_t wide[2048];
    int length = 0;
    if (!text.empty()) {
        const int bytes = int(std::min<size_t>(text.size(), 4096));
        length = MultiByteToWideChar(CP_ACP, 0, text.data(), bytes, wide, int(std::size(wide)) - 1);
    }
    wide[length > 0 ? length : 0] = L'\0';
    const WORD type = level == MessageLevel::Error     ? EVENTLOG_ERROR_TYPE
                      : level == MessageLevel::Warning ? EVENTLOG_WARNING_TYPE
                                                       : EVENTLOG_INFORMATION_TYPE;
    LPCWSTR strings[] = {wide};
    ReportEventW(source, type, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

void FillRandom(std::span<uint8_t> bytes) {
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ULONG part = ULONG(std::min<size_t>(bytes.size() - filled, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data() + filled, part,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            throw std::runtime_error("the system's random source cannot be read");
        }
        filled += part;
    }
}

std::array<uint8_t, 32> Sha256(std::string_view bytes) {
    std::array<uint8_t, 32> digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        throw std::runtime_error("SHA-256 is not available");
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes a ULONG count: feed long texts in parts.
    size_t at = 0;
    while (done && at < bytes.size()) {
        const ULONG part = ULONG(std::min<size_t>(bytes.size() - at, 1u << 30));
        done = BCRYPT_SUCCESS(BCryptHashData(
            hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)), part, 0));
        at += part;
    }
    done = done && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), ULONG(digest.size()), 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done) throw std::runtime_error("SHA-256 is not available");
    return digest;
}

namespace {

// A hash object whose state fits here is copied onto the stack of the thread
// that signs; CNG's HMAC-SHA256 object is a few hundred bytes.
constexpr ULONG kStackHashObjectRoom = 1024;

// Feeds `bytes` to `hash`; BCryptHashData takes a ULONG count, so long texts
// go in parts.
bool HashAll(BCRYPT_HASH_HANDLE hash, std::string_view bytes) noexcept {
    size_t at = 0;
    while (at < bytes.size()) {
        const ULONG part = ULONG(std::min<size_t>(bytes.size() - at, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptHashData(
                hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)), part, 0))) {
            return false;
        }
        at += part;
    }
    return true;
}

}  // namespace

// The keyed hash object is never fed itself: each MAC works on a duplicate
// of it, so that threads never share an object that changes, and the key's
// pads are computed once, not per request. Duplicating only reads it.
// No pseudo-handle and no BCryptHash: Wine and Windows before 10 lack them.
struct HmacKeyState {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE keyed = nullptr;
    // Vista wants the caller to hold every hash object's memory.
    ULONG objectSize = 0;
    std::vector<UCHAR> keyedObject;

    ~HmacKeyState() {
        if (keyed != nullptr) BCryptDestroyHash(keyed);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

HmacSha256::HmacSha256(std::string_view key) : state_(std::make_unique<HmacKeyState>()) {
    HmacKeyState& state = *state_;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state.algorithm, BCRYPT_SHA256_ALGORITHM,
                                                    nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)) ||
        !BCRYPT_SUCCESS(BCryptGetProperty(state.algorithm, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&state.objectSize),
                                          sizeof state.objectSize, &got, 0)) ||
        got != sizeof state.objectSize) {
        throw std::runtime_error("HMAC-SHA256 is not available");
    }
    state.keyedObject.resize(state.objectSize);
    // An empty key is a key too; CNG gets a pointer all the same.
    static UCHAR noKey = 0;
    PUCHAR secret = key.empty() ? &noKey : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    if (ULONG(key.size()) != key.size() ||
        !BCRYPT_SUCCESS(BCryptCreateHash(state.algorithm, &state.keyed, state.keyedObject.data(),
                                         state.objectSize, secret, ULONG(key.size()), 0))) {
        state.keyed = nullptr;
        throw std::runtime_error("HMAC-SHA256 refused the key");
    }
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

bool HmacSha256::Sign(std::string_view text, Mac& mac) const noexcept {
    if (state_ == nullptr) return false;
    const HmacKeyState& state = *state_;
    alignas(16) UCHAR onStack[kStackHashObjectRoom];
    std::unique_ptr<UCHAR[]> onHeap;
    PUCHAR object = onStack;
    if (state.objectSize > kStackHashObjectRoom) {
        onHeap.reset(new (std::nothrow) UCHAR[state.objectSize]);
        if (onHeap == nullptr) return false;
        object = onHeap.get();
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptDuplicateHash(state.keyed, &hash, object, state.objectSize, 0))) {
        return false;
    }
    const bool done = HashAll(hash, text) &&
                      BCRYPT_SUCCESS(BCryptFinishHash(hash, mac.data(), ULONG(mac.size()), 0));
    BCryptDestroyHash(hash);
    return done;
}

}  // namespace qelmor::platform
