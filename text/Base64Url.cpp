/*
 * Encodes bytes as unpadded base64url and decodes them strictly. Encoding packs three bytes into a
 * 24-bit group and emits four 6-bit characters, then a two- or three-character tail for one or two
 * leftover bytes. Decoding maps each character through a 256-entry table built at compile time and
 * shifts 6-bit values into an accumulator, emitting a byte each time eight bits are ready.
 */
#include "text/Base64Url.h"

#include <array>

namespace qelmor {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    std::array<uint8_t, 256> table{};
    // Real values run 0-63, so the 0xFF marker cannot clash with one; '=', '+' and '/' stay
    // marked.
    for (auto& value : table)
        value = kNotInAlphabet;
    for (size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

size_t Base64UrlLength(size_t byteCount) {
    // A lone byte takes two characters, two bytes take three.
    constexpr size_t kTailLength[3] = {0, 2, 3};
    // Five bytes make one group of four characters plus a tail of three: 7 in all.
    return byteCount / 3 * 4 + kTailLength[byteCount % 3];
}

void AppendBase64Url(std::string& out, std::span<const uint8_t> bytes) {
    out.reserve(out.size() + Base64UrlLength(bytes.size()));
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group =
            uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += kAlphabet[group >> 18];
        out += kAlphabet[group >> 12 & 0x3F];
        out += kAlphabet[group >> 6 & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    const size_t left = bytes.size() - i;
    if (left == 0) return;
    const uint32_t group = uint32_t{bytes[i]} << 16 | (left == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 0x3F];
    if (left == 2) out += kAlphabet[group >> 6 & 0x3F];
}

std::optional<size_t> DecodeBase64Url(std::string_view text, std::span<uint8_t> out) {
    const size_t tail = text.size() % 4;
    // A single leftover character holds six bits, too few for a byte.
    if (tail == 1) return std::nullopt;
    const size_t byteCount = text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
    if (byteCount > out.size()) return std::nullopt;

    uint32_t bits = 0;
    int bitCount = 0;
    size_t written = 0;
    for (const char c : text) {
        const uint8_t value = kDecodeTable[static_cast<uint8_t>(c)];
        if (value == kNotInAlphabet) return std::nullopt;
        // At most twelve bits are pending (six left plus six new), so the mask bounds the
        // accumulator; "AQ" yields 0x01 with four zero bits left over, while "AR" leaves 0001 and
        // is refused below.
        bits = (bits << 6 | value) & 0xFFF;
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out[written++] = static_cast<uint8_t>(bits >> bitCount);
        }
    }
    // What is left over (2 or 4 bits after a short tail) pads the last
    // character and must be zero, or two texts would mean the same bytes.
    if ((bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
    return written;
}

}  // namespace qelmor
