/*
 * Loads an ISAPI filter library, registers it through GetFilterVersion, and runs its
 * HttpFilterProc for the URL-map notification with server callbacks implemented here. Each
 * RunUrlMap builds a Notification on its own stack and points the context's ServerContext at it.
 * During the filter's call the callbacks find it again through NotificationOf, answer variable
 * reads, and collect written bytes, response headers, allocations and a decision note. Afterwards
 * the outcome takes the path as the filter left it, together with what was collected. The
 * Notification's allocations are freed when it goes out of scope. Register stores whether URL_MAP
 * was asked for, and RunUrlMap reads that flag before doing any work.
 */
#include "hosts/serve/FilterHost.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "isapi/DecisionNote.h"

namespace qelmor::serve {
namespace {

// BOOL results as the filter's calling convention expects them.
constexpr int32_t kFalse = 0;
constexpr int32_t kTrue = 1;
// Reported by every callback that catches std::bad_alloc.
constexpr uint32_t kNotEnoughMemoryCode = 8;

// Longest reason code taken from a decision note; the filter's are short.
constexpr size_t kMaxNotedReason = 256;

// The storage of one notification. ServerContext points here.
struct Notification {
    // Points at RunUrlMap's caller's request; valid only while the filter call runs.
    const ClientRequest* request = nullptr;
    Counters* counters = nullptr;
    FilterDecision decision;
    std::string written;
    std::string responseHeaders;
    // Each block is its own heap allocation, so a pointer handed out stays valid when the vector
    // grows.
    std::vector<std::unique_ptr<char[]>> allocations;  // AllocMem, freed with the request
};

Notification* NotificationOf(HTTP_FILTER_CONTEXT* context) {
    // A null context gives null, which every callback reports as an invalid parameter.
    return context == nullptr ? nullptr : static_cast<Notification*>(context->ServerContext);
}

// A POSIX caller looks for the reason of a failed call in errno, so that is
// where the Win32 code that IIS would leave for GetLastError goes.
int32_t Fail(uint32_t code) {
    errno = int(code);
    return kFalse;
}

int32_t QELMOR_WINAPI GetServerVariable(HTTP_FILTER_CONTEXT* context, char* name, void* buffer,
                                        uint32_t* size) {
    Notification* notification = NotificationOf(context);
    if (notification == nullptr || name == nullptr || size == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER_CODE);
    }
    try {
        const auto value = ServerVariable(*notification->request, name);
        if (!value) return Fail(ERROR_INVALID_INDEX_CODE);
        // Keeps needed = size + 1 within uint32_t: at most UINT32_MAX - 1 bytes, which need
        // UINT32_MAX.
        if (value->size() >= UINT32_MAX) return Fail(ERROR_INVALID_PARAMETER_CODE);
        const uint32_t needed = uint32_t(value->size()) + 1;
        // The usual size query: a null or short buffer gets the needed size, terminator counted,
        // and a failure; "GET" needs 4, so the caller retries with 4.
        if (buffer == nullptr || *size < needed) {
            *size = needed;
            return Fail(ERROR_INSUFFICIENT_BUFFER_CODE);
        }
        // Copies the terminating zero too.
        std::memcpy(buffer, value->c_str(), needed);
        *size = needed;
        return kTrue;
    } catch (const std::bad_alloc&) {
        return Fail(kNotEnoughMemoryCode);
    }
}

// The length argument is unused: headers are read up to their terminating zero, and repeated calls
// append.
int32_t QELMOR_WINAPI AddResponseHeaders(HTTP_FILTER_CONTEXT* context, char* headers, uint32_t) {
    Notification* notification = NotificationOf(context);
    if (notification == nullptr || headers == nullptr) return Fail(ERROR_INVALID_PARAMETER_CODE);
    try {
        notification->responseHeaders += headers;
        return kTrue;
    } catch (const std::bad_alloc&) {
        return Fail(kNotEnoughMemoryCode);
    }
}

int32_t QELMOR_WINAPI WriteClient(HTTP_FILTER_CONTEXT* context, void* bytes, uint32_t* length,
                                  uint32_t) {
    Notification* notification = NotificationOf(context);
    // Null bytes are accepted only with a length of zero.
    if (notification == nullptr || length == nullptr || (bytes == nullptr && *length != 0)) {
        return Fail(ERROR_INVALID_PARAMETER_CODE);
    }
    try {
        // Nothing reaches the client here; the bytes are handed back in the outcome.
        notification->written.append(static_cast<const char*>(bytes), *length);
        return kTrue;
    } catch (const std::bad_alloc&) {
        return Fail(kNotEnoughMemoryCode);
    }
}

void* QELMOR_WINAPI AllocMem(HTTP_FILTER_CONTEXT* context, uint32_t size, uint32_t) {
    Notification* notification = NotificationOf(context);
    if (notification == nullptr) {
        Fail(ERROR_INVALID_PARAMETER_CODE);
        return nullptr;
    }
    try {
        // A zero-size request still gets one zeroed byte, so each call returns its own non-null
        // pointer.
        notification->allocations.emplace_back(new char[size == 0 ? 1 : size]());
        return notification->allocations.back().get();
    } catch (const std::bad_alloc&) {
        Fail(kNotEnoughMemoryCode);
        return nullptr;
    }
}

// The decision note alone, which IIS does not know; anything else is
// refused as IIS refuses a request it does not know.
int32_t QELMOR_WINAPI ServerSupportFunction(HTTP_FILTER_CONTEXT* context, uint32_t request,
                                            void* data, uintptr_t, uintptr_t) {
    Notification* notification = NotificationOf(context);
    const auto* note = static_cast<const QELMOR_DECISION_NOTE*>(data);
    // cb may exceed the struct's size but not fall short of it; fileClass must index a known
    // class.
    if (notification == nullptr || request != QELMOR_SF_REQ_DECISION_NOTE || note == nullptr ||
        note->cb < sizeof *note || note->fileClass >= QELMOR_CLASS_COUNT ||
        note->reason == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER_CODE);
    }
    // The note lives for this call only: what the log needs is copied.
    const std::string_view reason(note->reason, strnlen(note->reason, kMaxNotedReason));
    FilterDecision& decision = notification->decision;
    decision.logReason = (note->flags & QELMOR_NOTE_LOG_REASON) != 0;
    try {
        if (decision.logReason) {
            decision.reason.assign(reason);
        } else {
            decision.reason.clear();
        }
    } catch (const std::bad_alloc&) {
        return Fail(kNotEnoughMemoryCode);
    }
    // The remaining fields are set only once the reason copy has succeeded.
    decision.noted = true;
    decision.fileClass = note->fileClass;
    decision.passed = note->passed != 0;
    if (notification->counters != nullptr)
        notification->counters->CountDecision(note->fileClass, decision.passed, reason);
    return kTrue;
}

std::string PathAfterCall(const HTTP_FILTER_URL_MAP& urlMap, const char* ownBuffer) {
    // No path at all gives "", which counts as a replacement unless the path passed in was empty
    // too.
    if (urlMap.pszPhysicalPath == nullptr) return {};
    // Our own buffer is bounded by its size; a replacement the filter made is
    // zero-terminated by contract, and no usable path is longer than PATH_MAX.
    const size_t bound = urlMap.pszPhysicalPath == ownBuffer ? urlMap.cbPathBuff : PATH_MAX;
    return std::string(urlMap.pszPhysicalPath, strnlen(urlMap.pszPhysicalPath, bound));
}

}  // namespace

std::unique_ptr<FilterHost> FilterHost::Load(const std::string& path, Counters& counters,
                                             std::string& error, bool& refused) {
    refused = false;
    // dlopen searches the library path for a bare name; a filter is a file.
    char resolved[PATH_MAX];
    // A missing file fails here, with errno's text in the message.
    if (realpath(path.c_str(), resolved) == nullptr) {
        error = "filter library " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // From here on every early return closes the library in the destructor.
    std::unique_ptr<FilterHost> host(new FilterHost);
    host->path_ = resolved;
    host->counters_ = &counters;
    // RTLD_NOW resolves the library's symbols at load, so unresolved ones fail here and not during
    // a request; RTLD_LOCAL keeps its symbols from later loads.
    host->handle_ = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    if (host->handle_ == nullptr) {
        const char* reason = dlerror();
        error = "cannot load filter library " + host->path_ + ": " +
                (reason != nullptr ? reason : "unknown reason");
        return nullptr;
    }
    auto getFilterVersion =
        reinterpret_cast<PFN_GETFILTERVERSION>(dlsym(host->handle_, "GetFilterVersion"));
    host->httpFilterProc_ =
        reinterpret_cast<PFN_HTTPFILTERPROC>(dlsym(host->handle_, "HttpFilterProc"));
    if (getFilterVersion == nullptr || host->httpFilterProc_ == nullptr) {
        error = host->path_ + " is not an ISAPI filter: it does not export " +
                (getFilterVersion == nullptr ? "GetFilterVersion" : "HttpFilterProc");
        return nullptr;
    }

    host->getFilterVersion_ = getFilterVersion;
    // refused tells a filter that declined apart from a library that could not be loaded; error is
    // set in both cases.
    if (!host->Register(error)) {
        refused = true;
        return nullptr;
    }
    return host;
}

bool FilterHost::Register(std::string& error) {
    HTTP_FILTER_VERSION version{};
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;
    const bool accepted = getFilterVersion_(&version) != kFalse;
    counters_->CountRegistration(accepted);
    if (!accepted) {
        error = "the filter " + path_ +
                " refused to register (GetFilterVersion failed; its reasons are above)";
        return false;
    }
    registration_.filterVersion = version.dwFilterVersion;
    registration_.flags = version.dwFlags;
    registration_.description.assign(
        version.lpszFilterDesc, strnlen(version.lpszFilterDesc, sizeof version.lpszFilterDesc));
    // Release pairs with the acquire load in RunUrlMap.
    urlMapRegistered_.store((version.dwFlags & SF_NOTIFY_URL_MAP) != 0, std::memory_order_release);
    return true;
}

FilterHost::~FilterHost() {
    if (handle_ != nullptr) dlclose(handle_);
}

FilterOutcome FilterHost::RunUrlMap(const ClientRequest& request,
                                    const std::string& physicalPath) const {
    FilterOutcome outcome;
    outcome.finalPath = physicalPath;
    // Not registered for URL_MAP: called stays false and the path is unchanged.
    if (!urlMapRegistered_.load(std::memory_order_acquire)) return outcome;

    Notification notification;
    notification.request = &request;
    notification.counters = counters_;

    HTTP_FILTER_CONTEXT context{};
    context.cb = sizeof context;
    context.Revision = HTTP_FILTER_REVISION;
    context.ServerContext = &notification;
    context.fIsSecurePort = request.secure ? kTrue : kFalse;
    context.GetServerVariable = GetServerVariable;
    context.AddResponseHeaders = AddResponseHeaders;
    context.WriteClient = WriteClient;
    context.AllocMem = AllocMem;
    context.ServerSupportFunction = ServerSupportFunction;

    // Exactly PATH_MAX bytes, as announced, so a filter that writes past the
    // size it was given is caught by the sanitizers.
    std::vector<char> pathBuffer(PATH_MAX, '\0');
    // At most PATH_MAX - 1 bytes are copied, so the last byte stays zero; a longer path is cut
    // short.
    physicalPath.copy(pathBuffer.data(), pathBuffer.size() - 1);
    HTTP_FILTER_URL_MAP urlMap{};
    urlMap.pszURL = request.url.c_str();
    urlMap.pszPhysicalPath = pathBuffer.data();
    urlMap.cbPathBuff = uint32_t(pathBuffer.size());

    outcome.called = true;
    // The filter runs synchronously, and every callback above is invoked on this thread before it
    // returns.
    outcome.status = httpFilterProc_(&context, SF_NOTIFY_URL_MAP, &urlMap);
    outcome.finalPath = PathAfterCall(urlMap, pathBuffer.data());
    // Compared by text, so a filter that writes the same path back counts as not replaced.
    outcome.pathReplaced = outcome.finalPath != physicalPath;
    outcome.written = std::move(notification.written);
    outcome.responseHeaders = std::move(notification.responseHeaders);
    // Moved out before the Notification and its allocations go out of scope.
    outcome.decision = std::move(notification.decision);
    return outcome;
}

std::string DescribeFilterFlags(uint32_t flags) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {
        {SF_NOTIFY_SECURE_PORT, "SECURE_PORT"},
        {SF_NOTIFY_NONSECURE_PORT, "NONSECURE_PORT"},
        {SF_NOTIFY_READ_RAW_DATA, "READ_RAW_DATA"},
        {SF_NOTIFY_PREPROC_HEADERS, "PREPROC_HEADERS"},
        {SF_NOTIFY_AUTHENTICATION, "AUTHENTICATION"},
        {SF_NOTIFY_URL_MAP, "URL_MAP"},
        {SF_NOTIFY_ACCESS_DENIED, "ACCESS_DENIED"},
        {SF_NOTIFY_SEND_RESPONSE, "SEND_RESPONSE"},
        {SF_NOTIFY_SEND_RAW_DATA, "SEND_RAW_DATA"},
        {SF_NOTIFY_LOG, "LOG"},
        {SF_NOTIFY_END_OF_REQUEST, "END_OF_REQUEST"},
        {SF_NOTIFY_END_OF_NET_SESSION, "END_OF_NET_SESSION"},
        {SF_NOTIFY_ORDER_HIGH, "ORDER_HIGH"},
        {SF_NOTIFY_ORDER_MEDIUM, "ORDER_MEDIUM"},
        {SF_NOTIFY_ORDER_LOW, "ORDER_LOW"},
    };
    std::string names;
    // Collects the bits no name covers; they follow the names as eight hex digits, as in
    // "URL_MAP|0x" plus the digits.
    uint32_t rest = flags;
    for (const auto& entry : kNames) {
        if ((flags & entry.bit) == 0) continue;
        if (!names.empty()) names += '|';
        names += entry.name;
        rest &= ~entry.bit;
    }
    if (rest != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", rest);
        if (!names.empty()) names += '|';
        names += hex;
    }
    // Flags of zero read "none".
    return names.empty() ? "none" : names;
}

}  // namespace qelmor::serve
