// SPDX-License-Identifier: MIT
// What the operator types, for tests of the dialogue: the text is put in a
// temporary file that the console reads as its input, as it would read a
// terminal. The console goes back to standard input afterwards.
#pragma once

#include <cstdio>
#include <string>

#include "diag/console.h"

// The four prompts of the dialogue, in the order they are printed.
inline const std::string kPrompts =
    "enter destination net\n"
    "enter destination node\n"
    "enter destination phone number\n"
    "enter filenames that you want, blank line to end\n";

class TypedInput {
public:
    TypedInput() = default;
    ~TypedInput() { release(); }
    TypedInput(const TypedInput&) = delete;
    TypedInput& operator=(const TypedInput&) = delete;

    // Makes `text` the console's input from its first byte; false if the
    // temporary file could not be made.
    bool type(const std::string& text) {
        release();
        in_ = std::tmpfile();
        if (!in_) return false;
        std::fwrite(text.data(), 1, text.size(), in_);
        std::rewind(in_);
        conSetInput(in_);
        return true;
    }
    // The stream the console reads; null before type().
    std::FILE* stream() const { return in_; }

private:
    void release() {
        conSetInput(nullptr);
        if (in_) std::fclose(in_);
        in_ = nullptr;
    }
    std::FILE* in_ = nullptr;
};
