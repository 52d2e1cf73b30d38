// Test support: what a process holds, counted from outside its own code. Under
// Wine GetProcessHandleCount says 0, and the system's handle table
// (NtQuerySystemInformation) brings the wineserver down when processes start
// and end while it is read; so the process's handle values are probed one by
// one: Wine gives out the lowest free value, so the handles a process holds lie
// close together from the first value up.
#pragma once

#include <windows.h>

#include <map>
#include <string>

namespace kt {

struct HandleCount {
    // -1 when the process could not be reached.
    int total = -1;
    // Object type name ("Thread", "Event", ...) -> handles of that type.
    std::map<std::string, int> byType;
    // "total 46, Event: 3, File: 12, ..." for failure messages.
    std::string describe() const;
};

// The handles process `pid` (this process or another one) holds now.
HandleCount countHandles(DWORD pid);

// The views of mapped files and sections in this process's address space.
int countMappedViews();

} // namespace kt
