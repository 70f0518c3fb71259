/*
 * Builds the proxy authorization line of one request by Basic, NTLM or Negotiate. BuildLine is the
 * way in: it finds or creates the connection's authenticator, loads the texts with SetCredentials,
 * runs the builder of the chosen scheme and wipes the texts again. Basic and NTLM work from the
 * texts and the challenge alone. Negotiate also needs the SSPI handles left by its opening token,
 * so an answer must follow an opening on the same session object. The builders append to the
 * caller's line as their last step, so a failed build leaves it unchanged.
 */
#include "p2sp/sources/ProxyAuthenticator.h"

#include "p2sp/kernel/AnsiText.h"
#include "p2sp/sources/NtlmMessages.h"

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <cstring>
#include <vector>

namespace {

void Wipe(std::string& text)
{
    // The bytes are zeroed before clear(), which resets the length but need not touch the storage.
    // SecureZeroMemory is not optimised away, as a plain memset could be.
    if (!text.empty())
        SecureZeroMemory(&text[0], text.size());
    text.clear();
}

void Wipe(std::wstring& text)
{
    // size() counts characters of two bytes here, so 10 characters need 20 bytes cleared.
    if (!text.empty())
        SecureZeroMemory(&text[0], text.size() * sizeof(wchar_t));
    text.clear();
}

// ANSI bytes widened from the ANSI code page, as UTF-16LE bytes.
std::string Utf16le(const std::string& ansi)
{
    std::wstring wide = AnsiToWide(ansi);
    std::string out;
    // Reserving the exact final size keeps the string from growing in the loop, which would leave
    // pieces of a password in freed memory. Each unit goes out low byte first: 0x0041 becomes 41
    // 00.
    out.reserve(wide.size() * 2);
    for (wchar_t c : wide) {
        out += static_cast<char>(static_cast<uint16_t>(c) & 0xFF);
        out += static_cast<char>(static_cast<uint16_t>(c) >> 8);
    }
    Wipe(wide);
    return out;
}

// The proxy's offer after the scheme word: surrounding blanks trimmed.
std::string TokenAfter(const std::string& value, size_t skip)
{
    // skip must not exceed the value's length, or substr throws; BuildNegotiate checks that first.
    // A value with only blanks after the scheme word gives an empty string.
    size_t begin = skip, end = value.size();
    while (begin < end && (value[begin] == ' ' || value[begin] == '\t'))
        ++begin;
    while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t'))
        --end;
    return value.substr(begin, end - begin);
}

} // namespace

// What has to survive between the two requests of a Negotiate handshake. The flags tell which
// handles are real and have to be given back; token is the output buffer, reused by each step.
struct ProxyAuthenticator::Sspi
{
    CredHandle credential{};
    CtxtHandle context{};
    bool hasCredential = false;
    bool hasContext = false;
    ULONG attributes = 0;
    std::vector<unsigned char> token = std::vector<unsigned char>(kTokenLimit);
};

ProxyAuthenticator::ProxyAuthenticator() = default;

ProxyAuthenticator::~ProxyAuthenticator()
{
    ReleaseSspi();
    WipeTexts();
}

void ProxyAuthenticator::WipeTexts()
{
    Wipe(host_);
    Wipe(domain_);
    Wipe(user_);
    Wipe(password_);
}

// The context goes before the credential it was made from. Clearing the flags makes a second call
// harmless to the handles, and the object itself stays for the next opening token.
void ProxyAuthenticator::ReleaseSspi()
{
    if (!sspi_)
        return;
    if (sspi_->hasContext)
        DeleteSecurityContext(&sspi_->context);
    if (sspi_->hasCredential)
        FreeCredentialsHandle(&sspi_->credential);
    sspi_->hasContext = sspi_->hasCredential = false;
    SecureZeroMemory(sspi_->token.data(), sspi_->token.size());
}

bool ProxyAuthenticator::HasContext() const { return sspi_ && sspi_->hasContext; }

int ProxyAuthenticator::SetCredentials(uint32_t authType, const std::wstring& host, uint32_t port,
                                       const std::wstring& user, const std::wstring& password)
{
    authType_ = authType;
    port_ = port;
    // Old texts are wiped before each assignment, because assigning may free or shorten the old
    // buffer with its contents still in it.
    Wipe(host_);
    host_ = WideToAnsi(host);
    std::string ansiUser = WideToAnsi(user);
    size_t slash = ansiUser.find('\\');
    if (slash != std::string::npos) {
        Wipe(domain_);
        domain_ = ansiUser.substr(0, slash);
        Wipe(user_);
        user_ = ansiUser.substr(slash + 1);
    } else {
        Wipe(user_);
        user_ = ansiUser;
    }
    Wipe(ansiUser);
    Wipe(password_);
    password_ = WideToAnsi(password);
    return 1;
}

// Encodes "user:password", so user a with password b sends YTpi. A domain split off by
// SetCredentials takes no part.
int ProxyAuthenticator::BuildBasic(std::string* line)
{
    std::string text = user_ + ":" + password_;
    std::string token = Ntlm::Base64Encode(text);
    Wipe(text);
    *line += "Proxy-Authorization: Basic " + token + "\r\n";
    Wipe(token);
    return 1;
}

int ProxyAuthenticator::BuildNtlm(const std::string* challenge, std::string* line)
{
    // An empty domain falls back to the proxy host, for the opening message and the answer alike.
    if (domain_.empty())
        domain_ = host_;
    std::string message;
    if (!challenge || challenge->empty()) {
        if (!Ntlm::BuildNegotiate(host_, domain_, &message))
            return 0;
    } else {
        // The answer needs no state from the opening message: the texts and these eight challenge
        // bytes determine both responses.
        uint8_t serverChallenge[8];
        if (!Ntlm::ParseChallenge(*challenge, serverChallenge))
            return 0;
        Ntlm::Type3Input in;
        in.domain = Utf16le(domain_);
        in.user = Utf16le(user_);
        in.host = Utf16le(host_);
        // The LM hash takes the ANSI password, the NT hash its UTF-16LE form. Either hash is as
        // good as the password for computing responses, so both are wiped once the responses
        // exist.
        std::string lmHash = Ntlm::LmHash(password_);
        std::string widePassword = Utf16le(password_);
        std::string ntHash = Ntlm::NtHash(widePassword);
        in.lmResponse = Ntlm::Response(lmHash, serverChallenge);
        in.ntResponse = Ntlm::Response(ntHash, serverChallenge);
        Wipe(lmHash);
        Wipe(ntHash);
        Wipe(widePassword);
        bool built = Ntlm::BuildAuthenticate(in, &message);
        // Wiped before the result is tested, so that the failure path clears them too.
        Wipe(in.lmResponse);
        Wipe(in.ntResponse);
        if (!built)
            return 0;
    }
    *line += "Proxy-Authorization: NTLM " + Ntlm::Base64Encode(message) + "\r\n";
    return 1;
}

// Without a challenge this starts afresh with new handles; with one it continues the context of
// the opening token.
int ProxyAuthenticator::BuildNegotiate(const std::string* challenge, std::string* line)
{
    if (!sspi_)
        sspi_.reset(new Sspi);
    std::string input;
    if (challenge && !challenge->empty()) {
        // Without a credential there is no opening to continue. The size test refuses a bare
        // scheme word and keeps TokenAfter's start inside the string.
        if (!sspi_->hasCredential || challenge->size() <= strlen(kPackage))
            return 0;
        if (!Ntlm::Base64Decode(TokenAfter(*challenge, strlen(kPackage)), &input) || input.size() >= kTokenLimit)
            return 0;
    } else {
        ReleaseSspi();
        SEC_WINNT_AUTH_IDENTITY_A identity{};
        // identity points into the member strings, so they must stay unchanged until
        // AcquireCredentialsHandleA returns. The ANSI flag below matches the form in which
        // SetCredentials stored them.
        identity.User = reinterpret_cast<unsigned char*>(&user_[0]);
        identity.UserLength = static_cast<unsigned long>(user_.size());
        identity.Domain = reinterpret_cast<unsigned char*>(&domain_[0]);
        identity.DomainLength = static_cast<unsigned long>(domain_.size());
        identity.Password = reinterpret_cast<unsigned char*>(&password_[0]);
        identity.PasswordLength = static_cast<unsigned long>(password_.size());
        identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
        TimeStamp expiry;
        SECURITY_STATUS status =
            AcquireCredentialsHandleA(nullptr, const_cast<char*>(kPackage), SECPKG_CRED_OUTBOUND, nullptr, &identity,
                                      nullptr, nullptr, &sspi_->credential, &expiry);
        SecureZeroMemory(&identity, sizeof identity);
        if (status != SEC_E_OK)
            return 0;
        sspi_->hasCredential = true;
    }

    SecBuffer outBuffer{static_cast<unsigned long>(sspi_->token.size()), SECBUFFER_TOKEN, sspi_->token.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    SecBuffer inBuffer{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN,
                       input.empty() ? nullptr : &input[0]};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    TimeStamp expiry;
    std::string target = host_;
    // The opening call passes neither context nor input and receives a new context; the answering
    // call passes both and updates that context in place.
    SECURITY_STATUS status = InitializeSecurityContextA(
        &sspi_->credential, sspi_->hasContext ? &sspi_->context : nullptr, &target[0], ISC_REQ_CONFIDENTIALITY, 0, 0,
        input.empty() ? nullptr : &inDesc, 0, &sspi_->context, &outDesc, &sspi_->attributes, &expiry);
    Wipe(input);
    // Success codes are not negative, SEC_I_CONTINUE_NEEDED included. From then on ReleaseSspi has
    // a context to delete.
    if (status >= 0 && !sspi_->hasContext)
        sspi_->hasContext = true;
    bool answer = challenge && !challenge->empty();
    // An opening token may end with any success code, an answer with SEC_E_OK alone: a handshake
    // that wants a third message is refused.
    if (answer ? status != SEC_E_OK : status < 0)
        return 0;
    // cbBuffer went in as the buffer's size and comes back as the token's length.
    std::string token(reinterpret_cast<const char*>(sspi_->token.data()), outBuffer.cbBuffer);
    SecureZeroMemory(sspi_->token.data(), outBuffer.cbBuffer);
    // Base64 makes 4 characters of 3 bytes, so a token of 1536 bytes becomes 2048 characters and
    // is refused.
    if (Ntlm::Base64Length(token.size()) >= kTokenLimit)
        return 0;
    *line += std::string("Proxy-Authorization: ") + kPackage + " " + Ntlm::Base64Encode(token) + "\r\n";
    return 1;
}

bool ProxyAuthenticator::BuildLine(std::unique_ptr<ProxyAuthSession>* session, uint32_t authType,
                                   const std::wstring& host, uint32_t port, const std::wstring& user,
                                   const std::wstring& password, const std::string* challenge, std::string* line)
{
    if (!session || !line)
        return false;
    // A session of another type, or none, is replaced by a new authenticator that the caller's
    // pointer owns. An existing one is kept, since it may hold the context that the challenge
    // answers.
    auto* auth = dynamic_cast<ProxyAuthenticator*>(session->get());
    if (!auth) {
        auth = new ProxyAuthenticator;
        session->reset(auth);
    }
    auth->SetCredentials(authType, host, port, user, password);
    int built = 0;
    switch (authType) {
    case AUTH_BASIC:
        built = auth->BuildBasic(line);
        break;
    case AUTH_NTLM:
        built = auth->BuildNtlm(challenge, line);
        break;
    case AUTH_NEGOTIATE:
        built = auth->BuildNegotiate(challenge, line);
        break;
    default:
        break;
    }
    // Only the SSPI handles outlive the build: the texts are set again before every build.
    auth->WipeTexts();
    return built != 0;
}
