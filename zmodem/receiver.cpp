#include "zmodem/receiver.h"

#include <cstring>
#include <initializer_list>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/progress.h"
#include "diag/summary.h"
#include "endpoint/endpoint.h"
#include "endpoint/fileinfo.h"
#include "zmodem/reader.h"
#include "zmodem/writer.h"

// The receiver is four phases: before the batch (waiting for an offer), the
// offer (the file made, waiting for its first data), the proof of a partial
// file, and the data. Each is a switch over the events of one source,
// nextEvent: it reads the next header (or, in the data, subpacket), answers
// whatever the sender asks whatever the phase, passes over what the phase
// has no use for, and counts failures and frames that bring no file data.
// A phase sees only the header types it acts on, or one of the events
// below.

namespace {

constexpr int kRetries = 10;
constexpr std::ptrdiff_t kFileInfoLimit = 1024;  // the information ends before this

// What the event source gives a phase besides a header type.
constexpr int kTryAgain = -1;  // nothing came in time: the phase asks again
constexpr int kDamaged = -2;   // a header or a subpacket failed its check
constexpr int kFatal = -3;     // an error stays latched: the receiver ends
constexpr int kSubpacket = 0x100;  // a good data subpacket lies in the buffer
constexpr int kElsewhere = -4;     // a ZDATA for another position: asked for again

// In the data, each search for a header among bytes that keep coming looks
// this long before the sender is asked again: with the retries, a far side
// that sends nothing but garbage ends the call within about a minute.
constexpr std::uint32_t kDataSearchMs = 6'000;

// What a line holds in flight: the rate it brought this file's data at,
// over the round trip our first ZRPOS and the sender's ZDATA took, twice,
// and the buffers at either end. Never more than any search looks through.
constexpr std::uint32_t kBuffersHold = 32 * 1024;
struct LineHold {
    ULONG startMs;
    std::uint32_t startPos;
    ULONG roundTripMs;
    std::uint32_t bytes(ZMSession* s) const {
        const ULONG elapsed = linkMsCount(s->endpoint) - startMs;
        const std::uint64_t rate =
            elapsed > 0 ? std::uint64_t(s->filePos - startPos) * 1000 / elapsed : 0;
        const std::uint64_t held = kBuffersHold + rate * 2 * roundTripMs / 1000;
        return held < std::uint64_t(kHeaderSearchLimit) ? std::uint32_t(held)
                                                       : std::uint32_t(kHeaderSearchLimit);
    }
};

// Asks the sender for the data from filePos again, interrupting what it
// streams: with its attention string first, where it gave one.
void askAgain(ZMSession* s) {
    sendAttention(s);
    sendZRPOS(s);
}

// ZCRCW: the sender waits for this before it goes on (sz does so after
// every reposition); ZCRCQ: it wants to know we keep up, and its data goes
// on. Left unanswered, each costs a timeout and a ZRPOS.
void acknowledgeIfAsked(ZMSession* s) {
    if (s->dataEnd == ZCRCW || s->dataEnd == ZCRCQ) sendZACK(s);
}

// Frames that bring no file data, in a row: a sender that follows the
// protocol sends a few of them at most between two steps of ours, and one
// that sends nothing else must not keep us for ever.
constexpr std::uint32_t kIdleFramesMax = 100;

// After the closing ZFIN the far side's "OO" follows the end of its own ZFIN
// header (CR, LF, XON); this many bytes at most are passed over on the way.
constexpr int kOverAndOutScan = 32;

// After our "OO" to a repeat of its ZFIN, a far side with files to send
// starts its batch at once; one that stays silent this long has nothing.
constexpr ULONG kNothingSentMs = 4000;

// A sender answers ZCRC once it has read the bytes asked about from its
// disk. The wait allows 10 seconds and 1 more for every 8 MiB held: a disk
// (and CRC) as slow as 8 MiB/s still answers for 4 GiB within the 522
// seconds that gives. Nothing is taken up unproved, so a longer wait would
// only keep a silent far side longer.
constexpr ULONG kProofBaseMs = 10'000;
constexpr std::uint32_t kProofBytesPerSecond = 8u << 20;
ULONG proofWaitMs(std::uint32_t held) { return kProofBaseMs + held / kProofBytesPerSecond * 1000; }

// A set of header types, one bit a type; every type a phase acts on is
// below 32.
using Types = std::uint32_t;
constexpr Types typesOf(std::initializer_list<int> list) {
    Types t = 0;
    for (int type : list) t |= Types{1} << type;
    return t;
}
constexpr Types kEveryType = ~Types{0};

// Where the wait for an offer stands between two events.
enum class Await {
    Offer,          // the next offer, or the end of the batch
    OfferOrRepeat,  // the same, but a ZFIN may be the repeat of our own batch's
    AfterRepeat,    // "OO" answered that repeat: a silent far side has nothing
    EmptyWaits,     // an empty file was skipped: silence is a sender waiting for ZRPOS
    EmptyAsked,     // given ZRPOS 0: its empty data and its ZEOF at 0 end that file
};

// How a phase listens.
struct Listen {
    Types acts;                 // the types it acts on; others are passed over
    bool takesData = false;     // a subpacket is read while the frame goes on
    bool silenceWaits = false;  // silence is its own to wait out, no failure
    bool tellsHeaders = false;  // "getting header" lines around each header read
    Types withSubpacket = 0;    // acted on with their subpacket read (an offer's information)
    // ZDATA and ZEOF are acted on only at our position; elsewhere they bring
    // no file data (a ZDATA is asked for again while the wait has tries).
    bool placed = false;
    // Each one spends a try: the sender saying again what we answered (the
    // offer after our ZRPOS). Once the tries are spent, ZMD002 ends the wait.
    Types repeats = 0;
    Types idle = 0;                    // acted on, but still no file data
    static bool has(Types set, int type) { return type < 32 && (set >> type & 1); }
    bool actsOn(int type) const { return has(acts, type); }
};

// What a frame that brought no file data was, for the error that ends a
// far side sending nothing else.
const char* const kIdleHeader = "a header of no use here";
const char* const kIdleRequest = "a request";
const char* const kIdleInit = "a ZSINIT";
const char* const kIdleOfferAgain = "the same name offered again";
const char* const kIdleEmpty = "an empty subpacket";
const char* const kIdleElsewhere = "data for another position";
const char* const kIdleRestart = "a ZRQINIT";
const char* idleName(int type) { return type == ZRQINIT ? kIdleRestart : kIdleHeader; }

// Counts a frame that brought no file data; false once there were too many
// in a row, with the error latched.
bool spend(ZMSession* s, const char* what) {
    if (++s->idleFrames <= kIdleFramesMax) return true;
    reportError(kZMD015NoFileData, static_cast<unsigned long>(s->idleFrames), what);
    return false;
}

// A failure latched by a read: silence and damage are retried while the
// wait has retries left (each printed and cleared); anything else ends the
// receiver. Silence within a frame (in the subpacket after its header) is a
// frame cut short: damage. A subpacket longer than the buffer is damaged
// file data; an offer or a request that long is no frame of a sender's.
int failed(ZMSession* s, const Listen& listen, bool inFrame) {
    // In the data, a search that found no header among bytes that kept
    // coming is the line still bringing what the sender had sent before our
    // last ZRPOS (a deep line holds much), or a ZDATA that answered it
    // damaged: the sender is asked again, as after silence.
    const bool silence = readTimedOut() || (listen.takesData && searchGaveUp());
    if (silence && listen.silenceWaits && !inFrame) {
        clearError();
        return kTryAgain;
    }
    const bool damaged = headerDamaged() || (listen.takesData && subpacketDamaged());
    if (!(silence || damaged) || s->retries >= kRetries) return kFatal;
    ++s->retries;
    showError();
    return silence && !inFrame ? kTryAgain : kDamaged;
}

// ZSINIT: the sender's flags in ZF0 and its attention string in a data
// subpacket. The string is kept (cut at kAttentionMax bytes) and the flags
// govern what we escape from now on; ZACK tells the sender both arrived.
void takeSenderInit(ZMSession* s) {
    const unsigned zf0 = s->header.headerData[3];
    getData(s);
    if (errorPending) return;
    const std::size_t received = static_cast<std::size_t>(s->bufCur - s->bufStart);
    const std::size_t kept = strnlen(reinterpret_cast<const char*>(s->bufStart),
                                     received < kAttentionMax ? received : kAttentionMax);
    std::memcpy(s->attention, s->bufStart, kept);
    s->attention[kept] = '\0';
    s->escapeControls = (zf0 & kEscapeControls) != 0;
    s->escapeHighBit = (zf0 & kEscapeHighBit) != 0;
    const unsigned char none[4] = {0, 0, 0, 0};
    sendZACKWith(s, none);
}

// Frames a sender may send while it waits for an answer of ours: each gets
// the answer it waits for, so that none leaves it waiting out its timeouts.
// Gives what the frame was, for the count of frames without file data, or
// nullptr for a type that is no request (it gets no answer).
const char* answerRequest(ZMSession* s) {
    switch (s->header.headerType) {
        case ZSINIT:
            takeSenderInit(s);
            return kIdleInit;
        case ZCHALLENGE:
            // A sender makes sure that a program answers, not an echo.
            sendZACKWith(s, s->header.headerData);
            return kIdleRequest;
        case ZFREECNT: {
            // The room on the disk is not known here; no figure holds a
            // sender back, and a file that does not fit fails as it would.
            const unsigned char plenty[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            sendZACKWith(s, plenty);
            return kIdleRequest;
        }
        case ZCOMMAND: {
            // A command for us to run: read and never run. The status says
            // it was not done.
            getData(s);
            if (errorPending) return kIdleRequest;
            const unsigned char refused[4] = {1, 0, 0, 0};
            sendZCOMPL(s, refused);
            return kIdleRequest;
        }
        default:
            return nullptr;
    }
}

// The one source of the receiver's events. A cancel, a search that gave up,
// a failure past its retries and too many frames without file data are
// kFatal, with their error latched. A good subpacket of file data fills the
// budget and the wait's tries again.
int nextEvent(ZMSession* s, const Listen& listen) {
    if (listen.takesData && s->streaming) {
        getData(s);
        if (errorPending) return failed(s, listen, true);
        s->retries = 0;
        if (s->bufCur > s->bufStart) {
            s->idleFrames = 0;
        } else if (!spend(s, kIdleEmpty)) {
            return kFatal;
        }
        return kSubpacket;
    }
    for (;;) {
        if (listen.tellsHeaders) conPrintf("getting header\n");
        getHeader(s);
        if (listen.tellsHeaders) conPrintf("finished getting header\n");
        if (errorPending) return failed(s, listen, false);
        const int type = s->header.headerType;
        if (type == ZRQINIT || type == ZSINIT || type == ZFILE) s->farBatchBegun = 1;
        // A request is answered whatever the phase acts on.
        const char* what = answerRequest(s);
        if (errorPending) return failed(s, listen, true);
        if (what || !listen.actsOn(type)) {
            if (!spend(s, what ? what : kIdleHeader)) return kFatal;
            continue;
        }
        if (listen.placed && (type == ZDATA || type == ZEOF) && !checkOffset(s)) {
            // Often the tail of what the sender had queued before our last
            // ZRPOS. A ZDATA asked for again at once need not wait a timeout.
            if (!spend(s, kIdleElsewhere)) return kFatal;
            if (type == ZDATA && s->retries < kRetries) {
                ++s->retries;
                return kElsewhere;
            }
            continue;
        }
        if (Listen::has(listen.repeats, type)) {
            if (s->retries >= kRetries) {
                reportError(kZMD002NoZrposAnswer);
                return kFatal;
            }
            ++s->retries;
        }
        if (Listen::has(listen.idle, type) && !spend(s, idleName(type))) return kFatal;
        if (Listen::has(listen.withSubpacket, type)) {
            getData(s);
            if (errorPending) return failed(s, listen, true);
        }
        return type;
    }
}

// The CRC-32 of the first `length` bytes of the file being received and of
// all but the last of them, read back through the transfer buffer (nothing
// of a subpacket is in it now).
bool crcOfReceived(ZMSession* s, std::uint32_t length, std::uint32_t* all,
                   std::uint32_t* allButLast) {
    std::uint32_t c = 0xFFFFFFFF;
    const std::uint32_t room = static_cast<std::uint32_t>(s->bufEnd - s->bufStart);
    for (std::uint32_t at = 0; at < length;) {
        std::uint32_t got = 0;
        const std::uint32_t want = length - at < room ? length - at : room;
        if (!fileReadAt(s->endpoint, at, s->bufStart, want, &got)) return false;
        if (at + got == length) {
            *allButLast = ~crc32Over(c, s->bufStart, got - 1);
            c = crc32Update(crc32Over(c, s->bufStart, got - 1), s->bufStart[got - 1]);
        } else {
            c = crc32Over(c, s->bufStart, got);
        }
        at += got;
    }
    *all = ~c;
    return true;
}

// The partial file of the offer holds filePos bytes of a file of the same
// name, length and date. They are taken up only where the sender proves
// them: ZCRC asks for the CRC-32 of its file's first filePos bytes. sz
// answers with the CRC of exactly those bytes; ifcico answers with the CRC
// of all but the last of them, which proves as much less one byte: the file
// then resumes one byte earlier. Any other outcome (another CRC, no answer
// in time, a damaged one, the offer again, another offer, ZFIN, data)
// starts the file from 0. An answer left owed could come in the place of
// the answer to a later ZCRC: once one is owed, no ZCRC is asked again.
void provePartial(ZMSession* s) {
    const std::uint32_t held = s->filePos;
    std::uint32_t all = 0, allButLast = 0;
    std::uint32_t proved = 0;
    if (!s->crcAnswerOwed && crcOfReceived(s, held, &all, &allButLast)) {
        sendZCRC(s);
        s->crcAnswerOwed = 1;
        resetWait(s);
        const ULONG askedAt = linkMsCount(s->endpoint);
        Listen listen{kEveryType, false, true};
        listen.withSubpacket = typesOf({ZFILE});
        for (bool waiting = true; waiting;) {
            switch (nextEvent(s, listen)) {
                case kFatal:
                    return;  // a cancel: the partial stays as it was
                case kTryAgain:
                    waiting = linkMsCount(s->endpoint) - askedAt < proofWaitMs(held);
                    break;
                case ZCRC: {
                    s->crcAnswerOwed = 0;
                    const std::uint32_t theirs = headerPosition(s->header);
                    proved = theirs == all ? held : theirs == allButLast ? held - 1 : 0;
                    waiting = false;
                    break;
                }
                default:  // another offer, ZFIN, data: no proof
                    waiting = false;
                    break;
            }
        }
    }
    if (proved == 0)
        conPrintf("%s: the partial did not prove, receiving from the start\n",
                  VisibleName(s->fileName).text);
    if (proved != held) fileKeepFirst(s->endpoint, proved, &s->filePos);
}

// The first subpacket of data for an offer of length 0 lies in the buffer:
// the file is made again, without the offer's length and date (which no
// longer hold), that subpacket written, and the rest received as any
// file's data.
void receiveGrowth(ZMSession* s) {
    const ULONG length = static_cast<ULONG>(s->bufCur - s->bufStart);
    const int end = s->dataEnd;
    std::uint32_t held = 0, skip = 0;
    s->offeredLength = -1;
    fileCreate(s->endpoint, s->fileName, "", &held, &skip);
    if (errorPending) return;
    if (skip) {
        summaryCutShort(s->fileName, 0, 0, false);
        sendAbort(s);
        reportError(kZMD011SaveFailed, VisibleName(s->fileName).text, "it could not be made again");
        return;
    }
    s->filePos = 0;
    // Making the file leaves the buffer as it was.
    fileWriteBlock(s->endpoint, s->bufStart, length);
    if (errorPending) {
        fileRelease(s->endpoint);
        sendAbort(s);
        return;
    }
    s->filePos = length;
    acknowledgeIfAsked(s);
    receiveDataFrom(s, end == ZCRCG || end == ZCRCQ);
}

}  // namespace

void receiveSession(ZMSession* s) {
    s->bufEnd = s->bufStart + s->bufSize;
    linkPurge(s->endpoint);
    s->cancelRun = 0;  // the bytes thrown away break a run of CAN
    resetBatch(s);
    resetFrame(s);
    resetFile(s);
    fileBeginBatch(s->endpoint);
    s->idleFrames = 0;
    s->crcAnswerOwed = 0;
    // A far side that answered our ZFIN with its own and did not read "OO"
    // where it looked for it sends its ZFIN again; that repeat can reach us
    // after the purge above, before the far side starts its own batch. The
    // first ZFIN before the far side begins a batch is taken for it and
    // given the "OO" its sender waits for. A far side that truly has
    // nothing to send says ZFIN again once its wait for our answer ends, and
    // that one ends the batch; one that stays silent after our "OO" is given
    // kNothingSentMs.
    Await await = s->ownBatchClosed ? Await::OfferOrRepeat : Await::Offer;
    s->ownBatchClosed = 0;
    ULONG repeatAnsweredAt = 0;
    Listen forOffers{typesOf({ZRQINIT, ZFILE, ZFIN})};
    forOffers.withSubpacket = typesOf({ZFILE});
    forOffers.idle = typesOf({ZRQINIT});
    Listen afterRepeat = forOffers;
    afterRepeat.silenceWaits = true;
    // The empty file asked for: its empty data (read with its ZDATA) and its
    // ZEOF, at 0.
    Listen forEmpty = forOffers;
    forEmpty.acts |= typesOf({ZDATA, ZEOF});
    forEmpty.withSubpacket |= typesOf({ZDATA});
    forEmpty.placed = true;
    sendZRINIT(s);
    resetWait(s);
    for (;;) {
        const Listen& listen = await == Await::AfterRepeat ? afterRepeat
                               : await == Await::EmptyAsked ? forEmpty
                                                            : forOffers;
        const int event = nextEvent(s, listen);
        // The empty file made at once is whole unless data comes for it
        // after all; it goes to the summary once the sender has moved on.
        const bool emptyPending = await == Await::EmptyWaits || await == Await::EmptyAsked;
        if (event == kFatal) {
            if (emptyPending) summaryReceived(s->fileName, 0);
            return;
        }
        // Each sub-phase but the offer's lasts only until something comes.
        if (event != kTryAgain) {
            const bool emptyGoesOn = await == Await::EmptyAsked && (event == ZDATA || event == kDamaged);
            const bool repeatGoesOn = await == Await::OfferOrRepeat && !s->farBatchBegun;
            if (!emptyGoesOn && !repeatGoesOn) await = Await::Offer;
            if (emptyPending && await == Await::Offer) summaryReceived(s->fileName, 0);
        }
        switch (event) {
            case kTryAgain:
                if (await == Await::AfterRepeat &&
                    linkMsCount(s->endpoint) - repeatAnsweredAt >= kNothingSentMs) {
                    conPrintf("the called system sent nothing\n");
                    return;
                }
                if (await == Await::EmptyWaits) {
                    await = Await::EmptyAsked;
                    s->filePos = 0;
                    sendZRPOS(s);
                    break;
                }
                sendZRINIT(s);
                break;
            case ZDATA:
                if (s->bufCur > s->bufStart) {
                    // Data for a file offered as empty: growth past its
                    // length, received whole into a file of its own, which
                    // replaces the empty one only once it is whole.
                    await = Await::Offer;
                    receiveGrowth(s);
                    if (errorPending) return;
                    sendZRINIT(s);
                    resetWait(s);
                    break;
                }
                // The empty subpacket of the empty file asked for.
                acknowledgeIfAsked(s);
                break;
            case ZEOF:
                // The empty file's end: the sender waits for ZRINIT.
                sendZRINIT(s);
                resetWait(s);
                break;
            case kDamaged:
                // The sender repeats the frame at once when asked with ZNAK;
                // a new ZRINIT would leave it waiting out its own timeout.
                sendZNAK(s);
                break;
            case ZFIN:
                if (await == Await::OfferOrRepeat) {
                    sendOverAndOut(s);
                    await = Await::AfterRepeat;
                    repeatAnsweredAt = linkMsCount(s->endpoint);
                    break;
                }
                sendZFIN(s);
                readOverAndOut(s);
                return;
            case ZRQINIT:
                // A sender that starts again and again while our ZRINITs are
                // lost: hopeless only once the budget is spent (the source
                // counts it).
                sendZRINIT(s);
                break;
            case ZFILE:
                resetFile(s);
                takeFileInfo(s);
                if (errorPending) return;
                if (++s->offersMade > kOffersMax) {
                    reportError(kZMD017TooManyOffers, static_cast<unsigned long>(kOffersMax));
                    return;
                }
                s->newName = s->offeredNames.insert(s->fileName).second;
                receiveFile(s);
                if (errorPending) return;
                // After a ZSKIP the sender goes straight on to its next
                // offer (or its ZFIN) without a new ZRINIT.
                if (s->emptyMade) await = Await::EmptyWaits;
                if (!s->skipFile) sendZRINIT(s);
                resetWait(s);
                break;
            default:
                break;
        }
    }
}

void receiveFile(ZMSession* s) {
    conPrintf("in receiveFile\n");
    // The offer's header is still the last one read: its ZF1 is the
    // sender's management option.
    const unsigned manage = s->header.headerData[2];
    s->filePos = 0;
    const OfferedFileInfo offered = parseFileInfo(s->fileInfo);
    s->offeredLength = offered.hasLength ? offered.length : -1;
    // An offer refused for its name: the console's line and the summary's words.
    NameRefusal why{};
    ManageVerdict verdict{Manage::Receive, nullptr};
    if (offeredNameRefused(s->fileName, s->nameTooLong != 0, &why)) {
        conPrintf(why.line, VisibleName(s->fileName).text);
        s->skipFile = 1;
        summarySkipped(s->fileName, why.reason);
    } else if (verdict = fileManage(s->endpoint, s->fileName, s->fileInfo, manage);
               verdict.action == Manage::Skip) {
        conPrintf("skipping %s: %s\n", VisibleName(s->fileName).text, verdict.reason);
        s->skipFile = 1;
        summarySkipped(s->fileName, verdict.reason);
    } else {
        fileCreate(s->endpoint, s->fileName, s->fileInfo, &s->filePos, &s->skipFile);
        if (s->skipFile) summarySkipped(s->fileName, "could not be created here");
        if (!s->skipFile && verdict.action == Manage::Append) fileAppendWhenWhole(s->endpoint);
        // An empty file is whole as soon as it exists. Some senders end
        // their batch after the data of an empty file; skipped, they count
        // it as sent and go on with the next one. Others wait for ZRPOS
        // whatever else they get: the batch gives them one on the silence
        // that follows.
        if (!s->skipFile && offered.hasLength && offered.length == 0) {
            fileClose(s->endpoint);
            s->skipFile = 1;
            s->emptyMade = 1;
        }
        if (!s->skipFile && s->filePos > 0) {
            provePartial(s);
            if (errorPending) {
                if (isError(kZMD011SaveFailed)) sendAbort(s);
                return;
            }
            if (s->filePos > 0) {
                conPrintf("resuming file %s at offset %lu\n", VisibleName(s->fileName).text,
                          static_cast<unsigned long>(s->filePos));
                summaryResumed(s->fileName, s->filePos);
            }
        }
    }
    if (s->skipFile) {
        sendZSKIP(s);
        // A skip of a name not offered before is the batch going on: it
        // fills the budget as file data does. The same name again spends it.
        if (s->newName) {
            s->idleFrames = 0;
        } else {
            spend(s, kIdleOfferAgain);  // latched once the budget is spent
        }
        return;
    }
    const auto ask = [s] {
        sendZRPOS(s);
        s->askedAtMs = linkMsCount(s->endpoint);
    };
    ask();
    resetWait(s);
    Listen listen{typesOf({ZFILE, ZDATA})};
    listen.placed = true;
    listen.withSubpacket = typesOf({ZFILE});
    listen.repeats = typesOf({ZFILE});
    for (;;) {
        switch (nextEvent(s, listen)) {
            case kFatal:
                return;
            case kTryAgain:
            case kDamaged:
            case kElsewhere:
            case ZFILE:  // the offer repeated: our ZRPOS was not seen
                ask();
                break;
            case ZDATA:
                receiveData(s);
                return;
            default:
                break;
        }
    }
}

void receiveData(ZMSession* s) { receiveDataFrom(s, true); }

void receiveDataFrom(ZMSession* s, bool streaming) {
    bool done = false;
    resetWait(s);
    s->streaming = streaming;
    // A length the line could not count in 32 bits is as good as none.
    const std::uint32_t announced =
        s->offeredLength > 0 && s->offeredLength <= 0xFFFFFFFF
            ? static_cast<std::uint32_t>(s->offeredLength)
            : 0;
    const ULONG startMs = linkMsCount(s->endpoint);
    progressBegin(s->fileName, announced, startMs, s->filePos);
    const LineHold hold{startMs, s->filePos, startMs - s->askedAtMs};
    Listen listen{typesOf({ZDATA, ZEOF})};
    listen.takesData = true;
    listen.tellsHeaders = true;
    listen.placed = true;
    s->headerSearchMs = kDataSearchMs;
    while (!done) {
        const int event = nextEvent(s, listen);
        if (event == kFatal) break;
        switch (event) {
            case kSubpacket: {
                const std::uint32_t length = static_cast<std::uint32_t>(s->bufCur - s->bufStart);
                // Data past the last position there is: the file could never
                // be told whole, and what came of it is no use.
                if (length > kMaxPosition - s->filePos) {
                    reportError(kZMD012TooLong);
                    done = true;
                    break;
                }
                fileWriteBlock(s->endpoint, s->bufStart, length);
                if (errorPending) {
                    done = true;
                    break;
                }
                s->filePos += length;
                progressAt(s->filePos, linkMsCount(s->endpoint));
                acknowledgeIfAsked(s);
                break;
            }
            case ZDATA:
                s->streaming = 1;
                conPrintf("got ZDATA for position %ld\n", static_cast<long>(s->filePos));
                break;
            case kElsewhere:
                askAgain(s);
                s->headerSearchBytes = hold.bytes(s);
                break;
            case ZEOF:
                progressEnd(s->filePos, linkMsCount(s->endpoint), true);
                fileClose(s->endpoint);
                done = true;
                break;
            case kTryAgain:
            case kDamaged:
                s->streaming = 0;
                askAgain(s);
                // Until the sender has seen this, the line still brings what
                // it held: a search that sees more than that and no header
                // has met a stream whose ZDATA was lost.
                s->headerSearchBytes = hold.bytes(s);
                break;
            default:
                break;
        }
    }
    resetWait(s);
    // Broken off: the line shows how far the file came (a no-op after ZEOF).
    progressEnd(s->filePos, linkMsCount(s->endpoint), false);
    if (done && !errorPending)
        summaryReceived(s->fileName, s->filePos);
    else
        summaryCutShort(s->fileName, s->filePos, announced,
                        !isError(kZMD011SaveFailed) && !isError(kZMD012TooLong) &&
                            fileKeepsWhatArrived(s->endpoint));
    // A file we cannot save is no use to either side: the sender is told to
    // stop rather than left to send the rest to nowhere.
    if (isError(kZMD011SaveFailed) || isError(kZMD012TooLong)) {
        fileRelease(s->endpoint);
        sendAbort(s);
    }
}

int checkOffset(ZMSession* s) {
    const std::uint32_t theirs = headerPosition(s->header);
    if (theirs == s->filePos) return 1;
    conPrintf("failed to match their offset %ld with ours %ld\n", static_cast<long>(theirs),
              static_cast<long>(s->filePos));
    return 0;
}

void takeFileInfo(ZMSession* s) {
    // Only the bytes of this subpacket count: whatever lies behind them in the
    // buffer is left over from earlier ones. The end of the subpacket ends the
    // information (and the name) as a NUL would: some senders send no NUL
    // after the information.
    unsigned char* start = s->bufStart;
    const std::ptrdiff_t received = s->bufCur - s->bufStart;
    const void* nameEnd = std::memchr(start, 0, static_cast<size_t>(received));
    const std::ptrdiff_t nameLen =
        nameEnd ? static_cast<const unsigned char*>(nameEnd) - start : received;
    const std::ptrdiff_t kept = nameLen < std::ptrdiff_t(sizeof s->fileName) - 1
                                    ? nameLen
                                    : std::ptrdiff_t(sizeof s->fileName) - 1;
    std::memcpy(s->fileName, start, static_cast<size_t>(kept));
    s->fileName[kept] = '\0';
    s->nameTooLong = nameLen > kept;

    const std::ptrdiff_t infoStart = nameEnd ? nameLen + 1 : received;
    const void* infoNul =
        std::memchr(start + infoStart, 0, static_cast<size_t>(received - infoStart));
    const std::ptrdiff_t infoEnd =
        infoNul ? static_cast<const unsigned char*>(infoNul) - start : received;
    // An offer without a name is still an offer: the receiver skips it.
    if (infoEnd >= kFileInfoLimit) {
        conPrintf("setting error\n");
        reportError(kZMD007FileData);
        return;
    }
    // infoEnd < kFileInfoLimit < bufSize: there is room for the NUL.
    start[infoEnd] = '\0';
    s->fileInfo = reinterpret_cast<char*>(start + infoStart);
}

void readOverAndOut(ZMSession* s) {
    // A far side that sends "OO" sends it at once after our ZFIN, so each
    // byte is waited for only briefly: one that sends none (or whose "OO"
    // was lost) does not keep the line for a whole timeout.
    int os = 0;
    for (int scanned = 0; os < 2 && scanned < kOverAndOutScan && !errorPending; ++scanned) {
        unsigned char b = 0;
        ULONG n = 0;
        linkReadBrief(s->endpoint, &b, 1, &n);
        if (!errorPending && n == 1 && b == 'O') ++os;
    }
    if (isError(kZMD009Timeout)) clearError();
}
