// The unit-test binary doubles as a small helper program for tests that need
// a real child process: started with VESK_UNIT_CHILD_MODE set, it does one job
// before main() and exits.
//
//   parent-pid    prints process::get_parent_pid(), or "none"
//   list-fds      prints its open descriptors, e.g. "0 1 2"
//   big-output    writes VESK_UNIT_CHILD_BYTES pattern bytes to stdout and to
//                 stderr, interleaved (see child_pattern)
//   detach-sleep  starts "sleep 30" detached, prints its pid and exits
//   bound-sleep   runs "sleep 30" as a captured child bound to it
//                 (end_with_parent), the child's pid in $VESK_UNIT_CHILD_FILE
//   read-json     reads $VESK_UNIT_CHILD_FILE with json_file::read, at most
//                 VESK_UNIT_CHILD_BYTES bytes, and prints "<kib> ok" or
//                 "<kib> <error>": how many KiB its peak RSS grew meanwhile
//   holds-prompt  looks in the transcript $VESK_UNIT_CHILD_FILE for a kept
//                 prompt $VESK_UNIT_CHILD_TEXT of a run sent
//                 VESK_UNIT_CHILD_BYTES bytes, and prints "<kib> kept" or
//                 "<kib> not kept", the KiB as read-json's
#pragma once

#include <string>

namespace vesk::test {

inline constexpr const char* kChildModeVar = "VESK_UNIT_CHILD_MODE";

// The bytes big-output writes to stream 1 or 2.
inline std::string child_pattern(size_t size, int stream) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(stream) * 13) % 251);
  return s;
}

}  // namespace vesk::test
