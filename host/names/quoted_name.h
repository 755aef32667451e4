// File names as messages show them. A name is untrusted text: a newline in it
// could forge a message line, an escape sequence could drive the terminal.
#pragma once

#include <string>
#include <string_view>

// The name as it is when it holds only letters, digits, valid UTF-8 beyond
// ASCII and the characters _ . / @ % + = : , - (the names people type);
// otherwise in single quotes with a backslash before ' and \, control bytes
// as \n, \t, \r or \xHH, and bytes that are not UTF-8 as \xHH.
std::string QuotedName(std::string_view name);

// Text from elsewhere that may hold a name (a message of the system's), as
// messages show it: unquoted, with control bytes and bytes that are not UTF-8
// escaped as QuotedName escapes them.
std::string EscapedText(std::string_view text);
