/*
 * Packs bytes into an LZARI stream and unpacks them again. Both directions slide a 4096-byte ring
 * that starts with spaces, and share one adaptive symbol model and one fixed table of distances;
 * the encoder finds matches through binary trees over the ring, the decoder copies them back. A
 * coded symbol narrows the interval low_ to high_, settled bits are shifted out or in, and then
 * the model is updated. Both sides must update the model in the same order, or later symbols would
 * decode wrongly.
 */
#include "onlineinstaller/LzariCodec.h"

#include <cstring>
#include <memory>

namespace {

constexpr int N = LzariCodec::kRingSize;
constexpr int F = LzariCodec::kMaxMatch;
constexpr int THRESHOLD = LzariCodec::kThreshold;
constexpr int N_CHAR = LzariCodec::kSymbols;
// The empty link is also a real index: the tree arrays have a slot N, so the code may write the
// parent of a missing child without a test.
constexpr int NIL = N;

constexpr int M = 15;
constexpr uint32_t Q1 = 1u << M;      // 0x8000
constexpr uint32_t Q2 = 2 * Q1;       // 0x10000
constexpr uint32_t Q3 = 3 * Q1;       // 0x18000
constexpr uint32_t Q4 = 4 * Q1;       // 0x20000
// Limit for the symbol total. After renormalising, the interval is wider than Q1, so a symbol with
// a count of 1 still gets a non-empty share.
constexpr uint32_t MAX_CUM = Q1 - 1;  // 32767

} // namespace

LzariCodec::LzariCodec()
{
    memset(text_, 0, sizeof text_);
}

// ---- models ---------------------------------------------------------------------------------

void LzariCodec::StartModel()
{
    // Symbols 1 to 314 stay in falling order of frequency, and symCum_[sym] is the sum of the
    // frequencies behind sym. With all counts at 1, symCum_[0] is 314 and byte 65, as symbol 66,
    // owns the share from 248 to 249.
    symCum_[N_CHAR] = 0;
    for (int sym = N_CHAR; sym >= 1; sym--) {
        int ch = sym - 1;
        charToSym_[ch] = sym;
        symToChar_[sym] = ch;
        symFreq_[sym] = 1;
        symCum_[sym - 1] = symCum_[sym] + symFreq_[sym];
    }
    // A sentinel: real counts stay at 1 or more, so the scan in UpdateModel stops at symbol 1 at
    // the latest.
    symFreq_[0] = 0;
    symToChar_[0] = 0;
    positionCum_[N] = 0;
    // Near distances weigh more: position 0 gets 10000 / 201 = 49, position 4095 gets 10000 / 4296
    // = 2. These weights do not adapt.
    for (int i = N; i >= 1; i--)
        positionCum_[i - 1] = positionCum_[i] + 10000 / (i + 200);
}

void LzariCodec::UpdateModel(int sym)
{
    // Halves the counts when the total reaches its limit. Rounding up keeps a count of 1 at 1, as
    // a count of 0 would leave the symbol without a code.
    if (symCum_[0] >= MAX_CUM) {
        uint32_t c = 0;
        for (int i = N_CHAR; i > 0; i--) {
            symCum_[i] = c;
            c += (symFreq_[i] = (symFreq_[i] + 1) >> 1);
        }
        symCum_[0] = c;
    }
    // Moves the symbol to the front of its group of equal counts before counting it, which keeps
    // the order falling. With counts 5, 3, 3, 3 and sym 4, it trades places with symbol 2, whose
    // count becomes 4.
    int i = sym;
    while (symFreq_[i] == symFreq_[i - 1])
        i--;
    if (i < sym) {
        int chI = symToChar_[i];
        int chSym = symToChar_[sym];
        symToChar_[i] = chSym;
        symToChar_[sym] = chI;
        charToSym_[chI] = sym;
        charToSym_[chSym] = i;
    }
    symFreq_[i]++;
    while (--i >= 0)
        symCum_[i]++;
}

int LzariCodec::BinarySearchSym(uint32_t x) const
{
    // The sums fall as the index rises, so this finds the first symbol with symCum_[sym] <= x,
    // which gives x < symCum_[sym - 1] as well.
    int i = 1, j = N_CHAR;
    while (i < j) {
        int k = (i + j) / 2;
        if (symCum_[k] > x)
            i = k + 1;
        else
            j = k;
    }
    return i;
}

int LzariCodec::BinarySearchPos(uint32_t x) const
{
    int i = 1, j = N;
    while (i < j) {
        int k = (i + j) / 2;
        if (positionCum_[k] > x)
            i = k + 1;
        else
            j = k;
    }
    return i - 1;
}

// ---- decoder --------------------------------------------------------------------------------

int LzariCodec::GetBit()
{
    // The mask starts at 0, so the first call loads a byte; after that a new one is loaded every
    // eight bits.
    if ((inMask_ >>= 1) == 0) {
        if (inPos_ < inSize_) {
            inBuffer_ = in_[inPos_++];
        } else {
            inBuffer_ = 0;  // past the end: zero bits, counted
            overreadBits_ += 8;
        }
        inMask_ = 128;
    }
    return (inBuffer_ & inMask_) != 0;
}

void LzariCodec::StartDecode()
{
    // Fills the window with 17 bits, the width of the full interval 0 to Q4.
    value_ = 0;
    for (int i = 0; i < M + 2; i++)
        value_ = 2 * value_ + GetBit();
}

void LzariCodec::Renormalise()
{
    // Mirrors EncodeShift, with value_ moved along with the bounds. The middle case needs no count
    // of pending bits here, because value_ already holds the bits that follow.
    for (;;) {
        if (low_ >= Q2) {
            value_ -= Q2;
            low_ -= Q2;
            high_ -= Q2;
        } else if (low_ >= Q1 && high_ <= Q3) {
            value_ -= Q1;
            low_ -= Q1;
            high_ -= Q1;
        } else if (high_ > Q2) {
            break;
        }
        low_ += low_;
        high_ += high_;
        value_ = 2 * value_ + GetBit();
    }
}

int LzariCodec::DecodeChar()
{
    uint64_t range = high_ - low_;
    // A damaged stream can leave the value outside the interval: clamp so that the search
    // stays inside the tables (the result is garbage, which the caller's checks then catch).
    uint64_t offset = value_ >= low_ ? uint64_t(value_ - low_) + 1 : 1;
    if (offset > range)
        offset = range;
    int sym = BinarySearchSym(uint32_t((offset * symCum_[0] - 1) / range));
    // The upper bound comes first, since both bounds are computed from the old low_.
    high_ = low_ + uint32_t((range * symCum_[sym - 1]) / symCum_[0]);
    low_ += uint32_t((range * symCum_[sym]) / symCum_[0]);
    Renormalise();
    // The character is looked up before the update, which may give this symbol number to another
    // character.
    int ch = symToChar_[sym];
    UpdateModel(sym);
    return ch;
}

int LzariCodec::DecodePosition()
{
    uint64_t range = high_ - low_;
    uint64_t offset = value_ >= low_ ? uint64_t(value_ - low_) + 1 : 1;
    if (offset > range)
        offset = range;
    int position = BinarySearchPos(uint32_t((offset * positionCum_[0] - 1) / range));
    high_ = low_ + uint32_t((range * positionCum_[position]) / positionCum_[0]);
    low_ += uint32_t((range * positionCum_[position + 1]) / positionCum_[0]);
    Renormalise();
    return position;
}

bool LzariCodec::Decode(const uint8_t* input, size_t inputSize, uint8_t* out, size_t outCapacity,
                        size_t* decodedLength)
{
    if (decodedLength)
        *decodedLength = 0;
    if (out && outCapacity)
        memset(out, 0, outCapacity);
    if (!input || inputSize < 4)
        return false;
    uint32_t textSize = uint32_t(input[0]) | uint32_t(input[1]) << 8 | uint32_t(input[2]) << 16 |
                        uint32_t(input[3]) << 24;
    // An empty text is complete with its length word alone, so a null output is accepted here.
    if (textSize == 0)
        return true;
    if (!out || textSize > outCapacity)
        return false;

    in_ = input + 4;
    inSize_ = inputSize - 4;
    inPos_ = 0;
    inMask_ = 0;
    inBuffer_ = 0;
    overreadBits_ = 0;
    low_ = 0;
    high_ = Q4;
    shifts_ = 0;

    StartDecode();
    StartModel();
    for (int i = 0; i < N - F; i++)
        text_[i] = ' ';
    memset(text_ + (N - F), 0, sizeof text_ - (N - F));
    int r = N - F;
    size_t count = 0;
    bool ok = true;
    while (count < textSize) {
        int c = DecodeChar();
        if (c < 256) {
            out[count++] = uint8_t(c);
            text_[r++] = uint8_t(c);
            r &= N - 1;
        } else {
            // Position 0 means the byte just before r. Codes from 256 up carry the length: 256 is
            // 3 bytes, 313 is 60.
            int i = (r - DecodePosition() - 1) & (N - 1);
            int j = c - 255 + THRESHOLD;
            // Copies byte by byte because source and target may overlap: distance 1 and length 5
            // repeat the last byte five times. The count test cuts a match that would pass the
            // declared length.
            for (int k = 0; k < j && count < textSize; k++) {
                uint8_t b = text_[(i + k) & (N - 1)];
                out[count++] = b;
                text_[r++] = b;
                r &= N - 1;
            }
        }
        // The bits ran out: the decoder's window now reaches past the look-ahead that a
        // complete stream leaves, so the rest would be decoded from invented zeros.
        if (overreadBits_ > size_t(kMaxOverreadBits)) {
            ok = false;
            break;
        }
    }
    in_ = nullptr;
    if (!ok) {
        // Wipes the partial text, so a failed call leaves only zeros in the output.
        memset(out, 0, outCapacity);
        return false;
    }
    if (decodedLength)
        *decodedLength = count;
    return true;
}

// ---- encoder --------------------------------------------------------------------------------

bool LzariCodec::PutBit(int bit)
{
    if (bit)
        outBuffer_ |= outMask_;
    if ((outMask_ >>= 1) == 0) {
        if (outPos_ < outCapacity_)
            out_[outPos_++] = uint8_t(outBuffer_);
        else
            outOverflow_ = true;
        outBuffer_ = 0;
        outMask_ = 128;
    }
    return !outOverflow_;
}

void LzariCodec::Output(int bit)
{
    // Sends the bit, then the postponed ones as its opposite: with shifts_ at 2, Output(1) writes
    // 1, 0, 0.
    PutBit(bit);
    for (; shifts_ > 0; shifts_--)
        PutBit(!bit);
}

// Sends the settled leading bits of the interval and widens it again.
void LzariCodec::EncodeShift()
{
    for (;;) {
        if (high_ <= Q2) {
            Output(0);
        } else if (low_ >= Q2) {
            Output(1);
            low_ -= Q2;
            high_ -= Q2;
        } else if (low_ >= Q1 && high_ <= Q3) {
            // The interval straddles the middle within the inner half, so its next bit is still
            // open. It is only counted, and Output settles it later.
            shifts_++;
            low_ -= Q1;
            high_ -= Q1;
        } else {
            break;
        }
        low_ += low_;
        high_ += high_;
    }
}

void LzariCodec::EncodeChar(int ch)
{
    int sym = charToSym_[ch];
    uint64_t range = high_ - low_;
    high_ = low_ + uint32_t((range * symCum_[sym - 1]) / symCum_[0]);
    low_ += uint32_t((range * symCum_[sym]) / symCum_[0]);
    EncodeShift();
    UpdateModel(sym);
}

void LzariCodec::EncodePosition(int position)
{
    uint64_t range = high_ - low_;
    high_ = low_ + uint32_t((range * positionCum_[position]) / positionCum_[0]);
    low_ += uint32_t((range * positionCum_[position + 1]) / positionCum_[0]);
    EncodeShift();
}

void LzariCodec::EncodeEnd()
{
    // Two bits, 01 or 10, pick a quarter that lies wholly inside the final interval.
    shifts_++;
    Output(low_ < Q1 ? 0 : 1);
    // Pushes out a started last byte; if none was started, these seven bits never fill one and are
    // dropped.
    for (int i = 0; i < 7; i++)
        PutBit(0);
}

void LzariCodec::InitTree()
{
    // There is one tree for each first byte, its root at N + 1 + byte. A root uses only its right
    // link, which is why InsertNode starts with cmp at 1.
    for (int i = N + 1; i <= N + 256; i++)
        rson_[i] = NIL;
    for (int i = 0; i < N; i++)
        dad_[i] = NIL;
}

// Adds the 60-byte string at r to its tree and, on the way down, leaves the longest earlier match
// in matchLength_ and matchPosition_.
void LzariCodec::InsertNode(int r)
{
    int cmp = 1;
    const uint8_t* key = &text_[r];
    int p = N + 1 + key[0];
    rson_[r] = lson_[r] = NIL;
    matchLength_ = 0;
    for (;;) {
        if (cmp >= 0) {
            if (rson_[p] != NIL) {
                p = rson_[p];
            } else {
                rson_[p] = r;
                dad_[r] = p;
                return;
            }
        } else {
            if (lson_[p] != NIL) {
                p = lson_[p];
            } else {
                lson_[p] = r;
                dad_[r] = p;
                return;
            }
        }
        int i;
        for (i = 1; i < F; i++)
            if ((cmp = key[i] - text_[p + i]) != 0)
                break;
        if (i > THRESHOLD) {
            if (i > matchLength_) {
                matchPosition_ = (r - p) & (N - 1);
                if ((matchLength_ = i) >= F)
                    break;
            } else if (i == matchLength_) {
                // Of equally long matches the nearest wins, as small distances cost fewer bits.
                int temp = (r - p) & (N - 1);
                if (temp < matchPosition_)
                    matchPosition_ = temp;
            }
        }
    }
    // On a full-length match the new node takes the place of the old one, which keeps the nearer
    // copy and drops the duplicate.
    dad_[r] = dad_[p];
    lson_[r] = lson_[p];
    rson_[r] = rson_[p];
    dad_[lson_[p]] = r;
    dad_[rson_[p]] = r;
    if (rson_[dad_[p]] == p)
        rson_[dad_[p]] = r;
    else
        lson_[dad_[p]] = r;
    dad_[p] = NIL;
}

void LzariCodec::DeleteNode(int p)
{
    if (dad_[p] == NIL)
        return;
    int q;
    if (rson_[p] == NIL) {
        q = lson_[p];
    } else if (lson_[p] == NIL) {
        q = rson_[p];
    } else {
        // With two children, the node is replaced by the largest one in its left subtree, so the
        // order of the tree holds.
        q = lson_[p];
        if (rson_[q] != NIL) {
            do {
                q = rson_[q];
            } while (rson_[q] != NIL);
            rson_[dad_[q]] = lson_[q];
            dad_[lson_[q]] = dad_[q];
            lson_[q] = lson_[p];
            dad_[lson_[p]] = q;
        }
        rson_[q] = rson_[p];
        dad_[rson_[p]] = q;
    }
    dad_[q] = dad_[p];
    if (rson_[dad_[p]] == p)
        rson_[dad_[p]] = q;
    else
        lson_[dad_[p]] = q;
    dad_[p] = NIL;
}

bool LzariCodec::Encode(const uint8_t* input, size_t inputSize, uint8_t* out, size_t outCapacity,
                        size_t* encodedLength)
{
    if (encodedLength)
        *encodedLength = 0;
    if (!out || outCapacity < 4 || inputSize > 0xFFFFFFFFu || (!input && inputSize))
        return false;
    uint32_t textSize = uint32_t(inputSize);
    out[0] = uint8_t(textSize);
    out[1] = uint8_t(textSize >> 8);
    out[2] = uint8_t(textSize >> 16);
    out[3] = uint8_t(textSize >> 24);
    if (textSize == 0) {
        if (encodedLength)
            *encodedLength = 4;
        return true;
    }
    out_ = out + 4;
    outCapacity_ = outCapacity - 4;
    outPos_ = 0;
    outBuffer_ = 0;
    outMask_ = 128;
    outOverflow_ = false;
    low_ = 0;
    high_ = Q4;
    shifts_ = 0;
    matchLength_ = 0;
    matchPosition_ = 0;

    size_t inPos = 0;
    StartModel();
    InitTree();
    memset(text_, 0, sizeof text_);
    int s = 0, r = N - F;
    for (int i = s; i < r; i++)
        text_[i] = ' ';
    int len;
    for (len = 0; len < F && inPos < inputSize; len++)
        text_[r + len] = input[inPos++];
    // Strings that begin in the leading spaces go in first, so early matches can use them. The one
    // at r goes last, because its match is the one coded first.
    for (int i = 1; i <= F; i++)
        InsertNode(r - i);
    InsertNode(r);
    do {
        // Near the end the ring still holds stale bytes behind the look-ahead, so a match must not
        // run past len.
        if (matchLength_ > len)
            matchLength_ = len;
        if (matchLength_ <= THRESHOLD) {
            matchLength_ = 1;
            EncodeChar(text_[r]);
        } else {
            EncodeChar(255 - THRESHOLD + matchLength_);
            EncodePosition(matchPosition_ - 1);
        }
        // Kept aside because InsertNode overwrites matchLength_.
        int lastMatchLength = matchLength_;
        int i;
        for (i = 0; i < lastMatchLength && inPos < inputSize; i++) {
            uint8_t c = input[inPos++];
            // The string that starts at s must leave the tree before its first byte is
            // overwritten, or its node would sit in the wrong place.
            DeleteNode(s);
            text_[s] = c;
            // The first 59 bytes are repeated behind the ring, so comparing a string near its end
            // needs no wrapping.
            if (s < F - 1)
                text_[s + N] = c;
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            InsertNode(r);
        }
        // Once the input is used up, the window still advances for the rest of the match while the
        // look-ahead shrinks.
        while (i++ < lastMatchLength) {
            DeleteNode(s);
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            if (--len)
                InsertNode(r);
        }
        if (outOverflow_)
            break;
    } while (len > 0);
    EncodeEnd();
    out_ = nullptr;
    // Tested after EncodeEnd, since the final bits can overflow too.
    if (outOverflow_)
        return false;
    if (encodedLength)
        *encodedLength = 4 + outPos_;
    return true;
}

bool LzariCodec::DecodeBuffer(const uint8_t* input, size_t inputSize, size_t outCapacity,
                              std::vector<uint8_t>* out)
{
    auto codec = std::make_unique<LzariCodec>();
    out->assign(outCapacity, 0);
    size_t n = 0;
    if (!codec->Decode(input, inputSize, out->data(), out->size(), &n)) {
        out->clear();
        return false;
    }
    out->resize(n);
    return true;
}

std::vector<uint8_t> LzariCodec::EncodeBuffer(const uint8_t* input, size_t inputSize)
{
    auto codec = std::make_unique<LzariCodec>();
    std::vector<uint8_t> out(MaxEncodedSize(inputSize));
    size_t n = 0;
    // An empty vector can only mean failure, as even empty input encodes to four bytes.
    if (!codec->Encode(input, inputSize, out.data(), out.size(), &n))
        return {};
    out.resize(n);
    return out;
}
