#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "platform/signals.h"
#include "session/session.h"

std::int32_t destNet;
std::int32_t destNode;
char phoneNumber[50];
char requestName[100];

namespace {
constexpr int kLineSize = 200;
}

char* stripNewline(char* line) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    return line;
}

char* stripTrailingSpaces(char* line) {
    size_t n = std::strlen(line);
    while (n > 0 && line[n - 1] == ' ') --n;
    line[n] = '\0';
    return line;
}

void collectRequest() {
    // A signal that ends the program breaks off the dialogue: a read that
    // was waiting for the operator comes back at once. Each read takes the
    // input afresh, which hands over the question printed just before it.
    conPrintf("enter destination net\n");
    if (std::fscanf(conInput(), "%d", &destNet) != 1 && endSignal()) return;
    conPrintf("enter destination node\n");
    if (std::fscanf(conInput(), "%d", &destNode) != 1 && endSignal()) return;
    conPrintf("enter destination phone number\n");
    // A longer token keeps its first 49 characters; the rest of its line is
    // dropped below with the remainder of the line.
    if (std::fscanf(conInput(), "%49s", phoneNumber) != 1) phoneNumber[0] = '\0';
    if (endSignal()) return;
    conPrintf("enter filenames that you want, blank line to end\n");

    std::snprintf(requestName, sizeof requestName, "%.4X%.4X.REQ",
                  static_cast<unsigned>(destNet), static_cast<unsigned>(destNode));
    std::FILE* req = std::fopen(requestName, "wb");
    if (!req) {
        // The call goes on without a request; the operator learns why.
        conPrintf("failed to create request file %s: %s\n", requestName, std::strerror(errno));
        return;
    }

    char line[kLineSize];
    if (!std::fgets(line, sizeof line, conInput())) line[0] = '\0';  // rest of the phone-number line
    while (!endSignal() && std::fgets(line, sizeof line, conInput())) {
        stripTrailingSpaces(stripNewline(line));
        if (line[0] == '\0') break;
        std::fprintf(req, "%s\r\n", line);
    }
    std::fclose(req);
}
