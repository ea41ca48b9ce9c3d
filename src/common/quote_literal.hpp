// A text as a one-line quoted literal, for showing stored values to an agent:
// quotes and backslashes escaped, control and other invisible characters and
// combining marks written as \u{hex}, so one value always stays one line and
// reads unambiguously. Letters of every script stand as they are.
#pragma once

#include <string>
#include <string_view>

namespace vesk::quote_literal {

// "..." with \\ and \" for backslash and quote, \0 \t \r \n, and \u{hex} for
// every other non-printable or grapheme-extending code point. Ill-formed
// UTF-8 reads as U+FFFD.
std::string quote(std::string_view utf8);

}  // namespace vesk::quote_literal
