// SPDX-License-Identifier: MIT
#include "rig/listening.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace rig {

namespace {

// Each socket descriptor in /proc/PID/fd is a link reading like "socket:[12345]"; the number is
// kept as text to compare with the table's column. An unreadable directory gives an empty set, so
// the caller finds no port.
std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fdDir.c_str());
    if (!d) return inodes;
    while (dirent* e = ::readdir(d)) {
        char target[128];
        ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(std::to_string(inode));
    }
    ::closedir(d);
    return inodes;
}

}  // namespace

// Joins the process's socket inodes with the kernel's IPv4 table; the first listening match wins.
// Sockets held only by its children are not seen.
int listeningPort(pid_t pid) {
    const std::set<std::string> inodes = socketInodes(pid);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
        size_t colon = local.find(':');
        if (colon != std::string::npos) return static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
    return 0;
}

}  // namespace rig
