#include "zmodem/receiver.h"

#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "endpoint/endpoint.h"
#include "zmodem/reader.h"
#include "zmodem/writer.h"

namespace {

constexpr int kRetries = 10;
constexpr std::ptrdiff_t kFileInfoLimit = 1024;  // the information's NUL lies before this

// Headers that a loop has no use for are passed over, but a peer that sends
// nothing else would keep the loop waiting for ever. A peer that follows the
// protocol sends a few of them at most between two steps of ours.
constexpr int kIgnoredHeadersMax = 100;

// Set by getFileInfo when the offered name does not fit fileName: such a file
// is skipped rather than created under a shortened name.
bool offeredNameTooLong = false;

}  // namespace

void receiveSession(ZMSession* s) {
    s->bufEnd = s->bufStart + s->bufSize;
    linkPurge(s, s->endpoint);
    s->skipFile = 0;
    bool finished = false;
    while (!errorPending && !finished) {
        sendZRINIT(s);
        bool handled = false;
        int retries = 0;
        int ignored = 0;
        while (!errorPending && !handled) {
            getHeader(s);
            if (errorPending) {
                if ((isError(kZMD009Timeout) || isError(kZMD004Crc16) || isError(kZMD006Crc32) ||
                     isError(kZMD008BadHex)) &&
                    retries < kRetries) {
                    showError();
                    sendZRINIT(s);
                    ++retries;
                }
                continue;
            }
            switch (s->header.headerType) {
                case ZFIN:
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
                        handled = true;
                    } else if (isError(kZMD006Crc32) && retries < kRetries) {
                        showError();
                        sendZRINIT(s);
                        ++retries;
                    }
                    break;
                default:
                    if (++ignored > kIgnoredHeadersMax) reportError(kZMD001ZrinitRefused);
                    break;
            }
        }
    }
}

void receiveFile(ZMSession* s) {
    conPrintf("in receiveFile\n");
    s->filePos = 0;
    if (offeredNameTooLong) {
        conPrintf("file name too long, skipping %s\n", s->fileName);
        s->skipFile = 1;
    } else {
        fileCreate(s, s->endpoint, s->fileName, s->fileInfo, &s->filePos, &s->skipFile);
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
            if ((isError(kZMD009Timeout) || isError(kZMD004Crc16) || isError(kZMD006Crc32)) &&
                retries < kRetries) {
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
    // Headers read since the last subpacket that brought data: ZDATA and
    // ZEOF at other positions, other types, and ZDATA followed by nothing.
    int idleHeaders = 0;
    s->streaming = 1;
    while (!errorPending && !done) {
        if (s->streaming == 1) {
            getData(s);
            if (!errorPending) {
                fileWriteBlock(s, s->endpoint, s->bufStart,
                               static_cast<ULONG>(s->bufCur - s->bufStart));
                retries = 0;
                if (s->bufCur != s->bufStart) idleHeaders = 0;
                // ZCRCW: the sender waits for this before it goes on (sz does
                // so after every reposition); ZCRCQ: it wants to know we
                // keep up. Left unanswered, each costs a timeout and a ZRPOS.
                if (s->dataEnd == ZCRCW || s->dataEnd == ZCRCQ) sendZACK(s);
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
                    }
                } else if (s->header.headerType == ZEOF) {
                    if (checkOffset(s)) {
                        fileClose(s, s->endpoint);
                        done = true;
                    }
                }
            }
        }
        if (errorPending && retries < kRetries &&
            (isError(kZMD009Timeout) || isError(kZMD005TooLong) || isError(kZMD004Crc16) ||
             isError(kZMD006Crc32))) {
            showError();
            s->streaming = 0;
            sendZRPOS(s);
            ++retries;
        }
    }
}

int checkOffset(ZMSession* s) {
    std::int32_t theirs = headerPosition(s->header);
    if (theirs == s->filePos) return 1;
    conPrintf("failed to match their offset %ld with ours %ld\n", static_cast<long>(theirs),
              static_cast<long>(s->filePos));
    return 0;
}

void getFileInfo(ZMSession* s) {
    getData(s);
    if (errorPending) return;
    // Only the bytes of this subpacket count: whatever lies behind them in the
    // buffer is left over from earlier ones.
    const unsigned char* start = s->bufStart;
    const std::ptrdiff_t received = s->bufCur - s->bufStart;
    const void* nameEnd = std::memchr(start, 0, static_cast<size_t>(received));
    const std::ptrdiff_t nameLen =
        nameEnd ? static_cast<const unsigned char*>(nameEnd) - start : received;
    const std::ptrdiff_t kept = nameLen < std::ptrdiff_t(sizeof s->fileName) - 1
                                    ? nameLen
                                    : std::ptrdiff_t(sizeof s->fileName) - 1;
    std::memcpy(s->fileName, start, static_cast<size_t>(kept));
    s->fileName[kept] = '\0';
    offeredNameTooLong = nameLen > kept;

    bool inSpec = false;
    if (nameEnd) {
        s->fileInfo = reinterpret_cast<char*>(s->bufStart) + nameLen + 1;
        const std::ptrdiff_t rest = received - (nameLen + 1);
        const void* infoEnd = std::memchr(s->fileInfo, 0, static_cast<size_t>(rest));
        inSpec = infoEnd && static_cast<const unsigned char*>(infoEnd) - start < kFileInfoLimit;
    }
    if (!inSpec) {
        conPrintf("setting error\n");
        reportError(kZMD007Malformed);
    }
}

void readOverAndOut(ZMSession* s) {
    readByte(s);
    if (!errorPending) readByte(s);
    if (isError(kZMD009Timeout)) clearError();
}
