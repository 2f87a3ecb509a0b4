#include "binkp/names.h"

#include <charconv>
#include <vector>

#include "binkp/hex.h"

namespace binkp {

namespace {

// The words of an argument, split at runs of blanks.
std::vector<std::string_view> words(std::string_view text, std::size_t most) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (out.size() < most) {
        while (at < text.size() && text[at] == ' ') ++at;
        if (at >= text.size()) break;
        const std::size_t end = text.find(' ', at);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        out.push_back(text.substr(at, stop - at));
        at = stop;
    }
    return out;
}

// Decimal digits only (a leading '-' where `negative` allows it), no
// overflow.
template <typename T>
bool number(std::string_view word, bool negative, T* value) {
    if (word.empty() || (word[0] == '-' && !negative) || word[0] == '+') return false;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
    return ec == std::errc() && end == word.data() + word.size();
}

}  // namespace

std::string escapeName(std::string_view name) {
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7F && c != '\\') {
            out.push_back(ch);
            continue;
        }
        out.push_back('\\');
        out.push_back('x');
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }
    return out;
}

bool unescapeName(std::string_view escaped, std::string* name) {
    name->clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            name->push_back(escaped[i]);
            continue;
        }
        if (escaped.size() - i < 4 || escaped[i + 1] != 'x') return false;
        const int hi = hexValue(escaped[i + 2]), lo = hexValue(escaped[i + 3]);
        if (hi < 0 || lo < 0) return false;
        name->push_back(static_cast<char>(hi << 4 | lo));
        i += 3;
    }
    return true;
}

const char* nameRefusal(std::string_view name) {
    if (name.empty()) return "no name";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return "control characters in the name";
    }
    if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos)
        return "a path in the name";
    if (name[0] == '.') return "name begins with a dot";
    return nullptr;
}

bool parseFileArgs(std::string_view argument, bool withOffset, FileArgs* args) {
    const std::size_t wanted = withOffset ? 4 : 3;
    const auto w = words(argument, wanted);
    if (w.size() < wanted) return false;
    FileArgs parsed;
    parsed.name.assign(w[0]);
    if (!number(w[1], false, &parsed.size) || !number(w[2], true, &parsed.time)) return false;
    if (withOffset && (!number(w[3], true, &parsed.offset) || parsed.offset < -1)) return false;
    *args = std::move(parsed);
    return true;
}

std::string formatFileArgs(const FileArgs& args, bool withOffset) {
    std::string out = args.name;
    out += ' ' + std::to_string(args.size) + ' ' + std::to_string(args.time);
    if (withOffset) out += ' ' + std::to_string(args.offset);
    return out;
}

}  // namespace binkp
