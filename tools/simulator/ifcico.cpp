// SPDX-License-Identifier: MIT
// A real FidoNet mailer as the answering system: after CONNECT the line is
// joined to ifcico, which answers the greeting, takes the request file and
// sends what it serves. It runs on a pseudo-terminal of its own (as behind a
// getty), with a configuration made here: this system is 2:250/1, it serves
// the offered directory, and its nodelist lists the caller, 666:666/666.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "rig/child.h"
#include "rig/pty.h"
#include "simulator/farside.h"

namespace farside {

namespace {

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The directory holding ifcico's helpers (ifindex lives beside it).
std::string toolDir() {
    size_t slash = opt.ifcico.rfind('/');
    return slash == std::string::npos ? std::string(".") : opt.ifcico.substr(0, slash);
}

}  // namespace

// Writes the configuration and the indexed nodelist under dir; returns the
// configuration's path, or "" on failure.
std::string configureIfcico(const std::string& dir) {
    char offered[PATH_MAX];
    if (!realpath(opt.dir.c_str(), offered)) {
        logf("ifcico: cannot resolve %s: %s", opt.dir.c_str(), std::strerror(errno));
        return "";
    }
    for (const char* sub : {"", "/inbound", "/outbound", "/magic", "/nodelist", "/log"})
        mkdir((dir + sub).c_str(), 0755);
    std::string config = dir + "/config";
    std::ostringstream c;
    c << "address 2:250/1\n"
      << "logfile " << dir << "/log/iflog\n"
      << "debugfile " << dir << "/log/ifdebug\n"
      << "inbound " << dir << "/inbound\n"
      << "listinbound " << dir << "/inbound\n"
      << "protinbound " << dir << "/inbound\n"
      << "outbound " << dir << "/outbound\n"
      << "public " << offered << "\n"
      << "magic " << dir << "/magic\n"
      << "nodelist " << dir << "/nodelist/nodelist\n"
      << "database " << dir << "/ifdbm\n"
      << "sequencer " << dir << "/seq\n"
      << "Name Far Side BBS\n"
      << "Location Nowhere\n"
      << "SysOp Sim Sysop\n"
      << "Phone 00-000-0000000\n"
      << "Speed 9600\n"
      << "Flags XA\n";
    // The caller must be listed: an unlisted caller makes the mailer read
    // fields that were never set.
    const std::string nodelist =
        ";A nodelist for the simulated call\r\n"
        "Zone,2,Far_Zone,Nowhere,Sim_Sysop,-Unpublished-,9600,XA\r\n"
        "Host,250,Far_Net,Nowhere,Sim_Sysop,-Unpublished-,9600,XA\r\n"
        ",1,Far_Side_BBS,Nowhere,Sim_Sysop,-Unpublished-,9600,XA\r\n"
        "Zone,666,Caller_Zone,Nowhere,Caller,-Unpublished-,9600,XA\r\n"
        "Host,666,Caller_Net,Nowhere,Caller,-Unpublished-,9600,XA\r\n"
        ",666,Caller,Nowhere,Caller,-Unpublished-,9600,XA\r\n";
    if (!writeText(config, c.str()) || !writeText(dir + "/nodelist/nodelist", nodelist)) {
        logf("ifcico: cannot write its configuration in %s", dir.c_str());
        return "";
    }
    rig::ChildSetup index;
    index.argv = {toolDir() + "/ifindex", "-I", config};
    index.stderrLog = dir + "/log/ifindex.stderr";
    std::string error;
    rig::Child ix = rig::spawn(index, &error);
    rig::ChildExit e = rig::waitChild(ix.pid, within(20'000));
    if (ix.pid < 0 || !e.exited || e.code != 0) {
        logf("ifcico: indexing the nodelist failed (%s)",
             ix.pid < 0 ? error.c_str() : e.describe().c_str());
        return "";
    }
    return config;
}

// The mailer reads heap it never set while it writes its request report;
// zeroed allocations keep that harmless. The setting must not be the last
// string of the environment: the mailer writes its process title over the
// end of that space, and then crashed at start.
std::vector<std::string> ifcicoEnvironment() {
    return {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.perturb=255",
            "FARSIDE_PEER=ifcico"};
}

void logMailerLog(const std::string& path) {
    std::istringstream in(readText(path));
    std::string l;
    while (std::getline(in, l)) {
        // "Mon DD HH:MM:SS host ifcico[pid]: text": the text is what counts.
        size_t at = l.find("]: ");
        logf("ifcico: %s", at == std::string::npos ? l.c_str() : l.c_str() + at + 3);
    }
}

namespace {

// Moves bytes between the caller's line and the mailer's terminal until the
// mailer lets go of it or the caller hangs up. With a hang-up set, the line
// is closed once that many bytes from the mailer have gone out.
void relay(int mailer, bool* hungUp) {
    std::string toMailer;
    long long sent = 0;
    bool mailerOpen = true;
    while (mailerOpen && msUntil(deadline) > 0) {
        pollfd p[2] = {{line.hungUp() ? -1 : line.fd(), POLLIN, 0},
                       {mailer, static_cast<short>(POLLIN | (toMailer.empty() ? 0 : POLLOUT)), 0}};
        int n = ::poll(p, 2, 50);
        if (n < 0 && errno != EINTR) break;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t r = ::read(mailer, buf, sizeof buf);
            if (r > 0) {
                if (passToCaller("ifcico", buf, static_cast<size_t>(r), &sent)) {
                    *hungUp = true;
                    return;
                }
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                mailerOpen = false;  // the mailer has closed its terminal
            }
        }
        if (p[0].revents) line.fill(Clock::now());
        if (line.hasBuffered()) toMailer += line.takeBuffered();
        if (!toMailer.empty()) {
            ssize_t w = ::write(mailer, toMailer.data(), toMailer.size());
            if (w > 0) toMailer.erase(0, static_cast<size_t>(w));
        }
        if (line.hungUp()) {
            logf("the caller closed the line before ifcico ended");
            break;
        }
    }
    logf("ifcico relayed %lld bytes to the caller", sent);
}

}  // namespace

int answerWithIfcico(const std::string& work) {
    const std::string dir = work + "/ifcico";
    const std::string config = configureIfcico(dir);
    if (config.empty()) {
        awaitRelease();
        return kSetup;
    }
    rig::Pty tty;
    std::string error;
    if (!tty.open(&error)) {
        logf("ifcico: %s", error.c_str());
        awaitRelease();
        return kSetup;
    }
    rig::ChildSetup setup;
    setup.argv = {opt.ifcico, "-I", config};
    setup.cwd = dir;
    setup.ttyFd = tty.slave;
    setup.controllingTty = false;
    setup.stderrLog = dir + "/log/stderr";
    setup.env = ifcicoEnvironment();
    rig::Child mailer = rig::spawn(setup, &error);
    tty.closeSlave();
    if (mailer.pid < 0) {
        logf("cannot start %s: %s", opt.ifcico.c_str(), error.c_str());
        awaitRelease();
        return kSetup;
    }
    logf("ifcico started");
    rig::setNonBlocking(tty.master);
    bool hungUp = false;
    relay(tty.master, &hungUp);
    // A mailer still running has lost its line: closing its terminal hangs
    // it up.
    auto ended = rig::waitChild(mailer.pid, within(hungUp || line.hungUp() ? 5'000 : 30'000));
    tty.close();
    logMailerLog(dir + "/log/iflog");
    std::string err = readText(dir + "/log/stderr");
    if (!err.empty()) logf("ifcico stderr: %s", err.c_str());
    logf("ifcico %s", ended.describe().c_str());
    if (hungUp) return kOk;
    if (!ended.exited || ended.code != 0) {
        awaitRelease();
        return kSending;
    }
    return awaitRelease() ? kOk : kNotReleased;
}

}  // namespace farside
