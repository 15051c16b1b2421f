// The module's load and unload steps and the bodies of the two entry points,
// which guard the boundary: no exception leaves them.
#pragma once

#include <cstdint>

#include "filter/SettingsPublication.h"
#include "isapi/Isapi4.h"

namespace qelmor {

inline constexpr char kFilterDescription[] = "qelmor.0";

// Reads the host's locale settings. Nothing is published until the first
// registration that accepts its file; until then every request is refused.
// False when that storage cannot be had: the load fails.
bool LoadModule();
// Frees the settings; no request may be running.
void UnloadModule();

// Reads KAVRO.ini into new settings, checks them and publishes them for the
// requests that start after it; a request keeps the settings it started
// with to its end, and the settings replaced are freed once no request can
// hold them. Says what it guards, or why it refuses, through the
// platform's message channel. FALSE, with the settings in force unchanged,
// when the file is refused or the settings cannot be built.
int32_t RegisterFilter(HTTP_FILTER_VERSION* version);
uint32_t HandleNotification(HTTP_FILTER_CONTEXT* context, uint32_t notificationType,
                            void* notification);

}  // namespace qelmor
