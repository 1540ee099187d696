// Marks a descriptor close-on-exec: a program some library starts from this process must
// not hold our sockets and files (a listener held by it keeps our port after we quit).
// For sockets and files whose opening cannot ask for it (Asio's open, accept and connect).
#pragma once

#include <fcntl.h>

namespace base {

inline void set_close_on_exec(int fd) noexcept {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Any object with a native_handle(): Asio sockets, acceptors and descriptors.
template <class Handle>
  requires requires(Handle& h) { h.native_handle(); }
void set_close_on_exec(Handle& handle) noexcept {
  set_close_on_exec(static_cast<int>(handle.native_handle()));
}

}  // namespace base
