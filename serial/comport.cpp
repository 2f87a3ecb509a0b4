#include "serial/comport.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace {

// A failed service on the port: its return code on the console, and the
// same failure in words on standard error.
void sayFailure(const ComPort* port, const char* service, const char* what, APIRET rc) {
    conPrintf("rc from %s is %lu\n", service, static_cast<unsigned long>(rc));
    conErrorf("%s: %s%s", port->device, what, errorWords(rc));
}

// A telnet line that the far side ended with commands alone: said once, and
// latched as what the call ends with, whichever service met it first. The
// reads latch this one failure: the line will never carry data again.
bool telnetEnded(ComPort* port, const char* service, APIRET rc) {
    if (rc != kTelnetNegotiationOnly && rc != kTelnetSubnegotiationOnly) return false;
    if (!port->telnetEndSaid) {
        port->telnetEndSaid = true;
        sayFailure(port, service, "", rc);
        reportError(kCOM003TelnetOnly,
                    rc == kTelnetSubnegotiationOnly ? "subnegotiation" : "negotiation");
    }
    return true;
}

// A failed configuration or DTR function: its code printed, and latched.
void controlFailed(ComPort* port, const char* what, APIRET rc) {
    sayFailure(port, "DosDevIoCtl", what, rc);
    reportError(kCOM001CommsError);
}

// The configuration and DTR functions; a failure prints the code and latches.
void setControl(ComPort* port, ULONG function, const char* what, unsigned char* parm,
                ULONG parmLen, unsigned char* data, ULONG dataLen) {
    APIRET rc = DosDevIOCtl(port->handle, IOCTL_ASYNC, function, parm, parmLen, nullptr, data,
                            dataLen, nullptr);
    if (rc != NO_ERROR) controlFailed(port, what, rc);
}

// The modem control lines set (the bits of `on` raised, those clear in `off`
// dropped); the code, for the caller to judge.
APIRET modemControl(ComPort* port, unsigned char on, unsigned char off) {
    unsigned char parm[2] = {on, off};
    unsigned char error[2] = {0, 0};
    return DosDevIOCtl(port->handle, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, parm, sizeof parm, nullptr,
                       error, sizeof error, nullptr);
}

void setModemControl(ComPort* port, unsigned char on, unsigned char off) {
    const APIRET rc = modemControl(port, on, off);
    if (rc != NO_ERROR) controlFailed(port, "setting DTR: ", rc);
}

// The number of received bytes waiting, or -1 when the query failed (its code
// printed).
long waitingCount(ComPort* port) {
    unsigned char count[2] = {0, 0};
    APIRET rc = DosDevIOCtl(port->handle, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr,
                            count, sizeof count, nullptr);
    if (rc != NO_ERROR) {
        if (!telnetEnded(port, "DosDevIOCtl", rc))
            sayFailure(port, "DosDevIOCtl", "asking for the bytes waiting: ", rc);
        return -1;
    }
    return count[0] | count[1] << 8;
}

// DosOpen of the name; false, latched, when it failed.
bool openDevice(ComPort* port, const char* name) {
    ULONG action = 0;
    APIRET rc = DosOpen(name, &port->handle, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                        OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE, nullptr);
    // An open cut short by a signal that ends the run is said as that
    // signal alone, not also as a failure of the port.
    if (rc == EINTR && endSignal()) return false;
    if (rc != NO_ERROR) {
        reportError(kCOM001CommsError);
        sayFailure(port, "DosOpen", "", rc);
        return false;
    }
    return true;
}

}  // namespace

bool comOverIp(const ComPort* port) { return port->network; }

void comConnect(ComPort* port) {
    // Does nothing for a serial port or a line already connected. A failed open leaves connected
    // false, so another call tries again and comClose does not touch the handle.
    if (!port->network || port->connected) return;
    port->connected = openDevice(port, port->name);
}

void comOpenNetwork(ComPort* port, const char* name) {
    deviceNameOf(name, port->device, sizeof port->device);
    // Cut short, it would name another host.
    APIRET rc = std::strlen(name) < sizeof port->name ? lookUpNetworkName(name) : ENAMETOOLONG;
    if (rc != NO_ERROR) {
        reportError(kCOM001CommsError);
        sayFailure(port, "DosOpen", "", rc);
        return;
    }
    port->network = true;
    std::snprintf(port->name, sizeof port->name, "%s", name);
}

void comOpen(ComPort* port, const char* portString) {
    PortParts parts;
    const PortStringError parsed = parsePortString(portString, &parts);
    // A host and port: nothing to open until the call is placed, and its
    // colons are not a bit rate.
    if (NetworkForm form = networkForm(portString);
        form != NetworkForm::None && parsed != PortStringError::TooLong) {
        deviceNameOf(portString, port->device, sizeof port->device);
        if (form == NetworkForm::Bad) {
            reportError(kCOM001CommsError);
            conPrintf("rc from DosOpen is %lu\n", static_cast<unsigned long>(EINVAL));
            conErrorf("%s: not a host and port: tcp:HOST[:PORT] or telnet:HOST[:PORT], the "
                      "port 1 to 65535",
                      portString);
            return;
        }
        comOpenNetwork(port, portString);
        return;
    }
    switch (parsed) {
        case PortStringError::None:
            break;
        case PortStringError::TooLong:
            // A longer string would be cut to another device's name; it is
            // refused as the open service refuses a name that is too long.
            reportError(kCOM001CommsError);
            conPrintf("rc from DosOpen is %lu\n", static_cast<unsigned long>(ENAMETOOLONG));
            conErrorf("a port string has at most %u characters", kPortStringMax);
            return;
        case PortStringError::BadRate:
            // A rate that is not what was meant must not be used in its place.
            reportError(kCOM002BadBitRate, parts.rateText);
            conErrorf("%s: the bit rate \"%s\" is not a whole number (digits only, as in COM2:19200)",
                      portString, parts.rateText);
            return;
    }
    deviceNameOf(parts.device, port->device, sizeof port->device);
    if (!openDevice(port, parts.device)) return;
    if (parts.bitRate != 0) comSetBitRate(port, parts.bitRate);
    comSetLineControl(port, 0, 8, 1);
    if (!errorPending) comRaiseDtr(port);
}

void comSetBitRate(ComPort* port, std::int32_t bitRate) {
    std::uint32_t r = static_cast<std::uint32_t>(bitRate);
    // Low byte first, whatever the host's byte order: 19200 is 0x4B00 and goes as 00 4B 00 00.
    unsigned char parm[4] = {static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8),
                             static_cast<unsigned char>(r >> 16),
                             static_cast<unsigned char>(r >> 24)};
    setControl(port, ASYNC_EXTSETBAUDRATE, "setting the bit rate: ", parm, sizeof parm, nullptr,
               0);
}

void comSetLineControl(ComPort* port, int parity, int dataBits, int stopBits) {
    // The line control request codes one stop bit as 0 and two as 2; code 1 means one and a half,
    // so passing 1 through would ask for that.
    int stopCode = stopBits == 1 ? 0 : stopBits;
    unsigned char parm[3] = {static_cast<unsigned char>(dataBits),
                             static_cast<unsigned char>(parity),
                             static_cast<unsigned char>(stopCode)};
    setControl(port, ASYNC_SETLINECTRL, "setting 8 data bits, no parity, 1 stop bit: ", parm,
               sizeof parm, nullptr, 0);
}

void comRaiseDtr(ComPort* port) { setModemControl(port, 0x01, 0xFF); }

void comDropDtr(ComPort* port) { setModemControl(port, 0x00, 0xFE); }

// Holds the break by sleeping between on and off. If it could not be started, the sleep still
// happens, nothing is reported, and no request to end it is sent.
void comSendBreak(ComPort* port, ULONG milliseconds) {
    unsigned char error[2] = {0, 0};
    const APIRET on = DosDevIOCtl(port->handle, IOCTL_ASYNC, ASYNC_SETBREAKON, nullptr, 0,
                                  nullptr, error, sizeof error, nullptr);
    DosSleep(milliseconds);
    if (on == NO_ERROR)
        setControl(port, ASYNC_SETBREAKOFF, "ending a break: ", nullptr, 0, error, sizeof error);
}

int comPutByte(ComPort* port, int byte) {
    unsigned char b = static_cast<unsigned char>(byte);
    ULONG written = 0;
    APIRET rc = DosWrite(port->handle, &b, 1, &written);
    if (rc != NO_ERROR && noteEndSignal()) return -1;
    if (rc != NO_ERROR && telnetEnded(port, "DosWrite", rc)) return -1;
    if (rc != NO_ERROR) {
        sayFailure(port, "DosWrite", "writing: ", rc);
        reportError(kCOM001CommsError);
        return -1;
    }
    return byte;
}

ULONG comWrite(ComPort* port, const void* bytes, ULONG count) {
    ULONG written = 0;
    APIRET rc = DosWrite(port->handle, bytes, count, &written);
    // A write given up because a signal ends the program is not a fault of
    // the line.
    if (rc != NO_ERROR && noteEndSignal()) return 0;
    if (rc != NO_ERROR && telnetEnded(port, "DosWrite", rc)) return 0;
    if (rc != NO_ERROR) {
        sayFailure(port, "DosWrite", "writing: ", rc);
        reportError(kCOM001CommsError);
        return 0;
    }
    if (written != count) {
        conPrintf("only wrote %d bytes instead of %d\n", static_cast<int>(written),
                  static_cast<int>(count));
        conErrorf("%s: writing: the line took %lu of %lu bytes, then nothing", port->device,
                  static_cast<unsigned long>(written), static_cast<unsigned long>(count));
        reportError(kCOM001CommsError);
    }
    return written;
}

int comGetByte(ComPort* port) {
    long waiting = waitingCount(port);
    if (waiting <= 0) return -1;
    unsigned char b = 0;
    ULONG got = 0;
    APIRET rc = DosRead(port->handle, &b, 1, &got);
    if (rc != NO_ERROR) {
        if (!telnetEnded(port, "DosRead", rc)) sayFailure(port, "DosRead", "reading: ", rc);
        return -1;
    }
    return got == 1 ? b : -1;
}

ULONG comRead(ComPort* port, void* buffer, ULONG length) {
    long waiting = waitingCount(port);
    if (waiting <= 0) return 0;
    ULONG n = length < static_cast<ULONG>(waiting) ? length : static_cast<ULONG>(waiting);
    ULONG got = 0;
    APIRET rc = DosRead(port->handle, buffer, n, &got);
    if (rc != NO_ERROR) {
        if (!telnetEnded(port, "DosRead", rc)) sayFailure(port, "DosRead", "reading: ", rc);
        return 0;
    }
    return got;
}

ULONG comOutputPendingMs(ComPort* port) {
    ULONG ms = 0;
    // A failed query counts as nothing pending, so a caller waiting for the output to drain is not
    // held up by it.
    if (outputPendingMs(port->handle, &ms) != NO_ERROR) return 0;
    return ms;
}

ULONG comPeek(ComPort* port, const unsigned char** bytes) {
    ULONG count = 0;
    if (peekInput(port->handle, bytes, &count) != NO_ERROR) return 0;
    return count;
}

bool comEnded(ComPort* port) {
    const unsigned char* waiting = nullptr;
    return port->network && comPeek(port, &waiting) == 0 && lineEnd(port->handle) != NO_ERROR;
}

void comWaitInput(ComPort* port, ULONG milliseconds) { waitForInput(port->handle, milliseconds); }

bool comFarSideGone(ComPort* port) {
    if (!port->network) return false;
    const APIRET rc = lineEnd(port->handle);
    telnetEnded(port, "DosRead", rc);
    return rc != NO_ERROR;
}

void comClose(ComPort* port) {
    if (port->network && !port->connected) return;
    // A call that ended well stays so when the line is gone by the time DTR
    // drops (EIO: the far side hung up, or closed its end of a
    // pseudo-terminal, right after its last bytes): there is nothing left to
    // hang up. That is said, but it is no failure.
    const APIRET drop = modemControl(port, 0x00, 0xFE);
    if (drop == EIO && !errorPending) {
        conErrorf("%s: the far side had gone when DTR was dropped, after the call had ended (%s)",
                  port->device, errorWords(drop));
    } else if (drop != NO_ERROR) {
        controlFailed(port, "setting DTR: ", drop);
    }
    APIRET rc = DosClose(port->handle);
    if (rc != NO_ERROR) {
        sayFailure(port, "DosClose", "closing: ", rc);
        reportError(kCOM001CommsError);
    }
}
