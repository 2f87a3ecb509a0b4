// SPDX-License-Identifier: MIT
#include "platform/port_string.h"

#include <cstdio>
#include <cstring>

namespace {

bool allDigits(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return length > 0;
}

// A rate larger than 32 bits is kept at their top, which no line offers, so
// that the device refuses it rather than taking another rate.
std::int32_t rateOf(const char* digits) {
    std::int64_t rate = 0;
    for (const char* p = digits; *p; ++p) {
        rate = rate * 10 + (*p - '0');
        if (rate > INT32_MAX) rate = INT32_MAX;
    }
    return static_cast<std::int32_t>(rate);
}

}  // namespace

PortStringError parsePortString(const char* text, PortSpec* spec) {
    *spec = PortSpec{};
    const std::size_t length = std::strlen(text);
    if (length > kPortStringMax) return PortStringError::TooLong;

    const char* colon = std::strchr(text, ':');
    const std::size_t nameLength = colon ? static_cast<std::size_t>(colon - text) : length;
    if (colon) {
        std::snprintf(spec->rateText, sizeof spec->rateText, "%s", colon + 1);
        const std::size_t rateLength = std::strlen(spec->rateText);
        if (rateLength > 0 && !allDigits(spec->rateText, rateLength))
            return PortStringError::BadRate;
        spec->bitRate = rateOf(spec->rateText);
    }
    const int n = static_cast<int>(nameLength);
    if (allDigits(text, nameLength))
        std::snprintf(spec->device, sizeof spec->device, "COM%.*s", n, text);
    else
        std::snprintf(spec->device, sizeof spec->device, "%.*s", n, text);
    return PortStringError::None;
}
