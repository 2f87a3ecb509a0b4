#include "zmodem/sender.h"

#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "zmodem/reader.h"
#include "zmodem/writer.h"

namespace {

constexpr int kRetries = 10;

// How long a ZRINIT that answers our offer is given for another header to
// begin behind it, and how many such ZRINITs in a pile are read through
// before the offer is made again.
constexpr ULONG kBehindMs = 500;
constexpr int kPileMax = 100;

// Once its retries are spent, a wait for one header type (ZFIN when closing,
// ZRINIT after ZEOF) still reads past headers of other types; a peer that
// sends nothing else ends the wait after this many more, as if it had gone
// silent. A peer that follows the protocol answers long before.
constexpr int kOtherHeadersAfterRetries = 10;

// A receiver reading through a deep line's worth of data it throws away asks
// again for the same position every so often; this many such repeats of the
// position of a subpacket awaiting its ZACK are not counted as repositions
// without progress.
constexpr int kRepeatsMax = 2 * kRetries;

void moveTo(ZMSession* s, std::uint32_t position) {
    fileSeek(s, s->endpoint, position);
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
    return fileReadBlock(s, s->endpoint, s->bufStart, room < length ? room : length,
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
    const ULONG count = linkPeek(s, s->endpoint, &waiting);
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
        if (!fileReadBlock(s, s->endpoint, s->bufStart, want, &s->dataLen)) break;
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
// kRetries; a receiver that never answers fails the file in words rather
// than have its next answer taken for another file's. False with the error
// latched.
bool offerFile(ZMSession* s) {
    // What still waits from the receiver was said before it saw this offer.
    linkPurge(s, s->endpoint);
    s->cancelRun = 0;
    int offers = 0;
    int passedOver = 0;
    for (bool offer = true;;) {
        if (offer) {
            if (++offers > kRetries) break;
            conPrintf("sending ZFILE\n");
            sendZFILE(s);
        }
        offer = true;
        getHeader(s);
        if (errorPending) {
            // A damaged answer is most likely the ZRPOS: offer again, and
            // the receiver answers again.
            if (!readTimedOut() && !headerDamaged()) return false;
            showError();
            continue;
        }
        switch (s->header.headerType) {
            case ZRPOS:
            case ZSKIP:
                return true;
            case ZCRC:
                // The receiver checks a file it holds against ours before it
                // answers the offer.
                answerCrc(s);
                if (errorPending) return false;
                offer = false;
                break;
            case ZRINIT:
                if (linkAwaitInput(s, s->endpoint, kBehindMs) > 0 && ++passedOver <= kPileMax)
                    offer = false;
                break;
            default:
                break;
        }
    }
    reportError(kZMD016NotSent, s->fileName, "the receiver never answered its offer");
    sendAbort(s);
    return false;
}

}  // namespace

void sendSession(ZMSession* s) {
    linkPurge(s, s->endpoint);
    s->cancelRun = 0;  // the bytes thrown away break a run of CAN
    sendRz(s);
    int retries = 0;
    bool done = false;
    while (!errorPending && !done && retries < kRetries) {
        conPrintf("sending ZRQINIT\n");
        sendZRQINIT(s);
        conPrintf("getting ZMHeader\n");
        getHeader(s);
        if (errorPending) {
            if (readTimedOut() || headerDamaged()) {
                showError();
                ++retries;
            }
            continue;
        }
        switch (s->header.headerType) {
            case ZCANCEL:
                reportError(kZMD010Cancel);
                done = true;
                break;
            case ZRINIT:
                takeReceiverFlags(s);
                s->filesSent = s->filesSkipped = 0;
                sendFiles(s);
                done = true;
                break;
            default:
                conPrintf("Unexpected header %d\n", s->header.headerType);
                ++retries;
                break;
        }
    }
    fileRelease(s, s->endpoint);
    if (errorPending) return;

    conPrintf("sending ZFIN\n");
    sendZFIN(s);
    retries = 0;
    int others = 0;
    bool finSeen = false;
    while (!errorPending && !finSeen) {
        getHeader(s);
        if (!errorPending && s->header.headerType == ZFIN) {
            finSeen = true;
        } else if (retries < kRetries && !searchGaveUp() && !farSideCancelled()) {
            showError();
            sendZFIN(s);
            ++retries;
        } else if (!errorPending && ++others >= kOtherHeadersAfterRetries) {
            reportError(kZMD009Timeout);
        }
    }
    if (errorPending) return;
    sendOverAndOut(s);
    s->ownBatchClosed = 1;
}

void sendFiles(ZMSession* s) {
    for (;;) {
        int opened = fileOpenNext(s, s->endpoint, s->fileName, &s->fileSize);
        if (errorPending || !opened) return;
        s->filePos = 0;
        if (!offerFile(s)) return;
        if (s->header.headerType == ZSKIP) {
            ++s->filesSkipped;
            continue;
        }
        // Whatever waits behind the ZRPOS was said before the receiver saw
        // our data: the rest of a pile of answers to the offer.
        linkPurge(s, s->endpoint);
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
    SenderState state = SM_SENDZDATA;
    int waits = 0;
    bool finished = false;
    // The furthest position the receiver has asked for or acknowledged. A
    // reposition that asks for nothing beyond it, or for a place past the
    // file's end, brings no new data through: a receiver that answers every
    // ZEOF with ZRPOS 0, or a line that damages every subpacket, would keep
    // us sending the same data for ever.
    std::uint32_t furthest = s->filePos;
    int stalls = 0;
    auto reached = [&](std::uint32_t position) {
        if (position > furthest && position <= s->fileSize) {
            furthest = position;
            stalls = 0;
        }
    };
    // A subpacket that ends with ZCRCW waits for its ZACK before more data
    // goes out: after a reposition (the line may still hold data the
    // receiver throws away; more of it behind that would only be thrown away
    // too), after a damaged header from the receiver (most likely a ZRPOS),
    // and at the end of every segment that the receiver's buffer allows.
    bool syncNext = false;
    std::uint32_t syncFrom = 0;  // where the subpacket awaiting its ZACK began
    int syncTries = 0;
    int repeats = 0;  // ZRPOS for the subpacket awaiting its ZACK
    bool repeat = false;
    bool acked = false;
    // Once a ZEOF has gone out, a ZRINIT says the receiver has taken the
    // whole file, whatever we were doing after a late reposition: a stale
    // ZRPOS that met our ZEOF on the line must not make us send again what
    // it already has.
    bool zeofSent = false;
    auto endAccepted = [&](const ZMSession* session) {
        return zeofSent && session->header.headerType == ZRINIT;
    };
    std::uint32_t segment = 0;  // data bytes since the last ZDATA header
    const std::uint32_t limit = segmentLimit(s);
    while (!errorPending && !finished) {
        switch (state) {
            case SM_SENDZDATA:
                conPrintf("in SM_SENDZDATA\n");
                if (readBlock(s)) {
                    // After a reposition that came once the stream had ended,
                    // a full block means the file goes on: stream it to its
                    // end. Sending one block and ZEOF would put ZEOF short of
                    // the end, and a receiver takes that as the file's length.
                    if (s->dataLen == blockLength(s)) s->streaming = 1;
                    // Resumed after a ZACK, a short block is the file's last.
                    if (acked && s->dataLen < blockLength(s)) s->streaming = 0;
                    acked = false;
                    sendZDATA(s);
                    segment = 0;
                    state = SM_SENDDATA;
                } else {
                    state = SM_SENDZEOF;
                }
                break;
            case SM_SENDDATA:
                conPrintf("in SM_SENDDATA\n");
                while (!errorPending && state == SM_SENDDATA) {
                    // A receiver that cannot take data while it writes to its
                    // disk would lose a ZEOF that follows the last subpacket
                    // at once: that one waits for its ZACK too.
                    if (!s->streaming && !s->receiverOverlaps) s->streaming = 1;
                    segment += s->dataLen;
                    s->awaitAck = s->streaming &&
                                  (syncNext || (limit != 0 && segment + blockLength(s) > limit));
                    syncFrom = s->filePos;
                    conPrintf("calling sendDATA\n");
                    sendDATA(s);
                    if (s->awaitAck) {
                        s->awaitAck = 0;
                        syncNext = false;
                        state = SM_WAITZACK;
                        break;
                    }
                    conPrintf("immediate\n");
                    pollHeader(s);
                    conPrintf("fin\n");
                    if (!errorPending && s->header.headerType == ZRPOS) {
                        state = SM_ACTIONRPOS;
                        break;
                    }
                    if (!errorPending && endAccepted(s)) {
                        finished = true;
                        break;
                    }
                    if (readTimedOut()) {
                        clearError();
                    } else if (headerDamaged()) {
                        showError();
                        syncNext = true;
                    }
                    if (errorPending) break;
                    if (!s->streaming) {
                        state = SM_SENDZEOF;
                        break;
                    }
                    readBlock(s);
                    if (s->dataLen < blockLength(s)) s->streaming = 0;
                }
                break;
            case SM_WAITZACK:
                getHeader(s);
                if (!errorPending && s->header.headerType == ZACK) {
                    reached(headerPosition(s->header));
                    syncTries = 0;
                    repeats = 0;
                    acked = true;
                    state = SM_SENDZDATA;
                } else if (!errorPending && s->header.headerType == ZRPOS) {
                    // A receiver reading through what the line held of the
                    // old stream asks again for the same position at every
                    // stretch of it, before it reaches the subpacket on its
                    // way: such repeats are answered but are not counted as
                    // repositions without progress, up to a bound.
                    repeat = headerPosition(s->header) == syncFrom && ++repeats <= kRepeatsMax;
                    syncTries = 0;
                    state = SM_ACTIONRPOS;
                } else if (!errorPending && endAccepted(s)) {
                    finished = true;
                } else if (++syncTries >= kRetries) {
                    if (!errorPending) reportError(kZMD009Timeout);
                } else if (readTimedOut() || headerDamaged()) {
                    // The subpacket or its ZACK was lost: send it again. A
                    // receiver that has it already asks for what follows.
                    showError();
                    moveTo(s, syncFrom);
                    syncNext = true;
                    state = SM_SENDZDATA;
                }
                break;
            case SM_ACTIONRPOS: {
                conPrintf("in SM_ACTIONRPOS\n");
                const std::uint32_t asked = headerPosition(s->header);
                const std::uint32_t before = furthest;
                reached(asked);
                if (furthest == before && !repeat && ++stalls > kRetries) {
                    reportError(kZMD013NoProgress);
                    sendAbort(s);
                    break;
                }
                repeat = false;
                // Whatever else waits from the receiver was sent before it
                // saw our answer to this: more requests for the same place,
                // as it read through the stale stream. They are dropped, so
                // that one request is answered once; what still matters, it
                // says again.
                linkPurge(s, s->endpoint);
                s->cancelRun = 0;
                moveTo(s, asked);
                syncNext = true;
                state = SM_SENDZDATA;
                break;
            }
            case SM_SENDZEOF:
                conPrintf("in SM_SENDZEOF\n");
                zeofSent = true;
                sendZEOF(s);
                waits = 0;
                state = SM_WAITZRINIT;
                break;
            case SM_WAITZRINIT:
                conPrintf("in SM_WAITZRINIT\n");
                getHeader(s);
                if (!errorPending && s->header.headerType == ZRINIT) {
                    finished = true;
                } else if (!errorPending && s->header.headerType == ZRPOS) {
                    state = SM_ACTIONRPOS;
                } else {
                    ++waits;
                    if (waits < kRetries && !searchGaveUp() && !farSideCancelled()) {
                        // Silence: the ZEOF may have been damaged on its
                        // way, or the receiver's ZRPOS on its way here, and
                        // each side waits for the other: ask where it stands.
                        // A damaged header is most likely a ZRPOS that the
                        // receiver now waits on: unless another header has
                        // come behind it, ZNAK asks for it again.
                        const bool silence = readTimedOut();
                        const bool damaged = headerDamaged();
                        clearError();
                        if (silence) askWhereReceiverStands(s);
                        if (damaged && !headerWaiting(s)) sendZNAK(s);
                    } else if (!errorPending && waits >= kRetries + kOtherHeadersAfterRetries) {
                        reportError(kZMD009Timeout);
                    }
                }
                break;
        }
    }
}
