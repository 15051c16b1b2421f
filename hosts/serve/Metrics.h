// What qelmor-serve counts: the decisions the filter notes, its
// registrations, and the server's connections, requests and bytes. Every
// thread counts in a block of its own, with no lock and no cache line
// shared with another thread; a reader sums the blocks. The counts belong
// to the server, not to the filter's settings, so a reload keeps them.
//
// Built with QELMOR_COUNTING=0 every count is an empty inline function, so
// that the cost of counting can be measured against none at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "isapi/DecisionNote.h"

#ifndef QELMOR_COUNTING
#define QELMOR_COUNTING 1
#endif

namespace qelmor::serve {

inline constexpr bool kCounting = QELMOR_COUNTING != 0;

// The label of each QELMOR_CLASS_*, in their order.
inline constexpr std::string_view kClassLabels[QELMOR_CLASS_COUNT] = {
    "none", "common", "advanced", "media", "super", "other-host"};

// Codes a thread keeps apart; a code past them, or one too long to keep,
// is counted as kOtherReason. The filter has about twenty.
inline constexpr size_t kReasonSlots = 64;
inline constexpr size_t kReasonRoom = 48;
inline constexpr std::string_view kOtherReason = "other";

// Requests by the first digit of their status, 1xx to 5xx.
inline constexpr size_t kStatusClasses = 5;

struct DecisionCount {
    std::string reason;
    uint32_t fileClass = 0;  // QELMOR_CLASS_*
    bool passed = false;
    uint64_t count = 0;
};

// Every count at one moment; series never counted are left out.
struct CountsSnapshot {
    // By reason, then class, then refusals before passes.
    std::vector<DecisionCount> decisions;
    uint64_t registrationsAccepted = 0;
    uint64_t registrationsRefused = 0;
    uint64_t connections = 0;
    uint64_t requests[kStatusClasses] = {};  // [0]: 1xx
    uint64_t sentBytes = 0;
};

class Counters {
  public:
    Counters();
    Counters(const Counters&) = delete;
    Counters& operator=(const Counters&) = delete;

    // On the request path: a few relaxed stores into the calling thread's
    // block. `fileClass` below QELMOR_CLASS_COUNT.
    void CountDecision(uint32_t fileClass, bool passed, std::string_view reason) {
        if constexpr (kCounting) {
            ReasonSlot& slot = SlotFor(Mine(), reason);
            Add(slot.counts[fileClass][passed ? 1 : 0], 1);
        }
    }
    void CountConnection() {
        if constexpr (kCounting) Add(Mine().connections, 1);
    }
    // `status` as the access log has it; `bytes` the body bytes sent.
    void CountRequest(int status, uint64_t bytes) {
        if constexpr (kCounting) {
            Block& block = Mine();
            if (status >= 100 && status < 600) Add(block.requests[status / 100 - 1], 1);
            Add(block.sentBytes, bytes);
        }
    }
    // GetFilterVersion, at start and at each reload: rare, on one thread.
    void CountRegistration(bool accepted) {
        if constexpr (kCounting)
            (accepted ? accepted_ : refused_).fetch_add(1, std::memory_order_relaxed);
    }

    // Sums every thread's block. Takes the lock that only a thread's first
    // count takes besides.
    CountsSnapshot Read() const;

  private:
    struct ReasonSlot {
        // Written once, before the slot is published.
        char code[kReasonRoom] = {};
        size_t length = 0;
        std::atomic<uint64_t> counts[QELMOR_CLASS_COUNT][2] = {};  // [class][passed]
    };
    // A thread's own; apart from its neighbours' by a cache line at least.
    struct alignas(64) Block {
        std::thread::id thread;
        std::atomic<uint64_t> connections{0};
        std::atomic<uint64_t> sentBytes{0};
        std::atomic<uint64_t> requests[kStatusClasses] = {};
        std::atomic<size_t> reasonsUsed{0};  // slots published to readers
        ReasonSlot reasons[kReasonSlots];
    };

    // Only the owning thread writes a block, so a load and a store do; a
    // reader on another thread sees each count whole.
    static void Add(std::atomic<uint64_t>& counter, uint64_t amount) {
        counter.store(counter.load(std::memory_order_relaxed) + amount,
                      std::memory_order_relaxed);
    }

    // The calling thread's block, made on its first count.
    Block& Mine() {
        thread_local uint64_t owner = 0;
        thread_local Block* block = nullptr;
        if (owner != id_) {
            block = &BlockOf(std::this_thread::get_id());
            owner = id_;
        }
        return *block;
    }
    Block& BlockOf(std::thread::id thread);
    static ReasonSlot& SlotFor(Block& block, std::string_view reason);

    const uint64_t id_;  // tells this from a later object at the same address
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> refused_{0};
};

// The Prometheus text exposition (format 0.0.4) of `counts`: every family
// with its HELP and TYPE, the filter's series labelled with `filter`.
std::string Exposition(const CountsSnapshot& counts, std::string_view filter);

// A label value as the text format writes it: '\\', '"' and line feeds
// escaped.
std::string EscapeLabelValue(std::string_view value);

// What GET /metrics answers with.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qelmor::serve
