// The socket map: one fixed table of (key, port, pid) in named shared memory,
// shared by every process of the log-on session.
#pragma once

#include "kestle.h"

// Seam for the tests: called by add, del, get and getPid once the lock is
// taken, before the table is searched; nullptr (the default) calls nothing.
namespace kestle::sockmap {
using InsideLockFn = void (*)();
void setInsideLock(InsideLockFn fn);
} // namespace kestle::sockmap

class OSALSockMap {
public:
    static int init();
    static int add(const char *name, int port, int pid);
    static int del(const char *name);
    static int get(const char *name);
    static int getPid(const char *name);
    static int count();
    static int enumrate(int index, char **name, int *port, int *pid);

    // This process's view of the table, mapped on first use; NULL when the
    // mapping cannot be opened.
    static SockMapTable *getMapAddress();

private:
    // The mutex a lock took, for its unlock: the same one, whatever the
    // table's name reads by then; closeAfter when the handle is the step's own.
    struct HeldLock {
        HANDLE handle;
        bool closeAfter;
    };
    static bool lock(const char *mutexName, HeldLock *held);
    static void unlock(const HeldLock &held);
    static SockMapEntry *find(SockMapTable *table, const char *name);
    // use(table, entry) under the table's lock, with the first live entry
    // whose key is name (null when there is none); its result, or -1 when
    // there is no table or the lock cannot be taken.
    template <class Use>
    static int withEntry(const char *name, Use use);
};
