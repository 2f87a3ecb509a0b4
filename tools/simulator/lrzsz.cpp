#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "rig/child.h"
#include "rig/crc16.h"
#include "simulator/farside.h"

namespace farside {

namespace {

rig::Child spawnTool(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::string& errLog) {
    rig::ChildSetup setup;
    setup.argv = argv;
    setup.cwd = cwd;
    setup.pipeIn = setup.pipeOut = true;
    setup.stderrLog = errLog;
    setup.appendLogs = true;
    return rig::spawn(setup);
}

// What a tool wrote on its standard error goes into the log when it ends;
// of its progress reports only the last one.
void logToolOutput(const char* tool, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 1 << 20) text.append(buf, n);
    std::fclose(f);
    std::remove(path.c_str());
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(start, end - start);
        start = end + 1;
        for (char& c : l)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        while (!l.empty() && l.back() == ' ') l.pop_back();
        size_t first = l.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        l = l.substr(first);
        bool progress = l.rfind("Bytes ", 0) == 0;
        if (progress && !lines.empty() && lines.back().rfind("Bytes ", 0) == 0)
            lines.back() = l;
        else
            lines.push_back(l);
    }
    for (auto& l : lines) logf("%s: %s", tool, l.c_str());
}

// Waits for the tool to end, up to the time point; then kills it. Returns its
// exit status, or -1 when it had to be killed.
int finishTool(rig::Child& c, Clock::time_point until) {
    c.closePipes();
    rig::ChildExit e = rig::waitChild(c.pid, until);
    return e.exited ? e.code : -1;
}

void writeAllTo(int fd, const char* p, size_t n) { rig::writeAll(fd, p, n); }

// The start of rz's hex ZFIN header (ZDLE, "B", type 08) and the length of
// what follows it.
constexpr char kHexZfin[] = "\x18" "B08";
constexpr size_t kHexHeaderTail = 14;  // 8 data and 4 CRC digits, CR, LF

// rz takes the caller's request file in the scratch directory. Its output
// reaches the line only up to its first ZFIN: after that, rz may send ZFIN
// again when a byte other than "O" reaches it first, and a late extra ZFIN
// would end the caller's receiving batch before it starts.
bool takeRequest(const std::string& scratch, const std::string& errLog, std::string* leftover) {
    rig::Child rz = spawnTool({opt.rz, "-b"}, scratch, errLog);
    if (rz.pid < 0) {
        logf("cannot start %s", opt.rz.c_str());
        return false;
    }
    logf("rz started");
    std::string fromRz;       // everything rz wrote
    size_t relayed = 0;       // how much of it went to the line
    size_t zfinEnd = std::string::npos;
    int osAfterZfin = 0;
    bool toRz = true;  // line bytes still go to rz
    size_t dropped = 0;
    auto until = within(120'000);
    bool rzOpen = true;

    while (rzOpen && msUntil(until) > 0) {
        pollfd p[2] = {{line.hungUp() ? -1 : line.fd(), POLLIN, 0}, {rz.out, POLLIN, 0}};
        int n = ::poll(p, 2, 50);
        if (n < 0 && errno != EINTR) break;
        if (p[1].revents) {
            char buf[4096];
            ssize_t r = ::read(rz.out, buf, sizeof buf);
            if (r > 0) {
                fromRz.append(buf, static_cast<size_t>(r));
                if (zfinEnd == std::string::npos) {
                    size_t at = fromRz.find(kHexZfin);
                    if (at != std::string::npos &&
                        fromRz.size() >= at + sizeof kHexZfin - 1 + kHexHeaderTail)
                        zfinEnd = at + sizeof kHexZfin - 1 + kHexHeaderTail;
                }
                size_t limit = zfinEnd == std::string::npos ? fromRz.size() : zfinEnd;
                if (limit > relayed) {
                    logf("rz -> caller: %zu bytes", limit - relayed);
                    line.write(fromRz.data() + relayed, limit - relayed);
                    relayed = limit;
                    if (zfinEnd != std::string::npos) logf("rz sent ZFIN");
                }
                if (fromRz.size() > relayed) {
                    dropped += fromRz.size() - relayed;
                    relayed = fromRz.size();
                    zfinEnd = fromRz.size();
                }
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                rzOpen = false;
            }
        }
        if (p[0].revents) line.fill(Clock::now());
        if (line.hasBuffered()) {
            std::string got = line.takeBuffered();
            if (!toRz) {
                *leftover += got;
                continue;
            }
            size_t take = got.size();
            if (zfinEnd != std::string::npos) {
                // Up to and including the caller's "OO"; what follows is the
                // caller's receiving side, for whoever sends next.
                for (size_t i = 0; i < got.size(); ++i) {
                    if (got[i] == 'O' && ++osAfterZfin == 2) {
                        take = i + 1;
                        toRz = false;
                        break;
                    }
                }
            }
            logf("caller -> rz: %zu bytes", take);
            writeAllTo(rz.in, got.data(), take);
            if (!toRz) {
                *leftover += got.substr(take);
                ::close(rz.in);
                rz.in = -1;
            }
        }
    }
    if (line.hungUp() && toRz) *leftover = line.takeBuffered();
    int code = finishTool(rz, within(10'000));
    logToolOutput("rz", errLog);
    if (dropped) logf("dropped %zu bytes rz sent after its first ZFIN", dropped);
    logf("rz exit %d", code);
    return code == 0;
}

bool isRequestName(const std::string& name) {
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".REQ") == 0;
}

// The names requested, in order, from every request file rz received.
std::vector<std::string> readRequests(const std::string& scratch) {
    std::vector<std::string> names;
    DIR* d = opendir(scratch.c_str());
    if (!d) return names;
    std::vector<std::string> files;
    while (dirent* e = readdir(d))
        if (isRequestName(e->d_name)) files.push_back(e->d_name);
    closedir(d);
    for (auto& f : files) {
        std::string text;
        if (std::FILE* in = std::fopen((scratch + "/" + f).c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
            std::fclose(in);
        }
        logf("request file %s, %zu bytes", f.c_str(), text.size());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string name = text.substr(start, end - start);
            if (!name.empty() && name.back() == '\r') name.pop_back();
            if (!name.empty()) names.push_back(name);
            start = end + 1;
        }
    }
    if (files.empty()) logf("no request file arrived");
    return names;
}

// Only plain names of regular files in the offered directory are served.
std::vector<std::string> choose(const std::vector<std::string>& requested) {
    std::vector<std::string> serve;
    for (auto& name : requested) {
        if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
            logf("refused %s", name.c_str());
            continue;
        }
        struct stat st{};
        if (lstat((opt.dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            logf("missing %s", name.c_str());
            continue;
        }
        logf("serve %s, %lld bytes", name.c_str(), static_cast<long long>(st.st_size));
        serve.push_back(name);
    }
    return serve;
}

// ---------------------------------------------------------------- sending

std::string hexHeader(int type) {
    unsigned char h[5] = {static_cast<unsigned char>(type), 0, 0, 0, 0};
    std::uint16_t crc = rig::crc16(h, 5);
    char s[32];
    std::snprintf(s, sizeof s, "**\x18" "B%02x%02x%02x%02x%02x%04x\r\n", h[0], h[1], h[2], h[3],
                  h[4], crc);
    return s;
}

// Waits until the line has carried the given text (the search includes what
// is already in *seen). False on timeout or hang-up.
bool awaitOnLine(std::string* seen, const std::string& what, Clock::time_point until) {
    while (seen->find(what) == std::string::npos) {
        if (!line.fill(until)) return false;
        *seen += line.takeBuffered();
    }
    return true;
}

// Nothing to send: a batch of no files, our ZFIN for the caller's ZRINIT.
bool sendEmptyBatch(std::string leftover) {
    auto until = within(30'000);
    if (!awaitOnLine(&leftover, "\x18" "B01", until)) {
        logf("no ZRINIT from the caller");
        return false;
    }
    std::string seen;
    for (int tries = 0; tries < 5; ++tries) {
        line.write(hexHeader(8));
        logf("empty batch: ZFIN sent");
        if (awaitOnLine(&seen, "\x18" "B08", within(3'000))) {
            line.write("OO");
            logf("empty batch: ZFIN answered, OO sent");
            return true;
        }
        if (line.hungUp()) break;
    }
    logf("empty batch: the caller never answered ZFIN");
    return false;
}

// sz on pipes, relayed to and from the line. With a hang-up set, the line is
// closed once that many bytes of sz's output have gone out.
bool sendFiles(const std::vector<std::string>& names, const std::string& leftover,
               const std::string& errLog, bool* hungUp) {
    std::vector<std::string> argv = {opt.sz, "-b"};
    argv.insert(argv.end(), opt.szOptions.begin(), opt.szOptions.end());
    for (auto& n : names) argv.push_back(n);
    rig::Child sz = spawnTool(argv, opt.dir, errLog);
    if (sz.pid < 0) {
        logf("cannot start %s", opt.sz.c_str());
        return false;
    }
    logf("sz started with %zu files", names.size());
    if (!opt.szOptions.empty()) {
        std::string shown;
        for (auto& o : opt.szOptions) shown += " " + o;
        logf("sz options:%s", shown.c_str());
    }
    writeAllTo(sz.in, leftover.data(), leftover.size());
    long long sent = 0;
    auto until = within(180'000);
    bool szOpen = true;
    while (szOpen && msUntil(until) > 0) {
        pollfd p[2] = {{sz.out, POLLIN, 0}, {line.hungUp() ? -1 : line.fd(), POLLIN, 0}};
        int n = ::poll(p, 2, 50);
        if (n < 0 && errno != EINTR) break;
        if (p[0].revents) {
            char buf[4096];
            ssize_t r = ::read(sz.out, buf, sizeof buf);
            if (r > 0) {
                if (passToCaller("sz", buf, static_cast<size_t>(r), &sent)) {
                    *hungUp = true;
                    break;
                }
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                szOpen = false;
            }
        }
        if (p[1].revents) line.fill(Clock::now());
        if (line.hasBuffered()) {
            std::string got = line.takeBuffered();
            writeAllTo(sz.in, got.data(), got.size());
        }
        if (line.hungUp() && !*hungUp) {
            // After a whole batch this is the usual end: the caller hangs up
            // once it has its files, while sz is still on its way out.
            logf("the caller closed the line while sz was still running; sz's exit status follows");
            break;
        }
    }
    if (*hungUp) {
        kill(sz.pid, SIGTERM);
    } else {
        // sz may still be finishing; what it writes now has nowhere to go.
        auto drainUntil = within(5'000);
        while (msUntil(drainUntil) > 0) {
            pollfd p{sz.out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t r = ::read(sz.out, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
    }
    int code = finishTool(sz, within(10'000));
    logToolOutput("sz", errLog);
    logf("sz exit %d after %lld bytes", code, sent);
    return code == 0;
}

// sz with the line as its standard input and output. What the caller sent
// after the request (its ZRINIT) is already read and cannot go back on the
// line; sz's own ZRQINIT asks the caller for it again.
bool sendFilesOnLine(const std::vector<std::string>& names, const std::string& leftover,
                     const std::string& errLog) {
    if (!leftover.empty()) logf("%zu bytes of the caller's left for sz to ask again", leftover.size());
    rig::ChildSetup setup;
    setup.argv = {opt.sz, "-b"};
    setup.argv.insert(setup.argv.end(), opt.szOptions.begin(), opt.szOptions.end());
    setup.argv.insert(setup.argv.end(), names.begin(), names.end());
    setup.cwd = opt.dir;
    setup.ttyFd = line.fd();
    setup.stderrLog = errLog;
    setup.appendLogs = true;
    // sz expects a line that waits for it; ours waits again once sz is done.
    const int flags = ::fcntl(line.fd(), F_GETFL);
    ::fcntl(line.fd(), F_SETFL, flags & ~O_NONBLOCK);
    rig::Child sz = rig::spawn(setup);
    if (sz.pid < 0) {
        ::fcntl(line.fd(), F_SETFL, flags);
        logf("cannot start %s", opt.sz.c_str());
        return false;
    }
    logf("sz started with %zu files on the line", names.size());
    int code = finishTool(sz, within(180'000));
    ::fcntl(line.fd(), F_SETFL, flags);
    logToolOutput("sz", errLog);
    logf("sz exit %d", code);
    return code == 0;
}

}  // namespace

// Our own greeting, then rz for the request file and sz for what it names.
int answerWithLrzsz(const std::string& scratch, const std::string& toolErr) {
    if (!playGreeting()) {
        awaitRelease();
        return kGreeting;
    }
    std::string leftover;
    if (!takeRequest(scratch, toolErr, &leftover)) {
        awaitRelease();
        return kRequest;
    }
    auto serve = choose(readRequests(scratch));
    bool hungUp = false;
    bool sent = serve.empty()  ? sendEmptyBatch(leftover)
                : opt.szOnLine ? sendFilesOnLine(serve, leftover, toolErr)
                               : sendFiles(serve, leftover, toolErr, &hungUp);
    if (hungUp) return kOk;
    if (!sent) {
        awaitRelease();
        return kSending;
    }
    return awaitRelease() ? kOk : kNotReleased;
}

}  // namespace farside
