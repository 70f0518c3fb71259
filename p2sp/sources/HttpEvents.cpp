/*
 * Packs two records into byte strings and unpacks them again. Each block opens with a tag that
 * tells the two kinds apart, then numbers as their bytes in memory and texts as a 32-bit length
 * followed by the bytes. Nothing in a block names its fields, so Encode and Decode must keep the
 * same order, and a change to one needs the same change in the other.
 */
#include "p2sp/sources/HttpEvents.h"

#include <cstring>

namespace {

constexpr uint32_t kHeadTag = 0x48454144;   // "HEAD"
constexpr uint32_t kCloseTag = 0x434C4F53;  // "CLOS"

class Writer
{
public:
    void U32(uint32_t v) { out_.append(reinterpret_cast<const char*>(&v), 4); }
    void U64(uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), 8); }
    void Text(const std::string& s)
    {
        U32(static_cast<uint32_t>(s.size()));
        out_ += s;
    }
    // Moves the string out, so a Writer serves for one block.
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

class Reader
{
public:
    // Null data counts as an empty block, so the first read fails before the pointer is used.
    Reader(const void* data, uint64_t size) : at_(static_cast<const char*>(data)), left_(data ? size : 0) {}
    bool U32(uint32_t* v) { return Bytes(v, 4); }
    bool U64(uint64_t* v) { return Bytes(v, 8); }
    bool Text(std::string* s)
    {
        uint32_t n = 0;
        // The length is held against the bytes left before anything is copied. "host" takes 4 + 4
        // bytes; if only 6 of them arrived, 4 > 2 fails here.
        if (!U32(&n) || n > left_)
            return false;
        s->assign(at_, n);
        at_ += n;
        left_ -= n;
        return true;
    }
    bool AtEnd() const { return left_ == 0; }

private:
    bool Bytes(void* v, uint32_t n)
    {
        if (left_ < n)
            return false;
        memcpy(v, at_, n);
        at_ += n;
        left_ -= n;
        return true;
    }
    const char* at_;
    uint64_t left_;
};

} // namespace

std::string EncodeHeadFacts(const HttpHeadFacts& f)
{
    Writer w;
    w.U32(kHeadTag);
    w.U32(f.status);
    w.U32(f.hasLength ? 1 : 0);
    w.U64(f.fileLength);
    w.U64(f.rangeFirst);
    w.U32(f.redirectTotal);
    w.Text(f.url);
    w.Text(f.host);
    w.Text(f.location);
    w.Text(f.cdnTag);
    w.Text(f.serverText);
    return w.Take();
}

bool DecodeHeadFacts(const void* data, uint64_t size, HttpHeadFacts* out)
{
    Reader r(data, size);
    HttpHeadFacts f;
    uint32_t tag = 0, hasLength = 0;
    // The chain stops at the first read that fails, and the order of the calls is the block's
    // layout. Bytes left over at the end also make it fail.
    if (!r.U32(&tag) || tag != kHeadTag || !r.U32(&f.status) || !r.U32(&hasLength) || !r.U64(&f.fileLength) ||
        !r.U64(&f.rangeFirst) || !r.U32(&f.redirectTotal) || !r.Text(&f.url) || !r.Text(&f.host) ||
        !r.Text(&f.location) || !r.Text(&f.cdnTag) || !r.Text(&f.serverText) || !r.AtEnd())
        return false;
    f.hasLength = hasLength != 0;
    *out = std::move(f);
    return true;
}

std::string EncodeCloseFacts(const HttpCloseFacts& f)
{
    Writer w;
    w.U32(kCloseTag);
    w.U32(f.reason);
    w.U32(f.param);
    w.U32(f.status);
    w.U32(f.ip);
    w.U32(f.redirectTotal);
    w.Text(f.host);
    w.Text(f.cdnTag);
    w.Text(f.serverText);
    w.U32(static_cast<uint32_t>(f.proxyAuthenticate.size()));
    for (const std::string& value : f.proxyAuthenticate)
        w.Text(value);
    return w.Take();
}

bool DecodeCloseFacts(const void* data, uint64_t size, HttpCloseFacts* out)
{
    Reader r(data, size);
    HttpCloseFacts f;
    uint32_t tag = 0, count = 0;
    if (!r.U32(&tag) || tag != kCloseTag || !r.U32(&f.reason) || !r.U32(&f.param) || !r.U32(&f.status) ||
        !r.U32(&f.ip) || !r.U32(&f.redirectTotal) || !r.Text(&f.host) || !r.Text(&f.cdnTag) ||
        !r.Text(&f.serverText) || !r.U32(&count))
        return false;
    // The count is not trusted for reserving memory: one that is too large ends at the first text
    // the block has no bytes for.
    for (uint32_t i = 0; i < count; ++i) {
        std::string value;
        if (!r.Text(&value))
            return false;
        f.proxyAuthenticate.push_back(std::move(value));
    }
    if (!r.AtEnd())
        return false;
    *out = std::move(f);
    return true;
}
