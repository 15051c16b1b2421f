// A filter that accepts as many registrations as the number in the file
// "registrations" beside it says, counting them down, and refuses those
// after: a settings file that changes between nginx's check of it and the
// commit of the configuration. Until a registration has been accepted in
// the process it refuses every request; after that it lets them all by.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "isapi/Isapi4.h"

#define RATIONED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool registered = false;

std::string CounterFile() {
    Dl_info self{};
    if (dladdr(&registered, &self) == 0 || self.dli_fname == nullptr) return "registrations";
    const std::string path = self.dli_fname;
    return path.substr(0, path.rfind('/') + 1) + "registrations";
}

}  // namespace

RATIONED_EXPORT int32_t GetFilterVersion(HTTP_FILTER_VERSION* version) {
    const std::string file = CounterFile();
    int left = 0;
    if (FILE* in = std::fopen(file.c_str(), "r")) {
        if (std::fscanf(in, "%d", &left) != 1) left = 0;
        std::fclose(in);
    }
    if (left <= 0) return 0;
    if (FILE* out = std::fopen(file.c_str(), "w")) {
        std::fprintf(out, "%d\n", left - 1);
        std::fclose(out);
    }
    registered = true;
    version->dwFilterVersion = HTTP_FILTER_REVISION;
    std::snprintf(version->lpszFilterDesc, sizeof version->lpszFilterDesc, "rationed filter");
    version->dwFlags = SF_NOTIFY_URL_MAP;
    return 1;
}

RATIONED_EXPORT uint32_t HttpFilterProc(HTTP_FILTER_CONTEXT*, uint32_t, void*) {
    return registered ? SF_STATUS_REQ_NEXT_NOTIFICATION : SF_STATUS_REQ_FINISHED;
}
