// Test support: what a process holds, counted from outside its own code. Under
// Wine GetProcessHandleCount says 0, but the system's handle table lists every
// handle with its owner's process id and object type.
#pragma once

#include <windows.h>

#include <map>
#include <string>

namespace kt {

struct HandleCount {
    // -1 when the system's handle table could not be read.
    int total = -1;
    // Object type index -> handles of that type.
    std::map<int, int> byType;
    // "type 6: 40, type 12: 3" for failure messages.
    std::string describe() const;
};

// The handles process `pid` holds now.
HandleCount countHandles(DWORD pid);

// The views of mapped files and sections in this process's address space.
int countMappedViews();

} // namespace kt
