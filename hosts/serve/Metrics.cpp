/*
 * Gathers the per-thread counts into one snapshot and writes that snapshot as Prometheus text. A
 * thread's first count finds or makes its Block under the mutex. After that, SlotFor finds or
 * publishes a reason slot in that block with no lock, storing reasonsUsed with release. Read loads
 * it with acquire, under the same mutex, so it sees each slot's code before its counts. Read then
 * merges equal reasons across blocks in an ordered map, and Exposition turns the result into HELP,
 * TYPE and sample lines.
 */
#include "hosts/serve/Metrics.h"

#include <cstring>
#include <initializer_list>
#include <map>
#include <tuple>

namespace qelmor::serve {
namespace {

// Starts at 1 so that no object's id equals the 0 that Mine's thread_local owner starts with; this
// sends each thread's first count through BlockOf.
std::atomic<uint64_t> gNextCountersId{1};

void Family(std::string& out, std::string_view name, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += " counter\n";
}

void Sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
    out += name;
    out += labels;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

struct LabelPair {
    std::string_view name;
    std::string_view value;
};

// "{name=\"value\",...}".
std::string Labels(std::initializer_list<LabelPair> labels) {
    std::string text = "{";
    for (const LabelPair& label : labels) {
        if (text.size() > 1) text += ',';
        text += label.name;
        text += "=\"";
        text += EscapeLabelValue(label.value);
        text += '"';
    }
    text += '}';
    return text;
}

}  // namespace

Counters::Counters() : id_(gNextCountersId.fetch_add(1)) {}

Counters::Block& Counters::BlockOf(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    // A thread that counted here before, and went to another object since;
    // or a new thread under the id of one that ended, which no longer
    // writes.
    for (const auto& block : blocks_) {
        if (block->thread == thread) return *block;
    }
    // Blocks are held by unique_ptr, so a reference handed out earlier stays valid as the vector
    // grows.
    blocks_.push_back(std::make_unique<Block>());
    blocks_.back()->thread = thread;
    return *blocks_.back();
}

// Only the block's own thread calls this, so it can read reasonsUsed relaxed and fill the next
// slot without a lock; readers look only at slots already published.
Counters::ReasonSlot& Counters::SlotFor(Block& block, std::string_view reason) {
    // code[] holds kReasonRoom bytes, so a code of 48 bytes or more is counted as kOtherReason.
    if (reason.size() >= kReasonRoom) reason = kOtherReason;
    // At most two passes: a code that finds neither its slot nor a free one becomes kOtherReason,
    // and the last slot is left for that. E.g. with 63 slots used by other codes, a new code "x"
    // fails the test, turns into "other", and takes slot 63 on the second pass.
    for (;;) {
        const size_t used = block.reasonsUsed.load(std::memory_order_relaxed);
        for (size_t i = 0; i < used; ++i) {
            ReasonSlot& slot = block.reasons[i];
            if (slot.length == reason.size() &&
                std::memcmp(slot.code, reason.data(), reason.size()) == 0)
                return slot;
        }
        // The last slot is kept for kOtherReason, so that a filter with
        // codes beyond the room still has every decision counted.
        if (used + 1 < kReasonSlots || (used + 1 == kReasonSlots && reason == kOtherReason)) {
            ReasonSlot& slot = block.reasons[used];
            std::memcpy(slot.code, reason.data(), reason.size());
            slot.length = reason.size();
            // Stored only after code and length are written, so an acquiring reader never sees a
            // half-written code.
            block.reasonsUsed.store(used + 1, std::memory_order_release);
            return slot;
        }
        reason = kOtherReason;
    }
}

CountsSnapshot Counters::Read() const {
    CountsSnapshot counts;
    counts.registrationsAccepted = accepted_.load(std::memory_order_relaxed);
    counts.registrationsRefused = refused_.load(std::memory_order_relaxed);
    // Keyed on reason, class and passed, so one reason counted on several threads sums into one
    // entry; the keys come out in that order, with false before true.
    std::map<std::tuple<std::string, uint32_t, bool>, uint64_t> decisions;
    std::lock_guard lock(mutex_);
    for (const auto& block : blocks_) {
        counts.connections += block->connections.load(std::memory_order_relaxed);
        counts.sentBytes += block->sentBytes.load(std::memory_order_relaxed);
        for (size_t i = 0; i < kStatusClasses; ++i)
            counts.requests[i] += block->requests[i].load(std::memory_order_relaxed);
        const size_t used = block->reasonsUsed.load(std::memory_order_acquire);
        for (size_t i = 0; i < used; ++i) {
            const ReasonSlot& slot = block->reasons[i];
            for (uint32_t fileClass = 0; fileClass < QELMOR_CLASS_COUNT; ++fileClass) {
                for (const bool passed : {false, true}) {
                    const uint64_t count =
                        slot.counts[fileClass][passed ? 1 : 0].load(std::memory_order_relaxed);
                    // Zero counts are skipped, so a series never counted stays out of the
                    // snapshot.
                    if (count == 0) continue;
                    decisions[{std::string(slot.code, slot.length), fileClass, passed}] += count;
                }
            }
        }
    }
    for (const auto& [key, count] : decisions) {
        const auto& [reason, fileClass, passed] = key;
        counts.decisions.push_back({reason, fileClass, passed, count});
    }
    return counts;
}

std::string EscapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Every family's HELP and TYPE are written even with no sample. Zero-valued registration and
// status series are left out, while connections and sent bytes are always written, unlabelled.
std::string Exposition(const CountsSnapshot& counts, std::string_view filter) {
    std::string out;
    Family(out, "qelmor_decisions_total",
           "Decisions of the filter, by the class of the file, the result and the reason.");
    for (const DecisionCount& decision : counts.decisions) {
        // A class out of range gets the label "none", the same as class 0.
        const std::string_view fileClass =
            decision.fileClass < QELMOR_CLASS_COUNT ? kClassLabels[decision.fileClass] : "none";
        Sample(out, "qelmor_decisions_total",
               Labels({{"filter", filter},
                       {"class", fileClass},
                       {"result", decision.passed ? "pass" : "refuse"},
                       {"reason", decision.reason}}),
               decision.count);
    }
    Family(out, "qelmor_registrations_total",
           "Registrations of the filter (GetFilterVersion at start and at each reload).");
    for (const auto& [result, count] : {std::pair{"accepted", counts.registrationsAccepted},
                                        std::pair{"refused", counts.registrationsRefused}}) {
        if (count > 0)
            Sample(out, "qelmor_registrations_total",
                   Labels({{"filter", filter}, {"result", result}}), count);
    }
    Family(out, "qelmor_serve_connections_total", "Connections accepted.");
    Sample(out, "qelmor_serve_connections_total", "", counts.connections);
    Family(out, "qelmor_serve_requests_total",
           "Requests answered, by the class of their status, as the access log has them.");
    for (size_t i = 0; i < kStatusClasses; ++i) {
        if (counts.requests[i] == 0) continue;
        // The status class's digit, then "xx": index 2 gives '1' + 2 = '3', so "3xx".
        const char status[] = {char('1' + i), 'x', 'x', '\0'};
        Sample(out, "qelmor_serve_requests_total", Labels({{"status", status}}),
               counts.requests[i]);
    }
    Family(out, "qelmor_serve_sent_bytes_total", "Body bytes sent, as the access log has them.");
    Sample(out, "qelmor_serve_sent_bytes_total", "", counts.sentBytes);
    return out;
}

}  // namespace qelmor::serve
