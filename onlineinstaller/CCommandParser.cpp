/*
 * Searches the command line for its options and writes the results into the CSetupConfig it was
 * given. Each search starts again from the beginning of the text, so the order of the options does
 * not matter, but an option needs its leading blank and cannot stand at the very start.
 */
#include "onlineinstaller/CCommandParser.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/res/resource.h"
#include "winlib/WlString.h"

#include <cstdlib>
#include <ctime>

namespace {

int SeededRandom()
{
    static bool seeded = false;
    if (!seeded) {
        srand(static_cast<unsigned>(time(nullptr)));
        seeded = true;
    }
    return rand();
}

// Found only at a position greater than 0.
size_t FindOption(const std::wstring& text, const wchar_t* option)
{
    size_t at = text.find(option);
    return at != std::wstring::npos && at > 0 ? at : std::wstring::npos;
}

} // namespace

CCommandParser::CCommandParser(CSetupConfig* model, const std::wstring& text) : model_(model), text_(text) {}

int CCommandParser::Parse()
{
    if (!model_ || text_.empty())
        return 0;
    if (FindOption(text_, L" /S") != std::wstring::npos)
        model_->SetSilent(1);
    if (FindOption(text_, L" /NOINITUI") != std::wstring::npos)
        model_->SetNoInitUi(1);

    size_t url = FindOption(text_, L" /URL:");
    if (url != std::wstring::npos) {
        // 6 is the length of " /URL:" with its blank. The address runs to the next blank or the
        // end of the text.
        size_t begin = url + 6;
        size_t end = text_.find(L' ', begin);
        model_->SetConfigUrl(text_.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin));
    } else {
        std::wstring address = defaultUrl ? defaultUrl() : wl::LoadResString(IDS_CONFIG_URL);
        if (!address.empty())
            address += wl::Format(L"?value=%d", random ? random() : SeededRandom());
        model_->SetConfigUrl(address);
    }

    size_t dir = FindOption(text_, L" /DIR:");
    if (dir != std::wstring::npos) {
        size_t begin = dir + 6;
        // A folder ends at '|', not at a blank, so " /DIR:C:\My Files|" gives "C:\My Files".
        size_t end = text_.find(L'|', begin);
        model_->SetDownloadDir(text_.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin));
    }
    return 1;
}
