/*
 * The services record their calls in calls, failed ones included, and those that can be scripted
 * to fail take their code from a queue in rcs_. DosSleep and waitForInput advance the fake clock
 * now, and a byte in incoming_ becomes readable once now reaches its time. DosRead removes such
 * bytes, while peekInput and ioctl 0x68 only look at them. DosWrite passes what it accepted to
 * onWrite, where a scripted peer can queue its answer with arrive.
 */
#include "support/scripted_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "diag/latch.h"

namespace {
// Two hex digits at least, in lower case, so 0x68 gives "DosDevIOCtl:0x68"; a key passed to
// failNext has to match this spelling exactly.
std::string functionKey(ULONG function) {
    char key[32];
    std::snprintf(key, sizeof key, "DosDevIOCtl:0x%02lx", static_cast<unsigned long>(function));
    return key;
}
}  // namespace

void ScriptedPlatform::failNext(const std::string& service, APIRET rc, int times) {
    for (int i = 0; i < times; ++i) rcs_[service].push_back(rc);
}

void ScriptedPlatform::arrive(const std::vector<std::uint8_t>& bytes, std::uint64_t atMs) {
    for (auto b : bytes) incoming_.emplace_back(atMs, b);
}

void ScriptedPlatform::arrive(const std::string& bytes, std::uint64_t atMs) {
    arrive(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), atMs);
}

// Bytes keep the order of the arrive calls and are not sorted by time. A byte due at 100 queued
// behind one due at 500 stays hidden until 500, here and in DosRead and peekInput alike.
std::size_t ScriptedPlatform::waiting() const {
    std::size_t n = 0;
    for (auto& [at, b] : incoming_) {
        if (at > now) break;
        ++n;
    }
    return n;
}

// The pointers lead into calls, so a further recorded call may invalidate them; use them before
// the platform is called again.
std::vector<const ScriptedCall*> ScriptedPlatform::callsOf(const std::string& service) const {
    std::vector<const ScriptedCall*> out;
    for (auto& c : calls)
        if (c.service == service) out.push_back(&c);
    return out;
}

unsigned long ScriptedPlatform::totalSleptMs() const {
    unsigned long t = 0;
    for (auto s : sleeps) t += s;
    return t;
}

// Takes one code per call: after failNext with code 5 and times 2, the results are 5, 5, then 0.
APIRET ScriptedPlatform::scripted(const std::string& key) {
    auto it = rcs_.find(key);
    if (it == rcs_.end() || it->second.empty()) return 0;
    APIRET rc = it->second.front();
    it->second.pop_front();
    return rc;
}

APIRET ScriptedPlatform::DosOpen(const char* name, HFILE* handle, ULONG*, ULONG, ULONG, ULONG,
                                 ULONG, void*) {
    ScriptedCall c;
    c.service = "DosOpen";
    c.name = name;
    c.rc = scripted("DosOpen");
    if (c.rc == 0) *handle = kHandle;
    calls.push_back(c);
    return c.rc;
}

APIRET ScriptedPlatform::DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm,
                                     ULONG parmLen, ULONG*, void* data, ULONG dataLen, ULONG*) {
    ScriptedCall c;
    c.service = "DosDevIOCtl";
    c.handle = handle;
    c.category = category;
    c.function = function;
    c.parmNull = parm == nullptr;
    c.dataNull = data == nullptr;
    if (parm) c.parm.assign(static_cast<std::uint8_t*>(parm), static_cast<std::uint8_t*>(parm) + parmLen);
    c.dataLen = dataLen;
    c.rc = scripted("DosDevIOCtl");
    // The key for the single function is consulted only when the general one gave 0, so a general
    // failure leaves the function's own queue unconsumed.
    if (c.rc == 0) c.rc = scripted(functionKey(function));
    if (c.rc == 0 && function == 0x68 && data && dataLen >= 2) {
        std::size_t n = waiting();
        // The count goes out as 16 bits, low byte first: 300 waiting bytes give 0x2C, 0x01. The
        // cap keeps a larger count from wrapping to a small one.
        if (n > 0xFFFF) n = 0xFFFF;
        static_cast<std::uint8_t*>(data)[0] = n & 0xFF;
        static_cast<std::uint8_t*>(data)[1] = (n >> 8) & 0xFF;
    }
    calls.push_back(c);
    return c.rc;
}

APIRET ScriptedPlatform::DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual) {
    ScriptedCall c;
    c.service = "DosRead";
    c.handle = handle;
    c.dataLen = length;
    c.rc = scripted("DosRead");
    *actual = 0;
    if (c.rc == 0) {
        std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
        ULONG n = 0;
        // Never waits: with nothing due yet, the read succeeds with a count of 0.
        while (n < length && !incoming_.empty() && incoming_.front().first <= now) {
            out[n++] = incoming_.front().second;
            incoming_.pop_front();
        }
        *actual = n;
    }
    calls.push_back(c);
    return c.rc;
}

APIRET ScriptedPlatform::DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual) {
    ScriptedCall c;
    c.service = "DosWrite";
    c.handle = handle;
    const std::uint8_t* p = static_cast<const std::uint8_t*>(buffer);
    c.parm.assign(p, p + length);
    c.rc = scripted("DosWrite");
    *actual = 0;
    std::vector<std::uint8_t> accepted;
    if (c.rc == 0) {
        ULONG n = length;
        // A short-write limit is used up only by a write that succeeds; a scripted failure leaves
        // it for the next one. The recorded parm still holds all bytes offered, while written and
        // writes hold those accepted.
        if (!shortWrites_.empty()) {
            n = std::min(n, shortWrites_.front());
            shortWrites_.pop_front();
        }
        accepted.assign(p, p + n);
        written.insert(written.end(), accepted.begin(), accepted.end());
        writes.push_back(accepted);
        *actual = n;
    }
    calls.push_back(c);
    // Comes last, so the callback finds this write already recorded and may itself call the
    // platform.
    if (c.rc == 0 && onWrite) onWrite(accepted);
    return c.rc;
}

APIRET ScriptedPlatform::DosClose(HFILE handle) {
    ScriptedCall c;
    c.service = "DosClose";
    c.handle = handle;
    c.rc = scripted("DosClose");
    calls.push_back(c);
    return c.rc;
}

APIRET ScriptedPlatform::DosSleep(ULONG milliseconds) {
    ScriptedCall c;
    c.service = "DosSleep";
    c.milliseconds = milliseconds;
    calls.push_back(c);
    sleeps.push_back(milliseconds);
    now += milliseconds;
    return 0;
}

APIRET ScriptedPlatform::waitForInput(HFILE handle, ULONG milliseconds) {
    ScriptedCall c;
    c.service = "waitForInput";
    c.handle = handle;
    c.milliseconds = milliseconds;
    calls.push_back(c);
    std::uint64_t until = now + milliseconds;
    // Ends at the first byte's time or at the timeout, whichever is earlier: at now 100 with 500
    // ms asked and a byte due at 250, the clock goes to 250 and sleeps gets 150. The max keeps the
    // clock from running backwards when the byte was due before now.
    if (!incoming_.empty()) until = std::min(until, std::max(now, incoming_.front().first));
    sleeps.push_back(static_cast<ULONG>(until - now));
    now = until;
    return 0;
}

APIRET ScriptedPlatform::peekInput(HFILE handle, const UCHAR** bytes, ULONG* count) {
    ScriptedCall c;
    c.service = "peekInput";
    c.handle = handle;
    c.rc = scripted("peekInput");
    // The caller gets a pointer into shown_, valid until the next peekInput refills it. The bytes
    // stay in incoming_ for DosRead.
    shown_.clear();
    if (c.rc == 0)
        for (std::size_t i = 0; i < incoming_.size() && incoming_[i].first <= now; ++i)
            shown_.push_back(incoming_[i].second);
    *bytes = shown_.data();
    *count = static_cast<ULONG>(shown_.size());
    calls.push_back(c);
    return c.rc;
}

APIRET ScriptedPlatform::DosFindFirst(const char* pattern, HDIR* dir, ULONG, void* result,
                                      ULONG resultLen, ULONG* count, ULONG) {
    ScriptedCall c;
    c.service = "DosFindFirst";
    c.name = pattern;
    c.rc = scripted("DosFindFirst");
    calls.push_back(c);
    if (c.rc != 0) return c.rc;
    *dir = kDir;
    nextFile_ = 0;
    firstOfSearch_ = true;  // the first name is part of DosFindFirst, not a call of its own
    // Shares the delivery code with later searches, so an empty files list makes the first search
    // itself return ERROR_NO_MORE_FILES.
    APIRET rc = DosFindNext(kDir, result, resultLen, count);
    firstOfSearch_ = false;
    return rc;
}

APIRET ScriptedPlatform::DosFindNext(HDIR, void* result, ULONG, ULONG* count) {
    if (!firstOfSearch_) {
        ScriptedCall c;
        c.service = "DosFindNext";
        calls.push_back(c);
    }
    if (nextFile_ >= files.size()) {
        if (count) *count = 0;
        return ERROR_NO_MORE_FILES;
    }
    FILEFINDBUF3* r = static_cast<FILEFINDBUF3*>(result);
    std::memset(r, 0, sizeof *r);
    const auto& [name, size] = files[nextFile_++];
    std::snprintf(r->achName, sizeof r->achName, "%s", name.c_str());
    // Measured after the copy, so it matches the stored name even where snprintf had to cut it.
    r->cchName = static_cast<UCHAR>(std::strlen(r->achName));
    r->cbFile = size;
    if (count) *count = 1;
    return 0;
}

APIRET ScriptedPlatform::DosFindClose(HDIR) {
    ScriptedCall c;
    c.service = "DosFindClose";
    calls.push_back(c);
    return 0;
}

// installed_ is declared after platform, so the platform is already installed when this body runs.
ScriptedScope::ScriptedScope() {
    conCapture(&console);
    conCaptureErrors(&errors);
    resetLatch();
}

ScriptedScope::~ScriptedScope() {
    // The captures point at this object's strings and must be released before those are destroyed.
    // installed_ then puts the previous platform back while platform still exists.
    conCapture(nullptr);
    conCaptureErrors(nullptr);
    resetLatch();
}
