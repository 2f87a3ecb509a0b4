#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/progress.h"
#include "diag/summary.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "session/session.h"
#include "zmodem/receiver.h"
#include "zmodem/sender.h"

const char* portString = nullptr;

const char kHelpText[] =
    "Usage: zarno [options] <port string>\n"
    "port string: COM2, 2, /dev/ttyUSB0 or ttyUSB0, with :19200 to set the bit rate\n"
    "             or tcp:HOST[:PORT], telnet:HOST[:PORT] to call over IP\n"
    "zarno asks for the net, node and telephone number and the files wanted, dials,\n"
    "requests the files and receives them into the current directory.\n"
    "  -q, --quiet        leave the protocol trace off standard output\n"
    "  --init STRING      send STRING to the modem first and wait for its OK\n"
    "  --dial PREFIX      dial with PREFIX and the number (default ATDT)\n"
    "  -h, --help         show this text\n"
    "  -V, --version      show the version\n"
    "Exit status: 0 call complete, 1 call failed, 2 usage or port refused.\n"
    "See zarno(1).\n";
const char* initString = nullptr;
const char* dialPrefix = kDefaultDialPrefix;
bool modemConnected = false;
ComPort comPort;
ZMEndpoint zmEndpoint;
ZMSession zmSession;

int zarnoMain(int argc, char** argv) {
    conStart();
    errorPending = 0;
    catchEndSignals();
    const bool call = parseArguments(argc, argv);
    // The command line or the port refused: nothing was dialled.
    bool refused = errorPending != 0;
    if (call && !refused) {
        comOpen(&comPort, portString);
        refused = errorPending != 0;
        if (!refused) conErrorf("calling on %s", comPort.device);
    }
    if (call && !refused) {
        runSession();
        // Over IP the port is opened when the call is placed: a connection
        // that could not be made is a port refused.
        refused = comOverIp(&comPort) && !comPort.connected && isError(kCOM001CommsError);
        comClose(&comPort);
    }
    // A signal ends the run however far it got; its line comes last.
    int signal = endSignal();
    if (signal) noteEndSignal();
    // Ctrl-C shows as ^C where the cursor stood: the line that says why the
    // call ended starts on a line of its own, and over a live line the ^C
    // goes with it.
    if (signal == SIGINT) conStartOwnLine(2);
    const int status = !call ? kExitComplete : refused && !signal ? kExitRefused : callVerdict();
    showError();
    // What the call brought, for a person at a terminal, after its last line.
    summaryEnd(linkMsCount(&zmSession, &zmEndpoint));
    if (signal) endBySignal(signal);
    restoreEndSignals();
    return status;
}

namespace {

bool optionIs(const char* arg, const char* longName, const char* shortName = nullptr) {
    return std::strcmp(arg, longName) == 0 || (shortName && std::strcmp(arg, shortName) == 0);
}

// A modem command's text: printable characters, blanks too where `blanks`.
bool commandText(const char* text, std::size_t longest, bool blanks) {
    const std::size_t n = std::strlen(text);
    if (n == 0 || n > longest) return false;
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c > 0x7E || c < 0x20 || (c == ' ' && !blanks)) return false;
    }
    return true;
}

bool refuse(const char* fmt, const char* what) {
    conErrorf(fmt, what);
    reportError(kQZR001Usage);
    return true;
}

}  // namespace

bool parseArguments(int argc, char** argv) {
    if (argc < 2) {
        reportError(kQZR001Usage);
        return true;
    }
    const char* port = nullptr;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options && arg[0] == '-' && arg[1] != '\0') {
            if (optionIs(arg, "--")) {
                options = false;
            } else if (optionIs(arg, "--help", "-h")) {
                conPrintf("%s", kHelpText);
                return false;
            } else if (optionIs(arg, "--version", "-V")) {
                conPrintf("zarno %s\n", ZARNO_VERSION);
                return false;
            } else if (optionIs(arg, "--quiet", "-q")) {
                conSetQuiet(true);
            } else if (optionIs(arg, "--init") || optionIs(arg, "--dial")) {
                const bool init = optionIs(arg, "--init");
                if (i + 1 >= argc) return refuse("%s needs a value (zarno --help lists the options)", arg);
                const char* value = argv[++i];
                if (init && !commandText(value, kInitStringMax, true))
                    return refuse("the init string is 1 to 60 printable characters: \"%s\"", value);
                if (!init && !commandText(value, kDialPrefixMax, false))
                    return refuse("the dial prefix is 1 to 16 printable characters without blanks: "
                                  "\"%s\"", value);
                (init ? initString : dialPrefix) = value;
            } else {
                return refuse("unknown option %s (zarno --help lists the options)", arg);
            }
            continue;
        }
        // No port name starts with '-' (a lone "-" is no name either).
        if (options && arg[0] == '-') return refuse("unknown option %s (zarno --help lists the options)", arg);
        if (port) return refuse("one port string only: %s is one too many", arg);
        port = arg;
    }
    if (!port) {
        reportError(kQZR001Usage);
        return true;
    }
    portString = port;
    conPrintf("using port string of %s\n", portString);
    return true;
}

void runSession() {
    attachPort(&zmEndpoint, &comPort);
    // Only the operator lets a called system append to a file that stands
    // here; by default none can grow a local file.
    const char* append = std::getenv("ZARNO_ALLOW_APPEND");
    zmEndpoint.appendAllowed = append && std::strcmp(append, "1") == 0;
    initDefaults(&zmSession);
    attach(&zmSession, &zmEndpoint);
    // A signal that ends the program ends the call after the phase it came in.
    collectRequest();
    // Without the destination there is nothing to call.
    if (noteEndSignal() || isError(kQZR004NoAnswer)) return;
    summaryBegin(linkMsCount(&zmSession, &zmEndpoint));
    summaryRequested(requestedNames);
    summaryReceiving(false);
    // A dial attempt that the modem reported as failed ends the call, and
    // so does a connection over IP that could not be made.
    if (comOverIp(&comPort)) {
        connectRemote();
        if (noteEndSignal() || !comPort.connected) return;
    } else {
        dialRemote();
        if (noteEndSignal() || isError(kQZR003DialFailed) || isError(kQZR005InitFailed)) return;
    }
    // From the greeting on, the console is the protocol's trace.
    conTrace(true);
    handshake();
    if (!noteEndSignal()) {
        sendRequest();
        if (!errorPending) {
            summaryReceiving(true);
            receiveSession(&zmSession);
        }
    }
    conTrace(false);
    // A file still open here was cut short: it goes, and a file of its name
    // stays as it was.
    fileRelease(&zmSession, &zmEndpoint);
    collectCalledSystemReport();
}

namespace {

// The latched failure in a few words, with its code for the console's line.
std::string failureWords() {
    std::string text = errorText;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::string code = text.substr(0, 6);
    const auto after = [&](const char* marker) {
        const size_t at = text.find(marker);
        return at == std::string::npos ? text : text.substr(at + std::strlen(marker));
    };
    struct Said {
        const char* tmpl;
        const char* words;
    };
    static constexpr Said kSaid[] = {
        {kQZR004NoAnswer, "the input ended before the destination was given"},
        {kESL001NoMemory, "out of memory"},
        {kCOM001CommsError, "the serial line failed"},
        {kZMD010Cancel, "the called system cancelled the transfer"},
        {kZMD011SaveFailed, "a received file could not be saved"},
        {kZMD012TooLong, "the called system sent a file of 4 GiB or more"},
        {kZMD013NoProgress, "the called system kept asking for the same data"},
        {kZMD014NoHeader, "the called system sent no ZMODEM header"},
        {kZMD015NoFileData, "the called system kept sending frames without file data"},
        {kZMD016NotSent, "the request was not sent"},
    };
    std::string words;
    if (isError(kQZR002Signal)) {
        words = "interrupted by " + after("signal ") + (modemConnected ? "" : " before the connection");
    } else if (isError(kQZR003DialFailed)) {
        words = "the modem reported " + after("reported ");
    } else if (isError(kQZR005InitFailed)) {
        words = "the modem refused the init string";
    } else if (isError(kCOM001CommsError) && comOverIp(&comPort)) {
        words = comPort.connected ? "the connection failed" : "the connection could not be made";
    } else if (isError(kZMD009Timeout)) {
        words = modemConnected ? "the called system stopped answering"
                               : "no CONNECT from the modem, and no answer on the line";
    } else {
        for (const Said& said : kSaid)
            if (isError(said.tmpl)) words = said.words;
        if (words.empty()) words = "the transfer broke down";
    }
    return words + " (" + code + ")";
}

}  // namespace

int callVerdict() {
    if (errorPending) {
        summaryVerdict("call failed: " + failureWords());
        return kExitCallFailed;
    }
    // The batch ended as it should, but nothing was asked for in it.
    if (!requestWritten) {
        summaryVerdict("call failed: no request was sent (the request file was not written)");
        return kExitCallFailed;
    }
    summaryVerdict("call complete");
    return kExitComplete;
}

void sendRequest() {
    buildSendList(&zmEndpoint, requestWritten ? requestName : "");
    sendSession(&zmSession);
    // The request is the call's one file: a batch that ended without the
    // called system taking it is no call that asked for anything.
    if (!errorPending && requestWritten && zmSession.filesSent == 0)
        reportError(kZMD016NotSent, requestName,
                    zmSession.filesSkipped ? "the called system declined it"
                                           : "it never went out");
}

void sleepSeconds(unsigned n) { DosSleep(n * 1000); }

bool pauseShown(const char* phase, unsigned seconds, unsigned* elapsed, unsigned total) {
    for (unsigned i = 0; i < seconds; ++i, ++*elapsed) {
        progressWait(phase, *elapsed, total);
        sleepSeconds(1);
        if (endSignal()) return false;
    }
    return true;
}

void resetSession() {
    portString = nullptr;
    initString = nullptr;
    dialPrefix = kDefaultDialPrefix;
    modemConnected = false;
    requestedNames.clear();
    conSetQuiet(false);
    conTrace(false);
    comPort = ComPort{};
    fileRelease(&zmSession, &zmEndpoint);
    zmEndpoint = ZMEndpoint{};
    std::free(zmSession.bufStart);
    zmSession = ZMSession{};
    destNet = destNode = 0;
    phoneNumber[0] = '\0';
    requestName[0] = '\0';
    requestWritten = false;
}
