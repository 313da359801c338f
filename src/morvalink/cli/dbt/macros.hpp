// Text that generated dbt macros carry into Jinja unchanged: raw blocks and string literals.
#pragma once

#include <cstdio>
#include <string>

namespace morvalink::cli::dbt {

// `text` as the inside of a Jinja raw block ("{% raw %}" ... "{% endraw %}"), rendered verbatim.
// Only a "{%" can start the tag that ends a raw block, so each one is split: the raw block is
// closed after its "{" and reopened before its "%", which renders the same two characters.
inline std::string raw_block_body(const std::string& text) {
    static const std::string split = "{{% endraw %}{% raw %}%";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '%') {
            out += split;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// `text` wrapped in a Jinja raw block.
inline std::string raw_block(const std::string& text) {
    return "{% raw %}" + raw_block_body(text) + "{% endraw %}";
}

// The inside of a single-quoted Jinja string literal that evaluates to `text` (UTF-8): Jinja
// reads string literals with Python's unicode-escape rules, so backslashes, quotes and control
// characters are written as escapes and every other character as it is.
inline std::string jinja_single_quoted_body(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace morvalink::cli::dbt
