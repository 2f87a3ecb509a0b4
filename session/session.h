// The session driver: the program's entry, the fixed order of its phases,
// the operator dialogue, the dialling and the greeting.
#pragma once

#include <cstdint>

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

// The dial command holds "ATDT", the number, CR and NUL in 52 bytes.
constexpr unsigned kDialNumberMax = 46;
void dialRemote();
// Over IP, in place of the dialling: the connection to the host is made.
void connectRemote();

void handshake();
void sendHello();

// Tests only: every static object of the session back to its state at start.
void resetSession();
