/*
 * Prints one random 32-character key from a 62-character alphabet, using rejection sampling on
 * bytes from the platform's random source so that every character is equally likely.
 */
#include <array>
#include <cstdio>
#include <string>

#include "platform/Platform.h"
#include "tools/qelmor/Commands.h"

namespace qelmor::tool {
namespace {

constexpr char kHelp[] = R"(Usage: qelmor keygen

Prints a new key for PubKey: 32 letters and digits from the operating
system's random source, about 190 bits. Every page server and every copy of
the filter that must accept the same tokens needs the same key.
)";

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kKeyLength = 32;

}  // namespace

int RunKeygen(std::span<const std::string> args) {
    const Arguments arguments(args, {});
    if (AnswersHelp(arguments, kHelp)) return 0;
    // Bytes at or above the largest multiple of the alphabet's size are
    // dropped, so that every character is equally likely.
    const unsigned limit = 256 - 256 % kAlphabet.size();
    std::string key;
    // Each round draws 64 fresh bytes; bytes left over once 32 characters are reached are skipped,
    // and the outer loop draws again only if too many bytes were rejected.
    while (key.size() < kKeyLength) {
        std::array<uint8_t, 64> random{};
        platform::FillRandom(random);
        for (const uint8_t byte : random) {
            if (byte >= limit || key.size() == kKeyLength) continue;
            key += kAlphabet[byte % kAlphabet.size()];
        }
    }
    std::printf("%s\n", key.c_str());
    return 0;
}

}  // namespace qelmor::tool
