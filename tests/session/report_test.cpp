// SPDX-License-Identifier: MIT
// The called system's report: FidoNet packets and texts as a far side may
// send them, good, damaged and cut short, and what the summary shows of them.
#include "session/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "diag/summary.h"
#include "session/session.h"
#include "support/temp_cwd.h"

namespace {

using Bytes = std::vector<unsigned char>;

void word(Bytes* b, unsigned w) {
    b->push_back(static_cast<unsigned char>(w));
    b->push_back(static_cast<unsigned char>(w >> 8));
}
void text(Bytes* b, const std::string& s) {
    b->insert(b->end(), s.begin(), s.end());
    b->push_back(0);
}

struct Message {
    unsigned destNet = 666, destNode = 666;
    std::string to = "The Zarno", from = "Sysop", subject = "File request status report";
    std::string body;
};

// A type-2 packet from 2:250/1 to 666:666/666 holding these messages.
Bytes packet(const std::vector<Message>& messages, unsigned type = 2) {
    Bytes b;
    word(&b, 1);    // origNode
    word(&b, 666);  // destNode
    for (int i = 0; i < 7; ++i) word(&b, 0);  // year .. baud
    word(&b, type);
    word(&b, 250);  // origNet
    word(&b, 666);  // destNet
    b.resize(58, 0);
    for (const auto& m : messages) {
        word(&b, 2);
        word(&b, 1);
        word(&b, m.destNode);
        word(&b, 250);
        word(&b, m.destNet);
        word(&b, 0x0001);  // private
        word(&b, 0);
        text(&b, "26 Dec 26  08:00:00");
        text(&b, m.to);
        text(&b, m.from);
        text(&b, m.subject);
        text(&b, m.body);
    }
    word(&b, 0);
    return b;
}

const std::string kBody =
    "\x01INTL 666:666/666 2:250/1\r\x01MSGID: 2:250/1 1234abcd\r"
    "OK: README.TXT\rER: NOPE.ZIP not found\r\r--- ifcico\rSEEN-BY: 250/1\r";

TEST(Packet, TheNetmailToUsIsItsTextWithoutTheMailSystemsLines) {
    const Bytes p = packet({Message{666, 666, "The Zarno", "Sysop", "File request status report",
                                    kBody},
                            Message{250, 2, "Somebody", "Sysop", "Not for us", "secret\r"}});
    std::vector<PacketMessage> messages;
    ASSERT_TRUE(parsePacket(p.data(), p.size(), &messages));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].to, "The Zarno");
    EXPECT_EQ(messages[0].from, "Sysop");
    EXPECT_EQ(messages[1].destNode, 2u);
    EXPECT_EQ(packetReportLines(messages, 666, 666),
              (std::vector<std::string>{"File request status report", "OK: README.TXT",
                                        "ER: NOPE.ZIP not found"}));
}

// Every length and terminator is checked against the bytes there are: a
// packet cut anywhere is refused (the sanitizer build sees any read past
// the end), and what came whole before the cut is kept.
TEST(Packet, CutShortAnywhereIsRefusedWithoutReadingPastIt) {
    const Bytes whole = packet({Message{.body = kBody}, Message{.body = "second\r"}});
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        std::vector<PacketMessage> messages;
        EXPECT_FALSE(parsePacket(cut.data(), cut.size(), &messages));
        // Only the end mark missing: both messages came whole.
        EXPECT_LE(messages.size(), n + 2 >= whole.size() ? 2u : 1u);
    }
}

TEST(Packet, WhatIsNoPacketIsRefused) {
    std::vector<PacketMessage> messages;
    const Bytes other = packet({Message{.body = "x\r"}}, 3);
    EXPECT_FALSE(parsePacket(other.data(), other.size(), &messages)) << "another packet type";

    // A name longer than its field has no NUL where it must.
    const Bytes longName = packet({Message{.to = std::string(40, 'A'), .body = "x\r"}});
    EXPECT_FALSE(parsePacket(longName.data(), longName.size(), &messages));
    const Bytes longSubject = packet({Message{.subject = std::string(80, 'S'), .body = "x\r"}});
    EXPECT_FALSE(parsePacket(longSubject.data(), longSubject.size(), &messages));

    // A message of another type where the next one should start.
    Bytes badType = packet({Message{.body = "x\r"}});
    badType[58] = 7;
    EXPECT_FALSE(parsePacket(badType.data(), badType.size(), &messages));
}

TEST(Packet, TakesABoundedNumberOfMessages) {
    std::vector<Message> many(kPacketMessagesMax + 10, Message{.body = "OK: A\r"});
    const Bytes p = packet(many);
    std::vector<PacketMessage> messages;
    EXPECT_TRUE(parsePacket(p.data(), p.size(), &messages));
    EXPECT_EQ(messages.size(), kPacketMessagesMax);
    EXPECT_EQ(packetReportLines(messages, 666, 666).size(), kReportLinesMax);
}

// A text report: lines ended as any system ends them, each bounded and
// shown without the controls that would act on the terminal.
TEST(TextReport, LinesAsTheyCameBounded) {
    const std::string t = "OK: A\r\nER: B\nRQ: C\r" + std::string(300, 'x') + "\r\n\x1b[2J\tend\r\n\r\n";
    const auto lines = textReportLines(reinterpret_cast<const unsigned char*>(t.data()), t.size());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "OK: A");
    EXPECT_EQ(lines[1], "ER: B");
    EXPECT_EQ(lines[2], "RQ: C");
    EXPECT_EQ(lines[3], std::string(kReportLineMax, 'x'));
    EXPECT_EQ(lines[4], "?[2J?end");

    std::string many;
    for (int i = 0; i < 200; ++i) many += "line\n";
    EXPECT_EQ(textReportLines(reinterpret_cast<const unsigned char*>(many.data()), many.size()).size(),
              kReportLinesMax);
}

// After the call: the reports among the files that arrived whole go into
// the summary, and stay on disk as they came.
TEST(CalledSystemReport, ReceivedReportsAreShownAndKept) {
    TempCwd dir;
    ASSERT_TRUE(dir.ok());
    const Bytes p = packet({Message{.body = kBody}});
    std::ofstream("0FA00001.PKT", std::ios::binary)
        .write(reinterpret_cast<const char*>(p.data()), static_cast<long>(p.size()));
    std::ofstream("00FA0001.RSP", std::ios::binary) << "RQ: NODELIST.ZIP sent\r\n";
    std::ofstream("NOTES.TXT", std::ios::binary) << "not a report\r\n";
    std::ofstream("OTHER.PKT", std::ios::binary) << "not a packet at all";
    std::ofstream("BIG.RSP", std::ios::binary) << std::string(300 * 1024, 'x');
    ::symlink("00FA0001.RSP", "LINK.RSP");
    std::string shown;
    summaryCapture(&shown);
    summaryBegin(0);
    for (const char* name : {"0FA00001.PKT", "00FA0001.RSP", "NOTES.TXT", "OTHER.PKT", "BIG.RSP",
                             "LINK.RSP", "GONE.RSP"})
        summaryReceived(name, 1);
    collectCalledSystemReport();
    summaryEnd(0);
    summaryCapture(nullptr);
    const std::string says = "the called system says:\n"
                             "  File request status report\n"
                             "  OK: README.TXT\n"
                             "  ER: NOPE.ZIP not found\n"
                             "  RQ: NODELIST.ZIP sent\n";
    EXPECT_NE(shown.find(says), std::string::npos) << shown;
    EXPECT_EQ(shown.find("not a"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("xxxx"), std::string::npos) << shown;
    std::ifstream kept("0FA00001.PKT", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(kept), {}), p);
}

}  // namespace
