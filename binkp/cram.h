// SPDX-License-Identifier: MIT
// The session password as CRAM-MD5 answers it: the far side offers a
// challenge, and the password itself never crosses the line, only the
// HMAC-MD5 of the challenge keyed with it. MD5 and HMAC are libcrypto's.
#pragma once

#include <string>
#include <string_view>

namespace binkp {

// The challenge of an M_NUL "OPT ..." that offers CRAM with MD5 among its
// hashes (CRAM-MD5-<hex>, CRAM-SHA1/MD5-<hex>), as bytes; false when the
// text offers none, or its challenge is no hex.
bool cramMd5Challenge(std::string_view nulText, std::string* challenge);
// HMAC-MD5 of the message, keyed with the key, in lower-case hex.
std::string hmacMd5Hex(std::string_view key, std::string_view message);
// What M_PWD carries in answer: "CRAM-MD5-" and that HMAC.
std::string cramMd5Answer(std::string_view password, std::string_view challenge);

}  // namespace binkp
