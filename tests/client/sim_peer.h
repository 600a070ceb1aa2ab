// The recorder simulator as the client layer's peer: a running tavrin-sim
// and the session key of its authentication-key request.
#ifndef TAVRIN_TESTS_CLIENT_SIM_PEER_H
#define TAVRIN_TESTS_CLIENT_SIM_PEER_H

#include <string>

namespace client_test {

// POSTs the authentication-key request for user/password to
// 127.0.0.1:port and returns the session key of a 200 answer; empty (and the
// answer's first line in `status`) otherwise.
std::string sessionKey(unsigned short port, const std::string& user, const std::string& password,
                       std::string* status = nullptr);

} // namespace client_test

#endif
