#include "zmodem/receiver.h"

#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/progress.h"
#include "diag/summary.h"
#include "endpoint/endpoint.h"
#include "endpoint/fileinfo.h"
#include "zmodem/reader.h"
#include "zmodem/writer.h"

namespace {

constexpr int kRetries = 10;
constexpr std::ptrdiff_t kFileInfoLimit = 1024;  // the information ends before this

// Headers that a loop has no use for are passed over, but a peer that sends
// nothing else would keep the loop waiting for ever. A peer that follows the
// protocol sends a few of them at most between two steps of ours.
constexpr int kIgnoredHeadersMax = 100;

// After the closing ZFIN the far side's "OO" follows the end of its own ZFIN
// header (CR, LF, XON); this many bytes at most are passed over on the way.
constexpr int kOverAndOutScan = 32;

// A damaged offer: the header or its information subpacket failed its check,
// or the subpacket stopped short. The sender sends the offer again at once
// when asked with ZNAK; a new ZRINIT would leave it waiting out its own
// timeout first.
bool damagedOffer() { return headerDamaged(); }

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

// Headers a sender may send while it waits for an answer of ours: each gets
// the answer it waits for, so that none leaves it waiting out its timeouts.
// False for a type that needs none.
bool answerRequest(ZMSession* s) {
    switch (s->header.headerType) {
        case ZCHALLENGE:
            // A sender makes sure that a program answers, not an echo.
            sendZACKWith(s, s->header.headerData);
            return true;
        case ZFREECNT: {
            // The room on the disk is not known here; no figure holds a
            // sender back, and a file that does not fit fails as it would.
            const unsigned char plenty[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            sendZACKWith(s, plenty);
            return true;
        }
        case ZCOMMAND: {
            // A command for us to run: read and never run. The status says
            // it was not done.
            getData(s);
            if (errorPending) return true;
            const unsigned char refused[4] = {1, 0, 0, 0};
            sendZCOMPL(s, refused);
            return true;
        }
        default:
            return false;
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
        if (!fileReadAt(s, s->endpoint, at, s->bufStart, want, &got)) return false;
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
// name, length and date. Where the sender can prove them, it is asked to:
// ZCRC asks for the CRC-32 of its file's first filePos bytes. sz answers
// with the CRC of exactly those bytes; ifcico answers with the CRC of all
// but the last of them, which proves as much less one byte: the file then
// resumes one byte earlier. A sender that does not know ZCRC answers with
// its offer once more, or with nothing; then the bytes stand on the length
// and date alone. Bytes that differ from the sender's are dropped, and the
// file starts from the beginning.
void provePartial(ZMSession* s) {
    const std::uint32_t held = s->filePos;
    std::uint32_t all = 0, allButLast = 0;
    if (!crcOfReceived(s, held, &all, &allButLast)) {
        fileKeepFirst(s, s->endpoint, 0, &s->filePos);
        return;
    }
    sendZCRC(s);
    for (int ignored = 0; !errorPending && ignored <= kIgnoredHeadersMax; ++ignored) {
        getHeader(s);
        if (errorPending) break;
        if (s->header.headerType == ZCRC) {
            const std::uint32_t theirs = headerPosition(s->header);
            if (theirs != all)
                fileKeepFirst(s, s->endpoint, theirs == allButLast ? held - 1 : 0, &s->filePos);
            return;
        }
        // A request of the sender's own gets its answer meanwhile.
        answerRequest(s);
        if (s->header.headerType == ZFILE) {
            // The offer again: its subpacket is read and passed over (the
            // reader counts what it reads into the file's position).
            getData(s);
            s->filePos = held;
            break;
        }
    }
    // Unanswered (or the answer damaged): no error of this exchange stays.
    if (readTimedOut() || headerDamaged() || subpacketDamaged()) clearError();
}

// True when a name holds a C0 control or DEL: no file is made under it. The
// C1 bytes may belong to a name in an 8-bit character set; they are only
// shown escaped.
bool holdsControl(const char* name) {
    for (const char* p = name; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

void receiveSession(ZMSession* s) {
    s->bufEnd = s->bufStart + s->bufSize;
    linkPurge(s, s->endpoint);
    s->cancelRun = 0;  // the bytes thrown away break a run of CAN
    s->skipFile = 0;
    // A far side that answered our ZFIN with its own and did not read "OO"
    // where it looked for it sends its ZFIN again; that repeat can reach us
    // after the purge above, before the far side starts its own batch. The
    // first ZFIN seen before any ZRQINIT or ZFILE is taken for it and given
    // the "OO" its sender waits for (ZSINIT starts a batch too). A far side that truly has nothing to
    // send says ZFIN again once its wait for our answer ends, and that one
    // ends the batch.
    bool repeatExpected = s->ownBatchClosed;
    s->ownBatchClosed = 0;
    bool finished = false;
    while (!errorPending && !finished) {
        sendZRINIT(s);
        bool handled = false;
        int retries = 0;
        int ignored = 0;
        // A frame whose subpacket came damaged or short is asked for again:
        // the sender repeats it at once on ZNAK.
        auto askAgainIfDamaged = [&] {
            if (errorPending && (damagedOffer() || readTimedOut()) && retries < kRetries) {
                showError();
                sendZNAK(s);
                ++retries;
            }
        };
        while (!errorPending && !handled) {
            getHeader(s);
            if (errorPending) {
                if ((readTimedOut() || damagedOffer()) && retries < kRetries) {
                    const bool damaged = !readTimedOut();
                    showError();
                    if (damaged) {
                        sendZNAK(s);
                    } else {
                        sendZRINIT(s);
                    }
                    ++retries;
                }
                continue;
            }
            const int type = s->header.headerType;
            if (type == ZRQINIT || type == ZFILE || type == ZSINIT) {
                repeatExpected = false;
            }
            switch (s->header.headerType) {
                case ZFIN:
                    if (repeatExpected) {
                        repeatExpected = false;
                        sendOverAndOut(s);
                        break;
                    }
                    sendZFIN(s);
                    readOverAndOut(s);
                    finished = true;
                    handled = true;
                    break;
                case ZRQINIT:
                    if (retries < kRetries) {
                        sendZRINIT(s);
                        ++retries;
                    } else {
                        reportError(kZMD001ZrinitRefused);
                    }
                    break;
                case ZFILE:
                    getFileInfo(s);
                    if (!errorPending) {
                        receiveFile(s);
                        // After a ZSKIP the sender goes straight on to its
                        // next offer (or its ZFIN) without a new ZRINIT.
                        handled = !s->skipFile;
                        if (!handled) retries = 0;
                    } else {
                        askAgainIfDamaged();
                    }
                    break;
                case ZSINIT:
                    takeSenderInit(s);
                    askAgainIfDamaged();
                    // Answered, but no step towards a file: a sender that
                    // sends nothing else must not keep us answering.
                    if (!errorPending && ++ignored > kIgnoredHeadersMax) {
                        reportError(kZMD001ZrinitRefused);
                    }
                    break;
                default:
                    if (answerRequest(s)) askAgainIfDamaged();
                    if (!errorPending && ++ignored > kIgnoredHeadersMax) {
                        reportError(kZMD001ZrinitRefused);
                    }
                    break;
            }
        }
    }
}

void receiveFile(ZMSession* s) {
    conPrintf("in receiveFile\n");
    s->filePos = 0;
    const OfferedFileInfo offered = parseFileInfo(s->fileInfo);
    s->offeredLength = offered.hasLength ? offered.length : -1;
    if (s->nameTooLong) {
        conPrintf("file name too long, skipping %s\n", VisibleName(s->fileName).text);
        s->skipFile = 1;
        summarySkipped(s->fileName, "name too long");
    } else if (s->fileName[0] == '\0') {
        // Nothing to name a file with; the files after it may be good.
        conPrintf("empty file name, skipping\n");
        s->skipFile = 1;
        summarySkipped(s->fileName, "no name");
    } else if (holdsControl(s->fileName)) {
        // A file named with a line feed or an escape sequence would act on
        // every terminal that lists the directory later.
        conPrintf("file name holds control characters, skipping %s\n",
                  VisibleName(s->fileName).text);
        s->skipFile = 1;
        summarySkipped(s->fileName, "control characters in the name");
    } else {
        fileCreate(s, s->endpoint, s->fileName, s->fileInfo, &s->filePos, &s->skipFile);
        if (s->skipFile) summarySkipped(s->fileName, "could not be created here");
        // An empty file is whole as soon as it exists. Some senders end
        // their batch after the data of an empty file; skipped, they
        // count it as sent and go on with the next one.
        if (!s->skipFile && offered.hasLength && offered.length == 0) {
            fileClose(s, s->endpoint);
            if (!errorPending) summaryReceived(s->fileName, 0);
            s->skipFile = 1;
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
        return;
    }
    sendZRPOS(s);
    bool done = false;
    int retries = 0;
    int ignored = 0;
    while (!errorPending && !done) {
        getHeader(s);
        if (errorPending) {
            if ((readTimedOut() || checksumFailed()) && retries < kRetries) {
                showError();
                sendZRPOS(s);
                ++retries;
            }
            continue;
        }
        switch (s->header.headerType) {
            case ZFILE:
                if (retries < kRetries) {
                    sendZRPOS(s);
                    ++retries;
                } else {
                    reportError(kZMD002NoZrposAnswer);
                }
                break;
            case ZDATA:
                receiveData(s);
                done = true;
                break;
            default:
                if (++ignored > kIgnoredHeadersMax) reportError(kZMD002NoZrposAnswer);
                break;
        }
    }
}

void receiveData(ZMSession* s) {
    bool done = false;
    int retries = 0;
    // Headers and empty subpackets read since the last subpacket that brought
    // data: ZDATA and ZEOF at other positions, other types, and ZDATA
    // followed by nothing.
    int idleHeaders = 0;
    s->streaming = 1;
    // A length the line could not count in 32 bits is as good as none.
    const std::uint32_t announced =
        s->offeredLength > 0 && s->offeredLength <= 0xFFFFFFFF
            ? static_cast<std::uint32_t>(s->offeredLength)
            : 0;
    progressBegin(s->fileName, announced, linkMsCount(s, s->endpoint),
                  s->filePos);
    while (!errorPending && !done) {
        if (s->streaming == 1) {
            const std::uint32_t before = s->filePos;
            getData(s);
            // Data past the last position there is: the file could never be
            // told whole, and what came of it is no use.
            if (!errorPending &&
                static_cast<std::uint64_t>(s->bufCur - s->bufStart) > kMaxPosition - before) {
                s->filePos = before;
                reportError(kZMD012TooLong);
            }
            if (!errorPending) {
                fileWriteBlock(s, s->endpoint, s->bufStart,
                               static_cast<ULONG>(s->bufCur - s->bufStart));
                progressAt(s->filePos, linkMsCount(s, s->endpoint));
                retries = 0;
                // An empty subpacket that the frame goes on after brings
                // nothing either: a sender that sends only those,
                // acknowledged or not, must not keep us. (One that ends the
                // frame is counted with the header after it.)
                if (s->bufCur != s->bufStart) {
                    idleHeaders = 0;
                } else if (s->streaming && ++idleHeaders > kIgnoredHeadersMax) {
                    reportError(kZMD002NoZrposAnswer);
                }
                // ZCRCW: the sender waits for this before it goes on (sz does
                // so after every reposition); ZCRCQ: it wants to know we
                // keep up, and its data goes on. Left unanswered, each costs
                // a timeout and a ZRPOS. The ZACK goes out through the header
                // record, whose format still decides the CRC of the
                // subpackets that follow a ZCRCQ.
                if (s->dataEnd == ZCRCW || s->dataEnd == ZCRCQ) {
                    const ZMHeader frame = s->header;
                    sendZACK(s);
                    s->header = frame;
                }
            }
        }
        // After a failed subpacket the failure is dealt with first: no header
        // is read while it is latched.
        if (s->streaming == 0 && !errorPending) {
            conPrintf("getting header\n");
            getHeader(s);
            conPrintf("finished getting header\n");
            if (!errorPending && ++idleHeaders > kIgnoredHeadersMax) {
                reportError(kZMD002NoZrposAnswer);
            } else if (!errorPending) {
                if (s->header.headerType == ZDATA) {
                    if (checkOffset(s)) {
                        s->streaming = 1;
                        conPrintf("got ZDATA for position %ld\n", static_cast<long>(s->filePos));
                    } else if (retries < kRetries) {
                        // Data from elsewhere in the file: often the tail of
                        // what the sender had queued before our last ZRPOS.
                        // Asked again at once, it need not wait a timeout.
                        sendZRPOS(s);
                        ++retries;
                    }
                } else if (s->header.headerType == ZEOF) {
                    if (checkOffset(s)) {
                        progressEnd(s->filePos, linkMsCount(s, s->endpoint), true);
                        fileClose(s, s->endpoint);
                        done = true;
                    }
                }
            }
        }
        if (errorPending && retries < kRetries &&
            (readTimedOut() || subpacketDamaged())) {
            showError();
            s->streaming = 0;
            sendZRPOS(s);
            ++retries;
        }
    }
    // Broken off: the line shows how far the file came (a no-op after ZEOF).
    progressEnd(s->filePos, linkMsCount(s, s->endpoint), false);
    if (done && !errorPending)
        summaryReceived(s->fileName, s->filePos);
    else
        summaryCutShort(s->fileName, s->filePos, announced,
                        fileKeepsWhatArrived(s, s->endpoint) && !isError(kZMD011SaveFailed) &&
                            !isError(kZMD012TooLong));
    // A file we cannot save is no use to either side: the sender is told to
    // stop rather than left to send the rest to nowhere.
    if (isError(kZMD011SaveFailed) || isError(kZMD012TooLong)) {
        fileRelease(s, s->endpoint);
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

void getFileInfo(ZMSession* s) {
    getData(s);
    if (errorPending) return;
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
        linkReadBrief(s, s->endpoint, &b, 1, &n);
        if (!errorPending && n == 1 && b == 'O') ++os;
    }
    if (isError(kZMD009Timeout)) clearError();
}
