/*
 * Turns the far side's options text and the session password into a login answer. cramMd5Challenge
 * walks the words, md5Offer picks the hex out of one that offers MD5, and fromHex decodes it. The
 * decoded bytes, not their hex, are the message cramMd5Answer must be given. Nothing is kept
 * between calls, so the caller holds the challenge until it answers.
 */
#include "binkp/cram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "binkp/hex.h"

namespace binkp {

namespace {

// A bad digit found midway leaves the earlier bytes in the output, so use it only on true.
bool fromHex(std::string_view hex, std::string* bytes) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    bytes->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

// "CRAM-" then hashes separated by '/', then '-' and the challenge: true
// with the challenge's hex where MD5 is among the hashes.
bool md5Offer(std::string_view word, std::string_view* hex) {
    constexpr std::string_view kCram = "CRAM-";
    if (word.substr(0, kCram.size()) != kCram) return false;
    const std::size_t dash = word.rfind('-');
    // The last dash must lie past the prefix: "CRAM-MD5" has its only dash at 4, below 5, and so
    // carries no challenge.
    if (dash < kCram.size()) return false;
    std::string_view hashes = word.substr(kCram.size(), dash - kCram.size());
    for (;;) {
        const std::size_t slash = hashes.find('/');
        if (hashes.substr(0, slash) == "MD5") {
            *hex = word.substr(dash + 1);
            return true;
        }
        if (slash == std::string_view::npos) return false;
        hashes.remove_prefix(slash + 1);
    }
}

}  // namespace

bool cramMd5Challenge(std::string_view nulText, std::string* challenge) {
    constexpr std::string_view kOpt = "OPT ";
    if (nulText.substr(0, kOpt.size()) != kOpt) return false;
    std::string_view rest = nulText.substr(kOpt.size());
    while (!rest.empty()) {
        const std::size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        std::string_view hex;
        // The first word offering MD5 decides: if its hex is bad, later words are not tried.
        if (md5Offer(word, &hex)) return fromHex(hex, challenge);
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    return false;
}

std::string hmacMd5Hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A key or message longer than an int can count is no session's.
    if (key.size() > INT_MAX ||
        !HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
              &length))
        return {};
    std::string hex;
    // High half first, so 0x3A gives "3a"; MD5's 16 bytes make 32 digits.
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(kHexDigits[digest[i] >> 4]);
        hex.push_back(kHexDigits[digest[i] & 0xF]);
    }
    // A plain fill of a buffer not read again could be optimised away.
    OPENSSL_cleanse(digest, sizeof digest);
    return hex;
}

std::string cramMd5Answer(std::string_view password, std::string_view challenge) {
    return "CRAM-MD5-" + hmacMd5Hex(password, challenge);
}

}  // namespace binkp
