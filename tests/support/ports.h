// Ports for the programs tests start with an explicit port.
//
// A port the kernel hands a throwaway socket lies in its ephemeral range, and any outgoing
// connection of a test running beside this one may take it before the program binds it. These
// come from below that range, at random, and are checked free for TCP and UDP on every address
// (the listener binds both on 0.0.0.0).
#pragma once

#include <string>

namespace zv::test {

int freePort();
// "127.0.0.1:<freePort()>", for a management address.
std::string freeLoopbackAddr();
// The port of a "host:port" address.
unsigned short portOf(const std::string& addr);

}  // namespace zv::test
