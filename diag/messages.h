// SPDX-License-Identifier: MIT
// The catalogue of latched messages. A latched failure is identified by the
// text of its template, so these strings are the program's error interface.
#pragma once

inline constexpr const char kQZR001Usage[] = "QZR001 Usage: zarno <port string>\n";
inline constexpr const char kQZR002Signal[] = "QZR002 Call ended by signal %s\n";
inline constexpr const char kQZR003DialFailed[] = "QZR003 Dial failed: modem reported %s\n";
inline constexpr const char kQZR004NoAnswer[] = "QZR004 Input ended before the %s was answered\n";
inline constexpr const char kQZR005InitFailed[] = "QZR005 Modem answered %s to %s\n";
// Latched at the end of a call that sent no request, when nothing else was.
inline constexpr const char kQZR006NoRequest[] = "QZR006 No request sent: %s was not written\n";
inline constexpr const char kESL001NoMemory[] = "ESL001 Insufficient memory allocating %lu bytes\n";
inline constexpr const char kCOM001CommsError[] = "COM001 A comms error has occured\n";
inline constexpr const char kCOM002BadBitRate[] = "COM002 Bit rate %s is not a whole number\n";
// A telnet far side that sent commands alone for too long, named by their kind.
inline constexpr const char kCOM003TelnetOnly[] = "COM003 Remote sent only telnet %s, no data\n";
inline constexpr const char kZMD001ZrinitRefused[] = "ZMD001 Remote didn't accept my ZRINIT\n";
inline constexpr const char kZMD002NoZrposAnswer[] = "ZMD002 Remote failed to respond to my ZRPOS\n";
inline constexpr const char kZMD004Crc16[] = "ZMD004 CRCXM error, ours = %x, theirs = %x\n";
inline constexpr const char kZMD005TooLong[] = "ZMD005 Error - subpacket too long\n";
inline constexpr const char kZMD006Crc32[] = "ZMD006 CRC32 error - ours = %lx, theirs = %lx\n";
inline constexpr const char kZMD007FileData[] = "ZMD007 File Data is out of spec\n";
inline constexpr const char kZMD008BadHex[] = "ZMD008 Bad hex character %x received\n";
inline constexpr const char kZMD009Timeout[] = "ZMD009 Timeout\n";
inline constexpr const char kZMD010Cancel[] = "ZMD010 Received cancel signal from remote\n";
inline constexpr const char kZMD011SaveFailed[] = "ZMD011 Could not save %s: %s\n";
// A file position is 32 bits: the longest file that can arrive is 4 GiB - 1.
inline constexpr const char kZMD012TooLong[] = "ZMD012 File too long: 4 GiB or more\n";
inline constexpr const char kZMD013NoProgress[] = "ZMD013 Remote keeps asking for the same data\n";
inline constexpr const char kZMD014NoHeader[] =
    "ZMD014 Remote sent %lu bytes in %lu seconds without a header\n";
// What brings no file data is bounded: headers of no use, requests, offers
// skipped, empty subpackets. The last of them is named.
inline constexpr const char kZMD015NoFileData[] =
    "ZMD015 Remote sent %lu frames in a row without file data, the last %s\n";
// A file of ours that the receiver never took: it neither asked for its data
// nor declined it.
inline constexpr const char kZMD016NotSent[] = "ZMD016 %s was not sent: %s\n";
// Offers are bounded in number, however distinct their names.
inline constexpr const char kZMD017TooManyOffers[] =
    "ZMD017 Remote offered more than %lu files in one batch\n";
