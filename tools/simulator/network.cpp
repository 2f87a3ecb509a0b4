// SPDX-License-Identifier: MIT
// The called system over IP, on the loopback address only:
//   - listening with raw TCP: socat accepts the one call and runs ifcico on a
//     pseudo-terminal of its own, as inetd would;
//   - listening with telnet: ser2net bridges a telnet port to our line, on
//     which the answering system then plays as after a modem's CONNECT;
//   - a virtual modem: a dial command with host:port opens that connection,
//     and the modem joins it to the line.
// Each listener is started on port 0; the port the system chose is read from
// /proc, so that calls running side by side never meet.
#include <arpa/inet.h>
#include <signal.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "rig/child.h"
#include "rig/listening.h"
#include "rig/pty.h"
#include "simulator/farside.h"

namespace farside {

namespace {

int awaitListening(pid_t pid, const char* what) {
    auto until = within(10'000);
    for (;;) {
        if (int port = rig::listeningPort(pid)) {
            logf("%s listens on 127.0.0.1:%d", what, port);
            return port;
        }
        if (msUntil(until) == 0) {
            logf("%s did not start listening", what);
            return 0;
        }
        sleepMs(20);
    }
}

void announce(const std::string& address) {
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

rig::Child bridge;  // ser2net, while the call lasts

// The connection a virtual modem dialled.
int dialled = -1;

}  // namespace

int answerOverTcp(const std::string& work) {
    const std::string dir = work + "/ifcico";
    const std::string config = configureIfcico(dir);
    if (config.empty()) return kSetup;
    rig::ChildSetup setup;
    // One call, then socat ends: the mailer runs on a raw terminal of its own.
    setup.argv = {opt.socat, "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr",
                  "EXEC:" + opt.ifcico + " -I " + config + ",pty,raw"};
    setup.cwd = dir;
    setup.stderrLog = dir + "/log/socat";
    setup.env = ifcicoEnvironment();
    std::string error;
    rig::Child socat = rig::spawn(setup, &error);
    if (socat.pid < 0) {
        logf("cannot start %s: %s", opt.socat.c_str(), error.c_str());
        return kSetup;
    }
    int port = awaitListening(socat.pid, "socat");
    if (port == 0) {
        rig::waitChild(socat.pid, Clock::now());
        return kSetup;
    }
    announce("tcp:127.0.0.1:" + std::to_string(port));
    auto ended = rig::waitChild(socat.pid, deadline);
    logMailerLog(dir + "/log/iflog");
    std::string err = readText(dir + "/log/stderr");
    for (std::istringstream in(readText(dir + "/log/socat")); std::getline(in, err);)
        if (err.find(" E ") != std::string::npos) logf("socat: %s", err.c_str());
    logf("socat %s", ended.describe().c_str());
    if (!ended.exited) return kNotReleased;
    return ended.code == 0 ? kOk : kSending;
}

bool startTelnetBridge(const std::string& slave, const std::string& work) {
    const std::string config = work + "/ser2net.yaml";
    std::ofstream out(config);
    out << "connection: &call\n"
        << "  accepter: telnet,tcp,127.0.0.1,0\n"
        << "  connector: serialdev," << slave << ",9600n81,local\n"
        << "  options:\n"
        << "    kickolduser: true\n";
    out.close();
    if (!out) {
        logf("cannot write %s", config.c_str());
        return false;
    }
    rig::ChildSetup setup;
    setup.argv = {opt.ser2net, "-n", "-c", config, "-P", work + "/ser2net.pid"};
    setup.stderrLog = work + "/ser2net.log";
    std::string error;
    bridge = rig::spawn(setup, &error);
    if (bridge.pid < 0) {
        logf("cannot start %s: %s", opt.ser2net.c_str(), error.c_str());
        return false;
    }
    int port = awaitListening(bridge.pid, "ser2net");
    if (port == 0) return false;
    announce("telnet:127.0.0.1:" + std::to_string(port));
    return true;
}

void stopTelnetBridge() {
    if (bridge.pid < 0) return;
    ::kill(bridge.pid, SIGTERM);
    auto ended = rig::waitChild(bridge.pid, within(5'000));
    logf("ser2net %s", ended.describe().c_str());
    bridge.pid = -1;
}

bool dialNetwork(const std::string& number) {
    size_t colon = number.rfind(':');
    std::string host = number.substr(0, colon), port = number.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // the loopback only: no name is looked up
    addrinfo* found = nullptr;
    if (int g = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); g != 0) {
        logf("virtual modem: %s: %s", number.c_str(), gai_strerror(g));
        return false;
    }
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        logf("virtual modem: %s: %s", number.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        ::freeaddrinfo(found);
        return false;
    }
    ::freeaddrinfo(found);
    rig::setNonBlocking(fd);
    dialled = fd;
    logf("virtual modem: connected to %s", number.c_str());
    return true;
}

bool dialledNetwork() { return dialled >= 0; }

// Joins the line and the connection until either end closes, then lets the
// other go.
int relayToNetwork() {
    std::string toNet, toLine;
    long long up = 0, down = 0;
    bool netOpen = true;
    while (netOpen && !line.hungUp() && msUntil(deadline) > 0) {
        pollfd p[2] = {{line.fd(), POLLIN, 0},
                       {dialled, static_cast<short>(POLLIN | (toNet.empty() ? 0 : POLLOUT)), 0}};
        if (::poll(p, 2, 50) < 0 && errno != EINTR) break;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t r = ::read(dialled, buf, sizeof buf);
            if (r > 0) {
                down += r;
                line.write(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                netOpen = false;
            }
        }
        if (p[0].revents) line.fill(Clock::now());
        if (line.hasBuffered()) toNet += line.takeBuffered();
        if (!toNet.empty()) {
            ssize_t w = ::send(dialled, toNet.data(), toNet.size(), MSG_NOSIGNAL);
            if (w > 0) toNet.erase(0, static_cast<size_t>(w)), up += w;
            else if (w < 0 && errno != EAGAIN && errno != EINTR) netOpen = false;
        }
    }
    logf("virtual modem: %lld bytes to the far end, %lld back; %s", up, down,
         netOpen ? "the caller hung up" : "the far end closed the connection");
    ::close(dialled);
    dialled = -1;
    if (!netOpen) {
        // As a modem that loses its carrier: NO CARRIER, then the caller lets go.
        line.write("\r\nNO CARRIER\r\n");
        return awaitRelease() ? kOk : kNotReleased;
    }
    return kOk;
}

}  // namespace farside
