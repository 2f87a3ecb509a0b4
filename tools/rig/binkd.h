// SPDX-License-Identifier: MIT
// Debian's binkd as a real binkp peer for the tests and the benchmarks, each
// node with its whole configuration in a temporary directory of its own:
//   - BinkdServer answers on 127.0.0.1, on a port the system chose (iport 0,
//     read back from /proc), and serves file requests through the request
//     processor (tools/srifserve) from the files it was given;
//   - BinkdPoller is binkd's own calling side: it puts a request in its
//     outbound for the server's address and polls it once (binkd -p -P).
// Every binkd runs in the foreground in a process group of its own; the
// server is stopped (or killed) with its whole group and every process of it
// reaped, so that none is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "rig/child.h"

namespace rig {

// A node the configuration lists (`node ADDRESS HOSTS PASSWORD`): a caller
// the server knows by its password, or the server as its poller reaches it.
struct BinkdLink {
    std::string address;   // 2:5020/200@fidonet
    std::string hosts;     // "-" for none; 127.0.0.1:PORT for a node to call
    std::string password;  // empty: none (a non-secure session)
};

struct BinkdConfig {
    std::string binkd = "/usr/sbin/binkd";
    std::string address = "2:5020/100@fidonet";  // zone:net/node@domain, no point
    std::string sysname = "Loopback BBS";
    std::string sysop = "Loop Sysop";
    std::string location = "Loopback";
    std::vector<BinkdLink> links;
    bool cramMd5 = true;  // false: binkd -m, which offers no CRAM-MD5 challenge
    long sendRate = 0;    // bytes a second the server sends at most; 0: no limit
    std::vector<std::string> extraLines;  // appended to the configuration as they are
};

// The BSO name of a node's outbound files: net and node in hexadecimal
// (2:5020/100 gives "139c0064"); empty for an address it cannot read.
std::string bsoName(const std::string& address);
// The outbound folder of a zone, as binkd names it: the domain's own for its
// default zone, "outbound.29a" (hexadecimal) for zone 666.
std::string bsoFolder(const std::string& outbound, unsigned defaultZone, const std::string& address);

// The directory of one node: binkd.cfg, inbound/, temp/, outbound/, the log.
// Removed with everything in it at the end, unless ZARNO_KEEP_BINKD is set
// in the environment (then its path is printed to standard error).
class BinkdDir {
public:
    BinkdDir() = default;
    ~BinkdDir();
    BinkdDir(const BinkdDir&) = delete;
    BinkdDir& operator=(const BinkdDir&) = delete;

    // Makes the directory and its folders; false with *error set.
    bool make(const char* what, std::string* error);
    // Writes binkd.cfg, with the exec line when one is given. The domain's
    // outbound holds the files of outboundZone (0: our address's zone).
    bool writeConfig(const BinkdConfig& config, const std::string& processorLine, std::string* error,
                     unsigned outboundZone = 0) const;
    const std::string& path() const { return path_; }
    std::string config() const { return path_ + "/binkd.cfg"; }
    std::string inbound() const { return path_ + "/inbound"; }
    std::string outbound() const { return path_ + "/outbound"; }
    std::string logPath() const { return path_ + "/binkd.log"; }
    // binkd's log as it stands.
    std::string log() const;

private:
    std::string path_;
};

class BinkdServer {
public:
    BinkdServer() = default;
    ~BinkdServer();  // stops binkd
    BinkdServer(const BinkdServer&) = delete;
    BinkdServer& operator=(const BinkdServer&) = delete;

    // The files it serves, by name (a name may hold blanks); set before start.
    std::map<std::string, std::string> files;
    // The request processor's path (tools/srifserve).
    std::string processor;
    // Files sent to a caller of that address unasked, in the session's first
    // batch, from binkd's outbound (a .flo list). A name with a blank goes
    // this way: the processor's response list cannot carry one.
    struct Queued {
        std::string forAddress;  // zone:net/node, no point
        std::string name;
        std::string bytes;
    };
    std::vector<Queued> queued;

    // Makes the directory (once), writes the files, the queue and the configuration,
    // starts binkd -s and waits up to 10 s for it to listen. Called again
    // after stop() or kill(), it starts binkd anew on the same directory, on
    // a new port, with the busy flags a killed binkd left removed.
    bool start(const BinkdConfig& config, std::string* error);
    int port() const { return port_; }
    // "127.0.0.1:PORT", as a caller or a node line names it.
    std::string hostPort() const;
    pid_t pid() const { return child_.pid; }
    bool running() const { return child_.pid > 0; }

    const BinkdDir& dir() const { return dir_; }
    std::string log() const { return dir_.log(); }
    // What the request processor did, a line a name asked for.
    std::string processorLog() const;
    // Waits until the log holds the text; false at the limit.
    bool awaitLog(const std::string& text, std::chrono::milliseconds limit) const;

    // SIGTERM to binkd's group, then SIGKILL after the grace; every process
    // of the group is reaped before it returns.
    ChildExit stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    // SIGKILL to the group at once, as when the system dies mid-file.
    ChildExit kill();

private:
    ChildExit end(int signal, std::chrono::milliseconds grace);
    BinkdDir dir_;
    Child child_;
    int port_ = 0;
};

struct BinkdPollRun {
    ChildExit exit;
    double seconds = 0;     // the poll's whole run, from start to end
    double cpuSeconds = 0;  // user+sys of binkd and of the session it forked
};

// binkd's own calling side, polling one server.
class BinkdPoller {
public:
    // Makes the directory and the configuration: our address, the server's
    // address and host:port, the session password (empty: none).
    bool prepare(const BinkdConfig& me, const std::string& farAddress, const std::string& farHostPort,
                 const std::string& password, std::string* error);
    // Puts a request for the names in the outbound and polls the server
    // once; binkd ends when its queue is empty, or is killed at the limit.
    BinkdPollRun fetch(const std::vector<std::string>& names, std::chrono::milliseconds limit);
    const BinkdDir& dir() const { return dir_; }
    std::string log() const { return dir_.log(); }

private:
    BinkdDir dir_;
    std::string farAddress_;
    std::string binkd_;
};

}  // namespace rig
