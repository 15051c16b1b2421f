// How settings pass from a registration to the requests, and when old ones
// are let go. A host registers the filter again at every reload while
// requests are still deciding with the settings they started with, and
// neither entry point gives a moment when no request runs; IIS calls
// HttpFilterProc from threads that come and go and tells the filter
// nothing of them. So a request counts itself in one of two tallies while
// it holds settings, and a registration frees the settings it replaced
// once it has seen each tally empty since: no request that could have
// taken them is left. New requests count in the tally last seen empty,
// so the other drains even under steady traffic.
//
// A request pays two atomic additions and takes no lock; freeing is done by
// registrations only, so a decision never frees memory. A request held up
// for long keeps the settings published after it started too, until it
// ends and the next registration sweeps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "filter/FilterConfig.h"
#include "text/DateRules.h"

namespace qelmor {

// What one registration established: the configuration and the host's date
// settings it was read with. Built whole, published whole, never changed.
struct FilterSettings {
    FilterConfig config;
    LocaleSettings locale;
};

struct PublishedSettings;

// The settings in force and those replaced but perhaps still held. One per
// loaded module; a test may make its own.
struct SettingsPublication {
    std::atomic<PublishedSettings*> current{nullptr};
    // The tally new requests count themselves in; changed only by a sweep.
    std::atomic<uint32_t> entryTally{0};
    // Requests holding settings, by the tally they entered; apart, so that
    // requests entering one do not slow those leaving the other.
    struct alignas(64) Tally {
        std::atomic<intptr_t> requests{0};
    };
    Tally tallies[2];
    // Replaced settings pushed by any registration, not yet seen by a sweep.
    std::atomic<PublishedSettings*> retired{nullptr};
    // Set while one registration sweeps; a registration that finds it set
    // leaves its retired settings to the next sweep.
    std::atomic<bool> sweeping{false};
    // Retired settings a sweep has taken and not yet freed; the sweeper's.
    PublishedSettings* sweepable = nullptr;
    // Settings objects allocated and not yet freed.
    std::atomic<size_t> live{0};

    SettingsPublication() = default;
    SettingsPublication(const SettingsPublication&) = delete;
    SettingsPublication& operator=(const SettingsPublication&) = delete;
    // Frees everything; no request may be holding settings.
    ~SettingsPublication();
};

// A request's hold on the settings in force when it started: they stay
// whole and alive until the hold ends, whatever is published meanwhile.
class SettingsHold {
  public:
    explicit SettingsHold(SettingsPublication& publication) noexcept;
    ~SettingsHold();
    SettingsHold(const SettingsHold&) = delete;
    SettingsHold& operator=(const SettingsHold&) = delete;

    // Null before the first publication.
    const FilterSettings* Settings() const;

  private:
    SettingsPublication& publication_;
    uint32_t tally_;
    const PublishedSettings* held_;
};

// Makes `settings` those of the requests that start from now on, and frees
// replaced settings no request can still hold. Throws std::bad_alloc, with
// nothing changed, when the settings cannot be stored. A registration must
// not hold settings itself while it publishes, or its own hold keeps the
// ones it replaces.
void PublishSettings(SettingsPublication& publication, FilterSettings settings);

// Frees every settings object, current or retired, leaving nothing
// published: for the module's unload, when no request runs.
void WithdrawSettings(SettingsPublication& publication);

// Settings objects allocated and not yet freed, the current ones included.
size_t LiveSettings(const SettingsPublication& publication);

}  // namespace qelmor
