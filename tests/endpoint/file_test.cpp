// SPDX-License-Identifier: MIT
// The file adapter on real files: each test runs in a fresh temporary
// directory that it enters and leaves, and files are compared byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "support/file_bytes.h"
#include "zmodem/zmsession.h"

namespace {

namespace fs = std::filesystem;

std::size_t openDescriptors() {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

struct FileTest : ::testing::Test {
    std::string dir;
    fs::path before;
    std::string console;
    ZMSession s{};
    ZMEndpoint endpoint{};
    mode_t savedMask = 0;

    void SetUp() override {
        // Files put here stand as an ordinary umask makes them.
        savedMask = ::umask(022);
        char templ[] = "/tmp/zarno-file-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        before = fs::current_path();
        fs::current_path(dir);
        resetLatch();
        conCapture(&console);
        initDefaults(&s);
    }
    void TearDown() override {
        fileRelease(&endpoint);
        conCapture(nullptr);
        resetLatch();
        std::error_code ec;
        fs::current_path(before, ec);
        fs::remove_all(dir, ec);
        ::umask(savedMask);
    }
    // Without a date by default: such an offer is never resumed, and a file
    // cut short keeps nothing.
    void create(const char* name, const char* information = "12") {
        s.filePos = 1234;
        s.skipFile = 7;
        fileCreate(&endpoint, name, information, &s.filePos, &s.skipFile);
    }
    // Another run, in this same directory, receives a file and has written
    // these bytes of it.
    bool anotherRunWrites(ZMEndpoint* other, const char* name, const char* information,
                          const std::string& bytes) {
        std::uint32_t pos = 0;
        std::uint32_t skip = 0;
        fileCreate(other, name, information, &pos, &skip);
        if (!other->store.file()) return false;
        fileWriteBlock(other, bytes.data(), static_cast<ULONG>(bytes.size()));
        return std::fflush(other->store.file()) == 0;
    }
    void write(const std::string& bytes) {
        fileWriteBlock(&endpoint, bytes.data(), static_cast<ULONG>(bytes.size()));
    }
    void list(std::initializer_list<const char*> names) {
        unsigned i = 0;
        for (const char* n : names) std::snprintf(endpoint.sendNames[i++], kSendNameSize, "%s", n);
        endpoint.sendNames[i][0] = '\0';
        endpoint.sendIndex = 0;
    }
    int openNext() {
        s.fileSize = 0xDEADBEEF;
        return fileOpenNext(&endpoint, s.fileName, &s.fileSize);
    }
    std::string readBlock() {
        std::vector<char> buffer(s.blockSize + 4, '\x7F');
        s.dataLen = 0xDEAD;
        int got = fileReadBlock(&endpoint, buffer.data(), s.blockSize, &s.dataLen);
        EXPECT_EQ(got, s.dataLen != 0 ? 1 : 0);
        return std::string(buffer.data(), s.dataLen);
    }
};

// ----------------------------------------------------------------- creating

struct CreateCase {
    const char* offered;
    const char* local;  // nullptr: refused
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << '"' << c.offered << '"'; }

class Create : public FileTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(Create, LastPartOfTheNameInTheCurrentDirectory) {
    const auto& c = GetParam();
    create(c.offered);
    EXPECT_EQ(s.filePos, 0);
    const std::string opening = std::string("opening file ") + c.offered + "\n";
    if (c.local) {
        EXPECT_NE(endpoint.store.file(), nullptr);
        EXPECT_EQ(s.skipFile, 0u);
        EXPECT_EQ(console, opening);
        // Until it is whole the file has only its temporary name.
        EXPECT_EQ(entries(dir).size(), 1u);
        EXPECT_FALSE(fs::exists(c.local));
        write("data");
        fileClose(&endpoint);
        EXPECT_EQ(entries(dir), std::set<std::string>{c.local});
        EXPECT_EQ(contents(c.local), "data");
    } else {
        EXPECT_EQ(endpoint.store.file(), nullptr);
        EXPECT_EQ(s.skipFile, 1u);
        EXPECT_EQ(console, opening + "failed to open file " + c.offered + "\n");
        EXPECT_TRUE(entries(dir).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    File, Create,
    ::testing::Values(CreateCase{"00FA0001.REQ", "00FA0001.REQ"},
                      CreateCase{"NODELIST.Z42", "NODELIST.Z42"},
                      CreateCase{"files\\out\\NEWS.TXT", "NEWS.TXT"},
                      CreateCase{"a/b/c.bin", "c.bin"},
                      CreateCase{"C:FILE.ZIP", "FILE.ZIP"},
                      CreateCase{"/etc/passwd", "passwd"},
                      CreateCase{"../../escape.txt", "escape.txt"},
                      CreateCase{"..\\..\\escape.txt", "escape.txt"},
                      // Whichever of the three separators stands last.
                      CreateCase{"C:\\dir/sub:last.txt", "last.txt"},
                      CreateCase{"x:y\\z", "z"},
                      CreateCase{"x\\y/z", "z"},
                      CreateCase{"with space.txt", "with space.txt"},
                      CreateCase{".hidden", ".hidden"},
                      CreateCase{"...", "..."},
                      CreateCase{"dir\\", nullptr},
                      CreateCase{"dir/", nullptr},
                      CreateCase{"C:", nullptr},
                      CreateCase{"", nullptr},
                      CreateCase{".", nullptr},
                      CreateCase{"..", nullptr},
                      CreateCase{"up/..", nullptr},
                      CreateCase{"C:\\..", nullptr},
                      CreateCase{"x:.", nullptr}),
    [](const auto& info) {
        std::string n = std::to_string(info.index) + "_";
        for (const char* p = info.param.offered; *p; ++p)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

// A symbolic link in the current directory is not followed: whatever it
// points at stays as it was, and a dangling link creates nothing.
TEST_F(FileTest, SymbolicLinkIsRefusedAndItsTargetUntouched) {
    ASSERT_EQ(::mkdir("elsewhere", 0700), 0);
    put("elsewhere/target.txt", "keep");
    ASSERT_EQ(::symlink("elsewhere/target.txt", "link.txt"), 0);
    ASSERT_EQ(::symlink("elsewhere/absent.txt", "dangling.txt"), 0);
    for (const char* name : {"link.txt", "remote\\dangling.txt"}) {
        SCOPED_TRACE(name);
        console.clear();
        create(name);
        EXPECT_EQ(endpoint.store.file(), nullptr);
        EXPECT_EQ(s.skipFile, 1u);
        EXPECT_EQ(console, std::string("opening file ") + name + "\nfailed to open file " + name + "\n");
    }
    EXPECT_EQ(contents("elsewhere/target.txt"), "keep");
    EXPECT_FALSE(fs::exists("elsewhere/absent.txt"));
    EXPECT_TRUE(fs::is_symlink("link.txt"));
    EXPECT_TRUE(fs::is_symlink("dangling.txt"));
}

// Only regular files are written: not a directory, not a named pipe (whose
// open must not wait for a reader).
TEST_F(FileTest, NonRegularFilesAreRefused) {
    ASSERT_EQ(::mkdir("subdir", 0700), 0);
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    for (const char* name : {"subdir", "pipe"}) {
        SCOPED_TRACE(name);
        create(name);
        EXPECT_EQ(endpoint.store.file(), nullptr);
        EXPECT_EQ(s.skipFile, 1u);
    }
    EXPECT_TRUE(fs::is_directory("subdir"));
    EXPECT_TRUE(fs::is_fifo("pipe"));
}

// After a refused create the data has nowhere to go, and nothing breaks.
TEST_F(FileTest, WritingWithoutAFileIsHarmless) {
    create("bad/");
    ASSERT_EQ(endpoint.store.file(), nullptr);
    write("lost data");
    fileClose(&endpoint);
    EXPECT_EQ(console, "opening file bad/\nfailed to open file bad/\nclosing file\n");
    EXPECT_TRUE(entries(dir).empty());
}

// A file that another create or the sender's first file cuts short was not
// received whole: it goes, and the file of that name stays as it was.
TEST_F(FileTest, FileLeftOpenIsDroppedByTheNextCreateOrOpen) {
    put("first.bin", "old first");
    put("OUT.REQ", "out");
    for (bool byCreate : {true, false}) {
        SCOPED_TRACE(byCreate ? "create" : "open next");
        create("first.bin");
        write("1234");
        const std::size_t open = openDescriptors();
        if (byCreate) {
            create("second.bin");
            write("5");
            fileClose(&endpoint);
            EXPECT_EQ(contents("second.bin"), "5");
        } else {
            list({"OUT.REQ"});
            ASSERT_EQ(openNext(), 1);
            fileRelease(&endpoint);
        }
        EXPECT_LE(openDescriptors(), open);
        EXPECT_EQ(contents("first.bin"), "old first");
    }
    EXPECT_EQ(entries(dir), (std::set<std::string>{"first.bin", "second.bin", "OUT.REQ"}));
}

// The old file is there, unchanged, until the new one is whole; a transfer
// broken off midway leaves it as it was and no trace of the new one.
TEST_F(FileTest, ExistingFileIsReplacedOnlyByAWholeOne) {
    put("NEWS.TXT", "old contents, longer than the new ones");
    create("IN\\NEWS.TXT");
    write("partial");
    EXPECT_EQ(contents("NEWS.TXT"), "old contents, longer than the new ones");
    fileRelease(&endpoint);
    EXPECT_EQ(contents("NEWS.TXT"), "old contents, longer than the new ones");
    EXPECT_EQ(entries(dir), std::set<std::string>{"NEWS.TXT"});
    EXPECT_EQ(errorPending, 0u);

    create("NEWS.TXT");
    write("new");
    fileClose(&endpoint);
    EXPECT_EQ(contents("NEWS.TXT"), "new");
    EXPECT_EQ(entries(dir), std::set<std::string>{"NEWS.TXT"});
}

TEST_F(FileTest, EmptyFileIsWholeToo) {
    put("EMPTY.TXT", "was not empty");
    create("EMPTY.TXT");
    fileClose(&endpoint);
    EXPECT_EQ(contents("EMPTY.TXT"), "");
    EXPECT_EQ(entries(dir), std::set<std::string>{"EMPTY.TXT"});
    EXPECT_EQ(errorPending, 0u);
}

// The temporary name never takes the place of a file that is there, even
// one named as a temporary file would be.
TEST_F(FileTest, TemporaryNamesAreCreatedAfresh) {
    for (int i = 0; i < 50; ++i) {
        create("SAME.BIN");
        write(std::to_string(i));
        fileClose(&endpoint);
    }
    EXPECT_EQ(contents("SAME.BIN"), "49");
    EXPECT_EQ(entries(dir), std::set<std::string>{"SAME.BIN"});
}

// What a run killed outright (SIGKILL) left of a file goes when a later run
// receives that name, whether that one ends whole or not. Leftovers of other
// names, and names that only look like ours, stay.
TEST_F(FileTest, LeftoversOfAKilledRunGoWhenTheNameComesAgain) {
    const std::set<std::string> others = {
        ".OTHER.BIN.zarno-Ab12Cd", ".NEWS.TXT.zarno-abc",  ".NEWS.TXT.zarno-abcdefg",
        ".NEWS.TXT.zarno-ab.def",  ".NEWS.TXTX.zarno-abcdef", "NEWS.TXT.zarno-abcdef"};
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "cut short");
        for (const auto& name : others) put(name, "not ours to touch");
        put(".NEWS.TXT.zarno-Xy7Zq1", "left by a killed run");
        put(".NEWS.TXT.zarno-000000", "and another");
        create("NEWS.TXT");
        write("new");
        std::set<std::string> expected = others;
        if (whole) {
            fileClose(&endpoint);
            expected.insert("NEWS.TXT");
            EXPECT_EQ(contents("NEWS.TXT"), "new");
        } else {
            fileRelease(&endpoint);
        }
        EXPECT_EQ(entries(dir), expected);
        for (const auto& name : others) EXPECT_EQ(contents(name), "not ours to touch") << name;
        fs::remove("NEWS.TXT");
    }
}

// The sweep knows the directory from before the call's first file, and still
// finds leftovers that appear later (another run in this directory killed
// meanwhile, by creation or by a rename into place) and forgets those that
// went. It follows the current directory: in another one, that one's
// leftovers go and the first one's stay.
TEST_F(FileTest, LeftoversThatAppearDuringTheCallGoToo) {
    put(".A.TXT.zarno-before", "left before the call");
    create("A.TXT");
    write("a");
    fileClose(&endpoint);
    EXPECT_EQ(entries(dir), std::set<std::string>{"A.TXT"});

    put(".B.TXT.zarno-Kill01", "left by a run killed during the call");
    put("moving", "a partial of another offer, renamed into place");
    ASSERT_EQ(::rename("moving", ".B.TXT.zarno-part-99-7"), 0);
    put(".B.TXT.zarno-Gone01", "removed again before the sweep");
    fs::remove(".B.TXT.zarno-Gone01");
    create("B.TXT", "10 5");
    write("b");
    fileClose(&endpoint);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"A.TXT", "B.TXT"}));

    put(".C.TXT.zarno-Here01", "stays: the sweep is in the other directory");
    ASSERT_EQ(::mkdir("other", 0700), 0);
    fs::current_path("other");
    put(".C.TXT.zarno-There1", "left in the other directory");
    create("C.TXT");
    fileClose(&endpoint);
    EXPECT_EQ(entries("."), std::set<std::string>{"C.TXT"});
    fs::current_path(dir);
    create("C.TXT");
    fileClose(&endpoint);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"A.TXT", "B.TXT", "C.TXT", "other"}));
}

// A leftover that is not a regular file was not made by this program: a
// symbolic link is neither followed nor removed, nor is a directory.
TEST_F(FileTest, LeftoversThatAreNoRegularFilesStay) {
    put("target", "keep");
    ASSERT_EQ(::symlink("target", ".NEWS.TXT.zarno-Link01"), 0);
    ASSERT_EQ(::mkdir(".NEWS.TXT.zarno-Dir001", 0700), 0);
    create("NEWS.TXT");
    write("new");
    fileClose(&endpoint);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"target", ".NEWS.TXT.zarno-Link01",
                                                   ".NEWS.TXT.zarno-Dir001", "NEWS.TXT"}));
    EXPECT_EQ(contents("target"), "keep");
}

// Two runs receive the same name at once: neither touches the other's
// temporary file, and each ends with what it received.
TEST_F(FileTest, ATemporaryFileAnotherRunWritesIsLeftAlone) {
    ZMEndpoint other{};
    ASSERT_TRUE(anotherRunWrites(&other, "SAME.BIN", "12", "first run"));
    const std::string otherPart = other.store.hiddenName();

    create("SAME.BIN");
    write("second run");
    fileClose(&endpoint);
    EXPECT_EQ(contents("SAME.BIN"), "second run");
    EXPECT_TRUE(fs::exists(otherPart));

    // A third run that is cut short leaves it alone as well.
    create("SAME.BIN");
    fileRelease(&endpoint);
    EXPECT_TRUE(fs::exists(otherPart));

    fileClose(&other);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(contents("SAME.BIN"), "first run");
    EXPECT_EQ(entries(dir), std::set<std::string>{"SAME.BIN"});
}

// The lock is held by another process, as another zarno would hold it.
TEST_F(FileTest, ALockedLeftoverStaysWhileItsHolderLives) {
    put(".HELD.BIN.zarno-Held01", "being written");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);
        const int fd = ::open(".HELD.BIN.zarno-Held01", O_RDWR);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        char c = locked ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    create("HELD.BIN");
    write("x");
    fileClose(&endpoint);
    EXPECT_EQ(contents(".HELD.BIN.zarno-Held01"), "being written");
    ::close(release[1]);
    ::close(release[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Its holder gone, it is a leftover like any other.
    create("HELD.BIN");
    fileClose(&endpoint);
    EXPECT_EQ(entries(dir), std::set<std::string>{"HELD.BIN"});
    ::close(ready[0]);
    ::close(ready[1]);
}

// ------------------------------------------------------ management options

// An offer of F.BIN with the sender's ZF1 against what stands here.
struct ManageCase {
    const char* name;
    unsigned zf1;
    const char* local;        // F.BIN here: 5 bytes dated kLocalDate; nullptr: none
    long long length;         // offered
    long long date;           // offered; -1: no date
    bool appendAllowed;
    Manage action;
    const char* reason;       // nullptr: none
};
void PrintTo(const ManageCase& c, std::ostream* os) { *os << c.name; }

constexpr long long kLocalDate = 1'000'000'000;

class Management : public FileTest, public ::testing::WithParamInterface<ManageCase> {};

TEST_P(Management, DecidesAgainstTheFileHere) {
    const auto& c = GetParam();
    if (c.local) {
        put("F.BIN", "01234");
        const timespec times[2] = {{kLocalDate, 0}, {kLocalDate, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, "F.BIN", times, 0), 0);
    }
    char information[64];
    if (c.date < 0) {
        std::snprintf(information, sizeof information, "%lld", c.length);
    } else {
        std::snprintf(information, sizeof information, "%lld %llo", c.length, c.date);
    }
    endpoint.store.allowAppend(c.appendAllowed);
    const ManageVerdict v = fileManage(&endpoint, "dir/F.BIN", information, c.zf1);
    EXPECT_EQ(v.action, c.action);
    EXPECT_STREQ(v.reason, c.reason);
    // Only looked: nothing was made, changed or said.
    EXPECT_EQ(console, "");
    EXPECT_EQ(entries(dir), c.local ? std::set<std::string>{"F.BIN"} : std::set<std::string>{});
    if (c.local) {
        EXPECT_EQ(contents("F.BIN"), "01234");
    }
}

constexpr Manage kReceive = Manage::Receive, kSkip = Manage::Skip, kAppend = Manage::Append;
constexpr long long kNewer = kLocalDate + 1, kSame = kLocalDate, kOlder = kLocalDate - 1;

INSTANTIATE_TEST_SUITE_P(
    File, Management,
    ::testing::Values(
        // Where nothing stands here, every option receives the file.
        ManageCase{"NothingHereNone", 0, nullptr, 5, kSame, false, kReceive, nullptr},
        ManageCase{"NothingHereProtect", ZMPROT, nullptr, 5, kSame, false, kReceive, nullptr},
        ManageCase{"NothingHereAppend", ZMAPND, nullptr, 5, kSame, false, kReceive, nullptr},
        ManageCase{"NothingHereSkipNoLocal", ZMCLOB | kManageSkipNoLocal, nullptr, 5, kSame, false,
                   kSkip, "sent only to replace a file, and none is here"},
        ManageCase{"HereSkipNoLocal", ZMCLOB | kManageSkipNoLocal, "", 5, kSame, false, kReceive,
                   nullptr},
        // Against a file here.
        ManageCase{"None", 0, "", 5, kOlder, false, kReceive, nullptr},
        ManageCase{"Clobber", ZMCLOB, "", 5, kOlder, false, kReceive, nullptr},
        ManageCase{"Protect", ZMPROT, "", 9, kNewer, false, kSkip,
                   "kept: the sender asked not to replace it"},
        ManageCase{"ChangeName", ZMCHNG, "", 9, kNewer, false, kSkip,
                   "kept: the sender asked for another name"},
        ManageCase{"NewIsNewer", ZMNEW, "", 5, kNewer, false, kReceive, nullptr},
        ManageCase{"NewSameDate", ZMNEW, "", 9, kSame, false, kSkip, "kept: ours is as new"},
        ManageCase{"NewOlder", ZMNEW, "", 9, kOlder, false, kSkip, "kept: ours is as new"},
        ManageCase{"NewWithoutDate", ZMNEW, "", 9, -1, false, kSkip, "kept: ours is as new"},
        ManageCase{"NewLongerIsNewer", ZMNEWL, "", 5, kNewer, false, kReceive, nullptr},
        ManageCase{"NewLongerIsLonger", ZMNEWL, "", 6, kOlder, false, kReceive, nullptr},
        ManageCase{"NewLongerNeither", ZMNEWL, "", 5, kSame, false, kSkip,
                   "kept: ours is as new and as long"},
        ManageCase{"NewLongerShorterNewerDateless", ZMNEWL, "", 4, -1, false, kSkip,
                   "kept: ours is as new and as long"},
        ManageCase{"DiffSame", ZMDIFF, "", 5, kSame, false, kSkip, "kept: the same length and date"},
        ManageCase{"DiffLength", ZMDIFF, "", 6, kSame, false, kReceive, nullptr},
        ManageCase{"DiffDate", ZMDIFF, "", 5, kOlder, false, kReceive, nullptr},
        ManageCase{"DiffWithoutDate", ZMDIFF, "", 5, -1, false, kReceive, nullptr},
        ManageCase{"Crc", ZMCRC, "", 5, kSame, false, kReceive, nullptr},
        ManageCase{"AppendNotAllowed", ZMAPND, "", 3, kNewer, false, kSkip,
                   "kept: appending is not allowed"},
        ManageCase{"AppendAllowed", ZMAPND, "", 3, kNewer, true, kAppend, nullptr},
        // Bits above the choice other than the skip bit do not change it.
        ManageCase{"ProtectWithOtherBits", ZMPROT | 0x60, "", 9, kNewer, false, kSkip,
                   "kept: the sender asked not to replace it"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second file of one name in one batch keeps the first, whatever the
// sender asks, and says why; the first could have come under any path. The
// next batch starts afresh.
TEST_F(FileTest, ASecondFileOfOneNameInABatchKeepsTheFirst) {
    create("a/F.BIN");
    write("first");
    fileClose(&endpoint);
    for (unsigned zf1 : {0u, ZMCLOB, ZMNEW}) {
        const ManageVerdict v = fileManage(&endpoint, "b\\F.BIN", "6 1", zf1);
        EXPECT_EQ(v.action, Manage::Skip);
        EXPECT_STREQ(v.reason, "a file of that name came earlier in this batch");
    }
    // One cut short does not count: it never stood here whole.
    create("G.BIN", "10 5");
    write("012");
    fileRelease(&endpoint);
    EXPECT_EQ(fileManage(&endpoint, "G.BIN", "10 5", 0).action, Manage::Receive);
    EXPECT_EQ(contents("F.BIN"), "first");
    fileBeginBatch(&endpoint);
    EXPECT_EQ(fileManage(&endpoint, "F.BIN", "6 1", 0).action, Manage::Receive);
}

// Appending, where the operator allows it, adds the whole received file to
// the end of ours and leaves nothing else behind; a file cut short adds
// nothing.
TEST_F(FileTest, AnAppendedFileGrowsOursOnlyWhenWhole) {
    put("F.BIN", "ours,");
    create("F.BIN", "6");
    fileAppendWhenWhole(&endpoint);
    write("the");
    fileRelease(&endpoint);
    EXPECT_EQ(contents("F.BIN"), "ours,");

    create("F.BIN", "6");
    fileAppendWhenWhole(&endpoint);
    write("theirs");
    fileClose(&endpoint);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(contents("F.BIN"), "ours,theirs");
    EXPECT_EQ(entries(dir), std::set<std::string>{"F.BIN"});

    // Never through a symbolic link, even one put in the file's place
    // while it arrives: the save fails and the link's target stays.
    put("target", "t");
    create("F.BIN", "1");
    fileAppendWhenWhole(&endpoint);
    write("x");
    fs::remove("F.BIN");
    ASSERT_EQ(::symlink("target", "F.BIN"), 0);
    fileClose(&endpoint);
    EXPECT_TRUE(isError(kZMD011SaveFailed));
    EXPECT_EQ(contents("target"), "t");
}

// ---------------------------------------------------- interrupted files

constexpr char kPartial[] = ".F.BIN.zarno-part-10-5";  // an offer of 10 bytes, dated 5

// What an offer of F.BIN finds beside it, what it takes up, and what stays.
struct PartialCase {
    const char* name;
    const char* information;  // of the offer
    const char* held;         // in the partial before the offer; nullptr: none
    std::uint32_t position;    // where the offer starts
};
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class Partials : public FileTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(Partials, AreTakenUpOnlyForTheSameFile) {
    const auto& c = GetParam();
    if (c.held) put(kPartial, c.held);
    create("F.BIN", c.information);
    ASSERT_NE(endpoint.store.file(), nullptr);
    EXPECT_EQ(s.filePos, c.position);
    EXPECT_EQ(console, "opening file F.BIN\n");
    const std::string all = "0123456789";
    write(all.substr(static_cast<std::size_t>(c.position)));
    fileClose(&endpoint);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(contents("F.BIN"), all);
    // One way or the other, the old partial is gone.
    EXPECT_EQ(entries(dir), std::set<std::string>{"F.BIN"});
}

INSTANTIATE_TEST_SUITE_P(
    File, Partials,
    ::testing::Values(PartialCase{"None", "10 5", nullptr, 0},
                      PartialCase{"SameFile", "10 5", "0123", 4},
                      PartialCase{"OneByteShort", "10 5", "012345678", 9},
                      PartialCase{"OtherLength", "11 5", "0123", 0},
                      PartialCase{"OtherDate", "10 6", "0123", 0},
                      PartialCase{"NoDate", "10", "0123", 0},
                      PartialCase{"NoLength", "", "0123", 0},
                      PartialCase{"AtTheLength", "10 5", "0123456789", 0},
                      PartialCase{"PastTheLength", "10 5", "0123456789AB", 0},
                      PartialCase{"Empty", "10 5", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut short (the line lost, a signal, the next offer before this one ended),
// an offer with a length and a date keeps what arrived in its partial file,
// never under the final name; one without them keeps nothing.
TEST_F(FileTest, AFileCutShortKeepsWhatArrivedBesideItsName) {
    put("F.BIN", "the old F.BIN");
    create("F.BIN", "10 5");
    write("0123");
    fileRelease(&endpoint);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"F.BIN", kPartial}));
    EXPECT_EQ(contents(kPartial), "0123");
    EXPECT_EQ(contents("F.BIN"), "the old F.BIN");

    create("F.BIN", "10 5");
    EXPECT_EQ(s.filePos, 4);
    write("456");
    create("G.BIN", "3");  // the next offer cuts it short again
    fileClose(&endpoint);
    EXPECT_EQ(contents(kPartial), "0123456");

    // Nothing arrived, or all the bytes came but not the end: nothing to keep.
    for (const char* bytes : {"", "0123456789"}) {
        fs::remove(kPartial);
        create("F.BIN", "10 5");
        write(bytes);
        fileRelease(&endpoint);
        EXPECT_FALSE(fs::exists(kPartial)) << bytes;
    }
    EXPECT_EQ(entries(dir), (std::set<std::string>{"F.BIN", "G.BIN"}));
}

mode_t modeOf(const char* path);

// A partial that a live run holds is left alone: this offer starts from 0
// in a temporary file of its own, which is not kept. (A file larger than the
// stream buffer has its partial's name from the start.)
constexpr char kBigPartial[] = ".F.BIN.zarno-part-100000-5";

TEST_F(FileTest, APartialHeldByALiveRunIsLeftAlone) {
    ZMEndpoint other{};
    ASSERT_TRUE(anotherRunWrites(&other, "F.BIN", "100000 5", "012"));
    EXPECT_STREQ(other.store.hiddenName(), kBigPartial);
    EXPECT_EQ(entries(dir), std::set<std::string>{kBigPartial});

    create("F.BIN", "100000 5");
    ASSERT_NE(endpoint.store.file(), nullptr);
    EXPECT_EQ(s.filePos, 0);
    EXPECT_STRNE(endpoint.store.hiddenName(), kBigPartial);
    write("0123");
    fileRelease(&endpoint);
    EXPECT_EQ(entries(dir), std::set<std::string>{kBigPartial});
    EXPECT_EQ(contents(kBigPartial), "012");

    fileRelease(&other);
    EXPECT_EQ(contents(kBigPartial), "012");
}

// The mode of the file being received, through its open descriptor.
mode_t modeWhileReceived(const ZMEndpoint& e) {
    struct stat st{};
    EXPECT_EQ(::fstat(fileno(e.store.file()), &st), 0);
    return st.st_mode & 07777;
}

// A file that fits the stream buffer has no name in the directory while it
// arrives (a run killed outright leaves nothing of it), and is for us alone.
// Whole, it takes its final name with the mode of the umask, replacing what
// stands there, even a file made there meanwhile; cut short, its partial's.
// A file too big for the buffer is written under its partial's name from
// the start, as it may be resumed after a run killed outright.
TEST_F(FileTest, AFileThatFitsTheBufferTakesANameOnlyWholeOrKept) {
    put("F.BIN", "the old F.BIN");
    create("F.BIN", "10 5");
    ASSERT_NE(endpoint.store.file(), nullptr);
    write("01234");
    EXPECT_EQ(modeWhileReceived(endpoint), 0600u);
    EXPECT_EQ(entries(dir), std::set<std::string>{"F.BIN"});
    fs::remove("F.BIN");
    EXPECT_TRUE(entries(dir).empty());
    put("F.BIN", "made meanwhile");
    write("56789");
    fileClose(&endpoint);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(contents("F.BIN"), "0123456789");
    EXPECT_EQ(modeOf("F.BIN"), 0644u);
    EXPECT_EQ(entries(dir), std::set<std::string>{"F.BIN"});

    // Into an empty place, too.
    create("G.BIN", "3 5");
    write("abc");
    EXPECT_EQ(entries(dir), std::set<std::string>{"F.BIN"});
    fileClose(&endpoint);
    EXPECT_EQ(contents("G.BIN"), "abc");
    EXPECT_EQ(modeOf("G.BIN"), 0644u);

    create("H.BIN", "10 5");
    write("0123");
    fileRelease(&endpoint);
    EXPECT_EQ(contents(".H.BIN.zarno-part-10-5"), "0123");
    EXPECT_EQ(modeOf(".H.BIN.zarno-part-10-5"), 0600u);

    // Appended to the file of its name, once whole.
    create("G.BIN", "3 5");
    fileAppendWhenWhole(&endpoint);
    write("def");
    fileClose(&endpoint);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(contents("G.BIN"), "abcdef");

    create("F.BIN", "100000 5");
    write("0123");
    EXPECT_EQ(modeWhileReceived(endpoint), 0600u);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"F.BIN", "G.BIN", ".H.BIN.zarno-part-10-5",
                                                   kBigPartial}));
    fileRelease(&endpoint);
    EXPECT_EQ(contents(kBigPartial), "0123");
    EXPECT_EQ(contents("F.BIN"), "0123456789");
}

// In a child that receives three small files and ends with 0 when all went
// well: F.BIN replaces a file there, G.BIN is new, H.BIN is cut short.
void receiveThreeSmallFilesIn() {
    ZMEndpoint e{};
    std::uint32_t pos = 0, skip = 0;
    for (const char* name : {"F.BIN", "G.BIN", "H.BIN"}) {
        fileCreate(&e, name, "10 5", &pos, &skip);
        if (!e.store.file() || !e.store.unnamed()) ::_exit(3);
        const bool cut = std::strcmp(name, "H.BIN") == 0;
        fileWriteBlock(&e, "0123456789", cut ? 4 : 10);
        if (cut)
            fileRelease(&e);
        else
            fileClose(&e);
    }
    ::_exit(errorPending ? 4 : 0);
}

// Where the kernel refuses to link a file by its descriptor alone (before
// Linux 6.10, to all but root); on other machines than x86-64 the test is
// skipped.
bool refuseLinksByDescriptor() {
#if defined(__x86_64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

// A small file takes its final name, or its partial's, and the replaced
// file's place as an ordinary user (where the tests run as root, a child
// that becomes one), and where the kernel lets no file be linked by its
// descriptor.
TEST_F(FileTest, ASmallFileIsNamedAsAnOrdinaryUserAndWithoutLinksByDescriptor) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the refusal is made with a seccomp filter for x86-64";
#endif
    for (bool ordinaryUser : {true, false}) {
        SCOPED_TRACE(ordinaryUser ? "ordinary user" : "no links by descriptor");
        put("F.BIN", "the old F.BIN");
        ASSERT_EQ(::chmod(".", 0777), 0);
        ASSERT_EQ(::chmod("F.BIN", 0666), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (ordinaryUser && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(2);
            if (!ordinaryUser && !refuseLinksByDescriptor()) ::_exit(5);
            receiveThreeSmallFilesIn();
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(contents("F.BIN"), "0123456789");
        EXPECT_EQ(contents("G.BIN"), "0123456789");
        EXPECT_EQ(contents(".H.BIN.zarno-part-10-5"), "0123");
        EXPECT_EQ(entries(dir), (std::set<std::string>{"F.BIN", "G.BIN", ".H.BIN.zarno-part-10-5"}));
        for (const char* name : {"F.BIN", "G.BIN", ".H.BIN.zarno-part-10-5"}) fs::remove(name);
    }
}

// Two runs receive the same small file at once, neither with a name yet: the
// first cut short keeps its partial, the second finds that name taken and
// keeps nothing, touching nothing of the first's; the next offer takes up
// the first's.
TEST_F(FileTest, TwoRunsOfASmallFileCutShortKeepTheFirstOnesPartial) {
    ZMEndpoint other{};
    ASSERT_TRUE(anotherRunWrites(&other, "F.BIN", "10 5", "012"));
    create("F.BIN", "10 5");
    ASSERT_NE(endpoint.store.file(), nullptr);
    EXPECT_EQ(s.filePos, 0);
    write("012345");
    EXPECT_TRUE(entries(dir).empty());
    // Each is asked whether it keeps what arrived, as the summary asks: the
    // first says so and its partial stands at once; the second, whose
    // partial name is taken by then, says not.
    EXPECT_EQ(fileKeepsWhatArrived(&other), 1);
    EXPECT_EQ(entries(dir), std::set<std::string>{kPartial});
    EXPECT_EQ(fileKeepsWhatArrived(&endpoint), 0);
    fileRelease(&other);
    EXPECT_EQ(contents(kPartial), "012");
    fileRelease(&endpoint);
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(entries(dir), std::set<std::string>{kPartial});
    EXPECT_EQ(contents(kPartial), "012");

    create("F.BIN", "10 5");
    EXPECT_EQ(s.filePos, 3);
    write("3456789");
    fileClose(&endpoint);
    EXPECT_EQ(contents("F.BIN"), "0123456789");
    EXPECT_EQ(entries(dir), std::set<std::string>{"F.BIN"});
}

// What stands under a partial's name and is not a partial of ours is neither
// followed nor written: a symbolic link (even to a file that would pass for
// the partial), a file with a second name. The offer starts from 0.
TEST_F(FileTest, APartialNameThatIsNotOursIsNotWritten) {
    put("target", "0123");
    for (bool hardLink : {false, true}) {
        SCOPED_TRACE(hardLink ? "hard link" : "symbolic link");
        ASSERT_EQ(hardLink ? ::link("target", kPartial) : ::symlink("target", kPartial), 0);
        create("F.BIN", "10 5");
        ASSERT_NE(endpoint.store.file(), nullptr);
        EXPECT_EQ(s.filePos, 0);
        write("0123456");
        fileRelease(&endpoint);
        EXPECT_EQ(contents("target"), "0123");
        EXPECT_EQ(entries(dir), (std::set<std::string>{"target", kPartial}));
        fs::remove(kPartial);
    }
}

// Under the umask of each run: the file a run completes has the mode that
// run's umask gives, whatever mode its partial was left with by an earlier
// run under another umask.
struct UmaskCase {
    const char* name;
    mode_t first;   // the run cut short
    mode_t second;  // the run that completes the file
};
void PrintTo(const UmaskCase& c, std::ostream* os) { *os << c.name; }

class ModeOfAResumedFile : public FileTest, public ::testing::WithParamInterface<UmaskCase> {};

mode_t modeOf(const char* path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path, &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_P(ModeOfAResumedFile, FollowsTheRunThatCompletesIt) {
    const auto& c = GetParam();
    ::umask(c.first);
    create("F.BIN", "10 5");
    write("0123");
    fileRelease(&endpoint);
    ASSERT_EQ(contents(kPartial), "0123");
    // Only we can write a partial while it waits, whatever the umask.
    EXPECT_EQ(modeOf(kPartial) & 022, 0u);

    ::umask(c.second);
    create("F.BIN", "10 5");
    ASSERT_EQ(s.filePos, 4);
    write("456789");
    fileClose(&endpoint);
    EXPECT_EQ(contents("F.BIN"), "0123456789");
    EXPECT_EQ(modeOf("F.BIN"), 0666 & ~c.second);

    // A file received in one run, under the same rule.
    create("G.BIN");
    write("g");
    fileClose(&endpoint);
    EXPECT_EQ(modeOf("G.BIN"), 0666 & ~c.second);
}

INSTANTIATE_TEST_SUITE_P(File, ModeOfAResumedFile,
                         ::testing::Values(UmaskCase{"OpenThenPrivate", 022, 077},
                                           UmaskCase{"PrivateThenOpen", 077, 022},
                                           UmaskCase{"GroupThenOthers", 002, 020}),
                         [](const auto& info) { return std::string(info.param.name); });

// A partial that someone else could have written to is not taken up: the
// offer starts from 0 in a file of its own, and the partial is left as it is.
struct UntrustedCase {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: ours
};
void PrintTo(const UntrustedCase& c, std::ostream* os) { *os << c.name; }

class UntrustedPartial : public FileTest, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedPartial, IsNotTakenUp) {
    const auto& c = GetParam();
    put(kPartial, "0123");
    ASSERT_EQ(::chmod(kPartial, c.mode), 0);
    if (c.owner) {
        if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
        ASSERT_EQ(::chown(kPartial, c.owner, static_cast<gid_t>(-1)), 0);
    }
    create("F.BIN", "10 5");
    ASSERT_NE(endpoint.store.file(), nullptr);
    EXPECT_EQ(s.filePos, c.mode == 0600 && !c.owner ? 4u : 0u);
    if (s.filePos == 0) {
        write("0123456789");
        fileClose(&endpoint);
        EXPECT_EQ(contents("F.BIN"), "0123456789");
        EXPECT_EQ(contents(kPartial), "0123");
    }
}

INSTANTIATE_TEST_SUITE_P(
    File, UntrustedPartial,
    ::testing::Values(UntrustedCase{"OursAlone", 0600, 0},
                      UntrustedCase{"GroupCanWrite", 0620, 0},
                      UntrustedCase{"OthersCanWrite", 0602, 0},
                      UntrustedCase{"AnotherOwner", 0600, 4242}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes a partial holds are read back for their proof; a partial that
// the sender proves only in part is cut back, one it disproves is emptied
// and written from the start.
TEST_F(FileTest, APartialIsReadBackAndCanBeStartedAgain) {
    put(kPartial, "01x3");
    create("F.BIN", "10 5");
    ASSERT_EQ(s.filePos, 4);
    char buffer[8] = {};
    std::uint32_t count = 0;
    EXPECT_EQ(fileReadAt(&endpoint, 1, buffer, 2, &count), 1);
    EXPECT_EQ(std::string(buffer, count), "1x");
    EXPECT_EQ(fileReadAt(&endpoint, 0, buffer, sizeof buffer, &count), 1);
    EXPECT_EQ(std::string(buffer, count), "01x3");
    EXPECT_EQ(fileReadAt(&endpoint, 4, buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(count, 0u);
    fileKeepFirst(&endpoint, 2, &s.filePos);
    EXPECT_EQ(s.filePos, 2);
    EXPECT_EQ(contents(kPartial), "01");
    fileKeepFirst(&endpoint, 0, &s.filePos);
    EXPECT_EQ(s.filePos, 0);
    write("0123456789");
    fileClose(&endpoint);
    EXPECT_EQ(contents("F.BIN"), "0123456789");
    EXPECT_EQ(entries(dir), std::set<std::string>{"F.BIN"});
}

// The file is written through a buffer of many KiB: whatever of it is
// still there counts only once it is written out. A file cut short keeps
// every byte that arrived, the proof of a partial reads the bytes last
// written, and a file received whole holds them all; at every size about
// the buffer's.
TEST_F(FileTest, BytesStillInTheBufferAreWrittenOutBeforeTheyCount) {
    for (std::size_t size : {std::size_t{1}, std::size_t{4097}, std::size_t{kFileBufferSize - 1},
                             std::size_t{kFileBufferSize}, std::size_t{kFileBufferSize + 1},
                             std::size_t{3 * kFileBufferSize + 5}}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
        for (bool whole : {false, true}) {
            create("F.BIN", "1000000 5");
            ASSERT_NE(endpoint.store.file(), nullptr);
            for (std::size_t at = 0; at < size; at += 1000) write(data.substr(at, 1000));
            char last = 0;
            std::uint32_t count = 0;
            EXPECT_EQ(fileReadAt(&endpoint, static_cast<std::uint32_t>(size - 1), &last, 1, &count), 1);
            EXPECT_EQ(last, data.back());
            EXPECT_EQ(fileKeepsWhatArrived(&endpoint), 1);
            if (whole) {
                fileClose(&endpoint);
                EXPECT_TRUE(contents("F.BIN") == data);
                fs::remove("F.BIN");
            } else {
                fileRelease(&endpoint);
                const std::string partial = ".F.BIN.zarno-part-1000000-5";
                EXPECT_TRUE(contents(partial) == data);
                fs::remove(partial);
            }
            EXPECT_EQ(errorPending, 0u);
            EXPECT_TRUE(entries(dir).empty());
        }
    }
}

TEST_F(FileTest, EveryByteValuePassesUnchanged) {
    std::string all;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    create("binary.dat");
    for (std::size_t at = 0; at < all.size(); at += 300) write(all.substr(at, 300));
    write("");
    fileClose(&endpoint);
    EXPECT_EQ(contents("binary.dat"), all);
}

TEST_F(FileTest, CloseWithNothingOpenOnlyPrints) {
    fileClose(&endpoint);
    EXPECT_EQ(console, "closing file\n");
    EXPECT_EQ(endpoint.currentFile, nullptr);
    EXPECT_FALSE(endpoint.store.receiving());
}

// A real full disk: a 200 KiB filesystem of its own (tmpfs, which needs the
// right to mount; skipped without it).
struct FullDiskTest : FileTest {
    bool mounted = false;
    void SetUp() override {
        FileTest::SetUp();
        ASSERT_EQ(::mkdir("small", 0755), 0);
        if (::mount("zarno-test", "small", "tmpfs", 0, "size=200k") != 0)
            GTEST_SKIP() << "cannot mount a small filesystem: " << std::strerror(errno);
        mounted = true;
        fs::current_path("small");
    }
    void TearDown() override {
        fileRelease(&endpoint);
        fs::current_path(dir);
        if (mounted) ::umount2("small", MNT_DETACH);
        FileTest::TearDown();
    }
};

TEST_F(FullDiskTest, ShortWriteLatchesTheFileAndReasonAndKeepsTheOldFile) {
    put("BIG.ZIP", "the old BIG.ZIP");
    create("BIG.ZIP");
    const std::string block(1024, 'x');
    int written = 0;
    while (!errorPending && written < 300) {
        write(block);
        ++written;
    }
    EXPECT_LT(written, 300);
    EXPECT_STREQ(errorText, "ZMD011 Could not save BIG.ZIP: No space left on device\n");
    EXPECT_EQ(endpoint.store.file(), nullptr);
    // Writes after the failure go nowhere, and the close keeps nothing.
    write(block);
    fileClose(&endpoint);
    EXPECT_EQ(contents("BIG.ZIP"), "the old BIG.ZIP");
    EXPECT_EQ(entries("."), std::set<std::string>{"BIG.ZIP"});
}

// A file that could not be written is not kept as a partial either: its
// last bytes may be lost.
TEST_F(FullDiskTest, AFileThatCouldNotBeWrittenKeepsNoPartial) {
    create("BIG.ZIP", "1000000 5");
    const std::string block(1024, 'x');
    for (int i = 0; !errorPending && i < 300; ++i) write(block);
    EXPECT_TRUE(errorPending);
    fileRelease(&endpoint);
    EXPECT_TRUE(entries(".").empty());
}

// Data still in the stream's buffer meets the full disk only when the file is
// closed: the close fails and the file is not kept.
TEST_F(FullDiskTest, FailureAtTheCloseKeepsNothing) {
    {
        std::ofstream filler("filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    create("LAST.TXT");
    ASSERT_NE(endpoint.store.file(), nullptr);
    write("a few bytes");
    EXPECT_EQ(errorPending, 0u);
    fileClose(&endpoint);
    EXPECT_STREQ(errorText, "ZMD011 Could not save LAST.TXT: No space left on device\n");
    EXPECT_EQ(console, "opening file LAST.TXT\nclosing file\n");
    EXPECT_EQ(entries("."), std::set<std::string>{"filler"});
}

// A partial whose last bytes, still in the buffer, meet the full disk when
// it is cut short is not worth keeping, and is not kept.
TEST_F(FullDiskTest, APartialWhoseLastBytesCannotBeWrittenIsNotKept) {
    {
        std::ofstream filler("filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    create("LAST.TXT", "1000 5");
    ASSERT_NE(endpoint.store.file(), nullptr);
    write("a few bytes");
    EXPECT_EQ(errorPending, 0u);
    EXPECT_EQ(fileKeepsWhatArrived(&endpoint), 0);
    fileRelease(&endpoint);
    EXPECT_EQ(entries("."), std::set<std::string>{"filler"});
}

// ------------------------------------------------------------------ sending

TEST_F(FileTest, OpenNextGivesNameAndSizeThenMeetsTheEndMarker) {
    put("00FA0001.REQ", "NODEDIFF.Z\r\n");
    list({"00FA0001.REQ"});
    EXPECT_EQ(openNext(), 1);
    EXPECT_STREQ(s.fileName, "00FA0001.REQ");
    EXPECT_EQ(s.fileSize, 12u);
    EXPECT_EQ(endpoint.sendIndex, 1u);
    EXPECT_EQ(console, "opening file 00FA0001.REQ\n");
    EXPECT_EQ(readBlock(), "NODEDIFF.Z\r\n");

    console.clear();
    EXPECT_EQ(openNext(), 0);
    EXPECT_STREQ(s.fileName, "");
    EXPECT_EQ(endpoint.sendIndex, 2u);
    EXPECT_EQ(console, "opening file \nfailed to open file \n");
    EXPECT_EQ(endpoint.currentFile, nullptr);
}

TEST_F(FileTest, EmptyListPrintsTwoLinesAndOpensNothing) {
    list({});
    EXPECT_EQ(openNext(), 0);
    EXPECT_EQ(console, "opening file \nfailed to open file \n");
    EXPECT_EQ(endpoint.currentFile, nullptr);
}

TEST_F(FileTest, MissingFileEndsTheBatchThere) {
    put("THERE.REQ", "x");
    list({"GONE.REQ", "THERE.REQ"});
    EXPECT_EQ(openNext(), 0);
    EXPECT_EQ(console, "opening file GONE.REQ\nfailed to open file GONE.REQ\n");
    EXPECT_EQ(endpoint.sendIndex, 1u);
}

// Past the last entry of the list there is nothing to read, not memory
// behind the list.
TEST_F(FileTest, OpenNextPastTheListOpensNothing) {
    list({});
    endpoint.sendIndex = kSendListEntries;
    EXPECT_EQ(openNext(), 0);
    EXPECT_EQ(console, "opening file \nfailed to open file \n");
}

TEST_F(FileTest, EmptyFileHasSizeZeroAndNoBlock) {
    put("EMPTY.REQ", "");
    list({"EMPTY.REQ"});
    EXPECT_EQ(openNext(), 1);
    EXPECT_EQ(s.fileSize, 0u);
    console.clear();
    EXPECT_EQ(readBlock(), "");
    EXPECT_EQ(s.dataLen, 0u);
    EXPECT_EQ(console, "read 0 bytes\n");
}

TEST_F(FileTest, BlocksAreReadInOrderAndCounted) {
    std::string data;
    for (int i = 0; i < 2500; ++i) data.push_back(static_cast<char>(i * 31 + 7));
    put("BIG.BIN", data);
    list({"BIG.BIN"});
    ASSERT_EQ(openNext(), 1);
    EXPECT_EQ(s.fileSize, 2500u);
    console.clear();
    EXPECT_EQ(readBlock(), data.substr(0, 1024));
    EXPECT_EQ(readBlock(), data.substr(1024, 1024));
    EXPECT_EQ(readBlock(), data.substr(2048));
    EXPECT_EQ(readBlock(), "");
    EXPECT_EQ(readBlock(), "");
    EXPECT_EQ(console, "read 1024 bytes\nread 1024 bytes\nread 452 bytes\nread 0 bytes\nread 0 bytes\n");
}

TEST_F(FileTest, SeekMovesTheNextBlock) {
    std::string data;
    for (int i = 0; i < 2500; ++i) data.push_back(static_cast<char>(i % 251));
    put("BIG.BIN", data);
    list({"BIG.BIN"});
    ASSERT_EQ(openNext(), 1);
    console.clear();
    fileSeek(&endpoint, 2000);
    EXPECT_EQ(readBlock(), data.substr(2000));
    EXPECT_EQ(readBlock(), "");
    // Back from the end of the file: the end-of-file state does not stick.
    fileSeek(&endpoint, 0);
    EXPECT_EQ(readBlock(), data.substr(0, 1024));
    fileSeek(&endpoint, 2500);
    EXPECT_EQ(readBlock(), "");
    // Past the end: the next block is empty.
    fileSeek(&endpoint, 5000);
    EXPECT_EQ(readBlock(), "");
    EXPECT_EQ(console,
              "seeking to offset 2000\nread 500 bytes\nread 0 bytes\n"
              "seeking to offset 0\nread 1024 bytes\n"
              "seeking to offset 2500\nread 0 bytes\n"
              "seeking to offset 5000\nread 0 bytes\n");
}

TEST_F(FileTest, SeekAndReadWithNoFileDoNothing) {
    fileSeek(&endpoint, 10);
    EXPECT_EQ(readBlock(), "");
    EXPECT_EQ(console, "seeking to offset 10\nread 0 bytes\n");
}

// Each file the batch moves on from is closed; the end of the batch leaves
// none open.
TEST_F(FileTest, OpenNextClosesThePreviousFile) {
    put("ONE.REQ", "1");
    put("TWO.REQ", "22");
    list({"ONE.REQ", "TWO.REQ"});
    const std::size_t open = openDescriptors();
    ASSERT_EQ(openNext(), 1);
    EXPECT_EQ(openDescriptors(), open + 1);
    ASSERT_EQ(openNext(), 1);
    EXPECT_EQ(s.fileSize, 2u);
    EXPECT_EQ(openDescriptors(), open + 1);
    EXPECT_EQ(readBlock(), "22");
    EXPECT_EQ(openNext(), 0);
    EXPECT_EQ(openDescriptors(), open);
}

// A received file still open when the sender starts is flushed and closed.
TEST_F(FileTest, ReleaseClosesWithoutAWord) {
    put("ONE.REQ", "1");
    list({"ONE.REQ"});
    const std::size_t open = openDescriptors();
    ASSERT_EQ(openNext(), 1);
    console.clear();
    fileRelease(&endpoint);
    EXPECT_EQ(endpoint.currentFile, nullptr);
    EXPECT_EQ(openDescriptors(), open);
    EXPECT_EQ(console, "");
    fileRelease(&endpoint);
}

}  // namespace
