/*
 * Stands in for the web server around a filter library. FilterLibrary opens the shared library and
 * looks up its two entry points, and RunRequest builds a filter context whose callbacks all reach
 * one FakeRequest through ServerContext. Those callbacks answer server variables from the
 * request's map or from its table grouped by name length, and record headers, writes, allocations
 * and decision notes as the request's switches ask. After the filter returns, RunRequest copies
 * back where the filter left the physical path, so a test can tell whether the path stayed in the
 * server's buffer. TempFolder gives each test a fresh temporary directory and removes it on
 * destruction.
 */
#include "tests/support/FakeServer.h"

#include "isapi/DecisionNote.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qelmor::testing {
namespace {

// Every callback reaches its FakeRequest this way; the pointer is set by RunRequest and is valid
// only while that call runs.
FakeRequest& RequestOf(HTTP_FILTER_CONTEXT* context) {
    return *static_cast<FakeRequest*>(context->ServerContext);
}

// Outside Windows the code is dropped, so a filter there cannot read it back.
void SetError(uint32_t code) {
#ifdef _WIN32
    SetLastError(code);
#else
    (void)code;
#endif
}

// prepared is indexed by name length, so only names of exactly that length are compared, byte for
// byte with case counting; "URL" looks only in prepared[3]. A name as long as the table or longer
// fails at once.
int32_t PreparedVariable(const FakeRequest& request, const char* name, void* buffer,
                         uint32_t* size) {
    const size_t length = std::strlen(name);
    if (length >= request.prepared.size()) {
        SetError(ERROR_INVALID_INDEX_CODE);
        return 0;
    }
    for (const auto& [key, value] : request.prepared[length]) {
        if (std::memcmp(key.data(), name, length) != 0) continue;
        // needed counts the zero that ends the value.
        const uint32_t needed = uint32_t(value.size()) + 1;
        // A null or short buffer gets the needed size with an insufficient-buffer error, so the
        // filter can call again with enough room.
        if (buffer == nullptr || *size < needed) {
            *size = needed;
            SetError(ERROR_INSUFFICIENT_BUFFER_CODE);
            return 0;
        }
        // The values are std::strings': a zero byte follows each.
        std::memcpy(buffer, value.data(), needed);
        *size = needed;
        return 1;
    }
    SetError(ERROR_INVALID_INDEX_CODE);
    return 0;
}

// Names are recorded before the lookup, so failed lookups show up too; a filled prepared table
// replaces the map lookup entirely.
int32_t QELMOR_WINAPI GetServerVariable(HTTP_FILTER_CONTEXT* context, char* name, void* buffer,
                                        uint32_t* size) {
    FakeRequest& request = RequestOf(context);
    if (request.recordReads) request.variablesRead.emplace_back(name);
    if (!request.prepared.empty()) return PreparedVariable(request, name, buffer, size);
    const auto found = request.variables.find(std::string_view(name));
    if (found == request.variables.end()) {
        SetError(ERROR_INVALID_INDEX_CODE);
        return 0;
    }
    const uint32_t needed = uint32_t(found->second.size()) + 1;
    // Only a call that already brings a large enough buffer for a value over 4096 bytes fails, and
    // withheldLongValue tells the test this path was taken.
    if (request.failLongRetry && buffer != nullptr && needed > 4096 && *size >= needed) {
        request.withheldLongValue = true;
        SetError(ERROR_NOT_ENOUGH_MEMORY_CODE);
        return 0;
    }
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        SetError(ERROR_INSUFFICIENT_BUFFER_CODE);
        return 0;
    }
    std::memcpy(buffer, found->second.c_str(), needed);
    *size = request.zeroSizeOnSuccess ? 0 : needed;
    return 1;
}

// Each call appends its text as given, with no separator, ignoring the length argument, and always
// succeeds.
int32_t QELMOR_WINAPI AddResponseHeaders(HTTP_FILTER_CONTEXT* context, char* headers, uint32_t) {
    FakeRequest& request = RequestOf(context);
    if (request.recordWrites && headers != nullptr) request.addedHeaders += headers;
    return 1;
}

// bytesWritten and writeCalls are counted even when recording is off, so large bodies can be
// measured without being kept.
int32_t QELMOR_WINAPI WriteClient(HTTP_FILTER_CONTEXT* context, void* bytes, uint32_t* length,
                                  uint32_t) {
    FakeRequest& request = RequestOf(context);
    if (request.recordWrites) request.written.append(static_cast<const char*>(bytes), *length);
    request.bytesWritten += *length;
    ++request.writeCalls;
    return 1;
}

// With an arena, blocks are carved one after another and never freed; arenaUsed is reset by each
// RunRequest. With arena used 5 bytes from a 16-aligned base, the next block starts at offset 16.
// A block that no longer fits gives nullptr.
void* QELMOR_WINAPI AllocMem(HTTP_FILTER_CONTEXT* context, uint32_t size, uint32_t) {
    FakeRequest& request = RequestOf(context);
    if (request.failAllocMem) return nullptr;
    if (!request.arena.empty()) {
        // Aligned as the heap would align it.
        constexpr uintptr_t kAlign = 16;
        const uintptr_t base = reinterpret_cast<uintptr_t>(request.arena.data());
        const uintptr_t at = (base + request.arenaUsed + kAlign - 1) & ~(kAlign - 1);
        const size_t offset = size_t(at - base);
        // Rounding can put offset past the end, so that is checked before the subtraction, which
        // would otherwise wrap.
        if (offset > request.arena.size() || request.arena.size() - offset < size) return nullptr;
        request.arenaUsed = offset + size;
        return request.arena.data() + offset;
    }
    // Exactly the size asked for, so a write past it is caught by ASan.
    request.allocations.emplace_back(new char[size == 0 ? 1 : size]);
    request.allocationSizes.push_back(size);
    return request.allocations.back().get();
}

// Only a decision note with data is handled; any other request, or a note with null data, is
// counted in otherSupportCalls. Every call returns 0.
int32_t QELMOR_WINAPI ServerSupportFunction(HTTP_FILTER_CONTEXT* context, uint32_t request,
                                            void* data, uintptr_t, uintptr_t) {
    FakeRequest& fake = RequestOf(context);
    if (request != QELMOR_SF_REQ_DECISION_NOTE || data == nullptr) {
        ++fake.otherSupportCalls;
        return 0;
    }
    if (fake.recordNotes) {
        const auto* note = static_cast<const QELMOR_DECISION_NOTE*>(data);
        // A null reason is stored as "(null)" so the string is never built from a null pointer.
        fake.notes.push_back({note->cb, note->fileClass, note->passed != 0, note->flags,
                              note->reason != nullptr ? note->reason : "(null)"});
    }
    return 0;
}

}  // namespace

// error_ is set both when the library fails to open and when it opens without both entry points.
FilterLibrary::FilterLibrary(const std::string& path) {
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path.c_str());
    handle_ = module;
    if (module == nullptr) {
        error_ = "LoadLibraryA failed: " + std::to_string(GetLastError());
        return;
    }
    // FARPROC goes through the generic function type, which the compiler
    // accepts as a cast to any other.
    using AnyFunction = void (*)();
    getFilterVersion_ = reinterpret_cast<PFN_GETFILTERVERSION>(
        reinterpret_cast<AnyFunction>(GetProcAddress(module, "GetFilterVersion")));
    httpFilterProc_ = reinterpret_cast<PFN_HTTPFILTERPROC>(
        reinterpret_cast<AnyFunction>(GetProcAddress(module, "HttpFilterProc")));
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        error_ = dlerror();
        return;
    }
    getFilterVersion_ = reinterpret_cast<PFN_GETFILTERVERSION>(dlsym(handle_, "GetFilterVersion"));
    httpFilterProc_ = reinterpret_cast<PFN_HTTPFILTERPROC>(dlsym(handle_, "HttpFilterProc"));
#endif
    if (!Loaded()) error_ = "entry points missing";
}

// A null handle means nothing was opened, so there is nothing to release.
FilterLibrary::~FilterLibrary() {
    if (handle_ == nullptr) return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

int32_t FilterLibrary::Register(HTTP_FILTER_VERSION& version) {
    return getFilterVersion_(&version);
}

// Wraps the loaded HttpFilterProc as a FilterProc, so RunRequest drives a real library and an
// in-process procedure alike.
uint32_t FilterLibrary::Run(FakeRequest& request) {
    return RunRequest(request, [this](HTTP_FILTER_CONTEXT* context, uint32_t type, void* map) {
        return httpFilterProc_(context, type, map);
    });
}

// The path goes into storage the caller lends, or else into a buffer of pathBufferSize, at least
// one byte. pathBeyondBuffer widens the own buffer to hold the whole path while cbPathBuff still
// announces pathBufferSize: size 8 with a 20-character path gives a 21-byte buffer announced as 8.
uint32_t RunRequest(FakeRequest& request, const FilterProc& proc) {
    HTTP_FILTER_CONTEXT context{};
    context.cb = sizeof context;
    context.Revision = HTTP_FILTER_REVISION;
    context.ServerContext = &request;
    context.GetServerVariable = GetServerVariable;
    context.AddResponseHeaders = AddResponseHeaders;
    context.WriteClient = WriteClient;
    context.AllocMem = AllocMem;
    context.ServerSupportFunction = ServerSupportFunction;

    // Exactly the announced size, so a write past it is caught by ASan,
    // unless the path is to go in whole or the caller lends the storage.
    std::vector<char> ownBuffer;
    std::span<char> pathBuffer = request.pathStorage;
    size_t pathLength = 0;
    if (pathBuffer.empty()) {
        size_t bufferSize = std::max<size_t>(request.pathBufferSize, 1);
        if (request.pathBeyondBuffer) {
            // strlen stops at an embedded zero, unlike size().
            pathLength = std::strlen(request.physicalPath.c_str());
            bufferSize = std::max(bufferSize, pathLength + 1);
        }
        ownBuffer.assign(bufferSize, '\0');
        pathBuffer = ownBuffer;
    }
    if (!request.pathBeyondBuffer || !request.pathStorage.empty())
        pathLength = std::min(request.physicalPath.size(), pathBuffer.size() - 1);
    std::memcpy(pathBuffer.data(), request.physicalPath.data(), pathLength);
    pathBuffer[pathLength] = '\0';
    HTTP_FILTER_URL_MAP urlMap{};
    urlMap.pszURL = request.url.c_str();
    urlMap.pszPhysicalPath = pathBuffer.data();
    urlMap.cbPathBuff = request.pathBufferSize;
    // Each run starts the arena from its beginning again.
    request.arenaUsed = 0;

    const uint32_t status =
        proc(&context, request.notificationType, request.nullNotification ? nullptr : &urlMap);
    // These are read before ownBuffer goes away at return; comparing addresses tells whether the
    // filter kept the server's buffer or put its own pointer in place.
    request.pathInServerBuffer = urlMap.pszPhysicalPath == pathBuffer.data();
    request.finalPathAddress = urlMap.pszPhysicalPath;
    request.finalPathBufferSize = urlMap.cbPathBuff;
    request.finalPath = urlMap.pszPhysicalPath == nullptr ? "" : urlMap.pszPhysicalPath;
    return status;
}

// Builds the length-indexed table PreparedVariable searches from its own copies of the pairs, so
// it has to be called again after variables change.
void FakeRequest::PrepareVariables() {
    prepared.clear();
    for (const auto& [name, value] : variables) {
        if (prepared.size() <= name.size()) prepared.resize(name.size() + 1);
        prepared[name.size()].emplace_back(name, value);
    }
}

// Draws random numbers until create_directory succeeds, which it does not for a name already
// taken.
TempFolder::TempFolder() {
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("qelmor-test-" + std::to_string(seed()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate.string();
            return;
        }
    }
}

// The error code overload keeps a failed removal from throwing out of the destructor.
TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::File(const std::string& leaf) const {
    return (std::filesystem::path(path_) / leaf).string();
}

// Binary mode writes the content byte for byte; the folder it lands in must exist, and a failed
// write is not reported.
void TempFolder::Write(const std::string& leaf, const std::string& content) const {
    std::ofstream(File(leaf), std::ios::binary) << content;
}

// An existing file at the target is overwritten.
void TempFolder::CopyIn(const std::string& source, const std::string& leaf) const {
    std::filesystem::copy_file(source, File(leaf),
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace qelmor::testing
