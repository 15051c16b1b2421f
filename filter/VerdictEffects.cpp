/*
 * Builds what CarryOutVerdict needs to act on a verdict: whether a reason header or log entry is
 * due, the decision-note class of the deciding step, the reason header line and the diverted
 * physical path. Both builders fill fixed stack buffers; the header line is left empty when it
 * will not fit, while the path moves to a heap string.
 */
#include "filter/VerdictEffects.h"

#include <cstring>

#include "isapi/DecisionNote.h"

namespace qelmor {

bool SaysReason(const Verdict& verdict, const FilterConfig& config) {
    // A passing request never carries the header, even with ReasonHeader set.
    return verdict.action != Action::Pass && config.ReasonHeader;
}

bool LogsReason(const FilterConfig& config) {
    return config.ReasonLog || config.ReasonHeader;
}

uint32_t NoteClassOf(PolicyStep step) {
    // Every step is named, so the switch covers the whole enum; steps decided before a class is
    // known fall through to none.
    switch (step) {
        case PolicyStep::OtherHost:
            return QELMOR_CLASS_OTHER_HOST;
        case PolicyStep::SuperClass:
            return QELMOR_CLASS_SUPER;
        case PolicyStep::CommonSameHost:
        case PolicyStep::CommonNoReferer:
        case PolicyStep::CommonForeignReferer:
            return QELMOR_CLASS_COMMON;
        case PolicyStep::AdvancedValidToken:
        case PolicyStep::AdvancedInvalidToken:
            return QELMOR_CLASS_ADVANCED;
        case PolicyStep::MediaValidToken:
        case PolicyStep::MediaNotPlayer:
        case PolicyStep::MediaInvalidToken:
            return QELMOR_CLASS_MEDIA;
        case PolicyStep::OtherNotification:
        case PolicyStep::FriendlyReferer:
        case PolicyStep::QueryTooLong:
        case PolicyStep::QueryHasBadChar:
        case PolicyStep::NoExtension:
        case PolicyStep::PublicFile:
        case PolicyStep::NoClass:
        case PolicyStep::ResourceExhausted:
            break;
    }
    return QELMOR_CLASS_NONE;
}

ReasonHeaderLine::ReasonHeaderLine(std::string_view code) {
    constexpr std::string_view kName = "X-Qelmor-Reason: ";
    constexpr std::string_view kEnd = "\r\n";
    // ">=" keeps one byte for the trailing zero: 17 name bytes plus 2 end bytes admit codes of up
    // to 44 bytes. A longer code leaves size_ at 0, so Text() is empty.
    if (kName.size() + code.size() + kEnd.size() >= sizeof bytes_) return;
    std::memcpy(bytes_, kName.data(), kName.size());
    std::memcpy(bytes_ + kName.size(), code.data(), code.size());
    std::memcpy(bytes_ + kName.size() + code.size(), kEnd.data(), kEnd.size());
    size_ = kName.size() + code.size() + kEnd.size();
    bytes_[size_] = '\0';
}

DivertedPath::DivertedPath(std::string_view extension) {
    // Extensions over 256 bytes go to longer_, which Text() prefers whenever it is non-empty.
    if (extension.size() > sizeof bytes_ - kDivertedLeaf.size()) {
        longer_ = std::string(kDivertedLeaf) + std::string(extension);
        return;
    }
    std::memcpy(bytes_, kDivertedLeaf.data(), kDivertedLeaf.size());
    std::memcpy(bytes_ + kDivertedLeaf.size(), extension.data(), extension.size());
    size_ = kDivertedLeaf.size() + extension.size();
}

}  // namespace qelmor
