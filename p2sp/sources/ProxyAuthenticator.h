// The "Proxy-Authorization" line of an HTTP connection that goes through an HTTP proxy:
// Basic, NTLM (NTLMSSP messages with version 1 responses) and Negotiate (through SSPI). One
// per connection, built on the thread that builds the connection's request; it keeps the SSPI
// credential and context from the opening token to the answer of the challenge. Credentials
// are never logged, and every copy of them is wiped when it is no longer needed.
#pragma once

#include "p2sp/sources/ProxyAuthSession.h"

#include <cstdint>
#include <memory>
#include <string>

class ProxyAuthenticator : public ProxyAuthSession
{
public:
    enum AuthType : uint32_t
    {
        AUTH_BASIC = 1,
        AUTH_NTLM = 2,
        AUTH_NEGOTIATE = 3,
    };
    static constexpr const char* kPackage = "Negotiate";
    static constexpr size_t kTokenLimit = 2048;

    ProxyAuthenticator();
    ~ProxyAuthenticator() override;
    ProxyAuthenticator(const ProxyAuthenticator&) = delete;
    ProxyAuthenticator& operator=(const ProxyAuthenticator&) = delete;

    // Texts converted to the ANSI code page; "domain\user" is split at the first backslash
    // (a user without one leaves the domain as it was).
    int SetCredentials(uint32_t authType, const std::wstring& host, uint32_t port, const std::wstring& user,
                       const std::wstring& password);
    // Each appends one line ending in "\r\n"; 0 when the message does not fit, the challenge is
    // unusable or SSPI fails. A challenge is the whole "Proxy-Authenticate" value.
    int BuildBasic(std::string* line);
    int BuildNtlm(const std::string* challenge, std::string* line);
    int BuildNegotiate(const std::string* challenge, std::string* line);

    // The connection's builder (HttpConnection::SetProxyHooks): the session is created on
    // first use and kept by the connection.
    static bool BuildLine(std::unique_ptr<ProxyAuthSession>* session, uint32_t authType, const std::wstring& host,
                          uint32_t port, const std::wstring& user, const std::wstring& password,
                          const std::string* challenge, std::string* line);

    uint32_t GetAuthType() const { return authType_; }
    const std::string& GetDomain() const { return domain_; }
    const std::string& GetUser() const { return user_; }
    const std::string& GetHost() const { return host_; }
    // An SSPI context is held (between the opening token and the answer).
    bool HasContext() const;

private:
    struct Sspi;
    void ReleaseSspi();
    void WipeTexts();

    uint32_t authType_ = 0;
    std::string host_;
    std::string domain_;
    std::string user_;
    std::string password_;
    uint32_t port_ = 0;
    std::unique_ptr<Sspi> sspi_;
};
