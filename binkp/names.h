// SPDX-License-Identifier: MIT
// The arguments of M_FILE, M_GOT, M_GET and M_SKIP, and the names in them:
// a name travels with its blanks, controls, backslashes and bytes above
// ASCII as \xHH.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace binkp {

// A name as it travels.
std::string escapeName(std::string_view name);
// The bytes a travelling name stands for; false when a backslash in it
// begins no \xHH.
bool unescapeName(std::string_view escaped, std::string* name);
// Why a name, as it stands after decoding, makes no file here, in a few
// words; nullptr where it may. A name that could reach outside the current
// directory, hide a file or act on a terminal is refused.
const char* nameRefusal(std::string_view name);

// "name size unixtime" (M_GOT, M_SKIP) and "name size unixtime offset"
// (M_FILE, M_GET). The name stays as it travels. An offset of -1 is a
// sender that waits for M_GET before it sends any data.
struct FileArgs {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t time = 0;
    std::int64_t offset = 0;
};
// False when the words are not there or are no numbers of their kind.
// Words after the ones wanted are left alone.
bool parseFileArgs(std::string_view argument, bool withOffset, FileArgs* args);
std::string formatFileArgs(const FileArgs& args, bool withOffset);

}  // namespace binkp
