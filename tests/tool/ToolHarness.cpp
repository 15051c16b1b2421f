/*
 * Starts programs in a child process with their output captured in files, and provides the helpers
 * the tool tests compare against: temporary folders, upper-case hex MD5, line splitting and UTC
 * parsing. RunProgram forks and sends standard output and error to two files in its own scratch
 * Folder. The child changes to the working folder, adds the extra environment and executes the
 * program, while the parent waits and reads both files back. RunTool is RunProgram for the built
 * tool, with QELMOR_FILTER defaulting to a path that never exists.
 */
#include "tests/tool/ToolHarness.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace qelmor::tooltest {

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    Folder scratch;
    // Both files exist before the fork, so the child opens them without O_CREAT and the parent
    // reads them after waitpid.
    const std::string outPath = scratch.Write("stdout", ""), errPath = scratch.Write("stderr", "");
    const std::string folder = options.folder.empty() ? scratch.Path() : options.folder;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // The pointers point into argv's strings and are built before fork, so the child only has to
    // call execv. The list ends with the null pointer execv requires.
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // setenv is safe here: the test process runs no other threads.
        const int out = open(outPath.c_str(), O_WRONLY), err = open(errPath.c_str(), O_WRONLY);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(folder.c_str()) != 0) {
            // 127 marks a child that could not redirect, change folder or execute.
            _exit(127);
        }
        for (const auto& [name, value] : options.environment)
            setenv(name.c_str(), value.c_str(), 1);
        execv(program.c_str(), pointers.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    RunResult run;
    // -1 when fork failed or the child did not exit normally, e.g. it ended by a signal.
    run.exitCode = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
    RunOptions withFilter = options;
    // emplace keeps a QELMOR_FILTER the caller already set, such as the one from InstalledIn.
    withFilter.environment.emplace("QELMOR_FILTER", kNoInstalledFilter);
    return RunProgram(QELMOR_TOOL_PROGRAM, args, withFilter);
}

std::map<std::string, std::string> InstalledIn(const std::string& folder) {
    return {{"QELMOR_FILTER", folder + "/qelmor.so"}};
}

Folder::Folder() {
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns false for a name that already exists, so another random name is
    // tried.
    do {
        path_ = (base / ("qelmor-tool-test-" + std::to_string(seed()))).string();
    } while (!std::filesystem::create_directory(path_));
}

Folder::~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string Folder::Write(const std::string& leaf, const std::string& content) const {
    const std::string path = path_ + "/" + leaf;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string Md5UpperHex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    return hex;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    // A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

int64_t UtcSeconds(const std::string& text) {
    std::tm moment{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &moment);
    // Text left over after the seconds is refused too; timegm then reads the fields as UTC.
    if (end == nullptr || *end != '\0') throw std::invalid_argument("not a UTC time: " + text);
    return int64_t(timegm(&moment));
}

}  // namespace qelmor::tooltest
