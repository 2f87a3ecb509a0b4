#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"
#include "diag/messages.h"
#include "platform/signals.h"
#include "session/session.h"

std::int32_t destNet;
std::int32_t destNode;
char phoneNumber[50];
char requestName[100];

bool requestWritten;
std::vector<std::string> requestedNames;

namespace {
constexpr int kLineSize = 200;

// The request file, written as received files are: into a new file beside
// its name, created where nothing stands (no link is followed), and renamed
// over the name only once it is whole. Until then whatever had the name
// stays as it was; a file that could not be written whole is removed.
class RequestFile {
public:
    ~RequestFile() { discard(); }

    // False, with the reason on the console, when no request file can be
    // made under this name.
    bool create(const char* name) {
        name_ = name;
        struct stat st{};
        if (::lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
            // A directory cannot be replaced; anything else that is not a
            // file (a symbolic link, a named pipe) is, by the rename at the
            // end, which takes the place of the name itself and never of
            // what it leads to.
            if (S_ISDIR(st.st_mode)) return failed("create", EISDIR);
            conPrintf("replacing %s %s with the request file\n", kindOf(st.st_mode), name);
        }
        // A temporary name as received files have, held as theirs are, so
        // that another run in this directory never takes it for a leftover.
        int fd = createTemporaryBeside(AT_FDCWD, name, part_);
        if (fd < 0) return failed("create", errno);
        // It is made for its owner alone; a request file is an ordinary
        // file and takes the usual mode.
        ::fchmod(fd, ordinaryFileMode());
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            ::close(fd);
            return failed("create", errno);
        }
        return true;
    }

    void add(const char* line) { std::fprintf(file_, "%s\r\n", line); }

    // Puts the whole file under its name; false, with the reason on the
    // console and nothing left behind, when it could not be written whole.
    bool finish() {
        errno = 0;
        int error = 0;
        if (std::fflush(file_) != 0 || std::ferror(file_)) error = errno ? errno : EIO;
        if (std::fclose(file_) != 0 && error == 0) error = errno ? errno : EIO;
        file_ = nullptr;
        if (error == 0 && std::rename(part_, name_) != 0) error = errno;
        if (error != 0) {
            failed("write", error);
            return false;
        }
        part_[0] = '\0';
        return true;
    }

private:
    static const char* kindOf(mode_t mode) {
        if (S_ISLNK(mode)) return "symbolic link";
        if (S_ISFIFO(mode)) return "named pipe";
        if (S_ISSOCK(mode)) return "socket";
        return "special file";
    }
    bool failed(const char* what, int error) {
        discard();
        conPrintf("failed to %s request file %s: %s\n", what, name_, std::strerror(error));
        return false;
    }
    void discard() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
        if (part_[0]) ::unlink(part_);
        part_[0] = '\0';
    }

    const char* name_ = "";
    char part_[kPartNameSize] = {};
    std::FILE* file_ = nullptr;
};

// Waits for the operator are taken in slices this long, so that a signal
// that ends the program ends the dialogue within a fraction of a second,
// even one that came just before the wait began (a read already waiting
// comes back at once anyway).
constexpr int kSliceMs = 50;

// The last character taken from the input was not a line feed: the operator
// is in the middle of a line.
bool midLine = false;
// The input has ended: a terminal's Ctrl-D is not waited for a second time.
bool inputEnded = false;
// A character looked at and put back, for the next read (-1: none).
int putBack = -1;

// The operator's next character; EOF at the end of input, or once a signal
// that ends the program has come. Each wait hands over the lines printed
// before it, the question among them.
int nextChar() {
    if (putBack >= 0) {
        const int c = putBack;
        putBack = -1;
        midLine = c != '\n';
        return c;
    }
    if (inputEnded) return EOF;
    std::FILE* in = conInput();
    pollfd p{fileno(in), POLLIN, 0};
    for (;;) {
        if (endSignal()) return EOF;
        const int r = ::poll(&p, 1, kSliceMs);
        if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    const int c = endSignal() ? EOF : std::fgetc(in);
    if (c != EOF) midLine = c != '\n';
    if (c == EOF && !endSignal()) inputEnded = true;
    return c;
}

bool blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool lineBlank(int c) { return c != '\n' && blank(c); }

enum class Word { Taken, Empty, Ended };

// The operator's next answer: the next word of the input, blanks before it
// skipped, and the blank that ends it taken too. A line with no word on it
// is an empty answer. A word longer than the buffer is taken whole, and its
// length counted, but only the beginning kept. *more: something other than
// blanks follows the word on its line (it stays for the next read). Ended
// at the end of input (or when a signal broke off the read) before any word.
Word readWord(char* word, std::size_t size, std::size_t* length, bool* more) {
    int c;
    do {
        c = nextChar();
    } while (lineBlank(c));
    if (c == EOF) return Word::Ended;
    if (c == '\n') return Word::Empty;
    std::size_t n = 0;
    for (; c != EOF && !blank(c); c = nextChar(), ++n)
        if (n + 1 < size) word[n] = static_cast<char>(c);
    word[n + 1 < size ? n : size - 1] = '\0';
    *length = n;
    // Blanks after the word end its line with it; anything else is the next
    // answer, typed ahead on the same line.
    while (lineBlank(c)) c = nextChar();
    *more = c != EOF && c != '\n';
    if (*more) putBack = c;
    return Word::Taken;
}

// The rest of the line the last answer was on: after an answer that is not
// taken, whose line held no answers meant to follow a good one.
void dropRestOfLine() {
    int c = '\n';
    while (midLine && (c = nextChar()) != EOF && c != '\n') {
    }
    midLine = false;
}

// One file-name line as fgets reads it: up to and including its line feed,
// at most size - 1 characters. Its length, NULs counted (0 at the end of
// input before any).
int readLine(char* line, int size) {
    int n = 0;
    int c = 0;
    while (n < size - 1 && (c = nextChar()) != EOF) {
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n;
}

// The input ended (or a signal came) before this question was answered:
// nothing is requested and nothing dialled.
bool unanswered(const char* what) {
    if (!endSignal()) reportError(kQZR004NoAnswer, what);
    return false;
}

// Net and node numbers are 16 bits wide in FidoNet addresses and in the
// request file's name: digits only, 0 to 65535.
bool numberText(const char* text, std::size_t length, std::uint32_t* value) {
    if (length < 1) return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
        if (v > 65535) return false;
    }
    *value = v;
    return true;
}

bool askNumber(const char* question, const char* what, const char* name, std::uint32_t* value) {
    for (;;) {
        conPrintf("%s", question);
        char word[8];
        std::size_t length = 0;
        bool more = false;
        const Word got = readWord(word, sizeof word, &length, &more);
        if (got == Word::Ended) return unanswered(what);
        if (got == Word::Empty) continue;
        if (length < sizeof word && numberText(word, length, value)) return true;
        putBack = -1;
        dropRestOfLine();
        conPrintf("the %s number is a whole number from 0 to 65535\n", name);
    }
}

bool askPhoneNumber() {
    for (;;) {
        conPrintf("enter destination phone number\n");
        char word[sizeof phoneNumber];
        std::size_t length = 0;
        bool more = false;
        const Word got = readWord(word, sizeof word, &length, &more);
        if (got == Word::Ended) return unanswered("destination phone number");
        if (got == Word::Empty) continue;
        // "555 1234" would dial 555 alone: a number is one word, so more on
        // its line means the number was typed with blanks.
        if (more) {
            putBack = -1;
            dropRestOfLine();
            conPrintf("type the telephone number without blanks\n");
            continue;
        }
        if (length < sizeof word && phoneText(word)) {
            std::snprintf(phoneNumber, sizeof phoneNumber, "%s", word);
            return true;
        }
        conPrintf("the telephone number is 1 to %u printable characters without blanks\n",
                  kDialNumberMax);
    }
}

// The first word of a request line: the name asked for (a password or an
// update time may follow it).
std::string requestedName(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    std::size_t n = 0;
    while (line[n] && line[n] != ' ' && line[n] != '\t') ++n;
    return std::string(line, n);
}

// The question for the names, asked again after a line that is not one.
constexpr char kNamesQuestion[] = "enter filenames that you want, blank line to end\n";

// A request line's bytes that would break the file or the far side's reading
// of it: the C0 controls (tab among them) and DEL.
bool controlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

bool destinationText(const char* text, std::uint32_t* net, std::uint32_t* node) {
    const char* slash = std::strchr(text, '/');
    if (!slash) return false;
    std::uint32_t a = 0, b = 0;
    if (!numberText(text, static_cast<std::size_t>(slash - text), &a) ||
        !numberText(slash + 1, std::strlen(slash + 1), &b))
        return false;
    *net = a;
    *node = b;
    return true;
}

// A telephone number goes to the modem as it was typed: digits, the dial
// string's letters and punctuation, or a virtual modem's host:port. Only a
// printable character that is no blank (0x21 to 0x7E) can be typed as part
// of one answer; the modem ignores what it does not dial.
bool phoneText(const char* text) {
    const std::size_t n = std::strlen(text);
    if (n < 1 || n > kDialNumberMax) return false;
    for (const char* p = text; *p; ++p)
        if (*p < 0x21 || *p > 0x7E) return false;
    return true;
}

const char* requestLineFault(std::string* line) {
    const std::size_t first = line->find_first_not_of(" \t");
    if (first == std::string::npos) {
        line->clear();
        return nullptr;
    }
    *line = line->substr(first, line->find_last_not_of(" \t") - first + 1);
    for (const char c : *line)
        if (controlByte(static_cast<unsigned char>(c)))
            return "a name holds no control characters (a tab, DEL and the like)";
    // The name, then its fields, each after one blank: a password and an
    // update time, once each, in either order.
    bool password = false, time = false;
    std::size_t at = line->find(' ');
    while (at != std::string::npos) {
        const std::size_t next = line->find(' ', at + 1);
        const std::string field =
            line->substr(at + 1, next == std::string::npos ? next : next - at - 1);
        if (field.size() >= 2 && field[0] == '!' && !password) {
            password = true;
        } else if (field.size() >= 2 && field[0] == '+' && !time &&
                   field.find_first_not_of("0123456789", 1) == std::string::npos) {
            time = true;
        } else if (field == "!") {
            return "!password needs the password after the !";
        } else if (field[0] == '+' && !time) {
            return "+TIME is the time of the copy held, in seconds since 1970: digits only";
        } else {
            return "a name holds no blanks; after it, one blank each, may come only "
                   "!password and +TIME";
        }
        at = next;
    }
    return nullptr;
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
    requestWritten = false;
    requestedNames.clear();
    midLine = false;
    inputEnded = false;
    putBack = -1;
    // Only what the command line did not give is asked.
    std::uint32_t net = given.net, node = given.node;
    if (!given.destination) {
        if (!askNumber("enter destination net\n", "destination net", "net", &net)) return;
        if (!askNumber("enter destination node\n", "destination node", "node", &node)) return;
    }
    destNet = static_cast<std::int32_t>(net);
    destNode = static_cast<std::int32_t>(node);
    // Over IP nothing is dialled: there is no telephone number to ask.
    if (given.phone)
        std::snprintf(phoneNumber, sizeof phoneNumber, "%s", given.phone);
    else if (!comOverIp(&comPort) && !askPhoneNumber())
        return;
    const bool askNames = given.files.empty();
    if (askNames) conPrintf("%s", kNamesQuestion);

    std::snprintf(requestName, sizeof requestName, "%.4X%.4X.REQ",
                  static_cast<unsigned>(destNet), static_cast<unsigned>(destNode));
    RequestFile req;
    if (!req.create(requestName)) return;

    const auto take = [&](const std::string& line) {
        req.add(line.c_str());
        requestedNames.push_back(requestedName(line.c_str()));
    };
    for (const std::string& line : given.files) take(line);
    if (askNames) dropRestOfLine();  // what was typed after the telephone number
    char line[kLineSize];
    int length = 0;
    while (askNames && (length = readLine(line, sizeof line)) > 0) {
        std::string name(line, static_cast<std::size_t>(length));
        if (name.back() == '\n') name.pop_back();
        if (const char* why = requestLineFault(&name)) {
            conPrintf("%s\n%s", why, kNamesQuestion);
            continue;
        }
        if (name.empty()) break;
        take(name);
    }
    // A last name ended by Ctrl-D, not Enter, leaves a terminal's cursor
    // after its echo: what comes next starts on a line of its own.
    if (midLine && isatty(fileno(conInput()))) conStartOwnLine();
    // A dialogue broken off (a signal, or a question left unanswered) has
    // no whole list: whatever had the name stays as it was.
    requestWritten = !endSignal() && !isError(kQZR004NoAnswer) && req.finish();
}
