// SPDX-License-Identifier: MIT
// The port string a user gives on the command line, taken apart: which
// device to open and at what bit rate. Every device form the program
// accepts is told apart here, in one place, before anything is opened. A
// connection over IP (tcp:HOST[:PORT], telnet:HOST[:PORT]) is no device:
// networkForm (platform.h) tells it apart, and is asked first.
#pragma once

#include <cstdint>

// A port string holds at most this many characters.
constexpr unsigned kPortStringMax = 79;

struct PortParts {
    // The name the open service takes: COMn, a path, or a name under /dev
    // (digits alone gain the three letters of COM).
    char device[kPortStringMax + 4] = {};
    // The text after the colon, and the rate it gives (0: keep the rate).
    char rateText[kPortStringMax + 1] = {};
    std::int32_t bitRate = 0;
};

enum class PortStringError {
    None,
    TooLong,  // more than kPortStringMax characters
    BadRate,  // the text after the colon is not digits only
};

// The forms:
//   COMn (any case)   the n-th serial port, as the open service maps it;
//   digits alone      that COM number: "2" is COM2, "10" is COM10;
//   a path            anything with a '/', used as it stands;
//   any other name    looked up as a name, digits at its start or not
//                     ("1x" is a name, never COM1);
//   NAME:RATE         any of the above, set to a bit rate of digits only;
//                     "NAME:" keeps the rate the device has.
PortStringError parsePortString(const char* text, PortParts* parts);
