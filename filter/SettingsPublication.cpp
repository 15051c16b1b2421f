#include "filter/SettingsPublication.h"

#include <utility>

namespace qelmor {

struct PublishedSettings {
    FilterSettings settings;
    // The next in the list of replaced settings this one is in.
    PublishedSettings* nextRetired = nullptr;
    // The tallies, one bit each, that sweeps have seen empty since this one
    // was replaced: once both have been, every request that could have
    // taken it has ended.
    uint8_t drainedTallies = 0;
};

namespace {

constexpr uint8_t kBothTallies = 0b11;

// Why the order of these steps makes freeing safe: a request adds itself
// to its tally before it loads the settings in force, and a registration
// replaces them before it reads a tally; all four are sequentially
// consistent. So a request that took settings since replaced either ended
// before the tally was read, or is seen in it.

void Free(SettingsPublication& publication, PublishedSettings* settings) {
    delete settings;
    publication.live.fetch_sub(1, std::memory_order_relaxed);
}

void FreeList(SettingsPublication& publication, PublishedSettings* settings) {
    while (settings != nullptr) {
        PublishedSettings* next = settings->nextRetired;
        Free(publication, settings);
        settings = next;
    }
}

void Retire(SettingsPublication& publication, PublishedSettings* replaced) {
    PublishedSettings* head = publication.retired.load(std::memory_order_relaxed);
    do {
        replaced->nextRetired = head;
    } while (!publication.retired.compare_exchange_weak(head, replaced, std::memory_order_seq_cst,
                                                        std::memory_order_relaxed));
}

// Marks what has been retired so far with each tally seen empty, steering
// new requests into the empty one so that the other can drain, and frees
// what both have drained from. Two turns, so that with no request running
// the settings just replaced go at once.
void Sweep(SettingsPublication& publication) {
    // Another registration is sweeping: what it does not take, the next
    // sweep will.
    if (publication.sweeping.exchange(true, std::memory_order_acquire)) return;
    PublishedSettings* taken = publication.retired.exchange(nullptr, std::memory_order_seq_cst);
    while (taken != nullptr) {
        PublishedSettings* next = taken->nextRetired;
        taken->nextRetired = publication.sweepable;
        publication.sweepable = taken;
        taken = next;
    }
    for (int turn = 0; turn < 2; ++turn) {
        const uint32_t idle = publication.entryTally.load(std::memory_order_relaxed) ^ 1u;
        if (publication.tallies[idle].requests.load(std::memory_order_seq_cst) != 0) break;
        for (PublishedSettings* s = publication.sweepable; s != nullptr; s = s->nextRetired) {
            s->drainedTallies |= uint8_t(1u << idle);
        }
        publication.entryTally.store(idle, std::memory_order_seq_cst);
    }
    PublishedSettings** link = &publication.sweepable;
    while (*link != nullptr) {
        PublishedSettings* settings = *link;
        if (settings->drainedTallies == kBothTallies) {
            *link = settings->nextRetired;
            Free(publication, settings);
        } else {
            link = &settings->nextRetired;
        }
    }
    publication.sweeping.store(false, std::memory_order_release);
}

}  // namespace

SettingsPublication::~SettingsPublication() {
    WithdrawSettings(*this);
}

SettingsHold::SettingsHold(SettingsPublication& publication) noexcept
    // Either tally would be safe; the one named is where a sweep expects
    // new requests, so that the other can drain.
    : publication_(publication), tally_(publication.entryTally.load(std::memory_order_relaxed)) {
    publication_.tallies[tally_].requests.fetch_add(1, std::memory_order_seq_cst);
    held_ = publication_.current.load(std::memory_order_seq_cst);
}

SettingsHold::~SettingsHold() {
    // Release: what this request read of its settings is done before a
    // sweep that sees the tally empty frees them.
    publication_.tallies[tally_].requests.fetch_sub(1, std::memory_order_release);
}

const FilterSettings* SettingsHold::Settings() const {
    return held_ != nullptr ? &held_->settings : nullptr;
}

void PublishSettings(SettingsPublication& publication, FilterSettings settings) {
    auto* fresh = new PublishedSettings{std::move(settings)};
    publication.live.fetch_add(1, std::memory_order_relaxed);
    PublishedSettings* replaced = publication.current.exchange(fresh, std::memory_order_seq_cst);
    if (replaced != nullptr) Retire(publication, replaced);
    Sweep(publication);
}

void WithdrawSettings(SettingsPublication& publication) {
    FreeList(publication, publication.current.exchange(nullptr, std::memory_order_acq_rel));
    FreeList(publication, publication.retired.exchange(nullptr, std::memory_order_acq_rel));
    FreeList(publication, std::exchange(publication.sweepable, nullptr));
}

size_t LiveSettings(const SettingsPublication& publication) {
    return publication.live.load(std::memory_order_relaxed);
}

}  // namespace qelmor
