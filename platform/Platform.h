// The only calls that touch the operating system. One implementation for
// Win32 and one for POSIX stand behind these declarations; nothing here
// decides policy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/DateRules.h"
#include "text/IniText.h"

namespace qelmor::platform {

// The host's date settings of the loading thread's locale. The POSIX
// implementation offers none, so the defaults apply.
HostLocale ReadHostLocale();

struct LocalClock {
    CalendarDate date;
    TimeOfDay time;
    int64_t utcSeconds = 0;  // the same instant in seconds since 1970 UTC
};

// Reads the local clock anew at every call.
LocalClock ReadLocalClock();

// Seconds since 1970-01-01 UTC, read anew at every call.
int64_t UtcSecondsNow();

// Full file name of the loaded module whose file name is `moduleName`: the
// module that holds this code when it goes by that name (a server that gives
// each site its own copy of the library has them all in one process, and
// each copy must find itself), else the first one loaded. Empty when no
// module of the name is loaded.
std::string LoadedModuleFileName(std::string_view moduleName);

// Full file name of the host executable; empty when it cannot be had.
std::string ExecutableFileName();

enum class FileState : uint8_t {
    Read,             // read whole; from LookAtFile: there to be read
    Missing,          // nothing by that name
    NotARegularFile,  // a folder, a FIFO, a device: never opened
    Unreadable,       // it cannot be examined or read, or this process may not read it
};

// How a file stands, looked at without opening it: a FIFO in its place
// would hold the one who opens it up, and a device may answer anything.
// Read when it is a regular file, or a link to one, that this process may
// read.
struct FileLook {
    FileState state = FileState::Missing;
    std::string reason;  // why it cannot be read, in the system's words; empty when Read
};

FileLook LookAtFile(const std::string& path);

struct FileText {
    FileState state = FileState::Missing;
    std::string text;  // the whole file when Read
};

// Reads the whole of a regular file, or of a link to one. Never blocks:
// what LookAtFile does not find Readable is not opened. Throws std::bad_alloc (or
// std::length_error) when memory cannot hold the file.
FileText ReadRegularFile(const std::string& path);

// An INI file as registration reads it: from the disk at most once, and
// never blocking (only a regular file, or a link to one, is read; anything
// else reads as an unreadable file, every key absent). Values are read as
// the platform's private-profile reading does. Constructing it throws
// std::bad_alloc when memory cannot hold the file.
class IniFile {
  public:
    explicit IniFile(const std::string& path);
    // The given text, as a file's content that was read.
    static IniFile FromText(std::string text);

    FileState State() const { return state_; }
    // The file's bytes as they were read; empty unless State() is Read.
    const std::string& Text() const { return text_; }

    // Each entry's value in `section`, in the order asked, each cut to
    // bufferSize - 1 bytes; an absent key, or any key of a file that could
    // not be read, gives its fallback.
    std::vector<std::string> Read(std::string_view section, std::span<const IniEntry> entries,
                                  size_t bufferSize) const;

  private:
    IniFile() = default;

    std::string path_;
    FileState state_ = FileState::Missing;
    std::string text_;  // what was read, where the platform reads files itself
    bool fromText_ = false;
};

// How much an operator needs to hear a message.
enum class MessageLevel : uint8_t { Error, Warning, Notice };

// Says `text` where the host's operator looks: a line beginning "qelmor: "
// on standard error on POSIX (nginx puts the master's in its error log,
// systemd in the journal), the Application event log on Windows. Never
// throws, never blocks for long; a message that cannot be delivered is lost.
void ReportMessage(MessageLevel level, std::string_view text) noexcept;

// The SHA-256 digest of `bytes`, from the system's own implementation.
// Throws std::runtime_error when it is not to be had.
std::array<uint8_t, 32> Sha256(std::string_view bytes);

struct HmacKeyState;

// HMAC-SHA256 under one key, from the system's own implementation: keyed
// once, when settings are built, then used by every request thread at once.
class HmacSha256 {
  public:
    static constexpr size_t kSize = 32;
    using Mac = std::array<uint8_t, kSize>;

    // Throws std::runtime_error when the system offers no HMAC-SHA256 or
    // refuses the key.
    explicit HmacSha256(std::string_view key);
    ~HmacSha256();
    HmacSha256(HmacSha256&&) noexcept;
    HmacSha256& operator=(HmacSha256&&) noexcept;

    // The MAC of `text` into `mac`. False when the system failed at it
    // (memory, most likely): the caller refuses what it was to vouch for.
    bool Sign(std::string_view text, Mac& mac) const noexcept;

  private:
    std::unique_ptr<HmacKeyState> state_;
};

// Fills `bytes` from the operating system's random source. Throws
// std::runtime_error when it cannot.
void FillRandom(std::span<uint8_t> bytes);

// One value, read as IniFile::Read reads it.
std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view fallback, size_t bufferSize);

}  // namespace qelmor::platform
