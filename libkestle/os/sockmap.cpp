#include "os/sockmap.h"

#include <cstdio>
#include <cstring>

namespace {

// Process-wide, never unmapped: the table outlives its creator while any user
// still holds a view. One view and one mapping handle a process, however
// often init runs or however many threads map it at once.
SockMapTable *sock_map;
HANDLE sMappingHandle;
// This process's handle to the table's mutex, kept for its life once it has
// made the table or taken the lock: a named mutex leaves the namespace with
// its last handle, even while a thread of another process is inside it, and
// the next lock would then make a new one and enter at once.
HANDLE sLockHandle;

// Keeps `h` in the empty `*slot` for the life of the process; false when
// another thread filled it first (the caller still owns `h` then).
bool keepOnce(HANDLE *slot, HANDLE h)
{
    HANDLE none = nullptr;
    return __atomic_compare_exchange_n(slot, &none, h, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Maps the whole table from `mapping` and makes it this process's view,
// taking over the handle. A view that cannot be mapped closes the handle
// and leaves the view the process had; a thread that lost a race to map
// gives its own view and handle back and uses the one that won.
SockMapTable *adoptView(HANDLE mapping)
{
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SockMapTable));
    if (!view) {
        DWORD error = GetLastError();
        CloseHandle(mapping);
        SetLastError(error);
        return nullptr;
    }
    SockMapTable *none = nullptr;
    if (__atomic_compare_exchange_n(&sock_map, &none, static_cast<SockMapTable *>(view), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        sMappingHandle = mapping;
        return static_cast<SockMapTable *>(view);
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return none;
}

kestle::sockmap::InsideLockFn sInsideLock;

// `count` lies in memory any process can write: never trust it beyond the
// table's 30 entries.
int liveEntries(const SockMapTable *table)
{
    int n = table->count;
    if (n < 0)
        return 0;
    return n > SOCKMAP_MAX_ENTRIES ? SOCKMAP_MAX_ENTRIES : n;
}

// A handle to the table's mutex for one locked operation; *closeAfter says
// whether the caller owns it. The mutex of the name init writes is opened
// (or, where no process holds it any more, made again) once and kept; a
// table that names another mutex gets a handle for the one operation.
HANDLE openLockHandle(const char *mutexName, bool *closeAfter)
{
    // The name lies in shared memory too: read at most its 32 bytes.
    char name[sizeof(SockMapTable::lockName) + 1];
    size_t len = strnlen(mutexName, sizeof(SockMapTable::lockName));
    memcpy(name, mutexName, len);
    name[len] = '\0';
    const bool usual = strcmp(name, SOCKMAP_LOCK_NAME) == 0;
    *closeAfter = false;
    if (usual) {
        if (HANDLE kept = __atomic_load_n(&sLockHandle, __ATOMIC_ACQUIRE))
            return kept;
    }
    HANDLE h = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    if (!h)
        h = CreateMutexA(nullptr, FALSE, name);
    if (!h)
        return nullptr;
    if (!usual) {
        *closeAfter = true;
        return h;
    }
    if (keepOnce(&sLockHandle, h))
        return h;
    // Another thread kept one first: the same mutex.
    CloseHandle(h);
    return __atomic_load_n(&sLockHandle, __ATOMIC_ACQUIRE);
}

} // namespace

namespace kestle::sockmap {
void setInsideLock(InsideLockFn fn) { sInsideLock = fn; }
} // namespace kestle::sockmap

SockMapTable *OSALSockMap::getMapAddress()
{
    SockMapTable *table = __atomic_load_n(&sock_map, __ATOMIC_ACQUIRE);
    if (table)
        return table;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, SOCKMAP_MAPPING_NAME);
    if (!mapping) {
        printf("OSALSockMap::getMapAddress: OpenFileMapping failed, error=%d\n", (int)GetLastError());
        return nullptr;
    }
    return adoptView(mapping);
}

bool OSALSockMap::lock(const char *mutexName, HeldLock *held)
{
    held->handle = openLockHandle(mutexName, &held->closeAfter);
    if (!held->handle)
        return false;
    // An abandoned mutex still counts as taken: its owner is gone.
    DWORD r = WaitForSingleObject(held->handle, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED)
        return true;
    if (held->closeAfter)
        CloseHandle(held->handle);
    return false;
}

void OSALSockMap::unlock(const HeldLock &held)
{
    ReleaseMutex(held.handle);
    // A handle of the step's own is closed only now: while it is open the
    // mutex cannot leave the namespace under this thread.
    if (held.closeAfter)
        CloseHandle(held.handle);
}

SockMapEntry *OSALSockMap::find(SockMapTable *table, const char *name)
{
    int n = liveEntries(table);
    for (int i = 0; i < n; ++i) {
        if (strncmp(table->entries[i].name, name, SOCKMAP_NAME_SIZE) == 0)
            return &table->entries[i];
    }
    return nullptr;
}

template <class Use>
int OSALSockMap::withEntry(const char *name, Use use)
{
    SockMapTable *table = getMapAddress();
    HeldLock held;
    if (!table || !lock(table->lockName, &held))
        return -1;
    if (sInsideLock)
        sInsideLock();
    int result = use(table, find(table, name));
    unlock(held);
    return result;
}

int OSALSockMap::init()
{
    // Init again in a process that holds the table empties that table: it
    // is the same named mapping, and a new view or mutex each time would
    // only pile up.
    SockMapTable *table = __atomic_load_n(&sock_map, __ATOMIC_ACQUIRE);
    if (!table) {
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(SockMapTable), SOCKMAP_MAPPING_NAME);
        if (!mapping) {
            puts("OSALSockMap::init: CreateFileMapping failed");
            return -1;
        }
        table = adoptView(mapping);
        if (!table) {
            printf("OSALSockMap::init: MapViewOfFile failed, error=%d\n", (int)GetLastError());
            return -1;
        }
    }

    table->count = 0;
    memset(table->lockName, 0, sizeof table->lockName);
    strcpy(table->lockName, SOCKMAP_LOCK_NAME);
    table->reserved0 = 0;
    table->reserved1 = 0;

    // The creator keeps its handle, as every process that takes the lock does.
    if (!__atomic_load_n(&sLockHandle, __ATOMIC_ACQUIRE)) {
        // By its name, not the table's copy, which any process may write.
        HANDLE mutex = CreateMutexA(nullptr, FALSE, SOCKMAP_LOCK_NAME);
        if (!mutex) {
            printf("OSALSockMap::init: CreateMutex failed, error=%d\n", (int)GetLastError());
            return -1;
        }
        if (!keepOnce(&sLockHandle, mutex))
            CloseHandle(mutex);
    }
    printf("OSALSockMap::init: sock_map=0x%p\n", static_cast<void *>(table));
    return 0;
}

int OSALSockMap::add(const char *name, int port, int pid)
{
    return withEntry(name, [=](SockMapTable *table, SockMapEntry *e) {
        if (e) {
            e->port = port;
            e->pid = pid;
            return 0;
        }
        int n = table->count;
        // A count outside 0..29 (full, or written by someone else) takes no
        // new key.
        if (n < 0 || n >= SOCKMAP_MAX_ENTRIES)
            return -1;
        // The entry is written first, then counted.
        SockMapEntry *slot = &table->entries[n];
        strncpy(slot->name, name, SOCKMAP_NAME_SIZE);
        slot->port = port;
        slot->pid = pid;
        table->count = n + 1;
        return 0;
    });
}

int OSALSockMap::del(const char *name)
{
    return withEntry(name, [](SockMapTable *, SockMapEntry *e) {
        if (!e)
            return -1;
        e->name[0] = '\0';
        return 0;
    });
}

int OSALSockMap::get(const char *name)
{
    return withEntry(name, [](SockMapTable *, SockMapEntry *e) { return e ? e->port : -1; });
}

int OSALSockMap::getPid(const char *name)
{
    return withEntry(name, [](SockMapTable *, SockMapEntry *e) { return e ? e->pid : -1; });
}

int OSALSockMap::count()
{
    SockMapTable *table = getMapAddress();
    if (!table)
        return -1;
    return table->count;
}

int OSALSockMap::enumrate(int index, char **name, int *port, int *pid)
{
    SockMapTable *table = getMapAddress();
    if (!table)
        return -1;
    if (index < 0 || index >= liveEntries(table))
        return 0;
    SockMapEntry *e = &table->entries[index];
    *name = e->name;
    *port = e->port;
    *pid = e->pid;
    return 1;
}

extern "C" {

int KESTLE_CALL osal_sockmap_init(void) { return OSALSockMap::init(); }
int KESTLE_CALL osal_sockmap_add(const char *name, int port, int pid) { return OSALSockMap::add(name, port, pid); }
int KESTLE_CALL osal_sockmap_del(const char *name) { return OSALSockMap::del(name); }
int KESTLE_CALL osal_sockmap_get(const char *name) { return OSALSockMap::get(name); }
int KESTLE_CALL osal_sockmap_getPid(const char *name) { return OSALSockMap::getPid(name); }
int KESTLE_CALL osal_sockmap_count(void) { return OSALSockMap::count(); }
int KESTLE_CALL osal_sockmap_enumrate(int index, char **name, int *port, int *pid)
{
    return OSALSockMap::enumrate(index, name, port, pid);
}

} // extern "C"
