// Signed links from untrusted bytes: the parser, the check of a request's
// link under a keyed configuration, and the round trip of fields through a
// link the filter signs itself. Base64url and the address rules are fuzzed
// on the way, as the link's fields are written with them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "filter/FilterConfig.h"
#include "filter/SignedLink.h"
#include "platform/Platform.h"
#include "tests/fuzz/FuzzCheck.h"
#include "text/AddressRules.h"
#include "text/Base64Url.h"

namespace {

constexpr char kKey[] = "fuzz-signing-key-0123456789";
constexpr char kOldKey[] = "fuzz-old-key-0123456789";

const qelmor::FilterConfig& Config() {
    static const qelmor::FilterConfig config = [] {
        qelmor::FilterConfig built;
        qelmor::LoadFilterConfig(
            built, qelmor::platform::IniFile::FromText(
                       std::string("[KAVRO]\nSignedLinks=1\nTokenGrace=1\nPubKey=") + kKey +
                       "\nPubKeyOld=" + kOldKey + "\nAdvancedExt=.zip\n"));
        return built;
    }();
    return config;
}

// Whatever the value, a link that parses holds fields a link may hold, and
// the canonical text has its five lines.
void CheckParsed(std::string_view value) {
    const std::optional<qelmor::ParsedLink> link = qelmor::ParseSignedLink(value);
    if (!link) return;
    const qelmor::SignedLinkFields fields = link->Fields();
    FUZZ_CHECK(qelmor::LinkFieldsFault(fields).empty(), "a parsed link holds sound fields");
    const std::string text = qelmor::CanonicalLinkText(fields);
    size_t lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    FUZZ_CHECK(lines == 5, "the canonical text has five lines");
}

// Fields the fuzzer chose, signed by the filter's own code: the link parses
// back to them and passes its own scope and binding.
void CheckRoundTrip(FuzzedDataProvider& input) {
    qelmor::SignedLinkFields fields;
    fields.expires = input.ConsumeIntegralInRange<int64_t>(-5, 1000000000000);
    fields.scope = "/" + input.ConsumeRandomLengthString(600);
    fields.client = input.ConsumeRandomLengthString(70);
    if (!qelmor::LinkFieldsFault(fields).empty()) return;
    const std::string value = qelmor::SignLink(fields, kKey);
    const std::optional<qelmor::ParsedLink> link = qelmor::ParseSignedLink(value);
    FUZZ_CHECK(link.has_value(), "a link the filter signs parses");
    FUZZ_CHECK(link->Scope() == fields.scope && link->Client() == fields.client &&
                   link->expires == fields.expires,
               "the fields come back as signed");
    const std::string path = fields.scope.ends_with('/') ? fields.scope + "f.zip" : fields.scope;
    std::string address = "192.0.2.1";
    if (const auto binding = qelmor::ParseAddressBinding(fields.client)) {
        address = fields.client.substr(0, fields.client.find('/'));
    }
    const qelmor::LinkCheck check =
        qelmor::CheckLinkValue(value, path, address, Config(), fields.expires);
    FUZZ_CHECK(check.state == qelmor::LinkState::Valid, "a sound link passes its own check");
    FUZZ_CHECK(qelmor::CheckLinkValue(value, path, address, Config(), fields.expires + 61).state ==
                   qelmor::LinkState::Expired,
               "a minute past the grace it has expired");
}

void CheckBase64(std::string_view bytes) {
    std::string text;
    qelmor::AppendBase64Url(
        text, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    FUZZ_CHECK(text.size() == qelmor::Base64UrlLength(bytes.size()), "the encoded length");
    std::string back(bytes.size(), '\0');
    const std::optional<size_t> decoded =
        qelmor::DecodeBase64Url(text, {reinterpret_cast<uint8_t*>(back.data()), back.size()});
    FUZZ_CHECK(decoded && *decoded == bytes.size() && back == bytes, "base64url round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {
            const std::string value = input.ConsumeRandomLengthString(1100);
            const std::string path = input.ConsumeRandomLengthString(100);
            const std::string address = input.ConsumeRemainingBytesAsString();
            CheckParsed(value);
            qelmor::CheckLinkValue(value, path, address, Config(), 1800000000);
            break;
        }
        case 1:
            CheckRoundTrip(input);
            break;
        default:
            CheckBase64(input.ConsumeRemainingBytesAsString());
            break;
    }
    return 0;
}
