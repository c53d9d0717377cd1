// Names as Windows gives them, carried as WTF-8 (os/names.h), on every system:
// the tests of every build check them.
#include "os/names.h"

#include <cstdint>

namespace dtmfgen::sys {

// A surrogate with no partner is not refused: it falls to the three-byte case like any other unit
// below 0x10000, so 0xD800 becomes ED A0 80 and from_wtf8() gives it back.
std::string to_wtf8(std::u16string_view s) {
    std::string out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        std::uint32_t c = s[k];
        // The bound on k + 1 keeps a high surrogate at the end of s from reading past it. D83D
        // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and ++k consumes the second unit.
        if (c >= 0xD800 && c < 0xDC00 && k + 1 < s.size() && s[k + 1] >= 0xDC00 &&
            s[k + 1] < 0xE000) // a pair: one code point
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++k] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// On false, out holds what was decoded before the bad sequence, so it is of use only on true.
bool from_wtf8(std::string_view s, std::u16string& out) {
    out.clear();
    for (std::size_t k = 0; k < s.size();) {
        const auto lead = static_cast<unsigned char>(s[k]);
        const std::size_t len = lead < 0x80         ? 1
                                : lead >> 5 == 0x6  ? 2
                                : lead >> 4 == 0xE  ? 3
                                : lead >> 3 == 0x1E ? 4
                                                    : 0;
        // Length 0 is a stray continuation byte or a lead of 0xF8 and above. The size test comes
        // before the inner loop, which reads len bytes unchecked.
        if (len == 0 || lead == 0 || s.size() - k < len)
            return false;
        // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
        // bytes.
        std::uint32_t c = len == 1 ? lead : lead & (0x7F >> len);
        for (std::size_t j = 1; j < len; ++j) {
            const auto more = static_cast<unsigned char>(s[k + j]);
            if (more >> 6 != 0x2)
                return false;
            c = c << 6 | (more & 0x3F);
        }
        // Indexed by len, the smallest value that needs that many bytes: C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[len] || c > 0x10FFFF)
            return false;
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        k += len;
    }
    return true;
}

} // namespace dtmfgen::sys
