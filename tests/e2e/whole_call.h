// SPDX-License-Identifier: MIT
// Whole calls: the zarno binary on the line of the simulated called system
// (tools/simulator), with the operator's answers on its standard input, in a
// fresh directory. The far side answers with lrzsz behind its own greeting or
// with the ifcico mailer; a line with faults (tools/linerelay) may stand
// between the two. Each call takes 35 to 110 seconds of real time, most of it
// the greeting's fixed pauses; the tests are independent so that they can run
// in parallel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p);
void writeAll(const fs::path& p, const std::string& bytes);
// Deterministic contents of every byte value.
std::string pseudoRandom(size_t n, std::uint32_t seed);
std::vector<std::string> splitLines(const std::string& text);
// Each expected line must appear, in this order, among the lines (others may
// come between them). Returns the first that is missing, or "".
std::string missingInOrder(const std::vector<std::string>& lines,
                           const std::vector<std::string>& expected);
size_t countLines(const std::vector<std::string>& lines, const std::string& what);
// The names among `files` that are hidden partial files of `name`.
std::vector<std::string> partialsOf(const std::map<std::string, std::string>& files,
                                    const std::string& name);
// A number that follows `before` in the text (-1: none), as in a far side's
// "sz exit 0 after N bytes".
long long numberAfter(const std::string& text, const std::string& before);

struct Call {
    std::map<std::string, std::string> offered;  // name -> contents, in the far side's directory
    std::vector<std::string> requested;          // the file-name lines typed
    std::vector<std::string> farsideOptions;
    std::string peer = "lrzsz";  // or "ifcico"
    // Options of a damaged line between the two (linerelay's); empty: none.
    std::vector<std::string> lineFaults;
    // In zarno's directory before the call.
    std::map<std::string, std::string> present;
    // The modification time of the offered files (0: the time they are written).
    long long offeredDate = 0;
    // How zarno reaches the far side: "" a modem on the line; "tcp" raw TCP
    // (ifcico behind socat), "telnet" telnet through ser2net to the far
    // side's line, both on 127.0.0.1; "virtual-modem" a modem on the line
    // that dials 127.0.0.1:PORT, where ifcico answers behind socat.
    std::string over;
    int limitSeconds = 150;     // bound on zarno's run
    int probeAfterSeconds = 0;  // look at the line this long into the call (0: not at all)
    // zarno's standard error on a terminal of its own, as a person sees it
    // (the live lines and the summary); else it goes with standard output.
    bool stderrOnTerminal = false;
    // zarno's options, before the port; and its standard input closed, as a
    // call from cron that gives every answer by option may have it.
    std::vector<std::string> options;
    bool stdinClosed = false;
};

struct Outcome {
    fs::path dir;
    std::string out;  // zarno's output
    std::string terminal;  // with stderrOnTerminal: what its standard error showed
    std::vector<std::string> lines;
    int zarnoExit = -1;
    double seconds = 0;
    int farsideExit = -1;
    std::string farsideLog;
    std::string relayStats;
    std::string greeting;  // the bytes the far side saw during the greeting
    std::map<std::string, std::string> received;  // what is in zarno's directory afterwards
    bool lineChecked = false;  // the line still existed after the call
    bool reopened = false;     // a second open and lock of the line succeeded
    bool modesRestored = false;
    bool exclusiveAfter = true;  // the line still in exclusive mode after the call
    // Seen by the probe during the call: exclusive mode set and the lock held.
    bool exclusiveDuring = false;
    bool lockedDuring = false;
    std::string report() const;
};

class WholeCall : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Outcome place(const Call& call);

    fs::path root_;
};

extern const std::string kRequestFile;
// The operator's side of the dialogue and the dialling, as zarno prints them.
extern const std::vector<std::string> kDialogueAndDial;
// The same over IP: no telephone number, no dialling.
std::vector<std::string> dialogueAndConnect(const std::string& address);

void expectLineReleased(const Outcome& o);
// The last line of standard output is the verdict the exit status says
// (checked for every call placed).
void expectVerdictLast(const Outcome& o);

// A mailer's call: FidoNet packets among what arrived, the request report
// (the one packet, as the mailer's log says it sent it), and the files that
// arrived besides the request file and the packet.
bool isPacket(const std::string& name);
void expectStatusPacket(const Outcome& o);
std::vector<std::string> namesBesides(const Outcome& o);
// A good call to a mailer: both ends content, exactly these files besides
// the request file and the packet, each byte for byte, the status packet,
// and the session ended as the mailer expects.
void expectServed(const Outcome& o, const Call& call, std::vector<std::string> names);

}  // namespace e2e
