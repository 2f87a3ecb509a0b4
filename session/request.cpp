#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool requestWritten;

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
        std::snprintf(part_, sizeof part_, ".%s.zarno-XXXXXX", name);
        int fd = ::mkostemp(part_, O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            part_[0] = '\0';
            return failed("create", errno);
        }
        // mkostemp makes the file for its owner alone; a request file is an
        // ordinary file and takes the usual mode.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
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
    char part_[128] = {};
    std::FILE* file_ = nullptr;
};

}  // namespace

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
    RequestFile req;
    if (!req.create(requestName)) return;

    char line[kLineSize];
    if (!std::fgets(line, sizeof line, conInput())) line[0] = '\0';  // rest of the phone-number line
    while (!endSignal() && std::fgets(line, sizeof line, conInput())) {
        stripTrailingSpaces(stripNewline(line));
        if (line[0] == '\0') break;
        req.add(line);
    }
    requestWritten = req.finish();
}
