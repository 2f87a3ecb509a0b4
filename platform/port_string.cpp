// SPDX-License-Identifier: MIT
#include "platform/port_string.h"

#include <cstdio>
#include <cstring>

namespace {

bool allDigits(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // An empty run is no number; otherwise ":9600" would name the device COM with no digits.
    return length > 0;
}

// A rate larger than 32 bits is kept at their top, which no line offers, so
// that the device refuses it rather than taking another rate.
std::int32_t rateOf(const char* digits) {
    std::int64_t rate = 0;
    for (const char* p = digits; *p; ++p) {
        rate = rate * 10 + (*p - '0');
        // Clamping at every digit keeps the next product within 64 bits however many digits
        // follow: 4294967297 ends as 2147483647, not wrapped round to 1.
        if (rate > INT32_MAX) rate = INT32_MAX;
    }
    return static_cast<std::int32_t>(rate);
}

}  // namespace

PortStringError parsePortString(const char* text, PortParts* parts) {
    *parts = PortParts{};
    const std::size_t length = std::strlen(text);
    // The later copies rely on this bound: 79 digits become COM, the digits and a NUL, exactly the
    // 83 bytes of device.
    if (length > kPortStringMax) return PortStringError::TooLong;

    const char* colon = std::strchr(text, ':');
    const std::size_t nameLength = colon ? static_cast<std::size_t>(colon - text) : length;
    if (colon) {
        std::snprintf(parts->rateText, sizeof parts->rateText, "%s", colon + 1);
        const std::size_t rateLength = std::strlen(parts->rateText);
        // A second colon lands in the rate text and fails here, with rateText already filled but
        // device still empty.
        if (rateLength > 0 && !allDigits(parts->rateText, rateLength))
            return PortStringError::BadRate;
        parts->bitRate = rateOf(parts->rateText);
    }
    const int n = static_cast<int>(nameLength);
    if (allDigits(text, nameLength))
        std::snprintf(parts->device, sizeof parts->device, "COM%.*s", n, text);
    else
        std::snprintf(parts->device, sizeof parts->device, "%.*s", n, text);
    return PortStringError::None;
}
