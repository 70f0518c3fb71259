// Download-report addresses: a base address and key/value pairs joined into one query string.
#pragma once

#include <map>
#include <string>
#include <vector>

// Reference-counting base interface.
struct ITFUnknown
{
    virtual long Query(void** object) = 0;  // the object itself, result 0
    virtual long AddRef() = 0;
    virtual long Release() = 0;              // deletes the object at 0
};

struct ILogBuilder : ITFUnknown
{
    virtual void AddRawPart(const std::wstring& text) = 0;
    // Replaces the value of an existing key.
    virtual void SetParam(const std::wstring& key, const std::wstring& value) = 0;
    virtual bool Build(std::wstring& out) = 0;
};

class CLogBuilder : public ILogBuilder
{
public:
    explicit CLogBuilder(const std::wstring& baseAddress);
    virtual ~CLogBuilder();

    long Query(void** object) override;
    long AddRef() override;
    long Release() override;

    void AddRawPart(const std::wstring& text) override;
    void SetParam(const std::wstring& key, const std::wstring& value) override;
    // The base address; "?" when there is any parameter or raw part; the parameters in key
    // order (UTF-16 code units) as key=value joined by "&"; then the raw parts, each after "&"
    // unless it comes first after "?". Nothing is encoded. Always true.
    bool Build(std::wstring& out) override;

private:
    std::map<std::wstring, std::wstring> params_;
    std::vector<std::wstring> rawParts_;
    std::wstring base_;
    volatile long refs_;
};
