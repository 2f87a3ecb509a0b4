/*
 * Runs fuzz inputs against the engine inside one scratch tree per process. The first get() builds
 * the tree and installs the in-memory line; after that a target calls start(), drives the engine,
 * then calls finish(), which aborts if a file rule was broken. The session and endpoint are made
 * anew for a run, while the data buffer is carried over.
 */
#include "harness.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "diag/console.h"
#include "diag/latch.h"
#include "platform/platform.h"

namespace {

std::string root;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that is missing or can't be opened reads as an empty string, so finish() reports a
    // deleted target just as it does a changed one.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

[[noreturn]] void escaped(const char* what, const char* name) {
    std::fprintf(stderr, "fuzz: %s: %s\n", what, name);
    std::abort();
}

void removeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace

FuzzHarness& FuzzHarness::get() {
    static FuzzHarness h;
    return h;
}

FuzzHarness::FuzzHarness() {
    char templ[] = "/tmp/zarno-fuzz-XXXXXX";
    if (!::mkdtemp(templ)) std::abort();
    root = templ;
    // abort() doesn't run atexit handlers, so the tree of a failing run stays on disk.
    std::atexit(removeRoot);
    std::filesystem::create_directories(root + "/work");
    std::filesystem::create_directories(root + "/outside");
    std::ofstream(root + "/outside/target", std::ios::binary) << "precious";
    std::filesystem::create_symlink("../outside/target", root + "/work/link");
    if (::chdir((root + "/work").c_str()) != 0) std::abort();
    installPlatform(&line);
    initDefaults(&session);
    attach(&session, &endpoint);
    // start() overwrites the whole session, so the buffer pointer is kept here to be put back.
    buffer_ = session.bufStart;
    if (!buffer_) std::abort();
}

void FuzzHarness::start(const std::uint8_t* data, std::size_t size) {
    line.reset(data, size, "sent.dat");
    resetLatch();
    console.clear();
    conCapture(&console);
    session = ZMSession{};
    initDefaults(&session);
    session.timedReads = 1;
    session.bufStart = buffer_;
    session.endpoint = &endpoint;
    // Only the contents are replaced: the address already stored in session.endpoint stays good.
    endpoint = ZMEndpoint{};
    attachPort(&endpoint, &port);
}

void FuzzHarness::finish(const char* keep) {
    fileRelease(&endpoint);
    conCapture(nullptr);
    // Replaying one input by hand: ZARNO_FUZZ_ECHO=1 shows what the run said.
    static const bool echo = std::getenv("ZARNO_FUZZ_ECHO") != nullptr;
    if (echo) std::fprintf(stderr, "%s[latched: %s]\n", console.c_str(), errorPending ? errorText : "");
    if (slurp(root + "/outside/target") != "precious") escaped("outside file changed", "target");
    DIR* d = ::opendir(root.c_str());
    int entries = 0;
    while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
    ::closedir(d);
    if (entries != 2) escaped("new entry beside the current directory", root.c_str());
    d = ::opendir((root + "/outside").c_str());
    entries = 0;
    while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
    ::closedir(d);
    if (entries != 1) escaped("new entry outside", "outside");

    d = ::opendir(".");
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        // lstat looks at the entry itself, so a symbolic link made by the run fails the
        // regular-file check even if it leads to a regular file.
        struct stat st{};
        if (::lstat(n, &st) != 0) escaped("vanished", n);
        if (std::strcmp(n, "link") == 0) {
            if (!S_ISLNK(st.st_mode)) escaped("link replaced", n);
            continue;
        }
        if (!S_ISREG(st.st_mode)) escaped("not a regular file", n);
        for (const char* c = n; *c; ++c) {
            // Where char is signed, 0xE9 would be -23 and count as below 0x20; as unsigned it is
            // 233 and passes.
            const auto b = static_cast<unsigned char>(*c);
            if (b < 0x20 || b == 0x7F) escaped("a control byte in a file name", n);
        }
        if (keep && std::strcmp(n, keep) == 0) continue;
        ::unlink(n);
    }
    ::closedir(d);
    resetLatch();
}
