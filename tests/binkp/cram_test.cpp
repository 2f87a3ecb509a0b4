// SPDX-License-Identifier: MIT
// CRAM-MD5 as a binkp caller answers it: the HMAC-MD5 against the published
// test vectors, and the challenge as the far side's OPT line offers it.
#include <gtest/gtest.h>

#include <string>

#include "binkp/cram.h"

namespace {

struct Vector {
    const char* label;
    std::string key;
    std::string message;
    const char* digest;
};

class BinkpHmacMd5 : public ::testing::TestWithParam<Vector> {};

TEST_P(BinkpHmacMd5, MatchesThePublishedDigest) {
    EXPECT_EQ(binkp::hmacMd5Hex(GetParam().key, GetParam().message), GetParam().digest);
}

std::string key25() {
    std::string k;
    for (int i = 1; i <= 25; ++i) k.push_back(static_cast<char>(i));
    return k;
}

// The seven HMAC-MD5 cases of RFC 2202.
INSTANTIATE_TEST_SUITE_P(
    Rfc2202, BinkpHmacMd5,
    ::testing::Values(
        Vector{"Case1", std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        Vector{"Case2", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        Vector{"Case3", std::string(16, '\xaa'), std::string(50, '\xdd'),
               "56be34521d144c88dbb8c733f0e8b3f6"},
        Vector{"Case4", key25(), std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        Vector{"Case5", std::string(16, '\x0c'), "Test With Truncation",
               "56461ef2342edc00f9bab995690efd4c"},
        Vector{"Case6", std::string(80, '\xaa'),
               "Test Using Larger Than Block-Size Key - Hash Key First",
               "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        Vector{"Case7", std::string(80, '\xaa'),
               "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
               "6f630fad67cda0ee1fb1f562db3aa53e"}),
    [](const auto& info) { return std::string(info.param.label); });

// The answer keys the HMAC with the password and hashes the challenge's
// bytes, not its hex.
TEST(BinkpCram, AnswerHashesTheChallengeBytes) {
    std::string challenge;
    ASSERT_TRUE(binkp::cramMd5Challenge("OPT CRAM-MD5-4869205468657265", &challenge));
    EXPECT_EQ(challenge, "Hi There");
    EXPECT_EQ(binkp::cramMd5Answer(std::string(16, '\x0b'), challenge),
              "CRAM-MD5-9294727a3638bb1c13f48ef8158bfc9d");
}

struct OptCase {
    const char* label;
    const char* text;
    const char* challenge;  // nullptr: no offer
};

class BinkpCramOffer : public ::testing::TestWithParam<OptCase> {};

TEST_P(BinkpCramOffer, IsFoundOnlyWhereMd5IsOffered) {
    std::string challenge;
    const bool offered = binkp::cramMd5Challenge(GetParam().text, &challenge);
    if (!GetParam().challenge) {
        EXPECT_FALSE(offered);
        return;
    }
    ASSERT_TRUE(offered);
    EXPECT_EQ(challenge, GetParam().challenge);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BinkpCramOffer,
    ::testing::Values(
        OptCase{"Alone", "OPT CRAM-MD5-4a656665", "Jefe"},
        OptCase{"UpperHex", "OPT CRAM-MD5-4A656665", "Jefe"},
        OptCase{"AmongOthers", "OPT NR ND CRAM-MD5-4a656665 EXTCMD", "Jefe"},
        OptCase{"HashList", "OPT CRAM-SHA1/MD5-4a656665", "Jefe"},
        OptCase{"OtherHashOnly", "OPT CRAM-SHA1-4a656665", nullptr},
        OptCase{"NoCram", "OPT NR ND", nullptr},
        OptCase{"NotOpt", "SYS CRAM-MD5-4a656665", nullptr},
        OptCase{"OddHex", "OPT CRAM-MD5-4a6", nullptr},
        OptCase{"NotHex", "OPT CRAM-MD5-4z656665", nullptr},
        OptCase{"NoChallenge", "OPT CRAM-MD5-", nullptr},
        OptCase{"NoDash", "OPT CRAM-MD5", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
