// SPDX-License-Identifier: MIT
// A scripted binkp answerer for the engine's tests, and the things the
// engine runs on: a line in memory with a clock the test moves (a wait
// costs no time), and a store that keeps files in memory. The far side
// answers as a polite answerer does (M_OK to M_PWD, M_GOT to a whole file,
// its batches on our M_EOBs) and records every frame we send; a test gives
// it the bytes of each batch, hostile or not.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "binkp/engine.h"
#include "binkp/frame.h"
#include "binkp/names.h"

namespace binkp_test {

inline std::string cmd(int command, const std::string& argument) {
    std::string out;
    binkp::appendCommand(out, command, argument);
    return out;
}

// Data frames as long as frames go; an empty text gives one empty frame.
inline std::string data(const std::string& bytes) {
    std::string out;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(bytes.size() - at, binkp::kMaxFrameBody);
        binkp::appendData(out, bytes.data() + at, n);
        at += n;
    } while (at < bytes.size());
    return out;
}

// An offer and its whole data, as a sender sends them.
inline std::string file(const std::string& travellingName, const std::string& bytes,
                        std::int64_t time = 1700000000, std::int64_t offset = 0) {
    return cmd(binkp::M_FILE, travellingName + " " + std::to_string(bytes.size()) + " " +
                                  std::to_string(time) + " " + std::to_string(offset)) +
           (bytes.empty() ? "" : data(bytes));
}

inline std::string everyByte(std::size_t length) {
    std::string s(length, '\0');
    for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

struct Sent {
    int command;
    std::string argument;
    bool operator==(const Sent&) const = default;
};

class FarSide {
public:
    std::string greeting = cmd(binkp::M_NUL, "SYS Far Test System") +
                           cmd(binkp::M_NUL, "ZYZ Far Sysop") +
                           cmd(binkp::M_NUL, "LOC Far Away") +
                           cmd(binkp::M_NUL, "VER testside/1.0 binkp/1.1") +
                           cmd(binkp::M_ADR, "2:5020/1@fidonet");
    std::string answerToPassword = cmd(binkp::M_OK, "non-secure");
    // What it sends in each batch before its M_EOB, on our M_EOB of that
    // batch; a batch past these is empty.
    std::vector<std::string> batches;
    // Its M_EOB after each batch's bytes.
    bool sendsEob = true;
    // Once the script is sent: more bytes each time the line is empty
    // (nullptr: none).
    std::function<std::string()> endless;
    // It closes the connection once it has sent its answer to this M_EOB
    // of ours (0: never).
    int closesAfterEob = 0;
    bool closes() const { return closesAfterEob > 0 && eobs >= closesAfterEob; }
    // Bytes to send in answer to one of our commands, after the usual.
    std::function<std::string(const Sent&)> react;
    // Where it has the file we offer first from: it asks for the rest with
    // M_GET and passes over our data until we offer it again.
    std::int64_t asksFrom = -1;

    // What we sent it.
    std::vector<Sent> ours;
    std::string requestBytes;
    int eobs = 0;

    std::string onBytes(const void* bytes, std::size_t length) {
        std::string answer;
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t at = 0; at < length;) {
            at += reader_.feed(p + at, length - at);
            if (!reader_.ready()) continue;
            const binkp::Frame f = reader_.frame();
            if (f.isCommand) {
                answer += onCommand({f.command, std::string(f.body)});
            } else {
                requestBytes.append(f.body);
                received_ += f.body.size();
                if (receiving_ && received_ >= offered_.size) {
                    receiving_ = false;
                    answer += cmd(binkp::M_GOT, binkp::formatFileArgs(offered_, false));
                }
            }
            reader_.next();
        }
        return answer;
    }

    std::vector<Sent> oursOf(int command) const {
        std::vector<Sent> out;
        for (const Sent& s : ours)
            if (s.command == command) out.push_back(s);
        return out;
    }

private:
    std::string onCommand(const Sent& s) {
        ours.push_back(s);
        std::string answer;
        switch (s.command) {
            case binkp::M_PWD:
                answer = answerToPassword;
                break;
            case binkp::M_FILE:
                if (binkp::parseFileArgs(s.argument, true, &offered_)) {
                    if (asksFrom >= 0) {
                        binkp::FileArgs rest = offered_;
                        rest.offset = asksFrom;
                        asksFrom = -1;
                        receiving_ = false;
                        answer = cmd(binkp::M_GET, binkp::formatFileArgs(rest, true));
                        break;
                    }
                    received_ = offered_.offset > 0 ? static_cast<std::uint64_t>(offered_.offset) : 0;
                    receiving_ = received_ < offered_.size;
                    if (!receiving_) answer = cmd(binkp::M_GOT, binkp::formatFileArgs(offered_, false));
                }
                break;
            case binkp::M_EOB:
                ++eobs;
                if (static_cast<std::size_t>(eobs) <= batches.size()) answer = batches[eobs - 1];
                if (sendsEob) answer += cmd(binkp::M_EOB, "");
                break;
            default:
                break;
        }
        if (react) answer += react(s);
        return answer;
    }

    binkp::FrameReader reader_;
    binkp::FileArgs offered_;
    std::uint64_t received_ = 0;
    bool receiving_ = false;
};

// The line in memory: what the far side sends waits to be read; a read that
// finds nothing moves the clock on by its wait, so a minute of silence
// costs no time. `chunk` bounds each read, to cut frames anywhere.
class MemoryLine : public binkp::Line {
public:
    explicit MemoryLine(FarSide& far) : far_(far) {}
    std::size_t chunk = 64 * 1024;
    std::uint32_t clock = 0;
    // What each of the far side's endless sendings costs in time.
    std::uint32_t endlessMs = 0;
    std::string written;  // every byte we sent

    bool write(const void* bytes, std::size_t length) override {
        begin();
        written.append(static_cast<const char*>(bytes), length);
        pending_ += far_.onBytes(bytes, length);
        return true;
    }
    long read(void* buffer, std::size_t room, std::uint32_t waitMs) override {
        begin();
        if (at_ >= pending_.size() && far_.endless) {
            pending_.erase(0, at_);
            at_ = 0;
            pending_ += far_.endless();
            clock += endlessMs;
        }
        if (at_ < pending_.size()) {
            std::size_t n = pending_.size() - at_;
            if (n > room) n = room;
            if (n > chunk) n = chunk;
            std::memcpy(buffer, pending_.data() + at_, n);
            at_ += n;
            return static_cast<long>(n);
        }
        if (far_.closes()) return -1;
        clock += waitMs;
        return 0;
    }
    std::uint32_t nowMs() override { return clock; }

private:
    void begin() {
        if (begun_) return;
        begun_ = true;
        pending_ = far_.greeting;
    }
    FarSide& far_;
    std::string pending_;
    std::size_t at_ = 0;
    bool begun_ = false;
};

// Files in memory. Each received file is begun, written and then either
// whole or dropped; the test looks at what stands at the end.
class MemoryStore : public binkp::Store {
public:
    std::string requestName = "07E80001.REQ";
    std::string requestContent = "nodelist.zip\r\nfile list.txt\r\n";
    const char* refuses = nullptr;  // a further refusal of every name, or none
    bool createFails = false;
    bool keepsPartials = false;  // a file dropped with some of it keeps that
    bool overstatesReads = false;  // a read of the request says one byte more than it gave

    std::map<std::string, std::string> whole;    // name: bytes
    std::vector<std::string> dropped;            // names
    std::vector<std::string> created;            // names, in order
    std::map<std::string, std::int64_t> dates;
    bool open = false;

    const char* refusal(const char*) override { return refuses; }
    bool create(const char* name, std::uint64_t, std::int64_t unixTime) override {
        if (createFails) return false;
        open = true;
        current_ = name;
        bytes_.clear();
        created.push_back(name);
        dates[name] = unixTime;
        return true;
    }
    bool write(const void* bytes, std::size_t length) override {
        if (!open) return false;
        bytes_.append(static_cast<const char*>(bytes), length);
        return true;
    }
    bool closeWhole() override {
        if (!open) return false;
        whole[current_] = bytes_;
        open = false;
        return true;
    }
    bool drop() override {
        if (!open) return false;
        dropped.push_back(current_);
        open = false;
        return keepsPartials && !bytes_.empty();
    }
    bool openRequest(const char* name, std::uint64_t* size, std::int64_t* unixTime) override {
        if (requestName != name) return false;
        *size = requestContent.size();
        *unixTime = 1700000123;
        return true;
    }
    long readRequest(std::uint64_t offset, void* buffer, std::size_t length) override {
        if (offset > requestContent.size()) return -1;
        const std::size_t n = std::min<std::size_t>(length, requestContent.size() - offset);
        std::memcpy(buffer, requestContent.data() + offset, n);
        return static_cast<long>(n + (overstatesReads ? 1 : 0));
    }

private:
    std::string current_;
    std::string bytes_;
};

// Each frame goes when it is written, as on the program's own socket line.
inline void noDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The far side on a loopback socket, served by a thread of its own until we
// close or it closes.
class LoopbackFarSide {
public:
    explicit LoopbackFarSide(FarSide& far) : far_(far) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackFarSide() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
    }
    int port = 0;

private:
    static bool sendAll(int fd, const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    void serve() {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        noDelay(fd);
        bool open = sendAll(fd, far_.greeting);
        char buffer[64 * 1024];
        while (open && !far_.closes()) {
            // Once it sends for ever, it sends whenever we are silent.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, far_.endless ? 0 : 1000) == 0) {
                if (far_.endless) open = sendAll(fd, far_.endless());
                continue;
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            open = sendAll(fd, far_.onBytes(buffer, static_cast<std::size_t>(n)));
        }
        close(fd);
    }
    FarSide& far_;
    int listener_ = -1;
    std::thread thread_;
};

// A line on a loopback socket, as the engine's adapter will give it.
class SocketLine : public binkp::Line {
public:
    explicit SocketLine(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
        noDelay(fd_);
    }
    ~SocketLine() override {
        if (fd_ >= 0) close(fd_);
    }
    bool write(const void* bytes, std::size_t length) override {
        const auto* p = static_cast<const char*>(bytes);
        for (std::size_t at = 0; at < length;) {
            const ssize_t n = send(fd_, p + at, length - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    long read(void* buffer, std::size_t room, std::uint32_t waitMs) override {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(waitMs)) <= 0) return 0;
        const ssize_t n = recv(fd_, buffer, room, MSG_DONTWAIT);
        return n > 0 ? static_cast<long>(n) : -1;
    }
    std::uint32_t nowMs() override {
        using namespace std::chrono;
        return static_cast<std::uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

private:
    int fd_ = -1;
};

}  // namespace binkp_test
