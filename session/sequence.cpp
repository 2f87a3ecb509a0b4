#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binkp/messages.h"
#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "diag/progress.h"
#include "diag/summary.h"
#include "endpoint/store.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "session/session.h"
#include "zmodem/receiver.h"
#include "zmodem/sender.h"

const char* portString = nullptr;

const char kHelpText[] =
    "Usage: zarno [options] <port string>\n"
    "port string: COM2, 2, /dev/ttyUSB0 or ttyUSB0, with :19200 to set the bit rate\n"
    "             or tcp:HOST[:PORT], telnet:HOST[:PORT] to call over IP,\n"
    "             or binkp:HOST[:PORT] to call a binkp system (port 24554)\n"
    "zarno asks for the net, node and telephone number and the files wanted, dials,\n"
    "requests the files and receives them into the current directory.\n"
    "  -q, --quiet        leave the protocol trace off standard output\n"
    "  --init STRING      send STRING to the modem first and wait for its OK\n"
    "  --dial PREFIX      dial with PREFIX and the number (default ATDT)\n"
    "  --node NET/NODE    the destination, not asked for then\n"
    "  --phone NUMBER     the telephone number, not asked for then\n"
    "  --file NAME        a file wanted (repeat it); the names are not asked for then\n"
    "  --inbound DIR      receive into DIR, not the current directory\n"
    "  --log FILE         append each console line to FILE, with the time\n"
    "  --address ZONE:NET/NODE[.POINT][@DOMAIN]  who we are (666:666/666)\n"
    "  --password-file FILE  the session password, its first line (or ZARNO_PASSWORD)\n"
    "  -h, --help         show this text\n"
    "  -V, --version      show the version\n"
    "Every option with a value also takes --option=VALUE.\n"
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
        // binkp runs on the socket line of tcp:.
        std::string lineName;
        overBinkp = binkpPortString(portString, &lineName);
        if (overBinkp && networkForm(lineName.c_str()) == NetworkForm::Bad) {
            reportError(kCOM001CommsError);
            conPrintf("rc from DosOpen is %lu\n", static_cast<unsigned long>(EINVAL));
            conErrorf("%s: not a host and port: binkp:HOST[:PORT], the port 1 to 65535", portString);
        } else {
            comOpen(&comPort, overBinkp ? lineName.c_str() : portString);
        }
        refused = errorPending != 0;
        if (!refused) conErrorf("calling on %s", comPort.device);
    }
    if (call && !refused) {
        runSession();
        forgetPassword();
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
    std::string verdict;
    const int status =
        !call ? kExitComplete : refused && !signal ? kExitRefused : callVerdict(&verdict);
    showError();
    // What the call brought, for a person at a terminal; the verdict after
    // it is the last line of standard output, whatever the mode.
    summaryEnd(linkMsCount(&zmEndpoint));
    if (!verdict.empty()) conPrintf("%s\n", verdict.c_str());
    conLogTo(-1);
    if (signal) endBySignal(signal);
    restoreEndSignals();
    return status;
}

namespace {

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

// A refusal: the reason in words on standard error, and the usage line.
bool refuse(const char* fmt, const char* what) {
    conErrorf(fmt, what);
    reportError(kQZR001Usage);
    return false;
}

// An option asked for something else than a call (the help, the version),
// which has been given.
bool answered = false;

bool takeHelp(const char*) {
    conPrintf("%s", kHelpText);
    answered = true;
    return true;
}
bool takeVersion(const char*) {
    conPrintf("zarno %s\n", ZARNO_VERSION);
    answered = true;
    return true;
}
bool takeQuiet(const char*) {
    conSetQuiet(true);
    return true;
}
bool takeInit(const char* value) {
    if (!commandText(value, kInitStringMax, true))
        return refuse("the init string is 1 to 60 printable characters: \"%s\"", value);
    initString = value;
    return true;
}
bool takeDial(const char* value) {
    if (!commandText(value, kDialPrefixMax, false))
        return refuse("the dial prefix is 1 to 16 printable characters without blanks: \"%s\"",
                      value);
    dialPrefix = value;
    return true;
}
bool takeNode(const char* value) {
    if (!destinationText(value, &given.net, &given.node))
        return refuse("--node is NET/NODE, two whole numbers from 0 to 65535 (250/1): \"%s\"",
                      value);
    given.destination = true;
    return true;
}
bool takePhone(const char* value) {
    if (!phoneText(value))
        return refuse("the telephone number is 1 to 46 printable characters without blanks: "
                      "\"%s\"", value);
    given.phone = value;
    return true;
}
bool takeFile(const char* value) {
    std::string line = value;
    if (const char* why = requestLineFault(&line)) {
        conErrorf("--file \"%s\": %s", VisibleName(value).text, why);
        reportError(kQZR001Usage);
        return false;
    }
    if (line.empty()) return refuse("--file needs a name: \"%s\"", value);
    // As long as a line the dialogue takes whole.
    if (line.size() > kRequestLineMax)
        return refuse("--file: a request line has at most 199 characters: \"%s\"", value);
    given.files.push_back(line);
    return true;
}
bool takeInbound(const char* value) {
    given.inbound = value;
    return true;
}
bool takeLog(const char* value) {
    given.log = value;
    return true;
}
bool takeAddress(const char* value) {
    if (!addressText(value, &ourAddress))
        return refuse("--address is ZONE:NET/NODE[.POINT][@DOMAIN], each number 0 to 65535 and "
                      "the zone not 0 (2:5020/999, 2:5020/999.1@fidonet): \"%s\"", value);
    return true;
}
bool takePasswordFile(const char* value) {
    given.passwordFile = value;
    return true;
}

// The command line's options, one a line: long name, short name (or
// nullptr), whether a value follows (as the next argument or after '='),
// and what takes it. A taker that refuses says why and latches the usage.
struct Option {
    const char* name;
    const char* shortName;
    bool value;
    bool (*take)(const char* value);
};
constexpr Option kOptions[] = {
    {"--help", "-h", false, takeHelp},
    {"--version", "-V", false, takeVersion},
    {"--quiet", "-q", false, takeQuiet},
    {"--init", nullptr, true, takeInit},
    {"--dial", nullptr, true, takeDial},
    {"--node", nullptr, true, takeNode},
    {"--phone", nullptr, true, takePhone},
    {"--file", nullptr, true, takeFile},
    {"--inbound", nullptr, true, takeInbound},
    {"--log", nullptr, true, takeLog},
    {"--address", nullptr, true, takeAddress},
    {"--password-file", nullptr, true, takePasswordFile},
};

// The option `arg` names, and where its "=value" begins (nullptr: none).
const Option* findOption(const char* arg, const char** inlineValue) {
    *inlineValue = nullptr;
    const char* eq = std::strchr(arg, '=');
    const std::size_t n =
        eq && arg[1] == '-' ? static_cast<std::size_t>(eq - arg) : std::strlen(arg);
    for (const Option& o : kOptions) {
        if (std::strlen(o.name) == n && std::strncmp(arg, o.name, n) == 0) {
            if (n < std::strlen(arg)) *inlineValue = arg + n + 1;
            return &o;
        }
        if (o.shortName && std::strcmp(arg, o.shortName) == 0) return &o;
    }
    return nullptr;
}

// The log is appended to, never replaced, and a link at its name is not
// followed: a link planted in a shared directory cannot make the log write
// into another file. Only a regular file is a log (a named pipe would hold
// the run: it is not waited for).
bool openLog() {
    if (!given.log) return true;
    const int fd = ::open(given.log,
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                              O_CLOEXEC,
                          0666);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // ENXIO: a named pipe that nobody reads, opened without waiting.
        const int error = fd < 0 && errno != ENXIO ? errno : EINVAL;
        if (fd >= 0) ::close(fd);
        conErrorf("--log %s: %s", given.log,
                  error == ELOOP ? "a symbolic link, which the log does not follow"
                  : error == EINVAL ? "not a regular file"
                                    : std::strerror(error));
        reportError(kQZR001Usage);
        return false;
    }
    conLogTo(fd);
    return true;
}

// The session password: the file's first line, else the environment's.
// What is wrong with either is said without a byte of it.
bool takePassword() {
    forgetPassword();
    if (given.passwordFile) {
        const char* why = nullptr;
        if (readPasswordFile(given.passwordFile, &sessionPassword, &why)) return true;
        conErrorf("--password-file %s: %s", given.passwordFile, why);
        reportError(kQZR001Usage);
        return false;
    }
    const char* env = std::getenv("ZARNO_PASSWORD");
    if (!env || !*env) return true;
    if (std::strlen(env) > kPasswordMax) {
        conErrorf("ZARNO_PASSWORD is longer than the %zu characters a password may have",
                  kPasswordMax);
        reportError(kQZR001Usage);
        return false;
    }
    sessionPassword = env;
    return true;
}

// The inbound directory must be there and take new files before anything
// is asked or dialled.
bool openInbound() {
    if (!given.inbound) return true;
    std::string reason;
    if (!useReceivingDirectory(given.inbound, &reason)) {
        conErrorf("--inbound %s: %s", given.inbound, reason.c_str());
        reportError(kQZR001Usage);
        return false;
    }
    return true;
}

}  // namespace

GivenRequest given;

bool parseArguments(int argc, char** argv) {
    answered = false;
    if (argc < 2) {
        reportError(kQZR001Usage);
        return true;
    }
    const char* port = nullptr;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
            continue;
        }
        // No port name starts with '-' (a lone "-" is no name either).
        if (options && arg[0] == '-') {
            // A password on the command line can be read by every user of
            // the system: it is refused, and not repeated.
            if (std::strncmp(arg, "--password", 10) == 0 && (arg[10] == '\0' || arg[10] == '=')) {
                conErrorf("no password is taken on the command line: set ZARNO_PASSWORD or "
                          "give --password-file FILE");
                reportError(kQZR001Usage);
                return true;
            }
            const char* value = nullptr;
            const Option* o = findOption(arg, &value);
            if (!o) {
                refuse("unknown option %s (zarno --help lists the options)", arg);
                return true;
            }
            if (!o->value && value) {
                conErrorf("%s takes no value: %s", o->name, arg);
                reportError(kQZR001Usage);
                return true;
            }
            if (o->value && !value) {
                if (i + 1 >= argc) {
                    refuse("%s needs a value (zarno --help lists the options)", arg);
                    return true;
                }
                value = argv[++i];
            }
            if (!o->take(value)) return true;
            if (answered) return false;
            continue;
        }
        if (port) {
            refuse("one port string only: %s is one too many", arg);
            return true;
        }
        port = arg;
    }
    if (!port) {
        reportError(kQZR001Usage);
        return true;
    }
    if (!takePassword() || !openLog() || !openInbound()) return true;
    portString = port;
    conPrintf("using port string of %s\n", portString);
    return true;
}

void runSession() {
    attachPort(&zmEndpoint, &comPort);
    // Only the operator lets a called system append to a file that stands
    // here; by default none can grow a local file.
    const char* append = std::getenv("ZARNO_ALLOW_APPEND");
    zmEndpoint.store.allowAppend(append && std::strcmp(append, "1") == 0);
    initDefaults(&zmSession);
    attach(&zmSession, &zmEndpoint);
    // A signal that ends the program ends the call after the phase it came in.
    collectRequest();
    // Without the destination there is nothing to call.
    if (noteEndSignal() || isError(kQZR004NoAnswer)) return;
    summaryBegin(linkMsCount(&zmEndpoint));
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
    if (overBinkp) {
        binkpSession();
    } else {
        // From the greeting on, the console is the protocol's trace.
        conTrace(true);
        const bool greeted = handshake();
        if (!noteEndSignal() && greeted) {
            sendRequest();
            if (!errorPending) {
                summaryReceiving(true);
                receiveSession(&zmSession);
            }
        }
        conTrace(false);
    }
    // A file still open here was cut short: it goes, and a file of its name
    // stays as it was.
    fileRelease(&zmEndpoint);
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
        {kQZR006NoRequest, "no request was sent (the request file was not written)"},
        {kESL001NoMemory, "out of memory"},
        {kCOM001CommsError, "the serial line failed"},
        {kCOM003TelnetOnly, "the called system sent only telnet commands"},
        {kZMD010Cancel, "the called system cancelled the transfer"},
        {kZMD011SaveFailed, "a received file could not be saved"},
        {kZMD012TooLong, "the called system sent a file of 4 GiB or more"},
        {kZMD013NoProgress, "the called system kept asking for the same data"},
        {kZMD014NoHeader, "the called system sent no ZMODEM header"},
        {kZMD015NoFileData, "the called system kept sending frames without file data"},
        {kBKP003NoCram, "the called system offers no CRAM-MD5, so the password was not sent"},
        {kBKP004Silent, "the called system stopped answering"},
        {kBKP005Closed, "the called system closed the connection"},
        {kBKP006NoFileData, "the called system kept sending frames without file data"},
        {kBKP007TooLong, "the called system sent more than a file's announced size"},
        {kBKP008Damaged, "the called system broke the binkp protocol"},
        {kBKP009SaveFailed, "a received file could not be saved"},
        {kBKP010LineFailed, "the connection failed"},
        {kBKP011TooManyFiles, "the called system offered too many files"},
        {kBKP012NoRequest, "the request file could not be read"},
        {kZMD016NotSent, "the request was not sent"},
    };
    std::string words;
    if (isError(kQZR002Signal)) {
        words = "interrupted by " + after("signal ") + (modemConnected ? "" : " before the connection");
    } else if (isError(kQZR003DialFailed)) {
        words = "the modem reported " + after("reported ");
    } else if (isError(kBKP001Refused)) {
        // The far side's own words, as the latched line shows them.
        words = "the called system refused the session: " + after("session: ");
    } else if (isError(kBKP002Busy)) {
        words = "the called system is busy: " + after("busy: ");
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

int callVerdict(std::string* verdict) {
    // The batch ended as it should, but nothing was asked for in it.
    if (!errorPending && !requestWritten) reportError(kQZR006NoRequest, requestName);
    if (errorPending) {
        *verdict = "call failed: " + failureWords();
        return kExitCallFailed;
    }
    *verdict = "call complete";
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
    fileRelease(&zmEndpoint);
    zmEndpoint = ZMEndpoint{};
    std::free(zmSession.bufStart);
    zmSession = ZMSession{};
    destNet = destNode = 0;
    phoneNumber[0] = '\0';
    requestName[0] = '\0';
    requestWritten = false;
    given = GivenRequest{};
    useReceivingDirectory(nullptr, nullptr);
    ourAddress = OurAddress{};
    forgetPassword();
    overBinkp = false;
    conLogTo(-1);
}
