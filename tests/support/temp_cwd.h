// SPDX-License-Identifier: MIT
// A fresh, empty working directory for one test: created under the system's
// temporary directory, entered on construction, left and removed afterwards.
// Tests that make files by bare name (the request file, received files) run
// inside one so that they neither see nor leave anything else.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TempCwd {
public:
    TempCwd() {
        char templ[] = "/tmp/zarno-test-XXXXXX";
        char* made = ::mkdtemp(templ);
        if (made) dir_ = made;
        before_ = std::filesystem::current_path();
        if (!dir_.empty()) std::filesystem::current_path(dir_);
    }
    ~TempCwd() {
        std::error_code ec;
        std::filesystem::current_path(before_, ec);
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TempCwd(const TempCwd&) = delete;
    TempCwd& operator=(const TempCwd&) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
    std::filesystem::path before_;
};
