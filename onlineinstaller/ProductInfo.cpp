/*
 * Compares dotted versions as lists of numbers and decides from that whether a product needs no
 * update. Numeric comparison puts 1.10 above 1.9, and padding with zeros makes 1.2 equal to
 * 1.2.0.0.
 */
#include "onlineinstaller/ProductInfo.h"

#include <cwctype>

namespace {

// The numeric parts of a version text; a part ends at its first non-digit.
std::vector<uint64_t> VersionParts(const std::wstring& text)
{
    std::vector<uint64_t> parts;
    size_t at = 0;
    while (at <= text.size()) {
        size_t dot = text.find(L'.', at);
        size_t end = dot == std::wstring::npos ? text.size() : dot;
        uint64_t value = 0;
        // Stops adding digits once the value reaches 0xFFFFFFFF, so a long run of digits cannot
        // overflow 64 bits. In "2b7" only the 2 counts, and an empty part is 0.
        for (size_t i = at; i < end && iswdigit(text[i]) && value < 0xFFFFFFFFull; ++i)
            value = value * 10 + uint64_t(text[i] - L'0');
        parts.push_back(value);
        if (dot == std::wstring::npos)
            break;
        at = dot + 1;
    }
    return parts;
}

} // namespace

int CompareVersions(const std::wstring& left, const std::wstring& right)
{
    std::vector<uint64_t> a = VersionParts(left), b = VersionParts(right);
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        uint64_t x = i < a.size() ? a[i] : 0;
        uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool IsUpToDate(const ProductInfo& product)
{
    return product.installed && CompareVersions(product.installedVersion, product.offeredVersion) >= 0;
}
