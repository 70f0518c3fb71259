// A bounded reader of the bencode subset of torrents: dictionaries, lists, strings and signed
// integers. It walks the whole text and hands every dictionary pair, at any depth, to a
// visitor. Nesting depth and number sizes are bounded, and every read stays inside the
// given bytes, so that hostile input can neither exhaust the stack nor overflow a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum BencodeType
{
    BENCODE_INTEGER,
    BENCODE_STRING,
    BENCODE_LIST,
    BENCODE_DICTIONARY,
};

struct BencodePair
{
    std::string key;
    BencodeType type;
    int64_t integer;           // BENCODE_INTEGER
    const uint8_t* text;       // BENCODE_STRING: the bytes inside the input
    size_t textLength;
    int depth;                 // 1 for the pairs of the top dictionary
};

class BencodeReader
{
public:
    static constexpr int kMaxDepth = 64;
    static constexpr int kMaxLengthDigits = 10;
    static constexpr int kMaxIntegerDigits = 19;

    // Returns false to stop the walk (the parse then fails). For lists and dictionaries it is
    // called before their contents are walked.
    typedef std::function<bool(const BencodePair&)> Visitor;

    // Reads one dictionary from the start of the bytes; true when it is well formed, every
    // visit agreed and it ends inside the input. consumed (optional) gets its length.
    static bool ReadDictionary(const uint8_t* bytes, size_t size, const Visitor& visit, size_t* consumed = nullptr);

private:
    BencodeReader(const uint8_t* bytes, size_t size, const Visitor& visit) : p_(bytes), end_(bytes + size), visit_(visit) {}

    bool Dictionary(int depth);
    bool List(int depth);
    bool Value(const std::string* key, int depth);
    bool Length(size_t* length);
    bool Integer(int64_t* value);
    bool String(const uint8_t** text, size_t* length);

    const uint8_t* p_;
    const uint8_t* end_;
    const Visitor& visit_;
};
