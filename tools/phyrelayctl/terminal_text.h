// SPDX-License-Identifier: ISC
// Text that came from the daemon or a chip, made safe to print: no byte of
// it may move the cursor, clear the screen, retitle the window or start any
// other control sequence on the terminal that shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ctl {

// The length of the UTF-8 sequence at the start of `s`, 0 when there is
// none (an overlong form, a surrogate, a value beyond U+10FFFF, a stray
// continuation byte, or a sequence cut short).
std::size_t utf8_length(std::string_view s);

// `text` with every control character as \xNN, one for each of its bytes: C0
// and DEL, C1 whether in UTF-8 (U+0080-U+009F) or a byte 0x80-0x9f outside
// any UTF-8 sequence, and a carriage return not followed by a line feed.
// With `line_ends`, line feeds, the carriage return before one and tabs stay,
// for text that is a stream of lines; without, `text` is one field and they
// are escaped too. Everything else passes as it is.
std::string terminal_text(std::string_view text, bool line_ends);

}  // namespace ctl
