#include "hosts/serve/AccessLog.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace qelmor::serve {

std::string EscapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            escaped += "\\x";
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0F];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

namespace {
// Appends `line` to `fd` (opened O_APPEND) with as many write()s as it
// takes. A line the file will not take whole is taken back out, so that
// the file holds whole lines only; 0, or errno of the write that failed.
//
// Taken back rather than kept to finish later: while the disk stays full a
// kept line would sit torn in the file for a reader, or a rotation, to
// find, and lines would pile up in memory. Taking it back costs that one
// line, which is counted like any other lost.
int AppendWhole(int fd, std::string_view line) {
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t wrote = write(fd, line.data() + written, line.size() - written);
        if (wrote > 0) {
            written += size_t(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        const int error = wrote < 0 ? errno : EIO;
        if (written > 0) {
            // O_APPEND leaves the offset at the end of what went in, and the
            // log's lock keeps this server's other lines out meanwhile, so
            // the line began `written` bytes before it. Shrinking a file
            // needs no space.
            const off_t end = lseek(fd, 0, SEEK_CUR);
            if (end >= off_t(written)) (void)!ftruncate(fd, end - off_t(written));
        }
        return error;
    }
    return 0;
}

std::string LineCount(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " line" : " lines");
}
}  // namespace

std::string FormatAccessLine(const AccessRecord& record, time_t when) {
    tm utc{};
    gmtime_r(&when, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "[%d/%b/%Y:%H:%M:%S +0000]", &utc);

    std::string line = record.client.empty() ? "-" : EscapeForLog(record.client);
    line += " - - ";
    line += stamp;
    line += " \"";
    line += EscapeForLog(record.requestLine);
    line += "\" ";
    line += std::to_string(record.status == 0 ? kClosedWithoutAnswer : record.status);
    line += ' ';
    line += std::to_string(record.bytes);
    for (const std::string* quoted : {&record.referer, &record.userAgent}) {
        line += " \"";
        line += quoted->empty() ? "-" : EscapeForLog(*quoted);
        line += '"';
    }
    line += ' ';
    line += record.filter.empty() ? "-" : EscapeForLog(record.filter);
    if (!record.reason.empty()) {
        // One field, whatever a filter put there.
        line += " reason=";
        for (const char c : EscapeForLog(record.reason)) {
            if (c == ' ') {
                line += "\\x20";
            } else {
                line += c;
            }
        }
    }
    if (record.cut) line += " cut";
    line += '\n';
    return line;
}

AccessLog::~AccessLog() {
    if (fd_ >= 0) close(fd_);
}

void AccessLog::Disable() {
    std::lock_guard lock(mutex_);
    target_ = Target::None;
}

void AccessLog::UseStandardOutput() {
    std::lock_guard lock(mutex_);
    target_ = Target::StandardOutput;
}

bool AccessLog::UseFile(const std::string& path, std::string& error) {
    // A log grown past the process's file size limit (LimitFSIZE= of a
    // unit) must cost lines, not the server: ignored, the signal leaves
    // the write to fail with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = "access log " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    path_ = path;
    target_ = Target::File;
    return true;
}

bool AccessLog::Reopen(std::string& error) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (target_ != Target::File) return true;
        path = path_;
    }
    return UseFile(path, error);
}

void AccessLog::Write(const AccessRecord& record) {
    if (target_ == Target::None) return;
    const std::string line = FormatAccessLine(record, time(nullptr));
    std::lock_guard lock(mutex_);
    if (target_ == Target::File) {
        AppendToFile(line);
    } else if (target_ == Target::StandardOutput) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

// Under mutex_. One write per line, so that lines from many loops never mix
// and a reader never sees half of one.
void AccessLog::AppendToFile(const std::string& line) {
    const int error = AppendWhole(fd_, line);
    if (error == 0) {
        if (linesLostLately_ > 0) {
            std::fprintf(stderr, "qelmor-serve: access log %s: written again after %s lost\n",
                         path_.c_str(), LineCount(linesLostLately_).c_str());
            linesLostLately_ = 0;
        }
        return;
    }
    ++linesLost_;
    // Once as the lines begin to be lost, not once a request: a full disk
    // under load would otherwise flood the journal it may share.
    if (linesLostLately_++ == 0) {
        std::fprintf(stderr, "qelmor-serve: access log %s: %s; %s lost so far\n", path_.c_str(),
                     std::strerror(error), LineCount(linesLost_).c_str());
    }
}

}  // namespace qelmor::serve
