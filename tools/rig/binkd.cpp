// SPDX-License-Identifier: MIT
#include "rig/binkd.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "rig/listening.h"

namespace rig {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A missing or unreadable file gives the same empty string as an empty one, so log() and
// processorLog() can be called before binkd has written anything.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& bytes, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The close comes before the test because it flushes the buffer: a write that fails only then,
    // as on a full disk, still shows in the stream's state. A failed open shows there too.
    out.close();
    if (out) return true;
    if (error) *error = "cannot write " + path;
    return false;
}

// A value that goes into binkd.cfg as one quoted word or one bare word:
// nothing in it may end the word or the line.
bool safeWord(const std::string& value, bool quoted) {
    // Empty is refused because an empty bare word would shift the words after it on its line.
    // writeConfig therefore tests for an empty password itself and writes "-" for it.
    if (value.empty()) return false;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // count as control characters. As it is, names that are not ASCII pass.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
        if (!quoted && (c == ' ' || c == '#' || c == ',')) return false;
    }
    return true;
}

// zone:net/node@domain, no point; false for anything else.
bool parseAddress(const std::string& address, unsigned* zone, unsigned* net, unsigned* node,
                  std::string* domain) {
    char dom[64] = "fidonet";
    int used = 0;
    // %n is not counted in the result, so 3 means all the numbers were read, and used then tells
    // where the rest begins. "2:5020/1042@fidonet" leaves "@fidonet"; "2:5020/1042.1" leaves ".1",
    // which is refused just below because it does not start with '@'.
    if (std::sscanf(address.c_str(), "%u:%u/%u%n", zone, net, node, &used) != 3) return false;
    const std::string rest = address.substr(static_cast<size_t>(used));
    if (!rest.empty()) {
        if (rest[0] != '@' || rest.size() < 2 || rest.size() > sizeof dom - 1) return false;
        std::snprintf(dom, sizeof dom, "%s", rest.c_str() + 1);
    }
    *domain = dom;
    // These ranges are what the fixed-width names rest on: net and node fit four hex digits each
    // in bsoName, and a zone below 4096 fits three in bsoFolder.
    return *zone > 0 && *zone < 4096 && *net < 65536 && *node < 65536 && safeWord(*domain, false);
}

// Waits for the child until the deadline; true once it is reaped, its
// status and resource use filled in.
bool reapBy(pid_t pid, Clock::time_point deadline, int* status, rusage* usage) {
    for (;;) {
        // With WNOHANG a result of 0 means the child still runs. The deadline is looked at only
        // after this try, so even a deadline already past gives the child one chance to be reaped.
        pid_t r = ::wait4(pid, status, WNOHANG, usage);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends a child and its process group: the signal to the group, SIGKILL when
// the child is not gone within the grace; then every other process of the
// group is reaped too (binkd forks one a session; killed orphans come to us,
// the subreaper), so that none is left, not even as a zombie.
ChildExit endGroup(pid_t pid, int signal, std::chrono::milliseconds grace, rusage* usage) {
    // The pid serves as the group's id as well, so the child must lead its own process group; a
    // negative pid in kill or waitpid addresses that whole group.
    int status = 0;
    bool killed = false;
    ::kill(-pid, signal);
    if (!reapBy(pid, Clock::now() + grace, &status, usage)) {
        ::kill(-pid, SIGKILL);
        // killed records an escalation only. If the caller asked for SIGKILL from the start it
        // stays false, and fetch sets the flag itself for that reason.
        killed = signal != SIGKILL;
        reapBy(pid, Clock::now() + std::chrono::seconds(10), &status, usage);
    }
    ::kill(-pid, SIGKILL);
    const auto until = Clock::now() + std::chrono::seconds(10);
    // Signal 0 only asks whether the group still has a member, and a zombie counts as one, so the
    // group vanishes only once the loop inside has reaped the rest. The resource use of those
    // processes is not collected; usage covers the child alone and what it had reaped itself.
    while (::kill(-pid, 0) == 0 && Clock::now() < until) {
        while (::waitpid(-pid, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exitOfStatus(status, killed);
}

// Orphans of the binkd we start (its sessions, when it is killed) become our
// children rather than init's, which here may never reap them.
void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

}  // namespace

std::string bsoName(const std::string& address) {
    unsigned zone, net, node;
    std::string domain;
    if (!parseAddress(address, &zone, &net, &node, &domain)) return "";
    char name[16];
    // Net and node as four hex digits each, the base name of a node's files in an outbound folder:
    // 2:5020/1042 gives 139c0412. An address that does not parse gives "", which other methods use
    // as their validity check.
    std::snprintf(name, sizeof name, "%04x%04x", net, node);
    return name;
}

std::string bsoFolder(const std::string& outbound, unsigned defaultZone, const std::string& address) {
    unsigned zone, net, node;
    std::string domain;
    if (!parseAddress(address, &zone, &net, &node, &domain)) return "";
    // The default zone has the plain folder and other zones get a hex suffix: with default zone 2,
    // an address in zone 3 goes to outbound.003 and one in zone 10 to outbound.00a.
    if (zone == defaultZone) return outbound;
    char ext[8];
    std::snprintf(ext, sizeof ext, ".%03x", zone);
    return outbound + ext;
}

// ------------------------------------------------------------ BinkdDir

BinkdDir::~BinkdDir() {
    // An empty path means make() never created a directory, so there is nothing to remove.
    if (path_.empty()) return;
    if (std::getenv("ZARNO_KEEP_BINKD")) {
        std::fprintf(stderr, "binkd directory kept: %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool BinkdDir::make(const char* what, std::string* error) {
    // A second call keeps the existing directory, so a server that is stopped and started again
    // finds its earlier logs and queue there.
    if (!path_.empty()) return true;
    std::string templ = std::string("/tmp/zarno-binkd-") + what + "-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so templ holds the real path afterwards.
    if (!::mkdtemp(templ.data())) {
        if (error) *error = "mkdtemp: " + std::string(std::strerror(errno));
        return false;
    }
    path_ = templ;
    std::error_code ec;
    for (const char* sub : {"inbound", "temp", "outbound", "served"}) fs::create_directory(path_ + "/" + sub, ec);
    if (ec && error) *error = "cannot make the folders of " + path_ + ": " + ec.message();
    return !ec;
}

bool BinkdDir::writeConfig(const BinkdConfig& c, const std::string& processorLine,
                           std::string* error, unsigned outboundZone) const {
    unsigned zone, net, node;
    std::string domain;
    if (!parseAddress(c.address, &zone, &net, &node, &domain)) {
        if (error) *error = "not an address binkd is given here: " + c.address;
        return false;
    }
    for (const std::string* v : {&c.sysname, &c.sysop, &c.location}) {
        if (!safeWord(*v, true)) {
            if (error) *error = "a system name, sysop or location must be one line without quotes";
            return false;
        }
    }
    std::ostringstream cfg;
    // The last word is the zone whose files lie in outbound/ without a suffix. It must agree with
    // the default zone given to bsoFolder: start() uses its own zone there, while the poller
    // passes the far node's zone as outboundZone. Zero means the zone of our own address.
    cfg << "domain " << domain << " " << outbound() << " " << (outboundZone ? outboundZone : zone) << "\n"
        << "address " << c.address << "\n"
        << "sysname \"" << c.sysname << "\"\n"
        << "sysop \"" << c.sysop << "\"\n"
        << "location \"" << c.location << "\"\n"
        << "nodeinfo TCP,BINKP\n"
        // Port 0: the system chooses; the server's port is read back.
        << "iport 0\n"
        << "listen 127.0.0.1\n"
        << "inbound " << inbound() << "\n"
        << "inbound-nonsecure " << inbound() << "\n"
        << "temp-inbound " << path_ << "/temp\n"
        << "log " << logPath() << "\n"
        << "loglevel 6\n"
        << "pid-file " << path_ << "/binkd.pid\n";
    if (!processorLine.empty()) cfg << processorLine << "\n";
    for (const BinkdLink& l : c.links) {
        // bsoName serves here only as a test that the address parses. Hosts and password are bare
        // words, so a blank, comma or '#' in either is refused.
        const bool ok = bsoName(l.address) != "" && safeWord(l.hosts, false) &&
                        (l.password.empty() || safeWord(l.password, false));
        if (!ok) {
            if (error) *error = "a node line needs an address, hosts and a password of one word";
            return false;
        }
        // The "-" holds the password's place on the line when there is none.
        cfg << "node " << l.address << " " << l.hosts << " " << (l.password.empty() ? "-" : l.password)
            << "\n";
    }
    if (c.sendRate > 0) cfg << "limit-rate all " << c.sendRate << " *\n";
    // These lines are copied as they stand, after all the others.
    for (const std::string& line : c.extraLines) cfg << line << "\n";
    return writeFile(config(), cfg.str(), error);
}

std::string BinkdDir::log() const { return path_.empty() ? "" : readFile(logPath()); }

// ------------------------------------------------------------ BinkdServer

BinkdServer::~BinkdServer() { stop(); }

std::string BinkdServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

// The path must stay the same as the one start() hands to the processor on the exec line.
std::string BinkdServer::processorLog() const {
    return dir_.path().empty() ? "" : readFile(dir_.path() + "/processor.log");
}

// Everything binkd reads is laid out first: served files, queue, configuration. Then stale flags
// are cleared, the process is spawned, and the call returns only when the port is known. After a
// failure no child is left running, but the directory stays, so log() can still be read.
bool BinkdServer::start(const BinkdConfig& config, std::string* error) {
    if (running()) {
        if (error) *error = "binkd is running already";
        return false;
    }
    if (!dir_.make("server", error)) return false;
    const std::string served = dir_.path() + "/served";
    for (const auto& [name, bytes] : files) {
        // The name is joined to the served folder, so anything that could lead to another place,
        // or cut the path short at a zero byte, is refused.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos) {
            if (error) *error = "a served file's name must be a plain name";
            return false;
        }
        if (!writeFile(served + "/" + name, bytes, error)) return false;
    }
    unsigned myZone = 0, net, node;
    std::string domain;
    // The result is not tested here: writeConfig parses the same address again further on and
    // makes start() fail with a message.
    parseAddress(config.address, &myZone, &net, &node, &domain);
    std::error_code made;
    fs::create_directory(dir_.path() + "/queued", made);
    std::map<std::string, std::string> lists;  // .flo path -> its lines
    // Lines are gathered by list first because writeFile truncates: two files queued for
    // 2:5020/1042 must end up as two lines of one 139c0412.flo.
    for (const Queued& q : queued) {
        const std::string folder = bsoFolder(dir_.outbound(), myZone, q.forAddress);
        // A line break in the name would split its line in the .flo list, and the ban on a leading
        // dot also rules out "." and "..".
        if (folder.empty() || q.name.empty() || q.name.find_first_of("/\r\n") != std::string::npos ||
            q.name[0] == '.' || q.name.find('\0') != std::string::npos) {
            if (error) *error = "a queued file needs an address and a plain name";
            return false;
        }
        const std::string path = dir_.path() + "/queued/" + q.name;
        if (!writeFile(path, q.bytes, error)) return false;
        fs::create_directory(folder, made);
        // The line begins with the path itself. A leading '^' or '#' would ask the mailer to
        // delete or truncate the file once it is sent.
        lists[folder + "/" + bsoName(q.forAddress) + ".flo"] += path + "\r\n";
    }
    for (const auto& [list, lines] : lists)
        if (!writeFile(list, lines, error)) return false;

    // binkd splits the exec line at blanks: our paths have none.
    std::string processorLine;
    if (!processor.empty()) {
        const std::string words = processor + " " + served + " " + dir_.path() + "/processor.log";
        // Only the processor's path comes from the caller; the other two lie under the directory
        // that make() named.
        if (processor.find_first_of(" \"") != std::string::npos) {
            if (error) *error = "the request processor's path must have no blank: " + processor;
            return false;
        }
        // One mask: binkd matches it without regard to case, and a second
        // mask (*.REQ) would run the processor again for the same request.
        processorLine = "exec \"" + words + " *S\" *.req";
    }
    if (!dir_.writeConfig(config, processorLine, error)) return false;

    // A binkd killed mid-session leaves its busy flags; the next one would
    // answer that node busy until they grow old.
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(dir_.path(), ec)) {
        // Matching the prefix takes in the folders of other zones, such as outbound.003, as well
        // as outbound itself.
        if (!d.is_directory() || d.path().filename().string().rfind("outbound", 0) != 0) continue;
        for (const auto& f : fs::recursive_directory_iterator(d.path(), ec)) {
            const std::string ext = f.path().extension().string();
            if (ext == ".bsy" || ext == ".csy") fs::remove(f.path(), ec);
        }
    }

    // This has to come before the spawn, so that a session orphaned at any later moment is handed
    // to this process and endGroup can reap it.
    becomeSubreaper();
    ChildSetup setup;
    setup.argv = {config.binkd, "-s"};
    if (!config.cramMd5) setup.argv.push_back("-m");
    setup.argv.push_back(dir_.config());
    setup.cwd = dir_.path();
    setup.stdoutLog = dir_.path() + "/binkd.out";
    setup.stderrToStdout = true;
    // Appending keeps the output of earlier starts in the same directory.
    setup.appendLogs = true;
    child_ = spawn(setup, error);
    if (child_.pid < 0) return false;

    port_ = 0;
    const auto until = Clock::now() + std::chrono::seconds(10);
    // The configuration asks for port 0, so the number is known only once binkd listens; until
    // then listeningPort gives 0 and the loop goes on.
    while ((port_ = listeningPort(child_.pid)) == 0) {
        int status = 0;
        // This call reaps the child if it has ended. Its pid may then belong to another process,
        // so endGroup is called only when it is not gone, and the pid is reset in both cases.
        bool gone = ::waitpid(child_.pid, &status, WNOHANG) == child_.pid;
        if (gone || Clock::now() >= until) {
            if (!gone) endGroup(child_.pid, SIGKILL, std::chrono::milliseconds(0), nullptr);
            child_.pid = -1;
            if (error)
                *error = std::string(gone ? "binkd ended" : "binkd did not listen within 10 s") +
                         "; its output:\n" + readFile(dir_.path() + "/binkd.out") + "its log:\n" + log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool BinkdServer::awaitLog(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    for (;;) {
        // The whole log is searched from its beginning, so text that was logged before the call is
        // found at once. Looking before checking the time means a limit of zero still gives one
        // look.
        if (log().find(text) != std::string::npos) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ChildExit BinkdServer::end(int signal, std::chrono::milliseconds grace) {
    if (!running()) return {};
    ChildExit e = endGroup(child_.pid, signal, grace, nullptr);
    // Resetting the pid makes a further stop(), or the one in the destructor, do nothing. The
    // directory is left alone, so the logs can be read after the end.
    child_.pid = -1;
    port_ = 0;
    return e;
}

// The destructor calls this too, and its body runs before the members are destroyed, so binkd is
// gone before its directory is removed.
ChildExit BinkdServer::stop(std::chrono::milliseconds grace) { return end(SIGTERM, grace); }

ChildExit BinkdServer::kill() { return end(SIGKILL, std::chrono::milliseconds(0)); }

// ------------------------------------------------------------ BinkdPoller

bool BinkdPoller::prepare(const BinkdConfig& me, const std::string& farAddress,
                          const std::string& farHostPort, const std::string& password,
                          std::string* error) {
    // This check also guards the conversion of the zone at the end, which needs an address that
    // begins with a number.
    if (bsoName(farAddress).empty()) {
        if (error) *error = "not an address binkd is given here: " + farAddress;
        return false;
    }
    if (!dir_.make("poller", error)) return false;
    farAddress_ = farAddress;
    binkd_ = me.binkd;
    // The far node's zone is our domain's default, so that its files are
    // queued in outbound/ itself.
    BinkdConfig c = me;
    c.links.push_back({farAddress, farHostPort, password});
    // stoul stops at the colon, so "2:5020/1042" gives 2.
    return dir_.writeConfig(c, "", error, static_cast<unsigned>(std::stoul(farAddress)));
}

BinkdPollRun BinkdPoller::fetch(const std::vector<std::string>& names, std::chrono::milliseconds limit) {
    BinkdPollRun run;
    std::string request;
    for (const std::string& n : names) request += n + "\r\n";
    // The request goes straight into outbound/ under the far node's name, which is right only
    // because prepare() made that node's zone the default. prepare() must have succeeded before.
    if (!writeFile(dir_.outbound() + "/" + bsoName(farAddress_) + ".req", request, nullptr)) return run;

    becomeSubreaper();
    ChildSetup setup;
    // With -p binkd leaves once its polling is done, so its exit marks the end of the run.
    setup.argv = {binkd_, "-p", "-P", farAddress_, dir_.config()};
    setup.cwd = dir_.path();
    setup.stdoutLog = dir_.path() + "/binkd.out";
    setup.stderrToStdout = true;
    setup.appendLogs = true;
    const auto started = Clock::now();
    Child child = spawn(setup, nullptr);
    if (child.pid < 0) return run;
    int status = 0;
    rusage usage{};
    // The limit counts from before the spawn, so the time to start the process is part of it.
    if (reapBy(child.pid, started + limit, &status, &usage)) {
        // Its sessions were its own children, reaped by it: counted in usage.
        run.exit = exitOfStatus(status, false);
    } else {
        run.exit = endGroup(child.pid, SIGKILL, std::chrono::milliseconds(0), &usage);
        // endGroup reports no escalation when SIGKILL is the first signal, so a run that hit the
        // limit is marked here.
        run.exit.killed = true;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // User and system time together, seconds and microseconds summed apart: 1 s and 250000 µs of
    // user time with 0 s and 500000 µs of system time give 1.75.
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

}  // namespace rig
