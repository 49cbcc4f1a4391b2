/*
 * Encodes each value one UTF-8 sequence at a time: decodeOne validates and measures it, keptRaw
 * decides by Unicode category whether its bytes pass unchanged, and percent escapes the rest.
 * Malformed input does not stop the encoding; formBody then joins the encoded values with their
 * keys.
 */
#include "FormEncoder.h"

#include <QChar>

namespace rv {
namespace {

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when malformed.
std::size_t decodeOne(const std::string& s, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    char32_t min = 0;
    if (c < 0x80) { cp = c; return 1; }
    // min is the smallest code point that needs this length. C0 AF decodes to 0x2F, below 0x80, so
    // this overlong form is rejected at the end.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the string is malformed; this test also keeps the loop
    // below within bounds.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 3 * 64 + 41 = 233, which is U+00E9.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool keptRaw(char32_t cp) {
    switch (QChar::category(cp)) {
    case QChar::Letter_Uppercase: case QChar::Letter_Lowercase: case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier: case QChar::Letter_Other:
    case QChar::Mark_NonSpacing: case QChar::Mark_SpacingCombining: case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit: case QChar::Number_Letter: case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

void percent(std::string& out, unsigned char byte) {
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 15];
}

}  // namespace

std::string formEncodeValue(const std::string& value) {
    std::string out;
    // Three output characters per byte is the worst case, when everything is escaped.
    out.reserve(value.size() * 3);
    for (std::size_t i = 0; i < value.size();) {
        char32_t cp = 0;
        std::size_t n = decodeOne(value, i, cp);
        if (n == 0) {  // a stray byte is sent as itself, escaped
            percent(out, static_cast<unsigned char>(value[i]));
            // Skip only the bad byte, so that a valid sequence starting right after it is still
            // recognised.
            ++i;
            continue;
        }
        if (keptRaw(cp)) out.append(value, i, n);
        else for (std::size_t k = 0; k < n; ++k) percent(out, static_cast<unsigned char>(value[i + k]));
        i += n;
    }
    return out;
}

std::string formBody(const FormFields& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        // After the first pair out holds at least "=", so even an empty key and value are followed
        // by a separator.
        if (!out.empty()) out += '&';
        out += key;
        out += '=';
        out += formEncodeValue(value);
    }
    return out;
}

}  // namespace rv
