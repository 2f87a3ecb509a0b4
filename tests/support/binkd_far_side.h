// SPDX-License-Identifier: MIT
// Debian's binkd as the far side of a test: a BinkdServer (tools/rig) with
// our request processor, answering on a loopback port of its own. A test
// fills in the files it serves and the callers it lists, starts it, calls
// binkp:127.0.0.1:PORT, and reads its log; the destructor stops it.
//
//   BinkdFarSide far;
//   far.files = {{"HELLO.TXT", "hello"}};
//   rig::BinkdConfig cfg = BinkdFarSide::defaults();
//   cfg.links.push_back({"666:666/666@fidonet", "-", "SECRET"});
//   std::string error;
//   ASSERT_TRUE(far.start(cfg, &error)) << error;
//   ... "binkp:" + far.hostPort() ...
//   far.kill();           // mid-file, as a crash; far.start(cfg, &error) again
//   EXPECT_NE(far.log().find("..."), std::string::npos) << far.log();
#pragma once

#include "rig/binkd.h"

#ifndef SRIFSERVE_BIN
#error "SRIFSERVE_BIN: the request processor's path, set by tests/CMakeLists.txt"
#endif

class BinkdFarSide : public rig::BinkdServer {
public:
    BinkdFarSide() { processor = SRIFSERVE_BIN; }
    // 2:5020/100@fidonet, "Loopback BBS", no listed caller, CRAM-MD5 offered.
    static rig::BinkdConfig defaults() { return {}; }
};
