// SPDX-License-Identifier: MIT
// The store of received files used as an engine with no ZMODEM record uses
// it: an offer by name, length and date, blocks written, the file closed
// whole or dropped; and its receiving directory. Real files, compared byte
// for byte, in a fresh directory each test.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/store.h"
#include "support/file_bytes.h"
#include "support/temp_cwd.h"

namespace {

namespace fs = std::filesystem;

// An offer as a binkp M_FILE gives it: a length and a unix time.
StoreOffer offer(long long length, long long date) {
    StoreOffer o;
    o.hasLength = true;
    o.length = length;
    o.date = date;
    return o;
}

constexpr long long kDate = 1700000000;  // 2023-11-14

struct StoreTest : ::testing::Test {
    TempCwd cwd;
    FileStore store;

    void SetUp() override {
        ASSERT_TRUE(cwd.ok());
        resetLatch();
    }
    void TearDown() override {
        store.drop();
        useReceivingDirectory(nullptr, nullptr);
        resetLatch();
    }
    // Receives `bytes` of an offer of `length` bytes and, when `whole`,
    // closes it whole; else drops it.
    void receive(const char* name, long long length, const std::string& bytes, bool whole,
                 Resume resume = Resume::No) {
        std::uint32_t held = 99;
        ASSERT_TRUE(store.create(name, offer(length, kDate), resume, &held));
        EXPECT_EQ(held, 0u);
        ASSERT_TRUE(store.write(bytes.data(), bytes.size()));
        if (whole)
            EXPECT_TRUE(store.finish());
        else
            store.drop();
        EXPECT_FALSE(store.receiving());
    }
};

// A whole file takes its name and its date; what stood under the name is
// replaced only then, and the name is taken for the rest of the batch.
// Small files (no name until whole) and large ones (a partial's name from
// the start) alike.
TEST_F(StoreTest, AFileReceivedWholeTakesItsNameAndDate) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{300001}}) {
        SCOPED_TRACE(size);
        put("F.BIN", "the old F.BIN");
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
        std::uint32_t held = 0;
        ASSERT_TRUE(store.create("F.BIN", offer(static_cast<long long>(size), kDate), Resume::No,
                                 &held));
        ASSERT_TRUE(store.write(bytes.data(), bytes.size()));
        EXPECT_EQ(contents("F.BIN"), "the old F.BIN");
        EXPECT_FALSE(store.taken("F.BIN"));
        ASSERT_TRUE(store.finish());
        EXPECT_EQ(contents("F.BIN"), bytes);
        struct stat st{};
        ASSERT_EQ(::stat("F.BIN", &st), 0);
        EXPECT_EQ(st.st_mtime, kDate);
        EXPECT_TRUE(store.taken("F.BIN"));
        store.beginBatch();
        EXPECT_FALSE(store.taken("F.BIN"));
        EXPECT_EQ(entries("."), std::set<std::string>{"F.BIN"});
        EXPECT_EQ(errorPending, 0u);
    }
}

// Without resume, a partial an earlier call left is never taken up: the
// file starts from 0 whatever the partial holds. Cut short, what arrived is
// kept as the ZMODEM receiver keeps it, for an engine that can prove it.
TEST_F(StoreTest, WithoutResumeNothingOfAnEarlierCallIsTakenUp) {
    const std::string partial = ".F.BIN.zarno-part-100000-" + std::to_string(kDate);
    const std::string all(100000, 'x');
    put(partial, "yyyy");
    receive("F.BIN", 100000, all, true);
    EXPECT_EQ(contents("F.BIN"), all);
    EXPECT_EQ(entries("."), std::set<std::string>{"F.BIN"});

    fs::remove("F.BIN");
    receive("F.BIN", 100000, "0123", false);
    EXPECT_EQ(contents(partial), "0123");
    EXPECT_FALSE(fs::exists("F.BIN"));
    // The next call without resume starts from 0 again, into the same partial.
    receive("F.BIN", 100000, "ab", false);
    EXPECT_EQ(contents(partial), "ab");
    // An engine that proves partials is offered what it holds.
    std::uint32_t held = 0;
    ASSERT_TRUE(store.create("F.BIN", offer(100000, kDate), Resume::Allowed, &held));
    EXPECT_EQ(held, 2u);
}

// The names the store itself refuses: nothing is made, and what stands
// there stays.
struct Refusal {
    const char* name;
    const char* local;
    bool refused;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
class Refusals : public StoreTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AreMadeBeforeAnythingIsCreated) {
    const Refusal& c = GetParam();
    put("target", "t");
    ASSERT_EQ(::symlink("target", "LINK"), 0);
    ASSERT_EQ(::mkdir("DIR", 0755), 0);
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    put("OURS", "ours");
    const std::set<std::string> before = entries(".");
    EXPECT_EQ(store.refuses(c.local), c.refused);
    std::uint32_t held = 0;
    EXPECT_EQ(store.create(c.local, offer(1, kDate), Resume::No, &held), !c.refused);
    if (!c.refused) {
        ASSERT_TRUE(store.write("n", 1));
        ASSERT_TRUE(store.finish());
        EXPECT_EQ(contents(c.local), "n");
    } else {
        EXPECT_FALSE(store.receiving());
        EXPECT_EQ(entries("."), before);
        EXPECT_EQ(contents("target"), "t");
        EXPECT_TRUE(fs::is_empty("sub"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, Refusals,
    ::testing::Values(Refusal{"Empty", "", true}, Refusal{"Dot", ".", true},
                      Refusal{"DotDot", "..", true}, Refusal{"WithASlash", "sub/F.BIN", true},
                      Refusal{"UpAndOver", "../F.BIN", true},
                      Refusal{"SymbolicLink", "LINK", true}, Refusal{"Directory", "DIR", true},
                      Refusal{"OurFile", "OURS", false}, Refusal{"NewName", "NEW.BIN", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiving directory elsewhere: files, their partials and the leftovers
// swept are all there; the current directory is not touched.
TEST_F(StoreTest, FilesLandInTheReceivingDirectory) {
    ASSERT_EQ(::mkdir("in", 0755), 0);
    std::string reason;
    ASSERT_TRUE(useReceivingDirectory("in", &reason)) << reason;
    put(".F.BIN.zarno-abc123", "a leftover here");
    put("in/.F.BIN.zarno-abc123", "a leftover there");
    put("F.BIN", "ours here");
    receive("F.BIN", 5, "01234", true);
    EXPECT_EQ(contents("in/F.BIN"), "01234");
    receive("G.BIN", 100000, "012", false);
    EXPECT_EQ(entries("in"),
              (std::set<std::string>{"F.BIN", ".G.BIN.zarno-part-100000-" + std::to_string(kDate)}));
    EXPECT_EQ(entries("."), (std::set<std::string>{"in", "F.BIN", ".F.BIN.zarno-abc123"}));
    EXPECT_EQ(contents("F.BIN"), "ours here");
    // Refusals look there too.
    ASSERT_EQ(::mkdir("in/D", 0755), 0);
    EXPECT_TRUE(store.refuses("D"));
    put("D", "a file here");
    EXPECT_TRUE(store.refuses("D"));
    EXPECT_FALSE(store.refuses("F.BIN"));

    // Renamed while in use, it is still the directory files go to.
    ASSERT_EQ(::rename("in", "moved"), 0);
    receive("H.BIN", 2, "hh", true);
    EXPECT_EQ(contents("moved/H.BIN"), "hh");

    // And back to the current directory.
    ASSERT_TRUE(useReceivingDirectory(nullptr, nullptr));
    receive("F.BIN", 3, "new", true);
    EXPECT_EQ(contents("F.BIN"), "new");
}

// A directory that cannot receive is refused in words, and the one in use
// stays.
TEST_F(StoreTest, AReceivingDirectoryMustExistAndBeWritable) {
    put("plain", "x");
    ASSERT_EQ(::mkdir("ro", 0555), 0);
    // The superuser writes where the mode says no; a read-only filesystem
    // stops it too.
    if (::geteuid() == 0 && ::mount("zarno-test", "ro", "tmpfs", MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "cannot make a directory that root cannot write";
    const int roError = ::geteuid() == 0 ? EROFS : EACCES;
    struct Case {
        const char* path;
        std::string reason;
    } cases[] = {
        {"missing", std::strerror(ENOENT)},
        {"plain", "it is not a directory"},
        {"plain/x", "it is not a directory"},
        {"ro", std::string("it cannot be written: ") + std::strerror(roError)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string reason;
        EXPECT_FALSE(useReceivingDirectory(c.path, &reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(receivingDirectory(), AT_FDCWD);
    }
    if (::geteuid() == 0) ::umount2("ro", MNT_DETACH);
    receive("F.BIN", 1, "1", true);
    EXPECT_EQ(contents("F.BIN"), "1");
}

// The temporary name others use (the request file): beside the name, in
// the directory given, of the store's scheme, exclusive and for its owner.
TEST_F(StoreTest, ATemporaryFileBesideANameIsNewAndOurs) {
    char first[kPartNameSize];
    char second[kPartNameSize];
    const int a = createTemporaryBeside(AT_FDCWD, "00FA0001.REQ", first);
    const int b = createTemporaryBeside(AT_FDCWD, "00FA0001.REQ", second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_STRNE(first, second);
    for (const char* name : {first, second}) {
        const std::string n = name;
        EXPECT_EQ(n.rfind(".00FA0001.REQ.zarno-", 0), 0u) << n;
        EXPECT_EQ(n.size(), std::strlen(".00FA0001.REQ.zarno-") + 6) << n;
        struct stat st{};
        ASSERT_EQ(::lstat(name, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    ::close(a);
    ::close(b);
}

}  // namespace
