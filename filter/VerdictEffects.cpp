#include "filter/VerdictEffects.h"

#include <cstring>

namespace qelmor {

bool SaysReason(const Verdict& verdict, const FilterConfig& config) {
    return verdict.action != Action::Pass && config.ReasonHeader;
}

ReasonHeaderLine::ReasonHeaderLine(std::string_view code) {
    constexpr std::string_view kName = "X-Qelmor-Reason: ";
    constexpr std::string_view kEnd = "\r\n";
    if (kName.size() + code.size() + kEnd.size() >= sizeof bytes_) return;
    std::memcpy(bytes_, kName.data(), kName.size());
    std::memcpy(bytes_ + kName.size(), code.data(), code.size());
    std::memcpy(bytes_ + kName.size() + code.size(), kEnd.data(), kEnd.size());
    size_ = kName.size() + code.size() + kEnd.size();
    bytes_[size_] = '\0';
}

DivertedPath::DivertedPath(std::string_view extension) {
    if (extension.size() > sizeof bytes_ - kDivertedLeaf.size()) {
        longer_ = std::string(kDivertedLeaf) + std::string(extension);
        return;
    }
    std::memcpy(bytes_, kDivertedLeaf.data(), kDivertedLeaf.size());
    std::memcpy(bytes_ + kDivertedLeaf.size(), extension.data(), extension.size());
    size_ = kDivertedLeaf.size() + extension.size();
}

}  // namespace qelmor
