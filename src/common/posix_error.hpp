// The one way a failed system call becomes an Error: "<context>: <the
// system's text>", so every message names what failed and why alike.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk {

// The C library's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// "<context>: <errno_text(err)>", of kind NotFound for ENOENT and Io for any
// other value. An empty context gives the system's text alone.
Error PosixError(std::string_view context, int err);

}  // namespace vesk
