// SPDX-License-Identifier: MIT
// The parts of binkp that read the called system's words, each given the
// fuzzer's bytes: names as they travel, the arguments of M_FILE and its
// answers, the CRAM offer of M_NUL, and the frame reader fed in pieces.
// What each gives back is checked against what it promises; any break
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "binkp/cram.h"
#include "binkp/frame.h"
#include "binkp/names.h"

namespace {

// Ends the process at once, so the input at hand is the one reported. Only the length of `text` is
// printed, never its bytes; the frame checks pass `{}` and so print 0.
[[noreturn]] void broken(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz: %s: %zu bytes\n", what, text.size());
    std::abort();
}

// Takes any bytes, NUL included. The escaped form must stay within 0x21 to 0x7E, which keeps it
// one word among blank-separated arguments, and unescaping it must give back exactly `name`.
void checkEscape(std::string_view name) {
    const std::string escaped = binkp::escapeName(name);
    for (const char ch : escaped) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) broken("an escaped name with a blank, control or high byte", name);
    }
    std::string back;
    if (!binkp::unescapeName(escaped, &back) || back != name) broken("an escaped name that does not come back", name);
}

void checkRefusal(std::string_view name) {
    // The check runs one way: a refusal is accepted whatever the name, and only a name let through
    // is held to the rules below. Bytes from 0x80 up are allowed.
    if (binkp::nameRefusal(name)) return;
    bool bad = name.empty() || name[0] == '.' || name.find_first_of("/\\") != std::string_view::npos ||
               name.find("..") != std::string_view::npos;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        bad = bad || c < 0x20 || c == 0x7F;
    }
    if (bad) broken("a name let through that could leave the directory, hide or hold a control", name);
}

void checkArgs(std::string_view argument, bool withOffset) {
    binkp::FileArgs args;
    if (!binkp::parseFileArgs(argument, withOffset, &args)) return;
    if (args.name.empty() || args.name.find(' ') != std::string::npos) broken("a name word with a blank", argument);
    if (withOffset && args.offset < -1) broken("an offset below -1", argument);
    binkp::FileArgs again;
    // Parsed, written out and parsed again, the fields must agree. The fields are compared, not
    // the text, so another spelling of the same values passes.
    if (!binkp::parseFileArgs(binkp::formatFileArgs(args, withOffset), withOffset, &again) ||
        again.name != args.name || again.size != args.size || again.time != args.time ||
        (withOffset && again.offset != args.offset))
        broken("arguments that do not read back as they were written", argument);
}

void checkFrames(const std::uint8_t* data, std::size_t size) {
    // The reader holds a whole frame's body: one for the process.
    static const auto reader = std::make_unique<binkp::FrameReader>();
    // The reader outlives each input, so it is moved on before the first byte of this one is fed.
    reader->next();
    std::size_t at = 0, frameStart = 0, piece = 1;
    while (at < size) {
        // Pieces of 1 to 64 bytes, their lengths taken from the input itself.
        const std::size_t given = piece < size - at ? piece : size - at;
        const std::size_t taken = reader->feed(data + at, given);
        if (taken > given) broken("the frame reader took more than it was given", {});
        at += taken;
        if (!reader->ready()) {
            // Without a frame ready, all the bytes given must have been taken; a reader that took
            // none would otherwise keep this loop going forever.
            if (taken != given) broken("the frame reader stopped short with no frame", {});
            // `piece` is at least 1, so `at` is too by now and the index is valid. A last byte of
            // 200 makes the next piece 200 % 64 + 1 = 9 bytes.
            piece = data[at - 1] % 64 + 1;
            continue;
        }
        const binkp::Frame f = reader->frame();
        // The bytes taken since the last frame ended, two of them the header: a data frame with a
        // body of 5 comes as 7.
        const std::size_t raw = at - frameStart;
        if (f.body.size() > binkp::kMaxFrameBody || f.body.size() + 2 > raw) broken("a frame longer than it came", {});
        if (!f.isCommand) {
            std::string again;
            binkp::appendData(again, f.body.data(), f.body.size());
            if (again != std::string_view(reinterpret_cast<const char*>(data + frameStart), raw))
                broken("a data frame that does not write back as it came", {});
        } else if (f.command < -1 || f.command > 0xFF) {
            broken("a command number out of a byte's range", {});
        }
        reader->next();
        frameStart = at;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkEscape(text);
    checkRefusal(text);
    std::string name;
    // Decoding can bring out a slash or control byte that `text` held only in escaped form, so the
    // decoded name goes through both checks again.
    if (binkp::unescapeName(text, &name)) {
        if (name.size() > text.size()) broken("a decoded name longer than it travelled", text);
        checkEscape(name);
        checkRefusal(name);
    }
    checkArgs(text, false);
    checkArgs(text, true);
    std::string challenge;
    if (binkp::cramMd5Challenge(text, &challenge)) {
        // Each challenge byte takes two hex digits: 16 bytes need at least 32 characters of
        // `text`.
        if (challenge.size() * 2 > text.size()) broken("a challenge longer than its hex", text);
        if (binkp::cramMd5Answer("fuzz-secret", challenge).size() != 9 + 32) broken("a CRAM answer of another length", text);
    }
    checkFrames(data, size);
    return 0;
}
