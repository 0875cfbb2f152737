// SPDX-License-Identifier: Apache-2.0
// The system types in the io calls' signatures, declared instead of
// included: <sys/socket.h>, <sys/uio.h> and <poll.h> would bring the whole
// socket interface into every user's translation unit for four pointers and
// two counts. The structs are the system's own (a declaration of the same
// global name), and each alias repeats the system's typedef, which C++
// allows in either order with the system headers; a translation unit that
// includes both, as src/io does, fails to compile where the two differ.
// Code that fills these structs includes the system header itself.
#pragma once

struct iovec;
struct msghdr;
struct pollfd;
struct sockaddr;

using socklen_t = unsigned int;
using nfds_t = unsigned long;
