// What a PAC script's FindProxyForURL answers and the Internet Explorer proxy text (outside
// input, as UTF-16 units), and a stored proxy record with its hidden password.
#include "p2sp/kernel/PacText.h"
#include "p2sp/kernel/ProxySettings.h"

#include "FuzzInput.h"

#include <cstddef>
#include <cstdint>

namespace {

void CheckEntry(const PacProxyEntry& entry, const std::wstring& text)
{
    if (entry.kind == 0) {
        if (!entry.host.empty() || entry.port != 0)
            __builtin_trap();
        return;
    }
    if (entry.kind != 1 && entry.kind != 2)
        __builtin_trap();
    if (entry.host.empty() || entry.host.size() > PacText::kMaxHostChars || entry.port < 1 || entry.port > 65535)
        __builtin_trap();
    // The host is text of the input, inside one entry.
    if (text.find(entry.host) == std::wstring::npos || entry.host.find(L';') != std::wstring::npos ||
        entry.host.find(L':') != std::wstring::npos)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring text = fuzz::Utf16(data, size);
    CheckEntry(PacText::ParsePacResult(text), text);
    CheckEntry(PacText::ParseIeProxyText(text), text);

    ProxyRecordFields fields;
    if (ProxySettings::ParseRecord(text, &fields)) {
        if (fields.count < 2 || fields.count > 5 || fields.host.size() > ProxySettings::kMaxFieldChars ||
            fields.password.size() > ProxySettings::kMaxFieldChars)
            __builtin_trap();
        // A record that reads is written back the same way when it can be.
        std::wstring again;
        if (fields.count == 5 &&
            ProxySettings::FormatRecord(fields.host, fields.port, fields.user, fields.password, fields.authType, true,
                                        &again)) {
            ProxyRecordFields back;
            if (!ProxySettings::ParseRecord(again, &back) || back.host != fields.host || back.user != fields.user ||
                back.password != fields.password)
                __builtin_trap();
        }
    }
    // The password text as the updater's record holds it.
    std::string narrow(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> key = ProxySettings::MakeKey("pT4rWq9z");
    std::string plain = ProxySettings::DecodePassword(narrow, key);
    if (plain.size() > narrow.size() / 2)
        __builtin_trap();
    std::string hex;
    if (ProxySettings::EncodePassword(narrow, key, &hex) != (narrow.size() <= ProxySettings::kMaxPasswordBytes))
        __builtin_trap();
    if (!hex.empty() && ProxySettings::DecodePassword(hex, key) != narrow)
        __builtin_trap();
    return 0;
}
