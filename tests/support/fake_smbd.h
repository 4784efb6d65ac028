// A child that plays a Samba server process for the tests of who holds a lock: so named, and
// serving a client while it is connected (here a connection to itself on the loopback), as the
// host's holder search and look tell smbd by its name and its client by its connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

// False where the connection cannot be made.  The sockets stay open for the process's life.
inline bool play_smbd_with_a_client() {
  prctl(PR_SET_NAME, "smbd");
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const auto* any = reinterpret_cast<sockaddr*>(&address);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  return bind(listener, any, sizeof address) == 0 && listen(listener, 1) == 0 &&
         getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
         connect(client, any, sizeof address) == 0 && accept(listener, nullptr, nullptr) >= 0;
}
