/*
 * Parses by recursive descent with one cursor that only moves forward. Value looks at the first
 * byte and hands over to Integer, String, List or Dictionary, and the last two call Value again
 * for their contents. Any failure returns false through all levels and ends the walk, but pairs
 * visited before it have already been delivered.
 */
#include "p2sp/kernel/Bencode.h"

bool BencodeReader::ReadDictionary(const uint8_t* bytes, size_t size, const Visitor& visit, size_t* consumed)
{
    if (!bytes || !size || bytes[0] != 'd')
        return false;
    BencodeReader reader(bytes, size, visit);
    if (!reader.Dictionary(1))
        return false;
    // Written only on success. Bytes after the closing 'e' are allowed, and this length tells the
    // caller where they begin.
    if (consumed)
        *consumed = static_cast<size_t>(reader.p_ - bytes);
    return true;
}

bool BencodeReader::Length(size_t* length)
{
    size_t value = 0;
    int digits = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        if (++digits > kMaxLengthDigits)
            return false;
        value = value * 10 + static_cast<size_t>(*p_ - '0');
        // Checked at each digit, which keeps value small enough for the next multiplication.
        if (value > static_cast<size_t>(end_ - p_))
            return false;  // longer than what is left
        ++p_;
    }
    if (!digits || p_ >= end_ || *p_ != ':')
        return false;
    ++p_;
    // Checked again because the digits and the colon have used up input: in "3:ab" the 3 passes
    // above with 4 bytes left and fails here with 2.
    if (value > static_cast<size_t>(end_ - p_))
        return false;
    *length = value;
    return true;
}

bool BencodeReader::String(const uint8_t** text, size_t* length)
{
    if (!Length(length))
        return false;
    *text = p_;
    p_ += *length;
    return true;
}

bool BencodeReader::Integer(int64_t* value)
{
    ++p_;  // 'i'
    bool negative = false;
    if (p_ < end_ && (*p_ == '-' || *p_ == '+')) {
        negative = *p_ == '-';
        ++p_;
    }
    uint64_t magnitude = 0;
    int digits = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        // Nineteen digits always fit in 64 unsigned bits, so the sum cannot wrap before the
        // INT64_MAX test below. That test applies to the magnitude, so -9223372036854775808 is
        // refused too.
        if (++digits > kMaxIntegerDigits)
            return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p_ - '0');
        ++p_;
    }
    if (!digits || p_ >= end_ || *p_ != 'e' || magnitude > static_cast<uint64_t>(INT64_MAX))
        return false;
    ++p_;
    *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool BencodeReader::Value(const std::string* key, int depth)
{
    if (p_ >= end_)
        return false;
    BencodePair pair{key ? *key : std::string(), BENCODE_INTEGER, 0, nullptr, 0, depth};
    uint8_t c = *p_;
    if (c == 'i') {
        if (!Integer(&pair.integer))
            return false;
        // A list item has no key and is not reported itself, though the pairs of a dictionary
        // inside a list are.
        return !key || visit_(pair);
    }
    if (c >= '0' && c <= '9') {
        pair.type = BENCODE_STRING;
        if (!String(&pair.text, &pair.textLength))
            return false;
        return !key || visit_(pair);
    }
    if (c == 'l' || c == 'd') {
        // The top dictionary has depth 1, so containers may nest down to 64; one more is refused
        // before the recursion.
        if (depth >= kMaxDepth)
            return false;
        pair.type = c == 'l' ? BENCODE_LIST : BENCODE_DICTIONARY;
        if (key && !visit_(pair))
            return false;
        return c == 'l' ? List(depth + 1) : Dictionary(depth + 1);
    }
    return false;
}

bool BencodeReader::Dictionary(int depth)
{
    ++p_;  // 'd'
    while (p_ < end_) {
        if (*p_ == 'e') {
            ++p_;
            return true;
        }
        // Keys are strings: a key that opens a dictionary, list or integer is an error.
        const uint8_t* text;
        size_t length;
        if (!String(&text, &length))
            return false;
        std::string key(reinterpret_cast<const char*>(text), length);
        if (!Value(&key, depth))
            return false;
    }
    // The input ended before the closing 'e'.
    return false;
}

bool BencodeReader::List(int depth)
{
    ++p_;  // 'l'
    while (p_ < end_) {
        if (*p_ == 'e') {
            ++p_;
            return true;
        }
        if (!Value(nullptr, depth))
            return false;
    }
    return false;
}
