// The parts of a Markdown page that tests run: a "## " section, the
// bodies of its fenced code blocks of one language, and a block run by its
// language's interpreter.
#pragma once

#include <map>
#include <string>
#include <utility>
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

// A page's code block and a driver that calls it, for the interpreter of
// the block's language.
struct BlockProgram {
    std::string language;              // the fence's: php, python, javascript or go
    std::string interpreter;           // as found at configure time
    std::vector<std::string> options;  // the interpreter's own, before the program
    std::string block, driver;
};

// Runs `program` in `folder` with `args` after it. Go's driver is a file
// of its own (imports cannot follow a function) and the block gets the
// package line it lacks; Go builds in a cache of the test's own, with the
// toolchain installed, and never asks the network.
inline RunResult RunBlock(const BlockProgram& program, const Folder& folder,
                          const std::vector<std::string>& args,
                          std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> command = program.options;
    if (program.language == "go") {
        const std::string home = folder.Path();
        environment.insert({{"HOME", home},
                            {"GOCACHE", home + "/gocache"},
                            {"GOPATH", home + "/gopath"},
                            {"GOTOOLCHAIN", "local"},
                            {"GOPROXY", "off"},
                            {"GOFLAGS", ""},
                            {"GO111MODULE", ""}});
        command.insert(command.end(),
                       {"run", folder.Write("block.go", "package main\n\n" + program.block),
                        folder.Write("driver.go", program.driver)});
    } else {
        command.push_back(folder.Write("block", program.block + "\n" + program.driver));
    }
    command.insert(command.end(), args.begin(), args.end());
    return RunProgram(program.interpreter, command, {folder.Path(), std::move(environment)});
}

}  // namespace qelmor::tooltest
