#include "handles.h"

#include <vector>

namespace kt {

namespace {

// The system handle table's record, as ntdll fills it.
struct SystemHandleEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};

struct SystemHandleInformation {
    ULONG count;
    SystemHandleEntry handles[1];
};

constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

using QuerySystemInformation = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);

} // namespace

std::string HandleCount::describe() const
{
    std::string text = "total " + std::to_string(total);
    for (const auto &[type, n] : byType)
        text += ", type " + std::to_string(type) + ": " + std::to_string(n);
    return text;
}

HandleCount countHandles(DWORD pid)
{
    HandleCount result;
    auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return result;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        LONG status = query(kSystemHandleInformation, buffer.data(), (ULONG)buffer.size(), &needed);
        if (status == kInfoLengthMismatch) {
            // The table can grow between two calls: ask for more than it said.
            buffer.resize(needed > buffer.size() ? needed * 2 : buffer.size() * 2);
            continue;
        }
        if (status < 0)
            return result;
        break;
    }
    const auto *info = reinterpret_cast<const SystemHandleInformation *>(buffer.data());
    result.total = 0;
    for (ULONG i = 0; i < info->count; ++i) {
        const SystemHandleEntry &e = info->handles[i];
        if (e.ownerPid != pid)
            continue;
        ++result.total;
        ++result.byType[e.objectType];
    }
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
