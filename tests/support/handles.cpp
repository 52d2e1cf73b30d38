#include "handles.h"

#include <cstdint>

namespace kt {

namespace {

// The start of what NtQueryObject gives for ObjectTypeInformation: the type's
// name.
struct ObjectTypeName {
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
};

constexpr ULONG kObjectTypeInformation = 2;
// A run of 4096 free values (handle values are 4 apart) after the last handle
// found ends the probe.
constexpr uintptr_t kFreeRunEnd = 4096 * 4;
constexpr uintptr_t kLastValue = uintptr_t(1) << 24;

using QueryObject = LONG(WINAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);

std::string typeName(QueryObject query, HANDLE handle)
{
    alignas(8) unsigned char buffer[1024];
    ULONG got = 0;
    if (!query || query(handle, kObjectTypeInformation, buffer, sizeof buffer, &got) < 0)
        return "?";
    const auto *name = reinterpret_cast<const ObjectTypeName *>(buffer);
    char text[256];
    int n = WideCharToMultiByte(CP_UTF8, 0, name->buffer, name->length / 2, text, sizeof text - 1, nullptr, nullptr);
    return n > 0 ? std::string(text, n) : "?";
}

} // namespace

std::string HandleCount::describe() const
{
    std::string text = "total " + std::to_string(total);
    for (const auto &[type, n] : byType)
        text += ", " + type + ": " + std::to_string(n);
    return text;
}

HandleCount countHandles(DWORD pid)
{
    HandleCount result;
    auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    bool self = pid == GetCurrentProcessId();
    HANDLE process = self ? GetCurrentProcess() : OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (!process)
        return result;
    result.total = 0;
    uintptr_t lastFound = 0;
    for (uintptr_t value = 4; value < kLastValue && value - lastFound <= kFreeRunEnd; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        HANDLE copy = nullptr;
        if (self) {
            DWORD flags;
            if (!GetHandleInformation(handle, &flags))
                continue;
        } else if (!DuplicateHandle(process, handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            // Only a value that names no handle says so; any other refusal is
            // a handle that cannot be copied.
            if (GetLastError() == ERROR_INVALID_HANDLE)
                continue;
        }
        lastFound = value;
        ++result.total;
        ++result.byType[typeName(query, self ? handle : copy)];
        if (copy)
            CloseHandle(copy);
    }
    if (!self)
        CloseHandle(process);
    return result;
}

int countMappedViews()
{
    int views = 0;
    const char *at = nullptr;
    MEMORY_BASIC_INFORMATION mbi;
    PVOID lastBase = nullptr;
    while (VirtualQuery(at, &mbi, sizeof mbi) == sizeof mbi) {
        // A view can span several regions; count it by its base once.
        if (mbi.State != MEM_FREE && mbi.Type == MEM_MAPPED && mbi.AllocationBase != lastBase) {
            ++views;
            lastBase = mbi.AllocationBase;
        }
        const char *next = static_cast<const char *>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= at)
            break;
        at = next;
    }
    return views;
}

} // namespace kt
