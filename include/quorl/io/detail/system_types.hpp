// SPDX-License-Identifier: Apache-2.0
// The system types in the io calls' signatures, declared instead of
// included: <sys/socket.h>, <sys/uio.h> and <poll.h> would bring the whole
// socket interface into every user's translation unit for four pointers and
// two counts. The structs are the system's own (a declaration of the same
// global name), and each typedef repeats the system's, which C++ allows in
// either order with the system headers; a translation unit that includes
// both, as src/io does, fails to compile where the two differ. Code that
// fills these structs includes the system header itself.
#pragma once

struct iovec;
struct msghdr;
struct pollfd;
struct sockaddr;

typedef unsigned int socklen_t;    // NOLINT(modernize-use-using): the system's declaration
typedef unsigned long int nfds_t;  // NOLINT(modernize-use-using): the system's declaration
