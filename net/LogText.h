// Peer-supplied text on its way into a log line: a reason or an id chosen by
// the peer could otherwise carry line feeds or terminal escapes and forge or
// hide lines. Pure function.
#pragma once

#include <string>
#include <string_view>

// The text with every byte outside 0x20..0x7E written as \xNN (two upper-case hex digits).
[[nodiscard]] std::string printableLogText(std::string_view text);
