// The socket map: the table's semantics in one process, and what it promises
// across real processes (a second reader, the creator going away, racing writers).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "handles.h"
#include "os/sockmap.h"
#include "roles.h"
#include "sockmap_fixture.h"

namespace {

// Exact text each table operation prints in a process where no table has been created; the
// cross-process probe expects it once before each operation's own result line.
const std::string kNoMapping = "OSALSockMap::getMapAddress: OpenFileMapping failed, error=2\n";

// Every test starts with an init, so each one sees an empty table mapped into this process;
// table() returns the raw view so tests can read and corrupt its bytes directly.
class SockMap : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(osal_sockmap_init(), 0); }
    SockMapTable *table() { return OSALSockMap::getMapAddress(); }
};

// Pins the shared layout byte by byte: a 32-byte lock name, three 32-bit words at offsets 32, 36
// and 40, then 136-byte entries from offset 44, each a 128-byte name followed by port and pid.
TEST_F(SockMap, InitWritesTheHeaderAtItsFixedOffsets)
{
    SockMapTable *t = table();
    ASSERT_NE(t, nullptr);
    // Every header field is scribbled over first, so the second init is shown to rewrite them
    // rather than find them already zero.
    memset(t->lockName, 'x', sizeof t->lockName);
    t->reserved0 = 7;
    t->reserved1 = 8;
    t->count = 3;
    ASSERT_EQ(osal_sockmap_init(), 0);
    t = table();
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(t);
    // The array initializer zero-fills the rest of the 32 bytes, so the memcmp also checks that
    // init leaves only zeros after the name.
    char expectedName[32] = "Local\\VantrellSockMapLock";
    EXPECT_EQ(memcmp(raw, expectedName, 32), 0) << "lockName zero-filled to 32 bytes";
    int32_t words[3];
    memcpy(words, raw + 32, sizeof words);
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(words[2], 0) << "count at offset 40";

    ASSERT_EQ(osal_sockmap_add("first", 700, 12), 0);
    ASSERT_EQ(osal_sockmap_add("second", 0x01020304, 0x0a0b0c0d), 0);
    // The second entry starts at 44 + 1 × 136 = 180 bytes into the table.
    const unsigned char *second = raw + 44 + 136;
    EXPECT_STREQ(reinterpret_cast<const char *>(second), "second");
    for (int i = 6; i < 128; ++i)
        ASSERT_EQ(second[i], 0) << "name field zero-filled at byte " << i;
    // Port 0x01020304 is stored little-endian: byte 128 holds 0x04 and byte 131 holds 0x01; pid
    // 0x0a0b0c0d likewise puts 0x0d at 132 and 0x0a at 135.
    EXPECT_EQ(second[128], 0x04);
    EXPECT_EQ(second[131], 0x01);
    EXPECT_EQ(second[132], 0x0d);
    EXPECT_EQ(second[135], 0x0a);
}

TEST_F(SockMap, FreshTableIsEmpty)
{
    EXPECT_EQ(osal_sockmap_count(), 0);
    EXPECT_EQ(osal_sockmap_get("scrived"), -1);
    EXPECT_EQ(osal_sockmap_getPid("scrived"), -1);
    EXPECT_EQ(osal_sockmap_del("scrived"), -1);
    char *name = nullptr;
    int port = 0, pid = 0;
    // On an empty table enumrate returns 0, as it does for any index past the end.
    EXPECT_EQ(osal_sockmap_enumrate(0, &name, &port, &pid), 0);
}

TEST_F(SockMap, AddOfAPresentKeyUpdatesItInPlace)
{
    // A second add of the same key overwrites port and pid instead of appending, so count stays 1.
    ASSERT_EQ(osal_sockmap_add("scrived", 700, 12), 0);
    ASSERT_EQ(osal_sockmap_add("scrived", 701, 99), 0);
    EXPECT_EQ(osal_sockmap_count(), 1);
    EXPECT_EQ(osal_sockmap_get("scrived"), 701);
    EXPECT_EQ(osal_sockmap_getPid("scrived"), 99);
}

TEST_F(SockMap, DeletedSlotsStayCountedAndAreNeverReused)
{
    ASSERT_EQ(osal_sockmap_add("a", 1, 10), 0);
    ASSERT_EQ(osal_sockmap_add("b", 2, 20), 0);
    // Deleting clears the name but keeps the slot, its port and pid, and the count: "a" no longer
    // matches, yet count is still 2.
    ASSERT_EQ(osal_sockmap_del("a"), 0);
    EXPECT_EQ(osal_sockmap_get("a"), -1);
    EXPECT_EQ(osal_sockmap_count(), 2);

    ASSERT_EQ(osal_sockmap_add("a", 3, 30), 0);
    // The re-added "a" lands in slot 2, after the blanked slot 0 and "b" in slot 1.
    EXPECT_EQ(osal_sockmap_count(), 3) << "a re-added key is appended";
    char *name = nullptr;
    int port = 0, pid = 0;
    ASSERT_EQ(osal_sockmap_enumrate(0, &name, &port, &pid), 1);
    EXPECT_STREQ(name, "") << "the deleted entry keeps its slot";
    EXPECT_EQ(port, 1);
    EXPECT_EQ(pid, 10);
    ASSERT_EQ(osal_sockmap_enumrate(2, &name, &port, &pid), 1);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(port, 3);

    // index == count: nothing written to the outputs
    char *untouchedName = reinterpret_cast<char *>(0x1234);
    // Sentinel values show that an index equal to count returns 0 without writing any output.
    int untouchedPort = -77, untouchedPid = -88;
    EXPECT_EQ(osal_sockmap_enumrate(3, &untouchedName, &untouchedPort, &untouchedPid), 0);
    EXPECT_EQ(untouchedName, reinterpret_cast<char *>(0x1234));
    EXPECT_EQ(untouchedPort, -77);
    EXPECT_EQ(untouchedPid, -88);
}

TEST_F(SockMap, FullTableRefusesNewKeysButUpdatesPresentOnes)
{
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(osal_sockmap_add(("k" + std::to_string(i)).c_str(), i, i), 0) << i;
    ASSERT_EQ(osal_sockmap_del("k5"), 0);
    // With k5's slot blanked but still counted, count is 30, so any key not present is refused
    // with -1.
    EXPECT_EQ(osal_sockmap_add("new", 1, 1), -1);
    EXPECT_EQ(osal_sockmap_add("k5", 1, 1), -1) << "a deleted key is new again and the table is full";
    // A present key is still updated in a full table, since an update needs no new slot.
    EXPECT_EQ(osal_sockmap_add("k29", 555, 1), 0);
    EXPECT_EQ(osal_sockmap_get("k29"), 555);
    EXPECT_EQ(osal_sockmap_count(), 30);
}

TEST_F(SockMap, EmptyKeyMatchesTheFirstDeletedEntry)
{
    // Deleted entries have an empty name, so "" finds the first of them; with none yet it finds
    // nothing.
    EXPECT_EQ(osal_sockmap_get(""), -1) << "no deleted entry yet";
    ASSERT_EQ(osal_sockmap_add("a", 11, 1), 0);
    ASSERT_EQ(osal_sockmap_add("b", 22, 2), 0);
    ASSERT_EQ(osal_sockmap_del("b"), 0);
    // The blanked slot of "b" still holds port 22, which the lookup of "" returns.
    EXPECT_EQ(osal_sockmap_get(""), 22);
    EXPECT_EQ(osal_sockmap_del(""), 0);
    // "" matches that deleted slot again, so this add updates it in place and count stays 2.
    EXPECT_EQ(osal_sockmap_add("", 33, 3), 0);
    EXPECT_EQ(osal_sockmap_count(), 2);
    EXPECT_EQ(osal_sockmap_getPid(""), 3);
}

TEST_F(SockMap, EmptyKeyIsAppendedWhenNothingIsDeleted)
{
    ASSERT_EQ(osal_sockmap_add("", 5, 6), 0);
    EXPECT_EQ(osal_sockmap_count(), 1);
    EXPECT_EQ(osal_sockmap_get(""), 5);
}

TEST_F(SockMap, KeysThatAgreeInTheirFirst128BytesAreOneKey)
{
    // Two 134-byte keys that differ only after their first 128 bytes.
    std::string a(128, 'q');
    a += "tail-a";
    std::string b(128, 'q');
    b += "tail-b";
    ASSERT_EQ(osal_sockmap_add(a.c_str(), 1, 1), 0);
    ASSERT_EQ(osal_sockmap_add(b.c_str(), 2, 2), 0);
    // Only the first 128 bytes are compared, so b updates a's entry instead of taking a new slot.
    EXPECT_EQ(osal_sockmap_count(), 1);
    EXPECT_EQ(osal_sockmap_get(std::string(128, 'q').c_str()), 2);
    // A 127-byte key differs at byte 127, so it does not match.
    EXPECT_EQ(osal_sockmap_get(std::string(127, 'q').c_str()), -1);
    // The name field holds exactly a's first 128 bytes, all of them nonzero, so no terminator fits
    // inside it.
    EXPECT_EQ(memcmp(table()->entries[0].name, a.data(), 128), 0) << "stored as its first 128 bytes";
}

TEST_F(SockMap, SecondInitForgetsEveryKey)
{
    ASSERT_EQ(osal_sockmap_add("a", 1, 1), 0);
    ASSERT_EQ(osal_sockmap_add("b", 2, 2), 0);
    // Init on a table that already exists empties it rather than failing, and the next add goes
    // back to slot 0.
    ASSERT_EQ(osal_sockmap_init(), 0);
    EXPECT_EQ(osal_sockmap_count(), 0);
    EXPECT_EQ(osal_sockmap_get("a"), -1);
    ASSERT_EQ(osal_sockmap_add("c", 3, 3), 0);
    EXPECT_STREQ(table()->entries[0].name, "c");
}

// The creator may run init again to empty the table: it is the same table,
// so nothing of this process may grow with it.
TEST_F(SockMap, InitAgainMakesNothingNew)
{
    ASSERT_EQ(osal_sockmap_add("before", 1, 1), 0);
    SockMapTable *first = table();
    // Handles and mapped views are counted before and after 1000 inits: one new handle or view per
    // init would add about 1000, far past the slack of 2 allowed below.
    kt::HandleCount handlesBefore = kt::countHandles(GetCurrentProcessId());
    ASSERT_GT(handlesBefore.total, 0) << "this process's handles can be counted";
    int viewsBefore = kt::countMappedViews();
    // Each init prints a line: 1000 of them say nothing a reader needs.
    fflush(stdout);
    int savedOut = _dup(1);
    int nul = _open("NUL", _O_WRONLY);
    ASSERT_GE(nul, 0);
    _dup2(nul, 1);
    int failedRound = -1;
    // The loop stops at the first failing round and keeps its index; -1 means all 1000 inits
    // returned 0.
    for (int i = 0; i < 1000 && failedRound < 0; ++i)
        failedRound = osal_sockmap_init() == 0 ? -1 : i;
    fflush(stdout);
    _dup2(savedOut, 1);
    _close(savedOut);
    _close(nul);
    ASSERT_EQ(failedRound, -1) << "init failed in that round";
    kt::HandleCount handlesAfter = kt::countHandles(GetCurrentProcessId());
    int viewsAfter = kt::countMappedViews();
    printf("handles before %s, after 1000 inits %s; mapped views %d, then %d\n", handlesBefore.describe().c_str(),
           handlesAfter.describe().c_str(), viewsBefore, viewsAfter);
    EXPECT_LE(handlesAfter.total, handlesBefore.total + 2)
        << "before: " << handlesBefore.describe() << "\nafter 1000 inits: " << handlesAfter.describe();
    EXPECT_LE(viewsAfter, viewsBefore + 2) << "mapped views before " << viewsBefore << ", after 1000 inits " << viewsAfter;
    // The view address is unchanged, so pointers taken before a re-init, like first, still point
    // into the table.
    EXPECT_EQ(table(), first) << "the table keeps its view";
    EXPECT_EQ(osal_sockmap_count(), 0);
    EXPECT_EQ(osal_sockmap_get("before"), -1);
    ASSERT_EQ(osal_sockmap_add("after", 2, 2), 0);
    EXPECT_STREQ(first->entries[0].name, "after");
}

// Any process can write `count`: a value outside 0..30 must never lead an
// operation outside the 30 entries.
TEST_F(SockMap, ACountOutsideTheTableKeepsEveryOperationInside)
{
    const int counts[] = {-1, -5, INT_MIN, 31, 1000, INT_MAX};
    for (int bad : counts) {
        SCOPED_TRACE("count = " + std::to_string(bad));
        ASSERT_EQ(osal_sockmap_init(), 0);
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(osal_sockmap_add(("k" + std::to_string(i)).c_str(), 100 + i, i), 0);
        // The shared count is corrupted directly, as any process mapping the table could.
        table()->count = bad;
        EXPECT_EQ(osal_sockmap_add("new", 1, 1), -1);
        // count reports the stored value as it is, without clamping it.
        EXPECT_EQ(osal_sockmap_count(), bad);
        EXPECT_EQ(osal_sockmap_get("missing"), -1);
        EXPECT_EQ(osal_sockmap_del("missing"), -1);
        // A count above 30 still leaves all 30 entries searchable, so the last one is found; a
        // count of 0 or less makes none of them visible.
        if (bad > 0)
            EXPECT_EQ(osal_sockmap_get("k29"), 129) << "the 30 entries are still searched";
        else
            EXPECT_EQ(osal_sockmap_get("k0"), -1) << "a negative count holds no entries";

        char *name = reinterpret_cast<char *>(0x1234);
        int port = -7, pid = -8;
        // Indices below 0 or at 30 and above must return 0 and leave the sentinels untouched,
        // whatever count says.
        for (int index : {-1, INT_MIN, 30, 31, 999}) {
            EXPECT_EQ(osal_sockmap_enumrate(index, &name, &port, &pid), 0) << "index " << index;
            EXPECT_EQ(name, reinterpret_cast<char *>(0x1234));
            EXPECT_EQ(port, -7);
            EXPECT_EQ(pid, -8);
        }
    }
}

// ---- across processes ----

KT_ROLE(probe_without_table)
{
    // Runs in a child process that never called init, so there is no table to open; each operation
    // prints the mapping error and then its -1 result.
    char *name = nullptr;
    int port = 0, pid = 0;
    printf("add %d\n", osal_sockmap_add("a", 1, 1));
    printf("del %d\n", osal_sockmap_del("a"));
    printf("get %d\n", osal_sockmap_get("a"));
    printf("getPid %d\n", osal_sockmap_getPid("a"));
    printf("count %d\n", osal_sockmap_count());
    printf("enumrate %d\n", osal_sockmap_enumrate(0, &name, &port, &pid));
    return 0;
}

TEST(SockMapProcesses, WithoutATableEveryOperationSaysSoAndFails)
{
    // The probe must end within 30 s with exit code 0, so every operation failed by returning,
    // without bringing the process down.
    kt::Finished c = kt::runRoleToEnd("probe_without_table", {}, nullptr, 30000);
    ASSERT_TRUE(c.ended);
    EXPECT_EQ(c.code, 0u);
    std::string expected;
    for (const char *op : {"add", "del", "get", "getPid", "count", "enumrate"})
        expected += kNoMapping + op + " -1\n";
    EXPECT_EQ(c.out, expected);
}

TEST(SockMapProcesses, ASecondProcessSeesWhatTheFirstAdded)
{
    // The holder is another process that creates the table, prints the address where it mapped it,
    // and runs the commands it is sent, returning their results.
    kt::SockMapHolder holder;
    ASSERT_TRUE(holder.start());
    EXPECT_NE(holder.child().out().find("OSALSockMap::init: sock_map=0x"), std::string::npos) << holder.child().out();

    // This process adds and the holder reads; then the holder adds and deletes and this process
    // reads, so writes show in both directions.
    ASSERT_EQ(osal_sockmap_add("svc", 700, 42), 0);
    EXPECT_EQ(holder.command("get svc"), 700);
    EXPECT_EQ(holder.command("pid svc"), 42);
    ASSERT_EQ(holder.command("add other 4242 7"), 0);
    EXPECT_EQ(osal_sockmap_get("other"), 4242);
    EXPECT_EQ(osal_sockmap_count(), 2);
    ASSERT_EQ(holder.command("del svc"), 0);
    EXPECT_EQ(osal_sockmap_get("svc"), -1);
    EXPECT_TRUE(holder.quit());
}

KT_ROLE(add_one)
{
    // Adds the key in the first argument with the second as its port and pid 1, then prints the
    // result.
    printf("add %d\n", osal_sockmap_add(args.at(0).c_str(), atoi(args.at(1).c_str()), 1));
    return 0;
}

// When the creator ends, the table lives on in its users' views, and the
// lock in the handle each process that has taken it keeps: the users keep
// excluding each other.
TEST(SockMapProcesses, TheTableAndItsLockOutliveTheCreator)
{
    {
        kt::SockMapHolder holder;
        ASSERT_TRUE(holder.start());
        ASSERT_EQ(holder.command("add kept 1234 5"), 0);
        ASSERT_EQ(osal_sockmap_get("kept"), 1234); // this process now maps the table and has taken the lock
        ASSERT_TRUE(holder.quit());
    }
    // A named mutex can be opened only while some process holds a handle to it; with the holder
    // gone, that handle is this process's own.
    HANDLE kept = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, SOCKMAP_LOCK_NAME);
    EXPECT_NE(kept, nullptr) << "the lock lives on in the handle this process keeps";
    if (kept)
        CloseHandle(kept);

    EXPECT_EQ(osal_sockmap_get("kept"), 1234);
    ASSERT_EQ(osal_sockmap_add("later", 4321, 6), 0);

    // Holding the lock here stands for a process inside an operation, so another process's add has
    // to wait.
    HANDLE lock = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, SOCKMAP_LOCK_NAME);
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(WaitForSingleObject(lock, 5000), WAIT_OBJECT_0);
    kt::Child adder;
    ASSERT_TRUE(adder.startRole("add_one", {"blocked", "99"}));
    // Had the child ended within 1500 ms, its add would not have waited for the lock.
    EXPECT_FALSE(adder.wait(1500)) << "another process's add waits for the lock we hold";
    ReleaseMutex(lock);
    CloseHandle(lock);
    ASSERT_TRUE(adder.finish(20000));
    EXPECT_EQ(adder.out(), "add 0\n");
    EXPECT_EQ(osal_sockmap_get("blocked"), 99);

    // A separate reader program, given the key, finds the entry added after the creator ended and
    // prints it in the form checked below.
    std::string dump = kt::runToEnd(kt::binPath("sockmapdump.exe"), {"later"});
    EXPECT_EQ(dump, "\tlater --> 4321\n");
}

// Adds a key and says when it is inside the add (the lock taken, the table
// not yet searched); with an event named, it is held there until the test
// lets it go.
HANDLE gLetGo;
// Add calls this through the hook set with setInsideLock while it holds the lock; with gLetGo set
// it blocks for up to 30 s, keeping the lock held all that time.
void sayInsideTheLock()
{
    printf("inside\n");
    fflush(stdout);
    if (gLetGo)
        WaitForSingleObject(gLetGo, 30000);
}

KT_ROLE(add_saying_inside)
{
    // "-" means no event: the hook then only prints and returns.
    if (args.at(0) != "-") {
        gLetGo = OpenEventA(SYNCHRONIZE, FALSE, args.at(0).c_str());
        if (!gLetGo)
            return 2;
    }
    // The hook is set before the add, and "adding" is printed before the add starts, so a test can
    // tell waiting for the lock apart from being inside it.
    kestle::sockmap::setInsideLock(sayInsideTheLock);
    printf("adding\n");
    fflush(stdout);
    printf("add %d\n", osal_sockmap_add(args.at(1).c_str(), atoi(args.at(2).c_str()), 2));
    return 0;
}

// The creator ends while another process is inside an add: a third process's
// add still waits for that one to finish.
TEST(SockMapProcesses, TheLockHoldsWhenTheCreatorEndsWhileAnotherIsInside)
{
    // Manual-reset and unsignalled: the held child stays inside its add until SetEvent below.
    const char *event = "Local\\kestle-test-sockmap-let-go";
    HANDLE letGo = CreateEventA(nullptr, TRUE, FALSE, event);
    ASSERT_NE(letGo, nullptr);
    kt::SockMapHolder creator;
    ASSERT_TRUE(creator.start());
    ASSERT_EQ(creator.command("add first 1111 1"), 0);
    // This process keeps a view, so the table outlives all three, and takes
    // no lock of its own until the end.
    ASSERT_EQ(osal_sockmap_count(), 1);

    kt::Child held;
    ASSERT_TRUE(held.startRole("add_saying_inside", {event, "second", "2222"}));
    // The creator is made to quit only once held is inside its add and holds the lock.
    ASSERT_TRUE(held.waitOut("inside\n")) << held.out() << held.err();
    ASSERT_TRUE(creator.quit());

    kt::Child third;
    ASSERT_TRUE(third.startRole("add_saying_inside", {"-", "third", "3333"}));
    ASSERT_TRUE(third.waitOut("adding\n")) << third.out() << third.err();
    // third has printed "adding" but not "inside" within 1500 ms, so its add waits on the lock
    // that held still has.
    EXPECT_FALSE(third.waitOut("inside\n", 1500)) << "an add in a third process waits for the one inside";
    // Releasing held lets its add finish and free the lock, after which third gets in; third named
    // no event, so its hook does not block.
    SetEvent(letGo);
    ASSERT_TRUE(held.finish(20000));
    ASSERT_TRUE(third.finish(20000));
    CloseHandle(letGo);
    EXPECT_EQ(held.out(), "adding\ninside\nadd 0\n");
    EXPECT_EQ(third.out(), "adding\ninside\nadd 0\n");

    EXPECT_EQ(osal_sockmap_count(), 3);
    EXPECT_EQ(osal_sockmap_get("first"), 1111);
    EXPECT_EQ(osal_sockmap_get("second"), 2222);
    EXPECT_EQ(osal_sockmap_get("third"), 3333);
}

KT_ROLE(add_many)
{
    // SYNCHRONIZE is enough to wait on the event; if it cannot be opened the role exits with 2.
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, args.at(0).c_str());
    if (!go)
        return 2;
    printf("waiting\n");
    fflush(stdout);
    // Each writer waits here, so all of them start adding at once when the test sets the event.
    WaitForSingleObject(go, 30000);
    int failures = 0;
    int n = atoi(args.at(2).c_str());
    for (int i = 0; i < n; ++i) {
        std::string key = args.at(1) + "-" + std::to_string(i);
        // Keys are the writer's prefix plus an index, so no two writers add the same key; the port
        // 1000 + i is what the test checks afterwards.
        if (osal_sockmap_add(key.c_str(), 1000 + i, (int)GetCurrentProcessId()) != 0)
            ++failures;
    }
    printf("failures %d\n", failures);
    return 0;
}

TEST(SockMapProcesses, WritersRacingFromSeveralProcessesLoseNothing)
{
    kt::SockMapHolder holder;
    ASSERT_TRUE(holder.start());
    const char *event = "Local\\kestle-test-sockmap-go";
    // Manual-reset, so one SetEvent releases all six waiting writers rather than just one.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, event);
    ASSERT_NE(go, nullptr);
    // 6 × 5 = 30 keys, exactly the table's 30 slots: a lost or doubled slot shows in the count or
    // as a failed add.
    constexpr int kWriters = 6, kKeysEach = 5;
    std::vector<std::unique_ptr<kt::Child>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(std::make_unique<kt::Child>());
        ASSERT_TRUE(writers.back()->startRole("add_many", {event, "w" + std::to_string(w), std::to_string(kKeysEach)}));
    }
    // Every writer must reach its wait before the event is set, or an early one could finish
    // before the others begin.
    for (auto &w : writers)
        ASSERT_TRUE(w->waitOut("waiting\n"));
    SetEvent(go);
    for (auto &w : writers) {
        ASSERT_TRUE(w->finish(30000));
        EXPECT_NE(w->out().find("failures 0\n"), std::string::npos) << w->out();
    }
    CloseHandle(go);

    EXPECT_EQ(osal_sockmap_count(), kWriters * kKeysEach);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kKeysEach; ++i)
            EXPECT_EQ(osal_sockmap_get(("w" + std::to_string(w) + "-" + std::to_string(i)).c_str()), 1000 + i);
    EXPECT_TRUE(holder.quit());
}

} // namespace
