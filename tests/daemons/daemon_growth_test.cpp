// Both daemons as a long-running guest system uses them: thousands of
// connections of every kind, after which each daemon holds what it held
// before, counted by probing its handle values.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "files.h"
#include "handles.h"
#include "kestle.h"
#include "loopback.h"
#include "sockmap_fixture.h"
#include "wait.h"

namespace {

// Role bytes that open each interrogator request (see request below): a connection sent with
// kServer receives what the channel's kClient connection sends after its own request.
constexpr int kServer = 1, kClient = 0;
// What a daemon may hold beyond its count before the storm: a thread still
// on its way out, a socket Winsock has not let go of yet.
constexpr int kSlack = 10;

// One way of using a daemon's connection. run gets the daemon's port, a round tag that keeps
// channel names apart from one round to the next, and the daemon's process so that a kind can wait
// for what it prints on stderr.
struct Kind {
    const char *name;
    std::function<void(int port, const std::string &round, kt::Child &daemon)> run;
};

// Builds an interrogator request as one role byte, one length byte and the channel name. For
// example, request(kClient, "clean") gives the bytes 0x00, 0x05, "clean", 7 in all; the longest
// name used here, "stream599", has a length byte of 9.
std::string request(int role, const std::string &channel)
{
    std::string r;
    r += (char)role;
    r += (char)channel.size();
    r += channel;
    return r;
}

// Built once on first call; each kind writes to scrived's port and leaves the connection ended in
// its own way.
const std::vector<Kind> &scrivedKinds()
{
    static const std::vector<Kind> kinds = {
        {"a line, then a clean close",
         [](int port, const std::string &, kt::Child &) {
             kt::Conn c;
             ASSERT_TRUE(c.connect(port));
             ASSERT_TRUE(c.sendAll("I/growth: a line\n"));
             // Ends only the sending side, then gives the daemon up to 20 s to close its end, so
             // the connection is fully gone before the next one starts.
             c.shutdownSend();
             c.waitClosed(20000);
         }},
        {"a reset mid-stream",
         [](int port, const std::string &, kt::Child &) {
             kt::Conn c;
             ASSERT_TRUE(c.connect(port));
             ASSERT_TRUE(c.sendAll("I/growth: cut"));
             // Resets the connection while the line still has no newline, so the daemon is left
             // holding a partial line.
             c.abort();
         }},
        {"nothing sent",
         [](int port, const std::string &, kt::Child &) {
             kt::Conn c;
             // The Conn is destroyed right after it connects, closing a connection that sent
             // nothing.
             ASSERT_TRUE(c.connect(port));
         }},
    };
    return kinds;
}

const std::vector<Kind> &interrogatorKinds()
{
    static const std::vector<Kind> kinds = {
        {"a registration, then a clean close",
         [](int port, const std::string &, kt::Child &) {
             kt::Conn c;
             ASSERT_TRUE(c.connect(port));
             ASSERT_TRUE(c.sendAll(request(kClient, "clean")));
             c.close();
         }},
        {"a reset mid-stream",
         [](int port, const std::string &round, kt::Child &broker) {
             // The round tag makes each channel name new, so this pair cannot meet a registration
             // left over from an earlier round.
             kt::Conn server, client;
             ASSERT_TRUE(server.connect(port));
             ASSERT_TRUE(server.sendAll(request(kServer, "stream" + round)));
             // Bytes for a peer that is not registered yet are refused.
             ASSERT_TRUE(broker.waitErr("channel stream" + round + " @ slot="));
             ASSERT_TRUE(client.connect(port));
             ASSERT_TRUE(client.sendAll(request(kClient, "stream" + round) + "to the server"));
             std::string got;
             // "to the server" is 13 bytes, so receiving exactly 13 on the server side shows that
             // the broker relayed the client's bytes whole.
             ASSERT_TRUE(server.recvExactly(13, &got, 20000)) << "relayed: \"" << got << "\"";
             // Both sides of a paired channel are reset, not closed.
             client.abort();
             server.abort();
         }},
        {"an unfinished request",
         [](int port, const std::string &, kt::Child &) {
             kt::Conn c;
             ASSERT_TRUE(c.connect(port));
             // The length byte promises 8 bytes but only the 5 of "unfin" follow, so the daemon is
             // left waiting for 3 more when the Conn's destructor closes the connection.
             ASSERT_TRUE(c.sendAll(std::string(1, (char)kClient) + "\x08" + "unfin"));
         }},
        {"a registration, then a reset",
         [](int port, const std::string &, kt::Child &) {
             kt::Conn c;
             ASSERT_TRUE(c.connect(port));
             ASSERT_TRUE(c.sendAll(request(kServer, "reset")));
             c.abort();
         }},
        {"a client that never reads",
         [](int port, const std::string &round, kt::Child &broker) {
             kt::Conn server, client;
             ASSERT_TRUE(client.connect(port));
             ASSERT_TRUE(client.sendAll(request(kClient, "unread" + round)));
             ASSERT_TRUE(broker.waitErr("channel unread" + round + " @ slot="));
             ASSERT_TRUE(server.connect(port));
             // The client registered first and never reads, so the broker must deal with 16384
             // bytes it cannot deliver when both ends close.
             ASSERT_TRUE(server.sendAll(request(kServer, "unread" + round) + std::string(16384, 'u')));
             server.close();
             client.close();
         }},
    };
    return kinds;
}

// exe is the daemon's file name; key is the name under which it registers its port and pid in the
// socket map.
struct DaemonCase {
    const char *exe;
    const char *key;
    const std::vector<Kind> &(*kinds)();
    // Rounds of every kind: 3000 connections in all.
    int rounds;
};

// Lets gtest name the parameter by its exe in failure messages instead of dumping its bytes.
void PrintTo(const DaemonCase &c, std::ostream *os) { *os << c.exe; }

class DaemonGrowth : public testing::TestWithParam<DaemonCase> {};

TEST_P(DaemonGrowth, KeepsNothingOfTheConnectionsThatWent)
{
    const DaemonCase &d = GetParam();
    // Winsock and the socket map come up before the daemon, so the daemon has a map to register
    // in.
    kt::startWinsock();
    kt::SockMapHolder holder;
    ASSERT_TRUE(holder.start());
    kt::TestRoot root(std::string("growth-") + d.key);
    ASSERT_TRUE(root.makeDir("/dev/log"));
    kt::EnvChanges env;
    env.set.push_back({"VANTRELL_ROOT", root.envValue()});
    kt::Child daemon;
    ASSERT_TRUE(daemon.start(kt::binPath(d.exe), {}, &env));
    // Waits until the pid stored under the key is this daemon's, so a registration left by an
    // earlier process is not taken for this one.
    ASSERT_TRUE(kt::waitUntil([&] { return osal_sockmap_getPid(d.key) == (int)daemon.pid(); }))
        << d.exe << " did not register; it printed:\n"
        << daemon.out() << daemon.err();
    int port = osal_sockmap_get(d.key);
    kt::Conn probe;
    // A first connection, allowed 60 s, proves that the accept loop is answering before anything
    // is counted.
    ASSERT_TRUE(probe.connect(port, 60000));
    probe.close();

    // One of each kind first, so that whatever the daemon makes once on
    // first use is in the count before the storm.
    for (const Kind &kind : d.kinds())
        kind.run(port, "first", daemon);
    // Counts until two reads in a row give the same total. The wait's result is not checked, so
    // after 20 s the last count is used as it stands.
    kt::HandleCount before;
    kt::waitUntil(
        [&] {
            kt::HandleCount now = kt::countHandles(daemon.pid());
            bool settled = now.total == before.total;
            before = now;
            return settled;
        },
        20000);
    // A total of zero or less means the handles could not be counted at all.
    ASSERT_GT(before.total, 0) << "the daemon's handles can be counted";

    for (int round = 0; round < d.rounds; ++round) {
        for (const Kind &kind : d.kinds()) {
            SCOPED_TRACE(std::string(kind.name) + ", round " + std::to_string(round));
            kind.run(port, std::to_string(round), daemon);
            // An ASSERT inside a kind's lambda returns only from that lambda, so the test checks
            // for a fatal failure after each kind and stops itself.
            if (HasFatalFailure())
                return;
        }
    }

    kt::HandleCount after;
    bool back = kt::waitUntil(
        [&] {
            after = kt::countHandles(daemon.pid());
            // A negative total means the count failed, and such a read is not accepted. For
            // example, a before total of 120 passes when the after total is 130 or less.
            return after.total >= 0 && after.total <= before.total + kSlack;
        },
        30000);
    printf("%s: before %s\nafter %d connections: %s\n", d.exe, before.describe().c_str(),
           d.rounds * (int)d.kinds().size(), after.describe().c_str());
    EXPECT_TRUE(back) << d.exe << " after " << d.rounds * d.kinds().size() << " connections holds "
                      << after.describe() << "\nbefore them: " << before.describe();
    DWORD code = 0;
    // wait with a zero timeout returns false while the daemon is still running, so a daemon that
    // ended during the storm fails here with its exit code.
    EXPECT_FALSE(daemon.wait(0, &code)) << d.exe << " ended with " << code;
}

INSTANTIATE_TEST_SUITE_P(Daemons, DaemonGrowth,
                         testing::Values(DaemonCase{"scrived.exe", "scrived", scrivedKinds, 1000},
                                         DaemonCase{"interrogator.exe", "interrogator", interrogatorKinds, 600}),
                         [](const testing::TestParamInfo<DaemonCase> &info) { return std::string(info.param.key); });

} // namespace
