// SPDX-License-Identifier: MIT
// The file-request processor behind binkd in the tests and the benchmarks:
//   srifserve DIR LOG SRIF
// binkd runs it for every request file it receives, with SRIF the path of a
// file of "Key value" lines. It reads the request list named there (one name
// a line, CR LF or LF; a name may carry trailing " !password" and " +TIME"
// words, which are dropped) and writes to the response list "+PATH" for every
// regular file in DIR whose name matches (case folded, * and ? allowed), so
// that binkd sends it. What it did goes to LOG, a line a name. binkd reads a
// response line only up to its first blank, so a file whose name holds one
// is not served this way (BinkdServer can queue it for a caller instead).
//
// A name is outside input: it is only ever matched against the names DIR
// holds, never made into a path, and a name with a slash, a backslash, a
// control byte or a leading dot is refused.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Bounds on what binkd and the caller hand us.
constexpr size_t kMaxLine = 4096;
constexpr int kMaxSrifLines = 200;
constexpr int kMaxRequests = 1000;

bool readLine(std::istream& in, std::string* line) {
    line->clear();
    char c;
    while (in.get(c)) {
        if (c == '\n') return true;
        if (line->size() < kMaxLine) *line += c;
    }
    return !line->empty();
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void trimBlanks(std::string* s) {
    while (!s->empty() && (s->back() == ' ' || s->back() == '\t' || s->back() == '\r')) s->pop_back();
    size_t lead = s->find_first_not_of(" \t");
    s->erase(0, lead == std::string::npos ? s->size() : lead);
}

// The file name of a request line: the words " !password" and " +TIME" at
// its end are not part of it; blanks inside the name are.
std::string requestedName(std::string line) {
    trimBlanks(&line);
    for (;;) {
        size_t blank = line.find_last_of(" \t");
        if (blank == std::string::npos) break;
        char lead = line[blank + 1];
        if (lead != '!' && lead != '+') break;
        line.erase(blank);
        trimBlanks(&line);
    }
    return line;
}

bool acceptable(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

std::vector<std::string> regularFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        struct stat st;
        const std::string path = dir + "/" + e->d_name;
        if (e->d_name[0] != '.' && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: srifserve DIR LOG SRIF\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::FILE* log = std::fopen(argv[2], "a");
    if (!log) return 1;

    std::string requestList, responseList, line;
    std::ifstream srif(argv[3], std::ios::binary);
    for (int n = 0; n < kMaxSrifLines && readLine(srif, &line); ++n) {
        trimBlanks(&line);
        size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string key = lower(line.substr(0, blank));
        std::string value = line.substr(blank + 1);
        trimBlanks(&value);
        if (key == "requestlist") requestList = value;
        if (key == "responselist") responseList = value;
    }
    if (requestList.empty() || responseList.empty()) {
        std::fprintf(log, "no request list or response list in %s\n", argv[3]);
        std::fclose(log);
        return 1;
    }
    // binkd may run us again for a list it has already answered and removed:
    // then there is nothing to send.
    std::ifstream requests(requestList, std::ios::binary);
    if (!requests) {
        std::fprintf(log, "request list %s is gone\n", requestList.c_str());
        std::fclose(log);
        return 0;
    }
    std::FILE* response = std::fopen(responseList.c_str(), "a");
    if (!response) {
        std::fprintf(log, "cannot write %s\n", responseList.c_str());
        std::fclose(log);
        return 1;
    }

    const std::vector<std::string> held = regularFiles(dir);
    std::set<std::string> sent;
    for (int n = 0; n < kMaxRequests && readLine(requests, &line); ++n) {
        const std::string name = requestedName(line);
        if (name.empty()) continue;
        if (!acceptable(name)) {
            std::fprintf(log, "refused a name of %zu bytes\n", name.size());
            continue;
        }
        int found = 0;
        for (const std::string& file : held) {
            if (::fnmatch(name.c_str(), file.c_str(), FNM_CASEFOLD | FNM_NOESCAPE | FNM_PERIOD) != 0)
                continue;
            ++found;
            // binkd reads a response line only up to its first blank.
            if (file.find_first_of(" \t") != std::string::npos) {
                std::fprintf(log, "request %s: %s has a blank, which a response list cannot carry\n",
                             name.c_str(), file.c_str());
                continue;
            }
            if (!sent.insert(file).second) continue;
            std::fprintf(response, "+%s/%s\n", dir.c_str(), file.c_str());
            std::fprintf(log, "request %s: serving %s\n", name.c_str(), file.c_str());
        }
        if (found == 0) std::fprintf(log, "request %s: not found\n", name.c_str());
    }
    const bool written = std::fclose(response) == 0;
    std::fclose(log);
    return written ? 0 : 1;
}
