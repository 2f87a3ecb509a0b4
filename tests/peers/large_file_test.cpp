// SPDX-License-Identifier: MIT
// One real file just over 2 GiB from sz into the zmdrive program, on a real
// pseudo-terminal line: every position past 2^31 on the wire and in the file.
// It moves 2 GiB through the line and writes them to disk (about two minutes
// on an idle machine, 2 GiB of disk twice), so it runs only when asked:
//   ZARNO_LONG_TESTS=1 ctest --test-dir build -L long --no-tests=error
// Without that, or without the room on the disk, it is skipped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pty_harness.h"

#ifndef ZMDRIVE_PATH
#error "ZMDRIVE_PATH must name the zmdrive binary"
#endif

namespace {

constexpr std::uint64_t kSize = (1ull << 31) + 10000;

// The marks written into the sparse file: every byte value, around each
// place where a signed 32-bit count would go wrong.
struct Mark {
    std::uint64_t at;
    std::string bytes;
};
std::vector<Mark> marks() {
    std::string every;
    for (int round = 0; round < 8; ++round)
        for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>((b * 37 + round) & 0xFF));
    return {{0, every}, {(1ull << 31) - every.size() / 2, every}, {kSize - every.size(), every}};
}

bool sameFiles(const std::string& a, const std::string& b, std::string* why) {
    int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    if (fa < 0 || fb < 0) {
        *why = "cannot open " + (fa < 0 ? a : b);
        if (fa >= 0) ::close(fa);
        if (fb >= 0) ::close(fb);
        return false;
    }
    std::vector<char> ba(1 << 20), bb(1 << 20);
    std::uint64_t at = 0;
    bool same = true;
    for (;;) {
        ssize_t na = ::read(fa, ba.data(), ba.size());
        ssize_t nb = na > 0 ? ::read(fb, bb.data(), static_cast<size_t>(na)) : ::read(fb, bb.data(), 1);
        if (na != nb || (na > 0 && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0)) {
            *why = "they differ in the MiB from " + std::to_string(at);
            same = false;
            break;
        }
        if (na <= 0) break;
        at += static_cast<std::uint64_t>(na);
    }
    ::close(fa);
    ::close(fb);
    return same;
}

TEST(LargeFile, JustOver2GiBFromSzArrivesWhole) {
    const char* asked = std::getenv("ZARNO_LONG_TESTS");
    if (!asked || std::strcmp(asked, "1") != 0)
        GTEST_SKIP() << "moves 2 GiB: run with ZARNO_LONG_TESTS=1";
    peers::TempDir tmp;
    struct statvfs fs{};
    ASSERT_EQ(::statvfs(tmp.path().c_str(), &fs), 0);
    if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < kSize + (1ull << 30))
        GTEST_SKIP() << "not enough room on the disk of " << tmp.path();

    const std::string src = tmp.sub("out"), dst = tmp.sub("in");
    const std::string sent = src + "/BIG.BIN";
    int fd = ::open(sent.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    for (const Mark& m : marks())
        ASSERT_EQ(::pwrite(fd, m.bytes.data(), m.bytes.size(), static_cast<off_t>(m.at)),
                  static_cast<ssize_t>(m.bytes.size()));
    ::close(fd);

    peers::Line line;
    std::string err;
    ASSERT_TRUE(line.open(&err)) << err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    const peers::ChildSetup sz =
        peers::farEndChild(line, {"/usr/bin/sz", "BIG.BIN"}, src, tmp.path() + "/sz.log");
    pid_t szPid = peers::spawn(sz, &err);
    ASSERT_GT(szPid, 0) << err;
    peers::ChildSetup drv;
    drv.argv = {ZMDRIVE_PATH, line.ourEnd.slaveName, "receive"};
    drv.cwd = dst;
    drv.stdoutLog = tmp.path() + "/zmdrive.log";
    drv.stderrToStdout = true;
    pid_t drvPid = peers::spawn(drv, &err);
    ASSERT_GT(drvPid, 0) << err;
    const peers::ChildExit ours = peers::waitChild(drvPid, deadline);
    const peers::ChildExit theirs = peers::waitChild(szPid, deadline);
    line.close();

    const std::string log = peers::readFileOr(drv.stdoutLog, "");
    EXPECT_TRUE(ours.exited && ours.code == 0) << ours.describe() << "\n" << peers::lastLines(log, 20);
    EXPECT_TRUE(theirs.exited && theirs.code == 0) << "sz: " << theirs.describe();
    EXPECT_EQ(log.find("ZMD"), std::string::npos) << peers::lastLines(log, 20);
    EXPECT_EQ(peers::listDir(dst), std::vector<std::string>{"BIG.BIN"});
    std::string why;
    EXPECT_TRUE(sameFiles(sent, dst + "/BIG.BIN", &why)) << why;
}

}  // namespace
