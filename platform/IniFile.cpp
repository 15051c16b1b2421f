// The parts of IniFile that every platform shares.
#include "platform/Platform.h"

#include <utility>

namespace qelmor::platform {

// The bytes are kept for the checks made of the file as a whole, also where
// the system reads the values itself.
IniFile::IniFile(const std::string& path) : path_(path) {
    FileText file = ReadRegularFile(path);
    state_ = file.state;
    text_ = std::move(file.text);
}

IniFile IniFile::FromText(std::string text) {
    IniFile file;
    file.state_ = FileState::Read;
    file.text_ = std::move(text);
    file.fromText_ = true;
    return file;
}

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view fallback, size_t bufferSize) {
    const IniEntry entry{key, fallback};
    return IniFile(path).Read(section, {&entry, 1}, bufferSize).front();
}

}  // namespace qelmor::platform
