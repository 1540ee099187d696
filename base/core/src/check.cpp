#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void panic(std::string_view message, std::source_location where) {
  // stdio, not iostreams: this runs in a failing program and must not allocate much.
  std::fprintf(stderr, "fatal: %.*s (%s:%u)\n", static_cast<int>(message.size()), message.data(),
               where.file_name(), static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
