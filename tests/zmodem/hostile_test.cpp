// SPDX-License-Identifier: MIT
// The engine against a hostile or broken far side, on the scripted platform:
// offered names that try to leave the current directory, a line that never
// stops sending garbage, floods of headers that a loop has no use for,
// subpackets longer than the buffer, and positions that make no sense.
// Every run must end by itself, write nothing outside the current directory,
// and leave either the program's normal outcome or a clear latched error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "support/scripted_platform.h"
#include "support/zm_frames.h"
#include "zmodem/reader.h"
#include "zmodem/receiver.h"
#include "zmodem/sender.h"
#include "zmodem/zmsession.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// --- frames as a far side sends them ---------------------------------------

using zmf::putOurEscaped;

Bytes hexHeader(int type, std::uint32_t position = 0) {
    return zmf::hexHeader(static_cast<std::uint8_t>(type), zmf::position(position));
}

Bytes bin32Header(int type, std::uint32_t position = 0) {
    return zmf::binHeader(static_cast<std::uint8_t>(type), zmf::position(position), true);
}

// A data subpacket after a CRC-32 header.
Bytes subpacket(const Bytes& data, int frameEnd) {
    return zmf::subpacket(data, static_cast<char>(frameEnd), true);
}

Bytes zfile(const Bytes& name, std::size_t size) {
    return zmf::offerFrame(name, std::to_string(size) + " 0 0 0", true);
}

// A sender's answer to ZRPOS: the file from there in one subpacket, and ZEOF.
Bytes fileFrom(const std::string& content, std::uint32_t position) {
    Bytes out = bin32Header(ZDATA, position);
    append(out, subpacket(bytesOf(content.substr(position)), ZCRCE));
    append(out, hexHeader(ZEOF, static_cast<std::uint32_t>(content.size())));
    return out;
}

Bytes repeated(const Bytes& one, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) append(out, one);
    return out;
}

// --- headers as our side writes them ---------------------------------------

using SeenHeader = zmf::Frame;

// The headers among everything written so far, as the shared frame scanner
// cuts it.
class HeaderScanner {
public:
    std::vector<SeenHeader> feed(const Bytes& more) {
        std::vector<SeenHeader> found;
        for (auto& f : scanner_.feed(more)) {
            if (f.kind != zmf::Frame::Header) continue;
            found.push_back(f);
            all.push_back(f);
        }
        return found;
    }
    std::vector<SeenHeader> all;
    int count(int type) const {
        int n = 0;
        for (auto& h : all) n += h.type == type;
        return n;
    }

private:
    zmf::FrameScanner scanner_;
};

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- the fixture -------------------------------------------------------------

// A scratch tree: work/ is the current directory, outside/ holds what no
// transfer may touch.
struct Hostile : ::testing::Test {
    ScriptedScope scope;
    ScriptedPlatform& line = scope.platform;
    ComPort port{ScriptedPlatform::kHandle};
    ZMEndpoint endpoint{};
    ZMSession s{};
    HeaderScanner ours;
    std::function<void(const SeenHeader&)> peer;
    fs::path root, work, outside, before;

    // The receiver as it stands once an offer of "f", a million bytes long,
    // has been taken: the data comes next.
    char information[8] = "1000000";
    void offerTaken() {
        resetLatch();
        resetFile(&s);
        std::snprintf(s.fileName, sizeof s.fileName, "f");
        s.fileInfo = information;
        s.bufEnd = s.bufStart + s.bufSize;
    }

    void SetUp() override {
        char templ[] = "/tmp/zarno-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root = templ;
        work = root / "work";
        outside = root / "outside";
        fs::create_directories(work);
        fs::create_directories(outside);
        std::ofstream(outside / "target", std::ios::binary) << "precious";
        before = fs::current_path();
        fs::current_path(work);
        attachPort(&endpoint, &port);
        initDefaults(&s);
        attach(&s, &endpoint);
        line.onWrite = [this](const Bytes& b) {
            for (auto& h : ours.feed(b))
                if (peer) peer(h);
        };
    }
    void TearDown() override {
        fileRelease(&endpoint);
        std::free(s.bufStart);
        std::error_code ec;
        fs::current_path(before, ec);
        fs::remove_all(root, ec);
    }

    void say(const Bytes& b) { line.arrive(b, line.now); }
    // A sender's end of the batch: ZFIN on our ZRINIT once the file is done,
    // "OO" on our ZFIN.
    void endBatch(const SeenHeader& h) {
        if (h.type == ZRINIT) {
            say(hexHeader(ZFIN));
        } else if (h.type == ZFIN) {
            say(bytesOf("OO"));
        }
    }

    // Everything in the scratch tree apart from the outside target.
    std::map<std::string, std::string> workFiles() const {
        std::map<std::string, std::string> files;
        for (auto& e : fs::recursive_directory_iterator(work)) {
            std::string rel = e.path().lexically_relative(work).string();
            files[rel] = e.is_symlink() ? "<link>" : e.is_directory() ? "<dir>" : slurp(e.path());
        }
        return files;
    }
    void expectOutsideUntouched() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"target"});
        EXPECT_EQ(slurp(outside / "target"), "precious");
        std::vector<std::string> top;
        for (auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename());
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::string>{"outside", "work"}));
    }

    // A far side that sends one file the usual way: ZFILE on ZRINIT, the
    // data from the asked position on ZRPOS, ZFIN once the file is done.
    void standardSender(const Bytes& name, const std::string& content) {
        peer = [this, name, content, offered = false](const SeenHeader& h) mutable {
            if (h.type == ZRINIT && !offered) {
                offered = true;
                say(zfile(name, content.size()));
            } else if (h.type == ZRINIT || h.type == ZSKIP) {
                if (h.type == ZRINIT) say(hexHeader(ZFIN));
            } else if (h.type == ZRPOS) {
                say(fileFrom(content, h.pos()));
            } else if (h.type == ZFIN) {
                say(bytesOf("OO"));
            }
        };
    }
};

// --- offered names -----------------------------------------------------------

struct NameCase {
    const char* what;
    std::string offered;
    std::string created;  // the file that appears in the current directory; "" for none
    std::string said = "";  // a line the console must show; "": the usual one
};

// The console shows no byte that would act on a terminal: line feeds end
// its lines, and everything else is printable.
bool onlyPrintable(const std::string& console) {
    for (unsigned char c : console)
        if (c != '\n' && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return false;
    return true;
}

TEST_F(Hostile, OfferedNamesLandInTheCurrentDirectoryOrAreRefused) {
    const std::string n79(79, 'n'), n80(80, 'n'), n300(300, 'x');
    const NameCase cases[] = {
        {"directories before the name", "sub/dir/plain.txt", "plain.txt"},
        {"climbing out with slashes", "../../up.txt", "up.txt"},
        {"climbing out with backslashes", "..\\..\\back.txt", "back.txt"},
        {"a drive in front", "C:drive.txt", "drive.txt"},
        {"an absolute path", "/etc/passwd", "passwd"},
        // A name that begins with a dot is no FidoNet name: it would make a
        // hidden file, a dotfile of the user's or a partial file of ours.
        {"dot-dot alone", "..", "", "file name begins with a dot, skipping ..\n"},
        {"dot-dot after a directory", "sub/..", "", "file name begins with a dot, skipping sub/..\n"},
        {"dot alone", ".", "", "file name begins with a dot, skipping .\n"},
        {"a dotfile", ".bashrc", "", "file name begins with a dot, skipping .bashrc\n"},
        {"a dotfile behind a path", "C:\\home\\.profile", "",
         "file name begins with a dot, skipping C:\\home\\.profile\n"},
        {"a partial file of ours", ".R.BIN.zarno-part-600000-981173106", "",
         "file name begins with a dot, skipping .R.BIN.zarno-part-600000-981173106\n"},
        {"a dot inside the name is a name", "a.b.c", "a.b.c"},
        {"an empty last part", "sub/", ""},
        {"a symbolic link to outside", "link", ""},
        {"a symbolic link reached through a path", "any/where/link", ""},
        {"a directory of the current directory", "adir", ""},
        {"79 characters", n79, n79},
        {"80 characters", n80, ""},
        {"300 characters", n300, ""},
        // A name with a C0 control or DEL is refused, and the line says so.
        {"control characters", std::string("c\x01\x1b[2J\t\x7f\xff" "d"), "",
         "file name holds control characters, skipping c\\x01\\x1b[2J\\x09\\x7f\xff" "d\n"},
        {"DEL and no other control", "del\x7fname", "",
         "file name holds control characters, skipping del\\x7fname\n"},
        {"a line feed that would forge a line", "x\nZMD009 Timeout", "",
         "file name holds control characters, skipping x\\x0aZMD009 Timeout\n"},
        {"a carriage return", "ok.txt\r", "",
         "file name holds control characters, skipping ok.txt\\x0d\n"},
        {"a control byte before the last part", "dir\x07/bell.txt", "",
         "file name holds control characters, skipping dir\\x07/bell.txt\n"},
        // C1 controls are shown escaped, and the file is made.
        {"C1 controls", "c1\x9b" "31m\x85" "end", "c1\x9b" "31m\x85" "end",
         "opening file c1\\x9b31m\\x85end\n"},
        {"other high bytes", "caf\xe9\xff.txt", "caf\xe9\xff.txt",
         "opening file caf\xe9\xff.txt\n"},
        {"a backslash stays one", "a\\x41.txt", "x41.txt", "opening file a\\x41.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
        fs::create_symlink("../outside/target", work / "link");
        fs::create_directory(work / "adir");
        resetLatch();
        scope.console.clear();
        ours = HeaderScanner{};
        standardSender(bytesOf(c.offered), "file data");

        receiveSession(&s);

        EXPECT_EQ(errorPending, 0u) << errorText;
        std::map<std::string, std::string> expected{{"link", "<link>"}, {"adir", "<dir>"}};
        if (!c.created.empty()) expected[c.created] = "file data";
        EXPECT_EQ(workFiles(), expected);
        expectOutsideUntouched();
        EXPECT_EQ(ours.count(ZSKIP), c.created.empty() ? 1 : 0);
        EXPECT_EQ(occurrences(scope.console, "closing file\n"), c.created.empty() ? 0 : 1);
        EXPECT_TRUE(onlyPrintable(scope.console)) << scope.console;
        if (!c.said.empty()) {
            EXPECT_NE(scope.console.find(c.said), std::string::npos) << scope.console;
        } else if (c.offered.size() >= 80) {
            EXPECT_NE(scope.console.find("file name too long, skipping " + c.offered.substr(0, 79) +
                                         "\n"),
                      std::string::npos);
        } else if (c.created.empty()) {
            EXPECT_NE(scope.console.find("failed to open file " + c.offered + "\n"),
                      std::string::npos);
        }
    }
}

// An offer without a name names no file, but the offers after it may be
// good: it is skipped and the batch goes on.
TEST_F(Hostile, AnOfferWithoutANameIsSkippedAndTheBatchGoesOn) {
    Bytes emptyName = bin32Header(ZFILE);
    append(emptyName, subpacket(Bytes{0, '1', '2', 0}, ZCRCW));
    Bytes emptySubpacket = bin32Header(ZFILE);
    append(emptySubpacket, subpacket({}, ZCRCW));
    const std::pair<const char*, Bytes> cases[] = {{"an empty name", emptyName},
                                                   {"an empty subpacket", emptySubpacket}};
    for (const auto& [what, nameless] : cases) {
        SCOPED_TRACE(what);
        for (auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
        resetLatch();
        scope.console.clear();
        ours = HeaderScanner{};
        peer = [&, step = 0](const SeenHeader& h) mutable {
            if (h.type == ZRINIT && step == 0) {
                say(nameless);
                step = 1;
            } else if (h.type == ZSKIP && step == 1) {
                say(zfile(bytesOf("good.txt"), 4));
                step = 2;
            } else if (h.type == ZRPOS) {
                say(fileFrom("good", h.pos()));
            } else {
                endBatch(h);
            }
        };

        receiveSession(&s);

        EXPECT_EQ(errorPending, 0u) << errorText;
        EXPECT_NE(scope.console.find("empty file name, skipping\nsending header 5\n"),
                  std::string::npos)
            << scope.console;
        EXPECT_EQ(ours.count(ZSKIP), 1);
        EXPECT_EQ(workFiles(), (std::map<std::string, std::string>{{"good.txt", "good"}}));
    }
}

TEST_F(Hostile, ZfileSubpacketsThatBreakTheLayoutEndTheReceiver) {
    struct Case {
        const char* what;
        Bytes frame;
        const char* latched;
    };
    // Without a NUL the end of the subpacket ends the information, and that
    // end must come before 1024 bytes as a NUL must.
    Bytes noNul = bin32Header(ZFILE);
    append(noNul, subpacket(bytesOf(std::string(1100, 'q')), ZCRCW));
    Bytes tooLong = bin32Header(ZFILE);
    for (int i = 0; i < 20000; ++i) tooLong.push_back('q');
    Bytes infoTooFar = bin32Header(ZFILE);
    Bytes info = bytesOf("name");
    info.push_back(0);
    append(info, bytesOf(std::string(1100, '1')));
    info.push_back(0);
    append(infoTooFar, subpacket(info, ZCRCW));
    const Case cases[] = {
        {"no NUL in 1100 bytes", noNul, kZMD007FileData},
        {"longer than the buffer", tooLong, kZMD005TooLong},
        {"information ends beyond 1024 bytes", infoTooFar, kZMD007FileData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetLatch();
        peer = [&, sent = false](const SeenHeader& h) mutable {
            if (h.type == ZRINIT && !sent) {
                sent = true;
                say(c.frame);
            }
        };
        receiveSession(&s);
        EXPECT_TRUE(isError(c.latched)) << errorText;
        EXPECT_TRUE(workFiles().empty());
    }
}

// --- a line that never stops -----------------------------------------------

// Bytes at a steady rate once our side has written its first header: the
// prefix, then the pattern over and over without end (when there is one):
// what a line full of noise, or a peer stuck in a loop, looks like. Reads
// are served and counted, not recorded, so millions of them cost little.
class EndlessLine : public ScriptedPlatform {
public:
    Bytes prefix, pattern;
    double bytesPerSecond = 11520;  // 115200 bit/s
    std::uint64_t consumed = 0;
    bool started = false;
    std::uint64_t startMs = 0;

    std::uint64_t available() const {
        if (!started) return 0;
        auto arrived = static_cast<std::uint64_t>(double(now - startMs + 1) * bytesPerSecond / 1000);
        if (pattern.empty()) arrived = std::min<std::uint64_t>(arrived, prefix.size());
        return arrived - consumed;
    }
    std::uint8_t at(std::uint64_t i) const {
        return i < prefix.size() ? prefix[i] : pattern[(i - prefix.size()) % pattern.size()];
    }
    APIRET DosDevIOCtl(HFILE h, ULONG cat, ULONG fn, void* parm, ULONG parmLen, ULONG* pl,
                       void* data, ULONG dataLen, ULONG* dl) override {
        if (fn != 0x68)
            return ScriptedPlatform::DosDevIOCtl(h, cat, fn, parm, parmLen, pl, data, dataLen, dl);
        std::uint64_t n = std::min<std::uint64_t>(available(), 0xFFFF);
        static_cast<std::uint8_t*>(data)[0] = n & 0xFF;
        static_cast<std::uint8_t*>(data)[1] = (n >> 8) & 0xFF;
        return 0;
    }
    APIRET DosRead(HFILE, void* buffer, ULONG length, ULONG* actual) override {
        ULONG n = static_cast<ULONG>(std::min<std::uint64_t>(length, available()));
        for (ULONG i = 0; i < n; ++i)
            static_cast<std::uint8_t*>(buffer)[i] = at(consumed + i);
        consumed += n;
        *actual = n;
        return 0;
    }
    APIRET DosWrite(HFILE h, const void* b, ULONG len, ULONG* actual) override {
        if (!started) startMs = now;
        started = true;
        return ScriptedPlatform::DosWrite(h, b, len, actual);
    }
};

// Every byte value, shuffled, but a pad (with or without bit 8) and the
// line's flow control, which is dropped before any search sees it: so no
// header can begin in it, and every byte of it counts towards a search's
// bound.
Bytes noiseWithoutPads() {
    Bytes noise;
    for (int b = 0; b < 256; ++b) {
        const int v = (b * 97) & 0xFF;
        const int low = v & 0x7F;
        if (low != ZPAD && low != 0x11 && low != 0x13) noise.push_back(static_cast<std::uint8_t>(v));
    }
    return noise;
}

// Garbage that never makes a header ends the call at the first search that
// gives up: by bytes on a fast line, by time on a slow one and on a line that
// sends a byte now and then (never silent long enough for a timeout). Either
// way it takes tens of seconds at most, not one search after another.
TEST_F(Hostile, EndlessGarbageEndsTheCallAtTheFirstSearch) {
    const Bytes noise = noiseWithoutPads();
    struct Case {
        const char* what;
        Bytes pattern;
        double bytesPerSecond;
        bool weSend;  // the request sender meets it, else the receiver
        bool byBytes;  // the search gives up by bytes, else by time
    };
    const Case cases[] = {
        {"noise without a pad", noise, 11520, false, true},
        {"pads without end", bytesOf("*"), 11520, false, true},
        {"lead-ins that never open a header", bytesOf("**\x18X"), 11520, false, true},
        {"a single pad before a hex format", bytesOf("*\x18" "B0"), 11520, false, true},
        {"noise at 3.6 kB/s", noise, 3600, false, false},
        {"a byte every 1.5 seconds", noise, 1 / 1.5, false, false},
        {"noise at 3.6 kB/s to the sender", noise, 3600, true, false},
        {"noise on a fast line to the sender", noise, 11520, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EndlessLine endless;
        endless.pattern = c.pattern;
        endless.bytesPerSecond = c.bytesPerSecond;
        resetLatch();
        scope.console.clear();
        endpoint.sendIndex = 0;
        {
            PlatformScope noisy(endless);
            if (c.weSend) {
                sendSession(&s);
            } else {
                receiveSession(&s);
            }
        }
        ASSERT_TRUE(isError(kZMD014NoHeader)) << errorText;
        const std::uint64_t tookMs = endless.now - endless.startMs;
        if (c.byBytes) {
            EXPECT_EQ(endless.consumed, static_cast<std::uint64_t>(kHeaderSearchLimit));
            EXPECT_LT(tookMs, kHeaderSearchMs);
        } else {
            EXPECT_LT(endless.consumed, static_cast<std::uint64_t>(kHeaderSearchLimit));
            EXPECT_GE(tookMs, kHeaderSearchMs);
            EXPECT_LE(tookMs, kHeaderSearchMs + 2100);
        }
        char said[200];
        std::snprintf(said, sizeof said, kZMD014NoHeader,
                      static_cast<unsigned long>(endless.consumed),
                      static_cast<unsigned long>(tookMs / 1000));
        EXPECT_STREQ(errorText, said);
        // One invitation, and nothing tried again.
        EXPECT_EQ(occurrences(scope.console, c.weSend ? "sending ZRQINIT\n" : "sending header 1\n"),
                  1);
        EXPECT_EQ(occurrences(scope.console, "ZMD009 Timeout\n"), 0);
    }
}

TEST_F(Hostile, HeaderSearchGivesUpAfterItsLimitButFindsAHeaderJustBefore) {
    for (long noise : {kHeaderSearchLimit - 40, kHeaderSearchLimit + 1000}) {
        SCOPED_TRACE(noise);
        EndlessLine in;
        in.prefix.assign(static_cast<std::size_t>(noise), 'x');
        append(in.prefix, hexHeader(ZFIN));
        in.started = true;
        resetLatch();
        {
            PlatformScope noisy(in);
            getHeader(&s);
        }
        if (noise < kHeaderSearchLimit) {
            // Noise up to just short of the limit, then a header: still found.
            EXPECT_EQ(errorPending, 0u) << errorText;
            EXPECT_EQ(s.header.headerType, ZFIN);
        } else {
            // Noise past the limit: the search gives up, with the rest unread.
            EXPECT_TRUE(isError(kZMD014NoHeader)) << errorText;
            EXPECT_EQ(in.consumed, static_cast<std::uint64_t>(kHeaderSearchLimit));
        }
    }
}

// --- floods of headers a loop has no use for -------------------------------

TEST_F(Hostile, ReceiverLoopsEndAHeaderFloodWithALatchedError) {
    struct Case {
        const char* what;
        std::function<void(Hostile&, const SeenHeader&)> peer;
        const char* latched;
        int headersRead;
        std::string file;  // what the file holds afterwards; "-" for no file
    };
    // A file cut short by the failure is not kept, whatever had arrived of it:
    // here all its announced bytes had come, so no partial of it stays either.
    const Case cases[] = {
        {"ZEOF while waiting for an offer",
         [](Hostile& t, const SeenHeader& h) {
             if (h.type == ZRINIT) t.say(repeated(hexHeader(ZEOF, 4), 1000));
         },
         kZMD015NoFileData, 101, "-"},
        {"ZRINIT while waiting for the first ZDATA",
         [sent = false](Hostile& t, const SeenHeader& h) mutable {
             if (h.type == ZRINIT && !sent) t.say(zfile(bytesOf("f"), 3)), sent = true;
             if (h.type == ZRPOS) t.say(repeated(hexHeader(ZRINIT), 1000));
         },
         kZMD015NoFileData, 1 + 101, "-"},
        {"ZDATA at another position while waiting for a header",
         [sent = false](Hostile& t, const SeenHeader& h) mutable {
             if (h.type == ZRINIT && !sent) t.say(zfile(bytesOf("f"), 3)), sent = true;
             if (h.type == ZRPOS) {
                 Bytes out = bin32Header(ZDATA, 0);
                 append(out, subpacket(bytesOf("abc"), ZCRCE));
                 append(out, repeated(bin32Header(ZDATA, 7), 1000));
                 t.say(out);
             }
         },
         kZMD015NoFileData, 2 + 101, "-"},
        {"ZDATA at our position with nothing in it",
         [sent = false](Hostile& t, const SeenHeader& h) mutable {
             if (h.type == ZRINIT && !sent) t.say(zfile(bytesOf("f"), 3)), sent = true;
             if (h.type == ZRPOS) {
                 Bytes out = bin32Header(ZDATA, 0);
                 append(out, subpacket(bytesOf("abc"), ZCRCE));
                 Bytes empty = bin32Header(ZDATA, 3);
                 append(empty, subpacket({}, ZCRCE));
                 append(out, repeated(empty, 1000));
                 t.say(out);
             }
         },
         kZMD015NoFileData, 2 + 101, "-"},
        // A cancel ends the flood where it stands: nothing after it is read.
        {"a cancel amid ZDATA headers",
         [sent = false](Hostile& t, const SeenHeader& h) mutable {
             if (h.type == ZRINIT && !sent) t.say(zfile(bytesOf("f"), 3)), sent = true;
             if (h.type == ZRPOS) {
                 Bytes out = bin32Header(ZDATA, 0);
                 append(out, subpacket(bytesOf("abc"), ZCRCE));
                 append(out, repeated(hexHeader(ZEOF, 7), 10));
                 append(out, zmf::cancelSequence());
                 append(out, repeated(hexHeader(ZEOF, 7), 1000));
                 t.say(out);
             }
         },
         kZMD010Cancel, 2 + 10, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
        resetLatch();
        scope.console.clear();
        fileRelease(&endpoint);
        peer = [this, f = c.peer](const SeenHeader& h) mutable { f(*this, h); };

        receiveSession(&s);

        EXPECT_TRUE(isError(c.latched)) << errorText;
        EXPECT_EQ(occurrences(scope.console, "received headerType"), c.headersRead);
        fileRelease(&endpoint);
        if (c.file == "-") {
            EXPECT_TRUE(workFiles().empty());
        } else {
            EXPECT_EQ(slurp(work / "f"), c.file);
        }
    }
}

// The frames a sender may send before its offer or within its data, abused:
// each is answered, but none without end, and no copy leaves its field.
// ZSINIT asking for every control character escaped (ZF0 0x40).
Bytes zsinit(const Bytes& attention, int frameEnd = ZCRCW) {
    Bytes out = bytesOf("*\x18" "C");
    const std::uint8_t body[5] = {ZSINIT, 0, 0, 0, 0x40};
    for (auto b : body) putOurEscaped(out, b);
    const std::uint32_t crc = crc32Of(body, 5);
    for (int i = 0; i < 4; ++i) putOurEscaped(out, static_cast<std::uint8_t>(crc >> (8 * i)));
    append(out, subpacket(attention, frameEnd));
    return out;
}

Bytes zcommand(const std::string& command) {
    Bytes out = bin32Header(ZCOMMAND);
    Bytes text = bytesOf(command);
    text.push_back(0);
    append(out, subpacket(text, ZCRCW));
    return out;
}

TEST_F(Hostile, RequestsBeforeTheOfferAreAnsweredButNotForEver) {
    struct Case {
        const char* what;
        Bytes flood;  // sent for our first ZRINIT, a thousand times over
        int answerType;
    };
    const Case cases[] = {
        {"ZSINIT", zsinit(bytesOf("attn")), ZACK},
        {"ZSINIT with an attention string of 1000 bytes", zsinit(Bytes(1000, 'A')), ZACK},
        {"ZCHALLENGE", hexHeader(ZCHALLENGE, 0x12345678), ZACK},
        {"ZFREECNT", hexHeader(ZFREECNT), ZACK},
        {"ZCOMMAND", zcommand("rm -rf /"), ZCOMPL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetLatch();
        scope.console.clear();
        ours = HeaderScanner{};
        peer = [&, sent = false](const SeenHeader& h) mutable {
            if (h.type == ZRINIT && !sent) {
                sent = true;
                say(repeated(c.flood, 1000));
            }
        };
        receiveSession(&s);
        EXPECT_TRUE(isError(kZMD015NoFileData)) << errorText;
        EXPECT_EQ(occurrences(scope.console, "received headerType"), 101);
        EXPECT_EQ(ours.count(c.answerType), 101);
        EXPECT_LE(std::strlen(s.attention), kAttentionMax);
        EXPECT_TRUE(workFiles().empty());
        expectOutsideUntouched();
    }
}

TEST_F(Hostile, ZsinitWithoutAFrameEndWithinTheBufferEndsTheReceiver) {
    peer = [&, sent = false](const SeenHeader& h) mutable {
        if (h.type == ZRINIT && !sent) {
            sent = true;
            Bytes out = bin32Header(ZSINIT);
            append(out, Bytes(25000, 'L'));
            say(out);
        }
    };
    receiveSession(&s);
    EXPECT_TRUE(isError(kZMD005TooLong)) << errorText;
    EXPECT_LE(std::strlen(s.attention), kAttentionMax);
    EXPECT_TRUE(workFiles().empty());
}

// Subpackets that ask for an acknowledgement and go on: data that never ends
// the frame is taken as long as it brings something; empty ones are not
// taken for ever.
TEST_F(Hostile, ZcrcqWithinAFrameGivesTheDataButEmptyOnesEndTheReceiver) {
    struct Case {
        const char* what;
        Bytes afterZdata;
        const char* latched;  // nullptr: the file arrives
        std::string file;
    };
    Bytes manyQueries;
    std::string many;
    for (int i = 0; i < 300; ++i) {
        const std::string piece = "q" + std::to_string(i);
        append(manyQueries, subpacket(bytesOf(piece), ZCRCQ));
        many += piece;
    }
    append(manyQueries, subpacket({}, ZCRCE));
    append(manyQueries, hexHeader(ZEOF, static_cast<std::uint32_t>(many.size())));
    Bytes emptyQueries = subpacket(bytesOf("abc"), ZCRCQ);
    append(emptyQueries, repeated(subpacket({}, ZCRCQ), 1000));
    Bytes emptyStreamed = subpacket(bytesOf("abc"), ZCRCG);
    append(emptyStreamed, repeated(subpacket({}, ZCRCG), 1000));
    // DEL and 0xFF as ZRUB0 and ZRUB1, even right before a frame end.
    Bytes rubs = {'a', ZDLE, 'l', ZDLE, 'm', ZDLE, 'l', ZDLE, 'm'};
    rubs.push_back(ZDLE);
    rubs.push_back(ZCRCE);
    {
        const Bytes covered = {'a', 0x7F, 0xFF, 0x7F, 0xFF, ZCRCE};
        const std::uint32_t crc = crc32Of(covered.data(), 6);
        for (int i = 0; i < 4; ++i) putOurEscaped(rubs, static_cast<std::uint8_t>(crc >> (8 * i)));
    }
    append(rubs, hexHeader(ZEOF, 5));
    const Case cases[] = {
        {"300 ZCRCQ subpackets in one frame", manyQueries, nullptr, many},
        {"empty ZCRCQ subpackets without end", emptyQueries, kZMD015NoFileData, "-"},
        {"empty ZCRCG subpackets without end", emptyStreamed, kZMD015NoFileData, "-"},
        {"ZRUB0 and ZRUB1", rubs, nullptr, "a\x7f\xff\x7f\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
        resetLatch();
        fileRelease(&endpoint);
        ours = HeaderScanner{};
        peer = [&, offered = false](const SeenHeader& h) mutable {
            if (h.type == ZRINIT && !offered) {
                offered = true;
                say(zfile(bytesOf("q.bin"), c.file == "-" ? 3 : c.file.size()));
            } else if (h.type == ZRPOS) {
                Bytes out = bin32Header(ZDATA, 0);
                append(out, c.afterZdata);
                say(out);
            } else {
                endBatch(h);
            }
        };
        receiveSession(&s);
        fileRelease(&endpoint);
        if (c.latched) {
            EXPECT_TRUE(isError(c.latched)) << errorText;
            EXPECT_TRUE(workFiles().empty());
        } else {
            EXPECT_EQ(errorPending, 0u) << errorText;
            EXPECT_EQ(slurp(work / "q.bin"), c.file);
        }
    }
}

TEST_F(Hostile, AFewStrayHeadersInEveryLoopStillGiveTheFile) {
    const Bytes strays = repeated(hexHeader(3), 20);  // ZACK: no loop has a use for it
    peer = [&, step = 0](const SeenHeader& h) mutable {
        if (h.type == ZRINIT && step == 0) {
            Bytes out = strays;
            append(out, zfile(bytesOf("f.txt"), 6));
            say(out);
            step = 1;
        } else if (h.type == ZRPOS) {
            Bytes out = strays;
            append(out, bin32Header(ZDATA, 0));
            append(out, subpacket(bytesOf("abc"), ZCRCE));
            append(out, strays);
            append(out, hexHeader(ZEOF, 1));  // at the wrong place: passed over
            append(out, bin32Header(ZDATA, 3));
            append(out, subpacket(bytesOf("def"), ZCRCE));
            append(out, strays);
            append(out, hexHeader(ZEOF, 6));
            say(out);
        } else {
            endBatch(h);
        }
    };
    receiveSession(&s);
    EXPECT_EQ(errorPending, 0u) << errorText;
    EXPECT_EQ(slurp(work / "f.txt"), "abcdef");
    EXPECT_NE(scope.console.find("failed to match their offset 1 with ours 3\n"),
              std::string::npos);
}

// --- data the receiver has to refuse ---------------------------------------

TEST_F(Hostile, SubpacketLongerThanTheBufferIsAskedForAgain) {
    const std::string content = "the real content";
    peer = [&, step = 0](const SeenHeader& h) mutable {
        if (h.type == ZRINIT && step == 0) {
            say(zfile(bytesOf("long.bin"), content.size()));
            step = 1;
        } else if (h.type == ZRPOS && step == 1) {
            Bytes out = bin32Header(ZDATA, 0);
            append(out, Bytes(25000, 'L'));  // no frame end within the buffer
            say(out);
            step = 2;
        } else if (h.type == ZRPOS) {
            Bytes out = bin32Header(ZDATA, h.pos());
            append(out, subpacket(bytesOf(content), ZCRCE));
            append(out, hexHeader(ZEOF, static_cast<std::uint32_t>(content.size())));
            say(out);
        } else {
            endBatch(h);
        }
    };
    receiveSession(&s);
    EXPECT_EQ(errorPending, 0u) << errorText;
    EXPECT_NE(scope.console.find("ZMD005 Error - subpacket too long\n"), std::string::npos);
    EXPECT_EQ(slurp(work / "long.bin"), content);
    ASSERT_GE(ours.count(ZRPOS), 2);
    for (auto& h : ours.all) {
        if (h.type == ZRPOS) {
            EXPECT_EQ(h.pos(), 0u);
        }
    }
}

TEST_F(Hostile, ZeofAtAWrongPositionIsPassedOverUntilItMatches) {
    peer = [&, offered = false](const SeenHeader& h) mutable {
        if (h.type == ZRINIT && !offered) {
            offered = true;
            say(zfile(bytesOf("eof.txt"), 5));
        } else if (h.type == ZRPOS) {
            Bytes out = bin32Header(ZDATA, 0);
            append(out, subpacket(bytesOf("hello"), ZCRCE));
            append(out, hexHeader(ZEOF, 3));
            append(out, hexHeader(ZEOF, 99));
            append(out, hexHeader(ZEOF, 0xFFFFFFFFu));
            append(out, hexHeader(ZEOF, 5));
            say(out);
        } else {
            endBatch(h);
        }
    };
    receiveSession(&s);
    EXPECT_EQ(errorPending, 0u) << errorText;
    EXPECT_EQ(slurp(work / "eof.txt"), "hello");
    EXPECT_NE(scope.console.find("failed to match their offset 3 with ours 5\n"), std::string::npos);
    EXPECT_NE(scope.console.find("failed to match their offset 99 with ours 5\n"), std::string::npos);
    EXPECT_NE(scope.console.find("failed to match their offset 4294967295 with ours 5\n"), std::string::npos);
    EXPECT_EQ(occurrences(scope.console, "closing file\n"), 1);
}

// --- positions at the edges of 32 bits --------------------------------------

// The receiver taken to a file's far end without sending gigabytes: the file
// is made sparse up to the starting position and filePos set there, as if
// everything before had arrived. Then two pieces of data come, the second
// after a damaged subpacket and a ZRPOS, and ZEOF where the data ends.
struct EdgeCase {
    const char* what;
    std::uint64_t start;
    bool whole;  // false: the data passes the last position there is
};

TEST_F(Hostile, PositionsAtTheEdgesOf32BitsArriveWholeOrEndTheFile) {
    const Bytes first = bytesOf("abc"), second = bytesOf("de");
    const EdgeCase cases[] = {
        {"across 2^31 - 1 and 2^31", (1ull << 31) - 4, true},
        {"from 2^31 on", 1ull << 31, true},
        {"up to 2^32 - 1, the last position", (1ull << 32) - 1 - 5, true},
        {"one byte past 2^32 - 1", (1ull << 32) - 1 - 4, false},
        {"from the last position on", (1ull << 32) - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
        resetLatch();
        scope.console.clear();
        line.written.clear();
        linkPurge(&endpoint);  // the CR LF XON after the last case's ZEOF
        ours = HeaderScanner{};
        const std::uint64_t end = c.start + first.size() + second.size();
        const auto start = static_cast<std::uint32_t>(c.start);
        const auto middle = static_cast<std::uint32_t>(c.start + first.size());
        peer = [&](const SeenHeader& h) {
            if (h.type != ZRPOS) return;
            Bytes out = bin32Header(ZDATA, h.pos());
            append(out, subpacket(second, ZCRCE));
            append(out, hexHeader(ZEOF, static_cast<std::uint32_t>(end)));
            say(out);
        };
        fileCreate(&endpoint, "edge.bin", "0", &s.filePos, &s.skipFile);
        ASSERT_NE(endpoint.store.file(), nullptr);
        ASSERT_EQ(::ftruncate(fileno(endpoint.store.file()), static_cast<off_t>(c.start)), 0);
        ASSERT_EQ(::fseeko(endpoint.store.file(), static_cast<off_t>(c.start), SEEK_SET), 0);
        s.filePos = start;
        s.bufEnd = s.bufStart + s.bufSize;
        s.header.headerFormat = 'C';
        s.offeredLength = static_cast<std::int64_t>(end);
        Bytes data = subpacket(first, ZCRCE);
        append(data, bin32Header(ZDATA, middle));
        Bytes damaged = subpacket(second, ZCRCE);
        damaged[0] ^= 0x01;
        append(data, damaged);
        say(data);

        receiveData(&s);

        if (c.whole) {
            EXPECT_EQ(errorPending, 0u) << errorText;
            EXPECT_NE(scope.console.find("got ZDATA for position " + std::to_string(middle) + "\n"),
                      std::string::npos);
            ASSERT_EQ(ours.count(ZRPOS), 1);
            EXPECT_EQ(ours.all.back().pos(), middle);
            EXPECT_EQ(s.filePos, end);
            EXPECT_EQ(fs::file_size(work / "edge.bin"), end);
            std::ifstream in(work / "edge.bin", std::ios::binary);
            in.seekg(static_cast<std::streamoff>(c.start));
            std::string tail(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(tail, "abcde");
        } else {
            EXPECT_TRUE(isError(kZMD012TooLong)) << errorText;
            // Nothing of the file is kept, and the sender is told to stop.
            EXPECT_TRUE(workFiles().empty());
            const std::string cancel(8, '\x18');
            EXPECT_NE(std::string(line.written.begin(), line.written.end()).find(cancel),
                      std::string::npos);
            EXPECT_LE(s.filePos, kMaxPosition);
        }
        fileRelease(&endpoint);
    }
}

// --- the sending side --------------------------------------------------------

struct HostileSender : Hostile {
    std::string content;
    void SetUp() override {
        Hostile::SetUp();
        for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>(i * 7));
        std::ofstream("data.bin", std::ios::binary) << content;
        line.files = {{"data.bin", static_cast<ULONG>(content.size())}};
        buildSendList(&endpoint, "data.bin");
    }
    // Back to the start of the send list, with nothing latched, seen or said.
    void freshRun() {
        resetLatch();
        ours = HeaderScanner{};
        endpoint.sendIndex = 0;
        scope.console.clear();
        line.written.clear();
    }
    // The usual answers, with a hook for the one that a test makes hostile.
    // The receiver takes data while it writes (its ZRINIT says so), and a
    // data frame that the hook leaves unanswered has its first subpacket
    // acknowledged, as a receiver acknowledges one that ends with ZCRCW (a
    // ZACK that meets a stream is passed over).
    void receiverPeer(std::function<bool(const SeenHeader&)> special) {
        peer = [this, special](const SeenHeader& h) {
            const auto waiting = line.waiting();
            const bool handled = special(h);
            if (h.type == ZDATA && line.waiting() == waiting)
                say(hexHeader(ZACK, h.pos() + 1024));
            if (handled) return;
            if (h.type == ZRQINIT) say(hexHeader(ZRINIT, 0x23000000u));
            if (h.type == ZFIN) say(hexHeader(ZFIN));
        };
    }
};

// A receiver that asks for data again and again without ever getting further:
// ten repositions that bring no progress are allowed (a bad line makes
// them), the eleventh ends the sender with ZMD013 and the abort sequence.
TEST_F(HostileSender, RepositionsWithoutProgressEndTheSender) {
    struct Case {
        const char* what;
        int answerOn;  // ZEOF or ZDATA: the header of ours that gets a ZRPOS
        // The position asked at the n-th such header (from 1), or -1 for the
        // usual answer (ZRINIT to ZEOF, nothing to ZDATA).
        std::function<std::int64_t(int n)> asked;
        bool ends;  // with ZMD013
        int repositions;  // "in SM_ACTIONRPOS"
    };
    const Case cases[] = {
        // The first ZRPOS 0 brings its first block through (acknowledged):
        // the eleven without progress come after it.
        {"ZRPOS 0 on every ZEOF", ZEOF, [](int) { return 0; }, true, 12},
        // Asked again for the subpacket that waits for its ZACK, the sender
        // sends it again twenty times before such requests count too.
        {"ZRPOS 0 on every ZDATA", ZDATA, [](int) { return 0; }, true, 31},
        {"past the end, one further each time", ZEOF, [](int n) { return 3000 + n; }, true, 11},
        {"back and forth", ZEOF, [](int n) { return n % 2 ? 1000 : 0; }, true, 12},
        {"ten times the same, then done", ZEOF, [](int n) { return n <= 10 ? 0 : -1; }, false,
         10},
        {"further each time, then done", ZEOF,
         [](int n) { return n <= 2 ? 1024 * n : -1; }, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshRun();
        // After a hundred ZRPOS the peer gives in, so that a sender without
        // the bound ends too, with the wrong outcome.
        receiverPeer([&, n = 0](const SeenHeader& h) mutable {
            if (h.type == ZFILE) say(hexHeader(ZRPOS, 0));
            std::int64_t asked = -1;
            if (h.type == c.answerOn) {
                asked = ++n > 100 ? -1 : c.asked(n);
                if (asked >= 0) say(hexHeader(ZRPOS, static_cast<std::uint32_t>(asked)));
            }
            if (h.type == ZEOF && asked < 0) say(hexHeader(ZRINIT));
            return h.type == ZFILE || h.type == ZEOF || h.type == ZDATA;
        });

        sendSession(&s);

        const std::string written(line.written.begin(), line.written.end());
        EXPECT_EQ(occurrences(scope.console, "in SM_ACTIONRPOS\n"), c.repositions);
        if (c.ends) {
            EXPECT_TRUE(isError(kZMD013NoProgress)) << errorText;
            EXPECT_NE(written.find(std::string(8, '\x18')), std::string::npos);
            EXPECT_EQ(ours.count(ZFIN), 0);
        } else {
            EXPECT_EQ(errorPending, 0u) << errorText;
            EXPECT_EQ(written.substr(written.size() - 2), "OO");
        }
    }
}

TEST_F(HostileSender, ZrposBeyondTheEndOfTheFileSendsNoDataAndZeofThere) {
    const std::uint32_t size = 3000;
    for (std::uint32_t position : {size, size + 1, size + 100000, 0x7FFFFFFFu}) {
        SCOPED_TRACE(position);
        resetLatch();
        ours = HeaderScanner{};
        endpoint.sendIndex = 0;
        receiverPeer([&](const SeenHeader& h) {
            if (h.type == ZFILE) say(hexHeader(ZRPOS, position));
            if (h.type == ZEOF) say(hexHeader(ZRINIT));
            return h.type == ZFILE || h.type == ZEOF;
        });
        sendSession(&s);
        EXPECT_EQ(errorPending, 0u) << errorText;
        EXPECT_EQ(ours.count(ZDATA), 0);
        ASSERT_EQ(ours.count(ZEOF), 1);
        for (auto& h : ours.all) {
            if (h.type == ZEOF) {
                EXPECT_EQ(h.pos(), position);
            }
        }
        EXPECT_EQ(line.written.size() >= 2 &&
                      std::string(line.written.end() - 2, line.written.end()) == "OO",
                  true);
        EXPECT_EQ(slurp(work / "data.bin"), content);
    }
}

// Sparse files as long as 32 bits can count, and one longer: the tail is
// sent from the position asked, every position as it is, and the file of
// 4 GiB, whose length no offer can carry, is not offered at all.
TEST_F(HostileSender, SparseFilesAtTheEdgesOf32Bits) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint32_t from;  // the receiver's ZRPOS
        bool offered;
    };
    const Case cases[] = {
        {"across 2^31 - 1 and 2^31", (1ull << 31) + 100, (1u << 31) - 50, true},
        {"4 GiB - 1 from near its end", (1ull << 32) - 1, 0xFFFFFFFFu - 1500, true},
        {"4 GiB - 1 from its end", (1ull << 32) - 1, 0xFFFFFFFFu, true},
        {"4 GiB", 1ull << 32, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tail(2000, 'T');
        {
            std::ofstream("big.bin", std::ios::binary | std::ios::trunc);
        }
        fs::resize_file("big.bin", c.size - tail.size());
        std::ofstream("big.bin", std::ios::binary | std::ios::app) << tail;
        line.files = {{"big.bin", 0}};
        buildSendList(&endpoint, "big.bin");
        resetLatch();
        scope.console.clear();
        line.written.clear();
        ours = HeaderScanner{};
        receiverPeer([&](const SeenHeader& h) {
            if (h.type == ZFILE) say(hexHeader(ZRPOS, c.from));
            if (h.type == ZEOF) say(hexHeader(ZRINIT));
            return h.type == ZFILE || h.type == ZEOF;
        });

        sendSession(&s);

        EXPECT_EQ(errorPending, 0u) << errorText;
        const auto frames = zmf::parseFrames(line.written);
        if (!c.offered) {
            EXPECT_EQ(ours.count(ZFILE), 0);
            EXPECT_NE(scope.console.find("failed to open file big.bin\n"), std::string::npos);
            EXPECT_EQ(ours.count(ZFIN), 1);
            continue;
        }
        const auto size = static_cast<std::uint32_t>(c.size);
        std::string info, data;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].kind != zmf::Frame::Subpacket) continue;
            const auto& header = frames[i - 1].kind == zmf::Frame::Header ? frames[i - 1] : frames[i];
            if (header.kind == zmf::Frame::Header && header.type == ZFILE)
                info.assign(frames[i].bytes.begin(), frames[i].bytes.end());
            else
                data.append(frames[i].bytes.begin(), frames[i].bytes.end());
        }
        EXPECT_EQ(info, std::string("big.bin\0", 8) + std::to_string(c.size) + " 0 0 0" +
                            std::string(1, '\0'));
        EXPECT_NE(scope.console.find("seeking to offset " + std::to_string(c.from) + "\n"),
                  std::string::npos);
        EXPECT_EQ(data, tail.substr(tail.size() - (size - c.from)));
        EXPECT_EQ(ours.count(ZDATA), c.from < size ? 1 : 0);
        for (auto& h : ours.all) {
            if (h.type == ZDATA) {
                EXPECT_EQ(h.pos(), c.from);
            }
            if (h.type == ZEOF) {
                EXPECT_EQ(h.pos(), size);
            }
        }
    }
    fs::remove("big.bin");
}

TEST_F(HostileSender, HeaderFloodsEndTheWaitsOnceTheirRetriesAreSpent) {
    struct Case {
        const char* what;
        int floodOn;  // the header of ours that the flood answers
        int zfinsWritten;
        int headersRead;  // after the flood starts
    };
    // Each wait spends its ten tries on them (closing: each with another
    // ZFIN), reads ten more past, and the next ends it.
    const Case cases[] = {
        {"ZRINIT answering ZFIN", ZFIN, 11, 21},
        {"ZACK answering ZEOF", ZEOF, 0, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshRun();
        receiverPeer([&, flooded = false](const SeenHeader& h) mutable {
            if (h.type == ZFILE) say(hexHeader(ZRPOS, 0));
            if (h.type == ZEOF && c.floodOn != ZEOF) say(hexHeader(ZRINIT));
            if (h.type == c.floodOn && !flooded) {
                flooded = true;
                say(repeated(hexHeader(c.floodOn == ZFIN ? ZRINIT : 3), 1000));
            }
            return h.type == ZFILE || h.type == ZEOF || h.type == ZFIN;
        });
        const std::size_t before = scope.console.size();
        sendSession(&s);
        EXPECT_TRUE(isError(kZMD009Timeout)) << errorText;
        EXPECT_EQ(ours.count(ZFIN), c.zfinsWritten);
        const std::string after = scope.console.substr(before);
        const std::string flood = c.floodOn == ZFIN ? "received headerType 1\n"
                                                    : "received headerType 3\n";
        // Under ZFIN, the ZRINIT answers to ZRQINIT and to ZEOF come first;
        // under ZEOF, the ZACK that met the data.
        EXPECT_EQ(occurrences(after, flood) - (c.floodOn == ZFIN ? 2 : 1), c.headersRead);
        EXPECT_FALSE(line.written.size() >= 2 &&
                     std::string(line.written.end() - 2, line.written.end()) == "OO");
    }
}

// --- asking again in the data ---------------------------------------------

// A sender that gave an attention string in its ZSINIT gets it before each
// ZRPOS that interrupts its data, pause included; the ZRPOS that answers
// its offer interrupts nothing and goes alone.
TEST_F(Hostile, TheAttentionStringGoesBeforeAZrposThatInterruptsTheData) {
    const std::string content = "abcdef";
    const Bytes attention = {0xDD, 'A', 'T', '\r'};
    int rpos = 0;
    peer = [&, offered = false](const SeenHeader& h) mutable {
        if (h.type == ZRINIT && !offered) {
            offered = true;
            Bytes out = zsinit(attention);
            append(out, zfile(bytesOf("f"), content.size()));
            say(out);
        } else if (h.type == ZRPOS && ++rpos == 1) {
            // The first subpacket comes damaged; the sender streams on.
            Bytes out = bin32Header(ZDATA, 0);
            Bytes bad = subpacket(bytesOf("abc"), ZCRCG);
            bad[0] ^= 0x01;
            append(out, bad);
            say(out);
        } else if (h.type == ZRPOS) {
            say(fileFrom(content, h.pos()));
        } else {
            endBatch(h);
        }
    };
    receiveSession(&s);
    EXPECT_EQ(errorPending, 0u) << errorText;
    EXPECT_EQ(workFiles(), (std::map<std::string, std::string>{{"f", content}}));
    EXPECT_EQ(rpos, 2);
    // "AT" CR once, straight before the second ZRPOS, after a second's pause.
    const std::string written(line.written.begin(), line.written.end());
    const std::string zrpos = "**\x18" "B09";
    const auto first = written.find(zrpos);
    const auto second = written.find(zrpos, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(occurrences(written, "AT\r"), 1);
    EXPECT_EQ(written.substr(second - 3, 3), "AT\r");
    EXPECT_EQ(written.substr(first - 3, 3).find("AT"), std::string::npos);
    EXPECT_EQ(std::count(line.sleeps.begin(), line.sleeps.end(), 1000u), 1);
}

// Garbage in place of the data after our ZRPOS: each search in vain asks
// again, counted against the retries, so the call ends within about a
// minute with the search's error, however fast the garbage comes.
TEST_F(Hostile, GarbageInTheDataEndsTheFileWithinAMinute) {
    const Bytes noise = noiseWithoutPads();
    for (double rate : {11520.0, 3600.0, 1000000.0}) {
        SCOPED_TRACE(rate);
        EndlessLine endless;
        endless.prefix = bin32Header(ZDATA, 0);
        endless.pattern = noise;
        endless.bytesPerSecond = rate;
        offerTaken();
        std::size_t zrpos = 0;
        {
            PlatformScope noisy(endless);
            receiveFile(&s);
            const std::string written(endless.written.begin(), endless.written.end());
            zrpos = static_cast<std::size_t>(occurrences(written, "**\x18" "B09"));
        }
        EXPECT_TRUE(isError(kZMD014NoHeader)) << errorText;
        const std::uint64_t tookMs = endless.now - endless.startMs;
        EXPECT_LE(tookMs, 70'000u);
        // The answer to the offer, then one for each retry.
        EXPECT_EQ(zrpos, 1u + 10u);
        fileRelease(&endpoint);
    }
}

// A ZDATA that answered our ZRPOS was lost: the sender streams on with no
// header. After its ZRPOS the receiver looks through what the line can hold
// (what it brings in two round trips, and the buffers at either end), not
// through the whole of a search's bound, before it asks again.
TEST_F(Hostile, AfterALostZdataTheDataIsAskedForAgainWithinWhatTheLineHolds) {
    struct AskedAt : EndlessLine {
        std::vector<std::uint64_t> zrposAt;  // bytes read when each ZRPOS went out
        std::size_t searchedTo = 0;
        APIRET DosWrite(HFILE h, const void* b, ULONG len, ULONG* actual) override {
            const APIRET rc = EndlessLine::DosWrite(h, b, len, actual);
            const std::string w(written.begin(), written.end());
            for (std::size_t at; (at = w.find("**\x18" "B09", searchedTo)) != std::string::npos;) {
                zrposAt.push_back(consumed);
                searchedTo = at + 1;
            }
            return rc;
        }
    };
    const Bytes block = zmf::pattern(1024, 5);
    for (double rate : {11520.0, 1000000.0}) {
        SCOPED_TRACE(rate);
        AskedAt line;
        line.prefix = bin32Header(ZDATA, 0);
        for (int i = 0; i < 8; ++i) append(line.prefix, subpacket(block, ZCRCG));
        append(line.prefix, zmf::subpacket(block, 'i', true, true));  // damaged
        line.pattern = subpacket(block, ZCRCG);  // its ZDATA lost
        line.bytesPerSecond = rate;
        offerTaken();
        {
            PlatformScope noisy(line);
            receiveFile(&s);
        }
        EXPECT_TRUE(isError(kZMD014NoHeader)) << errorText;
        // The offer's, the damaged subpacket's, then one for each search.
        ASSERT_GE(line.zrposAt.size(), 3u);
        for (std::size_t i = 2; i < line.zrposAt.size(); ++i)
            EXPECT_LE(line.zrposAt[i] - line.zrposAt[i - 1], 40u * 1024) << i;
        fileRelease(&endpoint);
    }
}

}  // namespace
