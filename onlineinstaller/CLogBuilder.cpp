/*
 * Joins collected parameters and raw parts onto a base address, in an object that lives by a
 * reference count starting at 0, so its first holder must call AddRef before Release can delete
 * it.
 */
#include "onlineinstaller/CLogBuilder.h"

#include <windows.h>

CLogBuilder::CLogBuilder(const std::wstring& baseAddress) : base_(baseAddress), refs_(0) {}

CLogBuilder::~CLogBuilder() {}

long CLogBuilder::Query(void** object)
{
    // The count stays as it is; a caller that keeps the pointer calls AddRef itself.
    if (object)
        *object = this;
    return 0;
}

long CLogBuilder::AddRef()
{
    return InterlockedIncrement(&refs_);
}

long CLogBuilder::Release()
{
    long left = InterlockedDecrement(&refs_);
    if (left == 0)
        delete this;
    return left;
}

void CLogBuilder::AddRawPart(const std::wstring& text)
{
    rawParts_.push_back(text);
}

void CLogBuilder::SetParam(const std::wstring& key, const std::wstring& value)
{
    params_[key] = value;
}

// Base "b" with c=2, a=1 and the raw part "r" gives b?a=1&c=2&r.
bool CLogBuilder::Build(std::wstring& out)
{
    out = base_;
    if (params_.empty() && rawParts_.empty())
        return true;
    out += L'?';
    bool first = true;
    for (const auto& kv : params_) {
        if (!first)
            out += L'&';
        out += kv.first;
        out += L'=';
        out += kv.second;
        first = false;
    }
    for (const auto& part : rawParts_) {
        if (!first)
            out += L'&';
        out += part;
        first = false;
    }
    return true;
}
