// SPDX-License-Identifier: MIT
// How a name is shown on the console: every byte that would act on a
// terminal in one escaped form, everything else as it is, and a name that
// does not fit cut between two bytes, never inside an escape.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diag/console.h"

namespace {

TEST(VisibleName, ControlBytesAreEscapedAndTheRestStays) {
    const struct {
        std::string name, shown;
    } cases[] = {
        {"NODELIST.Z23", "NODELIST.Z23"},
        {"", ""},
        {std::string("\x01\x1b[2J\t\n\r\x1f", 9), "\\x01\\x1b[2J\\x09\\x0a\\x0d\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"\x80\x9b\x9f", "\\x80\\x9b\\x9f"},
        {"\xa0\xe9\xff ~ \\ /", "\xa0\xe9\xff ~ \\ /"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(std::string(VisibleName(c.name.c_str()).text), c.shown);
    }
}

TEST(VisibleName, ALongNameIsCutBetweenBytes) {
    const VisibleName fits(std::string(79, '\x1b').c_str());
    EXPECT_EQ(std::strlen(fits.text), 79u * 4);
    const std::string controls(200, '\x1b');
    const VisibleName cut(controls.c_str());
    EXPECT_EQ(std::strlen(cut.text), sizeof cut.text - 1);
    EXPECT_EQ(std::strlen(cut.text) % 4, 0u);
    const VisibleName mixed((std::string(318, 'a') + "\x1b" "b").c_str());
    EXPECT_EQ(std::string(mixed.text), std::string(318, 'a'));
}

}  // namespace
