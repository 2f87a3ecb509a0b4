// SPDX-License-Identifier: MIT
// The session driver: the program's entry, the fixed order of its phases,
// the operator dialogue, the dialling and the greeting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "endpoint/endpoint.h"
#include "serial/comport.h"
#include "zmodem/zmsession.h"

extern const char* portString;
extern ComPort comPort;
extern ZMEndpoint zmEndpoint;
extern ZMSession zmSession;

// The request data, filled by the dialogue.
extern std::int32_t destNet;
extern std::int32_t destNode;
extern char phoneNumber[50];
extern char requestName[100];
// The request file was written whole under requestName in this run; when it
// was not, nothing is sent, not even a file that had that name before.
extern bool requestWritten;
// The first word of each request line, in order: the names asked for.
extern std::vector<std::string> requestedNames;

// What the command line set besides the port: a string the modem is given
// before the dial command (nullptr: none), and the dial command's prefix.
extern const char* initString;
extern const char* dialPrefix;
inline constexpr char kDefaultDialPrefix[] = "ATDT";
constexpr unsigned kInitStringMax = 60;
constexpr unsigned kDialPrefixMax = 16;
// What the command line gave of the dialogue's answers, for a call run
// with nobody to answer (from cron): the dialogue asks only the rest. Each
// value was checked as the dialogue checks its answer.
struct GivenRequest {
    bool destination = false;  // --node NET/NODE
    std::uint32_t net = 0, node = 0;
    const char* phone = nullptr;     // --phone NUMBER
    std::vector<std::string> files;  // --file NAME, each a request line
    const char* inbound = nullptr;   // --inbound DIR: received files go there
    const char* log = nullptr;       // --log FILE: the console, timestamped
    const char* passwordFile = nullptr;  // --password-file FILE
};
extern GivenRequest given;

// The dialogue's checks, for its answers and for the options that give them.
// "NET/NODE", each a whole number from 0 to 65535, digits only.
bool destinationText(const char* text, std::uint32_t* net, std::uint32_t* node);
// A telephone number as it goes to the modem: 1 to kDialNumberMax printable
// characters without blanks.
bool phoneText(const char* text);
// A request line as WaZOO reads it: a name, and after one blank each,
// "!password" and "+TIME" (seconds since 1970), written as typed. Blanks and
// tabs around it are dropped here. Nullptr when it is one (or empty), else
// what is wrong, in words.
const char* requestLineFault(std::string* line);
// The longest request line the dialogue takes whole (its 200-byte buffer).
constexpr std::size_t kRequestLineMax = 199;

// Who we are: --address ZONE:NET/NODE[.POINT][@DOMAIN], 666:666/666 unless
// given. The hello packet carries zone, net, node and point; binkp the whole
// address, with the domain "fidonet" where none was given.
struct OurAddress {
    std::uint16_t zone = 666, net = 666, node = 666, point = 0;
    char domain[21] = {};  // empty: none given
};
extern OurAddress ourAddress;
inline constexpr char kDefaultDomain[] = "fidonet";
// False when the text is not such an address (zone 1 to 65535, the other
// numbers 0 to 65535, digits only; a domain of letters, digits, '.', '-'
// and '_', at most 20).
bool addressText(const char* text, OurAddress* out);
// "ZONE:NET/NODE[.POINT][@DOMAIN]", the point only when it is not 0, the
// domain given or else `defaultDomain` (nullptr: none).
std::string addressShown(const OurAddress& address, const char* defaultDomain);

// The session password, from ZARNO_PASSWORD or the first line of
// --password-file; empty: none. Never shown, logged or stored, and never
// taken from the command line, which other users can read.
extern std::string sessionPassword;
constexpr std::size_t kPasswordMax = 64;
// Reads the first line of a password file (CR and LF dropped) into
// *password; false, with what is wrong in a few words in *why (never the
// file's text), when it cannot be used.
bool readPasswordFile(const char* path, std::string* password, const char** why);
// The password's bytes overwritten, and gone.
void forgetPassword();

// A call over binkp: "binkp:HOST[:PORT]" in any case, port 24554 unless
// given. The line is the socket of tcp:; the name comOpen takes for it is
// written into *lineName. False when the port string is no binkp call.
bool binkpPortString(const char* portString, std::string* lineName);
// The port string asked for a call over binkp (set by zarnoMain).
extern bool overBinkp;
// In place of the greeting and ZMODEM: the request file goes, and what the
// called system sends comes, over binkp.
void binkpSession();

// The modem reported the connection in this run.
extern bool modemConnected;

// The exit status: the call went through, it failed, or the command line or
// the port was refused before anything was dialled. A signal that ends the
// run ends it by that signal (a shell sees 128 and its number).
constexpr int kExitComplete = 0;
constexpr int kExitCallFailed = 1;
constexpr int kExitRefused = 2;
// How the call ended, from what is latched: the verdict, the last line of
// standard output ("call complete", or "call failed: WORDS (CODE)"), and the
// exit status returned. Called before the latched line is shown; a call
// that sent no request latches that here.
int callVerdict(std::string* verdict);

int zarnoMain(int argc, char** argv);
// False when the arguments asked for something else than a call (the help,
// the version), which has been given: nothing more is to be done.
bool parseArguments(int argc, char** argv);
// What --help prints.
extern const char kHelpText[];
void runSession();
void sendRequest();
void sleepSeconds(unsigned n);
// Pauses `seconds` seconds, one at a time, showing the phase and its clock
// (*elapsed of `total` seconds, advanced here) on a terminal. False when a
// signal came that ends the program.
bool pauseShown(const char* phase, unsigned seconds, unsigned* elapsed, unsigned total);

void collectRequest();
char* stripNewline(char* line);
char* stripTrailingSpaces(char* line);

// The dial command's number: at most 46 characters, as the 52-byte command
// of "ATDT", the number, CR and NUL holds.
constexpr unsigned kDialNumberMax = 46;
void dialRemote();
// Over IP, in place of the dialling: the connection to the host is made.
void connectRemote();

// The called system's own report on the request, when one arrived: a
// FidoNet packet (*.PKT) with a netmail to us, or a text (*.RSP). Its lines
// go into the summary; the files stay as they came.
void collectCalledSystemReport();

// False when the call is to end here: a signal came, or the far side of a
// connection over IP closed it.
bool handshake();
void sendHello();

// Tests only: every static object of the session back to its state at start.
void resetSession();
