// SPDX-License-Identifier: MIT
// A call over binkp: the port string that asks for one, and what the binkp
// engine runs on, the open line and the store of received files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "binkp/engine.h"
#include "diag/console.h"
#include "diag/latch.h"
#include "diag/summary.h"
#include "endpoint/endpoint.h"
#include "platform/signals.h"
#include "session/session.h"

bool overBinkp = false;

namespace {

constexpr char kBinkpPrefix[] = "binkp:";
constexpr char kBinkpPort[] = "24554";

// The line: the socket the call was placed on. A wait is bounded by the
// engine's own; a signal that ends the program ends the line for it.
class SocketLine : public binkp::Line {
public:
    SocketLine(ComPort* port, ZMEndpoint* endpoint) : port_(port), endpoint_(endpoint) {}

    bool write(const void* bytes, std::size_t length) override {
        if (ended()) return false;
        const auto* p = static_cast<const unsigned char*>(bytes);
        while (length > 0) {
            const ULONG piece = length < kPiece ? static_cast<ULONG>(length) : kPiece;
            if (comWrite(port_, p, piece) != piece) return false;
            p += piece;
            length -= piece;
        }
        // What was gathered goes now: the far side may be waiting for it.
        comWaitInput(port_, 0);
        return !ended();
    }

    long read(void* buffer, std::size_t room, std::uint32_t waitMs) override {
        const ULONG most = room < kPiece ? static_cast<ULONG>(room) : kPiece;
        if (ended()) return -1;
        if (ULONG n = comRead(port_, buffer, most); n > 0) return static_cast<long>(n);
        if (comEnded(port_)) return -1;
        if (waitMs == 0) return 0;
        comWaitInput(port_, waitMs);
        if (ended()) return -1;
        if (ULONG n = comRead(port_, buffer, most); n > 0) return static_cast<long>(n);
        return comEnded(port_) ? -1 : 0;
    }

    std::uint32_t nowMs() override { return linkMsCount(endpoint_); }

private:
    static constexpr ULONG kPiece = 0xFFFF;
    // The call ends by a signal: that is latched first, so that it is what
    // ends the call, not the line the engine then finds gone.
    static bool ended() { return endSignal() && (noteEndSignal(), true); }

    ComPort* port_;
    ZMEndpoint* endpoint_;
};

// The store: whole files only, the names the ZMODEM receiver refuses
// refused here too, and nothing taken up from an earlier call, since binkp
// has no proof of a partial file. The request file was opened before the
// call (the receiving directory may be another).
class ReceivedFiles : public binkp::Store {
public:
    ReceivedFiles(FileStore& store, int requestFd, const char* requestName)
        : store_(store), requestFd_(requestFd), requestName_(requestName) {}

    const char* refusal(const char* name) override {
        NameRefusal why{};
        if (offeredNameRefused(name, std::strlen(name) >= kStoreNameSize, &why)) return why.reason;
        const char* local = fileLocalName(name);
        // A second file of one name would replace the first unseen.
        if (store_.taken(local)) return "a file of that name came earlier in this call";
        if (store_.refuses(local)) return "what stands here under that name is no regular file";
        return nullptr;
    }

    bool create(const char* name, std::uint64_t size, std::int64_t unixTime) override {
        // The store counts a file's bytes as ZMODEM does, below 4 GiB.
        if (size > 0xFFFFFFFFu) {
            conErrorf("%s is 4 GiB or more, which zarno does not receive", VisibleName(name).text);
            return false;
        }
        StoreOffer offer;
        offer.hasLength = true;
        offer.length = static_cast<long long>(size);
        offer.date = unixTime > 0 ? unixTime : 0;
        std::uint32_t held = 0;
        return store_.create(fileLocalName(name), offer, Resume::No, &held);
    }

    bool write(const void* bytes, std::size_t length) override { return store_.write(bytes, length); }
    bool closeWhole() override { return store_.finish(); }
    // What arrived is kept as a partial by the ZMODEM receiver's rules (for
    // a later ZMODEM call; binkp takes none up), and the answer says so.
    bool drop() override {
        const bool kept = store_.receiving() && store_.keepsWhatArrived();
        store_.drop();
        return kept;
    }

    bool openRequest(const char* name, std::uint64_t* size, std::int64_t* unixTime) override {
        struct stat st{};
        if (requestFd_ < 0 || std::strcmp(name, requestName_) != 0 || ::fstat(requestFd_, &st) != 0)
            return false;
        *size = static_cast<std::uint64_t>(st.st_size);
        *unixTime = static_cast<std::int64_t>(st.st_mtime);
        return true;
    }

    long readRequest(std::uint64_t offset, void* buffer, std::size_t length) override {
        const ssize_t n = ::pread(requestFd_, buffer, length, static_cast<off_t>(offset));
        return n < 0 ? -1 : static_cast<long>(n);
    }

private:
    FileStore& store_;
    int requestFd_;
    const char* requestName_;
};

}  // namespace

bool binkpPortString(const char* portString, std::string* lineName) {
    const std::size_t prefix = std::strlen(kBinkpPrefix);
    if (strncasecmp(portString, kBinkpPrefix, prefix) != 0) return false;
    const std::string rest = portString + prefix;
    // The socket line of tcp:, with binkp's port where none is given: after
    // a host name or IPv4 address, after [an IPv6 address], and around an
    // IPv6 address given bare (more than one colon, no brackets).
    const std::size_t colon = rest.find(':');
    const bool bracketed = !rest.empty() && rest[0] == '[';
    std::string host = rest;
    if (bracketed) {
        if (rest.back() == ']') host += std::string(":") + kBinkpPort;
    } else if (colon == std::string::npos) {
        host += std::string(":") + kBinkpPort;
    } else if (rest.find(':', colon + 1) != std::string::npos) {
        host = "[" + rest + "]:" + kBinkpPort;
    }
    *lineName = "tcp:" + host;
    return true;
}

void binkpSession() {
    // The request file is opened where the dialogue wrote it; received
    // files go to the store's directory.
    const int requestFd =
        requestWritten ? ::open(requestName, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC) : -1;
    if (requestWritten && requestFd < 0)
        conErrorf("the request file %s: %s", requestName, std::strerror(errno));
    const std::string address = addressShown(ourAddress, kDefaultDomain);
    binkp::Call call;
    call.address = address;
    call.password = sessionPassword;
    call.requestFile = requestFd >= 0 ? requestName : "";
    call.net = destNet;
    call.node = destNode;
    SocketLine line(&comPort, &zmEndpoint);
    ReceivedFiles store(zmEndpoint.store, requestFd, requestName);
    const binkp::Outcome outcome = binkp::runCall(line, store, call);
    // A session refused, or ended before the request went, had no batch
    // of the called system's to tell of.
    summaryReceiving(outcome.requestTaken || !errorPending);
    if (requestFd >= 0) ::close(requestFd);
}
