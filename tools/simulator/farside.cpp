// SPDX-License-Identifier: MIT
// farside: a simulated called system for whole-call tests and the demo.
//
// It creates a pseudo-terminal pair, prints the slave's path (the "serial
// port" for the caller) and plays, on the master side:
//   1. a Hayes modem: echoes what it is sent, answers AT commands with OK and
//      a dial command with CONNECT 9600 after a ring delay;
//   2. the answering half of the YooHoo/2U2 greeting, recording every byte
//      the caller sent during it;
//   3. a WaZOO session: lrzsz rz (on pipes) takes the caller's request file,
//      then lrzsz sz sends back every requested file this system holds.
// With --peer ifcico, a real FidoNet mailer answers instead after CONNECT:
// it plays the greeting and the whole session itself. A dial command with
// HOST:PORT makes the modem a virtual one: it connects there and joins the
// connection to the line. With --listen the call comes over IP instead:
// raw TCP to ifcico (through socat), or telnet (through ser2net) to the line
// on which the answering system plays.
// Everything it does goes to a log with the time since start; the exit
// status says how far the call got. Every wait is bounded.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "simulator/farside.h"

using namespace farside;

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: farside [options]\n"
                 "  --dir DIR            files offered to the caller (default .)\n"
                 "  --log FILE           log of the call (default standard error)\n"
                 "  --greeting-log FILE  raw bytes the caller sent during the greeting\n"
                 "  --pty-file FILE      also write the line's path here\n"
                 "  --line PATH          answer on this terminal (say, one side of a relay)\n"
                 "                       instead of a new pseudo-terminal pair\n"
                 "  --scratch DIR        where the request file is received\n"
                 "  --no-connect         the modem never answers the dial command\n"
                 "  --hangup-after N     close the line after N bytes of sz's output\n"
                 "  --ring-ms MS         delay before CONNECT (default 2000)\n"
                 "  --timeout S          bound on the whole call (default 240)\n"
                 "  --hold               after the call keep the line until standard input ends\n"
                 "  --hold-seconds S     bound on --hold (default 120)\n"
                 "  --trace PREFIX       every byte each way to PREFIX.from-caller/.to-caller\n"
                 "  --rz PATH, --sz PATH the lrzsz tools (default from PATH)\n"
                 "  --sz-option OPT      one more option for sz (repeatable)\n"
                 "  --sz-on-line         sz on the line itself, not on pipes through the\n"
                 "                       simulator (not with --hangup-after or --trace)\n"
                 "  --peer lrzsz|ifcico  the answering system after CONNECT: our greeting and\n"
                 "                       lrzsz (default), or the ifcico mailer, which greets and\n"
                 "                       serves the request itself\n"
                 "  --ifcico PATH        the mailer (default /usr/lib/ifmail/ifcico)\n"
                 "  --listen tcp|telnet  answer over IP on 127.0.0.1 instead of a modem: raw TCP\n"
                 "                       (ifcico behind socat) or telnet (ser2net to the line);\n"
                 "                       the first line printed is then the port string\n"
                 "  --socat PATH, --ser2net PATH  those tools (default from PATH)\n"
                 "  -h, --help           show this text\n");
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        auto number = [&](long* v) {
            std::string s;
            if (!value(&s)) return false;
            char* end = nullptr;
            *v = std::strtol(s.c_str(), &end, 10);
            return end && *end == '\0' && !s.empty();
        };
        long n = 0;
        bool ok = true;
        if (a == "--dir") ok = value(&opt.dir);
        else if (a == "--log") ok = value(&opt.log);
        else if (a == "--greeting-log") ok = value(&opt.greetingLog);
        else if (a == "--pty-file") ok = value(&opt.ptyFile);
        else if (a == "--line") ok = value(&opt.attach);
        else if (a == "--scratch") ok = value(&opt.scratch);
        else if (a == "--trace") ok = value(&opt.trace);
        else if (a == "--rz") ok = value(&opt.rz);
        else if (a == "--sz") ok = value(&opt.sz);
        else if (a == "--sz-option") {
            std::string v;
            ok = value(&v);
            if (ok) opt.szOptions.push_back(v);
        }
        else if (a == "--ifcico") ok = value(&opt.ifcico);
        else if (a == "--listen") ok = value(&opt.listen) && (opt.listen == "tcp" || opt.listen == "telnet");
        else if (a == "--socat") ok = value(&opt.socat);
        else if (a == "--ser2net") ok = value(&opt.ser2net);
        else if (a == "--peer") ok = value(&opt.peer) && (opt.peer == "lrzsz" || opt.peer == "ifcico");
        else if (a == "--no-connect") opt.noConnect = true;
        else if (a == "--sz-on-line") opt.szOnLine = true;
        else if (a == "--hold") opt.hold = true;
        else if (a == "--hangup-after") ok = number(&opt.hangupAfter) && opt.hangupAfter >= 0;
        else if (a == "--ring-ms") ok = number(&n) && n >= 0 && (opt.ringMs = static_cast<int>(n), true);
        else if (a == "--timeout") ok = number(&n) && n > 0 && (opt.timeoutS = static_cast<int>(n), true);
        else if (a == "--hold-seconds") ok = number(&n) && n >= 0 && (opt.holdS = static_cast<int>(n), true);
        else ok = false;
        if (!ok) return false;
    }
    return !opt.szOnLine || (opt.hangupAfter < 0 && opt.trace.empty());
}

int finish(int code) {
    logf("result %d", code);
    std::printf("done %d\n", code);
    std::fflush(stdout);
    if (opt.hold) {
        // The test inspects the line (a second open, its modes) before it
        // lets us go by closing our standard input.
        pollfd p{0, POLLIN, 0};
        auto until = Clock::now() + std::chrono::seconds(opt.holdS);
        while (msUntil(until) > 0) {
            if (::poll(&p, 1, msUntil(until)) <= 0) break;
            char c;
            ssize_t r = ::read(0, &c, 1);
            if (r <= 0 && !(r < 0 && errno == EINTR)) break;
        }
    }
    line.close();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    started = Clock::now();
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    if (!parse(argc, argv)) {
        usage(stderr);
        return kSetup;
    }
    deadline = started + std::chrono::seconds(opt.timeoutS);
    if (!opt.log.empty()) {
        logFile = std::fopen(opt.log.c_str(), "w");
        if (!logFile) {
            std::perror(opt.log.c_str());
            return kSetup;
        }
    }
    if (opt.listen == "tcp" && opt.peer != "ifcico") {
        std::fprintf(stderr, "farside: --listen tcp is answered by --peer ifcico\n");
        return kSetup;
    }
    std::string slave = opt.attach;
    if (opt.listen != "tcp" && (opt.attach.empty() ? !line.open(&slave) : !line.attach(opt.attach))) {
        std::perror("pseudo-terminal");
        return kSetup;
    }
    if (!opt.trace.empty()) line.trace(opt.trace);
    // Over IP the port string is printed once the listener listens.
    if (opt.listen.empty()) {
        std::printf("%s\n", slave.c_str());
        std::fflush(stdout);
    }
    if (!opt.ptyFile.empty()) {
        std::string tmp = opt.ptyFile + ".tmp";
        if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%s\n", slave.c_str());
            std::fclose(f);
            std::rename(tmp.c_str(), opt.ptyFile.c_str());
        }
    }
    logf("line %s, offering %s", slave.c_str(), opt.dir.c_str());

    std::string scratchRoot;
    std::string scratch = opt.scratch;
    if (scratch.empty()) {
        char templ[] = "/tmp/farside-XXXXXX";
        if (!mkdtemp(templ)) return finish(kSetup);
        scratchRoot = templ;
        scratch = scratchRoot + "/request";
        mkdir(scratch.c_str(), 0755);
    }
    auto cleanup = [&](int code) {
        if (!scratchRoot.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(scratchRoot, ec);
        }
        return code;
    };

    const std::string work = scratchRoot.empty() ? scratch : scratchRoot;
    if (opt.listen == "tcp") return cleanup(finish(answerOverTcp(work)));
    if (opt.listen == "telnet") {
        if (!startTelnetBridge(slave, work)) {
            stopTelnetBridge();
            return cleanup(finish(kSetup));
        }
        int code = opt.peer == "ifcico" ? answerWithIfcico(work)
                                        : answerWithLrzsz(scratch, work + "/tool.stderr");
        stopTelnetBridge();
        return cleanup(finish(code));
    }

    if (!playModem()) {
        if (!line.heard()) return cleanup(finish(kNoCaller));
        // A modem that never answers: the caller goes on alone; wait for it
        // to give up and close the line.
        return cleanup(finish(awaitRelease() ? kOk : kNotReleased));
    }
    if (dialledNetwork()) return cleanup(finish(relayToNetwork()));
    if (opt.peer == "ifcico") return cleanup(finish(answerWithIfcico(work)));
    return cleanup(finish(answerWithLrzsz(scratch, work + "/tool.stderr")));
}
