// The parts of a Markdown page that tests run: a "## " section and the
// bodies of its fenced code blocks of one language.
#pragma once

#include <string>
#include <vector>

#include "tests/tool/ToolHarness.h"

namespace qelmor::tooltest {

// The section `heading` of the Markdown file `path`, up to the next "## ".
inline std::string Section(const std::string& path, const std::string& heading) {
    const std::string text = ReadFile(path);
    const size_t start = text.find("\n" + heading + "\n");
    return start == std::string::npos ? ""
                                      : text.substr(start, text.find("\n## ", start + 1) - start);
}

// The bodies of the ```language blocks of that section.
inline std::vector<std::string> Blocks(const std::string& path, const std::string& heading,
                                       const std::string& language) {
    const std::string section = Section(path, heading);
    std::vector<std::string> blocks;
    const std::string open = "```" + language + "\n";
    for (size_t at = section.find(open); at != std::string::npos; at = section.find(open, at + 1)) {
        const size_t body = at + open.size();
        blocks.push_back(section.substr(body, section.find("\n```", body) + 1 - body));
    }
    return blocks;
}

}  // namespace qelmor::tooltest
