// POSIX implementation of the platform calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "platform/Platform.h"
#include "text/IniText.h"

namespace qelmor::platform {
namespace {

// The local clock's offset from UTC at the last second converted, packed
// with that second into one word: every thread reads a consistent pair
// without a lock, and nothing is allocated per thread. Zero: none yet.
constexpr int kOffsetBits = 18;
constexpr int64_t kOffsetBias = int64_t(1) << (kOffsetBits - 1);
std::atomic<uint64_t> lastOffset{0};

bool CachedOffset(time_t second, int64_t& offset) {
    const uint64_t packed = lastOffset.load(std::memory_order_relaxed);
    if (second <= 0 || packed >> kOffsetBits != uint64_t(second)) return false;
    offset = int64_t(packed & ((uint64_t(1) << kOffsetBits) - 1)) - kOffsetBias;
    return true;
}

void RememberOffset(time_t second, int64_t offset) {
    if (second <= 0 || offset <= -kOffsetBias || offset >= kOffsetBias) return;
    lastOffset.store(uint64_t(second) << kOffsetBits | uint64_t(offset + kOffsetBias),
                     std::memory_order_relaxed);
}

// The date of the last local day worked out, packed with that day: the
// date changes once a day, and working it out costs a chain of divisions.
// Zero matches no day.
constexpr int64_t kDayBias = int64_t(1) << 30;
std::atomic<uint64_t> lastDate{0};

CalendarDate DateOfDay(int64_t days) {
    const uint64_t packed = lastDate.load(std::memory_order_relaxed);
    const uint64_t key = uint64_t(days + kDayBias);
    if (packed >> 24 == key) {
        return {int(packed >> 9 & 0x3FFF), int(packed >> 5 & 0xF), int(packed & 0x1F)};
    }
    const CalendarDate date = DateFromUnixDays(days);
    if (days > -kDayBias && days < kDayBias && date.year >= 0 && date.year < 0x4000) {
        lastDate.store(
            key << 24 | uint64_t(date.year) << 9 | uint64_t(date.month) << 5 | uint64_t(date.day),
            std::memory_order_relaxed);
    }
    return date;
}

LocalClock ClockAt(time_t second, int64_t offset, long nanoseconds) {
    const int64_t local = int64_t(second) + offset;
    const int64_t days = (local >= 0 ? local : local - 86399) / 86400;
    const int64_t secondOfDay = local - days * 86400;
    LocalClock clock;
    clock.date = DateOfDay(days);
    clock.time = {int(secondOfDay / 3600), int(secondOfDay / 60 % 60), int(secondOfDay % 60),
                  int(nanoseconds / 1000000)};
    clock.utcSeconds = int64_t(second);
    return clock;
}

bool SameClock(const LocalClock& a, const LocalClock& b) {
    return a.date.year == b.date.year && a.date.month == b.date.month && a.date.day == b.date.day &&
           a.time.hour == b.time.hour && a.time.minute == b.time.minute &&
           a.time.second == b.time.second;
}

std::string_view BaseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct ModuleSearch {
    std::string_view name;
    uintptr_t ownCode;
    std::string found;
};

bool HoldsAddress(const dl_phdr_info& info, uintptr_t address) {
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t start = info.dlpi_addr + segment.p_vaddr;
        if (address >= start && address - start < segment.p_memsz) return true;
    }
    return false;
}

// The first module of the name, unless several are loaded: a server that
// gives each site its own copy of the library has them all in one process,
// and each copy must find itself, or every site would read the settings of
// the copy loaded first.
int VisitModule(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
    if (BaseName(info->dlpi_name) != search->name) return 0;
    const bool own = HoldsAddress(*info, search->ownCode);
    if (own || search->found.empty()) search->found = info->dlpi_name;
    return own ? 1 : 0;
}

}  // namespace

// POSIX hosts have no per-locale date patterns for us to honour: the
// defaults apply, which keeps tokens identical on every Linux server.
HostLocale ReadHostLocale() {
    return HostLocale{};
}

LocalClock ReadLocalClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // localtime_r takes the time-zone lock and searches the zone's
    // transitions; a clocked token check reads the clock three times and a
    // busy server asks for the same second over and over. Within the second
    // whose offset is known the rest is arithmetic.
    int64_t offset = 0;
    if (CachedOffset(now.tv_sec, offset)) return ClockAt(now.tv_sec, offset, now.tv_nsec);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    LocalClock clock;
    clock.date = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    clock.time = {local.tm_hour, local.tm_min, local.tm_sec, int(now.tv_nsec / 1000000)};
    clock.utcSeconds = int64_t(now.tv_sec);
    // A zone that counts leap seconds is not plain arithmetic on the
    // offset: such a second is not remembered, and converts every time.
    if (SameClock(ClockAt(now.tv_sec, local.tm_gmtoff, now.tv_nsec), clock)) {
        RememberOffset(now.tv_sec, local.tm_gmtoff);
    }
    return clock;
}

int64_t UtcSecondsNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec);
}

std::string LoadedModuleFileName(std::string_view moduleName) {
    ModuleSearch search{moduleName, reinterpret_cast<uintptr_t>(&VisitModule), {}};
    dl_iterate_phdr(VisitModule, &search);
    // A module loaded by a relative name reports that name; make its folder
    // absolute so that it is usable from any working directory. Its own
    // name stays as loaded, as it does for a module loaded by a full path:
    // resolving a link would put the target's name in its place.
    const std::string& found = search.found;
    if (!found.empty() && found.front() != '/') {
        const size_t slash = found.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : found.substr(0, slash);
        char resolved[PATH_MAX];
        if (realpath(folder.c_str(), resolved) != nullptr) {
            std::string path = resolved;
            if (path.back() != '/') path += '/';
            return path + found.substr(slash == std::string::npos ? 0 : slash + 1);
        }
    }
    return found;
}

std::string ExecutableFileName() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

FileLook LookAtFile(const std::string& path) {
    FileLook look;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        const int error = errno;
        look.state =
            error == ENOENT || error == ENOTDIR ? FileState::Missing : FileState::Unreadable;
        look.reason = std::strerror(error);
    } else if (!S_ISREG(info.st_mode)) {
        look.state = FileState::NotARegularFile;
        look.reason = "not a regular file";
    } else if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        // As the effective user, who is the one that opens it.
        look.state = FileState::Unreadable;
        look.reason = std::strerror(errno);
    } else {
        look.state = FileState::Read;
    }
    return look;
}

FileText ReadRegularFile(const std::string& path) {
    FileText file;
    // Look before opening: a device is never opened at all, and a FIFO would
    // wait for a writer.
    file.state = LookAtFile(path).state;
    if (file.state != FileState::Read) return file;
    file.state = FileState::Unreadable;
    // O_NONBLOCK in case the name was swapped for a FIFO since the look.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return file;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return file;

    // Storage of the size the file reports, in one allocation; a file that
    // memory cannot hold throws here, before anything is read.
    if (uintmax_t(info.st_size) > file.text.max_size()) throw std::length_error("KAVRO.ini");
    file.text.resize(size_t(info.st_size));
    size_t filled = 0;
    for (;;) {
        if (filled == file.text.size()) {
            // It grew since fstat, or reports no size: read on to its end.
            file.text.resize(filled + 64 * 1024);
        }
        const ssize_t got = read(fd, file.text.data() + filled, file.text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            file.text.clear();
            return file;
        }
        if (got == 0) break;
        filled += size_t(got);
    }
    file.text.resize(filled);
    file.state = FileState::Read;
    return file;
}

std::vector<std::string> IniFile::Read(std::string_view section, std::span<const IniEntry> entries,
                                       size_t bufferSize) const {
    return ReadIniEntries(state_ == FileState::Read ? text_ : std::string_view(), section, entries,
                          bufferSize);
}

}  // namespace qelmor::platform

namespace qelmor::platform {

// One write per line, so that lines of several processes sharing the
// stream (nginx's master and its test child, the workers) do not
// interleave; a line is cut rather than split over two writes.
void ReportMessage(MessageLevel level, std::string_view text) noexcept {
    constexpr std::string_view kPrefix = "qelmor: ";
    const std::string_view levelText = level == MessageLevel::Error     ? "error: "
                                       : level == MessageLevel::Warning ? "warning: "
                                                                        : "";
    char line[2048];
    size_t used = 0;
    const auto add = [&](std::string_view part) {
        const size_t room = sizeof line - 1 - used;
        const size_t take = part.size() < room ? part.size() : room;
        std::memcpy(line + used, part.data(), take);
        used += take;
    };
    add(kPrefix);
    add(levelText);
    add(text);
    line[used++] = '\n';
    size_t written = 0;
    while (written < used) {
        const ssize_t got = write(STDERR_FILENO, line + written, used - written);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        written += size_t(got);
    }
}

void FillRandom(std::span<uint8_t> bytes) {
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("the system's random source cannot be read");
        filled += size_t(got);
    }
}

std::array<uint8_t, 32> Sha256(std::string_view bytes) {
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

// The keyed context is never used itself: each thread signs with a copy of
// its own, made at its first MAC under the key and re-initialised for each
// MAC after (which keeps the key's pads), so that threads never share a
// context that changes, and a request allocates nothing.
struct HmacKeyState {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* keyed = nullptr;
    // Tells a thread's copy of this key from one of a key freed before at
    // the same address.
    uint64_t serial = 0;

    ~HmacKeyState() {
        EVP_MAC_CTX_free(keyed);
        EVP_MAC_free(mac);
    }
};

namespace {

std::atomic<uint64_t> nextHmacSerial{1};

// A thread's copies of the keys it signed with last: two, for PubKey and
// PubKeyOld. A copy outlives the key it was made of harmlessly.
struct ThreadHmacCopies {
    struct Copy {
        uint64_t serial = 0;
        EVP_MAC_CTX* context = nullptr;
    };
    Copy copies[2];
    unsigned next = 0;  // the copy to replace when neither is of the key

    ~ThreadHmacCopies() {
        for (Copy& copy : copies) EVP_MAC_CTX_free(copy.context);
    }

    EVP_MAC_CTX* For(const HmacKeyState& key) {
        for (Copy& copy : copies) {
            if (copy.serial == key.serial) return copy.context;
        }
        Copy& copy = copies[next];
        next = (next + 1) % 2;
        EVP_MAC_CTX_free(copy.context);
        copy.context = EVP_MAC_CTX_dup(key.keyed);
        copy.serial = copy.context != nullptr ? key.serial : 0;
        return copy.context;
    }
};

thread_local ThreadHmacCopies threadHmacCopies;

}  // namespace

HmacSha256::HmacSha256(std::string_view key) : state_(std::make_unique<HmacKeyState>()) {
    state_->serial = nextHmacSerial.fetch_add(1, std::memory_order_relaxed);
    state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (state_->mac != nullptr) state_->keyed = EVP_MAC_CTX_new(state_->mac);
    if (state_->keyed == nullptr) throw std::runtime_error("HMAC-SHA256 is not available");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    // An empty key is a key too; OpenSSL wants a pointer all the same.
    static const unsigned char kNoKey = 0;
    const auto* bytes =
        key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(state_->keyed, bytes, key.size(), params) != 1) {
        throw std::runtime_error("HMAC-SHA256 refused the key");
    }
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

bool HmacSha256::Sign(std::string_view text, Mac& mac) const noexcept {
    if (state_ == nullptr) return false;
    EVP_MAC_CTX* context = threadHmacCopies.For(*state_);
    size_t length = 0;
    // Initialising without a key starts a new MAC under the one it holds.
    return context != nullptr && EVP_MAC_init(context, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1 &&
           EVP_MAC_final(context, mac.data(), &length, mac.size()) == 1 && length == mac.size();
}

}  // namespace qelmor::platform
