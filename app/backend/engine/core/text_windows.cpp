// Case tables on Windows: the system's invariant-culture lower-case mapping (the C runtime's
// "C" locale folds ASCII letters only, and its named locales are not UTF-8).
#include <windows.h>

#include "core/text.h"

namespace ravlen::detail {

char32_t lower_code_point(char32_t code_point) {
    wchar_t units[2];
    int count = 1;
    if (code_point >= 0x10000) {
        const char32_t v = code_point - 0x10000;
        units[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
        count = 2;
    } else {
        units[0] = static_cast<wchar_t>(code_point);
    }
    wchar_t lower[2];
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, units, count, lower, 2, nullptr, nullptr, 0);
    if (n == 1 && count == 1) return static_cast<char32_t>(lower[0]);
    if (n == 2 && count == 2 && lower[0] >= 0xD800 && lower[0] < 0xDC00 && lower[1] >= 0xDC00 && lower[1] < 0xE000) {
        return 0x10000 + ((static_cast<char32_t>(lower[0]) - 0xD800) << 10) + (static_cast<char32_t>(lower[1]) - 0xDC00);
    }
    return code_point;
}

}  // namespace ravlen::detail
