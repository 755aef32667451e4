// Quoting and escaping of file names for messages.
#include "names/quoted_name.h"

#include <cstdint>
#include <cstdio>

namespace {

bool PlainAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./@%+=:,-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Length of the well-formed UTF-8 sequence of two or more bytes at text[at]
// that is not a control character (C1 controls and the line and paragraph
// separators are shown escaped), or 0.
size_t Utf8Length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    const bool control = code <= 0x9F || code == 0x2028 || code == 0x2029;
    if (overlong || surrogate || code > 0x10FFFF || control) return 0;
    return length;
}

// Appends text with control bytes as \n, \t, \r or \xHH and bytes that are
// not UTF-8 as \xHH; within quotes, ' and \ take a backslash too.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            if (const size_t length = Utf8Length(text, at); length != 0) {
                out.append(text.substr(at, length));
                at += length;
                continue;
            }
        }
        ++at;
        switch (c) {
            case '\'':
            case '\\':
                if (quoted) out += '\\';
                out += static_cast<char>(c);
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char escape[5];
                    std::snprintf(escape, sizeof escape, "\\x%02X", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace

std::string QuotedName(std::string_view name) {
    bool plain = !name.empty();
    for (size_t at = 0; plain && at < name.size();) {
        const auto c = static_cast<unsigned char>(name[at]);
        if (PlainAscii(c)) {
            ++at;
        } else if (const size_t length = c >= 0x80 ? Utf8Length(name, at) : 0; length != 0) {
            at += length;
        } else {
            plain = false;
        }
    }
    if (plain) return std::string(name);
    std::string quoted = "'";
    AppendEscaped(quoted, name, true);
    return quoted + "'";
}

std::string EscapedText(std::string_view text) {
    std::string escaped;
    AppendEscaped(escaped, text, false);
    return escaped;
}
