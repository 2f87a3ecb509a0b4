#include "binkp/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "binkp/cram.h"
#include "binkp/frame.h"
#include "binkp/messages.h"
#include "binkp/names.h"
#include "diag/console.h"
#include "diag/latch.h"
#include "diag/progress.h"
#include "diag/summary.h"

// The engine is two phases, the handshake and the batches, each a switch
// over the events of one source, nextEvent. It reads the next whole frame
// whatever the phase, shows the far side's M_NUL lines, ends the call on
// M_ERR and M_BSY, on silence past kSilenceMs, on a closed connection, and
// once too many frames in a row brought no file data. A phase sees the
// command frames it may act on, data frames, "try again" (nothing came in
// the time it gave) or "fatal" (a failure is latched).

namespace binkp {

namespace {

constexpr int kTryAgain = -1;
constexpr int kFatal = -2;
constexpr int kData = 0x100;

// The request file goes in data frames of this size.
constexpr std::size_t kSendBlock = 16 * 1024;
// Each wait with nothing to send looks again this often.
constexpr std::uint32_t kLookMs = 1000;

// What a frame without file data was, for the failure that ends a far side
// sending nothing else.
const char* const kIdleCommand = "a command";
const char* const kIdleEmpty = "an empty data frame";
const char* const kIdleNoFile = "data with no M_FILE";

// A text from the far side as the console shows it: bounded, controls
// escaped.
std::string visible(std::string_view text) {
    const std::string copy(text.substr(0, 200));
    return VisibleName(copy.c_str()).text;
}

// The lowest binkp version that has batches after the first.
bool batchesAfterFirst(std::string_view ver) {
    const std::size_t at = ver.find("binkp/");
    if (at == std::string_view::npos) return false;
    int major = 0, minor = 0;
    const std::string rest(ver.substr(at + 6, 16));
    if (std::sscanf(rest.c_str(), "%d.%d", &major, &minor) != 2) return false;
    return major > 1 || (major == 1 && minor >= 1);
}

// Whether one of the addresses of an M_ADR is the node asked for, as
// ZONE:NET/NODE[.POINT][@DOMAIN] with no point or point 0.
bool addressesInclude(std::string_view addresses, int net, int node) {
    std::size_t at = 0;
    while (at < addresses.size()) {
        const std::size_t end = addresses.find(' ', at);
        const std::string word(addresses.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? addresses.size() : end + 1;
        int zone = 0, n = 0, f = 0, point = 0;
        if (std::sscanf(word.c_str(), "%d:%d/%d.%d", &zone, &n, &f, &point) >= 3 && n == net &&
            f == node && point == 0)
            return true;
    }
    return false;
}

class Engine {
public:
    Engine(Line& line, Store& store, const Call& call) : line_(line), store_(store), call_(call) {}
    Outcome run();

private:
    // The file the far side is sending, for as long as it lasts.
    struct Incoming {
        enum class State { None, Receiving, Passing, Whole } state = State::None;
        FileArgs args;     // as offered, the name as it travels
        std::string name;  // decoded
        std::uint64_t got = 0;
        // While passing over a file skipped or asked for again: the data
        // still owed to it that may come before the far side reads our
        // answer, no more than kPassOverMax.
        std::uint64_t owed = 0;
    };
    // The request file, as it goes out.
    struct Outgoing {
        enum class State { None, Sending, Waiting, Done } state = State::None;
        FileArgs args;
        std::uint64_t at = 0;
    };
    struct Batch {
        bool eobSent = false;
        bool eobReceived = false;
        bool traffic = false;  // a file went either way
    };

    int nextEvent(std::uint32_t waitMs);
    bool spend(const char* what);
    bool send(int command, std::string_view argument);
    void fail(const char* words);
    void noteInformation(std::string_view text);

    bool handshake();
    bool sendPassword();
    bool batches();
    bool takeOffer();
    bool takeData(std::string_view data);
    bool finishWhole();
    void cutShort();
    void endShort(bool kept);
    bool startSending(std::uint64_t offset);
    bool sendBlock();
    bool answerToOurs(int command);

    Line& line_;
    Store& store_;
    const Call& call_;
    Outcome outcome_;

    // The call.
    std::uint32_t idleFrames_ = 0;
    std::uint32_t lastFrameMs_ = 0;
    std::uint32_t filesOffered_ = 0;
    bool farHasBatches_ = false;
    bool cramOffered_ = false;
    std::string challenge_;
    // The files received whole in this call, as offered ("name size time").
    std::set<std::string> received_;
    // A batch, a file each way, a frame.
    Batch batch_;
    Incoming in_;
    Outgoing out_;
    FrameReader reader_;
    Frame frame_{};
    unsigned char input_[64 * 1024];
    std::size_t inputAt_ = 0, inputEnd_ = 0;
    unsigned char block_[kSendBlock];
};

bool Engine::spend(const char* what) {
    if (++idleFrames_ <= kIdleFramesMax) return true;
    reportError(kBKP006NoFileData, static_cast<unsigned long>(idleFrames_), what);
    send(M_ERR, "too many frames without file data");
    return false;
}

bool Engine::send(int command, std::string_view argument) {
    std::string frame;
    appendCommand(frame, command, argument);
    if (line_.write(frame.data(), frame.size())) return true;
    reportError(kBKP010LineFailed);
    return false;
}

// Our own failure, told to the far side too, so its log says why.
void Engine::fail(const char* words) {
    reportError(kBKP008Damaged, words);
    send(M_ERR, words);
}

void Engine::noteInformation(std::string_view text) {
    conErrorf("called system: %s", visible(text).c_str());
    std::string challenge;
    if (cramMd5Challenge(text, &challenge)) {
        cramOffered_ = true;
        challenge_ = challenge;
    }
    if (text.substr(0, 4) == "VER ") farHasBatches_ = batchesAfterFirst(text);
}

int Engine::nextEvent(std::uint32_t waitMs) {
    if (reader_.ready()) reader_.next();
    const std::uint32_t startedMs = line_.nowMs();
    bool looked = false;
    for (;;) {
        if (inputAt_ < inputEnd_) {
            inputAt_ += reader_.feed(input_ + inputAt_, inputEnd_ - inputAt_);
        } else {
            const std::uint32_t now = line_.nowMs();
            const std::uint32_t silent = now - lastFrameMs_;
            if (silent >= kSilenceMs) {
                reportError(kBKP004Silent, static_cast<unsigned long>(kSilenceMs / 1000));
                send(M_ERR, "no frame for too long");
                return kFatal;
            }
            const std::uint32_t waited = now - startedMs;
            if (looked && waited >= waitMs) return kTryAgain;
            const std::uint32_t wait = waited < waitMs ? waitMs - waited : 0;
            const std::uint32_t left = kSilenceMs - silent;
            const long n = line_.read(input_, sizeof input_, wait < left ? wait : left);
            if (n < 0) {
                reportError(kBKP005Closed, reader_.midFrame() ? "in the middle of a frame"
                                                               : "before the session ended");
                return kFatal;
            }
            looked = true;
            inputAt_ = 0;
            inputEnd_ = static_cast<std::size_t>(n);
            continue;
        }
        if (!reader_.ready()) continue;
        lastFrameMs_ = line_.nowMs();
        frame_ = reader_.frame();
        if (!frame_.isCommand) return kData;
        switch (frame_.command) {
            case -1:
                fail("a command frame with no command");
                return kFatal;
            case M_ERR:
                reportError(kBKP001Refused, visible(frame_.body).c_str());
                return kFatal;
            case M_BSY:
                reportError(kBKP002Busy, visible(frame_.body).c_str());
                return kFatal;
            case M_NUL:
                noteInformation(frame_.body);
                if (!spend(kIdleCommand)) return kFatal;
                reader_.next();
                continue;
            default:
                if (!spend(kIdleCommand)) return kFatal;
                return frame_.command;
        }
    }
}

bool Engine::sendPassword() {
    if (call_.password.empty()) return send(M_PWD, "-");
    if (!cramOffered_) {
        reportError(kBKP003NoCram);
        send(M_ERR, "a password is not sent in the clear: CRAM-MD5 wanted");
        return false;
    }
    std::string answer = cramMd5Answer(call_.password, challenge_);
    const bool sent = send(M_PWD, answer);
    std::fill(answer.begin(), answer.end(), '\0');
    return sent;
}

bool Engine::handshake() {
    std::string greeting;
    appendCommand(greeting, M_NUL, "SYS " + std::string(call_.systemName));
    appendCommand(greeting, M_NUL, "ZYZ " + std::string(call_.sysop));
    appendCommand(greeting, M_NUL, "LOC " + std::string(call_.location));
    appendCommand(greeting, M_NUL, "VER zarno/" ZARNO_VERSION " binkp/1.1");
    appendCommand(greeting, M_ADR, call_.address);
    if (!line_.write(greeting.data(), greeting.size())) {
        reportError(kBKP010LineFailed);
        return false;
    }
    bool passwordSent = false;
    for (;;) {
        switch (nextEvent(kLookMs)) {
            case kFatal:
                return false;
            case M_ADR:
                conErrorf("called system: address %s",
                          visible(frame_.body.substr(std::min(frame_.body.find_first_not_of(' '),
                                                              frame_.body.size())))
                              .c_str());
                if (call_.net >= 0 && !addressesInclude(frame_.body, call_.net, call_.node))
                    conErrorf("the called system does not give %d/%d among its addresses; going on",
                              call_.net, call_.node);
                if (!passwordSent && !sendPassword()) return false;
                passwordSent = true;
                break;
            case M_OK:
                // An M_OK before we said who we are is no answer to us.
                if (!passwordSent) break;
                conErrorf("called system: session %s", visible(frame_.body).c_str());
                return true;
            case kData:
                if (!spend(kIdleNoFile)) return false;
                break;
            default:
                break;
        }
    }
}

bool Engine::startSending(std::uint64_t offset) {
    if (offset > out_.args.size) offset = out_.args.size;
    out_.args.offset = static_cast<std::int64_t>(offset);
    out_.at = offset;
    if (!send(M_FILE, formatFileArgs(out_.args, true))) return false;
    out_.state = out_.at < out_.args.size ? Outgoing::State::Sending : Outgoing::State::Waiting;
    return true;
}

bool Engine::sendBlock() {
    const std::uint64_t left = out_.args.size - out_.at;
    const std::size_t want = left < kSendBlock ? static_cast<std::size_t>(left) : kSendBlock;
    const long n = store_.readRequest(out_.at, block_, want);
    if (n <= 0 || static_cast<std::size_t>(n) > want) {
        reportError(kBKP012NoRequest, visible(call_.requestFile).c_str());
        send(M_ERR, "the request file could not be read");
        return false;
    }
    std::string frame;
    appendData(frame, block_, static_cast<std::size_t>(n));
    if (!line_.write(frame.data(), frame.size())) {
        reportError(kBKP010LineFailed);
        return false;
    }
    // A far side busy reading what we send need not answer meanwhile.
    lastFrameMs_ = line_.nowMs();
    out_.at += static_cast<std::uint64_t>(n);
    if (out_.at >= out_.args.size) out_.state = Outgoing::State::Waiting;
    return true;
}

// M_GOT, M_SKIP or M_GET: for our request file, or else nothing of ours.
bool Engine::answerToOurs(int command) {
    FileArgs args;
    std::string name;
    if (out_.state == Outgoing::State::None || out_.state == Outgoing::State::Done ||
        !parseFileArgs(frame_.body, command == M_GET, &args) || !unescapeName(args.name, &name) ||
        name != call_.requestFile || args.size != out_.args.size)
        return true;
    const std::string shown = visible(call_.requestFile);
    if (command == M_GOT) {
        out_.state = Outgoing::State::Done;
        outcome_.requestTaken = true;
        conPrintf("sent %s\n", shown.c_str());
    } else if (command == M_SKIP) {
        out_.state = Outgoing::State::Done;
        outcome_.requestRefused = true;
        conPrintf("the called system refused %s\n", shown.c_str());
        conErrorf("the called system did not take the request file %s", shown.c_str());
    } else {
        return startSending(args.offset < 0 ? 0 : static_cast<std::uint64_t>(args.offset));
    }
    return true;
}

void Engine::cutShort() { endShort(store_.drop()); }

// The file being received ended short of whole; `kept`: what came of it
// stays as a partial.
void Engine::endShort(bool kept) {
    progressEnd(static_cast<std::uint32_t>(in_.got), line_.nowMs(), false);
    summaryCutShort(in_.name.c_str(), in_.got, in_.args.size, kept);
    in_.state = Incoming::State::None;
}

bool Engine::finishWhole() {
    // A file that could not be kept is gone with the failure.
    if (!store_.closeWhole()) {
        endShort(false);
        reportError(kBKP009SaveFailed, visible(in_.name).c_str());
        send(M_ERR, "a file could not be saved");
        return false;
    }
    progressEnd(static_cast<std::uint32_t>(in_.got), line_.nowMs(), true);
    summaryReceived(in_.name.c_str(), in_.got);
    in_.state = Incoming::State::Whole;
    const std::string got = formatFileArgs(in_.args, false);
    received_.insert(got);
    return send(M_GOT, got);
}

bool Engine::takeOffer() {
    FileArgs args;
    if (!parseFileArgs(frame_.body, true, &args)) {
        fail("an M_FILE that names no file, size, date and offset");
        return false;
    }
    if (in_.state == Incoming::State::Receiving) cutShort();
    if (++filesOffered_ > kFilesMax) {
        reportError(kBKP011TooManyFiles, static_cast<unsigned long>(kFilesMax));
        send(M_ERR, "too many files");
        return false;
    }
    batch_.traffic = true;
    in_ = Incoming{};
    in_.args = args;
    const char* why = unescapeName(args.name, &in_.name) ? nameRefusal(in_.name) : "a path in the name";
    if (!why) why = store_.refusal(in_.name.c_str());
    const std::uint64_t from = args.offset > 0 ? static_cast<std::uint64_t>(args.offset) : 0;
    in_.owed = args.offset >= 0 && from < args.size ? std::min(args.size - from, kPassOverMax) : 0;
    in_.state = Incoming::State::Passing;
    const std::string shown = visible(in_.name);
    // The same file again (a sender may queue a file twice): we have it.
    // Received a second time, the M_GOT for the first could be taken by
    // the sender for the second, which it would then stop sending.
    if (received_.count(formatFileArgs(args, false))) {
        conPrintf("already received %s\n", shown.c_str());
        return send(M_GOT, formatFileArgs(args, false));
    }
    if (why) {
        conPrintf("skipping %s: %s\n", shown.c_str(), why);
        summarySkipped(in_.name.c_str(), why);
        return send(M_SKIP, formatFileArgs(args, false));
    }
    // Nothing is taken up from an earlier call: binkp cannot prove a
    // partial file, so an offer from further on is asked for from 0.
    if (args.offset != 0) {
        FileArgs fromStart = args;
        fromStart.offset = 0;
        return send(M_GET, formatFileArgs(fromStart, true));
    }
    if (!store_.create(in_.name.c_str(), args.size, args.time)) {
        conPrintf("skipping %s: could not be created here\n", shown.c_str());
        summarySkipped(in_.name.c_str(), "could not be created here");
        return send(M_SKIP, formatFileArgs(args, false));
    }
    conPrintf("receiving %s\n", shown.c_str());
    in_.state = Incoming::State::Receiving;
    const std::uint32_t announced = args.size <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(args.size) : 0;
    progressBegin(in_.name.c_str(), announced, line_.nowMs());
    return args.size > 0 || finishWhole();
}

bool Engine::takeData(std::string_view data) {
    switch (in_.state) {
        case Incoming::State::Receiving:
            if (data.size() > in_.args.size - in_.got) {
                const std::string shown = visible(in_.name);
                cutShort();
                reportError(kBKP007TooLong, static_cast<unsigned long long>(in_.args.size),
                            shown.c_str());
                send(M_ERR, "more data than the file's size");
                return false;
            }
            if (data.empty()) return spend(kIdleEmpty);
            if (!store_.write(data.data(), data.size())) {
                const std::string shown = visible(in_.name);
                cutShort();
                reportError(kBKP009SaveFailed, shown.c_str());
                send(M_ERR, "a file could not be saved");
                return false;
            }
            idleFrames_ = 0;
            in_.got += data.size();
            progressAt(static_cast<std::uint32_t>(in_.got), line_.nowMs());
            return in_.got < in_.args.size || finishWhole();
        case Incoming::State::Whole:
            if (data.empty()) return spend(kIdleEmpty);
            // The file has all it announced; what follows it is damage. What
            // stands on disk is what was announced.
            reportError(kBKP007TooLong, static_cast<unsigned long long>(in_.args.size),
                        visible(in_.name).c_str());
            send(M_ERR, "more data than the file's size");
            return false;
        case Incoming::State::Passing:
            // Data already on its way when we skipped the file or asked for
            // it again, no more than it announced and than the line holds;
            // past that, it is data with no file.
            if (!data.empty() && data.size() <= in_.owed) {
                in_.owed -= data.size();
                return true;
            }
            return spend(data.empty() ? kIdleEmpty : kIdleNoFile);
        case Incoming::State::None:
            break;
    }
    return spend(data.empty() ? kIdleEmpty : kIdleNoFile);
}

bool Engine::batches() {
    for (bool first = true;; first = false) {
        batch_ = Batch{};
        if (first && !call_.requestFile.empty()) {
            out_ = Outgoing{};
            out_.args.name = escapeName(call_.requestFile);
            const std::string name(call_.requestFile);
            if (!store_.openRequest(name.c_str(), &out_.args.size, &out_.args.time)) {
                reportError(kBKP012NoRequest, visible(name).c_str());
                send(M_ERR, "the request file could not be read");
                return false;
            }
            conPrintf("sending %s\n", visible(name).c_str());
            batch_.traffic = true;
            if (!startSending(0)) return false;
        }
        for (;;) {
            if (out_.state == Outgoing::State::Sending && !sendBlock()) return false;
            const bool ours = out_.state == Outgoing::State::Sending || out_.state == Outgoing::State::Waiting;
            if (!ours && !batch_.eobSent) {
                if (!send(M_EOB, "")) return false;
                batch_.eobSent = true;
            }
            if (batch_.eobSent && batch_.eobReceived) break;
            const int event = nextEvent(out_.state == Outgoing::State::Sending ? 0 : kLookMs);
            switch (event) {
                case kFatal:
                    return false;
                case kData:
                    if (!takeData(frame_.body)) return false;
                    break;
                case M_FILE:
                    if (!takeOffer()) return false;
                    break;
                case M_GOT:
                case M_SKIP:
                case M_GET:
                    if (!answerToOurs(event)) return false;
                    break;
                case M_EOB:
                    // A file not whole by the far side's end of batch never will be.
                    if (in_.state == Incoming::State::Receiving) cutShort();
                    in_ = Incoming{};
                    batch_.eobReceived = true;
                    break;
                default:
                    break;
            }
        }
        if (out_.state == Outgoing::State::Done) out_ = Outgoing{};
        if (!batch_.traffic || !farHasBatches_) return true;
    }
}

Outcome Engine::run() {
    lastFrameMs_ = line_.nowMs();
    if (handshake()) batches();
    // A call that ended in the middle of a file: it does not take its name.
    if (in_.state == Incoming::State::Receiving) cutShort();
    return outcome_;
}

}  // namespace

Outcome runCall(Line& line, Store& store, const Call& call) {
    const auto engine = std::make_unique<Engine>(line, store, call);
    return engine->run();
}

}  // namespace binkp
