// SPDX-License-Identifier: MIT
// Whole calls to a real FidoNet mailer: ifcico answers the greeting, takes the
// request file and sends what it serves, beginning with a netmail packet that
// reports on the request. Every requested file arrives byte for byte; on a
// damaged line, every file reported as received is intact and a call that
// does not get them all ends with a latched error.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "whole_call.h"

namespace {

using namespace e2e;

std::string allBytes(int rounds) {
    std::string s;
    for (int r = 0; r < rounds; ++r)
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

class Ifcico : public WholeCall {
protected:
    Call callFor(std::vector<std::string> requested) {
        Call c;
        c.peer = "ifcico";
        c.offered = {
            {"README.TXT", "Far Side BBS\r\nNodelist and tools.\r\n"},
            {"ALLBYTES.BIN", allBytes(6)},
            {"EXACT.BIN", pseudoRandom(4096, 7)},  // a multiple of the block size
            {"EMPTY.TXT", ""},
            {"NODELIST.ZIP", pseudoRandom(200'000, 11)},
            {"NOTASKED.TXT", "not requested\r\n"},
        };
        c.requested = std::move(requested);
        return c;
    }
};

TEST_F(Ifcico, EveryRequestedFileAndTheStatusPacketArriveByteForByte) {
    // The empty file in the middle: the files after it must come too.
    Call call = callFor({"README.TXT", "ALLBYTES.BIN", "EMPTY.TXT", "EXACT.BIN", "NODELIST.ZIP"});
    Outcome o = place(call);

    expectServed(o, call, call.requested);
    EXPECT_NE(o.farsideLog.find("EMPTY.TXT considered normally sent"), std::string::npos)
        << o.report();
    EXPECT_NE(o.farsideLog.find("ifcico exit status 0"), std::string::npos) << o.report();
    EXPECT_EQ(countLines(o.lines, "closing file"), call.requested.size() + 1) << o.report();
    expectLineReleased(o);
}

struct IfcicoRequest {
    const char* label;
    std::vector<std::string> requested;
    std::vector<std::string> arrive;  // besides the request file and the packet
    // With standard error on a terminal, the summary's lines that must show.
    std::vector<std::string> summary = {};
};

void PrintTo(const IfcicoRequest& c, std::ostream* os) { *os << c.label; }

class IfcicoRequests : public Ifcico, public ::testing::WithParamInterface<IfcicoRequest> {};

TEST_P(IfcicoRequests, WhatTheMailerServesArrives) {
    const auto& c = GetParam();
    Call call = callFor(c.requested);
    call.stderrOnTerminal = !c.summary.empty();
    Outcome o = place(call);

    expectServed(o, call, c.arrive);
    if (c.summary.empty()) return;
    std::vector<std::string> shown;
    for (auto& line : splitLines(o.terminal)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        shown.push_back(line);
    }
    EXPECT_EQ(missingInOrder(shown, c.summary), "") << o.terminal;
    // The report's own lines: what it found and what it did not.
    const auto says = std::find(shown.begin(), shown.end(), "the called system says:");
    const auto startsWith = [&](const char* head) {
        return std::any_of(says, shown.end(),
                           [&](const std::string& l) { return l.rfind(head, 0) == 0; });
    };
    EXPECT_TRUE(startsWith("  OK: ") && startsWith("  ER: ")) << o.terminal;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, IfcicoRequests,
    // The mailer's own report on the request, from its status packet, and
    // what did not come, as the summary shows them on a terminal.
    ::testing::Values(IfcicoRequest{"OneMissing",
                                    {"NOPE.ZIP", "README.TXT"},
                                    {"README.TXT"},
                                    {"  not received  NOPE.ZIP", "the called system says:"}},
                      IfcicoRequest{"Wildcard", {"*.BIN"}, {"ALLBYTES.BIN", "EXACT.BIN"}}),
    [](const ::testing::TestParamInfo<IfcicoRequest>& i) { return std::string(i.param.label); });

// A line that damages about 1 byte in 10 000 each way. The mailer gives up
// the whole session on some damaged headers, so not every run gets every
// file; what must hold is that nothing damaged is taken for a file, and that
// a run that misses a file says so last.
struct NoisyLine {
    const char* label;
    int seed;
    const char* fault;  // linerelay's option for the kind of damage
};

void PrintTo(const NoisyLine& c, std::ostream* os) { *os << c.label; }

class IfcicoNoisy : public Ifcico, public ::testing::WithParamInterface<NoisyLine> {};

TEST_P(IfcicoNoisy, FilesReportedReceivedAreIntactAndALossIsReported) {
    const auto& c = GetParam();
    Call call = callFor({"README.TXT", "ALLBYTES.BIN", "EMPTY.TXT", "EXACT.BIN", "NODELIST.ZIP"});
    call.lineFaults = {"--seed", std::to_string(c.seed), c.fault, "10000"};
    call.limitSeconds = 240;
    Outcome o = place(call);

    ASSERT_NE(o.zarnoExit, -1) << "zarno did not end by itself\n" << o.report();
    // The names zarno said it received whole: "opening file X" ... "closing file".
    std::vector<std::string> closed;
    std::string open;
    for (auto& l : o.lines) {
        if (l.rfind("opening file ", 0) == 0) open = l.substr(13);
        if (l == "closing file" && !open.empty()) closed.push_back(open), open.clear();
    }
    bool all = true;
    for (auto& name : call.requested) {
        bool reported = std::count(closed.begin(), closed.end(), name) > 0;
        all = all && reported;
        if (reported) {
            ASSERT_TRUE(o.received.count(name)) << name << "\n" << o.report();
            EXPECT_TRUE(o.received[name] == call.offered[name])
                << name << " was reported received but differs\n"
                << o.report();
        }
    }
    ASSERT_FALSE(o.lines.empty());
    if (!all) {
        // A latched message ("ZMD009 Timeout", "COM001 ...") comes just
        // before the verdict.
        ASSERT_GE(o.lines.size(), 2u);
        EXPECT_TRUE(std::regex_match(o.lines[o.lines.size() - 2], std::regex("[A-Z]{3}[0-9]{3} .*")))
            << "a call that missed a file ended without an error\n"
            << o.report();
    }
    std::printf("%s: %s, line %s\n", c.label, all ? "every file" : "not every file",
                o.relayStats.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IfcicoNoisy,
    ::testing::Values(NoisyLine{"Flip1", 1, "--flip"}, NoisyLine{"Flip2", 2, "--flip"},
                      NoisyLine{"Drop3", 3, "--drop"}, NoisyLine{"Drop4", 4, "--drop"}),
    [](const ::testing::TestParamInfo<NoisyLine>& i) { return std::string(i.param.label); });

}  // namespace
