// What a verdict does to the request: the one rule that the ISAPI adapter
// carries out through the server's services and the tool records for its
// explanations. A refusal may give its reason in a response header; then
// the client is written the block page or a message, or the physical path
// becomes "KAVRO" plus the extension; the status tells the server whether
// to go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter/BlockPage.h"
#include "filter/FilterConfig.h"
#include "filter/UrlMapPolicy.h"

namespace qelmor {

// Whether the refusal's response carries "X-Qelmor-Reason": only servers
// that asked for it (ReasonHeader) pay for the look for an expired token
// that the reason may need (LookForExpiry).
bool SaysReason(const Verdict& verdict, const FilterConfig& config);

// Whether the server is to be told the reason for its log: ReasonLog, or
// ReasonHeader, which tells the client too.
bool LogsReason(const FilterConfig& config);

// The class a decision note names for the step that decided
// (QELMOR_CLASS_*): the steps before the class is known count as none.
uint32_t NoteClassOf(PolicyStep step);

// The header line "X-Qelmor-Reason: <code>\r\n", built on the stack and
// followed by a zero byte, as a server's AddResponseHeaders takes it.
struct ReasonHeaderLine {
    explicit ReasonHeaderLine(std::string_view code);
    // Empty when the code does not fit, which no code of ours does.
    std::string_view Text() const { return {bytes_, size_}; }

  private:
    char bytes_[64];
    size_t size_ = 0;
};

// The physical path of a diverted request: "KAVRO" plus the extension as
// the path gave it, a file the site keeps beside its root for diverted
// requests (or a 404). On the stack for an extension of up to 256 bytes.
struct DivertedPath {
    explicit DivertedPath(std::string_view extension);
    std::string_view Text() const {
        return longer_.empty() ? std::string_view(bytes_, size_) : std::string_view(longer_);
    }

  private:
    char bytes_[kDivertedLeaf.size() + 256];
    size_t size_ = 0;
    std::string longer_;
};

// Carries `verdict` out through `effects`, which offers AddHeader(line),
// Write(bytes) and ReplacePath(path), each given a view that lives for the
// call. Returns the status for the server. Look for expiry first when
// SaysReason: the header gives the reason as the verdict then holds it.
template <typename Effects>
uint32_t CarryOutVerdict(const Verdict& verdict, const FilterConfig& config, Effects& effects) {
    if (SaysReason(verdict, config)) {
        const ReasonHeaderLine line(ReasonCode(verdict));
        if (!line.Text().empty()) effects.AddHeader(line.Text());
    }
    switch (verdict.action) {
        case Action::Pass:
            break;
        case Action::BlockPage:
            effects.Write(BlockPageText(config));
            break;
        case Action::LengthMessage:
            effects.Write(kLengthMessage);
            break;
        case Action::CharacterMessage:
            effects.Write(kCharacterMessage);
            break;
        case Action::Divert:
            effects.ReplacePath(DivertedPath(verdict.extension).Text());
            break;
    }
    return verdict.Status();
}

}  // namespace qelmor
