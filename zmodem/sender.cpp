#include "zmodem/sender.h"

#include <cstring>
#include <initializer_list>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "zmodem/reader.h"
#include "zmodem/writer.h"

// The sender is four waits (the invitation, the offer, the data, the close),
// each a switch over the events of one source, nextAnswer: it reads the
// receiver's next header (while the data streams, only what is waiting),
// tells or clears each failure, and counts the wait's tries. A wait sees the
// header types it acts on, or one of the events below.

namespace {

constexpr int kRetries = 10;

// What the source gives a wait besides a header type.
constexpr int kSilence = -1;  // nothing came in time (polled: nothing was waiting)
constexpr int kDamaged = -2;  // a header failed its check
constexpr int kOther = -3;    // a header the wait has no use for, counted as a try where it counts
constexpr int kPassed = -4;   // the same, read past once the tries were spent
constexpr int kFatal = -5;    // an error stays latched: the sender ends

// Once its tries are spent, a wait still reads past this many headers of no
// use; the next ends it as silence would. A receiver that follows the
// protocol answers long before.
constexpr int kPassedMax = 10;

// How long a ZRINIT that answers our offer is given for another header to
// begin behind it, and how many answers to one offer (a pile of ZRINITs, or
// ZCRCs) are taken before the offer is made again.
constexpr ULONG kBehindMs = 500;
constexpr int kPileMax = 100;

// A receiver reading through a deep line's worth of data it throws away asks
// again for the same position every so often; this many such repeats of the
// position of a subpacket awaiting its ZACK are not counted as repositions
// without progress.
constexpr int kRepeatsMax = 2 * kRetries;

// A set of header types, one bit a type.
using Types = std::uint32_t;
constexpr Types typesOf(std::initializer_list<int> list) {
    Types t = 0;
    for (int type : list) t |= Types{1} << type;
    return t;
}

// How a wait listens.
struct Listen {
    Types acts;                   // the types it acts on
    bool poll = false;            // only what is waiting; nothing is counted
    bool quiet = false;           // failures are cleared without a word, not told
    bool othersTry = false;       // a header of no use spends a try
    bool lastTryRecovers = true;  // the failure that spends the last try is still a try
    bool actsOn(int type) const { return type < 32 && (acts >> type & 1); }
};

// The one source of the sender's events. A cancel, a search that gave up, a
// failure of the line, a failure past the tries and too many headers of no
// use are kFatal, with their error latched.
int nextAnswer(ZMSession* s, const Listen& listen) {
    if (listen.poll) {
        pollHeader(s);
    } else {
        getHeader(s);
    }
    if (!errorPending) {
        // A header of the cancel's type is the receiver's cancel too.
        if (s->header.headerType == ZCANCEL) {
            reportError(kZMD010Cancel);
            return kFatal;
        }
        if (listen.actsOn(s->header.headerType)) return s->header.headerType;
        if (listen.poll) return kOther;
        if (listen.othersTry && s->retries < kRetries) {
            ++s->retries;
            return kOther;
        }
        if (++s->othersPast <= kPassedMax) return listen.othersTry ? kPassed : kOther;
        reportError(kZMD009Timeout);
        return kFatal;
    }
    const bool silence = readTimedOut();
    if (!silence && !headerDamaged()) return kFatal;
    // Polled, damage is left latched for the wait to tell once its own
    // line is out.
    if (listen.poll) {
        if (silence) clearError();
        return silence ? kSilence : kDamaged;
    }
    ++s->retries;
    if (s->retries > kRetries || (s->retries == kRetries && !listen.lastTryRecovers)) return kFatal;
    if (listen.quiet) {
        clearError();
    } else {
        showError();
    }
    return silence ? kSilence : kDamaged;
}

bool triesSpent(const ZMSession* s) { return s->retries >= kRetries; }

void moveTo(ZMSession* s, std::uint32_t position) {
    fileSeek(s->endpoint, position);
    s->filePos = position;
}

// How many file bytes a subpacket carries: our block, or less where the
// receiver's buffer is smaller.
std::uint32_t blockLength(const ZMSession* s) {
    const std::uint32_t buffer = s->receiverBufLen;
    return buffer != 0 && buffer < s->blockSize ? buffer : s->blockSize;
}

// The most data between two acknowledged subpackets: the receiver's buffer,
// or one subpacket for a receiver that cannot take data while it writes to
// its disk; 0 for no limit.
std::uint32_t segmentLimit(const ZMSession* s) {
    if (s->receiverBufLen != 0) return blockLength(s) * (s->receiverBufLen / blockLength(s));
    return s->receiverOverlaps ? 0 : blockLength(s);
}

// The next block from filePos on. A file that grew past what a position can
// count while it was sent ends at 4 GiB - 1: nothing beyond travels.
int readBlock(ZMSession* s) {
    const std::uint32_t room = kMaxPosition - s->filePos;
    const std::uint32_t length = blockLength(s);
    return fileReadBlock(s->endpoint, s->bufStart, room < length ? room : length,
                         &s->dataLen);
}

// A receiver's ZRINIT says in ZF0 which bytes it wants escaped beyond the
// usual ones (a receiver that asks for control characters escaped may throw
// away the ones that come bare) and whether it takes data while it writes,
// and in ZP0 and ZP1 how much data it can hold.
void takeReceiverFlags(ZMSession* s) {
    const unsigned zf0 = s->header.headerData[3];
    s->escapeControls = (zf0 & kEscapeControls) != 0;
    s->escapeHighBit = (zf0 & kEscapeHighBit) != 0;
    s->receiverOverlaps = (zf0 & kCanOverlapIo) != 0;
    // CRC-16 lets one damaged subpacket in 65 536 through as good; on a
    // noisy line that is a corrupted file now and then, taken as whole.
    s->sendCrc32 = (zf0 & kCanCrc32) != 0;
    s->receiverBufLen = s->header.headerData[0] | s->header.headerData[1] << 8;
}

// Whether the start of another header is already waiting on the line.
bool headerWaiting(ZMSession* s) {
    const unsigned char* waiting = nullptr;
    const ULONG count = linkPeek(s->endpoint, &waiting);
    return count > 0 && std::memchr(waiting, ZPAD, count) != nullptr;
}

// Asks a receiver that has gone quiet after our ZEOF where it stands: the
// file's last block again, from its ZDATA on, then the ZEOF again. One that
// has the whole file answers a ZDATA short of its place with ZRPOS for the
// end, or takes the ZEOF and answers ZRINIT; one whose ZRPOS for a place
// further back was lost on the way answers the ZDATA, which is not at its
// place, at once with that ZRPOS again. The ZEOF alone would not do: such a
// receiver passes over a ZEOF that is not at its position and waits out a
// timeout of its own, and a ZEOF sent again at each of our shorter waits
// keeps that timeout from ever running out. The block carries real data
// (not an empty subpacket) because a receiver may keep a block that comes
// ahead of its place for when it gets there.
void askWhereReceiverStands(ZMSession* s) {
    const std::uint32_t end = s->filePos;
    const std::uint32_t block = blockLength(s);
    const std::uint32_t tail = end % block != 0 ? end % block : end < block ? end : block;
    moveTo(s, end - tail);
    if (!readBlock(s)) s->dataLen = 0;
    if (errorPending) return;
    sendZDATA(s);
    s->streaming = 0;
    sendDATA(s);
    moveTo(s, end);
    sendZEOF(s);
}

// Answers a receiver's ZCRC for the file offered: the CRC-32 of its first
// bytes, as many as the header asks about (the whole file for 0 or more).
void answerCrc(ZMSession* s) {
    const std::uint32_t asked = headerPosition(s->header);
    const std::uint32_t length = asked == 0 || asked > s->fileSize ? s->fileSize : asked;
    std::uint32_t crc = 0xFFFFFFFF;
    moveTo(s, 0);
    for (std::uint32_t at = 0; at < length && !errorPending;) {
        const std::uint32_t want = length - at < s->blockSize ? length - at : s->blockSize;
        if (!fileReadBlock(s->endpoint, s->bufStart, want, &s->dataLen)) break;
        crc = crc32Over(crc, s->bufStart, s->dataLen);
        at += s->dataLen;
    }
    moveTo(s, 0);
    if (!errorPending) sendZCRCAnswer(s, ~crc);
}

// Offers the open file until the receiver gives its word on this offer:
// ZRPOS (its header is left for the data) or ZSKIP. A ZRINIT that answers
// the offer is mostly one of a pile of them on the line (a receiver that
// repeated itself while our frames were lost or slow): while another header
// follows it at once, it is passed over; the last one brings the offer
// again. Silence, damage and other answers bring it again too, up to
// kRetries offers; a receiver that never answers fails the file in words
// rather than have its next answer taken for another file's. False with the
// error latched.
bool offerFile(ZMSession* s) {
    // What still waits from the receiver was said before it saw this offer.
    linkPurge(s->endpoint);
    s->cancelRun = 0;
    resetWait(s);
    const Listen listen{typesOf({ZRPOS, ZSKIP, ZCRC, ZRINIT})};
    int offers = 0;
    int heard = 0;  // answers taken without offering again
    while (++offers <= kRetries) {
        conPrintf("sending ZFILE\n");
        sendZFILE(s);
        for (bool waiting = true; waiting;) {
            waiting = false;
            switch (nextAnswer(s, listen)) {
                case kFatal:
                    return false;
                case ZRPOS:
                case ZSKIP:
                    return true;
                case ZCRC:
                    // The receiver checks a file it holds against ours before
                    // it answers the offer.
                    answerCrc(s);
                    if (errorPending) return false;
                    waiting = ++heard <= kPileMax;
                    break;
                case ZRINIT:
                    waiting = linkAwaitInput(s->endpoint, kBehindMs) > 0 && ++heard <= kPileMax;
                    break;
                default:
                    // Silence, damage (most likely the ZRPOS) or another
                    // answer: the offer again.
                    break;
            }
        }
    }
    reportError(kZMD016NotSent, s->fileName, "the receiver never answered its offer");
    sendAbort(s);
    return false;
}

// What the data machine keeps while one file is sent.
struct Run {
    ZMSession* s;
    // The furthest position the receiver has asked for or acknowledged. A
    // reposition that asks for nothing beyond it, or for a place past the
    // file's end, brings no new data through: a receiver that answers every
    // ZEOF with ZRPOS 0, or a line that damages every subpacket, would keep
    // us sending the same data for ever.
    std::uint32_t furthest;
    std::uint32_t limit;  // the most data between two acknowledged subpackets
    int stalls = 0;
    // A subpacket that ends with ZCRCW waits for its ZACK before more data
    // goes out: after a reposition (the line may still hold data the
    // receiver throws away; more of it behind that would only be thrown away
    // too), after a damaged header from the receiver (most likely a ZRPOS),
    // and at the end of every segment that the receiver's buffer allows.
    bool syncNext = false;
    std::uint32_t syncFrom = 0;  // where the subpacket awaiting its ZACK began
    int repeats = 0;             // ZRPOS for the subpacket awaiting its ZACK
    bool repeat = false;
    bool acked = false;
    // Once a ZEOF has gone out, a ZRINIT says the receiver has taken the
    // whole file, whatever we were doing after a late reposition: a stale
    // ZRPOS that met our ZEOF on the line must not make us send again what
    // it already has.
    bool zeofSent = false;
    std::uint32_t segment = 0;  // data bytes since the last ZDATA header

    void reached(std::uint32_t position) {
        if (position > furthest && position <= s->fileSize) {
            furthest = position;
            stalls = 0;
        }
    }
    Types endTypes() const { return zeofSent ? typesOf({ZRINIT}) : 0; }
};

SenderState startFrame(Run& r) {
    ZMSession* s = r.s;
    conPrintf("in SM_SENDZDATA\n");
    if (!readBlock(s)) return SM_SENDZEOF;
    // After a reposition that came once the stream had ended, a full block
    // means the file goes on: stream it to its end. Sending one block and
    // ZEOF would put ZEOF short of the end, and a receiver takes that as the
    // file's length.
    if (s->dataLen == blockLength(s)) s->streaming = 1;
    // Resumed after a ZACK, a short block is the file's last.
    if (r.acked && s->dataLen < blockLength(s)) s->streaming = 0;
    r.acked = false;
    sendZDATA(s);
    r.segment = 0;
    return SM_SENDDATA;
}

// The subpackets of one frame, each followed by a look at what the receiver
// has said meanwhile.
SenderState stream(Run& r) {
    ZMSession* s = r.s;
    conPrintf("in SM_SENDDATA\n");
    const Listen polled{typesOf({ZRPOS}) | r.endTypes(), true};
    for (;;) {
        // A receiver that cannot take data while it writes to its disk would
        // lose a ZEOF that follows the last subpacket at once: that one
        // waits for its ZACK too.
        if (!s->streaming && !s->receiverOverlaps) s->streaming = 1;
        r.segment += s->dataLen;
        s->awaitAck = s->streaming &&
                      (r.syncNext || (r.limit != 0 && r.segment + blockLength(s) > r.limit));
        r.syncFrom = s->filePos;
        conPrintf("calling sendDATA\n");
        sendDATA(s);
        if (s->awaitAck) {
            s->awaitAck = 0;
            r.syncNext = false;
            return SM_WAITZACK;
        }
        if (errorPending) return SM_SENDDATA;
        conPrintf("immediate\n");
        const int event = nextAnswer(s, polled);
        conPrintf("fin\n");
        if (event == kDamaged) showError();
        switch (event) {
            case kFatal:
                return SM_SENDDATA;
            case ZRPOS:
                return SM_ACTIONRPOS;
            case ZRINIT:
                return SM_FINISHED;
            case kDamaged:
                r.syncNext = true;
                break;
            default:  // nothing waiting, or a header of no use here
                break;
        }
        if (!s->streaming) return SM_SENDZEOF;
        readBlock(s);
        if (s->dataLen < blockLength(s)) s->streaming = 0;
    }
}

SenderState waitAck(Run& r) {
    ZMSession* s = r.s;
    const Listen listen{typesOf({ZACK, ZRPOS}) | r.endTypes(), false, false, true, false};
    for (;;) {
        switch (nextAnswer(s, listen)) {
            case kFatal:
                return SM_WAITZACK;
            case ZACK:
                r.reached(headerPosition(s->header));
                resetWait(s);
                r.repeats = 0;
                r.acked = true;
                return SM_SENDZDATA;
            case ZRPOS:
                // A receiver reading through what the line held of the old
                // stream asks again for the same position at every stretch
                // of it, before it reaches the subpacket on its way: such
                // repeats are answered but are not counted as repositions
                // without progress, up to a bound.
                r.repeat = headerPosition(s->header) == r.syncFrom && ++r.repeats <= kRepeatsMax;
                return SM_ACTIONRPOS;
            case ZRINIT:
                return SM_FINISHED;
            case kSilence:
            case kDamaged:
                // The subpacket or its ZACK was lost: send it again. A
                // receiver that has it already asks for what follows.
                moveTo(s, r.syncFrom);
                r.syncNext = true;
                return SM_SENDZDATA;
            default:
                break;
        }
    }
}

SenderState reposition(Run& r) {
    ZMSession* s = r.s;
    conPrintf("in SM_ACTIONRPOS\n");
    const std::uint32_t asked = headerPosition(s->header);
    const std::uint32_t before = r.furthest;
    r.reached(asked);
    if (r.furthest == before && !r.repeat && ++r.stalls > kRetries) {
        reportError(kZMD013NoProgress);
        sendAbort(s);
        return SM_ACTIONRPOS;
    }
    r.repeat = false;
    // Whatever else waits from the receiver was sent before it saw our
    // answer to this: more requests for the same place, as it read through
    // the stale stream. They are dropped, so that one request is answered
    // once; what still matters, it says again.
    linkPurge(s->endpoint);
    s->cancelRun = 0;
    moveTo(s, asked);
    resetWait(s);
    r.syncNext = true;
    return SM_SENDZDATA;
}

SenderState endFile(Run& r) {
    conPrintf("in SM_SENDZEOF\n");
    r.zeofSent = true;
    sendZEOF(r.s);
    resetWait(r.s);
    return SM_WAITZRINIT;
}

// After ZEOF: the receiver's ZRINIT, or a ZRPOS for data it still lacks.
SenderState waitEnd(Run& r) {
    ZMSession* s = r.s;
    conPrintf("in SM_WAITZRINIT\n");
    const Listen listen{typesOf({ZRINIT, ZRPOS}), false, true, true, false};
    switch (nextAnswer(s, listen)) {
        case ZRINIT:
            return SM_FINISHED;
        case ZRPOS:
            return SM_ACTIONRPOS;
        case kSilence:
            // The ZEOF may have been damaged on its way, or the receiver's
            // ZRPOS on its way here, and each side waits for the other: ask
            // where it stands.
            askWhereReceiverStands(s);
            break;
        case kDamaged:
            // Most likely a ZRPOS that the receiver now waits on: unless
            // another header has come behind it, ZNAK asks for it again.
            if (!headerWaiting(s)) sendZNAK(s);
            break;
        default:
            break;
    }
    return SM_WAITZRINIT;
}

}  // namespace

void sendSession(ZMSession* s) {
    linkPurge(s->endpoint);
    s->cancelRun = 0;  // the bytes thrown away break a run of CAN
    resetBatch(s);
    resetFrame(s);
    sendRz(s);
    resetWait(s);
    const Listen invitation{typesOf({ZRINIT}), false, false, true, true};
    for (bool done = false; !errorPending && !done && !triesSpent(s);) {
        conPrintf("sending ZRQINIT\n");
        sendZRQINIT(s);
        conPrintf("getting ZMHeader\n");
        switch (nextAnswer(s, invitation)) {
            case ZRINIT:
                takeReceiverFlags(s);
                sendFiles(s);
                done = true;
                break;
            case kOther:
                conPrintf("Unexpected header %d\n", s->header.headerType);
                break;
            default:  // told, or latched
                break;
        }
    }
    fileRelease(s->endpoint);
    if (errorPending) return;

    conPrintf("sending ZFIN\n");
    sendZFIN(s);
    resetWait(s);
    const Listen closing{typesOf({ZFIN}), false, false, true, true};
    for (bool closed = false; !closed;) {
        switch (nextAnswer(s, closing)) {
            case kFatal:
                return;
            case ZFIN:
                closed = true;
                break;
            case kPassed:
                break;
            default:  // silence, damage, another header: ZFIN again
                sendZFIN(s);
                break;
        }
    }
    sendOverAndOut(s);
    s->ownBatchClosed = 1;
}

void sendFiles(ZMSession* s) {
    for (;;) {
        resetFile(s);
        int opened = fileOpenNext(s->endpoint, s->fileName, &s->fileSize);
        if (errorPending || !opened) return;
        if (!offerFile(s)) return;
        if (s->header.headerType == ZSKIP) {
            ++s->filesSkipped;
            continue;
        }
        // Whatever waits behind the ZRPOS was said before the receiver saw
        // our data: the rest of a pile of answers to the offer.
        linkPurge(s->endpoint);
        s->cancelRun = 0;
        moveTo(s, headerPosition(s->header));
        sendFileData(s);
        if (errorPending) return;
        ++s->filesSent;
    }
}

void sendFileData(ZMSession* s) {
    s->streaming = 1;
    s->awaitAck = 0;
    conPrintf("in state machine\n");
    Run r{s, s->filePos, segmentLimit(s)};
    for (SenderState state = SM_SENDZDATA; !errorPending && state != SM_FINISHED;) {
        switch (state) {
            case SM_SENDZDATA:
                state = startFrame(r);
                break;
            case SM_SENDDATA:
                state = stream(r);
                break;
            case SM_WAITZACK:
                state = waitAck(r);
                break;
            case SM_ACTIONRPOS:
                state = reposition(r);
                break;
            case SM_SENDZEOF:
                state = endFile(r);
                break;
            case SM_WAITZRINIT:
                state = waitEnd(r);
                break;
            case SM_FINISHED:
                break;
        }
    }
}
