// The parsed head of one HTTP response. The connection hands it every byte received so far;
// the head is parsed again from the start each time and says whether it is complete.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class HttpResponseHeader
{
public:
    using Field = std::pair<std::string, std::string>;
    using FieldList = std::vector<Field>;

    // No server may grow a head beyond this: a longer head is refused.
    static constexpr uint32_t kMaxHeadSize = 65536;

    HttpResponseHeader();

    // 1: complete (IsComplete) or more bytes needed; 0: the bytes cannot be a response head.
    int Parse(const char* bytes, int length);
    void Reset();

    // Names compare whole and without regard to letter case.
    int GetField(const char* name, std::string& value) const;
    int GetFields(const char* name, FieldList& out) const;
    int HasFieldValue(const char* name, const char* prefix) const;

    // True when a transfer or content coding other than identity is announced (the body would
    // not be the file's bytes): every Transfer-Encoding and Content-Encoding field, each list
    // element on its own.
    bool HasRefusedCoding() const;

    bool IsComplete() const { return complete_ != 0; }
    uint32_t GetHeadSize() const { return headSize_; }
    int32_t GetStatusCode() const { return statusCode_; }
    int32_t GetVersionMajor() const { return versionMajor_; }
    int32_t GetVersionMinor() const { return versionMinor_; }
    bool IsVersion11() const { return versionMajor_ == 1 && versionMinor_ == 1; }
    bool HasLength() const { return hasLength_ != 0; }
    uint64_t GetContentLength() const { return contentLength_; }
    bool HasRange() const { return hasRange_ != 0; }
    uint64_t GetRangeFirst() const { return rangeFirst_; }
    uint64_t GetRangeLast() const { return rangeLast_; }
    bool IsKeepAlive() const { return keepAlive_ != 0; }
    const std::string& GetDate() const { return date_; }
    const std::string& GetConnection() const { return connection_; }
    const std::string& GetLastModified() const { return lastModified_; }
    const std::string& GetContentType() const { return contentType_; }
    const std::string& GetServer() const { return server_; }
    const std::string& GetLocation() const { return location_; }
    const std::string& GetTransferEncoding() const { return transferEncoding_; }
    const std::string& GetContentEncoding() const { return contentEncoding_; }
    const FieldList& GetFieldList() const { return fields_; }

private:
    void ParseStatusLine(const char* line, size_t length);
    void DeriveValues();

    uint32_t complete_;
    uint32_t headSize_;
    int32_t statusCode_;
    int32_t versionMajor_;
    int32_t versionMinor_;
    uint32_t hasLength_;
    uint32_t hasRange_;
    uint32_t keepAlive_;
    uint64_t contentLength_;
    uint64_t rangeFirst_;
    uint64_t rangeLast_;
    std::string date_;
    std::string connection_;
    std::string lastModified_;
    std::string contentType_;
    std::string server_;
    std::string location_;
    std::string transferEncoding_;
    std::string contentEncoding_;
    FieldList fields_;
};
